#pragma once

// Cost profiles: what one edge of the road graph costs a search, and what it
// costs an electric vehicle's battery. All arithmetic is single precision in a
// fixed operation order so that costs are reproducible across builds.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "graph/graph.hpp"
#include "routing/config.hpp"

namespace routing {

// Cost of an edge no search may take; every search drops costs at or above it.
inline constexpr float kImpassable = std::numeric_limits<float>::max();

// IEEE 754 minNum / maxNum: a NaN operand is ignored.
inline float min_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
inline float max_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

// Country code to "avoid its toll roads".
using TollMap = std::map<std::string, bool, std::less<>>;

// A client's country key as the toll map keeps it: the graph's country codes
// are upper case. Letters that upper-case to ASCII letters (the dotless i,
// the long s, ß, the Latin ligatures) become them, other text keeps its bytes.
std::string upper_case_key(std::string_view key);

// A map from road class name to a value, with the graph's fourteen classes also
// kept in an array by class code so that costing an edge needs no string
// search. The map is the truth; every write goes through set().
class ClassTable {
 public:
  void set(std::string name, float value);
  std::optional<float> find(std::string_view name) const;
  // The value for an edge's class; an edge without a class is "unclassified".
  std::optional<float> find_for(const graph::EdgeView& edge) const {
    if (!edge.road_class) return by_code(kUnclassifiedCode);
    const std::uint8_t code = edge.road_class_code;
    if (code < graph::kRoadClassNames.size() && *edge.road_class == graph::kRoadClassNames[code]) return by_code(code);
    return find(*edge.road_class);  // a hand-made view without its code
  }
  const std::map<std::string, float, std::less<>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  static constexpr std::uint8_t kUnclassifiedCode = static_cast<std::uint8_t>(graph::RoadClass::Unclassified);
  std::optional<float> by_code(std::uint8_t code) const {
    if (present_ & (1u << code)) return by_code_[code];
    return std::nullopt;
  }

  std::map<std::string, float, std::less<>> entries_;
  std::array<float, graph::kRoadClassNames.size()> by_code_{};
  std::uint32_t present_ = 0;
};

// Speed assumed for a road class the speed table does not list.
inline constexpr float kDefaultClassSpeedKmh = 30.0f;

// The table's speed for the edge's road class; the default for a class it does
// not list.
inline float class_speed_kmh(const ClassTable& speed_table, const graph::EdgeView& edge) {
  return speed_table.find_for(edge).value_or(kDefaultClassSpeedKmh);
}

// True when the edge is a toll road in a country whose tolls are avoided.
inline bool toll_avoided(const graph::EdgeView& edge, const TollMap& avoid_tolls) {
  if (!edge.toll || !edge.country || avoid_tolls.empty()) return false;
  const auto it = avoid_tolls.find(*edge.country);
  return it != avoid_tolls.end() && it->second;
}

// The countries whose tolls are avoided as bits of graph::country_code_to_bit,
// for tests against a country bitmask. Keys that are no known country code
// and entries set to false add nothing.
std::uint64_t avoided_toll_country_mask(const TollMap& avoid_tolls);

struct CarProfile {
  std::string name;
  ClassTable speed_table;         // km/h
  ClassTable road_class_factors;  // travel-time multiplier
  TollMap avoid_tolls;
  bool shortest = false;  // cost is the length in metres

  // The system's one car profile: shortest distance, no tables.
  static CarProfile car_short();

  float compute_cost_inline(const graph::EdgeView& edge) const;
  // Top speed in m/s for time-based lower bounds.
  double max_speed_ms() const;
};

struct EvProfile {
  std::string name;
  std::optional<float> speed_cap_kmh;  // energy model only
  ClassTable speed_table;              // km/h
  TollMap avoid_tolls;
  ClassTable road_class_factors;  // routing-cost multiplier, each at least 1
  double energy_scale = 1.0;
  double uphill_energy_factor = 1.0;
  double downhill_energy_factor = 1.0;
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;
  float time_weight = 0.0f;    // Wh charged per second of driving
  float max_speed_kmh = 0.0f;  // largest of 30 and every speed_table value
  float forecast_drive_speed_factor = 0.0f;
  float forecast_intersection_delay_s = 0.0f;
  std::uint32_t forecast_intersection_min_out_degree = 0;

  // Configured class speeds are taken as they stand, whatever their value.
  static EvProfile from_config(const routing::EvConfig& config);

  // Routing cost: energy plus weighted travel time, times the class factor.
  // An edge of a class configured with a negative speed, and no posted limit
  // above it, is impassable.
  float compute_cost_inline(const graph::EdgeView& edge) const;
  // Battery energy in Wh (never below 0.1).
  float compute_energy_inline(const graph::EdgeView& edge) const;
  float road_class_factor(std::optional<std::string_view> road_class) const;
};

class CostedAdjacency;

// The profile a search runs with: one of the two.
class RoutingProfile {
 public:
  using Car = CarProfile;
  using Ev = EvProfile;

  RoutingProfile(CarProfile car) : profile_(std::move(car)) {}
  RoutingProfile(EvProfile ev) : profile_(std::move(ev)) {}

  bool is_car() const { return std::holds_alternative<CarProfile>(profile_); }
  bool is_ev() const { return std::holds_alternative<EvProfile>(profile_); }
  const CarProfile* car() const { return std::get_if<CarProfile>(&profile_); }
  CarProfile* car() { return std::get_if<CarProfile>(&profile_); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&profile_); }
  EvProfile* ev() { return std::get_if<EvProfile>(&profile_); }

  const std::string& name() const { return is_ev() ? ev()->name : car()->name; }
  TollMap& avoid_tolls() { return is_ev() ? ev()->avoid_tolls : car()->avoid_tolls; }
  const TollMap& avoid_tolls() const { return is_ev() ? ev()->avoid_tolls : car()->avoid_tolls; }

  float compute_cost_inline(const graph::EdgeView& edge) const {
    if (const EvProfile* e = ev()) return e->compute_cost_inline(edge);
    return car()->compute_cost_inline(edge);
  }

  // The graph's rows costed by this profile, prepared once (costed_adjacency.hpp).
  // Copies share them; a copy whose costs have changed apart from toll
  // avoidance no longer finds them.
  void attach_costed_adjacency(std::shared_ptr<const CostedAdjacency> rows) { costed_ = std::move(rows); }
  const CostedAdjacency* costed_adjacency_for(const graph::MappedGraph& graph) const;

 private:
  std::variant<CarProfile, EvProfile> profile_;
  std::shared_ptr<const CostedAdjacency> costed_;
};

// Whether the two profiles cost every edge alike, whatever tolls either avoids:
// same kind and the same values (bit for bit) in every field the cost reads.
bool same_costs_apart_from_tolls(const RoutingProfile& a, const RoutingProfile& b);

}  // namespace routing
