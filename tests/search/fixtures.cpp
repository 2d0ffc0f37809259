/*
 * Builds small routing graphs for the search tests and opens them from temporary files.
 * GraphBuilder keeps nodes and edges in call order and hands out their positions as handles. build
 * sorts the edges by source, records where each handle landed, and rewrites restriction pairs
 * through that mapping. open_spec and open_patched write a file to a fresh path, open it and drop
 * its name; any failure is reported to gtest and aborts.
 */
#include "fixtures.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "routing/config.hpp"

namespace search_test {

std::uint32_t GraphBuilder::node(double lat, double lon, std::optional<std::int64_t> osm_id) {
  // The index is the count before the push, so the first node is 0; without an explicit id, node 3
  // gets osm_id 1003.
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  graph_writer::NodeSpec n;
  n.lat = static_cast<float>(lat);
  n.lon = static_cast<float>(lon);
  n.osm_id = osm_id.value_or(1000 + index);
  nodes_.push_back(n);
  return index;
}

std::uint32_t GraphBuilder::edge(std::uint32_t from, std::uint32_t to, double length_m, EdgeOptions options) {
  PendingEdge e{};
  e.spec.source = from;
  e.spec.target = to;
  e.spec.access = options.access;
  e.spec.toll = options.toll;
  e.spec.country = options.country;
  e.spec.road_class = options.road_class;
  e.length_m = length_m;
  edges_.push_back(e);
  // The handle is the insertion position, not the edge's final index, which build assigns after
  // sorting.
  return static_cast<std::uint32_t>(edges_.size() - 1);
}

std::uint32_t GraphBuilder::two_way(std::uint32_t a, std::uint32_t b, double length_m, EdgeOptions options) {
  // Returns the handle of the a-to-b edge; the reverse edge takes the next handle.
  const std::uint32_t h = edge(a, b, length_m, options);
  edge(b, a, length_m, options);
  return h;
}

graph::MappedGraph GraphBuilder::build(std::uint32_t version, float cell_size_deg) {
  graph_writer::GraphSpec spec;
  spec.version = version;
  spec.cell_size_deg = cell_size_deg;
  spec.nodes = nodes_;
  std::vector<std::uint32_t> order(edges_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so edges from one source keep their insertion order: handles 0 (source 2), 1 (source
  // 0) and 2 (source 2) land at 1, 0 and 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return edges_[a].spec.source < edges_[b].spec.source; });
  index_of_handle_.assign(edges_.size(), 0);
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    graph_writer::EdgeSpec e = edges_[order[i]].spec;
    spec.set_length_m(e, edges_[order[i]].length_m);
    spec.edges.push_back(e);
    index_of_handle_[order[i]] = i;
  }
  // Pairs hold handles and are translated only after the loop above has recorded every handle's
  // position; triples are copied unchanged.
  for (const auto& [in, out] : pairs_) spec.restriction_pairs.emplace_back(edge_index(in), edge_index(out));
  spec.restriction_triples = triples_;
  return open_spec(spec);
}

namespace {

std::string fresh_path() {
  static std::atomic<int> counter{0};
  // The process id and the shared atomic counter keep names distinct across test processes and
  // threads.
  return ::testing::TempDir() + "search_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".qrvl";
}

graph::MappedGraph open_and_unlink(const std::string& path) {
  common::Result<graph::MappedGraph> opened = graph::MappedGraph::open(path);
  std::remove(path.c_str());  // the mapping outlives the name
  if (!opened) {
    ADD_FAILURE() << opened.error().full();
    std::abort();
  }
  return std::move(*opened);
}

}  // namespace

graph::MappedGraph open_patched(const graph_writer::GraphSpec& spec,
                                const std::function<void(graph_writer::GraphFile&)>& patch) {
  // The file is built in memory first so that patch can change its bytes before they are written.
  common::Result<graph_writer::GraphFile> file = graph_writer::build_graph_file(spec);
  if (!file) {
    ADD_FAILURE() << file.error().full();
    std::abort();
  }
  patch(*file);
  const std::string path = fresh_path();
  if (const common::Status w = graph_writer::write_bytes(path, file->bytes); !w) {
    ADD_FAILURE() << w.error().full();
    std::abort();
  }
  return open_and_unlink(path);
}

graph::MappedGraph open_spec(const graph_writer::GraphSpec& spec, const graph_writer::WriterOptions& options) {
  const std::string path = fresh_path();
  const common::Status written = graph_writer::write_graph_file(path, spec, options);
  if (!written) {
    ADD_FAILURE() << written.error().full();
    std::abort();
  }
  return open_and_unlink(path);
}

routing::RoutingProfile car_profile() {
  return routing::RoutingProfile(routing::CarProfile::car_short());
}

routing::RoutingProfile ev_profile() {
  return routing::RoutingProfile(routing::EvProfile::from_config(routing::EvConfig::defaults()));
}

}  // namespace search_test
