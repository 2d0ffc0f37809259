#pragma once

// The geography the generator lays its network on: a flat local projection of
// the bounding box, real anchor cities that shape country borders and lend their
// names, a smooth terrain, and the per-country conventions (speed limits, road
// refs, street names, tolls) that make the labels and limits look plausible.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graph_gen {

struct BoundingBox {
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;
};

// Roughly 620 x 500 km around the Alps: parts of DE, AT, CH, FR, IT and LI,
// so that 100-300 km trips cross borders and mountains.
inline constexpr BoundingBox kDefaultRegion{44.0, 5.0, 48.5, 13.0};

// Equirectangular projection around the box centre, in kilometres from the
// box's south-west corner. Good to a fraction of a percent over a few hundred
// km, which is all layout needs; edge lengths are measured on the sphere.
class Projection {
 public:
  explicit Projection(const BoundingBox& box);
  double width_km() const { return width_km_; }
  double height_km() const { return height_km_; }
  void to_km(double lat, double lon, double& x_km, double& y_km) const;
  void to_deg(double x_km, double y_km, double& lat, double& lon) const;

 private:
  BoundingBox box_;
  double km_per_deg_lon_;
  double km_per_deg_lat_;
  double width_km_;
  double height_km_;
};

struct AnchorCity {
  std::string_view name;
  std::uint8_t country;  // record country code (1-46)
  double lat;
  double lon;
};

// Real cities of the Alpine region, most important first. Those inside the box
// become named towns (the first ones cities); all of them shape the borders.
std::span<const AnchorCity> anchor_cities();

// Country record codes used by the generator (a subset of the graph format's table).
inline constexpr std::uint8_t kAT = 1, kCH = 3, kDE = 5, kFR = 9, kIT = 14, kLI = 40, kSI = 22;

// Two-letter code of a record country code ("" outside 1-46).
std::string_view country_code_text(std::uint8_t code);

// Country of a point: the country of the nearest anchor city, or, when the box
// lies far from every anchor, of the nearest of five synthetic seats spread over
// the box so that the region still has several countries.
class CountryMap {
 public:
  CountryMap(const BoundingBox& box, const Projection& projection);
  std::uint8_t country_at(double x_km, double y_km) const;

 private:
  struct Seat {
    double x_km, y_km;
    std::uint8_t country;
  };
  std::vector<Seat> seats_;
  // Coarse lookup raster: country lookups run once per node, so the nearest-seat
  // scan is done per raster cell instead (cells of a few km).
  double cell_km_ = 2.0;
  std::uint32_t cols_ = 0, rows_ = 0;
  std::vector<std::uint8_t> raster_;
  std::uint8_t nearest(double x_km, double y_km) const;
};

// Smooth terrain in metres (0-3500): a main ridge across the middle of the box,
// broken into peaks, over rolling hills. Phases come from the seed.
class Terrain {
 public:
  Terrain(std::uint64_t seed, const Projection& projection);
  double elevation_m(double x_km, double y_km) const;

 private:
  double width_km_, height_km_;
  double phase_[6];
};

// Per-country conventions.
std::uint8_t default_maxspeed_kmh(std::uint8_t country, std::uint8_t road_class, bool in_town);
bool motorway_tolled(std::uint8_t country);
std::string road_ref(std::uint8_t country, std::uint8_t road_class, std::uint32_t number);
std::span<const std::string_view> street_names(std::uint8_t country);

// Deterministic pseudo-random generator (splitmix64): the network must be the
// same for a seed on every platform, so no standard distributions are used.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed ^ 0x6A09E667F3BCC909ull) {}
  std::uint64_t next();
  double uniform();  // [0, 1)
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  std::uint32_t below(std::uint32_t n);  // [0, n), n > 0
  bool chance(double p) { return uniform() < p; }

 private:
  std::uint64_t state_;
};

// A plausible place name in the style of the country.
std::string synthetic_place_name(std::uint8_t country, Rng& rng);

}  // namespace graph_gen
