#pragma once

// What both measurements share: the vehicle the server would load, a pool of
// threads over numbered jobs whose results land in their own slots (so that
// figures do not depend on the thread count), and the order statistics.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "charging/vehicle_charge_info.hpp"
#include "common/error.hpp"
#include "graph/graph.hpp"
#include "routing/profile.hpp"

namespace route_quality {

// Where the request profile comes from, as the server's command line says it.
struct VehicleChoice {
  bool distance_only = false;
  std::optional<std::filesystem::path> yaml;
  std::optional<std::string> name;
  std::filesystem::path config_dir = "config";
};

struct Vehicle {
  std::string label;  // "distance-only" or the vehicle's name
  routing::RoutingProfile profile;
  std::optional<charging::VehicleChargeInfo> charge_info;  // none for distance-only
};

// The profile and charging data as the server builds them from the same
// options; the graph's rows are costed once for the profile where the
// server's searches would read them.
common::Result<Vehicle> load_vehicle(const VehicleChoice& choice, const graph::MappedGraph& graph);

// Costs the graph's rows for `profile` when the searches on `graph` read them.
void attach_rows(routing::RoutingProfile& profile, const graph::MappedGraph& graph);

// The thread count to use: `requested`, or every core for 0.
unsigned thread_count(unsigned requested);

// Calls job(i) for every i below count on `threads` threads; each index once.
void run_indexed(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

// The value at fraction p of the sorted values, by nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p);

// The average, 0 for none.
double mean(const std::vector<double>& values);

// "p50 1.234 p90 ... p95 ... max ..." of the values.
std::string distribution_text(const std::vector<double>& values);

}  // namespace route_quality
