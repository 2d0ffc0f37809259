#include "charging/charger_projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/geo.hpp"
#include "graph_writer/graph_writer.hpp"
#include "support/graph_builder.hpp"

// Expected distances come from an independent Python calculation: haversine on
// a sphere of 6,371,000 m over the single-precision node coordinates
// (struct.pack('f', x)), cumulative sums along the path, and a literal
// transcription of the sampled nearest-node rule. The script's figures are
// quoted beside each fixture.

namespace {

using charging::RouteStation;
using store::ChargerRecord;
using store::ConnectorOffer;

using test_support::kMotorway;
using test_support::kResidential;
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kEarthRadiusM = 6'371'000.0;
// 50 m of latitude: degrees(50 / 6371000).
constexpr double kNorth50Deg = 0.0004496608029593653;

// A graph file stores an edge's length to the decimetre, and no edge of these
// fixtures is shorter than 50 m: a distance along a path lies within 5 cm per
// 50 m of its straight-line figure.
double road_tolerance_m(double straight_line_m) {
  return 0.05 * std::ceil(straight_line_m / 50.0) + 1e-6;
}

// --- fixtures ---------------------------------------------------------------

// Nodes and edges in any order; written with every node in the main
// component, so that snapping depends on road classes alone.
struct TestGraph {
  test_support::GraphBuilder b;

