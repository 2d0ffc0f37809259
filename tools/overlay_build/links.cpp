/*
 * Builds the candidate links between clusters, costed under three profiles. link_clusters maps
 * each area representative node to its cluster, then worker threads take cluster indices from an
 * atomic counter, each with its own Linker holding a private Dijkstra and scratch arrays. A Linker
 * first runs a shortest-profile search from the cluster's departure node to collect nearby
 * representatives. drives_from then settles those targets under the shortest, timed and EV rows to
 * get their costs, tolls and whether the drive passes another linked representative. Links into
 * stretches are gathered per stretch, moved into their source clusters' lists after all threads
 * join, and every list is stably sorted by target cluster, so the result does not depend on which
 * thread handled which cluster.
 */
#include "overlay_build/links.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace overlay_build {

namespace {

// A representative found by a search: the cluster it stands for and its node.
struct Reached {
  std::uint32_t cluster = 0;
  std::uint32_t node = 0;
};

// The representatives a search from `from` settles within `radius_km`, or
// the nearest `at_least` however far. On reversed rows: those nearest behind.
std::vector<Reached> nearest_representatives(Dijkstra& search, const CostedRows& rows, std::uint32_t from,
                                             const std::vector<std::uint32_t>& cluster_of_rep, double radius_km,
                                             std::uint32_t at_least) {
  // cluster_of_rep is kNone everywhere except area representatives, so stretch nodes and plain
  // nodes never end up here.
  std::vector<Reached> reached;
  const double radius_m = radius_km * 1000.0;
  search.start();
  search.add_source(from, 0);
  search.run(rows, [&](std::uint32_t node, double cost) {
    // The run stops only when the radius is passed and enough have been found. Example: radius 90
    // km and at_least 6 with only 4 representatives inside 90 km: the search goes on past 90 km
    // until 6 are collected.
    if (cost > radius_m && reached.size() >= at_least) return false;
    // node != from keeps the cluster's own representative out of its list.
    if (node != from && cluster_of_rep[node] != kNone) reached.push_back({cluster_of_rep[node], node});
    return true;
  });
  return reached;
}

// Settles every node of `targets` (or all the search reaches) from `from`.
void settle_all(Dijkstra& search, const CostedRows& rows, std::uint32_t from, const std::vector<Reached>& targets,
                std::vector<std::uint8_t>& wanted) {
  // wanted is scratch shared by every call on this Linker; it is cleared again below, so each call
  // starts with it all zero.
  for (const Reached& r : targets) wanted[r.node] = 1;
  std::size_t left = targets.size();
  search.start();
  search.add_source(from, 0);
  search.run(rows, [&](std::uint32_t node, double) {
    if (wanted[node] != 0) --left;
    // Stops once every target is settled; if some target is unreachable the search runs until
    // nothing is left to settle.
    return left > 0;
  });
  for (const Reached& r : targets) wanted[r.node] = 0;
}

// Whether the search tree's drive to `to` passes a representative that the
// cluster links to as well (through which the same drive is a chain).
bool passes_linked_representative(const Dijkstra& search, std::uint32_t from, std::uint32_t to,
                                  const std::vector<std::uint8_t>& linked) {
  // Walks the tree from the node before `to` back towards `from`, so neither end counts as a
  // passed representative.
  for (std::uint32_t v = search.parent_node(to); v != kNone && v != from; v = search.parent_node(v)) {
    if (linked[v] != 0) return true;
  }
  return false;
}

// Bit country_code - 1 is set for each toll edge on the path, for codes 1 to 46 only. Example: a
// toll edge of code 3 sets bit 2 (value 4). The walk ends at the source, the node with no parent
// entry.
std::uint64_t toll_countries(const graph::MappedGraph& graph, const Dijkstra& search, const CostedRows& rows,
                             std::uint32_t to) {
  std::uint64_t mask = 0;
  for (std::uint32_t v = to; search.parent_entry(v) != kNone; v = search.parent_node(v)) {
    const graph::EdgeView edge = graph.edge(rows.edge[search.parent_entry(v)]);
    if (edge.toll && edge.country_code >= 1 && edge.country_code <= 46) mask |= 1ull << (edge.country_code - 1);
  }
  return mask;
}

// The costs of one drive under the three profiles (shortest, timed, EV) and
// the toll countries of its EV path.
struct Drive {
  // Indexed in the order drives_from uses: 0 shortest, 1 timed, 2 EV.
  std::array<double, 3> cost{};
  // Both flags start true and are cleared by any profile that fails them.
  bool reached_by_all = true;
  bool through_by_all = true;
  std::uint64_t tolls = 0;
};

// Only the EV cost is scaled; every cost is narrowed to float.
spine::Candidate candidate(std::uint32_t entry, std::uint32_t exit, const Drive& drive, double ev_cost_scale) {
  return {.entry_node = entry,
          .exit_node = exit,
          .cost_shortest = static_cast<float>(drive.cost[0]),
          .cost_car = static_cast<float>(drive.cost[1]),
          .cost_ev = static_cast<float>(drive.cost[2] * ev_cost_scale),
          .country_mask = drive.tolls};
}

// Holds per-worker state: its own search and two scratch arrays of node count, so threads share
// only read-only inputs.
class Linker {
 public:
  Linker(const graph::MappedGraph& graph, const Clusters& clusters, const ProfileRows& rows, const LinkOptions& options,
         const std::vector<std::uint32_t>& cluster_of_rep)
      : graph_(graph),
        clusters_(clusters),
        rows_(rows),
        options_(options),
        cluster_of_rep_(cluster_of_rep),
        search_(graph.node_count()),
        wanted_(graph.node_count(), 0),
        linked_(graph.node_count(), 0) {}

