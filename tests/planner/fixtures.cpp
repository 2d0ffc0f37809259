#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace planner_test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("planner_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

graph_writer::EdgeSpec& GraphBuilder::one_way(std::uint32_t from, std::uint32_t to, double length_m,
                                              std::uint8_t road_class) {
  graph_writer::EdgeSpec e;
  e.source = from;
  e.target = to;
  e.road_class = road_class;
  spec.set_length_m(e, length_m);
  edges.push_back(e);
  return edges.back();
}

graph_writer::GraphSpec& GraphBuilder::finish() {
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  spec.edges = edges;
  return spec;
}

std::uint32_t GraphBuilder::edge_index(std::uint32_t from, std::uint32_t to) const {
  for (std::size_t i = 0; i < spec.edges.size(); ++i) {
    if (spec.edges[i].source == from && spec.edges[i].target == to) return static_cast<std::uint32_t>(i);
  }
  ADD_FAILURE() << "no edge " << from << " -> " << to;
  return 0;
}

graph::MappedGraph GraphBuilder::open(const TempDir& dir, const std::string& name) {
  if (spec.edges.size() != edges.size()) finish();
  const auto path = dir.file(name);
  const auto written = graph_writer::write_graph_file(path.string(), spec);
  if (!written) ADD_FAILURE() << written.error().full();
  auto graph = graph::MappedGraph::open(path.string());
  if (!graph) {
    ADD_FAILURE() << graph.error().full();
    std::abort();
  }
  return std::move(*graph);
}

spine::SpineOverlay open_overlay(const TempDir& dir, const spine_writer::OverlayContent& content,
                                 const graph::MappedGraph& graph, const std::string& name) {
  spine_writer::OverlayContent c = content;
  c.node_count = graph.node_count();
  c.edge_count = graph.edge_count();
  const auto path = dir.file(name);
  const auto written = spine_writer::write_overlay(path, c);
  if (!written) ADD_FAILURE() << written.error().full();
  auto opened = spine::SpineOverlay::open(path, graph);
  if (!opened) {
    ADD_FAILURE() << opened.error().full();
    std::abort();
  }
  return std::move(*opened);
}

planner::RouteSearch recording(std::vector<SearchCall>& calls) {
  return [&calls](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& p,
                  std::uint64_t max_steps, std::optional<std::int64_t> approach) {
    calls.push_back({from, to, max_steps, approach.has_value(), approach.value_or(0)});
    return search::find_route_with_approach(g, from, to, p, max_steps, approach);
  };
}

}  // namespace planner_test
