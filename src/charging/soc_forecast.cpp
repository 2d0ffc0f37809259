#include "charging/soc_forecast.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace charging {
namespace {

// A stop charges at this power at least, so that a station reporting none
// still gives a finite charging time.
constexpr double kMinChargePowerKw = 0.05;
// Fixed time at every stop on top of the charging itself: pulling in and
// plugging in, then paying and leaving.
constexpr double kArrivalOverheadS = 120.0;
constexpr double kDepartureOverheadS = 240.0;
// An automatic stop is sought first within this distance before the point
// where the battery would drop below the reserve.
constexpr double kChoiceWindowM = 5000.0;

// IEEE 754 maxNum: a NaN operand is ignored.
double max_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

// The battery in Wh, and the one conversion from energy to SOC.
struct Battery {
  explicit Battery(const SocForecastParams& p)
      : cap_wh(p.capacity_kwh * 1000.0),
        reserve_wh(cap_wh * p.reserve_soc_percent / 100.0),
        target_wh(cap_wh * p.target_soc_percent / 100.0),
        initial_wh(cap_wh * p.initial_soc_percent / 100.0) {}

  double soc_percent(double energy_wh) const { return energy_wh / cap_wh * 100.0; }

  double cap_wh;
  double reserve_wh;
  double target_wh;
  double initial_wh;
};

// Ranking keys of the automatic choice. A power that is not a number ranks
// below every power, a distance from the route that is not a number behind
// every distance, so that the choice is the same whatever the list order.
double power_key(const RouteStation& s) {
  return std::isnan(s.power_kw) ? -std::numeric_limits<double>::infinity() : s.power_kw;
}
double offset_key(const RouteStation& s) {
  return std::isnan(s.distance_from_route_m) ? std::numeric_limits<double>::infinity() : s.distance_from_route_m;
}

// Phase one: walks the route with a running energy, records the requested
// stops in order and inserts an automatic stop wherever the energy would fall
// below the reserve. The first station that cannot be found ends the walk.
class StopPlanner {
 public:
  StopPlanner(const SocForecastParams& params, const Battery& battery, std::span<const SimEdge> edges,
              std::span<const double> starts_m, std::span<const RouteStation> candidates)
      : params_(params),
        battery_(battery),
        edges_(edges),
        starts_m_(starts_m),
        candidates_(candidates),
        energy_wh_(battery.initial_wh) {}

  void run(std::span<const RouteStation> user_requested) {
    for (const RouteStation& requested : user_requested) {
      while (next_edge_ < edges_.size()) {
        const std::optional<double> shortfall_m = look_ahead(requested.distance_along_route_m);
        if (!shortfall_m) {
          advance_to(requested.distance_along_route_m);
          break;
        }
        if (!stop_automatically(*shortfall_m)) return;
      }
      record(requested, true);
    }
    while (next_edge_ < edges_.size()) {
      const std::optional<double> shortfall_m = look_ahead(std::nullopt);
      if (!shortfall_m) return;
      if (!stop_automatically(*shortfall_m)) return;
    }
  }

  std::vector<PlannedChargeStop> stops;
  std::optional<std::string> warning;

 private:
  // Where the energy would first drop below the reserve: the start of the
  // edge that crosses it. Edges beginning at or after `limit_m` are not looked at.
  std::optional<double> look_ahead(std::optional<double> limit_m) const {
    double energy_wh = energy_wh_;
    for (std::size_t i = next_edge_; i < edges_.size(); ++i) {
      if (limit_m && starts_m_[i] >= *limit_m) return std::nullopt;
      energy_wh -= edges_[i].energy_wh;
      if (energy_wh < battery_.reserve_wh) return starts_m_[i];
    }
    return std::nullopt;
  }

  // Drives every edge that begins before `distance_m`.
  void advance_to(double distance_m) {
    while (next_edge_ < edges_.size() && starts_m_[next_edge_] < distance_m) {
      energy_wh_ -= edges_[next_edge_].energy_wh;
      ++next_edge_;
    }
  }

  // The station for an automatic stop before a shortfall at `shortfall_m`:
  // the most powerful in the last stretch before it, else the farthest
  // before it; never at or behind the last stop.
  const RouteStation* choose(double shortfall_m) const {
    const double window_from_m = max_num(shortfall_m - kChoiceWindowM, last_stop_m_);
    const auto ahead = [&](const RouteStation& s) {
      return last_stop_m_ < s.distance_along_route_m && s.distance_along_route_m <= shortfall_m;
    };
    const RouteStation* best = nullptr;
    for (const RouteStation& s : candidates_) {
      if (!ahead(s) || !(s.distance_along_route_m >= window_from_m)) continue;
      // On a full tie the later station wins.
      if (best == nullptr || power_key(s) > power_key(*best) ||
          (power_key(s) == power_key(*best) && offset_key(s) <= offset_key(*best))) {
        best = &s;
      }
    }
    if (best != nullptr) return best;
    for (const RouteStation& s : candidates_) {
      if (!ahead(s)) continue;
      if (best == nullptr || s.distance_along_route_m >= best->distance_along_route_m) best = &s;
    }
    return best;
  }

  bool stop_automatically(double shortfall_m) {
    const RouteStation* station = choose(shortfall_m);
    if (station == nullptr) {
      warning = fmt::format("No compatible charger between {:.0f} km and {:.0f} km; cannot plan charge stop",
                            last_stop_m_ / 1000.0, shortfall_m / 1000.0);
      return false;
    }
    advance_to(station->distance_along_route_m);
    record(*station, false);
    return true;
  }