  // Links from an area cluster's representative to the representatives in reach.
  void link_area(std::uint32_t cluster, std::vector<Link>& out, LinkStats& stats) {
    const std::uint32_t from = clusters_.departure[cluster];
    const std::vector<Reached> reached =
        nearest_representatives(search_, rows_.shortest, from, cluster_of_rep_, options_.link_km, options_.min_links);
    // linked_ marks this cluster's reached representatives only while its drives are costed, and
    // is cleared straight after, so the next cluster starts clean.
    for (const Reached& r : reached) linked_[r.node] = 1;
    const std::vector<Drive> drives = drives_from(from, reached);
    for (const Reached& r : reached) linked_[r.node] = 0;
    for (std::size_t i = 0; i < reached.size(); ++i) {
      // A target that some profile fails to settle is neither counted nor linked.
      if (!drives[i].reached_by_all) continue;
      ++stats.considered;
      // Dropped only when every profile's best drive runs through another representative of this
      // list.
      if (drives[i].through_by_all) {
        ++stats.through;
        continue;
      }
      out.push_back({reached[i].cluster, candidate(from, reached[i].node, drives[i], options_.ev_cost_scale)});
    }
  }

  // Links out of a stretch's last node to the representatives ahead, and
  // from the representatives behind into its first node (added to theirs).
  void link_stretch(std::uint32_t cluster, std::vector<Link>& out, std::vector<std::pair<std::uint32_t, Link>>& in) {
    const std::uint32_t departure = clusters_.departure[cluster];
    const std::vector<Reached> ahead = nearest_representatives(search_, rows_.shortest, departure, cluster_of_rep_,
                                                               options_.stretch_link_km, options_.stretch_min_links);
    // No through check for stretches: linked_ is all zero here, so through_by_all always ends
    // false.
    const std::vector<Drive> drives = drives_from(departure, ahead);
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      if (!drives[i].reached_by_all) continue;
      out.push_back({ahead[i].cluster, candidate(departure, ahead[i].node, drives[i], options_.ev_cost_scale)});
    }
    // The drive into a stretch is costed to its last node: only its first
    // node leads there, so that is the drive through the whole stretch.
    const std::uint32_t arrival = clusters_.arrival[cluster];
    // On reversed rows the search finds representatives from which the stretch's first node is
    // reachable.
    const std::vector<Reached> behind =
        nearest_representatives(search_, rows_.shortest_reversed, arrival, cluster_of_rep_, options_.stretch_link_km,
                                options_.stretch_min_links);
    const std::vector<Reached> target = {{cluster, departure}};
    for (const Reached& r : behind) {
      // Costed to the departure node, so the link's cost covers the whole stretch even though its
      // exit node is the arrival.
      const Drive drive = drives_from(r.node, target).front();
      if (!drive.reached_by_all) continue;
      // Recorded with the source cluster, whose list it belongs to; it is moved there only after
      // the threads join, so no two workers write one list.
      in.push_back({r.cluster, {cluster, candidate(r.node, arrival, drive, options_.ev_cost_scale)}});
    }
  }

