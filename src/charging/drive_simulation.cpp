#include "charging/drive_simulation.hpp"

#include <optional>

#include "routing/drive_time.hpp"

namespace charging {

SimEdge sim_edge_for(const graph::EdgeView& edge, std::uint32_t target_out_degree, const routing::EvProfile& ev) {
  // Single precision like the graph and profile values; only the final sum of
  // drive time and junction delay is formed in double.
  const float energy_wh = ev.compute_energy_inline(edge);
  const float speed_kmh = routing::drive_model_speed_kmh(ev.speed_table, edge);
  float drive_kmh = ev.forecast_drive_speed_factor * speed_kmh * routing::drive_band_factor(speed_kmh);
  if (ev.speed_cap_kmh && *ev.speed_cap_kmh > 0.0f) drive_kmh = routing::min_num(drive_kmh, *ev.speed_cap_kmh);
  const float drive_s = edge.length_m / (drive_kmh / 3.6f);

  double time_s = static_cast<double>(drive_s);
  if (target_out_degree >= ev.forecast_intersection_min_out_degree) {
    // The delay multiplier follows the road's model speed, not the slower
    // speed actually driven: it describes the junction, not the traffic.
    const float delay_s = ev.forecast_intersection_delay_s * routing::intersection_delay_factor(speed_kmh);
    time_s += static_cast<double>(delay_s);
  }
  return SimEdge{
      .length_m = static_cast<double>(edge.length_m), .time_s = time_s, .energy_wh = static_cast<double>(energy_wh)};
}

std::vector<SimEdge> build_sim_edges(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                                     const routing::RoutingProfile& profile) {
  const routing::EvProfile* ev = profile.ev();
  if (ev == nullptr || path.size() < 2) return {};

  std::vector<SimEdge> sim;
  sim.reserve(path.size() - 1);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::uint32_t u = path[i];
    const std::uint32_t v = path[i + 1];
    const std::optional<graph::EdgeView> edge = graph.first_edge_view_between(u, v);
    if (!edge) {
      // Keeps the records aligned with the path's segments.
      sim.push_back(SimEdge{});
      continue;
    }
    sim.push_back(sim_edge_for(*edge, graph.out_edge_range(v).size(), *ev));
  }
  return sim;
}

}  // namespace charging
