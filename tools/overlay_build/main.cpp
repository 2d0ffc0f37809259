// orven-overlay-build: writes a spine overlay file for a road graph file.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "overlay_build/overlay_build.hpp"

// Reads the options, opens the graph, builds the overlay and writes it, then prints a summary. It
// exits with 2 on a bad command line, 1 when opening, building or writing fails, and 0 otherwise.
int main(int argc, char** argv) {
  CLI::App app{
      "Build a spine overlay for a road graph: clusters around representatives on its main two-way roads, "
      "each node in the cluster whose representative reaches it first by road, and candidates between "
      "representatives costed by the best drive between them"};
  std::string graph_path, out_path;
  overlay_build::Options options;
  app.add_option("--graph", graph_path, "Road graph file")->required();
  app.add_option("--out", out_path, "Overlay file to write")->required();
  app.add_option("--spacing-km", options.spacing_km,
                 "Least straight-line distance between two cluster representatives, km")
      ->capture_default_str();
  app.add_option("--cover-km", options.cover_km,
                 "A road node farther than this by road from every representative gets its own, km")
      ->capture_default_str();
  // Values above 5 are clamped to 5 by build.
  app.add_option("--skeleton-tier", options.skeleton_tier,
                 "Lowest road tier whose nodes are skeleton nodes (0 trunk, 1 primary, 2 secondary, "
                 "3 tertiary, 4 every two-way road, 5 every road)")
      ->capture_default_str();
  app.add_option("--link-km", options.link_km, "Road distance within which representatives are linked, km")
      ->capture_default_str();
  app.add_option("--min-links", options.min_links, "Links of a cluster at least, however far")->capture_default_str();
  app.add_option("--min-stretch-km", options.min_stretch_km,
                 "One-way stretches at least this long are clusters of their own, km")
      ->capture_default_str();
  // Any value not above 0 makes build derive the scale from the EV profile's lower bound per
  // metre.
  app.add_option("--ev-cost-scale", options.ev_cost_scale,
                 "Multiplier of the stored EV costs (0: metre-equivalents, 1: the EV profile's unit)")
      ->capture_default_str();
  app.add_option("--threads", options.threads, "Worker threads (0: all)")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; help returns 0 and so exits 0.
    return app.exit(e) == 0 ? 0 : 2;
  }
  const auto started = std::chrono::steady_clock::now();
  auto graph = graph::MappedGraph::open(graph_path);
  if (!graph) {
    fmt::print(stderr, "{}\n", std::move(graph.error()).context(fmt::format("open graph {}", graph_path)).report());
    return 1;
  }
  // One line per tenth of the clusters linked: a large region takes minutes.
  std::atomic<std::size_t> reported_tenths{0};
  options.progress = [&](std::size_t done, std::size_t total) {
    // Example: 37 of 120 done gives 370 / 120 = 3, printed as 30%.
    const std::size_t tenths = done * 10 / total;
    std::size_t seen = reported_tenths.load();
    // Only the thread whose exchange raises reported_tenths prints. A failed exchange reloads
    // seen, and the loop ends if another thread already got past this tenth. A jump over two
    // tenths prints only the higher one.
    while (tenths > seen) {
      if (reported_tenths.compare_exchange_weak(seen, tenths)) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print("linking clusters: {}% ({} of {}), {:.0f} s\n", tenths * 10, done, total, seconds);
        // Flushed so each line shows at once even when stdout is not a terminal.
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
  fmt::print(
      "wrote {}: {} skeleton nodes in {} clusters ({} one-way stretches), {} candidates ({} pairs in reach, {} through "
      "another "
      "representative), EV cost scale {:.3f}, {:.1f} s\n",
      out_path, stats.skeleton_nodes, stats.clusters, stats.stretch_clusters, stats.candidates, stats.links_tried,
      stats.links_through, stats.ev_cost_scale, seconds);
  fmt::print(
      "main component: {} public nodes, {} in pockets behind private roads; {} clusters without a link in or out\n",
      stats.public_nodes, stats.pocket_nodes, stats.unlinked_clusters);
  return 0;
}
