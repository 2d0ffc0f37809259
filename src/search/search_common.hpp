#pragma once

// Pieces the three route searches share: the lower bound (and the bounds a
// search over states has taken), the access rule, the usable-cost test and
// the priority order of keys.

#include <cmath>
#include <cstdint>
#include <limits>

#include "graph/graph.hpp"
#include "routing/profile.hpp"
#include "search/distance.hpp"
#include "search/paged_labels.hpp"
#include "search/router.hpp"

namespace search {

// Private roads (access 1 to 3): usable anywhere, but away from the two ends
// of a trip they count this many times their cost, so that a route crosses
// them only where no public road will do.
inline constexpr double kPrivateRoadCostFactor = 10.0;

inline bool is_private_road(std::uint8_t access) {
  return access >= 1 && access <= 3;
}

}  // namespace search

namespace search::detail {

inline constexpr double kUnreached = std::numeric_limits<double>::max();
inline constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint32_t kNoEdge = std::numeric_limits<std::uint32_t>::max();

// Priority order of search keys: ascending, with NaN after every number and
// all NaNs equivalent, so that heaps keep a strict weak ordering whatever a
// damaged graph feeds them.
inline bool key_less(double a, double b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

// An edge cost a search may use. At or above f32 max the edge is impassable.
// A negative cost only comes from a damaged length record; it would let the
// searches without a closed set improve states for ever around a cycle and
// could bend parent links into loops, so such an edge is treated as
// impassable too. A NaN cost could never pass a strict less-than acceptance
// test, so dropping it here changes nothing but saves the work.
inline bool usable_cost(float c) {
  return c >= 0.0f && c < routing::kImpassable;
}

// The access rule: false drops the edge; otherwise `penalty` is what the edge
// adds on top of its cost (private roads count ten times their cost away from
// the two ends of the trip).
inline bool access_allows(std::uint8_t access, float cost, const PrivateIsland& start_island,
                          const PrivateIsland& end_island, std::uint32_t from, std::uint32_t to, double& penalty) {
  if (is_private_road(access)) {
    penalty = edge_is_terminus(start_island, end_island, from, to)
                  ? 0.0
                  : (kPrivateRoadCostFactor - 1.0) * static_cast<double>(cost);
    return true;
  }
  switch (access) {
    case 0: penalty = 0.0; return true;
    case 4: penalty = 0.0; return edge_is_terminus(start_island, end_island, from, to);
    default: return false;
  }
}

// Lower bound of the cost from a node to a fixed target node.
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

  // A node without usable coordinates (NaN in a damaged file) gets the bound
  // 0: still a lower bound, so the search stays exact, where a NaN key would
  // leave the node's queue position undefined.
  double operator()(std::uint32_t node) const {
    const auto [lat, lon] = graph_.node_lat_lon(node);
    return at(lat, lon);
  }
  // The same for a node at this position (degrees, as the graph file holds it).
  double at(float lat, float lon) const { return at(lat, lon, common::cos_of_lat(lat)); }
  // The same with common::cos_of_lat(lat) known.
  double at(float lat, float lon, double cos_lat) const {
    const double h = bound(lat, lon, cos_lat);
    return std::isnan(h) ? 0.0 : h;
  }

 private:
  double bound(float lat, float lon, double cos_lat) const {
    const double d = from_target_.to(lat, lon, cos_lat);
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

// The lower bound of each node a search reaches, taken once: the searches
// over states reach a node in as many states as it has in-edges or previous
// nodes, and they all share it. The bounds sit in pages by node.
class NodeBounds {
 public:
  // What a workspace keeps between searches.
  static constexpr std::size_t kKeepBytes = std::size_t{2} << 20;

  // Ready for nodes below `node_count`, all bounds still to take.
  void prepare(std::uint32_t node_count) { pages_.prepare(node_count); }
  // Forgets the bounds, and keeps some pages for the next search.
  void clear() { pages_.clear_and_trim(kKeepBytes); }

  // lower_bound(v), for v below the node count prepared for.
  double at(const LowerBound& lower_bound, std::uint32_t v) {
    Bound& bound = pages_.at(v);
    // A bound is never NaN (LowerBound), so NaN marks one not yet taken.
    if (std::isnan(bound.value)) bound.value = lower_bound(v);
    return bound.value;
  }

 private:
  struct Bound {
    double value = std::numeric_limits<double>::quiet_NaN();
  };
  PagedLabels<Bound> pages_;
};

}  // namespace search::detail
