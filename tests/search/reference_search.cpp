#include "reference_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/geo.hpp"
#include "common/log.hpp"

namespace reference {

namespace {

using search::PrivateIsland;
using search::RouteFindError;
using search::RouteOutcome;
using search::RouteResult;

constexpr const char* kLogTarget = "quarvel_routing::router";
constexpr std::uint64_t kPostMeetingExpansions = 1'200'000;

constexpr double kUnreached = std::numeric_limits<double>::max();
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// Ascending, NaN after every number and all NaNs equivalent.
bool key_less(double a, double b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

// At or above f32 max the edge is impassable; negative and NaN costs are dropped too.
bool usable_cost(float c) {
  return c >= 0.0f && c < routing::kImpassable;
}

// False drops the edge; otherwise `penalty` is what the edge adds on top of
// its cost (private roads count ten times their cost away from the two ends).
bool access_allows(std::uint8_t access, float cost, const PrivateIsland& start_island, const PrivateIsland& end_island,
                   std::uint32_t from, std::uint32_t to, double& penalty) {
  switch (access) {
    case 0: penalty = 0.0; return true;
    case 1:
    case 2:
    case 3:
      penalty = search::edge_is_terminus(start_island, end_island, from, to) ? 0.0 : 9.0 * static_cast<double>(cost);
      return true;
    case 4: penalty = 0.0; return search::edge_is_terminus(start_island, end_island, from, to);
    default: return false;
  }
}

// Great-circle distance from one fixed point, with that point's cosine taken
// once, in the operation order of common::haversine_m.
class HaversineFrom {
 public:
  HaversineFrom(double lat_deg, double lon_deg)
      : lat_deg_(lat_deg), lon_deg_(lon_deg), cos_phi_(std::cos(lat_deg * kDegToRad)) {}

  double to(double lat_deg, double lon_deg) const {
    const double s_phi = std::sin((lat_deg - lat_deg_) * kDegToRad / 2.0);
    const double s_lambda = std::sin((lon_deg - lon_deg_) * kDegToRad / 2.0);
    const double h = s_phi * s_phi + cos_phi_ * std::cos(lat_deg * kDegToRad) * s_lambda * s_lambda;
    return 2.0 * common::kEarthRadiusM * std::asin(std::sqrt(h));
  }

 private:
  static constexpr double kDegToRad = 0.017453292519943295;
  double lat_deg_;
  double lon_deg_;
  double cos_phi_;
};

// Lower bound of the cost from a node to a fixed target node; 0 for a node
// without usable coordinates.
class LowerBound {
 public:
  LowerBound(const graph::MappedGraph& graph, const routing::RoutingProfile& profile, std::uint32_t target)
      : graph_(graph), from_target_(target_position(graph, target)) {
    if (const routing::EvProfile* ev = profile.ev()) {
      kind_ = Kind::Ev;
      ev_base_factor_ = static_cast<double>(ev->base_consumption_wh_per_km) * 0.08;
      ev_time_weight_ = ev->time_weight;
      ev_speed_ms_ = static_cast<double>(ev->max_speed_kmh) / 3.6;
    } else if (profile.car()->shortest) {
      kind_ = Kind::Distance;
    } else {
      kind_ = Kind::Time;
      car_speed_ms_ = profile.car()->max_speed_ms();
    }
  }

  double operator()(std::uint32_t node) const {
    const double h = bound(node);
    return std::isnan(h) ? 0.0 : h;
  }

 private:
  double bound(std::uint32_t node) const {
    const auto [lat, lon] = graph_.node_lat_lon(node);
    const double d = from_target_.to(lat, lon);
    switch (kind_) {
      case Kind::Ev: return d * ev_base_factor_ / 1000.0 + d * ev_time_weight_ / ev_speed_ms_;
      case Kind::Distance: return d;
      case Kind::Time: return d / car_speed_ms_;
    }
    return d;
  }

  enum class Kind { Ev, Distance, Time };

  static HaversineFrom target_position(const graph::MappedGraph& graph, std::uint32_t target) {
    const auto [lat, lon] = graph.node_lat_lon(target);
    return HaversineFrom(lat, lon);
  }

  const graph::MappedGraph& graph_;
  HaversineFrom from_target_;
  Kind kind_ = Kind::Distance;
  double ev_base_factor_ = 0.0;
  double ev_time_weight_ = 0.0;
  double ev_speed_ms_ = 1.0;
  double car_speed_ms_ = 1.0;
};

struct Label {
  double dist = kUnreached;
  std::uint32_t parent = kNoNode;
  bool closed = false;
};

struct QueueEntry {
  double key;
  std::uint32_t node;
};

// std heap functions keep the greatest element on top; invert for a min-heap.
bool queue_after(const QueueEntry& a, const QueueEntry& b) {
  return key_less(b.key, a.key);
}

// One direction's labels (one per node, fresh for every call) and queue.
class Direction {
 public:
  explicit Direction(std::uint32_t n) : labels_(n) {}

  Label& at(std::uint32_t v) { return labels_[v]; }
  double dist(std::uint32_t v) { return at(v).dist; }
  bool closed(std::uint32_t v) { return at(v).closed; }
  void close(std::uint32_t v) { at(v).closed = true; }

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

 private:
  std::vector<Label> labels_;
  std::vector<QueueEntry> queue_;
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
    if (out.size() >= n) return false;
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
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());

  const PrivateIsland start_island = search::private_island_from(graph, start);
  const PrivateIsland end_island = search::private_island_from(graph, end);
  Direction fwd(n);
  Direction bwd(n);

  const LowerBound to_end(graph, profile, end);
  const LowerBound to_start(graph, profile, start);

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

    // The edge always runs from `from` to `to`, whichever side is searching;
    // `next` is its far end seen from u.
    const auto relax = [&](const graph::EdgeView& edge, std::uint32_t from, std::uint32_t to, std::uint32_t next,
                           const LowerBound& bound) {
      const float c = profile.compute_cost_inline(edge);
      if (!usable_cost(c)) return;
      double penalty = 0.0;
      if (!access_allows(edge.access, c, start_island, end_island, from, to, penalty)) return;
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
      return common::unexpected(RouteFindError::no_route());
    }
    return RouteResult{std::move(path), mu, steps};
  }
  const double forward_cost = fwd.dist(end);
  if (forward_cost < kUnreached) {
    common::log::info(
        kLogTarget,
        fmt::format("Forward search DID reach end node with cost={:.1f}, using forward-only path", forward_cost));
    if (!forward_path_to(fwd, end, start, n, path)) return common::unexpected(RouteFindError::no_route());
    return RouteResult{std::move(path), forward_cost, steps};
  }
  if (step_limit) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
  return common::unexpected(RouteFindError::no_route());
}

}  // namespace reference
