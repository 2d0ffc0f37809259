#pragma once

// A small hand-made graph and log filters shared by the graph tests.

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "support/graph_builder.hpp"
#include "support/temp_files.hpp"

namespace graph_test {

// Five nodes, six edges (CSR order):
//   e0: 0→1  e1: 0→2  e2: 1→2  e3: 2→0  e4: 2→3  e5: 4→2
// OSM ids 100, 101, -102, 103, 104. Out-degrees 2, 1, 2, 0, 1: the seed is 2.
// Node 3 is only reachable, node 4 only reaches: the main component is {0, 1, 2}.
// One 0.1° grid cell holds every node.
graph_writer::GraphSpec five_node_graph(std::uint32_t version);

// Messages captured at WARN for the graph target.
std::vector<std::string> warnings(const common::log::Capture& capture);
// Messages captured at INFO and above for the graph target.
std::vector<std::string> infos(const common::log::Capture& capture);

// A graph file of these bytes, opened, with what opening it logged.
struct Opened {
  std::string path;
  common::Result<graph::MappedGraph> graph;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};
Opened open_with_capture(const std::vector<std::uint8_t>& bytes);

}  // namespace graph_test
