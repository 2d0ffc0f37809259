#include "search/router.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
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

// Per-node label of one direction. Labels from an earlier query are told
// apart by their generation, so a query never clears the whole array.
struct Label {
  double dist = kUnreached;
  std::uint32_t parent = kNoNode;
  std::uint32_t stamp = 0;  // generation << 1 | closed
};

struct QueueEntry {
  double key;
  std::uint32_t node;
};

// std heap functions keep the greatest element on top; invert for a min-heap.
bool queue_after(const QueueEntry& a, const QueueEntry& b) {
  return detail::key_less(b.key, a.key);
}

class Direction {
 public:
  void prepare(std::uint32_t n, std::uint32_t generation) {
    if (labels_.size() != n) labels_.assign(n, Label{});
    generation_ = generation;
    queue_.clear();
  }
  void reset_stamps() {
    for (Label& l : labels_) l.stamp = 0;
  }

  Label& at(std::uint32_t v) {
    Label& l = labels_[v];
    if ((l.stamp >> 1) != generation_) l = Label{kUnreached, kNoNode, generation_ << 1};
    return l;
  }
  double dist(std::uint32_t v) { return at(v).dist; }
  bool closed(std::uint32_t v) { return (at(v).stamp & 1u) != 0; }
  void close(std::uint32_t v) { at(v).stamp |= 1u; }

  bool empty() const { return queue_.empty(); }
  double top() const { return queue_.empty() ? kUnreached : queue_.front().key; }
  void push(double key, std::uint32_t node) {
    queue_.push_back({key, node});
    std::push_heap(queue_.begin(), queue_.end(), queue_after);
  }
  std::uint32_t pop() {
    std::pop_heap(queue_.begin(), queue_.end(), queue_after);
    const std::uint32_t node = queue_.back().node;
    queue_.pop_back();
    return node;
  }
  std::size_t memory_bytes() const {
    return labels_.capacity() * sizeof(Label) + queue_.capacity() * sizeof(QueueEntry);
  }

 private:
  std::vector<Label> labels_;
  std::vector<QueueEntry> queue_;
  std::uint32_t generation_ = 0;
};

struct BidirectionalWorkspace {
  Direction forward;
  Direction backward;
  PrivateIsland start_island;
  PrivateIsland end_island;
  std::uint32_t generation = 0;

  void prepare(std::uint32_t n) {
    // 31 bits of generation; after a wrap-around old stamps could match again.
    generation = (generation + 1) & 0x7fffffffu;
    if (generation == 0) {
      forward.reset_stamps();
      backward.reset_stamps();
      generation = 1;
    }
    forward.prepare(n, generation);
    backward.prepare(n, generation);
  }
};

// Appends the parent chain from `from` on (excluding `from`) until a node
// without parent; false when the chain is longer than any simple path.
bool append_parent_chain(Direction& dir, std::uint32_t from, std::uint32_t n, std::vector<std::uint32_t>& out) {
  std::uint32_t x = dir.at(from).parent;
  std::size_t walked = 0;
  while (x != kNoNode) {
    if (++walked > n) return false;
    out.push_back(x);
    x = dir.at(x).parent;
  }
  return true;
}

