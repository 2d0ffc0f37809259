// Any bytes as a graph file: open must refuse them or give a graph whose every
// lookup stays inside the mapping, whose rows the searches can cost, and on
// which the search answers alike over the costed rows and over the records.

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "graph/graph.hpp"
#include "log_off.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/router.hpp"

namespace {

using fuzz_support::check;

// Sums the byte lengths of every label each present pool yields, for indices 0 through label_count
// + 1, so the lookups at both ends and past the end are all made. The 0xFFFFFFFF cap stops the
// cast from wrapping: with label_count = 0xFFFFFFFF, last is 2^32, and the loop ends at 0xFFFFFFFF
// instead of coming back to 0.
std::uint64_t sweep_labels(const graph::MappedGraph& g) {
  std::uint64_t sum = 0;
  const auto all = [&](const graph::LabelPool& pool, auto lookup) {
    if (!pool.present) return;
    const std::uint64_t last = std::uint64_t{pool.label_count} + 1;
    for (std::uint64_t i = 0; i <= last && i <= 0xFFFFFFFFu; ++i) {
      sum += lookup(static_cast<std::uint32_t>(i)).value_or("").size();
    }
  };
  all(graph::embedded_sections(g).ref_pool, [&](std::uint32_t i) { return g.ref_label_utf8(i); });
  all(graph::embedded_sections(g).name_pool, [&](std::uint32_t i) { return g.name_label_utf8(i); });
  all(graph::embedded_sections(g).dest_pool, [&](std::uint32_t i) { return g.dest_ref_label_utf8(i); });
  return sum;
}

// Calls every per-node, per-edge, grid and restriction accessor and folds the results into one
// sum, so none of the reads can be dropped. Each loop runs one index past its table, so
// out-of-range indices are looked up as well.
std::uint64_t sweep(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t m = g.edge_count();
  std::uint64_t sum = 0;
  for (std::uint64_t v = 0; v <= n; ++v) {
    const auto node = static_cast<std::uint32_t>(v);
    const auto [lat, lon] = g.node_lat_lon(node);
    // A NaN compares unequal to itself, so this adds 1 for each coordinate that is a number and 0
    // for a NaN.
    sum += static_cast<std::uint64_t>(lat == lat) + static_cast<std::uint64_t>(lon == lon);
    sum += static_cast<std::uint64_t>(g.node_osm_id(node)) + g.in_main_component(node) + g.node_junction_code(node);
    sum += g.node_exit_ref_label_utf8(node).value_or("").size();
    const auto range = g.out_edge_range(node);
    check(range.begin_idx <= range.end_idx && range.end_idx <= m, "an out-edge range lies inside the edge table");
    for (std::uint32_t e : range) {
      const graph::EdgeView ev = g.edge(e);
      check(n == 0 || ev.target < n, "an edge leads to a node");
      check(g.edge_target(e) == ev.target, "edge_target agrees with the edge record");
      sum += ev.target + ev.ref_idx + ev.name_idx + ev.dest_idx + ev.lanes + ev.access;
      sum += static_cast<std::uint64_t>(ev.length_m == ev.length_m);
    }
    for (const graph::InEdge in : g.reverse_row(node)) {
      check(in.source < n && in.edge < m, "a reverse entry names a node and an edge");
      sum += in.source + in.edge;
    }
    // The loop counter is also passed as the source OSM id, so this lookup runs for every node
    // whether or not any edge has that id.
    sum += g.incoming_edge_idx_from_source_osm(node, static_cast<std::int64_t>(v)).value_or(0);
  }
  // The product is taken in 64 bits because two 32-bit counts can overflow: 70,000 rows by 70,000
  // columns is 4.9e9, which is more than 2^32.
  const std::uint64_t cells = std::uint64_t{g.grid_rows()} * g.grid_cols();
  for (std::uint64_t c = 0; c <= cells; ++c) {
    for (std::uint32_t node : g.grid_cell(c)) {
      check(node < n, "a grid cell lists nodes");
      sum += node;
    }
  }
  for (const auto& p : g.restriction_pairs()) {
    sum += g.edge(p.in_edge).target + g.edge(p.out_edge).target + g.is_banned_pair(p.in_edge, p.out_edge);
  }
  for (const auto& t : g.restriction_triples()) sum += g.is_banned_triple(t.from_osm_id, t.via_osm_id, t.to_osm_id);
  // Edge m and edge 0xFFFFFFFF both lie past the table, and looking them up must still read
  // nothing outside the mapping.
  sum += g.edge(m).target + g.edge(0xFFFFFFFFu).target;
  return sum + sweep_labels(g);
}

// A short search from the first to the last node and back, for the car and
// the EV profile, once over the costed rows and once over the edge records.
void search_both_ways(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  // With no nodes, n - 1 below would wrap to 0xFFFFFFFF.
  if (n == 0) return;
  constexpr std::uint64_t kBudget = 5'000;
  for (routing::RoutingProfile profile :
       {routing::RoutingProfile(routing::CarProfile::car_short()),
        routing::RoutingProfile(routing::EvProfile::from_config(routing::EvConfig::defaults()))}) {
    // The toll setting is made before the copy on the next line, so both profiles being compared
    // carry it.
    profile.avoid_tolls()["DE"] = true;
    // Only the copy gets costed rows. The original still searches over the edge records, so the
    // two searches differ in nothing else.
    routing::RoutingProfile with_rows = profile;
    // Refused: a reverse adjacency that lists more pairs than there are edges.
    if (!routing::attach_costed_adjacency(with_rows, g)) return;
    check(with_rows.costed_adjacency_for(g) != nullptr, "attached rows are found for their graph");
    // The third pair starts and ends at the same node, so the zero-length route is compared too.
    for (const auto& [from, to] : {std::pair{0u, n - 1}, std::pair{n - 1, 0u}, std::pair{n / 2, n / 2}}) {
      const search::RouteOutcome a = search::find_route_bidirectional(g, from, to, profile, kBudget);
      const search::RouteOutcome b = search::find_route_bidirectional(g, from, to, with_rows, kBudget);
      check(a.has_value() == b.has_value(), "costed rows and edge records find a route alike");
      if (a && b) {
        // The costs are compared bit for bit. A == comparison would call 0.0 and -0.0 equal and
        // would call two identical NaNs unequal.
        check(a->node_path == b->node_path && a->steps == b->steps &&
                  std::bit_cast<std::uint64_t>(a->cost) == std::bit_cast<std::uint64_t>(b->cost),
              "costed rows and edge records give the same route");
      }
      // When both searches fail, the reasons must match as well.
      if (!a && !b) check(a.error() == b.error(), "costed rows and edge records fail alike");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = fuzz_support::scratch_path("graph_fuzz");
  // If the scratch file cannot be written, the input is skipped rather than reported as a crash.
  if (!fuzz_support::write_file(path, data, size)) return 0;
  auto g = graph::MappedGraph::open(path);
  if (g) {
    // The volatile store keeps the compiler from dropping the sweep, whose only result is the sum.
    volatile std::uint64_t sink = sweep(*g);
    (void)sink;
    search_both_ways(*g);
  }
  return 0;
}