  std::uint32_t node(float lat, float lon) { return b.node(lat, lon); }
  // Edges are as long as the straight line between their nodes, so that the
  // road metres along a path are the straight-line figures quoted below, to
  // the decimetre each edge's length is stored in (road_tolerance_m).
  void one_way(std::uint32_t from, std::uint32_t to, test_support::EdgeOptions options = {}) {
    b.edge(from, to, chord_m(from, to), options);
  }
  void two_way(std::uint32_t from, std::uint32_t to, std::uint8_t road_class = kResidential) {
    b.two_way(from, to, chord_m(from, to), {.road_class = road_class});
  }
  double chord_m(std::uint32_t from, std::uint32_t to) const {
    const auto& a = b.spec.nodes[from];
    const auto& c = b.spec.nodes[to];
    return common::haversine_m(a.lat, a.lon, c.lat, c.lon);
  }
  // A straight road of `count` nodes along latitude `lat`, `spacing_deg` apart from `lon0`.
  std::vector<std::uint32_t> line(float lat, double lon0, double spacing_deg, std::uint32_t count,
                                  std::uint8_t road_class = kResidential) {
    std::vector<std::uint32_t> path;
    for (std::uint32_t i = 0; i < count; ++i) {
      path.push_back(node(lat, static_cast<float>(lon0 + spacing_deg * i)));
      if (i > 0) two_way(path[i - 1], path[i], road_class);
    }
    return path;
  }
  // A short local road (two nodes, both ways) starting at the given point.
  void local_road_at(float lat, float lon) {
    const std::uint32_t from = node(lat, lon);
    const std::uint32_t to = node(lat, lon + 0.0001f);
    two_way(from, to);
  }
  graph::MappedGraph open() {
    graph_writer::GraphSpec& spec = b.spec;
    spec.main_component = std::vector<std::uint8_t>(spec.nodes.size(), 1);
    // The nearest-node grid reaches 0.05 degrees beyond the nodes, so that
    // chargers off the road still find the nodes around them.
    float min_lat = spec.nodes[0].lat, max_lat = min_lat, min_lon = spec.nodes[0].lon, max_lon = min_lon;
    for (const auto& n : spec.nodes) {
      min_lat = std::min(min_lat, n.lat);
      max_lat = std::max(max_lat, n.lat);
      min_lon = std::min(min_lon, n.lon);
      max_lon = std::max(max_lon, n.lon);
    }
    constexpr float kCell = 0.01f, kMargin = 0.05f;
    spec.grid = graph_writer::GridSpec{
        .cell_size_deg = kCell,
        .lat0 = min_lat - kMargin,
        .lon0 = min_lon - kMargin,
        .rows = static_cast<std::uint32_t>((max_lat - min_lat + 2 * kMargin) / kCell) + 1,
        .cols = static_cast<std::uint32_t>((max_lon - min_lon + 2 * kMargin) / kCell) + 1,
    };
    return b.build();
  }
};

ChargerRecord charger(std::int64_t id, double lat, double lon, float kw = 50.0f, std::string plug = "ccs") {
  ChargerRecord c;
  c.id = id;
  c.lat = lat;
  c.lon = lon;
  c.connector_offers = {ConnectorOffer{.plug = std::move(plug), .count = 1, .power_kw = kw}};
  c.operator_ = "Op" + std::to_string(id);
  return c;
}

std::vector<std::int64_t> ids_of(const std::vector<RouteStation>& stations) {
  std::vector<std::int64_t> ids;
  for (const RouteStation& s : stations) ids.push_back(s.charger_id);
  return ids;
}

std::vector<RouteStation> project(const graph::MappedGraph& g, const std::vector<std::uint32_t>& path,
                                  const std::vector<ChargerRecord>& chargers, double corridor_m,
                                  const std::vector<std::string>& plugs = {}) {
  return charging::project_chargers_onto_route(g, path, chargers, plugs, std::nullopt, corridor_m);
}

// Eleven residential nodes on the equator at longitudes 0, 0.01, ..., 0.1 (1112 m apart).
// Python: cum[1] = 1111.9492415915845, cum[2] = 2223.898483183169, cum[4] = 4447.796966366338,
// cum[5] = 5559.746415074613, cum[6] = 6671.6954495495065, cum[7] = 7783.644898257782,
// cum[8] = 8895.593932732676; stride 1.
struct EquatorLine {
  TestGraph builder;
  std::vector<std::uint32_t> path;
  graph::MappedGraph graph;
  EquatorLine() : path(builder.line(0.0f, 0.0, 0.01, 11)), graph(builder.open()) {}
};

// --- stride and nearest path node ---------------------------------------------

TEST(PathGeometry, SamplingStride) {
  struct Case {
    double length_m;
    std::size_t nodes;
    std::size_t stride;
  };
  const Case cases[] = {
      {0.0, 2, 2},           // k at least 1
      {499.9, 10, 10},       // k = 0 -> 1
      {1000.0, 10, 5},       // k = 2
      {5448.5, 50, 5},       // k = 10
      {1000.0, 1, 1},        // 1 / 2 = 0, raised to 1
      {100000.0, 10, 1},     // k = 200 > nodes
      {1.0e6, 1000000, 50},  // 1,000,000 / 2000 = 500, lowered to 50
      {1.0e6, 60000, 30},    // 60,000 / 2000
      {kNotANumber, 7, 7},   // no length: k = 1
      {std::numeric_limits<double>::infinity(), 7, 1},
      {-5.0, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charging::sampling_stride(c.length_m, c.nodes), c.stride) << c.length_m << " m, " << c.nodes;
  }
}

// A route that goes out east and comes back 600 m further north, with a spike
// at node 2. In units of u = 0.0009 degrees (about 100 m), node (x, y):
//   0 (0,0) 1 (1,0) 2 (2,3) 3..10 (3..10, 0) 11..20 (9..0, 6).
// Python: length 2942.95 m, k = 5, stride 21 / 5 = 4, samples 0, 4, ..., 20.
// For P = (x 2.6, y 4.2): sample distances 494.3, 443.1, 684.6, 569.6, 228.2 (node 16),
// 316.5, so the window is 12..20 and the answer node 17 at 184.52999939798275 m,
// cum[17] = 2642.723776648746, although node 2 is nearer (134.27 m).
struct DoublingBack {
  TestGraph builder;
  std::vector<std::uint32_t> path;
  graph::MappedGraph graph;
  static constexpr double u = 0.0009;
  DoublingBack() : graph(build(builder, path)) {}
  static graph::MappedGraph build(TestGraph& b, std::vector<std::uint32_t>& path) {
    std::vector<std::pair<int, int>> xy = {{0, 0}, {1, 0}, {2, 3}};
    for (int x = 3; x <= 10; ++x) xy.push_back({x, 0});
    for (int i = 11; i <= 20; ++i) xy.push_back({20 - i, 6});
    for (const auto& [x, y] : xy) {
      path.push_back(b.node(static_cast<float>(y * u), static_cast<float>(x * u)));
      if (path.size() > 1) b.two_way(path[path.size() - 2], path.back());
    }
    return b.open();
  }
};

TEST(PathGeometry, NearestPathNodeFollowsTheSampledRule) {
  DoublingBack f;
  const charging::PathGeometry geometry = charging::build_path_geometry(f.graph, f.path);
  EXPECT_EQ(geometry.stride, 4u);
  const auto hit = charging::nearest_path_node(geometry, 4.2 * DoublingBack::u, 2.6 * DoublingBack::u);
  EXPECT_EQ(hit.index, 17u);
  EXPECT_NEAR(hit.distance_m, 184.52999939798275, 1e-6);
  EXPECT_NEAR(geometry.cum_m[17], 2642.723776648746, road_tolerance_m(2642.723776648746));
}

// The literal rule, as a scan, for comparison with the indexed search.
charging::PathNodeHit scan_nearest(const charging::PathGeometry& g, double lat, double lon) {
  charging::PathNodeHit best{.index = 0, .distance_m = std::numeric_limits<double>::max()};
  for (std::size_t i = 0; i < g.size(); i += g.stride) {
    const double d = common::haversine_m(lat, lon, g.lat_deg[i], g.lon_deg[i]);
    if (d < best.distance_m) best = {i, d};
  }
  const std::size_t lo = best.index >= g.stride ? best.index - g.stride : 0;
  const std::size_t hi = std::min(best.index + g.stride, g.size() - 1);
  for (std::size_t i = lo; i <= hi; ++i) {
    const double d = common::haversine_m(lat, lon, g.lat_deg[i], g.lon_deg[i]);
    if (d < best.distance_m) best = {i, d};
  }
  return best;
}

// Random walks on a coarse lattice (so that paths revisit nodes and many
// distances tie exactly), queried at lattice points and random points.
TEST(PathGeometry, IndexedSearchAgreesWithTheScan) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    TestGraph b;
    std::vector<std::uint32_t> lattice;
    const int side = 12;
    // Lattice steps from 5.5 m (stride 50) to 5.5 km (stride 1).
    const double steps[] = {0.00005, 0.0005, 0.002, 0.05};
    const double step = steps[trial % 4];
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        lattice.push_back(b.node(static_cast<float>(45.0 + y * step), static_cast<float>(x * step)));
    }
    std::vector<std::uint32_t> path;
    int x = 0, y = 0;
    const int length = 2 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < length; ++i) {
      path.push_back(lattice[y * side + x]);
      const int dir = static_cast<int>(rng() % 4);
      x = std::clamp(x + (dir == 0) - (dir == 1), 0, side - 1);
      y = std::clamp(y + (dir == 2) - (dir == 3), 0, side - 1);
    }
    const graph::MappedGraph g = b.open();
    const charging::PathGeometry geometry = charging::build_path_geometry(g, path);
    const charging::NearestPointIndex all(geometry.lat_deg, geometry.lon_deg, 1);
    std::uniform_real_distribution<double> coord(-0.5, side + 0.5);
    for (int q = 0; q < 200; ++q) {
      double qlat = 45.0 + coord(rng) * step, qlon = coord(rng) * step;
      if (q % 2 == 0) {  // on a lattice point or halfway between two
        qlat = 45.0 + static_cast<int>(rng() % side) * step;
        qlon = (static_cast<int>(rng() % (2 * side)) / 2.0) * step;
      }
      const auto want = scan_nearest(geometry, qlat, qlon);
      const auto got = charging::nearest_path_node(geometry, qlat, qlon);
      ASSERT_EQ(got.index, want.index) << "trial " << trial << " query " << q;
      ASSERT_EQ(got.distance_m, want.distance_m);

      // The whole-path index answers the first nearest node within a limit.
      const double limit = std::uniform_real_distribution<double>(0.0, 3.0 * step * 111000.0)(rng);
      std::optional<std::size_t> first;
      double first_m = limit;
      for (std::size_t i = 0; i < geometry.size(); ++i) {
        const double d = common::haversine_m(qlat, qlon, geometry.lat_deg[i], geometry.lon_deg[i]);
        if (d <= limit && (!first || d < first_m)) {
          first = i;
          first_m = d;
        }
      }
      const auto near = all.nearest(qlat, qlon, limit);
      ASSERT_EQ(near.has_value(), first.has_value()) << "trial " << trial << " query " << q;
      if (near) {
        EXPECT_EQ(near->index, *first);
      }
      EXPECT_EQ(all.any_within(qlat, qlon, limit), first.has_value());
    }
  }
}

