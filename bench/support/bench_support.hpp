#pragma once

// Helpers shared by the benchmark programs. A benchmark has nothing to measure
// without its data, so a failure to make or read it ends the program with the
// reason (die).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "overlay_build/overlay_build.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

// Prints `what` to stderr and exits with status 1.
[[noreturn]] void die(const std::string& what);

// The environment variable's value, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);
// The environment variable as a count, or `fallback` when it is unset, empty
// or not a positive number.
std::size_t env_count(const char* name, std::size_t fallback);

double ms_since(Clock::time_point t);

// The value at fraction `p` (0 to 1) of the way through the sorted values,
// rounded to the nearest rank; 0 when there are none.
double percentile(std::vector<double> values, double p);

struct NodePair {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Pairs of distinct main-component nodes whose great-circle distance lies in
// [min_m, max_m). Each start gets a bounded number of tries at an end, and the
// whole draw a bounded number of starts, so a region too small for the band
// ends the run instead of looping.
std::vector<NodePair> pick_pairs(const graph::MappedGraph& g, std::mt19937_64& rng, std::size_t count, double min_m,
                                 double max_m);

// A generated road-like region the benchmarks share through a cache folder.
struct Region {
  std::filesystem::path dir;  // ORVEN_BENCH_DIR, else the benchmark's own default
  std::uint32_t nodes = 0;    // ORVEN_BENCH_NODES, else 1,000,000
  std::filesystem::path graph_path;
};

// The region in its cache folder (created when missing), generated and
// written when its file is missing: graph_<nodes>.bin with every kind of turn
// restriction, graph_unrestricted_<nodes>.bin without any. Benchmarks with the
// same folder share the file.
Region cached_region(const std::string& default_dir, bool with_restrictions = true);
// Builds the overlay of the graph at `graph_path` and writes it to `path`,
// unless that file exists.
void ensure_overlay(const std::filesystem::path& path, const std::filesystem::path& graph_path,
                    const overlay_build::Options& options = {});

}  // namespace bench_support
