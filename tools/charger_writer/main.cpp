// orven-charger-gen: writes a charger overlay file of generated chargers for
// the demo and benchmarks.

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "charger_writer/charger_writer.hpp"

namespace {

bool parse_bbox(const std::string& text, charger_writer::BoundingBox& box) {
  double v[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  if (!(v[0] >= -90 && v[0] <= v[2] && v[2] <= 90 && v[1] >= -180 && v[1] <= v[3] && v[3] <= 180)) return false;
  box = {v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Generate a charger overlay file"};
  std::size_t count = 200;
  std::uint64_t seed = 1;
  std::string out_path, bbox_text = "45.6,5.9,47.9,10.5";
  app.add_option("--count", count, "Number of chargers")
      ->check(CLI::Range(std::size_t{0}, std::size_t{10'000'000}))
      ->capture_default_str();
  app.add_option("--bbox", bbox_text, "Region as min_lat,min_lon,max_lat,max_lon")->capture_default_str();
  app.add_option("--seed", seed, "Random seed")->capture_default_str();
  app.add_option("--out", out_path, "Charger overlay file to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  charger_writer::BoundingBox box;
  if (!parse_bbox(bbox_text, box)) {
    fmt::print(stderr, "error: --bbox wants min_lat,min_lon,max_lat,max_lon within ±90/±180, got {}\n", bbox_text);
    return 2;
  }
  const auto chargers = charger_writer::generate_chargers(count, box, seed);
  if (auto written = charger_writer::write_file(out_path, chargers); !written) {
    fmt::print(stderr, "{}", written.error().report());
    return 1;
  }
  fmt::print("wrote {} chargers to {}\n", chargers.size(), out_path);
  return 0;
}
