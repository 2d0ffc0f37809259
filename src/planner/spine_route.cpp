#include "planner/spine_route.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "planner/cluster_search.hpp"
#include "planner/snap.hpp"

namespace planner {

namespace {

// One write per line, so that lines of concurrent requests never interleave.
void write_stderr_line(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

struct AccessLeg {
  std::vector<std::uint32_t> node_path;
  double cost = 0.0;
};

}  // namespace

bool loop_removal_disabled() {
  const char* value = std::getenv(kDisableLoopRemovalEnv);
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (text == "0") return false;
  // A value that is not Unicode text cannot be read, and counts as unset.
  return common::valid_utf8(text);
}

common::Result<planner::DistanceRouteResult> try_spine_global_route(
    const graph::MappedGraph& graph, const spine::SpineOverlay& overlay, const routing::RoutingProfile& profile,
    std::uint32_t start, std::uint32_t end, std::uint64_t max_steps, const RouteSearch& search) {
  const spine::SkeletonMap& skeleton = overlay.skeleton_map();

  std::uint32_t spine_start = start;
  std::optional<AccessLeg> start_leg;
  if (!skeleton.contains(start)) {
    const auto found = nearest_skeleton_node(graph, overlay, start);
    if (!found) return common::fail("no skeleton node near start (searched up to 150 km)");
    spine_start = *found;
    auto r = search(graph, start, spine_start, profile, max_steps, std::nullopt);
    if (!r) return common::fail("A* start→skeleton: {}", r.error().message());
    start_leg = AccessLeg{std::move(r->node_path), r->cost};
  }

  std::uint32_t spine_end = end;
  std::optional<AccessLeg> end_leg;
  if (!skeleton.contains(end)) {
    const auto found = nearest_skeleton_node(graph, overlay, end);
    if (!found) return common::fail("no skeleton node near end (searched up to 150 km)");
    spine_end = *found;
    auto r = search(graph, spine_end, end, profile, max_steps, std::nullopt);
    if (!r) return common::fail("A* skeleton→end: {}", r.error().message());
    end_leg = AccessLeg{std::move(r->node_path), r->cost};
  }

  const auto cs = skeleton.find(spine_start);
  if (!cs) return common::fail("spine_start not on skeleton (internal bug)");
  const auto ce = skeleton.find(spine_end);
  if (!ce) return common::fail("spine_end not on skeleton (internal bug)");

  std::vector<std::uint32_t> spine_path;
  double spine_cost = 0.0;
  if (*cs == *ce) {
    auto r = search(graph, spine_start, spine_end, profile, max_steps, std::nullopt);
    if (!r) return common::fail("A* same-cluster: {}", r.error().message());
    spine_path = std::move(r->node_path);
    spine_cost = r->cost;
  } else {
    const auto chain = planner::macro_dijkstra(overlay, graph, profile, *cs, *ce);
    if (!chain) return common::fail("macro spine search could not connect clusters {} -> {}", *cs, *ce);
    auto stitched = planner::stitch_spine_route(graph, overlay, profile, spine_start, spine_end, chain->clusters,
                                                chain->candidates, max_steps, search);
    if (!stitched) return std::unexpected(std::move(stitched.error()));
    spine_path = std::move(stitched->node_path);
    spine_cost = stitched->cost;
  }

  std::vector<std::uint32_t> path;
  double cost = 0.0;
  if (start_leg) {
    path = std::move(start_leg->node_path);
    cost = start_leg->cost;
  }
  path = concat_u32(path, spine_path);
  cost += spine_cost;
  if (end_leg) {
    path = concat_u32(path, end_leg->node_path);
    cost += end_leg->cost;
  }

  if (loop_removal_disabled()) {
    write_stderr_line(fmt::format(
        "[spine-overlay] planner::remove_path_loops SKIPPED via ORVEN_DISABLE_LOOP_REMOVAL ({} nodes preserved)\n",
        path.size()));
  } else {
    const std::size_t before = path.size();
    planner::remove_path_loops(graph, path);
    if (path.size() != before) {
      write_stderr_line(fmt::format("[spine-overlay] planner::remove_path_loops collapsed {} → {} nodes ({} removed)\n",
                                    before, path.size(), before - path.size()));
    }
  }

  planner::DistanceRouteResult result;
  result.osm_node_ids = planner::osm_ids_of(graph, path);
  result.distance_m = planner::graph_path_length_m_pub(graph, path);
  result.energy_wh = planner::leg_energy(graph, path, profile);
  result.travel_time_s = planner::graph_path_travel_time_s(graph, path, profile);
  result.node_path = std::move(path);
  result.cost = cost;
  return result;
}

}  // namespace planner
