#include "routing/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/narrow.hpp"
#include "common/utf8.hpp"

namespace routing {
namespace {

constexpr float kMinCost = 0.1f;
constexpr float kDefaultTimeWeight = 4.5f;

struct ClassValue {
  std::string_view name;
  float value;
};

constexpr std::array<ClassValue, 14> kBuiltInSpeedsKmh = {{
    {"motorway", 120.0f},
    {"motorway_link", 80.0f},
    {"trunk", 100.0f},
    {"trunk_link", 60.0f},
    {"primary", 80.0f},
    {"primary_link", 50.0f},
    {"secondary", 70.0f},
    {"secondary_link", 40.0f},
    {"tertiary", 60.0f},
    {"tertiary_link", 30.0f},
    {"unclassified", 40.0f},
    {"residential", 30.0f},
    {"service", 20.0f},
    {"living_street", 10.0f},
}};

constexpr std::array<ClassValue, 16> kBuiltInFactors = {{
    {"motorway", 1.0f},
    {"motorway_link", 1.0f},
    {"trunk", 1.0f},
    {"trunk_link", 1.0f},
    {"primary", 1.05f},
    {"primary_link", 1.06f},
    {"secondary", 1.12f},
    {"secondary_link", 1.14f},
    {"tertiary", 1.22f},
    {"tertiary_link", 1.24f},
    {"unclassified", 1.15f},
    {"residential", 1.45f},
    {"service", 1.5f},
    {"living_street", 1.55f},
    {"road", 1.15f},
    {"track", 1.6f},
}};

// Energy to climb, or (zero or negative) regained going down, in Wh.
// Without elevation data the edge counts as flat.
struct Elevation {
  float energy_wh = 0.0f;
  bool uphill = false;
};

Elevation elevation_energy(const EvProfile& p, const graph::EdgeView& edge) {
  Elevation out;
  if (!edge.has_elevation) return out;
  const float dh = edge.elev_to_m - edge.elev_from_m;
  const float potential = dh * (p.vehicle_mass_kg * 9.81f);
  out.uphill = dh > 0.0f;
  out.energy_wh = out.uphill ? potential / (p.motor_efficiency * 3600.0f) : potential * p.regen_efficiency / 3600.0f;
  return out;
}

float drag_energy_wh(float length_m, float v_ms, float aero_factor) {
  return length_m * (v_ms * (aero_factor * v_ms)) / 3600.0f;
}

// Upper-case forms of non-ASCII letters that consist of ASCII letters only.
std::string_view ascii_upper_case_of(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";   // ß
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";   // ﬀ
    case 0xFB01: return "FI";   // ﬁ
    case 0xFB02: return "FL";   // ﬂ
    case 0xFB03: return "FFI";  // ﬃ
    case 0xFB04: return "FFL";  // ﬄ
    case 0xFB05:                // ﬅ
    case 0xFB06: return "ST";   // ﬆ
    default: return {};
  }
}

}  // namespace

void ClassTable::set(std::string name, float value) {
  for (std::size_t code = 0; code < graph::kRoadClassNames.size(); ++code) {
    if (graph::kRoadClassNames[code] == name) {
      by_code_[code] = value;
      present_ |= 1u << code;
      break;
    }
  }
  entries_.insert_or_assign(std::move(name), value);
}

std::optional<float> ClassTable::find(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string upper_case_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const auto [c, n] = common::next_code_point(key.substr(i));
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (const std::string_view upper = ascii_upper_case_of(c); !upper.empty()) {
      out += upper;
    } else {
      out += key.substr(i, n);
    }
    i += n;
  }
  return out;
}

std::uint64_t avoided_toll_country_mask(const TollMap& avoid_tolls) {
  std::uint64_t mask = 0;
  for (const auto& [code, avoid] : avoid_tolls) {
    if (!avoid) continue;
    if (const auto bit = graph::country_code_to_bit(code); bit && *bit < 64) mask |= std::uint64_t{1} << *bit;
  }
  return mask;
}

CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name = "car-short";
  p.shortest = true;
  return p;
}

float CarProfile::compute_cost_inline(const graph::EdgeView& edge) const {
  if (toll_avoided(edge, avoid_tolls)) return kImpassable;
  if (shortest) return edge.length_m;
  float s = class_speed_kmh(speed_table, edge);
  if (edge.maxspeed_kmh > 0) s = min_num(static_cast<float>(edge.maxspeed_kmh), s);
  // A class without a usable speed would otherwise cost nothing or less.
  if (!(s > 0.0f) || std::isinf(s)) return kImpassable;
  const float t = edge.length_m / 1000.0f / s * 3600.0f;
  return t * road_class_factors.find_for(edge).value_or(1.0f);
}

