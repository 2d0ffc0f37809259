#include "planner/spine_route.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "planner/cluster_search.hpp"
#include "planner/snap.hpp"
#include "planner/stderr_lines.hpp"

namespace planner {

namespace {

// How a route end reaches the spine: the skeleton node where the spine part
// begins or ends, and the search between the two unless the route end is
// that skeleton node itself.
struct SpineAccess {
  std::uint32_t spine_node = 0;
  std::optional<search::RouteResult> leg;
};

enum class RouteEnd { Start, End };

// The skeleton node nearest a route end and the search that joins them: from
// the start to its skeleton node, or from the end's skeleton node to the end.
common::Result<SpineAccess> spine_access(const StitchContext& context, std::uint32_t node, RouteEnd which) {
  if (context.overlay.skeleton_map().contains(node)) return SpineAccess{node, std::nullopt};
  const bool at_start = which == RouteEnd::Start;
  const auto found = nearest_skeleton_node(context.graph, context.overlay, node);
  if (!found) {
    return at_start ? common::fail("no skeleton node near start (searched up to 150 km)")
                    : common::fail("no skeleton node near end (searched up to 150 km)");
  }
  const std::uint32_t from = at_start ? node : *found;
  const std::uint32_t to = at_start ? *found : node;
  auto leg = context.search(context.graph, from, to, context.profile, context.max_steps, std::nullopt);
  if (!leg) {
    return at_start ? common::fail("A* start→skeleton: {}", leg.error().message())
                    : common::fail("A* skeleton→end: {}", leg.error().message());
  }
  return SpineAccess{*found, std::move(*leg)};
}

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
  const StitchContext context{
      .graph = graph, .overlay = overlay, .profile = profile, .max_steps = max_steps, .search = search};

  auto start_access = spine_access(context, start, RouteEnd::Start);
  if (!start_access) return common::unexpected(std::move(start_access.error()));
  auto end_access = spine_access(context, end, RouteEnd::End);
  if (!end_access) return common::unexpected(std::move(end_access.error()));
  const std::uint32_t spine_start = start_access->spine_node;
  const std::uint32_t spine_end = end_access->spine_node;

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
    // Only the path and the searches' cost: the whole route is measured below.
    auto stitched = planner::stitch_spine_path(context, spine_start, spine_end, chain->clusters, chain->candidates);
    if (!stitched) return common::unexpected(std::move(stitched.error()));
    spine_path = std::move(stitched->node_path);
    spine_cost = stitched->cost;
  }

  std::vector<std::uint32_t> path;
  double cost = 0.0;
  if (start_access->leg) {
    path = std::move(start_access->leg->node_path);
    cost = start_access->leg->cost;
  }
  path = concat_u32(path, spine_path);
  cost += spine_cost;
  if (end_access->leg) {
    path = concat_u32(path, end_access->leg->node_path);
    cost += end_access->leg->cost;
  }

  if (loop_removal_disabled()) {
    write_stderr_line(fmt::format(
        "[spine-overlay] stitch::remove_path_loops SKIPPED via ORVEN_DISABLE_LOOP_REMOVAL ({} nodes preserved)\n",
        path.size()));
  } else {
    const std::size_t before = path.size();
    planner::remove_path_loops(graph, path);
    if (path.size() != before) {
      write_stderr_line(fmt::format("[spine-overlay] stitch::remove_path_loops collapsed {} → {} nodes ({} removed)\n",
                                    before, path.size(), before - path.size()));
    }
  }

  // Loop removal leaves the cost alone: it stays the sum of the searches made.
  return measure_path(graph, profile, std::move(path), cost);
}

}  // namespace planner
