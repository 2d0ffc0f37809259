/*
 * Finds the cheapest chain of clusters between two clusters of the spine overlay by best-first
 * search over its macro adjacency, estimating the rest of the way by the great-circle distance to
 * the end cluster's centre. Each profile maps to one of three stored candidate costs, and
 * candidates crossing an avoided toll country count as kMaxCost. The search keeps each cluster's
 * best cost, predecessor and entering candidate in a thread-local workspace, where a generation
 * stamp marks which entries belong to the current search. So macro_dijkstra calls reset before any
 * touch, and reads entries only through best_of or a stamp check. The path is then rebuilt by
 * walking predecessors back from the end cluster.
 */
#include "planner/cluster_search.hpp"

#include <algorithm>
#include <cmath>
#include <queue>

#include "common/geo.hpp"

namespace planner {

namespace {

// Marks a cluster with no predecessor or entering candidate recorded in the workspace.
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

enum class CostKind { Shortest, Car, Ev };

CostKind cost_kind(const routing::RoutingProfile& profile) {
  // The EV test comes first; any other profile has its car settings read through car().
  if (profile.is_ev()) return CostKind::Ev;
  return profile.car()->shortest ? CostKind::Shortest : CostKind::Car;
}

// A candidate is rejected when its country_mask shares any bit with avoid_mask; e.g. country bits
// 0b0110 against mask 0b0100 give kMaxCost.
double cost_with_mask(const spine::SpineOverlay& overlay, CostKind kind, std::uint64_t avoid_mask, std::uint32_t j) {
  const auto candidates = overlay.candidates();
  if (j >= candidates.size()) return kMaxCost;
  const spine::Candidate& c = candidates[j];
  if ((c.country_mask & avoid_mask) != 0) return kMaxCost;
  switch (kind) {
    case CostKind::Shortest: return static_cast<double>(c.cost_shortest);
    case CostKind::Car: return static_cast<double>(c.cost_car);
    case CostKind::Ev: return static_cast<double>(c.cost_ev);
  }
  return kMaxCost;
}

struct QueueEntry {
  double estimate;
  double cost;
  std::uint32_t cluster;
};

// Smallest estimate first. Estimates are never NaN (see `estimate_of`), so
// this is a strict weak ordering.
struct LaterFirst {
  bool operator()(const QueueEntry& a, const QueueEntry& b) const { return a.estimate > b.estimate; }
};

// Per-thread search state over the clusters, reset in O(1) by a generation
// stamp so that a short search on a large overlay stays short.
struct Workspace {
  // Entries here mean something only where stamp equals generation; elsewhere they are left over
  // from an earlier search.
  std::vector<double> best;
  std::vector<std::uint32_t> predecessor;
  std::vector<std::uint32_t> via_candidate;
  std::vector<std::uint32_t> stamp;
  std::uint32_t generation = 0;
  std::vector<QueueEntry> heap;

