/*
 * Builds one profile's precomputed rows for a road graph. Nodes are first renumbered along a
 * Hilbert curve over the graph's bounding box. Each node's out-edges and reverse-adjacency pairs
 * then become entries holding the node at the other end, in the new numbering, and cost bits.
 * Access-restricted and in-country toll edges instead point into a specials table, which the
 * search resolves per call. A profile reaches the rows through costed_adjacency_for, which hands
 * them out only while serves confirms the same graph and the same non-toll costs.
 */
#include "routing/costed_adjacency.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/geo.hpp"

namespace routing {

namespace {

// Compares bit patterns, not values: a NaN matches an identical NaN, and -0 does not match +0.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Tables match only when they have the same names with bit-identical values, in the same entry
// order.
bool same_table(const ClassTable& a, const ClassTable& b) {
  if (a.size() != b.size()) return false;
  auto j = b.entries().begin();
  for (const auto& [name, value] : a.entries()) {
    if (name != j->first || !same_bits(value, j->second)) return false;
    ++j;
  }
  return true;
}

bool same_car_costs(const CarProfile& a, const CarProfile& b) {
  return a.shortest == b.shortest && same_table(a.speed_table, b.speed_table) &&
         same_table(a.road_class_factors, b.road_class_factors);
}

// Only the fields listed here decide whether two EV profiles may share rows.
bool same_ev_costs(const EvProfile& a, const EvProfile& b) {
  return same_bits(a.vehicle_mass_kg, b.vehicle_mass_kg) &&
         same_bits(a.base_consumption_wh_per_km, b.base_consumption_wh_per_km) &&
         same_bits(a.regen_efficiency, b.regen_efficiency) && same_bits(a.motor_efficiency, b.motor_efficiency) &&
         same_bits(a.aero_factor, b.aero_factor) && same_bits(a.time_weight, b.time_weight) &&
         same_bits(a.max_speed_kmh, b.max_speed_kmh) && same_table(a.speed_table, b.speed_table) &&
         same_table(a.road_class_factors, b.road_class_factors);
}

// Restricted access depends on the trip's ends; a toll road in a country may
// be avoided by the call's profile.
bool costed_per_call(const graph::EdgeView& edge) {
  // Access codes above 4 are dropped at build, and code 0 is costed ahead; only codes 1 to 4 wait
  // for the call.
  return (edge.access >= 1 && edge.access <= 4) || (edge.toll && edge.country);
}

// Position of (x, y) along a Hilbert curve over a 2^16 × 2^16 grid.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  std::uint64_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) != 0 ? 1 : 0;
    const std::uint32_t ry = (y & s) != 0 ? 1 : 0;
    // (3*rx)^ry ranks the quadrant 0 to 3 ((0,0)→0, (0,1)→1, (1,1)→2, (1,0)→3), and each quadrant
    // spans s*s cells.
    d += std::uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        // In quadrant (1,0) the low bits are mirrored and then swapped, so the next level sees its
        // sub-square in the curve's base orientation.
        x = s - 1 - (x & (s - 1)) + (x & ~(s - 1));
        y = s - 1 - (y & (s - 1)) + (y & ~(s - 1));
      }
      std::swap(x, y);
    }
  }
  return d;
}

// Graph nodes in Hilbert-curve order of their positions over the graph's
// bounding box; nodes without a usable position go last, and equal keys keep
// the graph's order.
std::vector<std::uint32_t> curve_order(const graph::MappedGraph& graph) {
  const std::uint32_t n = graph.node_count();
  // The bounds start inverted, so the first finite position sets them.
  float lat_min = std::numeric_limits<float>::infinity();
  float lat_max = -lat_min;
  float lon_min = lat_min;
  float lon_max = -lat_min;
  for (std::uint32_t v = 0; v < n; ++v) {
    const auto [lat, lon] = graph.node_lat_lon(v);
    if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
    lat_min = std::min(lat_min, lat);
    lat_max = std::max(lat_max, lat);
    lon_min = std::min(lon_min, lon);
    lon_max = std::max(lon_max, lon);
  }
  const auto cell = [](float value, float lo, float hi) -> std::uint32_t {
    const double span = static_cast<double>(hi) - static_cast<double>(lo);
    // This catches a zero span (all nodes on one line) and a NaN span, putting every node in cell
    // 0. Example: lon 11 within 10..12 gives t = 0.5*65535 = 32767.5, so cell 32767.
    if (!(span > 0.0)) return 0;
    const double t = (static_cast<double>(value) - static_cast<double>(lo)) / span * 65535.0;
    return static_cast<std::uint32_t>(std::clamp(t, 0.0, 65535.0));
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const auto [lat, lon] = graph.node_lat_lon(v);
    const bool placed = std::isfinite(lat) && std::isfinite(lon);
    keyed[v] = {placed ? hilbert_index(cell(lon, lon_min, lon_max), cell(lat, lat_min, lat_max))
                       : std::numeric_limits<std::uint64_t>::max(),
                v};
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = keyed[i].second;
  return order;
}

}  // namespace

// Toll-avoidance lists are not compared, since toll edges are costed per call. A profile that is
// not EV is read as a car profile.
bool same_costs_apart_from_tolls(const RoutingProfile& a, const RoutingProfile& b) {
  if (const EvProfile* ea = a.ev()) {
    const EvProfile* eb = b.ev();
    return eb != nullptr && same_ev_costs(*ea, *eb);
  }
  const CarProfile* cb = b.car();
  return cb != nullptr && same_car_costs(*a.car(), *cb);
}

// Rows built for another graph, or for different costs, are withheld, and the search then reads
// the edge records.
const CostedAdjacency* RoutingProfile::costed_adjacency_for(const graph::MappedGraph& graph) const {
  return costed_ && costed_->serves(graph, *this) ? costed_.get() : nullptr;
}

