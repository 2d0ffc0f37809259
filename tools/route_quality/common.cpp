/*
 * Helpers shared by the route-quality measurements. They build a vehicle profile and charging data
 * from the options the server takes, run numbered jobs across a thread pool, and summarise value
 * lists by mean and nearest-rank percentiles. load_vehicle calls attach_rows on whichever profile
 * it builds, so searches can read costed rows when the graph supports them. run_indexed hands out
 * indices from one shared atomic counter, so each job runs exactly once whatever the thread count.
 */
#include "route_quality/common.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "charging/vehicle_config.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/router.hpp"

namespace route_quality {

common::Result<Vehicle> load_vehicle(const VehicleChoice& choice, const graph::MappedGraph& graph) {
  // The distance-only choice skips config loading entirely and carries no charging data.
  if (choice.distance_only) {
    Vehicle car{.label = "distance-only", .profile = routing::CarProfile::car_short(), .charge_info = std::nullopt};
    attach_rows(car.profile, graph);
    return car;
  }
  // An explicit YAML path wins over a named config, which in turn wins over the built-in defaults.
  auto config = choice.yaml   ? charging::load_ev_config_yaml(*choice.yaml)
                : choice.name ? charging::load_ev_config_named(choice.config_dir, *choice.name)
                              : common::Result<routing::EvConfig>(routing::EvConfig::defaults());
  // A config load error is passed up unchanged, and no profile is built.
  if (!config) return common::unexpected(std::move(config.error()));
  routing::RoutingProfile profile(routing::EvProfile::from_config(*config));
  attach_rows(profile, graph);
  // The profile itself carries one name for every vehicle; the file's own name says which.
  std::string label = config->name  ? *config->name
                      : choice.name ? *choice.name
                      : choice.yaml ? choice.yaml->stem().string()
                                    : std::string("ev-default");
  // One word, so that the summary line splits on spaces.
  std::ranges::replace(label, ' ', '_');
  return Vehicle{.label = std::move(label),
                 .profile = std::move(profile),
                 .charge_info = charging::VehicleChargeInfo{
                     .plug_types = std::move(config->plug_types),
                     .max_charge_power_kw = config->max_charge_power_kw,
                     .min_charge_kwh = config->min_charge_kwh,
                     .battery_capacity_kwh = config->battery_capacity_kwh,
                     .charge_target_pct = config->charge_target_pct,
                 }};
}

void attach_rows(routing::RoutingProfile& profile, const graph::MappedGraph& graph) {
  // Without rows the searches cost each edge themselves, with the same answers,
  // only slower: a failure here changes no figure but the times.
  if (search::searches_read_costed_rows(graph)) (void)routing::attach_costed_adjacency(profile, graph);
}

unsigned thread_count(unsigned requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may report 0 when it cannot tell, so at least one thread is used.
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_indexed(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each worker claims the next index with fetch_add until the counter reaches count, so faster
    // threads simply take more jobs.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  // The calling thread is itself a worker, so only min(threads, count) − 1 extra threads start.
  // For example, 8 threads for 3 jobs start 2 more. With zero jobs or zero threads none start, and
  // the caller alone does any work.
  const std::size_t extra = std::min<std::size_t>(threads, count) > 0 ? std::min<std::size_t>(threads, count) - 1 : 0;
  std::vector<std::jthread> pool;
  pool.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) pool.emplace_back(work);
  // The jthreads join as pool leaves scope, so the function returns only after every job has
  // finished.
  work();
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::ranges::sort(values);
  // Nearest rank is ceil(p·n), clamped to 1..n, then made zero-based. For 10 values, p 0.9 gives
  // rank 9, the 9th smallest. p 0.95 gives 9.5, rounded up to 10, the maximum. p 0 clamps to the
  // minimum.
  const double rank = std::ceil(p * static_cast<double>(values.size()));
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
  return values[index];
}

std::string distribution_text(const std::vector<double>& values) {
  return fmt::format("p50 {:.3f}  p90 {:.3f}  p95 {:.3f}  max {:.3f}", percentile(values, 0.5), percentile(values, 0.9),
                     percentile(values, 0.95), percentile(values, 1.0));
}

}  // namespace route_quality
