#pragma once

// Nearest-node search over the road graph's spatial grid.
//
// The query's own cell is scanned first; when its best admissible node lies
// closer than the cell boundary nothing outside can beat it. Otherwise cells
// are taken best-first by a lower bound of their distance until no unscanned
// cell can hold a closer node or every bound exceeds the radius.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "graph/graph.hpp"
#include "graph/grid_subset.hpp"

namespace search {

// A non-owning reference to a node predicate, so that the search itself is
// compiled once while callers pass any lambda.
class NodeFilterRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, NodeFilterRef>) NodeFilterRef(F& f)  // NOLINT: implicit on purpose
      : object_(static_cast<const void*>(&f)), call_([](const void* o, std::uint32_t node) -> bool {
          return (*static_cast<F*>(const_cast<void*>(o)))(node);
        }) {}

  bool operator()(std::uint32_t node) const { return call_(object_, node); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::uint32_t);
};

// A node and its distance in metres.
using NearestCandidate = std::optional<std::pair<std::uint32_t, double>>;

// Distance in metres from (lat, lon) to the nearest side of the rectangle
// spanned by the two latitude and the two longitude bounds (in either order).
double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_a, double lat_b, double lon_a,
                                            double lon_b);

namespace detail {
NearestCandidate find_nearest(const graph::MappedGraph& graph, NodeFilterRef filter, double lat, double lon,
                              double max_radius_m);
}  // namespace detail

// Closest node passing `filter` within `max_radius_m` metres, with its
// distance; among nodes at equal distance the one met first wins. A query
// outside the grid finds nothing.
template <typename Filter>
requires(!std::is_same_v<std::remove_cvref_t<Filter>, graph::GridSubset>) NearestCandidate
    find_nearest(const graph::MappedGraph& graph, Filter&& filter, double lat, double lon, double max_radius_m) {
  return detail::find_nearest(graph, NodeFilterRef(filter), lat, lon, max_radius_m);
}

// The same search among the nodes of `subset` (built from this graph; none
// otherwise): what find_nearest answers with a filter that passes exactly
// those nodes, ties included, without testing the others.
NearestCandidate find_nearest(const graph::MappedGraph& graph, const graph::GridSubset& subset, double lat, double lon,
                              double max_radius_m);

}  // namespace search