// --- projection ----------------------------------------------------------------

TEST(Projection, NothingForAShortPathOrNoChargers) {
  EquatorLine f;
  const std::vector<ChargerRecord> one = {charger(1, kNorth50Deg, 0.0)};
  EXPECT_TRUE(project(f.graph, {}, one, 5000.0).empty());
  EXPECT_TRUE(project(f.graph, {f.path[0]}, one, 5000.0).empty());
  EXPECT_TRUE(project(f.graph, f.path, {}, 5000.0).empty());
  ASSERT_EQ(ids_of(project(f.graph, f.path, one, 5000.0)), std::vector<std::int64_t>{1});
}

TEST(Projection, CorridorWidthIsInclusive) {
  EquatorLine f;
  // Python: (0.009, 0.05) lies 1000.7543398010321 m from node 5 and 1495.97 m from node 4.
  const ChargerRecord c = charger(1, 0.009, 0.05);
  const auto [lat5, lon5] = f.graph.node_lat_lon(f.path[5]);
  const double d = common::haversine_m(c.lat, c.lon, lat5, lon5);
  ASSERT_NEAR(d, 1000.7543398010321, 1e-6);

  const auto kept = project(f.graph, f.path, {c}, d);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0].distance_along_route_m, 5559.746415074613, road_tolerance_m(5559.746415074613));
  EXPECT_EQ(kept[0].distance_from_route_m, d);
  EXPECT_EQ(kept[0].snap_node, f.path[5]);
  EXPECT_EQ(kept[0].lat, 0.009);  // the charger's own position
  EXPECT_EQ(kept[0].lon, 0.05);
  EXPECT_EQ(kept[0].label, "Op1");
  EXPECT_EQ(kept[0].plug_display, "CCS 50 kW");
  EXPECT_EQ(kept[0].power_kw, 50.0);

  EXPECT_TRUE(project(f.graph, f.path, {c}, std::nextafter(d, 0.0)).empty());
  EXPECT_TRUE(project(f.graph, f.path, {c}, d - 1.0).empty());
}

