#pragma once

// Exact nearest-point queries by great-circle distance over a fixed set of
// points, so that relating tens of thousands of chargers to a route of
// hundreds of thousands of nodes costs a logarithmic search per charger
// rather than a scan of the route.
//
// "Nearest" means exactly what a scan in index order with a strictly-smaller
// rule finds: the smallest common::haversine_m value, the smallest index on
// equal values, and never a point whose distance is not a number. The tree
// only prunes with a bound on the straight-line (chord) distance between unit
// vectors, widened by a margin far above the rounding error of either
// formula; every point that could win is measured with haversine_m itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace charging {

class NearestPointIndex {
 public:
  struct Hit {
    std::size_t index = 0;
    double distance_m = 0.0;
  };

  NearestPointIndex() = default;
  // Indexes the points 0, step, 2 x step, ... of the two coordinate arrays
  // (degrees, same length). Points with a coordinate that is not finite are
  // left out: their distance to anything is not a number. A step of 0 counts as 1.
  NearestPointIndex(std::span<const double> lat_deg, std::span<const double> lon_deg, std::size_t step);

  // The nearest indexed point whose distance is at most `limit_m`, or nothing.
  std::optional<Hit> nearest(double lat_deg, double lon_deg, double limit_m) const;
  // Whether some indexed point lies at most `limit_m` away; stops at the first found.
  bool any_within(double lat_deg, double lon_deg, double limit_m) const;

 private:
  struct Point {
    double xyz[3];
    double lat_deg;
    double lon_deg;
    std::size_t index;
  };
  struct Node {
    double lo[3];
    double hi[3];
    std::size_t begin;  // points of a leaf
    std::size_t end;
    std::uint32_t left;  // children of an inner node; 0 for a leaf (the root is never a child)
    std::uint32_t right;
  };

  struct Query {
    double lat_deg = 0.0;
    double lon_deg = 0.0;
    double limit_m = 0.0;
    double xyz[3] = {};
    double bound2 = 0.0;  // squared chord beyond which nothing can win any more
    bool first_is_enough = false;
    std::optional<Hit> best = std::nullopt;
  };

  std::optional<Hit> run(double lat_deg, double lon_deg, double limit_m, bool first_is_enough) const;

  std::uint32_t build(std::size_t begin, std::size_t end);
  void search(std::uint32_t node, Query& query) const;

  std::vector<Point> points_;
  std::vector<Node> nodes_;
};

}  // namespace charging
