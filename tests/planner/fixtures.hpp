#pragma once

// Small hand-made road graphs and overlays written to a temporary directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "planner/stitch.hpp"
#include "search/router.hpp"
#include "spine/overlay.hpp"
#include "spine_writer/spine_writer.hpp"

namespace planner_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects edges in any order and writes them in CSR order.
struct GraphBuilder {
  graph_writer::GraphSpec spec;
  std::vector<graph_writer::EdgeSpec> edges;

  std::uint32_t node(float lat, float lon) {
    return spec.add_node(lat, lon, 1000 + static_cast<std::int64_t>(spec.nodes.size()));
  }
  graph_writer::EdgeSpec& one_way(std::uint32_t from, std::uint32_t to, double length_m, std::uint8_t road_class = 11);
  void two_way(std::uint32_t a, std::uint32_t b, double length_m, std::uint8_t road_class = 11) {
    one_way(a, b, length_m, road_class);
    one_way(b, a, length_m, road_class);
  }
  // Sorts the edges into CSR order; call before looking up edge indices.
  graph_writer::GraphSpec& finish();
  // Index of the first edge from `from` to `to` after finish().
  std::uint32_t edge_index(std::uint32_t from, std::uint32_t to) const;
  graph::MappedGraph open(const TempDir& dir, const std::string& name = "graph.bin");
};

// Node osm ids are 1000 + index.
inline std::int64_t osm(std::uint32_t node) {
  return 1000 + static_cast<std::int64_t>(node);
}

spine::SpineOverlay open_overlay(const TempDir& dir, const spine_writer::OverlayContent& content,
                                 const graph::MappedGraph& graph, const std::string& name = "overlay.bin");

// One recorded call of the graph search.
struct SearchCall {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t max_steps = 0;
  bool has_approach = false;
  std::int64_t approach_osm_id = 0;
  friend bool operator==(const SearchCall&, const SearchCall&) = default;
};

// The real search, each call appended to `calls`.
planner::RouteSearch recording(std::vector<SearchCall>& calls);

}  // namespace planner_test
