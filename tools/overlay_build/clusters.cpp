#include "overlay_build/clusters.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "common/geo.hpp"

namespace overlay_build {

namespace {

std::uint8_t class_tier(std::uint8_t road_class) {
  switch (static_cast<graph::RoadClass>(road_class)) {
    case graph::RoadClass::Motorway:
    case graph::RoadClass::Trunk: return 0;
    case graph::RoadClass::Primary: return 1;
    case graph::RoadClass::Secondary: return 2;
    case graph::RoadClass::Tertiary: return 3;
    default: return 4;
  }
}

bool has_entry(const CostedRows& rows, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = rows.first[from]; i < rows.first[from + 1]; ++i) {
    if (rows.target[i] == to) return true;
  }
  return false;
}

// Representatives picked so far, bucketed on a plane grid of the spacing, so
// that "is one within the spacing" looks at nine buckets.
class SpacingGrid {
 public:
  SpacingGrid(double spacing_km, double mean_lat_deg)
      : spacing_km_(spacing_km), km_per_deg_lon_(111.195 * std::cos(mean_lat_deg * 3.14159265358979 / 180.0)) {}

  bool has_one_near(double lat, double lon) const {
    const auto [row, col] = cell(lat, lon);
    for (std::int64_t dr = -1; dr <= 1; ++dr) {
      for (std::int64_t dc = -1; dc <= 1; ++dc) {
        const auto it = cells_.find(key(row + dr, col + dc));
        if (it == cells_.end()) continue;
        for (const common::LatLon& p : it->second) {
          if (common::haversine_m(p.lat_deg, p.lon_deg, lat, lon) < spacing_km_ * 1000.0) return true;
        }
      }
    }
    return false;
  }
  void add(double lat, double lon) {
    const auto [row, col] = cell(lat, lon);
    cells_[key(row, col)].push_back({lat, lon});
  }

 private:
  std::pair<std::int64_t, std::int64_t> cell(double lat, double lon) const {
    return {static_cast<std::int64_t>(std::floor(lat * 111.195 / spacing_km_)),
            static_cast<std::int64_t>(std::floor(lon * km_per_deg_lon_ / spacing_km_))};
  }
  static std::int64_t key(std::int64_t row, std::int64_t col) { return row * 4'000'003 + col; }

  double spacing_km_;
  double km_per_deg_lon_;
  std::unordered_map<std::int64_t, std::vector<common::LatLon>> cells_;
};

// Order of preference for representatives: better tier first, junctions
// before plain road nodes, then node index.
struct RepresentativeOrder {
  const std::vector<std::uint8_t>& tiers;
  const CostedRows& rows;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    const bool ja = out_degree(a) >= 3, jb = out_degree(b) >= 3;
    if (tiers[a] != tiers[b]) return tiers[a] < tiers[b];
    if (ja != jb) return ja;
    return a < b;
  }
  std::uint32_t out_degree(std::uint32_t v) const { return rows.first[v + 1] - rows.first[v]; }
};

// Greedy spread in order of preference. A node is taken when no
// representative of this round lies within the spacing.
std::vector<std::uint32_t> spread(const graph::MappedGraph& graph, std::vector<std::uint32_t> eligible,
                                  const std::vector<std::uint8_t>& tiers, const CostedRows& rows,
                                  const ClusterOptions& options) {
  std::sort(eligible.begin(), eligible.end(), RepresentativeOrder{tiers, rows});
  double lat_sum = 0.0;
  for (const std::uint32_t v : eligible) lat_sum += graph.node_lat_lon(v).first;
  SpacingGrid grid(options.spacing_km, eligible.empty() ? 0.0 : lat_sum / static_cast<double>(eligible.size()));
  std::vector<std::uint32_t> picked;
  for (const std::uint32_t v : eligible) {
    const auto [lat, lon] = graph.node_lat_lon(v);
    if (grid.has_one_near(lat, lon)) continue;
    grid.add(lat, lon);
    picked.push_back(v);
  }
  return picked;
}

std::vector<std::uint8_t> two_way_tiers(const graph::MappedGraph& graph, const CostedRows& rows) {
  const std::uint32_t n = graph.node_count();
  std::vector<std::uint8_t> tiers(n, kNoTier);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (!graph.in_main_component(v)) continue;
    tiers[v] = kOneWay;
    for (std::uint32_t i = rows.first[v]; i < rows.first[v + 1]; ++i) {
      if (!has_entry(rows, rows.target[i], v)) continue;
      tiers[v] = std::min(tiers[v], class_tier(graph.edge(rows.edge[i]).road_class_code));
    }
  }
  return tiers;
}

// The nodes that `forward` leads to from `seed` and that lead back to it
// (on `backward`, the same edges reversed): the seed's strongly connected
// component.
std::vector<std::uint8_t> component_of(std::uint32_t seed, const CostedRows& forward, const CostedRows& backward) {
  const std::uint32_t n = forward.node_count();
  auto reach = [&](const CostedRows& rows) {
    std::vector<std::uint8_t> marked(n, 0);
    std::vector<std::uint32_t> stack = {seed};
    marked[seed] = 1;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint32_t i = rows.first[v]; i < rows.first[v + 1]; ++i) {
        const std::uint32_t w = rows.target[i];
        if (marked[w] != 0) continue;
        marked[w] = 1;
        stack.push_back(w);
      }
    }
    return marked;
  };
  std::vector<std::uint8_t> component = reach(forward);
  const std::vector<std::uint8_t> back = reach(backward);
  for (std::uint32_t v = 0; v < n; ++v) component[v] &= back[v];
  return component;
}