// Three residential nodes at latitude 54, longitudes 10.00, 10.01, 10.02.
// Python: one degree of longitude there is 65.4 km; 4000 m due east of the last
// node is longitude 10.081201151751397 (0.0612 degrees), but a 5000 m corridor
// widens the box by only 5000 / 111000 = 0.04505 degrees (7000 m: 0.06306).
// 4000 m due north of node 1 is latitude 54.03597286423675, inside the box.
// cum = 0, 653.60233899911, 1307.20467799822.
TEST(Projection, BoxIsWidenedByTheSameDegreesInLatitudeAndLongitude) {
  TestGraph b;
  const auto path = b.line(54.0f, 10.0, 0.01, 3);
  const double east_lon = 10.081201151751397;
  const double north_lat = 54.03597286423675;
  const double node1_lon = 10.01f;
  b.local_road_at(54.0f, static_cast<float>(east_lon));
  b.local_road_at(static_cast<float>(north_lat), static_cast<float>(node1_lon));
  const graph::MappedGraph g = b.open();
  const ChargerRecord east = charger(1, 54.0, east_lon);
  const ChargerRecord north = charger(2, north_lat, node1_lon);

  EXPECT_TRUE(project(g, path, {east}, 5000.0).empty());
  const auto wide = project(g, path, {east}, 7000.0);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_NEAR(wide[0].distance_from_route_m, 4000.0, 1e-6);
  EXPECT_NEAR(wide[0].distance_along_route_m, 1307.20467799822, road_tolerance_m(1307.20467799822));

  const auto north_kept = project(g, path, {north}, 5000.0);
  ASSERT_EQ(north_kept.size(), 1u);
  EXPECT_NEAR(north_kept[0].distance_from_route_m, 4000.0, 1e-6);
  EXPECT_NEAR(north_kept[0].distance_along_route_m, 653.60233899911, road_tolerance_m(653.60233899911));
}

TEST(Projection, AttachesToTheSampledNodeNotTheNearestOne) {
  DoublingBack f;
  const ChargerRecord c = charger(1, 4.2 * DoublingBack::u, 2.6 * DoublingBack::u);
  // Node 2 lies within 150 m, but the attachment node 17 does not.
  EXPECT_TRUE(project(f.graph, f.path, {c}, 150.0).empty());
  const auto kept = project(f.graph, f.path, {c}, 200.0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0].distance_along_route_m, 2642.723776648746, road_tolerance_m(2642.723776648746));
  EXPECT_NEAR(kept[0].distance_from_route_m, 184.52999939798275, 1e-6);
}

// Fifty residential nodes on the equator, 0.001 degrees apart. Python: length
// 5448.55 m, stride 5, window max(20, 20) = 20 nodes. For a charger 50 m north
// of node 5: node 5 at 50 m, node 4 at 121.91925298906118 m, node 6 at
// 121.91930021359425 m, node 3 at 227.94 m; cum[5] = 555.9746207957922,
// cum[6] = 667.1695656666197. A charger 50 m north of node 15 lies
// 1668.67312876552 m from node 0.
TEST(Projection, BlockedNodesAndReattachment) {
  enum Flags { kForward, kBackward, kFirstOfTwo, kSecondOfTwo };
  struct Case {
    const char* name;
    std::set<int> flagged;  // segments (i, i + 1)
    Flags how;
    int near_node;
    double corridor_m;
    std::optional<double> along_m;  // nothing: dropped
    double from_m;
  };
  std::set<int> all;
  for (int i = 0; i < 49; ++i) all.insert(i);
  const Case cases[] = {
      {"nothing blocked", {}, kForward, 5, 500.0, 555.9746207957922, 50.0},
      {"nodes 4 and 5 blocked: node 6", {3, 4, 5}, kForward, 5, 500.0, 667.1695656666197, 121.91930021359425},
      {"unblocked node beyond the corridor", {3, 4, 5}, kForward, 5, 100.0, std::nullopt, 0.0},
      {"only one flagged neighbour segment", {4}, kForward, 5, 500.0, 555.9746207957922, 50.0},
      {"edges against the path direction do not count", {3, 4, 5}, kBackward, 5, 500.0, 555.9746207957922, 50.0},
      {"first edge to the next node decides (unflagged)", {3, 4, 5}, kSecondOfTwo, 5, 500.0, 555.9746207957922, 50.0},
      {"first edge to the next node decides (flagged)",
       {3, 4, 5},
       kFirstOfTwo,
       5,
       500.0,
       667.1695656666197,
       121.91930021359425},
      {"whole window blocked", all, kForward, 25, 5000.0, std::nullopt, 0.0},
      {"the first path node is never blocked", all, kForward, 15, 2000.0, 0.0, 1668.67312876552},
  };
  for (const Case& c : cases) {
    TestGraph b;
    std::vector<std::uint32_t> path;
    for (int i = 0; i < 50; ++i) path.push_back(b.node(0.0f, static_cast<float>(0.001 * i)));
    for (int i = 0; i + 1 < 50; ++i) {
      const bool flag = c.flagged.contains(i);
      if (c.how == kFirstOfTwo || c.how == kSecondOfTwo) {
        // Two parallel edges; only the first in edge order counts.
        b.one_way(path[i], path[i + 1], {.attach_blocked = flag && c.how == kFirstOfTwo});
        b.one_way(path[i], path[i + 1], {.attach_blocked = flag && c.how == kSecondOfTwo});
      } else {
        b.one_way(path[i], path[i + 1], {.attach_blocked = flag && c.how == kForward});
      }
      b.one_way(path[i + 1], path[i], {.attach_blocked = flag && c.how == kBackward});
    }
    const graph::MappedGraph g = b.open();
    const double node_lon = static_cast<float>(0.001 * c.near_node);
    const auto got = project(g, path, {charger(1, kNorth50Deg, node_lon)}, c.corridor_m);
    ASSERT_EQ(got.size(), c.along_m ? 1u : 0u) << c.name;
    if (got.empty()) continue;
    EXPECT_NEAR(got[0].distance_along_route_m, *c.along_m, road_tolerance_m(*c.along_m)) << c.name;
    EXPECT_NEAR(got[0].distance_from_route_m, c.from_m, 1e-6) << c.name;
    EXPECT_EQ(got[0].snap_node, path[c.near_node]) << c.name;  // snapping ignores blocking
  }
}

