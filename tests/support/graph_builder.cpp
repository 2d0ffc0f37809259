/*
 * Implements the test graph builder. Nodes go straight into the spec, while edges wait in
 * insertion order with their lengths. file_spec stably sorts the edges by source node, rewrites
 * banned pair handles as file indices and hands the result to the graph writer. build and build_at
 * write and map the file, and free helpers build an image, map raw bytes or write a possibly
 * patched image. Failures that leave no graph add a test failure and abort.
 */
#include "graph_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <gtest/gtest.h>

#include "temp_files.hpp"

namespace test_support {

namespace {

// Maps the file at `path`, which is then unlinked unless `keep`.
graph::MappedGraph must_open(const std::string& path, bool keep) {
  common::Result<graph::MappedGraph> opened = graph::MappedGraph::open(path);
  if (!keep) std::remove(path.c_str());  // the mapping outlives the name
  if (!opened) {
    ADD_FAILURE() << opened.error().full();
    // Aborts rather than returning, because the caller expects a usable graph and there is none.
    std::abort();
  }
  return std::move(*opened);
}

void must_succeed(const common::Status& status) {
  if (!status) {
    ADD_FAILURE() << status.error().full();
    std::abort();
  }
}

}  // namespace

std::uint32_t GraphBuilder::node(double lat, double lon, std::optional<std::int64_t> osm_id) {
  const auto index = static_cast<std::uint32_t>(spec.nodes.size());
  // Qualified because the member osm(index) would look up a node that does not exist yet; the free
  // function gives 1000 + index, e.g. 1002 for the third node.
  return spec.add_node(static_cast<float>(lat), static_cast<float>(lon), osm_id.value_or(test_support::osm(index)));
}

std::uint32_t GraphBuilder::edge(std::uint32_t from, std::uint32_t to, double length_m, EdgeOptions options) {
  PendingEdge e{};
  e.spec.source = from;
  e.spec.target = to;
  e.spec.access = options.access;
  e.spec.toll = options.toll;
  e.spec.country = options.country;
  e.spec.road_class = options.road_class;
  e.spec.maxspeed_kmh = options.maxspeed_kmh;
  e.spec.attach_blocked = options.attach_blocked;
  e.length_m = length_m;
  edges_.push_back(e);
  // The handle is the insertion index, not the file position; edge_index maps one to the other.
  return static_cast<std::uint32_t>(edges_.size() - 1);
}

std::uint32_t GraphBuilder::two_way(std::uint32_t a, std::uint32_t b, double length_m, EdgeOptions options) {
  const std::uint32_t handle = edge(a, b, length_m, options);
  // The reverse edge's handle is the returned handle plus one.
  edge(b, a, length_m, options);
  return handle;
}

std::vector<std::uint32_t> GraphBuilder::file_order() const {
  std::vector<std::uint32_t> order(edges_.size());
  // Example: edges added as 2→0, 0→1, 2→1 give the order 1, 0, 2.
  std::iota(order.begin(), order.end(), 0u);
  // Stable: parallel edges keep the order they were added in.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return edges_[a].spec.source < edges_[b].spec.source; });
  return order;
}

std::uint32_t GraphBuilder::edge_index(std::uint32_t handle) const {
  // Rebuilds the order on every call; an unknown handle fails the test and yields 0.
  const std::vector<std::uint32_t> order = file_order();
  const auto at = std::find(order.begin(), order.end(), handle);
  if (at == order.end()) {
    ADD_FAILURE() << "no edge with handle " << handle;
    return 0;
  }
  return static_cast<std::uint32_t>(at - order.begin());
}

graph_writer::GraphSpec GraphBuilder::file_spec() const {
  graph_writer::GraphSpec out = spec;
  out.edges.clear();
  std::vector<std::uint32_t> index_of_handle(edges_.size());
  for (const std::uint32_t handle : file_order()) {
    graph_writer::EdgeSpec e = edges_[handle].spec;
    out.set_length_m(e, edges_[handle].length_m);
    // Records where each handle landed so that ban pairs, stored by handle, can be rewritten as
    // file indices; at() throws for a handle the builder never returned.
    index_of_handle[handle] = static_cast<std::uint32_t>(out.edges.size());
    out.edges.push_back(e);
  }
  for (const auto& [in, next] : pairs_) {
    out.restriction_pairs.emplace_back(index_of_handle.at(in), index_of_handle.at(next));
  }
  return out;
}

graph::MappedGraph GraphBuilder::build() const {
  return open_graph(file_spec());
}

graph::MappedGraph GraphBuilder::build_at(const std::string& path) const {
  must_succeed(graph_writer::write_graph_file(path, file_spec()));
  return must_open(path, true);
}

graph_writer::GraphFile graph_image(const graph_writer::GraphSpec& spec, const graph_writer::WriterOptions& options) {
  common::Result<graph_writer::GraphFile> file = graph_writer::build_graph_file(spec, options);
  if (!file) {
    ADD_FAILURE() << file.error().full();
    // Unlike open_graph, this does not abort, so the test can go on checking other things.
    return {};
  }
  return std::move(*file);
}

common::Result<graph::MappedGraph> open_graph_bytes(const std::vector<std::uint8_t>& bytes) {
  const std::string path = write_temp_file(bytes, "graph.bin");
  common::Result<graph::MappedGraph> opened = graph::MappedGraph::open(path);
  // The name is removed right after the open, whether or not it succeeded; the result is returned
  // so tests can inspect a failure.
  std::remove(path.c_str());
  return opened;
}

graph::MappedGraph open_graph(const graph_writer::GraphSpec& spec, const GraphPatch& patch) {
  common::Result<graph_writer::GraphFile> file = graph_writer::build_graph_file(spec);
  if (!file) {
    ADD_FAILURE() << file.error().full();
    std::abort();
  }
  // The patch edits the built image before it reaches disk, so the mapped file carries the damage.
  if (patch) patch(*file);
  const std::string path = temp_path("graph.bin");
  must_succeed(graph_writer::write_bytes(path, file->bytes));
  return must_open(path, false);
}

}  // namespace test_support
