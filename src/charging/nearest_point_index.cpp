/*
 * Answers nearest-point and any-within queries by great-circle distance over a fixed set of
 * points, using a kd-tree over their unit vectors. The constructor turns each kept point into a 3D
 * unit vector, and build splits ranges recursively at the median of the widest box axis into a
 * flat node vector. run sets a chord bound from the limit and descends from the root, visiting the
 * nearer child first. Each strictly nearer hit shrinks the bound to its own chord, and only points
 * inside the bound are measured with haversine_m, which alone decides the answer.
 */
#include "charging/nearest_point_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/geo.hpp"

namespace charging {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
// Ranges of at most this many points become leaves; larger ranges are split in two.
constexpr std::size_t kLeafSize = 8;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The chord on the unit sphere below which a point may lie at `distance_m`
// or less, generously widened: the chord and the haversine formula round
// differently (near-antipodal haversine values lose up to ~0.1 m), and a
// point pruned wrongly would change which node a charger attaches to.
double chord_bound(double distance_m) {
  if (!(distance_m < kInf)) return kInf;
  const double angle = std::max(distance_m, 0.0) / common::kEarthRadiusM;
  // A distance of half the circumference or more maps to the full diameter 2, the largest chord
  // possible.
  const double chord = angle >= std::numbers::pi ? 2.0 : 2.0 * std::sin(angle / 2.0);
  return chord * (1.0 + 1e-9) + 1e-7;  // 1e-7 of the radius is about 0.6 m
}

void unit_vector(double lat_deg, double lon_deg, double out[3]) {
  const double phi = lat_deg * kDegToRad;
  const double lambda = lon_deg * kDegToRad;
  out[0] = std::cos(phi) * std::cos(lambda);
  out[1] = std::cos(phi) * std::sin(lambda);
  out[2] = std::sin(phi);
}

}  // namespace

NearestPointIndex::NearestPointIndex(std::span<const double> lat_deg, std::span<const double> lon_deg,
                                     std::size_t step) {
  if (step == 0) step = 1;
  const std::size_t n = std::min(lat_deg.size(), lon_deg.size());
  // Capacity for every step-th point: n = 100 with step 10 needs at most 10 slots, plus one spare.
  points_.reserve(n / step + 1);
  for (std::size_t i = 0; i < n; i += step) {
    if (!std::isfinite(lat_deg[i]) || !std::isfinite(lon_deg[i])) continue;
    Point p{};
    unit_vector(lat_deg[i], lon_deg[i], p.xyz);
    p.lat_deg = lat_deg[i];
    p.lon_deg = lon_deg[i];
    p.index = i;
    points_.push_back(p);
  }
  // With no finite point no tree is built, and an empty nodes_ makes every query answer nothing.
  if (points_.empty()) return;
  nodes_.reserve(2 * (points_.size() / kLeafSize) + 1);
  build(0, points_.size());
}

std::uint32_t NearestPointIndex::build(std::size_t begin, std::size_t end) {
  // The slot is taken before the children are built, so the root is node 0 and every child index
  // is above 0; this is what lets left == 0 mark a leaf.
  const auto self = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(Node{});
  Node node{};
  for (int a = 0; a < 3; ++a) {
    node.lo[a] = kInf;
    node.hi[a] = -kInf;
  }
  for (std::size_t i = begin; i < end; ++i) {
    for (int a = 0; a < 3; ++a) {
      node.lo[a] = std::min(node.lo[a], points_[i].xyz[a]);
      node.hi[a] = std::max(node.hi[a], points_[i].xyz[a]);
    }
  }
  node.begin = begin;
  node.end = end;
  // A range of up to 8 points stays a leaf, keeping left and right at 0 from Node{}.
  if (end - begin > kLeafSize) {
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (node.hi[a] - node.lo[a] > node.hi[axis] - node.lo[axis]) axis = a;
    }
    const std::size_t mid = begin + (end - begin) / 2;
    // This places the median on the chosen axis at mid, with no larger value before it and no
    // smaller after it. 20 points split into 10 and 10, then each into leaves of 5 and 5.
    std::nth_element(points_.begin() + static_cast<std::ptrdiff_t>(begin),
                     points_.begin() + static_cast<std::ptrdiff_t>(mid),
                     points_.begin() + static_cast<std::ptrdiff_t>(end),
                     [axis](const Point& x, const Point& y) { return x.xyz[axis] < y.xyz[axis]; });
    node.left = build(begin, mid);
    node.right = build(mid, end);
  }
  // The node is written back by index because the children's push_back calls may reallocate
  // nodes_.
  nodes_[self] = node;
  return self;
}

