/*
 * Checks that the synthetic road-graph generator produces a graph with the properties of a
 * regional road network. These properties cover counts, edge order, lengths against great-circle
 * distance, connectivity, countries and tolls, road classes, labels, turn restrictions, elevations
 * and detours on long trips. Most tests share one 30,000-node graph that `shared_graph` builds
 * once with seed 7. Other tests generate their own small graphs to check determinism, restriction
 * tables, an off-default bounding box and rejected options. Local helpers supply edge lengths,
 * chords, a strongly connected component and a plain Dijkstra distance. One test writes the graph
 * to a file and reads it back through `graph::MappedGraph`.
 */
#include "graph_gen/generator.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "common/geo.hpp"
#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "support/temp_files.hpp"

namespace {

using graph_gen::Generated;
using graph_gen::Options;
using graph_gen::RestrictionKind;
using graph_writer::EdgeSpec;
using graph_writer::GraphSpec;

// The node count requested; the count test allows 3 % either way, that is 30,000 ± 900.
constexpr std::uint32_t kTarget = 30'000;

// A function-local static set by an immediately invoked lambda, so generation runs once on the
// first call and every later call returns the same object; a failed generation becomes an
// exception carrying the error's full text.
const Generated& shared_graph() {
  static const Generated g = [] {
    Options o;
    o.target_nodes = kTarget;
    o.seed = 7;
    auto r = graph_gen::generate(o);
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
  }();
  return g;
}

// Lengths are stored in decimetres, so a `length_dm` of 1234 gives 123.4 m; when `long_length` is
// set, the same field is instead an index into `long_lengths_m`, and `at` throws if it is out of
// range.
double length_m(const GraphSpec& g, const EdgeSpec& e) {
  return e.long_length ? g.long_lengths_m.at(e.length_dm) : e.length_dm / 10.0;
}

// Great-circle distance between two nodes' coordinates, the lower bound every edge length is
// tested against.
double chord_m(const GraphSpec& g, std::uint32_t a, std::uint32_t b) {
  return common::haversine_m(g.nodes[a].lat, g.nodes[a].lon, g.nodes[b].lat, g.nodes[b].lon);
}

// Members of the strongly connected component of `seed`: forward and backward
// breadth-first reach, intersected.
std::vector<bool> component_of(const GraphSpec& g, std::uint32_t seed) {
  const std::size_t n = g.nodes.size();
  std::vector<std::vector<std::uint32_t>> out(n), in(n);
  // Each edge goes into both lists, so the same breadth-first search can run forwards over `out`
  // and backwards over `in`.
  for (const auto& e : g.edges) out[e.source].push_back(e.target), in[e.target].push_back(e.source);
  auto reach = [&](const std::vector<std::vector<std::uint32_t>>& adj) {
    std::vector<bool> seen(n, false);
    std::deque<std::uint32_t> queue{seed};
    // The seed is marked before the loop so it counts as reached and is never queued twice.
    seen[seed] = true;
    while (!queue.empty()) {
      const std::uint32_t u = queue.front();
      queue.pop_front();
      for (const std::uint32_t v : adj[u])
        if (!seen[v]) seen[v] = true, queue.push_back(v);
    }
    return seen;
  };
  // `fwd` holds the nodes the seed reaches and `bwd` the nodes that reach the seed; only nodes in
  // both lie on a cycle through the seed.
  const auto fwd = reach(out), bwd = reach(in);
  std::vector<bool> both(n);
  for (std::size_t i = 0; i < n; ++i) both[i] = fwd[i] && bwd[i];
  return both;
}

TEST(GraphGen, NodeAndEdgeCountsFollowTheTarget) {
  const auto& g = shared_graph().graph;
  EXPECT_NEAR(static_cast<double>(g.nodes.size()), kTarget, kTarget * 0.03);
  // A road network has between two and three and a half directed edges per node.
  EXPECT_GT(g.edges.size(), 2 * g.nodes.size());
  // Integer arithmetic: 7 * n / 2 is the 3.5 edges per node bound.
  EXPECT_LT(g.edges.size(), 7 * g.nodes.size() / 2);
  EXPECT_EQ(shared_graph().summary.nodes, g.nodes.size());
  EXPECT_EQ(shared_graph().summary.edges, g.edges.size());
}

TEST(GraphGen, EdgesAreInCsrOrderWithValidEnds) {
  const auto& g = shared_graph().graph;
  const auto n = static_cast<std::uint32_t>(g.nodes.size());
  for (std::size_t j = 0; j < g.edges.size(); ++j) {
    const auto& e = g.edges[j];
    ASSERT_LT(e.source, n) << j;
    ASSERT_LT(e.target, n) << j;
    ASSERT_NE(e.source, e.target) << j;
    if (j > 0) {
      // Non-decreasing sources mean the edges are grouped by source node, which the offset table
      // in `road_distance_m` depends on.
      ASSERT_LE(g.edges[j - 1].source, e.source) << j;
    }
  }
}

TEST(GraphGen, EdgeLengthsAreTheCurvedGreatCircleOfTheirEnds) {
  const auto& g = shared_graph().graph;
  for (std::size_t j = 0; j < g.edges.size(); ++j) {
    const auto& e = g.edges[j];
    const double chord = chord_m(g, e.source, e.target);
    const double len = length_m(g, e);
    // Never shorter than the chord (the search's distance bound relies on it),
    // at most 4 % longer plus the decimetre rounding, and no stray giants.
    ASSERT_GE(len, chord) << j;
    // For example, a 1,000 m chord allows at most 1,040.1 m.
    ASSERT_LE(len, chord * 1.04 + 0.1) << j;
    ASSERT_GT(len, 1.0) << j;
    ASSERT_LT(len, 7000.0) << j;
  }
}

TEST(GraphGen, SameSeedSameGraphOtherSeedOtherGraph) {
  Options o;
  o.target_nodes = 3000;
  o.seed = 11;
  // `a` and `b` share seed 11 and `c` uses seed 12; the comparison runs on the serialized file
  // bytes, so a difference in any written field shows up.
  auto a = graph_gen::generate(o), b = graph_gen::generate(o);
  o.seed = 12;
  auto c = graph_gen::generate(o);
  ASSERT_TRUE(a && b && c);
  auto fa = graph_writer::build_graph_file(a->graph), fb = graph_writer::build_graph_file(b->graph),
       fc = graph_writer::build_graph_file(c->graph);
  ASSERT_TRUE(fa && fb && fc);
  EXPECT_EQ(fa->bytes, fb->bytes);
  EXPECT_NE(fa->bytes, fc->bytes);
}

TEST(GraphGen, MainComponentHoldsAlmostAllNodesButNotTheIslands) {
  const auto& gen = shared_graph();
  const auto& g = gen.graph;
  // The first place's centre node seeds the component that the other places must also belong to.
  const auto member = component_of(g, gen.places.front().center_node);
  const auto members = static_cast<double>(std::count(member.begin(), member.end(), true));
  EXPECT_GT(members / static_cast<double>(g.nodes.size()), 0.99);
  // Strictly fewer than all nodes: the generator is expected to leave some nodes outside the main
  // component.
  EXPECT_LT(members, static_cast<double>(g.nodes.size()));  // islands and one-way dead ends stay outside
  for (const auto& p : gen.places) EXPECT_TRUE(member[p.center_node]) << p.name;
}

TEST(GraphGen, RegionHasCountriesTollsAndLongTrips) {
  const auto& gen = shared_graph();
  std::set<std::uint8_t> countries, tolled;
  for (const auto& e : gen.graph.edges) {
    countries.insert(e.country);
    if (e.toll) tolled.insert(e.country);
    if (e.toll) {
      // Tolls appear only on road class 0.
      ASSERT_EQ(e.road_class, 0);
    }
  }
  // DE, AT, CH, FR, IT (record codes 5, 1, 3, 9, 14), maybe LI (40), nothing else.
  for (const std::uint8_t c : std::initializer_list<std::uint8_t>{1, 3, 5, 9, 14})
    EXPECT_TRUE(countries.contains(c)) << int{c};
  for (const std::uint8_t c : countries) EXPECT_TRUE(c == 1 || c == 3 || c == 5 || c == 9 || c == 14 || c == 40);
  EXPECT_FALSE(tolled.empty());
  for (const std::uint8_t c : tolled) EXPECT_TRUE(c == 1 || c == 9 || c == 14) << int{c};

  double longest = 0;
  for (const auto& a : gen.places)
    for (const auto& b : gen.places) longest = std::max(longest, common::haversine_m(a.lat, a.lon, b.lat, b.lon));
  EXPECT_GT(longest, 400'000.0);
  ASSERT_GE(gen.places.size(), 2u);
  EXPECT_EQ(gen.places.front().kind, graph_gen::PlaceKind::City);
  EXPECT_EQ(gen.places.front().name, "München");  // the first anchor inside the default box
}

TEST(GraphGen, RoadHierarchyAndOneWayCarriageways) {
  const auto& g = shared_graph().graph;
  std::set<std::pair<std::uint32_t, std::uint32_t>> arcs;
  for (const auto& e : g.edges) arcs.insert({e.source, e.target});
  // Both arrays are indexed by road class; `two_way` counts edges whose reverse arc also exists.
  std::array<std::size_t, 14> count{}, two_way{};
  for (const auto& e : g.edges) {
    ASSERT_LT(e.road_class, 14);
    ++count[e.road_class];
    if (arcs.contains({e.target, e.source})) ++two_way[e.road_class];
  }
  for (int c = 0; c < 14; ++c)
    if (c != 5 && c != 7 && c != 9) {
      EXPECT_GT(count[c], 0u) << "class " << c;
    }
  EXPECT_EQ(two_way[0], 0u);                   // carriageways are one-way
  // Integer arithmetic: count * 8 / 10 means more than 80 %.
  EXPECT_GT(two_way[11], count[11] * 8 / 10);  // most residential streets are two-way
  EXPECT_LT(two_way[11], count[11]);           // but some are one-way
  EXPECT_GT(count[12] + count[13], 0u);
}

TEST(GraphGen, LabelsJunctionCodesAndRestrictionsAreConsistent) {
  const auto& g = shared_graph().graph;
  ASSERT_FALSE(g.ref_labels.empty());
  ASSERT_FALSE(g.name_labels.empty());
  ASSERT_FALSE(g.dest_labels.empty());
  ASSERT_FALSE(g.exit_ref_labels.empty());
  std::size_t motorway_refs = 0, named = 0;
  for (const auto& e : g.edges) {
    // Label indices are 1-based with 0 meaning no label, so an index may equal the table size, and
    // lookups use `idx - 1`.
    ASSERT_LE(e.ref_idx, g.ref_labels.size());
    ASSERT_LE(e.name_idx, g.name_labels.size());
    ASSERT_LE(e.dest_idx, g.dest_labels.size());
    ASSERT_LE(e.dest_ref_idx, g.dest_labels.size());
    if (e.road_class == 0) {
      ASSERT_NE(e.ref_idx, 0u);
      // A motorway edge must carry a ref label that begins with 'A'.
      EXPECT_EQ(g.ref_labels[e.ref_idx - 1].front(), 'A');
      ++motorway_refs;
    }
    named += e.name_idx != 0;
  }
  EXPECT_GT(motorway_refs, 0u);
  // More than half of all edges carry a name.
  EXPECT_GT(named, g.edges.size() / 2);
  std::set<std::uint8_t> codes;
  for (const auto& n : g.nodes) {
    codes.insert(n.junction_code);
    ASSERT_LE(n.exit_ref_idx, g.exit_ref_labels.size());
    if (n.exit_ref_idx != 0) {
      // An exit ref label appears only on nodes with junction code 4.
      EXPECT_EQ(n.junction_code, 4);
    }
  }
  // Codes 0 to 4 must all occur, and no other code may.
  EXPECT_EQ(codes, (std::set<std::uint8_t>{0, 1, 2, 3, 4}));

  ASSERT_FALSE(g.restriction_pairs.empty());
  ASSERT_FALSE(g.restriction_triples.empty());
  // A pair names two edge indices that meet at a node: the first edge must end where the second
  // begins.
  for (const auto& [in, out] : g.restriction_pairs) {
    ASSERT_LT(in, g.edges.size());
    ASSERT_LT(out, g.edges.size());
    EXPECT_EQ(g.edges[in].target, g.edges[out].source);
  }
  // Maps OSM ids back to node indices; `emplace` returns false on a repeated id.
  std::unordered_map<std::int64_t, std::uint32_t> by_osm;
  for (std::uint32_t i = 0; i < g.nodes.size(); ++i) {
    ASSERT_GT(g.nodes[i].osm_id, 0);
    ASSERT_TRUE(by_osm.emplace(g.nodes[i].osm_id, i).second) << "duplicate OSM id";
  }
  // A linear scan over all edges, run twice for each triple.
  auto has_arc = [&](std::uint32_t a, std::uint32_t b) {
    return std::any_of(g.edges.begin(), g.edges.end(),
                       [&](const EdgeSpec& e) { return e.source == a && e.target == b; });
  };
  for (const auto& t : g.restriction_triples) {
    // `at` throws if a triple names an OSM id that no node carries.
    const std::uint32_t a = by_osm.at(t.from_osm_id), v = by_osm.at(t.via_osm_id), b = by_osm.at(t.to_osm_id);
    EXPECT_TRUE(has_arc(a, v) && has_arc(v, b));
  }
}

TEST(GraphGen, ElevationsFollowTheNodesAndStayDrivable) {
  const auto& g = shared_graph().graph;
  // Holds the first elevation seen at each node; -1 marks a node not seen yet.
  std::vector<int> at_node(g.nodes.size(), -1);
  std::size_t with_elevation = 0;
  for (const auto& e : g.edges) {
    // Every edge leaving a node starts at the node's elevation; every edge
    // arriving ends at it.
    for (const auto& [node, dm] : {std::pair{e.source, e.elev_from_dm}, std::pair{e.target, e.elev_to_dm}}) {
      if (at_node[node] < 0) at_node[node] = dm;
      ASSERT_EQ(at_node[node], dm);
    }
    // 35,000 dm is 3,500 m.
    ASSERT_LE(e.elev_from_dm, 35000);
    with_elevation += e.has_elevation;
    const double len = length_m(g, e);
    if (len > 100.0) {
      // Grade is the rise in metres over the length; for example, a 150 m edge that rises 400 dm
      // has a grade of 40 / 150 ≈ 0.27 and fails.
      ASSERT_LT(std::abs(e.elev_to_dm - e.elev_from_dm) / 10.0 / len, 0.2);
    }
  }
  // Most edges, more than 95 %, carry elevation, but not all of them.
  EXPECT_GT(with_elevation, g.edges.size() * 95 / 100);
  EXPECT_LT(with_elevation, g.edges.size());
}

// Shortest road distance between two nodes (plain Dijkstra over the lengths).
double road_distance_m(const GraphSpec& g, std::uint32_t from, std::uint32_t to) {
  // Builds CSR offsets by counting each source into `first[source + 1]` and then taking a prefix
  // sum. For 3 nodes with edge sources 0, 0 and 2, the counts [0,2,0,1] become [0,2,2,3]. This
  // works only because the edges are sorted by source.
  std::vector<std::uint32_t> first(g.nodes.size() + 1, 0);
  for (const auto& e : g.edges) ++first[e.source + 1];
  for (std::size_t i = 0; i < g.nodes.size(); ++i) first[i + 1] += first[i];
  std::vector<double> dist(g.nodes.size(), INFINITY);
  // `std::greater` turns the queue into a min-heap on distance.
  std::priority_queue<std::pair<double, std::uint32_t>, std::vector<std::pair<double, std::uint32_t>>, std::greater<>>
      queue;
  dist[from] = 0;
  queue.push({0.0, from});
  while (!queue.empty()) {
    const auto [d, u] = queue.top();
    queue.pop();
    // The first time the target is popped, its distance is final.
    if (u == to) return d;
    // Entries made stale by a later, shorter push are skipped instead of being removed from the
    // heap.
    if (d > dist[u]) continue;
    for (std::uint32_t j = first[u]; j < first[u + 1]; ++j) {
      const auto& e = g.edges[j];
      // Edges with access 4 or higher are not driven.
      if (e.access >= 4) continue;
      const double nd = d + length_m(g, e);
      if (nd < dist[e.target]) dist[e.target] = nd, queue.push({nd, e.target});
    }
  }
  // The target was never reached.
  return INFINITY;
}

TEST(GraphGen, LongTripsFollowTheRoadsWithoutBigDetours) {
  const auto& gen = shared_graph();
  // From the first city to the three farthest places: real road networks
  // stay within about 1.2-1.4 times the straight line.
  const auto& from = gen.places.front();
  std::vector<std::pair<double, std::uint32_t>> by_distance;
  for (std::uint32_t k = 0; k < gen.places.size(); ++k)
    by_distance.push_back({common::haversine_m(from.lat, from.lon, gen.places[k].lat, gen.places[k].lon), k});
  // Sorting in reverse order puts the farthest places first; the start place itself, at distance
  // 0, sorts last.
  std::sort(by_distance.rbegin(), by_distance.rend());
  for (int k = 0; k < 3; ++k) {
    const auto& to = gen.places[by_distance[k].second];
    const double straight = by_distance[k].first;
    const double road = road_distance_m(gen.graph, from.center_node, to.center_node);
    EXPECT_GT(straight, 250'000.0) << to.name;
    // This holds because each edge is at least its chord.
    EXPECT_GE(road, straight) << to.name;
    EXPECT_LT(road, 1.4 * straight) << to.name;
  }
}

TEST(GraphGen, RoundTripThroughTheReader) {
  const auto& gen = shared_graph();
  const auto& g = gen.graph;
  // The file is removed right after opening, so a failing assertion leaves nothing behind.
  const std::string path = test_support::temp_path("generated.bin");
  ASSERT_TRUE(graph_writer::write_graph_file(path, g));
  auto opened = graph::MappedGraph::open(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(opened) << opened.error().full();
  const auto& mg = *opened;
  // Version 7 is also the only version among the tested cases that `RefusesBadOptions` accepts; 0
  // and 8 are refused.
  EXPECT_EQ(graph::file_layout(mg).version, 7u);
  ASSERT_EQ(mg.node_count(), g.nodes.size());
  ASSERT_EQ(mg.edge_count(), g.edges.size());
  EXPECT_EQ(mg.restriction_pairs().size(), g.restriction_pairs.size());
  EXPECT_EQ(mg.restriction_triples().size(), g.restriction_triples.size());
  EXPECT_GT(static_cast<double>(graph::embedded_sections(mg).main_component_size) / mg.node_count(), 0.95);

  // Follow a motorway exit: its diverge node's label and the ramp's signs.
  bool saw_exit = false;
  // `saw_exit` ends the outer loop after the first junction-code-4 node that has a `motorway_link`
  // out-edge.
  for (std::uint32_t v = 0; v < mg.node_count() && !saw_exit; ++v) {
    if (mg.node_junction_code(v) != 4) continue;
    ASSERT_TRUE(mg.node_exit_ref_label_utf8(v).has_value());
    for (const std::uint32_t e : mg.out_edge_range(v)) {
      const auto view = mg.edge(e);
      // The reader reports the road class as a name, not a number.
      if (view.road_class != "motorway_link") continue;
      EXPECT_TRUE(mg.dest_ref_label_utf8(view.dest_idx).has_value());
      saw_exit = true;
    }
  }
  EXPECT_TRUE(saw_exit);
  // Decoded records agree with what was generated.
  for (std::uint32_t j = 0; j < mg.edge_count(); j += 997) {
    const auto view = mg.edge(j);
    const auto& e = g.edges[j];
    EXPECT_EQ(view.target, e.target);
    // The reader holds the length as a float, so the comparison converts the generated length to
    // float.
    EXPECT_FLOAT_EQ(view.length_m, static_cast<float>(length_m(g, e)));
    EXPECT_EQ(view.toll, e.toll);
    EXPECT_EQ(view.access, e.access);
    if (e.name_idx != 0) {
      // The reader's index goes straight to the lookup, while the generator's 1-based index is
      // reduced by one.
      EXPECT_EQ(mg.name_label_utf8(view.name_idx), g.name_labels[e.name_idx - 1]);
    }
    if (e.ref_idx != 0) {
      EXPECT_EQ(mg.ref_label_utf8(view.ref_idx), g.ref_labels[e.ref_idx - 1]);
    }
  }
  for (const auto& p : gen.places) EXPECT_TRUE(mg.in_main_component(p.center_node)) << p.name;
}

TEST(GraphGen, RestrictionKindChoosesTheTables) {
  struct Case {
    RestrictionKind kind;
    bool pairs, triples;
  };
  // Each kind must fill exactly the tables marked true.
  for (const auto& c : {Case{RestrictionKind::None, false, false}, Case{RestrictionKind::Pairs, true, false},
                        Case{RestrictionKind::Triples, false, true}, Case{RestrictionKind::Both, true, true}}) {
    Options o;
    o.target_nodes = 20'000;
    o.restrictions = c.kind;
    auto r = graph_gen::generate(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->graph.restriction_pairs.empty(), c.pairs) << static_cast<int>(c.kind);
    EXPECT_EQ(!r->graph.restriction_triples.empty(), c.triples) << static_cast<int>(c.kind);
  }
}

TEST(GraphGen, ABoxFarFromTheAlpsStillHasSeveralCountries) {
  Options o;
  o.target_nodes = 5000;
  // The box order, as the bounds checks below show, is south, west, north and east.
  o.bbox = {40.0, -100.0, 41.0, -98.5};
  auto r = graph_gen::generate(o);
  ASSERT_TRUE(r) << r.error().full();
  std::set<std::uint8_t> countries;
  for (const auto& e : r->graph.edges) countries.insert(e.country);
  EXPECT_GE(countries.size(), 3u);
  // Only ring roads may spill over the edge, by a few km at most.
  for (const auto& n : r->graph.nodes) {
    // 0.1 degrees of slack on each side.
    ASSERT_GE(n.lat, 40.0f - 0.1f);
    ASSERT_LE(n.lat, 41.0f + 0.1f);
    ASSERT_GE(n.lon, -100.0f - 0.1f);
    ASSERT_LE(n.lon, -98.5f + 0.1f);
  }
}

TEST(GraphGen, RefusesBadOptions) {
  struct Case {
    std::uint32_t nodes;
    graph_gen::BoundingBox box;
    std::uint32_t version;
  };
  const graph_gen::BoundingBox ok = graph_gen::kDefaultRegion;
  for (const auto& c :
       {Case{499, ok, 7}, Case{1000, {46, 8, 45, 9}, 7}, Case{1000, {45, 8, 46, NAN}, 7}, Case{1000, {80, 8, 81, 9}, 7},
        Case{1000, {45, 8, 45.04, 9}, 7}, Case{1000, ok, 0}, Case{1000, ok, 8}, Case{10'000'001, ok, 7}}) {
    Options o;
    o.target_nodes = c.nodes;
    o.bbox = c.box;
    o.version = c.version;
    EXPECT_FALSE(graph_gen::generate(o).has_value()) << c.nodes << " " << c.version;
  }
}

TEST(GraphGen, PlacePairsAreSampledByDistance) {
  // Four places on the equator at longitudes 0, 1, 3 and 10: one degree of
  // longitude there is 111.195 km on the 6,371 km sphere.
  std::vector<graph_gen::Place> places(4);
  const double lons[] = {0, 1, 3, 10};
  // Only the longitudes are set; the other fields of each place keep their default values.
  for (int k = 0; k < 4; ++k) places[k].lon = lons[k];
  struct Case {
    double min_km, max_km;
    std::size_t count;
    std::set<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // Gaps of 1°, 2° and 3° give 111.2, 222.4 and 333.6 km. Pairs count in both directions, and a
  // count of 10 exceeds the qualifying pairs, so all of them are returned.
  const std::vector<Case> cases = {
      {100, 150, 10, {{0, 1}, {1, 0}}},                  // 111.2 km
      {200, 340, 10, {{1, 2}, {2, 1}, {0, 2}, {2, 0}}},  // 222.4 and 333.6 km
      {1200, 2000, 10, {}},                              // longest is 1111.9 km
  };
  for (const auto& c : cases) {
    const auto got = graph_gen::place_pairs_between(places, c.min_km, c.max_km, c.count, 5);
    EXPECT_EQ(std::set(got.begin(), got.end()), c.want) << c.min_km;
  }
  // Asking for fewer draws a subset, the same one for the same seed.
  const auto two = graph_gen::place_pairs_between(places, 200, 340, 2, 9);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
  EXPECT_EQ(two, graph_gen::place_pairs_between(places, 200, 340, 2, 9));
}

}  // namespace
