/*
 * Shared benchmark helpers: environment readers, timers, a nearest-rank percentile, random
 * node-pair sampling, and cached generation of a region graph and its overlay. Both cached files
 * are written under a per-process staging name and then renamed, so the existence checks that skip
 * rebuilding only ever see finished files. Any failure goes through die and ends the process.
 */
#include "bench_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/geo.hpp"
#include "graph_writer/graph_writer.hpp"
#include "spine_writer/spine_writer.hpp"

namespace bench_support {

namespace {

// Cache files are written under a private name and renamed, so that a
// benchmark started alongside never opens a half-written one.
std::filesystem::path staging_path(const std::filesystem::path& path) {
  // Appends ".tmp" and the process id, e.g. graph_1000000.bin.tmp4242, so two processes filling
  // the same cache never write into one staging file.
  return path.string() + fmt::format(".tmp{}", ::getpid());
}

void publish(const std::filesystem::path& staged, const std::filesystem::path& path) {
  std::error_code ec;
  // The staged file sits in the same folder as the target, so the rename swaps in the finished
  // file in one step.
  std::filesystem::rename(staged, path, ec);
  if (ec) die(fmt::format("cannot move {} to {}: {}", staged.string(), path.string(), ec.message()));
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so the fallback is used.
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  // Only leading digits are read: "12abc" gives 12, and text that parses to 0 gives the fallback.
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Nearest rank on the sorted copy: for 5 values and p = 0.95, 0.95 * 4 + 0.5 = 4.3 truncates to
  // index 4 (the largest); p = 0.5 gives 2.5, so index 2 (the middle).
  const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

std::vector<NodePair> pick_pairs(const graph::MappedGraph& g, std::mt19937_64& rng, std::size_t count, double min_m,
                                 double max_m) {
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  std::vector<NodePair> out;
  std::size_t starts = 0;
  while (out.size() < count) {
    // Every drawn start counts, including those outside the main component, so the loop stops
    // after count * 1000 starts.
    if (++starts > count * 1000) die(fmt::format("no {} pairs between {} and {} m", count, min_m, max_m));
    const std::uint32_t s = node(rng);
    if (!g.in_main_component(s)) continue;
    const auto [slat, slon] = g.node_lat_lon(s);
    // A start that finds no end in the band within 5000 draws adds no pair, and a fresh start is
    // drawn.
    for (int attempt = 0; attempt < 5000; ++attempt) {
      const std::uint32_t t = node(rng);
      if (t == s || !g.in_main_component(t)) continue;
      const auto [tlat, tlon] = g.node_lat_lon(t);
      const double d = common::haversine_m(slat, slon, tlat, tlon);
      if (d >= min_m && d < max_m) {
        out.push_back({s, t});
        break;
      }
    }
  }
  return out;
}

Region cached_region(const std::string& default_dir, bool with_restrictions) {
  Region region;
  region.dir = env_or("ORVEN_BENCH_DIR", default_dir);
  region.nodes = static_cast<std::uint32_t>(env_count("ORVEN_BENCH_NODES", 1'000'000));
  std::filesystem::create_directories(region.dir);
  region.graph_path =
      region.dir / fmt::format("graph_{}{}.bin", with_restrictions ? "" : "unrestricted_", region.nodes);
  // Any existing file is reused as it is; only its name, made from the node count and the
  // restriction choice, tells cached regions apart.
  if (std::filesystem::exists(region.graph_path)) return region;

  const auto started = Clock::now();
  graph_gen::Options options;
  options.target_nodes = region.nodes;
  options.restrictions = with_restrictions ? graph_gen::RestrictionKind::Both : graph_gen::RestrictionKind::None;
  auto generated = graph_gen::generate(options);
  if (!generated) die(generated.error().report());
  const auto staged = staging_path(region.graph_path);
  if (auto w = graph_writer::write_graph_file(staged.string(), generated->graph); !w) die(w.error().report());
  publish(staged, region.graph_path);
  fmt::print(stderr, "region generated in {:.1f} s\n", seconds_since(started));
  return region;
}

void ensure_overlay(const std::filesystem::path& path, const std::filesystem::path& graph_path,
                    const overlay_build::Options& options) {
  // The graph is opened only when the overlay has to be built.
  if (std::filesystem::exists(path)) return;
  auto graph = graph::MappedGraph::open(graph_path.string());
  if (!graph) die(graph.error().report());
  const auto started = Clock::now();
  auto content = overlay_build::build(*graph, options);
  if (!content) die(content.error().report());
  const auto staged = staging_path(path);
  if (auto w = spine_writer::write_overlay(staged, *content); !w) die(w.error().report());
  publish(staged, path);
  fmt::print(stderr, "overlay built in {:.1f} s\n", seconds_since(started));
}

}  // namespace bench_support