// The forward chain from `from` back to `start`, start first; false when it
// breaks off or loops.
bool forward_path_to(Direction& forward, std::uint32_t from, std::uint32_t start, std::uint32_t n,
                     std::vector<std::uint32_t>& out) {
  out.clear();
  std::uint32_t x = from;
  while (true) {
    if (out.size() >= n) return false;  // longer than any simple path: the links loop
    out.push_back(x);
    if (x == start) break;
    x = forward.at(x).parent;
    if (x == kNoNode) return false;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

}  // namespace

RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return std::unexpected(RouteFindError::no_route());

  detail::WorkspaceLease<BidirectionalWorkspace> ws;
  ws->start_island.compute(graph, start);
  ws->end_island.compute(graph, end);
  const PrivateIsland& start_island = ws->start_island;
  const PrivateIsland& end_island = ws->end_island;
  ws->prepare(n);
  Direction& fwd = ws->forward;
  Direction& bwd = ws->backward;

  const detail::LowerBound to_end(graph, profile, end);
  const detail::LowerBound to_start(graph, profile, start);

  fwd.at(start).dist = 0.0;
  fwd.push(to_end(start), start);
  bwd.at(end).dist = 0.0;
  bwd.push(to_start(end), end);

  double mu = kUnreached;
  std::uint32_t meeting = kNoNode;
  std::uint64_t steps = 0;
  std::uint64_t first_meeting_step = 0;
  bool met = false;
  bool step_limit = false;

  while (true) {
    if (fwd.empty() && bwd.empty()) break;
    if (steps >= max_steps) {
      common::log::info(kLogTarget, fmt::format("Route search hit step limit ({} steps)", max_steps));
      step_limit = true;
      break;
    }
    const double ftop = fwd.top();
    const double btop = bwd.top();
    if (mu <= btop && mu < kUnreached && mu <= ftop) break;
    if (met && steps - first_meeting_step > kPostMeetingExpansions) {
      common::log::info(kLogTarget, fmt::format("Bidirectional A*: stopping after {} post-meeting expansions (best "
                                                "cost {:.1f})",
                                                kPostMeetingExpansions, mu));
      break;
    }
    bool forward = bwd.empty() || ftop <= btop;
    // A top key of f64 max or more on the backward side would send an empty
    // forward side to be expanded; it has nothing to give, so take the other.
    if (forward && fwd.empty()) forward = false;

    Direction& self = forward ? fwd : bwd;
    Direction& other = forward ? bwd : fwd;
    const std::uint32_t u = self.pop();
    ++steps;
    if (self.closed(u)) continue;
    self.close(u);
    const double du = self.dist(u);
    const double other_du = other.dist(u);
    if (other_du < kUnreached && du + other_du < mu) {
      if (mu == kUnreached) {
        first_meeting_step = steps;
        met = true;
      }
      mu = du + other_du;
      meeting = u;
    }

    // Offers `next`, the far end of `edge` seen from u, a label on this side.
    // The edge always runs from `from` to `to`, whichever side is searching.
    // Inlined by force: this is the innermost loop of the search.
    const auto relax = [&](const graph::EdgeView& edge, std::uint32_t from, std::uint32_t to, std::uint32_t next,
                           const detail::LowerBound& bound) __attribute__((always_inline)) {
      const float c = profile.compute_cost_inline(edge);
      if (!detail::usable_cost(c)) return;
      double penalty = 0.0;
      if (!detail::access_allows(edge.access, c, start_island, end_island, from, to, penalty)) return;
      const double g = penalty + (du + static_cast<double>(c));
      Label& label = self.at(next);
      if (g < label.dist) {
        label.dist = g;
        label.parent = u;
        self.push(g + bound(next), next);
      }
    };
    if (forward) {
      for (const std::uint32_t e : graph.out_edge_range(u)) {
        const graph::EdgeView edge = graph.edge(e);
        const std::uint32_t v = edge.target;
        if (v >= n) continue;
        relax(edge, u, v, v, to_end);
      }
    } else {
      for (const graph::InEdge in : graph.reverse_row(u)) {
        const std::uint32_t s = in.source;
        if (s >= n) continue;
        relax(graph.edge(in.edge), s, u, s, to_start);
      }
    }
  }

  std::vector<std::uint32_t> path;
  if (meeting != kNoNode && mu < kUnreached) {
    if (!forward_path_to(fwd, meeting, start, n, path) || !append_parent_chain(bwd, meeting, n, path) ||
        path.front() != start || path.back() != end) {
      return std::unexpected(RouteFindError::no_route());
    }
    return RouteResult{std::move(path), mu, steps};
  }
  const double forward_cost = fwd.dist(end);
  if (forward_cost < kUnreached) {
    common::log::info(
        kLogTarget,
        fmt::format("Forward search DID reach end node with cost={:.1f}, using forward-only path", forward_cost));
    if (!forward_path_to(fwd, end, start, n, path)) return std::unexpected(RouteFindError::no_route());
    return RouteResult{std::move(path), forward_cost, steps};
  }
  if (step_limit) return std::unexpected(RouteFindError::step_budget_exceeded(max_steps));
  return std::unexpected(RouteFindError::no_route());
}

RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
  if (start >= graph.node_count() || end >= graph.node_count()) return std::unexpected(RouteFindError::no_route());
  if (!graph.restriction_pairs().empty()) {
    return find_route_edge_based(graph, start, end, profile, max_steps, approach_osm_id);
  }
  if (!graph.restriction_triples().empty()) {
    return find_route_triple_restricted(graph, start, end, profile, max_steps, approach_osm_id);
  }
  return find_route_bidirectional(graph, start, end, profile, max_steps);
}

}  // namespace search
