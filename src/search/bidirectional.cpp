// Bidirectional A* over plain nodes, the search for graphs without turn
// restrictions: a forward side from the start and a backward side from the
// end take turns by their smaller key until the best path through a node both
// have settled cannot be beaten. It walks either the profile's costed rows or
// the graph file itself, through a network type that hides which.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/key_heap.hpp"
#include "search/paged_labels.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"
#include "search/workspace.hpp"

namespace search {

using detail::kNoNode;
using detail::kUnreached;

namespace {

using routing::CostedAdjacency;

constexpr int kForward = 0;
constexpr int kBackward = 1;
constexpr std::size_t kLazyBoundPages = 32;  // see SearchSide::label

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
//
// A network also decides what the search asks the memory for ahead of reading
// it, since only the network knows where its rows and positions lie:
// prefetch_expansion when a node is queued or about to be popped, and
// prefetch_relaxation before the edges of a row are relaxed.

// The rows costed once (routing/costed_adjacency.hpp).
class CostedRowsNetwork {
 public:
  // The positions lie in the order of the labels, so a label page's bounds
  // are one run over its positions (see SearchSide::label).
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

  // Expanding `u` reads its label in `labels` and its row in this direction.
  // A node queued now is expanded some hundreds of steps later: asked for
  // now, both wait in the cache for it (a search's frontier is small beside
  // the cache, its rows and far labels are not).
  template <bool kOut>
  [[gnu::always_inline]] void prefetch_expansion(std::uint32_t u, const NodeLabels& labels) const {
    labels.prefetch(u);
    __builtin_prefetch(kOut ? rows_.out_row_start(u) : rows_.in_row_start(u));
  }
  // Relaxing reads the labels of the row's nodes one after the other: ask for
  // all of them at once first, and for their positions too while the search
  // takes bounds node by node.
  [[gnu::always_inline]] void prefetch_relaxation(auto row, const NodeLabels& labels, bool with_positions) const {
    for (const CostedAdjacency::Entry& entry : row) {
      labels.prefetch(entry.node);
      if (with_positions) __builtin_prefetch(rows_.position_address(entry.node));
    }
  }