double CarProfile::max_speed_ms() const {
  float top = kDefaultClassSpeedKmh;
  for (const auto& [road_class, speed] : speed_table.entries()) top = max_num(top, speed);
  return static_cast<double>(top) / 3.6;
}

EvProfile EvProfile::from_config(const routing::EvConfig& config) {
  EvProfile p;
  p.name = "ev-default";
  for (const auto& [name, speed] : kBuiltInSpeedsKmh) p.speed_table.set(std::string(name), speed);
  // Configured speeds are kept as they stand: 0 closes a class to the time
  // term, NaN drives at max_speed_kmh, +inf lifts the cap of posted limits.
  for (const auto& [name, speed] : config.speed_table) p.speed_table.set(name, speed);
  for (const auto& [name, factor] : kBuiltInFactors) p.road_class_factors.set(std::string(name), factor);
  for (const auto& [name, factor] : config.road_class_factors) p.road_class_factors.set(name, max_num(factor, 1.0f));

  p.max_speed_kmh = kDefaultClassSpeedKmh;
  for (const auto& [name, speed] : p.speed_table.entries()) p.max_speed_kmh = max_num(p.max_speed_kmh, speed);

  p.forecast_drive_speed_factor =
      config.forecast_drive_speed_factor ? min_num(max_num(*config.forecast_drive_speed_factor, 0.3f), 1.0f) : 0.88f;
  p.forecast_intersection_delay_s =
      config.forecast_intersection_delay_s ? max_num(*config.forecast_intersection_delay_s, 0.0f) : 3.0f;
  p.forecast_intersection_min_out_degree =
      config.forecast_intersection_min_out_degree ? std::max(*config.forecast_intersection_min_out_degree, 2u) : 3u;

  p.time_weight = config.time_weight.value_or(kDefaultTimeWeight);
  p.vehicle_mass_kg = config.vehicle_mass_kg;
  p.battery_capacity_kwh = config.battery_capacity_kwh;
  p.base_consumption_wh_per_km = config.base_consumption_wh_per_km;
  p.regen_efficiency = config.regen_efficiency;
  p.motor_efficiency = config.motor_efficiency;
  p.aero_factor = config.aero_factor;
  return p;
}

float EvProfile::road_class_factor(std::optional<std::string_view> road_class) const {
  const float factor = road_class_factors.find(road_class.value_or("unclassified")).value_or(1.0f);
  return max_num(factor, 1.0f);
}

float EvProfile::compute_cost_inline(const graph::EdgeView& edge) const {
  if (toll_avoided(edge, avoid_tolls)) return kImpassable;
  const float length_m = edge.length_m;
  const float base = length_m / 1000.0f * base_consumption_wh_per_km;
  const float climb = elevation_energy(*this, edge).energy_wh;

  // The routing cost assumes the faster of posted limit and class speed: many
  // posted limits are conservative tags on roads driven at class speed.
  float s = class_speed_kmh(speed_table, edge);
  if (edge.maxspeed_kmh > 0) s = max_num(static_cast<float>(edge.maxspeed_kmh), s);
  s = min_num(s, max_speed_kmh);
  // A negative speed (only a class speed configured below zero gets here)
  // would make the time term negative and pull the cost down to its 0.1
  // floor: the class would become the cheapest road there is. It is closed
  // instead. Speed 0 is not caught here: its time term is infinite, or absent
  // when time_weight is 0, and either cost is what it should be.
  if (s < 0.0f) return kImpassable;
  const float v = s / 3.6f;

  const float drag = drag_energy_wh(length_m, v, aero_factor);
  const float time_term = time_weight > 0.0f ? length_m * time_weight / v : 0.0f;
  const float sum = ((base + climb) + drag) + time_term;
  const float factor = max_num(road_class_factors.find_for(edge).value_or(1.0f), 1.0f);
  return max_num(sum * factor, kMinCost);
}

float EvProfile::compute_energy_inline(const graph::EdgeView& edge) const {
  const Elevation elevation = elevation_energy(*this, edge);
  float climb = elevation.energy_wh;
  if (edge.has_elevation) {
    climb = climb * common::narrow_to_f32(elevation.uphill ? uphill_energy_factor : downhill_energy_factor);
  }

  float s = class_speed_kmh(speed_table, edge);
  if (edge.maxspeed_kmh > 0) s = min_num(static_cast<float>(edge.maxspeed_kmh), s);
  if (speed_cap_kmh && *speed_cap_kmh > 0.0f) s = min_num(s, *speed_cap_kmh);
  const float v = s / 3.6f;

  const float length_m = edge.length_m;
  const float drag = drag_energy_wh(length_m, v, aero_factor);
  const float base = length_m / 1000.0f * base_consumption_wh_per_km;
  const float sum = (base + climb) + drag;
  return max_num(max_num(sum, kMinCost) * common::narrow_to_f32(energy_scale), kMinCost);
}

}  // namespace routing
