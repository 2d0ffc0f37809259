#include "search/router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/key_heap.hpp"
#include "search/paged_labels.hpp"
#include "search/search_common.hpp"
#include "search/workspace.hpp"

namespace search {

using detail::kNoNode;
using detail::kUnreached;

std::string RouteFindError::message() const {
  switch (kind_) {
    case Kind::NoRoute:
      return "No drivable route found between these points on the loaded map (disconnected network or impassable "
             "roads).";
    case Kind::StepBudgetExceeded:
      return fmt::format(
          "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing "
          "MaxSteps or splitting into shorter legs.",
          max_steps_);
  }
  return {};
}

void PrivateIsland::compute(const graph::MappedGraph& graph, std::uint32_t node) {
  nodes_.reset();
  stack_.clear();
  nodes_.insert(node);
  stack_.push_back(node);
  const std::uint32_t n = graph.node_count();
  while (!stack_.empty() && nodes_.size() < kPrivateIslandCap) {
    const std::uint32_t u = stack_.back();
    stack_.pop_back();
    for (const std::uint32_t e : graph.out_edge_range(u)) {
      const graph::EdgeView edge = graph.edge(e);
      if (edge.access < 1 || edge.access > 4 || edge.target >= n) continue;
      if (!nodes_.insert(edge.target)) continue;
      stack_.push_back(edge.target);
      if (nodes_.size() >= kPrivateIslandCap) return;
    }
  }
}

PrivateIsland private_island_from(const graph::MappedGraph& graph, std::uint32_t node) {
  PrivateIsland island;
  island.compute(graph, node);
  return island;
}

namespace {

using routing::CostedAdjacency;

constexpr int kForward = 0;
constexpr int kBackward = 1;
constexpr std::size_t kLazyBoundPages = 32;

// What one direction of the search knows of a node. The two directions keep
// their labels apart: most nodes are only ever reached from one side, and a
// step reads only its own side's labels but for the other side's distance to
// the node it settles.
struct NodeLabel {
  double dist = kUnreached;
  double bound = std::numeric_limits<double>::quiet_NaN();  // towards this direction's goal; NaN until known
  std::uint32_t parent = kNoNode;
  bool closed = false;
};
using NodeLabels = detail::PagedLabels<NodeLabel>;

struct BidirectionalWorkspace {
  // What a workspace keeps between searches: enough for the searches of a
  // few hundred kilometres a leg planner runs, not what the rare search across
  // a whole continent needed once.
  static constexpr std::size_t kKeepLabelBytes = std::size_t{8} << 20;
  static constexpr std::size_t kKeepQueueBytes = std::size_t{2} << 20;

  NodeLabels labels[2];  // by direction
  detail::KeyHeap queue[2];
  PrivateIsland start_island;
  PrivateIsland end_island;

