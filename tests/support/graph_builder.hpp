#pragma once

// Small hand-made road graphs for tests. Edges are added in any order; the
// builder writes them in the file's order (grouped by source node) through the
// graph writer and maps the file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"

namespace test_support {

// Road class codes as graph files store them (255: no class), for edges
// built by hand.
inline constexpr std::uint8_t kMotorway = 0;
inline constexpr std::uint8_t kResidential = 11;
inline constexpr std::uint8_t kService = 12;
inline constexpr std::uint8_t kNoClass = 255;

// The OSM id the builder gives a node added without one.
constexpr std::int64_t osm(std::uint32_t node) {
  return 1000 + std::int64_t{node};
}

struct EdgeOptions {
  std::uint8_t access = 0;
  bool toll = false;
  std::uint8_t country = 0;      // 5 = "DE"
  std::uint8_t road_class = 11;  // residential
  std::uint8_t maxspeed_kmh = 0;
  bool attach_blocked = false;
};

class GraphBuilder {
 public:
  // Everything but the edges and the banned edge pairs, which the builder
  // adds in file order when it writes: format version, nodes, grid cell size
  // or an explicit grid, an embedded main component, banned OSM triples.
  graph_writer::GraphSpec spec;

  // Returns the node's index; the OSM id defaults to osm(index).
  std::uint32_t node(double lat, double lon, std::optional<std::int64_t> osm_id = std::nullopt);
  // Returns a handle for ban_pair and edge_index.
  std::uint32_t edge(std::uint32_t from, std::uint32_t to, double length_m, EdgeOptions options = {});
  // Two opposite edges of the same length; returns the handle of a → b.
  std::uint32_t two_way(std::uint32_t a, std::uint32_t b, double length_m, EdgeOptions options = {});
  void ban_pair(std::uint32_t in_handle, std::uint32_t out_handle) { pairs_.emplace_back(in_handle, out_handle); }
  void ban_triple(std::int64_t from, std::int64_t via, std::int64_t to) {
    spec.restriction_triples.push_back({from, via, to});
  }

  std::int64_t osm(std::uint32_t node) const { return spec.nodes.at(node).osm_id; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(spec.nodes.size()); }
  // Index of a handle's edge in the written file.
  std::uint32_t edge_index(std::uint32_t handle) const;

  // The whole description, edges in file order.
  graph_writer::GraphSpec file_spec() const;
  // Writes to a temp file that is gone once mapped.
  graph::MappedGraph build() const;
  // Writes to `path`, which stays for readers that take a path.
  graph::MappedGraph build_at(const std::string& path) const;

 private:
  struct PendingEdge {
    graph_writer::EdgeSpec spec;
    double length_m;
  };
  // Handles in file order.
  std::vector<std::uint32_t> file_order() const;

  std::vector<PendingEdge> edges_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

// The file image; a writer failure fails the current test and gives an empty image.
graph_writer::GraphFile graph_image(const graph_writer::GraphSpec& spec,
                                    const graph_writer::WriterOptions& options = {});

// Writes the bytes to a temp file and maps it; the name is gone once mapped.
common::Result<graph::MappedGraph> open_graph_bytes(const std::vector<std::uint8_t>& bytes);

// Changes a file image before it is written, to damage it on purpose.
using GraphPatch = std::function<void(graph_writer::GraphFile&)>;

// Writes the graph (patched, when a patch is given) to a temp file and maps
// it. A failure fails the test and aborts the program: there is no graph to
// carry on with.
graph::MappedGraph open_graph(const graph_writer::GraphSpec& spec, const GraphPatch& patch = nullptr);

}  // namespace test_support