  // The edges of u in one direction, read once for prefetch_relaxation() and edges().
  using Row = std::span<const CostedAdjacency::Entry>;
  template <bool kOut>
  [[gnu::always_inline]] Row row(std::uint32_t u) const {
    return kOut ? rows_.out_row(u) : rows_.in_row(u);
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
// Its edges are found through offsets and a reverse index, so it asks ahead
// only for labels.
class DecodedGraphNetwork {
 public:
  static constexpr bool kBoundsByPage = false;
  DecodedGraphNetwork(const graph::MappedGraph& graph, const routing::RoutingProfile& profile)
      : graph_(graph), profile_(profile), n_(graph.node_count()) {}

  std::uint32_t node_count() const { return n_; }
  std::uint32_t from_graph(std::uint32_t graph_node) const { return graph_node; }
  std::uint32_t to_graph(std::uint32_t node) const { return node; }
  double bound(const detail::LowerBound& bound, std::uint32_t node) const { return bound(node); }

  template <bool kOut>
  [[gnu::always_inline]] void prefetch_expansion(std::uint32_t u, const NodeLabels& labels) const {
    labels.prefetch(u);
  }
  void prefetch_relaxation(auto, const NodeLabels&, bool) const {}

  struct Row {};
  template <bool kOut>
  Row row(std::uint32_t) const {
    return {};
  }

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
                                        std::uint32_t first) {
  const std::uint32_t count = std::min(NodeLabels::page_ids(), network.node_count() - first);
  for (std::uint32_t i = 0; i < count; ++i) page[i].bound = network.bound(bound, first + i);
}

// One direction of the search: its labels, its queue, and the lower bound
// towards its goal (the end for the forward side, the start for the backward
// one). kForward walks the out-edges, the backward side the in-edges.
template <typename Network, int kSide>
class SearchSide {
 public:
  static constexpr bool kOut = kSide == kForward;

  SearchSide(const Network& network, NodeLabels& labels, detail::KeyHeap& queue, detail::LowerBound bound)
      : network_(network), labels_(labels), queue_(queue), bound_(bound) {}

  NodeLabels& labels() const { return labels_; }
  detail::KeyHeap& queue() const { return queue_; }

  // The label of v, fresh on first use. Once this side has opened
  // kLazyBoundPages pages, each further page opens with the bounds of all its
  // nodes: the nodes of a page are neighbours on the map, a search that has
  // come this far and reaches one reaches most, and their positions are read
  // in one run. Before, a node's bound is taken when the node is first
  // reached: a short search touches few nodes of its pages.
  [[gnu::always_inline]] NodeLabel& label(std::uint32_t v) const {
    if constexpr (Network::kBoundsByPage) {
      return labels_.at(v, [this](NodeLabel* page, std::uint32_t first) {
        if (labels_.open_pages() > kLazyBoundPages) fill_page_bounds(network_, bound_, page, first);
      });
    } else {
      return labels_.at(v);
    }
  }
  bool takes_bounds_node_by_node() const { return labels_.open_pages() <= kLazyBoundPages; }
  double bound(std::uint32_t v) const { return network_.bound(bound_, v); }

  // The side's own end: reached at cost 0.
  void begin_at(std::uint32_t node) const {
    NodeLabel& start = label(node);
    start.dist = 0.0;
    start.bound = bound(node);
    queue_.push(start.bound, node);
  }

 private:
  const Network& network_;
  NodeLabels& labels_;
  detail::KeyHeap& queue_;
  const detail::LowerBound bound_;
};

// Bidirectional A*: each step expands the side whose queue holds the smaller
// key, until the best cost of a path through a node settled on both sides is
// no more than either side's smallest key.
template <typename Network>
class BidirectionalSearch {
 public:
  BidirectionalSearch(const Network& network, const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                      BidirectionalWorkspace& workspace, std::uint32_t start, std::uint32_t end)
      : network_(network),
        start_island_(workspace.start_island),
        end_island_(workspace.end_island),
        graph_node_count_(graph.node_count()),
        forward_(network, workspace.labels[kForward], workspace.queue[kForward],
                 detail::LowerBound(graph, profile, end)),
        backward_(network, workspace.labels[kBackward], workspace.queue[kBackward],
                  detail::LowerBound(graph, profile, start)),
        source_(network.from_graph(start)),
        target_(network.from_graph(end)) {}

  RouteOutcome run(std::uint64_t max_steps) {
    forward_.begin_at(source_);
    backward_.begin_at(target_);
    bool step_limit = false;
    while (!forward_.queue().empty() || !backward_.queue().empty()) {
      if (steps_ >= max_steps) {
        common::log::info(kLogTarget, fmt::format("Route search hit step limit ({} steps)", max_steps));
        step_limit = true;
        break;
      }
      if (stop_for_cancel(steps_)) return common::unexpected(RouteFindError::cancelled());
      const std::uint64_t forward_top = forward_.queue().top_order(kUnreachedOrder);
      const std::uint64_t backward_top = backward_.queue().top_order(kUnreachedOrder);
      if (best_meeting_is_final(forward_top, backward_top)) break;
      if (met() && steps_ - first_meeting_step_ > kPostMeetingExpansions) {
        common::log::info(kLogTarget, fmt::format("Bidirectional A*: stopping after {} post-meeting expansions (best "
                                                  "cost {:.1f})",
                                                  kPostMeetingExpansions, best_meeting_cost_));
        break;
      }
      if (forward_goes_next(forward_top, backward_top)) {
        expand(forward_, backward_);
      } else {
        expand(backward_, forward_);
      }
    }
    return outcome(step_limit, max_steps);
  }

 private:
  // Top keys are compared in the heaps' integer order, which answers `<=` as
  // the keys themselves do; an empty side's top counts as f64 max.
  static constexpr std::uint64_t kUnreachedOrder = detail::key_order(kUnreached);

  bool met() const { return meeting_node_ != kNoNode; }

  // The side with the smaller top key goes next, ties to the forward side. A
  // top key of f64 max or more on the backward side would send an empty
  // forward side to be expanded; it has nothing to give, so the other goes.
  bool forward_goes_next(std::uint64_t forward_top, std::uint64_t backward_top) const {
    return !forward_.queue().empty() && (backward_.queue().empty() || detail::order_at_most(forward_top, backward_top));
  }
  bool forward_goes_next() const {
    return forward_goes_next(forward_.queue().top_order(kUnreachedOrder), backward_.queue().top_order(kUnreachedOrder));
  }

  // A key never exceeds the cost of the paths through its entry's node (the
  // bounds never overestimate), so once the best meeting cost is no more than
  // the top key of either side, no path left to find is cheaper.
  bool best_meeting_is_final(std::uint64_t forward_top, std::uint64_t backward_top) const {
    return detail::order_at_most(best_meeting_order_, backward_top) && met() &&
           detail::order_at_most(best_meeting_order_, forward_top);
  }

  // One step of `side`: pop its top node; unless an earlier entry settled it,
  // settle it, see whether the two sides meet better there, and relax its
  // edges.
  template <int kSide, int kOtherSide>
  [[gnu::always_inline]] void expand(const SearchSide<Network, kSide>& side,
                                     const SearchSide<Network, kOtherSide>& other) {
    const std::uint32_t u = side.queue().pop();
    NodeLabel& label = side.labels().at(u);
    ++steps_;
    if (label.closed) return;
    label.closed = true;
    const double dist = label.dist;
    const NodeLabel* other_label = other.labels().find(u);
    consider_meeting(u, dist, other_label != nullptr ? other_label->dist : kUnreached);

    prefetch_next_expansion();
    constexpr bool kOut = SearchSide<Network, kSide>::kOut;
    const auto row = network_.template row<kOut>(u);
    network_.prefetch_relaxation(row, side.labels(), side.takes_bounds_node_by_node());
    network_.template edges<kOut>(
        u, row,
        [&](std::uint32_t next, float cost, std::uint8_t access, std::uint32_t from, std::uint32_t to)
            __attribute__((always_inline)) { relax(side, other, u, dist, next, cost, access, from, to); });
  }

  // The next step most likely expands the top of its queue now: ask for what
  // it reads while this step works.
  void prefetch_next_expansion() const {
    if (forward_goes_next()) {
      network_.template prefetch_expansion<true>(forward_.queue().top_node(), forward_.labels());
    } else if (!backward_.queue().empty()) {
      network_.template prefetch_expansion<false>(backward_.queue().top_node(), backward_.labels());
    }
  }

  void consider_meeting(std::uint32_t u, double dist, double other_dist) {
    if (other_dist < kUnreached && dist + other_dist < best_meeting_cost_) {
      if (!met()) first_meeting_step_ = steps_;
      best_meeting_cost_ = dist + other_dist;
      best_meeting_order_ = detail::key_order(best_meeting_cost_);
      meeting_node_ = u;
    }
  }

  // Offers `next` a label on `side` over an edge of u with cost `cost`. The
  // edge runs from `from` to `to` (graph nodes) whichever side is searching;
  // only a restricted edge needs them.
  template <int kSide, int kOtherSide>
  [[gnu::always_inline]] void relax(const SearchSide<Network, kSide>& side,
                                    const SearchSide<Network, kOtherSide>& other, std::uint32_t u, double dist_u,
                                    std::uint32_t next, float cost, std::uint8_t access, std::uint32_t from,
                                    std::uint32_t to) const {
    double penalty = 0.0;
    if (access != graph::kAccessPublic &&
        !detail::access_allows(access, cost, start_island_, end_island_, from, to, penalty)) {
      return;
    }
    const double dist = penalty + (dist_u + static_cast<double>(cost));
    NodeLabel& label = side.label(next);
    if (dist < label.dist) {
      label.dist = dist;
      label.parent = u;
      if (std::isnan(label.bound)) label.bound = side.bound(next);
      side.queue().push(dist + label.bound, next);
      // Expanding `next`, some hundreds of steps from now, reads its label
      // on the other side.
      network_.template prefetch_expansion<SearchSide<Network, kSide>::kOut>(next, other.labels());
    }
  }

  // The path through the best meeting node; else, should the search have
  // stopped before the sides met but after the forward side reached the end,
  // the forward side's path.
  RouteOutcome outcome(bool step_limit, std::uint64_t max_steps) const {
    const NodeLabels& forward_labels = forward_.labels();
    std::vector<std::uint32_t> path;
    if (met()) {
      if (!forward_path_to(forward_labels, meeting_node_, source_, graph_node_count_, path) ||
          !append_backward_chain(backward_.labels(), meeting_node_, graph_node_count_, path) ||
          path.front() != source_ || path.back() != target_) {
        return common::unexpected(RouteFindError::no_route());
      }
      return RouteResult{in_graph_numbering(std::move(path)), best_meeting_cost_, steps_};
    }
    const NodeLabel* end_label = forward_labels.find(target_);
    const double forward_cost = end_label != nullptr ? end_label->dist : kUnreached;
    if (forward_cost < kUnreached) {
      common::log::info(
          kLogTarget,
          fmt::format("Forward search DID reach end node with cost={:.1f}, using forward-only path", forward_cost));
      if (!forward_path_to(forward_labels, target_, source_, graph_node_count_, path)) {
        return common::unexpected(RouteFindError::no_route());
      }
      return RouteResult{in_graph_numbering(std::move(path)), forward_cost, steps_};
    }
    if (step_limit) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    return common::unexpected(RouteFindError::no_route());
  }

  std::vector<std::uint32_t> in_graph_numbering(std::vector<std::uint32_t> path) const {
    for (std::uint32_t& v : path) v = network_.to_graph(v);
    return path;
  }

  const Network& network_;
  const PrivateIsland& start_island_;
  const PrivateIsland& end_island_;
  const std::uint32_t graph_node_count_;  // bounds the parent walks
  const SearchSide<Network, kForward> forward_;
  const SearchSide<Network, kBackward> backward_;
  const std::uint32_t source_;  // the start, numbered as the network numbers its nodes
  const std::uint32_t target_;  // the end, likewise

  double best_meeting_cost_ = kUnreached;
  std::uint64_t best_meeting_order_ = kUnreachedOrder;  // key_order(best_meeting_cost_)
  std::uint32_t meeting_node_ = kNoNode;                // kNoNode until the sides meet
  std::uint64_t steps_ = 0;
  std::uint64_t first_meeting_step_ = 0;
};

template <typename Network>
RouteOutcome bidirectional_over(const Network& network, const graph::MappedGraph& graph, std::uint32_t start,
                                std::uint32_t end, const routing::RoutingProfile& profile, std::uint64_t max_steps) {
  detail::PooledWorkspace<BidirectionalWorkspace> workspace;
  workspace->start_island.compute(graph, start);
  workspace->end_island.compute(graph, end);
  workspace->prepare(graph.node_count());
  return BidirectionalSearch<Network>(network, graph, profile, *workspace, start, end).run(max_steps);
}

}  // namespace

RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());
  if (const CostedAdjacency* rows = profile.costed_adjacency_for(graph)) {
    return bidirectional_over(CostedRowsNetwork(*rows, profile), graph, start, end, profile, max_steps);
  }
  return bidirectional_over(DecodedGraphNetwork(graph, profile), graph, start, end, profile, max_steps);
}

}  // namespace search
