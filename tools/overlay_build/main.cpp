// orven-overlay-build: writes a spine overlay file for a road graph file.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "overlay_build/overlay_build.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Build a spine overlay for a road graph"};
  std::string graph_path, out_path;
  overlay_build::Options options;
  app.add_option("--graph", graph_path, "Road graph file")->required();
  app.add_option("--out", out_path, "Overlay file to write")->required();
  app.add_option("--cell-deg", options.cell_size_deg, "Grid cell size of the clusters, degrees")->capture_default_str();
  app.add_option("--nearest-links", options.nearest_links, "Extra links to the nearest clusters")
      ->capture_default_str();
  app.add_option("--ev-cost-scale", options.ev_cost_scale,
                 "Multiplier of the stored EV costs (0: metre-equivalents, 1: the EV profile's unit)")
      ->capture_default_str();
  app.add_option("--threads", options.threads, "Worker threads (0: all)")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  const auto started = std::chrono::steady_clock::now();
  auto graph = graph::MappedGraph::open(graph_path);
  if (!graph) {
    fmt::print(stderr, "{}\n", std::move(graph.error()).context(fmt::format("open graph {}", graph_path)).report());
    return 1;
  }
  // One line per tenth of the links costed: a large region takes minutes.
  std::atomic<std::size_t> reported_tenths{0};
  options.progress = [&](std::size_t done, std::size_t total) {
    const std::size_t tenths = done * 10 / total;
    std::size_t seen = reported_tenths.load();
    while (tenths > seen) {
      if (reported_tenths.compare_exchange_weak(seen, tenths)) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print("costing links: {}% ({} of {}), {:.0f} s\n", tenths * 10, done, total, seconds);
        std::fflush(stdout);
        break;
      }
    }
  };
  overlay_build::Stats stats;
  auto content = overlay_build::build(*graph, options, &stats);
  if (!content) {
    fmt::print(stderr, "{}\n", content.error().report());
    return 1;
  }
  if (auto written = spine_writer::write_overlay(out_path, *content); !written) {
    fmt::print(stderr, "{}\n", std::move(written.error()).context(fmt::format("write {}", out_path)).report());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("wrote {}: {} skeleton nodes in {} clusters, {} of {} links costed, EV cost scale {:.3f}, {:.1f} s\n",
             out_path, stats.skeleton_nodes, stats.clusters, stats.candidates, stats.links_tried, stats.ev_cost_scale,
             seconds);
  return 0;
}
