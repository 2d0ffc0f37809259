#include "nav/plan_track.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/geo.hpp"

namespace nav {

namespace {

constexpr double kSameStopM = 1.0;

bool all_lengths_usable(const orven_router::PlanRouteResponse& route) {
  return std::ranges::all_of(route.segment_length_m(), [](float m) { return std::isfinite(m) && m >= 0.0f; });
}

// The profile as the plan gives it, when it can be followed.
std::vector<PlannedCharge> planned_from_profile(const orven_router::PlanRouteResponse& route) {
  std::vector<PlannedCharge> planned;
  if (route.soc_profile_size() < 2) return planned;
  planned.reserve(static_cast<std::size_t>(route.soc_profile_size()));
  for (const orven_router::SocSample& sample : route.soc_profile()) {
    const bool usable = std::isfinite(sample.distance_m()) && std::isfinite(sample.soc_percent()) &&
                        (planned.empty() || sample.distance_m() >= planned.back().along_m);
    if (!usable) return {};
    planned.push_back({sample.distance_m(), sample.soc_percent()});
  }
  return planned;
}

// Each leg from its departure to its arrival charge; the last one ends at the
// route's total, which a route drawn by hand may give alone.
std::vector<PlannedCharge> planned_from_legs(const orven_router::PlanRouteResponse& route) {
  std::vector<PlannedCharge> planned;
  double along_m = 0.0;
  for (int i = 0; i < route.legs_size(); ++i) {
    const orven_router::RouteLeg& leg = route.legs(i);
    if (!std::isfinite(leg.departure_soc_percent()) || !std::isfinite(leg.arrival_soc_percent()) ||
        !std::isfinite(leg.distance_m()) || leg.distance_m() < 0.0) {
      return {};
    }
    planned.push_back({along_m, leg.departure_soc_percent()});
    along_m += leg.distance_m();
    const bool last = i + 1 == route.legs_size();
    if (last && std::isfinite(route.total_distance_m()) && route.total_distance_m() > along_m) {
      along_m = route.total_distance_m();
    }
    planned.push_back({along_m, leg.arrival_soc_percent()});
  }
  return planned;
}

std::vector<PlannedStop> stops_of(const orven_router::PlanRouteResponse& route) {
  std::vector<PlannedStop> stops;
  double along_m = 0.0;
  for (int i = 0; i + 1 < route.legs_size(); ++i) {
    along_m += route.legs(i).distance_m();
    if (!std::isfinite(along_m) || !std::isfinite(route.legs(i).arrival_soc_percent())) return {};
    stops.push_back({along_m, route.legs(i).arrival_soc_percent()});
  }
  return stops;
}

}  // namespace

std::vector<double> road_metres_along(const orven_router::PlanRouteResponse& route) {
  const int points = route.route_polyline_size();
  std::vector<double> along_m(static_cast<std::size_t>(points), 0.0);
  const bool with_lengths = points > 1 && route.segment_length_m_size() == points - 1 && all_lengths_usable(route);
  for (int i = 1; i < points; ++i) {
    double segment_m = 0.0;
    if (with_lengths) {
      segment_m = static_cast<double>(route.segment_length_m(i - 1));
    } else {
      const auto& a = route.route_polyline(i - 1);
      const auto& b = route.route_polyline(i);
      segment_m = common::haversine_m(a.latitude(), a.longitude(), b.latitude(), b.longitude());
      if (!std::isfinite(segment_m)) segment_m = 0.0;
    }
    along_m[static_cast<std::size_t>(i)] = along_m[static_cast<std::size_t>(i - 1)] + segment_m;
  }
  // The route's total is what remaining distances count down from: the last
  // point lies there, whatever rounding or a straight-line stand-in made of
  // the sum.
  const double total_m = route.total_distance_m();
  if (points > 1 && std::isfinite(total_m) && total_m > 0.0 && along_m.back() > 0.0) {
    const double scale = total_m / along_m.back();
    for (double& m : along_m) m *= scale;
    along_m.back() = total_m;
  }
  return along_m;
}

PlanTrack read_plan_track(const orven_router::PlanRouteResponse& route) {
  PlanTrack track;
  track.point_along_m = road_metres_along(route);
  track.planned = planned_from_profile(route);
  if (track.planned.empty()) track.planned = planned_from_legs(route);
  if (!track.planned.empty()) track.stops = stops_of(route);
  track.arrival_soc_percent = route.arrival_soc_percent();
  const double reserve = route.reserve_soc_percent();
  track.reserve_soc_percent = std::isfinite(reserve) ? reserve : 0.0;
  return track;
}

std::optional<double> planned_soc_percent_at(const PlanTrack& track, double along_m) {
  const std::vector<PlannedCharge>& planned = track.planned;
  if (planned.empty()) return std::nullopt;
  // The first point at or beyond: at a stop, the charge before charging.
  const auto at = std::ranges::lower_bound(planned, along_m, {}, &PlannedCharge::along_m);
  if (at == planned.begin()) return planned.front().soc_percent;
  if (at == planned.end()) return planned.back().soc_percent;
  const PlannedCharge& before = *(at - 1);
  const double t = (along_m - before.along_m) / (at->along_m - before.along_m);
  return before.soc_percent + t * (at->soc_percent - before.soc_percent);
}

double predicted_arrival_soc_percent(const PlanTrack& track, double along_m, std::optional<double> soc_percent) {
  if (!soc_percent || track.planned.empty() || std::isnan(along_m)) return track.arrival_soc_percent;
  const auto ahead = std::ranges::find_if(
      track.stops, [along_m](const PlannedStop& stop) { return stop.along_m + kStopReachM >= along_m; });
  if (ahead == track.stops.end()) {
    return track.arrival_soc_percent + (*soc_percent - *planned_soc_percent_at(track, along_m));
  }
  // Measured against the charge the plan has before the stop, so that a car
  // projected a little past the stop before it charges is not taken to have
  // missed the charge. The stop's distance is a sum of leg lengths, which may
  // part from the profile's own sum in the last bits: close to the stop is
  // at the stop.
  const double planned_here =
      along_m >= ahead->along_m - kSameStopM ? ahead->arrival_soc_percent : *planned_soc_percent_at(track, along_m);
  const double deviation = *soc_percent - planned_here;
  const double reaches_stop_with = ahead->arrival_soc_percent + deviation;
  const double shortfall = track.reserve_soc_percent - reaches_stop_with;
  return shortfall > 0.0 ? track.arrival_soc_percent - shortfall : track.arrival_soc_percent;
}

}  // namespace nav
