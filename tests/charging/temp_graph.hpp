#pragma once

// Writes a hand-made road graph to a temporary file and maps it; the file is
// unlinked at once, the mapping keeps it alive.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"

namespace charging_test {

inline graph::MappedGraph open_temp_graph(const graph_writer::GraphSpec& spec) {
  static std::atomic<int> counter{0};
  const std::string path =
      ::testing::TempDir() + "charging_graph_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".bin";
  if (auto written = graph_writer::write_graph_file(path, spec); !written) {
    ADD_FAILURE() << written.error().full();
    std::abort();
  }
  auto opened = graph::MappedGraph::open(path);
  std::remove(path.c_str());
  if (!opened) {
    ADD_FAILURE() << opened.error().full();
    std::abort();
  }
  return std::move(*opened);
}

}  // namespace charging_test