struct Stretch {
  std::vector<std::uint32_t> nodes;  // in driving order
};

// Maximal one-way chains: each node but the last has one way on, to the next,
// and each but the first one way in, from the one before. Rings (one-way
// loops with no way in or out of their own) are no stretch.
std::vector<Stretch> one_way_stretches(const CostedRows& rows, const std::vector<std::uint8_t>& tiers,
                                       double min_length_m) {
  const std::uint32_t n = rows.node_count();
  std::vector<std::uint32_t> in_count(n, 0);
  for (const std::uint32_t t : rows.target) ++in_count[t];
  std::vector<std::uint32_t> next(n, kNone);
  std::vector<float> next_cost(n, 0.0f);
  std::vector<std::uint8_t> has_previous(n, 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (tiers[v] != kOneWay || rows.first[v + 1] - rows.first[v] != 1) continue;
    const std::uint32_t w = rows.target[rows.first[v]];
    if (w == v || tiers[w] != kOneWay || in_count[w] != 1) continue;
    next[v] = w;
    next_cost[v] = rows.cost[rows.first[v]];
    has_previous[w] = 1;
  }
  std::vector<Stretch> stretches;
  for (std::uint32_t head = 0; head < n; ++head) {
    if (tiers[head] != kOneWay || has_previous[head] != 0) continue;
    Stretch stretch;
    double length_m = 0.0;
    for (std::uint32_t v = head; v != kNone; v = next[v]) {
      stretch.nodes.push_back(v);
      length_m += next_cost[v];
    }
    if (length_m >= min_length_m) stretches.push_back(std::move(stretch));
  }
  return stretches;
}

}  // namespace

Clusters form_clusters(const graph::MappedGraph& graph, const ClusterRows& cluster_rows,
                       const ClusterOptions& options) {
  const CostedRows& rows = cluster_rows.shortest;
  const std::uint32_t n = graph.node_count();
  const std::vector<std::uint8_t> tiers = two_way_tiers(graph, rows);
  std::vector<std::uint32_t> eligible;  // for representatives
  for (std::uint32_t v = 0; v < n; ++v) {
    if (tiers[v] < kOneWay) eligible.push_back(v);
  }
  if (eligible.empty()) return {};
  // The best-ranked node lies on the region's main road network, so its
  // component is the public one.
  const std::uint32_t seed = *std::min_element(eligible.begin(), eligible.end(), RepresentativeOrder{tiers, rows});
  const std::vector<std::uint8_t> in_public = component_of(seed, rows, cluster_rows.shortest_reversed);
  std::erase_if(eligible, [&](std::uint32_t v) { return in_public[v] == 0; });

  std::vector<std::uint32_t> representatives = spread(graph, eligible, tiers, rows, options);
  Dijkstra search(n);
  auto assign = [&] {
    search.start();
    for (std::uint32_t c = 0; c < representatives.size(); ++c) search.add_source(representatives[c], c);
    search.run(rows, [](std::uint32_t, double) { return true; });
  };
  assign();
  // Nodes that every representative reaches only by a long drive lie where
  // the spread put no representative on their side of a ridge or river: give
  // them their own, a few rounds at most.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::uint32_t> far;
    for (const std::uint32_t v : eligible) {
      if (!search.is_settled(v) || search.cost(v) > options.cover_km * 1000.0) far.push_back(v);
    }
    if (far.empty()) break;
    const std::vector<std::uint32_t> more = spread(graph, far, tiers, rows, options);
    representatives.insert(representatives.end(), more.begin(), more.end());
    assign();
  }

  // Every public node is settled now; the pockets join the clusters whose
  // representatives reach them first over private roads.
  std::vector<std::uint32_t> owner(n, kNone);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (search.is_settled(v)) owner[v] = search.owner(v);
  }
  search.start();
  for (std::uint32_t c = 0; c < representatives.size(); ++c) search.add_source(representatives[c], c);
  search.run(cluster_rows.mid_route, [](std::uint32_t, double) { return true; });

  Clusters clusters;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (tiers[v] == kNoTier) continue;
    if (owner[v] != kNone) {
      ++clusters.public_nodes;
    } else if (search.is_settled(v)) {
      owner[v] = search.owner(v);
      ++clusters.pocket_nodes;
    }
  }
  clusters.area_count = static_cast<std::uint32_t>(representatives.size());
  clusters.arrival = representatives;
  clusters.departure = representatives;
  clusters.skeletons.resize(representatives.size());
  std::vector<std::uint8_t> on_stretch(n, 0);
  if (options.skeleton_tier >= kOneWay) {
    for (Stretch& stretch : one_way_stretches(rows, tiers, options.min_stretch_km * 1000.0)) {
      // Driven from its first node to its last, a stretch lies in the public
      // component when its last node does; only then can it be linked both ways.
      if (in_public[stretch.nodes.back()] == 0) continue;
      clusters.arrival.push_back(stretch.nodes.front());
      clusters.departure.push_back(stretch.nodes.back());
      for (const std::uint32_t v : stretch.nodes) on_stretch[v] = 1;
      std::sort(stretch.nodes.begin(), stretch.nodes.end());
      clusters.skeletons.push_back(std::move(stretch.nodes));
    }
  }
  for (std::uint32_t v = 0; v < n; ++v) {
    if (tiers[v] == kNoTier || on_stretch[v] != 0 || owner[v] == kNone) continue;
    const std::uint32_t c = owner[v];
    if (tiers[v] <= options.skeleton_tier || representatives[c] == v) clusters.skeletons[c].push_back(v);
  }
  return clusters;
}

}  // namespace overlay_build