  void record(const RouteStation& s, bool user_requested) {
    PlannedChargeStop stop;
    stop.label = s.label;
    stop.plug_display = s.plug_display;
    stop.snap_node = s.snap_node;
    stop.lat = s.lat;
    stop.lon = s.lon;
    stop.charger_id = s.charger_id;
    stop.distance_along_route_m = s.distance_along_route_m;
    stop.arrival_soc_percent = battery_.soc_percent(energy_wh_);
    stop.departure_soc_percent = params_.target_soc_percent;
    stop.charge_energy_kwh = max_num(battery_.target_wh - energy_wh_, 0.0) / 1000.0;
    stop.power_kw = max_num(s.power_kw, kMinChargePowerKw);
    stop.charge_time_s = stop.charge_energy_kwh / stop.power_kw * 3600.0 + kArrivalOverheadS + kDepartureOverheadS;
    stop.is_user_requested = user_requested;
    stops.push_back(std::move(stop));
    // Leaves at the target even when it arrived above it.
    energy_wh_ = battery_.target_wh;
    last_stop_m_ = s.distance_along_route_m;
  }

  const SocForecastParams& params_;
  const Battery& battery_;
  std::span<const SimEdge> edges_;
  std::span<const double> starts_m_;
  std::span<const RouteStation> candidates_;
  std::size_t next_edge_ = 0;
  double energy_wh_;
  double last_stop_m_ = 0.0;
};

// Where phase two applies a recorded stop: at the candidate station with the
// stop's charger, else at the requested one; nowhere when neither has it.
std::optional<double> stop_position_m(const PlannedChargeStop& stop, std::span<const RouteStation> candidates,
                                      std::span<const RouteStation> user_requested) {
  for (const RouteStation& s : candidates) {
    if (s.charger_id == stop.charger_id) return s.distance_along_route_m;
  }
  for (const RouteStation& s : user_requested) {
    if (s.charger_id == stop.charger_id) return s.distance_along_route_m;
  }
  return std::nullopt;
}

}  // namespace

SocForecastResult forecast_soc(const SocForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> candidates, std::span<const RouteStation> user_requested) {
  const Battery battery(params);
  SocForecastResult result;

  std::vector<double> starts_m(edges.size());
  double along_m = 0.0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    starts_m[i] = along_m;
    along_m += edges[i].length_m;
  }

  StopPlanner planner(params, battery, edges, starts_m, candidates);
  planner.run(user_requested);
  result.charge_stops = std::move(planner.stops);
  if (planner.warning) result.warnings.push_back(std::move(*planner.warning));

  // Phase two: drive the route again, applying the stops strictly in the
  // order they were decided; the first one never reached holds back the rest.
  const std::vector<PlannedChargeStop>& stops = result.charge_stops;
  std::vector<std::optional<double>> positions_m;
  positions_m.reserve(stops.size());
  for (const PlannedChargeStop& stop : stops) positions_m.push_back(stop_position_m(stop, candidates, user_requested));

  double energy_wh = battery.initial_wh;
  double distance_m = 0.0;
  double time_s = 0.0;
  double total_energy_wh = 0.0;
  ForecastLeg leg;
  leg.departure_soc_percent = params.initial_soc_percent;
  double leg_start_m = 0.0;
  double leg_start_s = 0.0;
  const auto close_leg = [&] {
    leg.distance_m = distance_m - leg_start_m;
    leg.time_s = time_s - leg_start_s;
    leg.arrival_soc_percent = battery.soc_percent(energy_wh);
    result.legs.push_back(leg);
  };

  result.soc_profile.reserve(1 + edges.size() + 2 * stops.size());
  result.soc_profile.emplace_back(0.0, params.initial_soc_percent);
  std::size_t next_stop = 0;
  for (const SimEdge& edge : edges) {
    while (next_stop < stops.size()) {
      const PlannedChargeStop& stop = stops[next_stop];
      const std::optional<double>& at_m = positions_m[next_stop];
      // A latitude of exactly 0 marks a stop without a place. A position that
      // is not a number is never reached.
      if (stop.lat == 0.0 || !at_m || !(distance_m >= *at_m)) break;
      result.soc_profile.emplace_back(distance_m, battery.soc_percent(energy_wh));
      close_leg();
      time_s += stop.charge_time_s;
      energy_wh = battery.cap_wh * stop.departure_soc_percent / 100.0;
      result.soc_profile.emplace_back(distance_m, stop.departure_soc_percent);
      leg = ForecastLeg{};
      leg.departure_soc_percent = stop.departure_soc_percent;
      leg_start_m = distance_m;
      leg_start_s = time_s;
      ++next_stop;
    }
    distance_m += edge.length_m;
    time_s += edge.time_s;
    energy_wh -= edge.energy_wh;
    leg.energy_wh += edge.energy_wh;
    total_energy_wh += edge.energy_wh;
    result.soc_profile.emplace_back(distance_m, battery.soc_percent(energy_wh));
  }
  close_leg();

  result.arrival_soc_percent = result.legs.back().arrival_soc_percent;
  result.reserve_soc_percent = params.reserve_soc_percent;
  if (result.arrival_soc_percent < params.reserve_soc_percent) {
    result.warnings.push_back(fmt::format("Arrival SOC {:.1f}% is below threshold {:.1f}%", result.arrival_soc_percent,
                                          params.reserve_soc_percent));
  }
  result.total_energy_wh = total_energy_wh;
  result.total_time_s = time_s;
  result.total_distance_m = distance_m;
  return result;
}

}  // namespace charging
