// Any bytes as a vehicle file: the reader must refuse them under one of its
// two context lines or give a complete vehicle configuration.

#include <cstdint>
#include <string>

#include "charging/vehicle_config.hpp"
#include "fuzz_support.hpp"
#include "log_off.hpp"

namespace {

using fuzz_support::check;

// Reads every field of the loaded configuration, so a partly built result gets touched; the sum
// itself means nothing.
std::uint64_t sweep(const routing::EvConfig& c) {
  std::uint64_t sum = c.name.value_or("").size() + c.plug_types.size();
  for (const auto& plug : c.plug_types) sum += plug.size();
  // A factor equal to itself adds 1 and a NaN adds 0, so each value is read whatever it holds.
  for (const auto& [road_class, factor] : c.road_class_factors) sum += road_class.size() + (factor == factor);
  for (const auto& [road_class, speed] : c.speed_table) sum += road_class.size() + (speed == speed);
  sum += c.forecast_intersection_min_out_degree.value_or(0);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = fuzz_support::scratch_path("vehicle_fuzz");
  // An input that cannot be written to the scratch file is skipped rather than counted as a
  // failure.
  if (!fuzz_support::write_file(path, data, size)) return 0;
  auto vehicle = charging::load_ev_config_yaml(path);
  if (!vehicle) {
    const auto chain = vehicle.error().chain();
    check(chain.size() >= 2, "a context line above the cause");
    // The first entry must be the read or parse context naming the file; the cause sits below it.
    check(chain[0] == "read vehicle YAML " + path || chain[0] == "parse vehicle YAML " + path,
          "the context names the path");
    check(!chain[1].empty(), "the cause says something");
    return 0;
  }
  // The volatile store keeps the sweep from being optimised away.
  volatile std::uint64_t sink = sweep(*vehicle);
  (void)sink;
  return 0;
}
