/*
 * Builds the five-node graph spec the graph tests share, and opens graph bytes while recording
 * what opening logs. Both filters keep only events of the graph target at exactly one level, Warn
 * or Info. open_with_capture writes the bytes to a temp file and opens it while a Capture is
 * alive.
 */
#include "fixtures.hpp"

namespace graph_test {

graph_writer::GraphSpec five_node_graph(std::uint32_t version) {
  graph_writer::GraphSpec g;
  g.version = version;
  g.add_node(48.0f, 11.0f, 100);
  g.add_node(48.0f, 11.001f, 101);
  g.add_node(48.001f, 11.0f, -102);
  g.add_node(48.001f, 11.001f, 103);
  g.add_node(47.999f, 10.999f, 104);
  g.add_edge(0, 1, 10.0);
  g.add_edge(0, 2, 11.0);
  g.add_edge(1, 2, 12.0);
  g.add_edge(2, 0, 13.0);
  g.add_edge(2, 3, 14.0);
  g.add_edge(4, 2, 15.0);
  // Cell size 0.1 from origin 47.95, 10.95 with one row and one column spans up to 48.05 and
  // 11.05, so all five nodes fall in cell 0.
  g.grid = graph_writer::GridSpec{0.1f, 47.95f, 10.95f, 1, 1};
  return g;
}

std::vector<std::string> warnings(const common::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == graph::kLogTarget && e.level == common::log::Level::Warn) out.push_back(e.message);
  }
  return out;
}

std::vector<std::string> infos(const common::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == graph::kLogTarget && e.level == common::log::Level::Info) out.push_back(e.message);
  }
  return out;
}

Opened open_with_capture(const std::vector<std::uint8_t>& bytes) {
  common::log::Capture capture;
  const std::string path = test_support::write_temp_file(bytes, "graph.bin");
  auto g = graph::MappedGraph::open(path);
  return {path, std::move(g), warnings(capture), infos(capture)};
}

}  // namespace graph_test