 private:
  std::vector<Drive> drives_from(std::uint32_t from, const std::vector<Reached>& targets) {
    std::vector<Drive> drives(targets.size());
    const std::array<const CostedRows*, 3> profile_rows = {&rows_.shortest, &rows_.timed, &rows_.ev};
    // One search per profile; each profile's tree is read before the next settle_all overwrites
    // it.
    for (std::size_t p = 0; p < profile_rows.size(); ++p) {
      settle_all(search_, *profile_rows[p], from, targets, wanted_);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint32_t to = targets[i].node;
        if (!search_.is_settled(to)) {
          drives[i].reached_by_all = false;
          continue;
        }
        drives[i].cost[p] = search_.cost(to);
        if (!passes_linked_representative(search_, from, to, linked_)) drives[i].through_by_all = false;
        // Tolls come only from the EV tree.
        if (profile_rows[p] == &rows_.ev) drives[i].tolls = toll_countries(graph_, search_, rows_.ev, to);
      }
    }
    return drives;
  }

  const graph::MappedGraph& graph_;
  const Clusters& clusters_;
  const ProfileRows& rows_;
  const LinkOptions& options_;
  const std::vector<std::uint32_t>& cluster_of_rep_;
  Dijkstra search_;
  std::vector<std::uint8_t> wanted_;
  std::vector<std::uint8_t> linked_;
};

}  // namespace

std::vector<std::vector<Link>> link_clusters(const graph::MappedGraph& graph, const Clusters& clusters,
                                             const ProfileRows& rows, const LinkOptions& options, LinkStats& stats) {
  const std::uint32_t n = graph.node_count();
  const auto cluster_count = static_cast<std::uint32_t>(clusters.arrival.size());
  std::vector<std::uint32_t> cluster_of_rep(n, kNone);
  // Only area clusters are marked, by their representative (which is their departure).
  for (std::uint32_t c = 0; c < clusters.area_count; ++c) cluster_of_rep[clusters.departure[c]] = c;

  std::vector<std::vector<Link>> links(cluster_count);
  std::vector<std::vector<std::pair<std::uint32_t, Link>>> into_stretch(cluster_count);
  std::vector<LinkStats> per_cluster(cluster_count);
  std::atomic<std::uint32_t> next{0};
  // done counts finished clusters for progress, which several threads may call at once.
  std::atomic<std::size_t> done{0};
  auto worker = [&] {
    Linker linker(graph, clusters, rows, options, cluster_of_rep);
    // Each index is taken by exactly one worker.
    for (std::uint32_t c = next++; c < cluster_count; c = next++) {
      if (c < clusters.area_count) {
        linker.link_area(c, links[c], per_cluster[c]);
      } else {
        linker.link_stretch(c, links[c], into_stretch[c]);
      }
      const std::size_t finished = ++done;
      if (options.progress) options.progress(finished, cluster_count);
    }
  };
  // hardware_concurrency may return 0, hence the max with 1.
  const std::uint32_t thread_count =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // Never more threads than clusters, and at least one.
  for (std::uint32_t t = 0; t < std::min(thread_count, std::max(cluster_count, 1u)); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  // Visited in stretch order, so the appended order is fixed.
  for (const auto& list : into_stretch) {
    for (const auto& [from_cluster, link] : list) links[from_cluster].push_back(link);
  }
  for (auto& list : links) {
    // The stable sort keeps the order links to one target were added in.
    std::stable_sort(list.begin(), list.end(),
                     [](const Link& a, const Link& b) { return a.to_cluster < b.to_cluster; });
  }
  // Per-cluster stats are summed only after the join, so workers never share a counter.
  for (const LinkStats& s : per_cluster) {
    stats.considered += s.considered;
    stats.through += s.through;
  }
  return links;
}

}  // namespace overlay_build