// A hundred residential nodes on the equator at longitudes i x 2^-k (exact in
// single precision), a charger 50 m north of node 50, every segment flagged
// but the listed ones or only the listed ones. Python, as above: spacing 2^-9
// gives 21500.58 m, k = 43, stride 100 / 43 = 2, window max(8, 20) = 20;
// spacing 2^-11 gives 5375.15 m, k = 10, stride 10, window max(40, 20) = 40.
// Leaving segment j unflagged unblocks nodes j and j + 1.
TEST(Projection, ReattachmentWindowIsFourStridesButAtLeastTwentyNodes) {
  struct Case {
    const char* name;
    int spacing_exp;
    std::set<int> segments;
    bool flag_listed;  // else every segment but the listed ones
    std::optional<double> along_m;
    double from_m;
  };
  const Case cases[] = {
      {"stride 2: node 70 is inside", 9, {70}, false, 15202.431377185778, 4343.839595389458},
      {"stride 2: node 71 is outside", 9, {71}, false, std::nullopt, 0.0},
      {"stride 10: node 90 is inside", 11, {90}, false, 4886.49579980971, 2172.3514005837806},
      {"stride 10: node 91 is outside", 11, {91}, false, std::nullopt, 0.0},
      // Nodes 49 and 51 lie 73.8097664930695 m away both.
      {"the first of equal distances", 11, {49, 50}, true, 2660.425491007509, 73.8097664930695},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double spacing = std::ldexp(1.0, -c.spacing_exp);
    TestGraph b;
    std::vector<std::uint32_t> path;
    for (int i = 0; i < 100; ++i) path.push_back(b.node(0.0f, static_cast<float>(spacing * i)));
    for (int i = 0; i + 1 < 100; ++i) {
      b.one_way(path[i], path[i + 1], {.attach_blocked = c.segments.contains(i) == c.flag_listed});
      b.one_way(path[i + 1], path[i]);
    }
    const graph::MappedGraph g = b.open();
    const auto got = project(g, path, {charger(1, kNorth50Deg, spacing * 50)}, 5000.0);
    ASSERT_EQ(got.size(), c.along_m ? 1u : 0u);
    if (got.empty()) continue;
    EXPECT_NEAR(got[0].distance_along_route_m, *c.along_m, road_tolerance_m(*c.along_m));
    EXPECT_NEAR(got[0].distance_from_route_m, c.from_m, 1e-6);
  }
}

TEST(Projection, SegmentWithoutAnEdgeIsNotFlagged) {
  TestGraph b;
  std::vector<std::uint32_t> path;
  for (int i = 0; i < 12; ++i) path.push_back(b.node(0.0f, static_cast<float>(0.001 * i)));
  for (int i = 0; i + 1 < 12; ++i) {
    if (i == 5) continue;  // no edge from node 5 to node 6
    b.one_way(path[i], path[i + 1], {.attach_blocked = true});
  }
  b.one_way(path[6], path[5]);  // keeps node 5 local for snapping
  const graph::MappedGraph g = b.open();
  const std::vector<bool> blocked = charging::blocked_route_nodes(g, path);
  const std::vector<bool> expected = {false, true, true, true, true, false, false, true, true, true, true, false};
  EXPECT_EQ(blocked, expected);
}

TEST(Projection, NeedsALocalRoadWithinOneAndAHalfKilometres) {
  struct Case {
    double local_road_north_m;  // from the charger
    bool kept;
  };
  for (const Case c : {Case{1400.0, true}, Case{1600.0, false}}) {
    TestGraph b;
    const auto path = b.line(0.0f, 0.0, 0.001, 11, kMotorway);
    const double charger_lat = 0.0009;
    const float road_lat =
        static_cast<float>(charger_lat + c.local_road_north_m / kEarthRadiusM * 180.0 / std::numbers::pi);
    b.local_road_at(road_lat, 0.005f);
    const graph::MappedGraph g = b.open();
    const auto got = project(g, path, {charger(1, charger_lat, 0.005)}, 5000.0);
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.local_road_north_m;
    if (c.kept) {
      EXPECT_EQ(got[0].snap_node, 11u);  // the first node of the local road
    }
  }
}

