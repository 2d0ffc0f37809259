/*
 * Renders a PlanRouteResponse as an indented plain-text card, built through a local helper that
 * ends every line with a newline. A failed response yields only its failure line. Otherwise the
 * card runs in a fixed order: totals, charging stops, legs, via waypoints, warnings, then the
 * leading maneuvers. Every time figure goes through duration_text, and metres and watt-hours are
 * divided by 1000 to print km and kWh.
 */
#include "plan_client/trip_card.hpp"

#include <cmath>

#include <fmt/format.h>

#include "maneuver/upcoming_window.hpp"

namespace plan_client {

std::string duration_text(double seconds) {
  // NaN, infinities and negative durations print as "?" instead of a figure. The driving time
  // below is a difference of two response fields, so it is also caught here if it comes out
  // negative.
  if (!std::isfinite(seconds) || seconds < 0.0) return "?";
  // Rounds to the nearest whole minute before splitting into hours. For example, 7470 s is 124.5
  // min, which llround makes 125, printed as "2 h 05 min". 29 s rounds to "0 min".
  const auto minutes = static_cast<long long>(std::llround(seconds / 60.0));
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
}

std::string trip_card(const orven_router::PlanRouteResponse& r, std::size_t max_maneuvers) {
  std::string out;
  const auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  if (!r.success()) {
    line(fmt::format("  failed:    {}", r.message()));
    return out;
  }

  double charging_s = 0.0;
  for (const auto& stop : r.charge_stops()) charging_s += stop.charge_time_s();
  // Departure charge is read from the first leg, so a response with no legs shows 0 %.
  const double departure_soc = r.legs_size() > 0 ? r.legs(0).departure_soc_percent() : 0.0;
  line(fmt::format("  distance:  {:.1f} km", r.total_distance_m() / 1000.0));
  // Driving time is derived rather than read: total time minus the summed charge times. For
  // example, 5 h total with 45 min charging prints "4 h 15 min driving".
  line(fmt::format("  time:      {} driving + {} charging = {}", duration_text(r.total_time_s() - charging_s),
                   duration_text(charging_s), duration_text(r.total_time_s())));
  line(fmt::format("  energy:    {:.1f} kWh", r.total_energy_wh() / 1000.0));
  line(fmt::format("  battery:   {:.0f} % at departure, {:.0f} % on arrival", departure_soc, r.arrival_soc_percent()));

  if (r.charge_stops_size() == 0) {
    line("  charging:  no stop needed");
  } else {
    // Appends "s" for any stop count other than one.
    line(fmt::format("  charging:  {} stop{}", r.charge_stops_size(), r.charge_stops_size() == 1 ? "" : "s"));
    int n = 0;
    for (const auto& stop : r.charge_stops()) {
      // The plug description appears in parentheses only when the stop carries one.
      const std::string plug =
          stop.station_plug_display().empty() ? "" : fmt::format(" ({})", stop.station_plug_display());
      line(fmt::format("    {}. {} at {:.1f} km, {:.0f} kW{}{}", ++n, stop.station_label(),
                       stop.distance_along_m() / 1000.0, stop.station_plug_power_kw(), plug,
                       stop.is_user_requested() ? ", requested" : ""));
      line(fmt::format("       arrive {:.0f} % -> leave {:.0f} %, {} charging, +{:.1f} kWh", stop.arrival_soc_percent(),
                       stop.departure_soc_percent(), duration_text(stop.charge_time_s()), stop.charge_energy_kwh()));
    }
  }

  line(fmt::format("  legs:      {}", r.legs_size()));
  int n = 0;
  for (const auto& leg : r.legs()) {
    line(fmt::format("    {}. {:.1f} km, {}, {:.1f} kWh, {:.0f} % -> {:.0f} %", ++n, leg.distance_m() / 1000.0,
                     duration_text(leg.time_s()), leg.energy_wh() / 1000.0, leg.departure_soc_percent(),
                     leg.arrival_soc_percent()));
  }
  for (const auto& via : r.via_waypoints()) {
    line(fmt::format("  via:       {} at {:.1f} km", via.label().empty() ? "(unnamed)" : via.label(),
                     via.distance_along_m() / 1000.0));
  }
  for (const auto& warning : r.warnings()) line(fmt::format("  warning:   {}", warning));

  const std::size_t total = static_cast<std::size_t>(r.maneuvers_size());
  // Caps the list at max_maneuvers, and the header says so when the list is cut. For example, 40
  // maneuvers with a cap of 10 prints "40, the first 10:".
  const std::size_t shown = std::min(total, max_maneuvers);
  line(fmt::format("  maneuvers: {}{}", total, shown < total ? fmt::format(", the first {}:", shown) : ":"));
  for (std::size_t i = 0; i < shown; ++i) {
    // The protobuf repeated-field accessor takes an int index, hence the cast from the size_t
    // counter.
    const auto& m = r.maneuvers(static_cast<int>(i));
    line(fmt::format("    {:7.1f} km  {}", m.distance_along_route_m() / 1000.0, maneuver::instruction_text(m)));
  }
  return out;
}

}  // namespace plan_client