  // The arrays only grow, so a later search on a smaller overlay reuses them. When generation
  // wraps to 0, every stamp is cleared and counting restarts at 1, so a stamp left by an old
  // search cannot match the current generation again.
  void reset(std::uint32_t cluster_count) {
    if (stamp.size() < cluster_count) {
      best.resize(cluster_count);
      predecessor.resize(cluster_count);
      via_candidate.resize(cluster_count);
      stamp.resize(cluster_count, 0);
    }
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
    heap.clear();
  }
  // Gives a cluster its start values the first time this search reaches it.
  void touch(std::uint32_t c) {
    if (stamp[c] != generation) {
      stamp[c] = generation;
      best[c] = kMaxCost;
      predecessor[c] = kNone;
      via_candidate[c] = kNone;
    }
  }
  double best_of(std::uint32_t c) const { return stamp[c] == generation ? best[c] : kMaxCost; }
};

Workspace& thread_workspace() {
  thread_local Workspace workspace;
  return workspace;
}

}  // namespace

std::uint64_t avoid_toll_mask(const routing::RoutingProfile& profile) {
  std::uint64_t mask = 0;
  // Entries set to false, codes without a known bit and bits of 64 or more are skipped; e.g. a
  // code mapping to bit 3 adds 8 to the mask.
  for (const auto& [code, avoid] : profile.avoid_tolls()) {
    if (!avoid) continue;
    if (const auto bit = graph::country_code_to_bit(code); bit && *bit < 64) mask |= std::uint64_t{1} << *bit;
  }
  return mask;
}

double candidate_routing_cost(const routing::RoutingProfile& profile, const spine::SpineOverlay& overlay,
                              std::uint32_t j) {
  if (j >= overlay.candidates().size()) return kMaxCost;
  // A candidate that crosses no country can never be masked out, so the profile's mask is built
  // only when it might matter.
  const std::uint64_t mask = overlay.candidates()[j].country_mask != 0 ? avoid_toll_mask(profile) : 0;
  return cost_with_mask(overlay, cost_kind(profile), mask, j);
}

std::optional<ClusterPath> macro_dijkstra(const spine::SpineOverlay& overlay, const graph::MappedGraph& /*graph*/,
                                          const routing::RoutingProfile& profile, std::uint32_t cs, std::uint32_t ce) {
  if (cs == ce) return ClusterPath{{cs}, {}};
  const std::uint32_t cluster_count = overlay.cluster_count();
  if (cs >= cluster_count || ce >= cluster_count) return std::nullopt;

  const CostKind kind = cost_kind(profile);
  // For the Car kind, metres times 1 / max speed give seconds at top speed; e.g. 36 km at 36 m/s
  // estimates 1000.
  const double factor = kind == CostKind::Car ? 1.0 / profile.car()->max_speed_ms() : 1.0;
  const std::uint64_t avoid_mask = avoid_toll_mask(profile);
  const auto centers = overlay.cluster_centers();
  const spine::ClusterCenter goal = centers[ce];
  // A centre that is not a number estimates nothing rather than poisoning the
  // queue order: NaN would make the comparator inconsistent.
  auto estimate_of = [&](std::uint32_t c) {
    const double h = factor * common::haversine_m(centers[c].lat, centers[c].lon, goal.lat, goal.lon);
    return std::isnan(h) ? 0.0 : h;
  };

  Workspace& ws = thread_workspace();
  ws.reset(cluster_count);
  ws.touch(cs);
  ws.best[cs] = 0.0;
  auto push = [&ws](QueueEntry e) {
    ws.heap.push_back(e);
    std::push_heap(ws.heap.begin(), ws.heap.end(), LaterFirst{});
  };
  push({estimate_of(cs), 0.0, cs});

  while (!ws.heap.empty()) {
    std::pop_heap(ws.heap.begin(), ws.heap.end(), LaterFirst{});
    const QueueEntry top = ws.heap.back();
    ws.heap.pop_back();
    const std::uint32_t c = top.cluster;
    // A cluster pushed again at a lower cost leaves its older entry in the heap; that stale entry
    // is skipped here.
    if (top.cost > ws.best_of(c)) continue;
    // The search ends when the end cluster is popped, not when it is first reached.
    if (c == ce) break;
    for (const spine::MacroPair& pair : overlay.macro_adjacency(c)) {
      const std::uint32_t n = pair.neighbour_cluster;
      // Neighbour indices outside the overlay's cluster range are ignored.
      if (n >= cluster_count) continue;
      double step = cost_with_mask(overlay, kind, avoid_mask, pair.candidate_index);
      // A negative stored cost would let costs fall forever around a cycle.
      if (step < 0.0) step = 0.0;
      const double next = top.cost + step;
      if (next < ws.best_of(n)) {
        ws.touch(n);
        ws.best[n] = next;
        ws.predecessor[n] = c;
        ws.via_candidate[n] = pair.candidate_index;
        push({next + estimate_of(n), next, n});
      }
    }
  }

  // An end cluster the search never improved has no path.
  if (ws.best_of(ce) == kMaxCost) return std::nullopt;

  ClusterPath path;
  std::uint32_t current = ce;
  path.clusters.push_back(current);
  // Every cluster appears once on a predecessor chain; a longer walk means a
  // broken chain, which is no result rather than an endless loop.
  for (std::uint32_t hops = 0; current != cs; ++hops) {
    if (hops >= cluster_count || ws.stamp[current] != ws.generation || ws.predecessor[current] == kNone) {
      return std::nullopt;
    }
    path.candidates.push_back(ws.via_candidate[current]);
    current = ws.predecessor[current];
    path.clusters.push_back(current);
  }
  // The chain was collected from end to start; reversing both keeps candidates[i] leading from
  // clusters[i] to clusters[i + 1].
  std::reverse(path.clusters.begin(), path.clusters.end());
  std::reverse(path.candidates.begin(), path.candidates.end());
  return path;
}

}  // namespace planner