TEST(Projection, PlugAndPowerFilters) {
  EquatorLine f;
  std::vector<ChargerRecord> chargers = {
      charger(1, kNorth50Deg, 0.01, 150.0f),          // ccs, capped to 50
      charger(2, kNorth50Deg, 0.03, 22.0f, "type2"),  // no ccs
      charger(3, kNorth50Deg, 0.05, 0.0f),            // ccs at 0 kW
      charger(4, kNorth50Deg, 0.07),
      charger(5, 0.06, 0.09),  // 6.7 km off the route
  };
  chargers[3].connector_offers.clear();  // known by its plug_types and nominal power
  chargers[3].operator_.reset();
  chargers[3].power_kw = 11.0f;
  chargers[3].plug_types = "CCS, type2";
  const std::vector<std::string> plugs = {"ccs"};
  const auto got = charging::project_chargers_onto_route(f.graph, f.path, chargers, plugs, 50.0f, 5000.0);
  ASSERT_EQ(ids_of(got), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(got[0].power_kw, 50.0);
  EXPECT_EQ(got[0].plug_display, "CCS 150 kW");
  EXPECT_NEAR(got[0].distance_along_route_m, 1111.9492415915845, road_tolerance_m(1111.9492415915845));
  EXPECT_EQ(got[1].power_kw, 11.0);
  EXPECT_EQ(got[1].plug_display, "");
  EXPECT_EQ(got[1].label, "Station #4");
  EXPECT_NEAR(got[1].distance_along_route_m, 7783.644898257782, road_tolerance_m(7783.644898257782));

  // Without a plug list the type-2 charger is usable too.
  EXPECT_EQ(ids_of(project(f.graph, f.path, chargers, 5000.0)), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST(Projection, LabelFallsBackFromOperatorToNetworkToId) {
  EquatorLine f;
  struct Case {
    std::optional<std::string> op;
    std::optional<std::string> network;
    std::int64_t id;
    std::string label;
  };
  const Case cases[] = {
      {"Ionity", "Hubject", 1, "Ionity"},
      {"", "Hubject", 2, ""},  // an empty operator is still an operator
      {std::nullopt, "Hubject", 3, "Hubject"},
      {std::nullopt, std::nullopt, 4711, "Station #4711"},
      {std::nullopt, std::nullopt, -12, "Station #-12"},
  };
  std::vector<ChargerRecord> chargers;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ChargerRecord c = charger(cases[i].id, kNorth50Deg, 0.02 * static_cast<double>(i));  // 2.2 km apart
    c.operator_ = cases[i].op;
    c.network = cases[i].network;
    chargers.push_back(c);
    expected.push_back(cases[i].label);
  }
  std::vector<std::string> labels;
  for (const RouteStation& s : project(f.graph, f.path, chargers, 5000.0)) labels.push_back(s.label);
  EXPECT_EQ(labels, expected);
}

// Four nodes 0.0135 degrees apart on the equator. Python: cum = 0,
// 1501.1315486394808, 3002.2630972789616, 4503.39; chargers 50 m north of a node are 50 m from it.
TEST(Projection, StationsAreOrderedAlongTheRouteAndThinned) {
  TestGraph b;
  const auto path = b.line(0.0f, 0.0, 0.0135, 4);
  const graph::MappedGraph g = b.open();
  const auto near = [](std::int64_t id, int node, float kw) {
    return charger(id, kNorth50Deg, static_cast<float>(0.0135 * node), kw);
  };
  // Listed backwards; rising power along the route: each replaces the last.
  const auto rising = project(g, path, {near(3, 2, 150.0f), near(2, 1, 100.0f), near(1, 0, 50.0f)}, 5000.0);
  ASSERT_EQ(ids_of(rising), std::vector<std::int64_t>{3});
  EXPECT_NEAR(rising[0].distance_along_route_m, 3002.2630972789616, road_tolerance_m(3002.2630972789616));
  EXPECT_NEAR(rising[0].distance_from_route_m, 50.0, 1e-6);
  // The dropped middle station does not move the reference point.
  EXPECT_EQ(ids_of(project(g, path, {near(1, 0, 50.0f), near(2, 1, 40.0f), near(3, 2, 100.0f)}, 5000.0)),
            (std::vector<std::int64_t>{1, 3}));
}

// The same four nodes as motorway, with local roads only near nodes 0 and 2
// (at longitudes -0.0006 and 0.0275, both 0.014 degrees = 1557 m from node 1):
// a charger at node 1 has no local road within 1500 m.
TEST(Projection, StationWithoutLocalRoadTakesNoPartInThinning) {
  TestGraph b;
  const auto path = b.line(0.0f, 0.0, 0.0135, 4, kMotorway);
  b.local_road_at(0.0f, -0.0006f);
  b.local_road_at(0.0f, 0.0275f);
  const graph::MappedGraph g = b.open();
  const auto near = [](std::int64_t id, int node, float kw) {
    return charger(id, kNorth50Deg, static_cast<float>(0.0135 * node), kw);
  };
  // Present, station 2 would replace station 1 and then give way to station 3;
  // absent, station 3 lies 3002 m from station 1 and is appended.
  const auto got = project(g, path, {near(1, 0, 50.0f), near(2, 1, 100.0f), near(3, 2, 40.0f)}, 5000.0);
  ASSERT_EQ(ids_of(got), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(got[0].snap_node, 5u);  // the local road's east end, at -0.0005
  EXPECT_EQ(got[1].snap_node, 6u);  // the local road's west end, at 0.0275
}

// --- ordering and thinning --------------------------------------------------------

RouteStation at(std::int64_t id, double along_m, double kw = 50.0, double from_m = 100.0) {
  RouteStation s;
  s.charger_id = id;
  s.distance_along_route_m = along_m;
  s.power_kw = kw;
  s.distance_from_route_m = from_m;
  return s;
}

TEST(StationOrder, StableAscendingWithNotANumberLast) {
  std::vector<RouteStation> stations = {at(1, 3.0),         at(2, kNotANumber), at(3, 1.0), at(4, 3.0),
                                        at(5, kNotANumber), at(6, -0.0),        at(7, 0.0), at(8, -1.0)};
  charging::sort_stations_along_route(stations);
  EXPECT_EQ(ids_of(stations), (std::vector<std::int64_t>{8, 6, 7, 3, 1, 4, 2, 5}));

  // Many numbers among many NaNs: still a valid order for the sort.
  std::vector<RouteStation> mixed;
  for (int i = 0; i < 200; ++i) mixed.push_back(at(i, i % 3 == 0 ? kNotANumber : static_cast<double>((i * 37) % 11)));
  charging::sort_stations_along_route(mixed);
  for (std::size_t i = 1; i < mixed.size(); ++i) {
    const double a = mixed[i - 1].distance_along_route_m, b = mixed[i].distance_along_route_m;
    ASSERT_TRUE(std::isnan(b) ||
                (!std::isnan(a) && (a < b || (a == b && mixed[i - 1].charger_id < mixed[i].charger_id))));
  }
}

TEST(StationThinning, AtMostOnePerTwoKilometres) {
  struct Case {
    const char* name;
    std::vector<RouteStation> sorted;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"higher power survives", {at(1, 0.0, 50.0), at(2, 1500.0, 150.0)}, {2}},
      {"lower power is dropped", {at(1, 0.0, 150.0), at(2, 1500.0, 50.0)}, {1}},
      {"equal power: nearer to the route", {at(1, 0.0, 50.0, 300.0), at(2, 1500.0, 50.0, 200.0)}, {2}},
      {"equal power, farther from the route", {at(1, 0.0, 50.0, 200.0), at(2, 1500.0, 50.0, 300.0)}, {1}},
      {"all equal: the earlier stays", {at(1, 0.0), at(2, 1500.0)}, {1}},
      {"exactly 2000 m apart", {at(1, 0.0), at(2, 2000.0)}, {1, 2}},
      {"just under 2000 m", {at(1, 0.0, 50.0), at(2, 1999.999, 60.0)}, {2}},
      {"chain with rising power", {at(1, 0.0, 50.0), at(2, 1500.0, 100.0), at(3, 3000.0, 150.0)}, {3}},
      {"distance measured from the replacing station",
       {at(1, 0.0, 50.0), at(2, 1500.0, 100.0), at(3, 3400.0, 100.0, 50.0)},
       {3}},
      {"a dropped station is no reference", {at(1, 0.0, 50.0), at(2, 1500.0, 40.0), at(3, 3000.0, 100.0)}, {1, 3}},
      {"not-a-number distances are appended", {at(1, 0.0), at(2, kNotANumber), at(3, kNotANumber)}, {1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(charging::thin_stations(c.sorted)), c.kept) << c.name;
}

// --- reprojection ---------------------------------------------------------------

charging::PlannedChargeStop stop(std::int64_t id, double lat, double lon, double kw = 50.0) {
  charging::PlannedChargeStop s;
  s.label = "L" + std::to_string(id);
  s.plug_display = "CCS 50 kW";
  s.snap_node = static_cast<std::uint32_t>(100 + id);
  s.lat = lat;
  s.lon = lon;
  s.charger_id = id;
  s.power_kw = kw;
  s.arrival_soc_percent = 12.0;
  s.is_user_requested = true;
  return s;
}

TEST(Reprojection, EveryStopOnTheNewPathInRouteOrder) {
  EquatorLine f;
  const std::vector<charging::PlannedChargeStop> stops = {
      stop(1, 0.3, 0.08, 0.0),          // 33 km north of node 8, no corridor: still placed
      stop(2, kNorth50Deg, 0.02),       // node 2
      stop(3, -kNorth50Deg, 0.02),      // also node 2: keeps its place after stop 2
      stop(4, 0.0, 0.04, kNotANumber),  // power not a number
  };
  const auto got = charging::reproject_charge_stops_onto_route(f.graph, f.path, stops);
  ASSERT_EQ(ids_of(got), (std::vector<std::int64_t>{2, 3, 4, 1}));
  EXPECT_NEAR(got[0].distance_along_route_m, 2223.898483183169, road_tolerance_m(2223.898483183169));
  EXPECT_NEAR(got[1].distance_along_route_m, 2223.898483183169, road_tolerance_m(2223.898483183169));
  EXPECT_NEAR(got[2].distance_along_route_m, 4447.796966366338, road_tolerance_m(4447.796966366338));
  EXPECT_NEAR(got[3].distance_along_route_m, 8895.593932732676, road_tolerance_m(8895.593932732676));
  // Python: (0.3, 0.08) is 33358.47799336762 m from node 8 (0.08f).
  EXPECT_NEAR(got[3].distance_from_route_m, 33358.47799336762, 1e-6);
  EXPECT_EQ(got[3].power_kw, 0.05);
  EXPECT_EQ(got[2].power_kw, 0.05);
  EXPECT_EQ(got[0].power_kw, 50.0);
  EXPECT_EQ(got[3].label, "L1");
  EXPECT_EQ(got[3].plug_display, "CCS 50 kW");
  EXPECT_EQ(got[3].snap_node, 101u);
  EXPECT_EQ(got[3].lat, 0.3);
  EXPECT_EQ(got[3].lon, 0.08);
}

TEST(Reprojection, UsesTheSampledRuleToo) {
  DoublingBack f;
  const auto got = charging::reproject_charge_stops_onto_route(
      f.graph, f.path, std::vector{stop(1, 4.2 * DoublingBack::u, 2.6 * DoublingBack::u)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].distance_along_route_m, 2642.723776648746, road_tolerance_m(2642.723776648746));
}

TEST(Reprojection, NothingForAShortPathOrNoStops) {
  EquatorLine f;
  const std::vector<charging::PlannedChargeStop> one = {stop(1, 0.0, 0.0)};
  EXPECT_TRUE(charging::reproject_charge_stops_onto_route(f.graph, std::vector{f.path[3]}, one).empty());
  EXPECT_TRUE(charging::reproject_charge_stops_onto_route(f.graph, f.path, {}).empty());
}

TEST(Reprojection, PositionThatIsNotANumber) {
  EquatorLine f;
  // Every distance is NaN: the stop stays at node 0, at the largest finite distance.
  const auto got = charging::reproject_charge_stops_onto_route(
      f.graph, f.path, std::vector{stop(1, kNotANumber, 0.0), stop(2, 0.0, 0.05)});
  ASSERT_EQ(ids_of(got), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(got[0].distance_along_route_m, 0.0);
  EXPECT_EQ(got[0].distance_from_route_m, std::numeric_limits<double>::max());
}

// Winding roads: each edge of a straight line of nodes 1112 m apart is given
// as 1500 m, 2000 m, 1234.5 m, ... of road. Distances along the route are the
// road metres the forecast sums, not the straight line between the nodes.
TEST(RoadMetres, StationsAndStopsLieAtTheRoadDistanceOfTheirNode) {
  const std::vector<double> road_m = {1500.0, 2000.0, 1234.5, 3000.0, 1111.9};
  TestGraph b;
  std::vector<std::uint32_t> path;
  for (std::size_t i = 0; i <= road_m.size(); ++i) {
    path.push_back(b.node(0.0f, static_cast<float>(0.01 * static_cast<double>(i))));
    if (i > 0) b.b.two_way(path[i - 1], path[i], road_m[i - 1]);
  }
  // A node of a local road beside every charger below.
  b.local_road_at(static_cast<float>(kNorth50Deg), 0.02f);
  b.local_road_at(static_cast<float>(kNorth50Deg), 0.04f);
  const graph::MappedGraph g = b.open();

  const charging::PathGeometry geometry = charging::build_path_geometry(g, path);
  EXPECT_EQ(geometry.cum_m,
            (std::vector<double>{0.0, 1500.0, 3500.0, 4734.5, 7734.5, 7734.5 + static_cast<double>(1111.9f)}));
  // The sampling follows the nodes' positions: 5 km of straight line, 1 sample.
  EXPECT_EQ(geometry.stride, charging::sampling_stride(common::haversine_m(0.0, 0.0, 0.0, 0.05), path.size()));

  const auto stations = project(g, path, {charger(1, kNorth50Deg, 0.02), charger(2, kNorth50Deg, 0.04)}, 500.0);
  ASSERT_EQ(ids_of(stations), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(stations[0].distance_along_route_m, 3500.0);
  EXPECT_EQ(stations[1].distance_along_route_m, 7734.5);

  const auto stops = charging::reproject_charge_stops_onto_route(g, path, std::vector{stop(3, 0.0, 0.031)});
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].distance_along_route_m, 4734.5);

  // Two nodes without an edge between them add no road.
  const std::vector<std::uint32_t> gap = {path[0], path[2], path[3]};
  EXPECT_EQ(charging::build_path_geometry(g, gap).cum_m, (std::vector<double>{0.0, 0.0, 1234.5}));
}

}  // namespace