std::optional<NearestPointIndex::Hit> NearestPointIndex::nearest(double lat_deg, double lon_deg, double limit_m) const {
  return run(lat_deg, lon_deg, limit_m, false);
}

bool NearestPointIndex::any_within(double lat_deg, double lon_deg, double limit_m) const {
  return run(lat_deg, lon_deg, limit_m, true).has_value();
}

std::optional<NearestPointIndex::Hit> NearestPointIndex::run(double lat_deg, double lon_deg, double limit_m,
                                                             bool first_is_enough) const {
  // A query position that is not finite is at no number's distance from anything.
  if (nodes_.empty() || !std::isfinite(lat_deg) || !std::isfinite(lon_deg) || limit_m < 0.0) return std::nullopt;
  Query query{.lat_deg = lat_deg, .lon_deg = lon_deg, .limit_m = limit_m, .first_is_enough = first_is_enough};
  unit_vector(lat_deg, lon_deg, query.xyz);
  // Points beyond this chord cannot lie within limit_m, so they are skipped before haversine is
  // computed.
  const double bound = chord_bound(limit_m);
  query.bound2 = bound * bound;
  search(0, query);
  return query.best;
}

void NearestPointIndex::search(std::uint32_t at, Query& query) const {
  const auto box_distance2 = [&query](const Node& node) {
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double d = std::max({node.lo[a] - query.xyz[a], query.xyz[a] - node.hi[a], 0.0});
      d2 += d * d;
    }
    return d2;
  };
  const Node& node = nodes_[at];
  // any_within stops once it has a hit. A box whose closest chord exceeds the bound cannot hold a
  // winner.
  if ((query.first_is_enough && query.best) || box_distance2(node) > query.bound2) return;
  if (node.left == 0) {
    for (std::size_t i = node.begin; i < node.end; ++i) {
      const Point& p = points_[i];
      const double dx = p.xyz[0] - query.xyz[0], dy = p.xyz[1] - query.xyz[1], dz = p.xyz[2] - query.xyz[2];
      // This cheap chord test filters points before the costlier haversine_m.
      if (dx * dx + dy * dy + dz * dz > query.bound2) continue;
      const double d = common::haversine_m(query.lat_deg, query.lon_deg, p.lat_deg, p.lon_deg);
      // The same acceptance as a scan from "the largest finite distance" with a strict rule.
      if (!(d <= query.limit_m && d < std::numeric_limits<double>::max())) continue;
      auto& best = query.best;
      // Equal distances go to the smaller index, so the tree's visiting order never changes the
      // answer.
      if (!best || d < best->distance_m || (d == best->distance_m && p.index < best->index)) {
        // The bound only shrinks on a strictly smaller distance. Other points at the same distance
        // but with smaller indices therefore stay inside it and are still measured.
        if (!best || d < best->distance_m) {
          const double bound = chord_bound(d);
          query.bound2 = bound * bound;
        }
        best = Hit{.index = p.index, .distance_m = d};
        if (query.first_is_enough) return;
      }
    }
    return;
  }
  // Searching the nearer child first tightens the bound early, so the farther child is pruned more
  // often.
  const bool left_first = box_distance2(nodes_[node.left]) <= box_distance2(nodes_[node.right]);
  search(left_first ? node.left : node.right, query);
  search(left_first ? node.right : node.left, query);
}

}  // namespace charging
