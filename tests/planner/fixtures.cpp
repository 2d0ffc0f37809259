/*
 * Shared planner test helpers: the two routing profiles, an overlay written to a temporary file
 * and reopened against a given graph, and a search wrapper that records each call before running
 * the real search.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ev_profile.hpp"

namespace planner_test {

routing::RoutingProfile car_short() {
  return routing::CarProfile::car_short();
}

routing::RoutingProfile ev() {
  return test_support::default_ev();
}

spine::SpineOverlay open_overlay(const test_support::TempDir& dir, const spine_writer::OverlayContent& content,
                                 const graph::MappedGraph& graph, const std::string& name) {
  // The content is copied so its node and edge counts can be set from the graph, because opening
  // an overlay fails when its counts differ from the graph's.
  spine_writer::OverlayContent c = content;
  c.node_count = graph.node_count();
  c.edge_count = graph.edge_count();
  const auto path = dir.file(name);
  const auto written = spine_writer::write_overlay(path, c);
  if (!written) ADD_FAILURE() << written.error().full();
  auto opened = spine::SpineOverlay::open(path, graph);
  if (!opened) {
    ADD_FAILURE() << opened.error().full();
    // The function must return an opened overlay, so a failed open cannot continue.
    std::abort();
  }
  return std::move(*opened);
}

planner::RouteSearch recording(std::vector<SearchCall>& calls) {
  return [&calls](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& p,
                  std::uint64_t max_steps, std::optional<std::int64_t> approach) {
    // A missing approach is recorded as has_approach false with id 0.
    calls.push_back({from, to, max_steps, approach.has_value(), approach.value_or(0)});
    return search::find_route_with_approach(g, from, to, p, max_steps, approach);
  };
}

}  // namespace planner_test
