#pragma once

// Writes charger overlay files: records as JSON in the keyed form the server
// reads, and a generator of plausible chargers for demos and benchmarks.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "store/charger_overlay.hpp"

namespace charger_writer {

// The records as a JSON array, one record per line, every key written (none
// as null). Single-precision values are written with their shortest digits,
// so reading the file back gives the same floats.
std::string to_json(std::span<const store::ChargerOverlayRecord> records);

common::Status write_file(const std::filesystem::path& path, std::span<const store::ChargerOverlayRecord> records);

// The operators generated chargers are named after: AC destination posts and
// high-power (HPC) hubs.
inline constexpr std::array<const char*, 6> kAcOperators = {"EnBW",       "Allego",    "Shell Recharge",
                                                            "Stadtwerke", "Freshmile", "Vattenfall InCharge"};
inline constexpr std::array<const char*, 5> kHpcOperators = {"Ionity", "Fastned", "Tesla", "Electra", "Atlante"};

// Generated coordinates keep six decimals (about 0.1 m).
inline double round6(double v) {
  return std::round(v * 1e6) / 1e6;
}

struct BoundingBox {
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;
};

// Makes `r` the classic 50 kW triple charger: CCS and CHAdeMO at 50 kW and a
// Type 2 cable at 43 kW. Its operator is the caller's choice.
void make_triple_charger(store::ChargerOverlayRecord& r);

// `count` chargers spread uniformly over the box, ids 1..count, with a mix of
// AC destination chargers and DC fast chargers as found along European roads.
// The same seed gives the same chargers on every platform.
std::vector<store::ChargerOverlayRecord> generate_chargers(std::size_t count, const BoundingBox& box,
                                                           std::uint64_t seed);

}  // namespace charger_writer