CostedAdjacency::CostedAdjacency(const graph::MappedGraph& graph, const RoutingProfile& profile)
    : graph_instance_(graph.instance()),
      node_count_(graph.node_count()),
      edge_count_(graph.edge_count()),
      built_for_(profile) {
  // Strips any rows the copied profile carried; the stored copy serves only for comparing costs.
  built_for_.attach_costed_adjacency(nullptr);
}

common::Result<std::shared_ptr<const CostedAdjacency>> CostedAdjacency::build(const graph::MappedGraph& graph,
                                                                              const RoutingProfile& profile) {
  std::shared_ptr<CostedAdjacency> rows(new CostedAdjacency(graph, profile));
  const std::uint32_t n = graph.node_count();
  // A special's index must fit in the 31 bits below kPerCall.
  constexpr std::size_t kMaxSpecial = std::size_t{1} << 31;

  // Costs before any toll avoidance: the call's profile decides on tolls.
  RoutingProfile untolled = profile;
  // Toll edges get their base cost here; whether to avoid them is decided by the calling profile
  // at search time.
  untolled.avoid_tolls().clear();
  const auto cost_bits_of = [&](const graph::EdgeView& edge) -> std::uint32_t {
    const float c = untolled.compute_cost_inline(edge);
    // Negative, NaN, and impassable-or-higher costs all become kDropped.
    if (!(c >= 0.0f && c < kImpassable)) return kDropped;
    // -0 adds like +0 to every non-negative distance; one pattern for zero.
    return c == 0.0f ? 0u : std::bit_cast<std::uint32_t>(c);
  };

  std::size_t specials = 0;
  const auto entry_for = [&](const graph::EdgeView& edge, std::uint32_t node, std::uint32_t edge_index) {
    if (edge.access > 4) return Entry{node, kDropped};
    if (costed_per_call(edge)) {
      // The counter stops at the limit, and reaching it makes build fail at the end. Out-rows and
      // in-rows each add their own Special for the same edge.
      if (specials >= kMaxSpecial) return Entry{node, kDropped};  // refused below
      rows->specials_.push_back({.edge = edge_index,
                                 .cost_bits = cost_bits_of(edge),
                                 .access = edge.access,
                                 .toll_country = edge.toll && edge.country ? edge.country_code : std::uint8_t{0}});
      return Entry{node, kPerCall | static_cast<std::uint32_t>(specials++)};
    }
    return Entry{node, cost_bits_of(edge)};
  };

  // Own indices must exist before any row is filled, because entries store the other end's own
  // index.
  rows->graph_node_ = curve_order(graph);
  rows->own_index_.resize(n);
  rows->positions_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t v = rows->graph_node_[i];
    rows->own_index_[v] = i;
    const auto [lat, lon] = graph.node_lat_lon(v);
    rows->positions_[i] = {lat, lon, common::cos_of_lat(lat)};
  }

  rows->out_offsets_.resize(std::size_t{n} + 1, 0);
  rows->out_.reserve(graph.edge_count());
  for (std::uint32_t i = 0; i < n; ++i) {
    // Rows are laid out in own-index order, so row i spans out_offsets_[i] to out_offsets_[i+1].
    rows->out_offsets_[i] = static_cast<std::uint32_t>(rows->out_.size());
    for (const std::uint32_t e : graph.out_edge_range(rows->graph_node_[i])) {
      const graph::EdgeView edge = graph.edge(e);
      rows->out_.push_back(entry_for(edge, rows->own_index_[edge.target], e));
    }
  }
  rows->out_offsets_[n] = static_cast<std::uint32_t>(rows->out_.size());

  // A sound reverse adjacency lists every edge once. The rows of a damaged
  // file may overlap and list up to node count times as many pairs: no rows
  // for such a graph, rather than memory out of all proportion to its size.
  rows->in_offsets_.resize(std::size_t{n} + 1, 0);
  rows->in_.reserve(graph.edge_count());
  for (std::uint32_t i = 0; i < n; ++i) {
    rows->in_offsets_[i] = static_cast<std::uint32_t>(rows->in_.size());
    for (const graph::InEdge in : graph.reverse_row(rows->graph_node_[i])) {
      // Checked before each push, so in_ never grows past the edge count.
      if (rows->in_.size() >= graph.edge_count()) {
        return common::fail("the road graph's reverse adjacency lists more pairs than the graph has edges");
      }
      rows->in_.push_back(entry_for(graph.edge(in.edge), rows->own_index_[in.source], in.edge));
    }
  }
  rows->in_offsets_[n] = static_cast<std::uint32_t>(rows->in_.size());

  if (specials >= kMaxSpecial) {
    return common::fail(
        fmt::format("road graph has too many access-restricted and toll edges for the search ({})", specials));
  }
  rows->specials_.shrink_to_fit();
  return std::shared_ptr<const CostedAdjacency>(std::move(rows));
}

common::Status attach_costed_adjacency(RoutingProfile& profile, const graph::MappedGraph& graph) {
  auto rows = CostedAdjacency::build(graph, profile);
  if (!rows) return common::unexpected(std::move(rows.error()));
  profile.attach_costed_adjacency(std::move(*rows));
  return {};
}

// An instance of 0 never matches, so rows for such a graph are never served.
bool CostedAdjacency::serves(const graph::MappedGraph& graph, const RoutingProfile& profile) const {
  return graph_instance_ != 0 && graph.instance() == graph_instance_ && graph.node_count() == node_count_ &&
         graph.edge_count() == edge_count_ && same_costs_apart_from_tolls(profile, built_for_);
}

}  // namespace routing