  void prepare(std::uint32_t n) {
    labels[kForward].prepare(n);
    labels[kBackward].prepare(n);
    queue[kForward].clear();
    queue[kBackward].clear();
  }
  void trim() {
    for (NodeLabels& side : labels) side.clear_and_trim(kKeepLabelBytes / 2);
    for (detail::KeyHeap& q : queue) {
      if (q.capacity_bytes() > kKeepQueueBytes) q.release();
    }
  }
};

// Walks the parent links of one direction from `from`: the forward walk ends at
// `start`, which it includes; the backward walk ends at the node without a
// parent, and leaves out `from`. False when a link is missing or the links are
// longer than any simple path.
bool forward_path_to(const NodeLabels& forward, std::uint32_t from, std::uint32_t start, std::uint32_t n,
                     std::vector<std::uint32_t>& out) {
  out.clear();
  std::uint32_t x = from;
  while (true) {
    if (out.size() >= n) return false;
    out.push_back(x);
    if (x == start) break;
    const NodeLabel* label = forward.find(x);
    x = label != nullptr ? label->parent : kNoNode;
    if (x == kNoNode) return false;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

bool append_backward_chain(const NodeLabels& backward, std::uint32_t from, std::uint32_t n,
                           std::vector<std::uint32_t>& out) {
  const NodeLabel* label = backward.find(from);
  std::uint32_t x = label != nullptr ? label->parent : kNoNode;
  std::size_t walked = 0;
  while (x != kNoNode) {
    if (++walked > n) return false;
    out.push_back(x);
    label = backward.find(x);
    x = label != nullptr ? label->parent : kNoNode;
  }
  return true;
}

// The graph as a search walks it: nodes in the network's own numbering, and
// for each node the edges a search may take, each with its cost, its access
// code and its two ends as graph nodes. Edges no search may take (a cost that
// is not usable) are never offered; the access rule is the caller's.

// The rows costed once (routing/costed_adjacency.hpp).
class CostedRowsNetwork {
 public:
  static constexpr bool kBoundsByPage = true;
  CostedRowsNetwork(const CostedAdjacency& rows, const routing::RoutingProfile& profile)
      : rows_(rows), avoided_toll_countries_(routing::avoided_toll_country_mask(profile.avoid_tolls())) {}

  std::uint32_t node_count() const { return rows_.node_count(); }
  std::uint32_t from_graph(std::uint32_t graph_node) const { return rows_.own_index(graph_node); }
  std::uint32_t to_graph(std::uint32_t node) const { return rows_.graph_node(node); }
  double bound(const detail::LowerBound& bound, std::uint32_t node) const {
    const CostedAdjacency::Position p = rows_.position(node);
    return bound.at(p.lat, p.lon, p.cos_lat);
  }

  // Starts loading the row of u, the position of v.
  template <bool kOut>
  [[gnu::always_inline]] void prefetch_row(std::uint32_t u) const {
    __builtin_prefetch(kOut ? rows_.out_row_start(u) : rows_.in_row_start(u));
  }
  [[gnu::always_inline]] void prefetch_position(std::uint32_t v) const {
    __builtin_prefetch(rows_.position_address(v));
  }

  // The edges of u in one direction, read once for neighbours() and edges().
  using Row = std::span<const CostedAdjacency::Entry>;
  template <bool kOut>
  [[gnu::always_inline]] Row row(std::uint32_t u) const {
    return kOut ? rows_.out_row(u) : rows_.in_row(u);
  }

  // The nodes edges() will offer, and maybe a few it will not.
  template <typename Each>
  [[gnu::always_inline]] void neighbours(Row row, Each&& each) const {
    for (const CostedAdjacency::Entry& entry : row) each(entry.node);
  }

  template <bool kOut, typename Visit>
  [[gnu::always_inline]] void edges(std::uint32_t u, Row row, Visit&& visit) const {
    for (const CostedAdjacency::Entry& entry : row) {
      if (CostedAdjacency::usable(entry.cost_bits)) {
        visit(entry.node, CostedAdjacency::cost(entry.cost_bits), graph::kAccessPublic, 0u, 0u);
      } else if (CostedAdjacency::per_call(entry.cost_bits)) {
        // A toll road whose tolls this call avoids, or a restricted one.
        const CostedAdjacency::Special& special = rows_.special(entry.cost_bits);
        if (special.toll_country != 0 && ((avoided_toll_countries_ >> (special.toll_country - 1)) & 1u) != 0) {
          continue;
        }
        if (!CostedAdjacency::usable(special.cost_bits)) continue;
        const std::uint32_t other = rows_.graph_node(entry.node);
        const std::uint32_t here = rows_.graph_node(u);
        visit(entry.node, CostedAdjacency::cost(special.cost_bits), special.access, kOut ? here : other,
              kOut ? other : here);
      }
    }
  }

 private:
  const CostedAdjacency& rows_;
  std::uint64_t avoided_toll_countries_;  // bit code - 1 of each country code
};

// The graph file itself, each edge decoded and costed as it is relaxed: for
// callers whose profile has no rows for this graph (tests, one-off tools).
class DecodedGraphNetwork {
 public:
  static constexpr bool kBoundsByPage = false;
  DecodedGraphNetwork(const graph::MappedGraph& graph, const routing::RoutingProfile& profile)
      : graph_(graph), profile_(profile), n_(graph.node_count()) {}

  std::uint32_t node_count() const { return n_; }
  std::uint32_t from_graph(std::uint32_t graph_node) const { return graph_node; }
  std::uint32_t to_graph(std::uint32_t node) const { return node; }
  double bound(const detail::LowerBound& bound, std::uint32_t node) const { return bound(node); }

  struct Row {};
  template <bool kOut>
  Row row(std::uint32_t) const {
    return {};
  }
  template <typename Each>
  void neighbours(Row, Each&&) const {}
  template <bool kOut>
  void prefetch_row(std::uint32_t) const {}
  void prefetch_position(std::uint32_t) const {}

  template <bool kOut, typename Visit>
  [[gnu::always_inline]] void edges(std::uint32_t u, Row, Visit&& visit) const {
    if constexpr (kOut) {
      for (const std::uint32_t e : graph_.out_edge_range(u)) {
        const graph::EdgeView edge = graph_.edge(e);
        const std::uint32_t v = edge.target;
        if (v >= n_) continue;
        const float c = profile_.compute_cost_inline(edge);
        if (detail::usable_cost(c)) visit(v, c, edge.access, u, v);
      }
    } else {
      for (const graph::InEdge in : graph_.reverse_row(u)) {
        const std::uint32_t s = in.source;
        if (s >= n_) continue;
        const graph::EdgeView edge = graph_.edge(in.edge);
        const float c = profile_.compute_cost_inline(edge);
        if (detail::usable_cost(c)) visit(s, c, edge.access, s, u);
      }
    }
  }

 private:
  const graph::MappedGraph& graph_;
  const routing::RoutingProfile& profile_;
  std::uint32_t n_;
};

// The bounds of the nodes of a label page from `first` on.
template <typename Network>
[[gnu::noinline]] void fill_page_bounds(const Network& network, const detail::LowerBound& bound, NodeLabel* page,
                                        std::uint32_t first, std::uint32_t network_nodes) {
  const std::uint32_t count = std::min(NodeLabels::page_ids(), network_nodes - first);
  for (std::uint32_t i = 0; i < count; ++i) page[i].bound = network.bound(bound, first + i);
}

template <typename Network>
RouteOutcome bidirectional_over(const Network& network, const graph::MappedGraph& graph, std::uint32_t start,
                                std::uint32_t end, const routing::RoutingProfile& profile, std::uint64_t max_steps) {
  const std::uint32_t n = graph.node_count();
  detail::PooledWorkspace<BidirectionalWorkspace> ws;
  ws->start_island.compute(graph, start);
  ws->end_island.compute(graph, end);
  const PrivateIsland& start_island = ws->start_island;
  const PrivateIsland& end_island = ws->end_island;
  ws->prepare(n);
  NodeLabels* const labels = ws->labels;

  const detail::LowerBound bounds[2] = {detail::LowerBound(graph, profile, end),
                                        detail::LowerBound(graph, profile, start)};
  const auto bound_at = [&](int dir, std::uint32_t v) { return network.bound(bounds[dir], v); };
  // Once a side has opened kLazyBoundPages pages, each further page opens
  // with the bounds of all its nodes: the nodes of a page are neighbours on the
  // map, a search that has come this far and reaches one reaches most, and
  // their positions are read in one run. Before, a node's bound is taken when
  // the node is first reached: a short search touches few nodes of its pages.
  const std::uint32_t network_nodes = network.node_count();
  const auto label_at = [&](int dir, std::uint32_t v) __attribute__((always_inline))->NodeLabel& {
    if constexpr (Network::kBoundsByPage) {
      NodeLabels& side = labels[dir];
      return side.at(v, [&side, &network, &bound = bounds[dir], network_nodes](NodeLabel* page, std::uint32_t first) {
        if (side.open_pages() > kLazyBoundPages) fill_page_bounds(network, bound, page, first, network_nodes);
      });
    } else {
      return labels[dir].at(v);
    }
  };

  // From here on, nodes are numbered as the network numbers them.
  const std::uint32_t source = network.from_graph(start);
  const std::uint32_t target = network.from_graph(end);
  {
    NodeLabel& s = label_at(kForward, source);
    s.dist = 0.0;
    s.bound = bound_at(kForward, source);
    ws->queue[kForward].push(s.bound, source);
  }
  {
    NodeLabel& t = label_at(kBackward, target);
    t.dist = 0.0;
    t.bound = bound_at(kBackward, target);
    ws->queue[kBackward].push(t.bound, target);
  }

  double mu = kUnreached;
  std::uint32_t meeting = kNoNode;
  std::uint64_t steps = 0;
  std::uint64_t first_meeting_step = 0;
  bool met = false;
  bool step_limit = false;
  detail::KeyHeap& fwd = ws->queue[kForward];
  detail::KeyHeap& bwd = ws->queue[kBackward];

  // Offers `next` a label in direction `dir` over an edge of u with cost c.
  // The edge runs from `from` to `to` (graph nodes) whichever direction is
  // searching; only a restricted edge needs them.
  const auto relax = [&](int dir, std::uint32_t u, double du, std::uint32_t next, float c, std::uint8_t access,
                         std::uint32_t from, std::uint32_t to) __attribute__((always_inline)) {
    double penalty = 0.0;
    if (access != graph::kAccessPublic &&
        !detail::access_allows(access, c, start_island, end_island, from, to, penalty)) {
      return;
    }
    const double g = penalty + (du + static_cast<double>(c));
    NodeLabel& label = label_at(dir, next);
    if (g < label.dist) {
      label.dist = g;
      label.parent = u;
      if (std::isnan(label.bound)) label.bound = bound_at(dir, next);
      ws->queue[dir].push(g + label.bound, next);
      // The step that expands `next`, some hundreds of steps from now, reads
      // its row and its label on the other side: ask for both now, and they
      // wait in the cache for it (a search's frontier is small beside the
      // cache, its rows and far labels are not).
      labels[1 - dir].prefetch(next);
      if (dir == kForward) {
        network.template prefetch_row<true>(next);
      } else {
        network.template prefetch_row<false>(next);
      }
    }
  };

  // Which side the next step expands: the one with the smaller top key, ties
  // to the forward side. A top key of f64 max or more on the backward side
  // would send an empty forward side to be expanded; it has nothing to give,
  // so the other is taken. Keys are compared in the heaps' integer order,
  // which answers `<=` as the keys themselves do (an empty side's top counts
  // as f64 max).
  const std::uint64_t unreached_order = detail::key_order(kUnreached);
  const auto forward_first = [&](std::uint64_t ftop, std::uint64_t btop) {
    return !fwd.empty() && (bwd.empty() || detail::order_at_most(ftop, btop));
  };
  const auto forward_next = [&] {
    return forward_first(fwd.top_order(unreached_order), bwd.top_order(unreached_order));
  };
  std::uint64_t mu_order = detail::key_order(mu);  // updated with mu

  while (true) {
    if (fwd.empty() && bwd.empty()) break;
    if (steps >= max_steps) {
      common::log::info(kLogTarget, fmt::format("Route search hit step limit ({} steps)", max_steps));
      step_limit = true;
      break;
    }
    const std::uint64_t ftop = fwd.top_order(unreached_order);
    const std::uint64_t btop = bwd.top_order(unreached_order);
    if (detail::order_at_most(mu_order, btop) && mu < kUnreached && detail::order_at_most(mu_order, ftop)) break;
    if (met && steps - first_meeting_step > kPostMeetingExpansions) {
      common::log::info(kLogTarget, fmt::format("Bidirectional A*: stopping after {} post-meeting expansions (best "
                                                "cost {:.1f})",
                                                kPostMeetingExpansions, mu));
      break;
    }
    const bool forward = forward_first(ftop, btop);
    const int dir = forward ? kForward : kBackward;
    const std::uint32_t u = ws->queue[dir].pop();
    NodeLabel& label = labels[dir].at(u);
    ++steps;
    if (label.closed) continue;
    label.closed = true;
    const double du = label.dist;
    const NodeLabel* other_side = labels[1 - dir].find(u);
    const double other_du = other_side != nullptr ? other_side->dist : kUnreached;
    if (other_du < kUnreached && du + other_du < mu) {
      if (mu == kUnreached) {
        first_meeting_step = steps;
        met = true;
      }
      mu = du + other_du;
      mu_order = detail::key_order(mu);
      meeting = u;
    }

    // The node most likely to come next is the top of its queue now: ask
    // for its label and row while this step works.
    if (forward_next()) {
      labels[kForward].prefetch(fwd.top_node());
      network.template prefetch_row<true>(fwd.top_node());
    } else if (!bwd.empty()) {
      labels[kBackward].prefetch(bwd.top_node());
      network.template prefetch_row<false>(bwd.top_node());
    }
    // The labels of u's neighbours are read one after the other below; ask
    // for all of them at once first, and for their positions while this side
    // takes bounds node by node.
    const bool lazy_bounds = labels[dir].open_pages() <= kLazyBoundPages;
    const auto prefetch_neighbour = [&](std::uint32_t v) __attribute__((always_inline)) {
      labels[dir].prefetch(v);
      if (lazy_bounds) network.prefetch_position(v);
    };
    if (forward) {
      const auto row = network.template row<true>(u);
      network.neighbours(row, prefetch_neighbour);
      network.template edges<true>(
          u, row,
          [&](std::uint32_t next, float c, std::uint8_t access, std::uint32_t from, std::uint32_t to)
              __attribute__((always_inline)) { relax(kForward, u, du, next, c, access, from, to); });
    } else {
      const auto row = network.template row<false>(u);
      network.neighbours(row, prefetch_neighbour);
      network.template edges<false>(
          u, row,
          [&](std::uint32_t next, float c, std::uint8_t access, std::uint32_t from, std::uint32_t to)
              __attribute__((always_inline)) { relax(kBackward, u, du, next, c, access, from, to); });
    }
  }

  const auto in_graph_numbering = [&](std::vector<std::uint32_t>& path) {
    for (std::uint32_t& v : path) v = network.to_graph(v);
  };
  std::vector<std::uint32_t> path;
  if (meeting != kNoNode && mu < kUnreached) {
    if (!forward_path_to(labels[kForward], meeting, source, n, path) ||
        !append_backward_chain(labels[kBackward], meeting, n, path) || path.front() != source ||
        path.back() != target) {
      return std::unexpected(RouteFindError::no_route());
    }
    in_graph_numbering(path);
    return RouteResult{std::move(path), mu, steps};
  }
  const NodeLabel* end_label = labels[kForward].find(target);
  const double forward_cost = end_label != nullptr ? end_label->dist : kUnreached;
  if (forward_cost < kUnreached) {
    common::log::info(
        kLogTarget,
        fmt::format("Forward search DID reach end node with cost={:.1f}, using forward-only path", forward_cost));
    if (!forward_path_to(labels[kForward], target, source, n, path)) {
      return std::unexpected(RouteFindError::no_route());
    }
    in_graph_numbering(path);
    return RouteResult{std::move(path), forward_cost, steps};
  }
  if (step_limit) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps));
  return std::unexpected(RouteFindError::no_route());
}

}  // namespace

RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return std::unexpected(RouteFindError::no_route());
  if (const CostedAdjacency* rows = profile.costed_adjacency_for(graph)) {
    return bidirectional_over(CostedRowsNetwork(*rows, profile), graph, start, end, profile, max_steps);
  }
  return bidirectional_over(DecodedGraphNetwork(graph, profile), graph, start, end, profile, max_steps);
}

bool searches_read_costed_rows(const graph::MappedGraph& graph) {
  return graph.restriction_pairs().empty() && graph.restriction_triples().empty();
}

RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
  if (start >= graph.node_count() || end >= graph.node_count()) return std::unexpected(RouteFindError::no_route());
  if (searches_read_costed_rows(graph)) return find_route_bidirectional(graph, start, end, profile, max_steps);
  if (!graph.restriction_pairs().empty()) {
    return find_route_edge_based(graph, start, end, profile, max_steps, approach_osm_id);
  }
  return find_route_triple_restricted(graph, start, end, profile, max_steps, approach_osm_id);
}

}  // namespace search
