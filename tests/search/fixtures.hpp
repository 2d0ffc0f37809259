#pragma once

// Hand-made road graphs for the search tests: nodes and edges are added in any
// order, the builder writes them in CSR order through the graph writer, opens
// the file and remembers where each edge ended up.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "routing/profile.hpp"

namespace search_test {

struct EdgeOptions {
  std::uint8_t access = 0;
  bool toll = false;
  std::uint8_t country = 0;      // 5 = "DE"
  std::uint8_t road_class = 11;  // residential
};

class GraphBuilder {
 public:
  // OSM id defaults to 1000 + node index.
  std::uint32_t node(double lat, double lon, std::optional<std::int64_t> osm_id = std::nullopt);
  // Returns a handle for ban_pair and edge_index.
  std::uint32_t edge(std::uint32_t from, std::uint32_t to, double length_m, EdgeOptions options = {});
  // Two opposite edges of the same length; returns the handle of from → to.
  std::uint32_t two_way(std::uint32_t a, std::uint32_t b, double length_m, EdgeOptions options = {});
  void ban_pair(std::uint32_t in_handle, std::uint32_t out_handle) { pairs_.push_back({in_handle, out_handle}); }
  void ban_triple(std::int64_t from, std::int64_t via, std::int64_t to) { triples_.push_back({from, via, to}); }

  std::int64_t osm(std::uint32_t node) const { return nodes_[node].osm_id; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // Index of a handle's edge in the written file (valid after build).
  std::uint32_t edge_index(std::uint32_t handle) const { return index_of_handle_.at(handle); }

  graph::MappedGraph build(std::uint32_t version = 7, float cell_size_deg = 0.01f);

 private:
  struct PendingEdge {
    graph_writer::EdgeSpec spec;
    double length_m;
  };
  std::vector<graph_writer::NodeSpec> nodes_;
  std::vector<PendingEdge> edges_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  std::vector<graph_writer::GraphSpec::Triple> triples_;
  std::vector<std::uint32_t> index_of_handle_;
};

// Writes the graph description to a temp file and opens it; fails the test on error.
graph::MappedGraph open_spec(const graph_writer::GraphSpec& spec, const graph_writer::WriterOptions& options = {});

// Builds the file image of `spec`, lets `patch` damage it, then opens it.
graph::MappedGraph open_patched(const graph_writer::GraphSpec& spec,
                                const std::function<void(graph_writer::GraphFile&)>& patch);

routing::RoutingProfile car_profile();
routing::RoutingProfile ev_profile();

}  // namespace search_test
