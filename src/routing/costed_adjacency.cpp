#include "routing/costed_adjacency.hpp"

#include <bit>

#include <fmt/format.h>

namespace routing {

namespace {

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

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
  return (edge.access >= 1 && edge.access <= 4) || (edge.toll && edge.country);
}

}  // namespace

bool same_costs_apart_from_tolls(const RoutingProfile& a, const RoutingProfile& b) {
  if (const EvProfile* ea = a.ev()) {
    const EvProfile* eb = b.ev();
    return eb != nullptr && same_ev_costs(*ea, *eb);
  }
  const CarProfile* cb = b.car();
  return cb != nullptr && same_car_costs(*a.car(), *cb);
}

const CostedAdjacency* RoutingProfile::costed_adjacency_for(const graph::MappedGraph& graph) const {
  return costed_ && costed_->serves(graph, *this) ? costed_.get() : nullptr;
}

CostedAdjacency::CostedAdjacency(const graph::MappedGraph& graph, const RoutingProfile& profile)
    : graph_(&graph), node_count_(graph.node_count()), edge_count_(graph.edge_count()), built_for_(profile) {
  built_for_.attach_costed_adjacency(nullptr);
}

common::Result<std::shared_ptr<const CostedAdjacency>> CostedAdjacency::build(const graph::MappedGraph& graph,
                                                                              const RoutingProfile& profile) {
  std::shared_ptr<CostedAdjacency> rows(new CostedAdjacency(graph, profile));
  const std::uint32_t n = graph.node_count();
  constexpr std::size_t kMaxSpecial = std::size_t{1} << 31;

  // Out-rows: the graph's own rows, entry i being edge i.
  std::size_t specials = 0;
  const auto entry_for = [&](const graph::EdgeView& edge, std::uint32_t node, std::uint32_t edge_index) {
    if (edge.access > 4) return Entry{node, kDropped};
    if (costed_per_call(edge)) {
      if (specials >= kMaxSpecial) return Entry{node, kDropped};  // refused below
      rows->special_edges_.push_back(edge_index);
      return Entry{node, kPerCall | static_cast<std::uint32_t>(specials++)};
    }
    const float c = profile.compute_cost_inline(edge);
    if (!(c >= 0.0f && c < kImpassable)) return Entry{node, kDropped};
    // -0 adds like +0 to every non-negative distance; one pattern for zero.
    return Entry{node, c == 0.0f ? 0u : std::bit_cast<std::uint32_t>(c)};
  };

  rows->out_offsets_.resize(std::size_t{n} + 1, 0);
  rows->out_.reserve(graph.edge_count());
  for (std::uint32_t u = 0; u < n; ++u) {
    rows->out_offsets_[u] = static_cast<std::uint32_t>(rows->out_.size());
    for (const std::uint32_t e : graph.out_edge_range(u)) {
      const graph::EdgeView edge = graph.edge(e);
      rows->out_.push_back(entry_for(edge, edge.target, e));
    }
  }
  rows->out_offsets_[n] = static_cast<std::uint32_t>(rows->out_.size());

  // A sound reverse adjacency lists every edge once. Rows of a damaged file
  // may overlap and list far more; they are cut at the edge count, so the
  // rows never cost more memory than the edges do.
  rows->in_offsets_.resize(std::size_t{n} + 1, 0);
  rows->in_.reserve(graph.edge_count());
  for (std::uint32_t u = 0; u < n; ++u) {
    rows->in_offsets_[u] = static_cast<std::uint32_t>(rows->in_.size());
    for (const graph::InEdge in : graph.reverse_row(u)) {
      if (rows->in_.size() >= graph.edge_count()) break;
      rows->in_.push_back(entry_for(graph.edge(in.edge), in.source, in.edge));
    }
  }
  rows->in_offsets_[n] = static_cast<std::uint32_t>(rows->in_.size());

  if (specials >= kMaxSpecial) {
    return common::fail(
        fmt::format("road graph has too many access-restricted and toll edges for the search ({})", specials));
  }
  rows->special_edges_.shrink_to_fit();
  return std::shared_ptr<const CostedAdjacency>(std::move(rows));
}

bool CostedAdjacency::serves(const graph::MappedGraph& graph, const RoutingProfile& profile) const {
  return &graph == graph_ && graph.node_count() == node_count_ && graph.edge_count() == edge_count_ &&
         same_costs_apart_from_tolls(profile, built_for_);
}

std::size_t CostedAdjacency::memory_bytes() const {
  return (out_offsets_.capacity() + in_offsets_.capacity() + special_edges_.capacity()) * sizeof(std::uint32_t) +
         (out_.capacity() + in_.capacity()) * sizeof(Entry);
}

}  // namespace routing
