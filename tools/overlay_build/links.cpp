#include "overlay_build/links.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace overlay_build {

namespace {

struct Reached {
  std::uint32_t cluster = 0;
  std::uint32_t node = 0;
};

// Which clusters a cluster links to: the representatives its search settles
// within the link radius, or the nearest `min_links` however far.
std::vector<Reached> reachable_representatives(Dijkstra& search, const CostedRows& shortest, std::uint32_t from,
                                               const std::vector<std::uint32_t>& cluster_of_rep,
                                               const LinkOptions& options) {
  std::vector<Reached> reached;
  const double radius_m = options.link_km * 1000.0;
  search.start();
  search.add_source(from, 0);
  search.run(shortest, [&](std::uint32_t node, double cost) {
    if (cost > radius_m && reached.size() >= options.min_links) return false;
    if (node != from && cluster_of_rep[node] != kNone) reached.push_back({cluster_of_rep[node], node});
    return true;
  });
  return reached;
}

// Settles every reached representative under one profile.
void settle_all(Dijkstra& search, const CostedRows& rows, std::uint32_t from, const std::vector<Reached>& reached,
                std::vector<std::uint8_t>& wanted) {
  for (const Reached& r : reached) wanted[r.node] = 1;
  std::size_t left = reached.size();
  search.start();
  search.add_source(from, 0);
  search.run(rows, [&](std::uint32_t node, double) {
    if (wanted[node] != 0) --left;
    return left > 0;
  });
  for (const Reached& r : reached) wanted[r.node] = 0;
}

// Whether the search tree's drive to `to` passes a representative that the
// cluster links to as well (through which the same drive is a chain).
bool passes_linked_representative(const Dijkstra& search, std::uint32_t from, std::uint32_t to,
                                  const std::vector<std::uint8_t>& linked) {
  for (std::uint32_t v = search.parent_node(to); v != kNone && v != from; v = search.parent_node(v)) {
    if (linked[v] != 0) return true;
  }
  return false;
}

std::uint64_t toll_countries(const graph::MappedGraph& graph, const Dijkstra& search, const CostedRows& rows,
                             std::uint32_t to) {
  std::uint64_t mask = 0;
  for (std::uint32_t v = to; search.parent_entry(v) != kNone; v = search.parent_node(v)) {
    const graph::EdgeView edge = graph.edge(rows.edge[search.parent_entry(v)]);
    if (edge.toll && edge.country_code >= 1 && edge.country_code <= 46) mask |= 1ull << (edge.country_code - 1);
  }
  return mask;
}

}  // namespace

std::vector<std::vector<Link>> link_clusters(const graph::MappedGraph& graph,
                                             const std::vector<std::uint32_t>& representatives, const ProfileRows& rows,
                                             const LinkOptions& options, LinkStats& stats) {
  const std::uint32_t n = graph.node_count();
  const auto cluster_count = static_cast<std::uint32_t>(representatives.size());
  std::vector<std::uint32_t> cluster_of_rep(n, kNone);
  for (std::uint32_t c = 0; c < cluster_count; ++c) cluster_of_rep[representatives[c]] = c;

  std::vector<std::vector<Link>> links(cluster_count);
  std::vector<LinkStats> per_cluster(cluster_count);
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::size_t> done{0};
  auto worker = [&] {
    Dijkstra search(n);
    std::vector<std::uint8_t> wanted(n, 0);
    std::vector<std::uint8_t> linked(n, 0);
    for (std::uint32_t c = next++; c < cluster_count; c = next++) {
      const std::uint32_t from = representatives[c];
      std::vector<Reached> reached = reachable_representatives(search, rows.shortest, from, cluster_of_rep, options);
      for (const Reached& r : reached) linked[r.node] = 1;
      struct Costs {
        std::array<double, 3> cost{};
        bool reached_by_all = true;
        bool through_by_all = true;
        std::uint64_t tolls = 0;
      };
      std::vector<Costs> costs(reached.size());
      const std::array<const CostedRows*, 3> profile_rows = {&rows.shortest, &rows.timed, &rows.ev};
      for (std::size_t p = 0; p < 3; ++p) {
        settle_all(search, *profile_rows[p], from, reached, wanted);
        for (std::size_t i = 0; i < reached.size(); ++i) {
          const std::uint32_t to = reached[i].node;
          if (!search.is_settled(to)) {
            costs[i].reached_by_all = false;
            continue;
          }
          costs[i].cost[p] = search.cost(to);
          if (!passes_linked_representative(search, from, to, linked)) costs[i].through_by_all = false;
          if (p == 2) costs[i].tolls = toll_countries(graph, search, *profile_rows[p], to);
        }
      }
      for (const Reached& r : reached) linked[r.node] = 0;

      LinkStats& s = per_cluster[c];
      std::vector<Link>& out = links[c];
      for (std::size_t i = 0; i < reached.size(); ++i) {
        if (!costs[i].reached_by_all) continue;
        ++s.considered;
        if (costs[i].through_by_all) {
          ++s.through;
          continue;
        }
        out.push_back({.to_cluster = reached[i].cluster,
                       .candidate = {.entry_node = from,
                                     .exit_node = reached[i].node,
                                     .cost_shortest = static_cast<float>(costs[i].cost[0]),
                                     .cost_car = static_cast<float>(costs[i].cost[1]),
                                     .cost_ev = static_cast<float>(costs[i].cost[2] * options.ev_cost_scale),
                                     .country_mask = costs[i].tolls}});
      }
      std::sort(out.begin(), out.end(), [](const Link& a, const Link& b) { return a.to_cluster < b.to_cluster; });
      const std::size_t finished = ++done;
      if (options.progress) options.progress(finished, cluster_count);
    }
  };
  const std::uint32_t thread_count =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < std::min(thread_count, std::max(cluster_count, 1u)); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  for (const LinkStats& s : per_cluster) {
    stats.considered += s.considered;
    stats.through += s.through;
  }
  return links;
}

}  // namespace overlay_build
