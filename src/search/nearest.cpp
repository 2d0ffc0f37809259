#include "search/nearest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/grid_subset.hpp"
#include "search/distance.hpp"
#include "search/hash_tables.hpp"
#include "search/workspace.hpp"

namespace search {

namespace {

using detail::HaversineFrom;

struct CellLb {
  double lb_m;
  std::int64_t row;
  std::int64_t col;
};

// Key that orders doubles by IEEE 754 totalOrder.
std::uint64_t total_order_key(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Heap comparator: true when `a` comes out after `b` (the std heap functions
// keep the "largest" on top, so this gives a min-heap on (lb, row, col)).
bool comes_after(const CellLb& a, const CellLb& b) {
  const std::uint64_t ka = total_order_key(a.lb_m);
  const std::uint64_t kb = total_order_key(b.lb_m);
  if (ka != kb) return ka > kb;
  if (a.row != b.row) return a.row > b.row;
  return a.col > b.col;
}

// x held within the span of the two bounds. A NaN bound never ends the
// process: the comparisons then simply fail and x passes unchanged.
double hold_within(double x, double bound_a, double bound_b) {
  const double lo = std::fmin(bound_a, bound_b);
  const double hi = std::fmax(bound_a, bound_b);
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// float → i32 the way a saturating cast does it: NaN gives 0, out-of-range
// values the nearest limit.
std::int32_t saturating_i32(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

struct NearestWorkspace {
  std::vector<CellLb> queue;
  detail::StampedMap<std::uint64_t, char, detail::U64Hash> queued;  // cells reached in this search
};

struct Query {
  const graph::MappedGraph& graph;
  // The candidates: the nodes of the grid that pass the filter, or when a
  // subset is given, its nodes.
  const graph::GridSubset* subset;
  NodeFilterRef filter;
  double lat;
  double lon;
  double max_radius_m;
  HaversineFrom from_query;
};

bool cell_in_grid(const graph::MappedGraph& g, std::int64_t row, std::int64_t col) {
  // Rows and columns beyond i32 cannot be named by the cell type; a grid that
  // large breaks the file's own size limits anyway.
  constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int32_t>::max();
  return row >= 0 && col >= 0 && row < std::int64_t{g.grid_rows()} && col < std::int64_t{g.grid_cols()} &&
         row <= kMaxIndex && col <= kMaxIndex;
}

void consider(const Query& q, std::uint32_t node, NearestCandidate& best) {
  const auto [node_lat, node_lon] = q.graph.node_lat_lon(node);
  const double d = q.from_query.to(node_lat, node_lon);
  // NaN fails both comparisons and is never taken.
  if (d <= q.max_radius_m && (!best || d < best->second)) best = std::pair{node, d};
}

void scan_cell(const Query& q, std::int64_t row, std::int64_t col, NearestCandidate& best) {
  if (!cell_in_grid(q.graph, row, col)) return;
  const auto r = static_cast<std::uint32_t>(row);
  const auto c = static_cast<std::uint32_t>(col);
  if (q.subset != nullptr) {
    for (const std::uint32_t node : q.subset->cell(r, c)) consider(q, node, best);
    return;
  }
  const std::uint32_t n = q.graph.node_count();
  for (const std::uint32_t node : q.graph.grid_cell(r, c)) {
    if (node >= n) continue;  // damaged cell list
    if (!q.filter(node)) continue;
    consider(q, node, best);
  }
}

std::uint64_t cell_key(const graph::MappedGraph& g, std::int64_t row, std::int64_t col) {
  return std::uint64_t(row) * g.grid_cols() + std::uint64_t(col);
}

// Queues the neighbour cells within the radius, each cell once. A cell's
// entry (or its bound beyond the radius) is the same whichever neighbour
// reaches it, so the cells come out in the order they would if each neighbour
// queued them again, and the bound of each is taken once.
void queue_neighbours(const Query& q, NearestWorkspace& ws, std::int64_t row, std::int64_t col) {
  static constexpr std::int64_t kSteps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  const double cell = q.graph.cell_size_deg();
  for (const auto& step : kSteps) {
    const std::int64_t r = row + step[0];
    const std::int64_t c = col + step[1];
    if (!cell_in_grid(q.graph, r, c)) continue;
    if (!ws.queued.find_or_insert(cell_key(q.graph, r, c), 0).second) continue;
    const double south = cell * static_cast<double>(r) + static_cast<double>(q.graph.grid_lat0());
    const double north = south + cell;
    const double west = cell * static_cast<double>(c) + static_cast<double>(q.graph.grid_lon0());
    const double east = west + cell;
    const double lb = q.from_query.to(hold_within(q.lat, south, north), hold_within(q.lon, west, east));
    if (!(lb <= q.max_radius_m)) continue;
    ws.queue.push_back({lb, r, c});
    std::push_heap(ws.queue.begin(), ws.queue.end(), comes_after);
  }
}

}  // namespace

double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_a, double lat_b, double lon_a,
                                            double lon_b) {
  const double lat_min = std::fmin(lat_a, lat_b);
  const double lat_max = std::fmax(lat_a, lat_b);
  const double lon_min = std::fmin(lon_a, lon_b);
  const double lon_max = std::fmax(lon_a, lon_b);
  const double clat = hold_within(lat, lat_min, lat_max);
  const double clon = hold_within(lon, lon_min, lon_max);
  const HaversineFrom from(lat, lon);
  // fmin passes over a NaN operand.
  return std::fmin(std::fmin(std::fmin(from.to(lat_min, clon), from.to(lat_max, clon)), from.to(clat, lon_min)),
                   from.to(clat, lon_max));
}

namespace detail {

namespace {

NearestCandidate nearest_among(const graph::MappedGraph& graph, const graph::GridSubset* subset, NodeFilterRef filter,
                               double lat, double lon, double max_radius_m) {
  // The cell is located in single precision, like the grid itself.
  const float cell_f = graph.cell_size_deg();
  const std::int32_t row = saturating_i32(std::floor((static_cast<float>(lat) - graph.grid_lat0()) / cell_f));
  const std::int32_t col = saturating_i32(std::floor((static_cast<float>(lon) - graph.grid_lon0()) / cell_f));
  if (!cell_in_grid(graph, row, col)) return std::nullopt;

  const double cell = cell_f;
  const double south = cell * row + static_cast<double>(graph.grid_lat0());
  const double north = south + cell;
  const double west = cell * col + static_cast<double>(graph.grid_lon0());
  const double east = west + cell;
  // Every node outside the own cell is at least this far away.
  const double d_in = dist_query_inside_cell_to_boundary_m(lat, lon, south, north, west, east);

  const Query q{graph, subset, filter, lat, lon, max_radius_m, HaversineFrom(lat, lon)};
  NearestCandidate best;
  scan_cell(q, row, col, best);
  if (best && best->second < d_in) return best;

  WorkspaceLease<NearestWorkspace> ws;
  ws->queue.clear();
  ws->queued.reset();
  ws->queued.find_or_insert(cell_key(graph, row, col), 0);
  queue_neighbours(q, *ws, row, col);

  while (!ws->queue.empty()) {
    std::pop_heap(ws->queue.begin(), ws->queue.end(), comes_after);
    const CellLb next = ws->queue.back();
    ws->queue.pop_back();
    // Cells leave the queue in ascending bound order, so once one is beyond
    // the radius or no closer than the best candidate, so is every later one:
    // stopping here answers what dropping them one by one would.
    if (next.lb_m > max_radius_m || (best && best->second <= next.lb_m)) break;
    scan_cell(q, next.row, next.col, best);
    if (best && best->second < d_in) return best;
    queue_neighbours(q, *ws, next.row, next.col);
  }
  return best;
}

}  // namespace

NearestCandidate find_nearest(const graph::MappedGraph& graph, NodeFilterRef filter, double lat, double lon,
                              double max_radius_m) {
  return nearest_among(graph, nullptr, filter, lat, lon, max_radius_m);
}

}  // namespace detail

NearestCandidate find_nearest(const graph::MappedGraph& graph, const graph::GridSubset& subset, double lat, double lon,
                              double max_radius_m) {
  if (!subset.built_for(graph)) return std::nullopt;
  // The subset's nodes need no test.
  const auto every_node = [](std::uint32_t) { return true; };
  return detail::nearest_among(graph, &subset, NodeFilterRef(every_node), lat, lon, max_radius_m);
}

}  // namespace search
