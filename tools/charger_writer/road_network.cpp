#include "charger_writer/road_network.hpp"

#include "charger_writer/charger_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "charger_writer/rng.hpp"
#include "common/geo.hpp"
#include "planner/snap.hpp"

namespace charger_writer {

using store::ChargerOverlayRecord;

namespace {

// Carriageway ends of one interchange lie within a kilometre or two of each
// other; one hub serves them all.
constexpr double kHubMergeM = 3000.0;
// AC posts of a place stand within this distance of its centre.
constexpr double kCitySpreadM = 2500.0;
constexpr double kTownSpreadM = 700.0;
constexpr double kPlaceSnapM = 1500.0;
// A place whose posts found no free road node where they were drawn still gets
// one at the free local node nearest its centre, up to this far out.
constexpr double kPlacePostFallbackM = 5000.0;
// Two towns in five have a DC charger, as a supermarket or a car dealer would.
constexpr std::size_t kTownDcPercent = 40;

bool is_major_or_link(std::uint8_t road_class) {
  return road_class <= static_cast<std::uint8_t>(graph::RoadClass::TrunkLink);
}

bool is_major(std::uint8_t road_class) {
  return road_class == static_cast<std::uint8_t>(graph::RoadClass::Motorway) ||
         road_class == static_cast<std::uint8_t>(graph::RoadClass::Trunk);
}

// Points bucketed on a lat/lon grid for nearest-within-radius queries.
class PointGrid {
 public:
  explicit PointGrid(double cell_deg) : cell_deg_(cell_deg) {}

  void add(std::uint32_t id, double lat, double lon) {
    cells_[key(row_of(lat), row_of(lon))].push_back({id, lat, lon});
  }

  // The nearest point within radius_m, the lowest id among equals.
  std::optional<std::uint32_t> nearest(double lat, double lon, double radius_m) const {
    std::optional<std::uint32_t> best;
    double best_m = radius_m;
    for_each_within(lat, lon, radius_m, [&](std::uint32_t id, double d) {
      if (!best || d < best_m || (d == best_m && id < *best)) {
        best = id;
        best_m = d;
      }
    });
    return best;
  }

  // visit(id, metres) for every point within radius_m.
  template <typename Visit>
  void for_each_within(double lat, double lon, double radius_m, Visit&& visit) const {
    // Generous degree spans: the haversine test below has the last word.
    const double dlat = radius_m / 110'000.0;
    const double dlon = radius_m / (110'000.0 * std::max(std::cos(lat * std::numbers::pi / 180.0), 0.01));
    for (std::int64_t r = row_of(lat - dlat); r <= row_of(lat + dlat); ++r) {
      for (std::int64_t c = row_of(lon - dlon); c <= row_of(lon + dlon); ++c) {
        const auto cell = cells_.find(key(r, c));
        if (cell == cells_.end()) continue;
        for (const Point& p : cell->second) {
          const double d = common::haversine_m(lat, lon, p.lat, p.lon);
          if (d <= radius_m) visit(p.id, d);
        }
      }
    }
  }

 private:
  struct Point {
    std::uint32_t id;
    double lat, lon;
  };
  std::int64_t row_of(double deg) const { return static_cast<std::int64_t>(std::floor(deg / cell_deg_)); }
  static std::uint64_t key(std::int64_t row, std::int64_t col) {
    return (static_cast<std::uint64_t>(row + (std::int64_t{1} << 31)) << 32) |
           static_cast<std::uint64_t>(col + (std::int64_t{1} << 31));
  }

  double cell_deg_;
  std::unordered_map<std::uint64_t, std::vector<Point>> cells_;
};

class Layout {
 public:
  Layout(const graph::MappedGraph& graph, std::uint64_t seed) : graph_(graph), rng_(seed), fallback_rng_(~seed) {
    classify_nodes();
  }

  void place_interchange_hubs();
  void place_road_hubs();
  void place_town_chargers(std::span<const Place> places);

  std::vector<ChargerOverlayRecord> take() { return std::move(out_); }

 private:
  void classify_nodes();
  std::pair<double, double> position(std::uint32_t node) const {
    const auto [lat, lon] = graph_.node_lat_lon(node);
    return {lat, lon};
  }
  std::optional<std::uint32_t> access_near(std::uint32_t node) const {
    const auto [lat, lon] = position(node);
    return access_.nearest(lat, lon, kRoadAccessRadiusM);
  }
  bool hub_within(std::uint32_t node, double radius_m) const {
    const auto [lat, lon] = position(node);
    return hubs_.nearest(lat, lon, radius_m).has_value();
  }
  void add_hub(std::uint32_t node);
  void add_post(std::uint32_t node, bool city, Rng& rng);
  void add_town_dc(std::uint32_t node);
  // The free local node nearest the point, within kPlacePostFallbackM.
  std::optional<std::uint32_t> nearest_free_local(double lat, double lon) const;
  ChargerOverlayRecord& new_record(std::uint32_t node);
  double draw_spacing_m() {
    return 1000.0 * (kMinFastSpacingKm + rng_.unit() * (kMaxFastSpacingKm - kMinFastSpacingKm));
  }

  const graph::MappedGraph& graph_;
  Rng rng_;
  // Draws for the posts a place gets only because its own drew none: apart
  // from rng_, so that every other charger stands as the seed has it without
  // them.
  Rng fallback_rng_;
  // Nodes where the router can reach a charger (a road below trunk class, in
  // the main component), and among them those that touch a major road or
  // its ramps: the junctions a road hub is built at.
  PointGrid local_{0.01};
  PointGrid access_{0.02};
  // Ends of motorway carriageways: nodes with motorway edges one way only.
  std::vector<std::uint32_t> carriageway_ends_;
  // Undirected motorway and trunk adjacency of the main component.
  std::vector<std::uint32_t> major_offsets_;
  std::vector<std::uint32_t> major_neighbours_;
  PointGrid hubs_{0.25};
  std::unordered_set<std::uint32_t> used_nodes_;
  std::vector<ChargerOverlayRecord> out_;
};

void Layout::classify_nodes() {
  const std::uint32_t n = graph_.node_count();
  std::vector<bool> touches_major(n, false);
  std::vector<std::uint8_t> motorway_in(n, 0), motorway_out(n, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> major_pairs;
  for (std::uint32_t u = 0; u < n; ++u) {
    for (const std::uint32_t e : graph_.out_edge_range(u)) {
      const graph::EdgeView edge = graph_.edge(e);
      const std::uint32_t v = edge.target;
      if (!is_major_or_link(edge.road_class_code)) continue;
      touches_major[u] = touches_major[v] = true;
      if (edge.road_class_code == static_cast<std::uint8_t>(graph::RoadClass::Motorway)) {
        motorway_out[u] = 1;
        motorway_in[v] = 1;
      }
      if (is_major(edge.road_class_code) && u != v && graph_.in_main_component(u) && graph_.in_main_component(v)) {
        major_pairs.emplace_back(u, v);
        major_pairs.emplace_back(v, u);
      }
    }
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    const auto [lat, lon] = position(u);
    if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
    if (planner::is_local_node(graph_, u)) {
      local_.add(u, lat, lon);
      if (touches_major[u]) access_.add(u, lat, lon);
    }
    if (motorway_in[u] != motorway_out[u] && graph_.in_main_component(u)) carriageway_ends_.push_back(u);
  }
  std::ranges::sort(major_pairs);
  major_pairs.erase(std::unique(major_pairs.begin(), major_pairs.end()), major_pairs.end());
  major_offsets_.assign(n + 1, 0);
  for (const auto& [u, v] : major_pairs) ++major_offsets_[u + 1];
  for (std::uint32_t u = 0; u < n; ++u) major_offsets_[u + 1] += major_offsets_[u];
  major_neighbours_.reserve(major_pairs.size());
  for (const auto& [u, v] : major_pairs) major_neighbours_.push_back(v);
}

ChargerOverlayRecord& Layout::new_record(std::uint32_t node) {
  const auto [lat, lon] = position(node);
  ChargerOverlayRecord& r = out_.emplace_back();
  r.id = static_cast<std::int64_t>(out_.size());
  r.source = "generated";
  r.lat = round6(lat);
  r.lon = round6(lon);
  r.nearest_node_id = graph_.node_osm_id(node);
  used_nodes_.insert(node);
  return r;
}

void Layout::add_hub(std::uint32_t node) {
  ChargerOverlayRecord& r = new_record(node);
  const std::size_t kind = rng_.below(100);
  const float kw = kind < 45 ? 150.0f : kind < 80 ? 300.0f : 350.0f;
  const std::uint32_t points = kind < 45 ? 4 : kind < 80 ? 6 : 8;
  r.power_kw = kw;
  r.connector_offers = {{"ccs", points, kw}};
  r.plug_types = "ccs";
  r.is_fast_dc = true;
  r.operator_ = kHpcOperators[rng_.below(kHpcOperators.size())];
  r.network = r.operator_;
  hubs_.add(static_cast<std::uint32_t>(out_.size()), r.lat, r.lon);
}

void Layout::add_post(std::uint32_t node, bool city, Rng& rng) {
  ChargerOverlayRecord& r = new_record(node);
  // Cities have more of the faster posts.
  const bool fast = rng.below(100) < (city ? 55u : 35u);
  const float kw = fast ? 22.0f : 11.0f;
  r.power_kw = kw;
  r.type2_max_kw = kw;
  r.connector_offers = {{"type2", 2, kw}};
  r.plug_types = "type2";
  if (fast && rng.below(2) == 0) {
    r.connector_offers.push_back({"type2_cable", 1, kw});
    r.type2_cable_max_kw = kw;
    r.plug_types = "type2,type2_cable";
  }
  r.is_fast_ac = fast;
  r.operator_ = kAcOperators[rng.below(kAcOperators.size())];
}

void Layout::add_town_dc(std::uint32_t node) {
  ChargerOverlayRecord& r = new_record(node);
  make_triple_charger(r);
  r.operator_ = kAcOperators[rng_.below(kAcOperators.size())];
}

// Routes leave and join the motorways where their carriageways begin and
// end, so every such interchange gets a hub, however close the next one is
// along the road.
void Layout::place_interchange_hubs() {
  for (const std::uint32_t end : carriageway_ends_) {
    const std::optional<std::uint32_t> access = access_near(end);
    if (!access || hub_within(*access, kHubMergeM)) continue;
    add_hub(*access);
  }
}

// A depth-first walk over the major roads follows each road from one end to
// the other, so a hub is placed each time the walk has gone one spacing past
// the last hub near it. Both carriageways of a motorway walk past the same
// hubs: the second one finds them within its spacing.
void Layout::place_road_hubs() {
  const std::uint32_t n = graph_.node_count();
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> starts;
  for (std::uint32_t u = 0; u < n; ++u) {
    const std::uint32_t degree = major_offsets_[u + 1] - major_offsets_[u];
    if (degree != 0 && degree != 2) starts.push_back(u);
  }
  // Then whatever closed rings remain.
  for (std::uint32_t u = 0; u < n; ++u) {
    if (major_offsets_[u + 1] - major_offsets_[u] == 2) starts.push_back(u);
  }
  double spacing_m = draw_spacing_m();
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t start : starts) {
    if (seen[start]) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      if (seen[u]) continue;
      seen[u] = true;
      const auto [lat, lon] = position(u);
      const bool placed = std::isfinite(lat) && std::isfinite(lon);
      if (placed && !hub_within(u, spacing_m)) {
        if (const std::optional<std::uint32_t> access = access_near(u)) {
          add_hub(*access);
          spacing_m = draw_spacing_m();
        }
      }
      for (std::uint32_t k = major_offsets_[u + 1]; k > major_offsets_[u]; --k) {
        const std::uint32_t v = major_neighbours_[k - 1];
        if (!seen[v]) stack.push_back(v);
      }
    }
  }
}

void Layout::place_town_chargers(std::span<const Place> places) {
  for (const Place& place : places) {
    bool has_post = false;
    const std::size_t wanted = place.city ? 4 + rng_.below(3) : 1 + (rng_.below(3) == 0 ? 1 : 0);
    const double spread_m = place.city ? kCitySpreadM : kTownSpreadM;
    const double cos_lat = std::max(std::cos(place.lat * std::numbers::pi / 180.0), 0.01);
    for (std::size_t k = 0; k < wanted; ++k) {
      double lat = place.lat, lon = place.lon;
      // The place's fastest charger stands in its centre, AC posts around it.
      if (k > 0) {
        const double r = spread_m * std::sqrt(rng_.unit());
        const double a = 2.0 * std::numbers::pi * rng_.unit();
        lat += r * std::sin(a) / 111'195.0;
        lon += r * std::cos(a) / (111'195.0 * cos_lat);
      }
      const std::optional<std::uint32_t> node = local_.nearest(lat, lon, kPlaceSnapM);
      if (!node || used_nodes_.contains(*node)) continue;
      if (k == 0 && place.city) {
        add_hub(*node);
      } else if (k == 0 && rng_.below(100) < kTownDcPercent) {
        add_town_dc(*node);
      } else {
        add_post(*node, place.city, rng_);
        has_post = true;
      }
    }
    // Every place has an AC post: a town whose centre got the DC charger and
    // drew no second charger, or whose drawn spots all missed a free road
    // node, gets one at the nearest free node instead.
    if (!has_post) {
      if (const std::optional<std::uint32_t> node = nearest_free_local(place.lat, place.lon)) {
        add_post(*node, place.city, fallback_rng_);
      }
    }
  }
}

std::optional<std::uint32_t> Layout::nearest_free_local(double lat, double lon) const {
  // Rings of growing radius, so that the nearest free node wins; nodes taken
  // by other chargers are few, so a handful of rings finds one.
  for (double radius_m = 250.0; radius_m <= kPlacePostFallbackM; radius_m *= 2.0) {
    std::optional<std::uint32_t> best;
    double best_m = radius_m;
    local_.for_each_within(lat, lon, radius_m, [&](std::uint32_t node, double d) {
      if (used_nodes_.contains(node)) return;
      if (!best || d < best_m || (d == best_m && node < *best)) {
        best = node;
        best_m = d;
      }
    });
    if (best) return best;
  }
  return std::nullopt;
}

}  // namespace

common::Result<std::vector<Place>> parse_places(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return common::fail("places: not a JSON array");
  std::vector<Place> places;
  places.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& p = doc[i];
    const bool well_formed = p.is_object() && p.contains("lat") && p["lat"].is_number() && p.contains("lon") &&
                             p["lon"].is_number() && (!p.contains("name") || p["name"].is_string()) &&
                             (!p.contains("kind") || p["kind"].is_string());
    if (!well_formed) return common::fail("places: entry {} wants numeric \"lat\" and \"lon\"", i);
    Place place;
    place.name = p.value("name", std::string());
    place.city = p.value("kind", std::string()) == "city";
    place.lat = p["lat"].get<double>();
    place.lon = p["lon"].get<double>();
    if (!std::isfinite(place.lat) || !std::isfinite(place.lon)) {
      return common::fail("places: entry {} has a position that is not a number", i);
    }
    places.push_back(std::move(place));
  }
  return places;
}

common::Result<std::vector<Place>> load_places(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return common::fail("read places {}: cannot open", path.string());
  const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  auto places = parse_places(text);
  if (!places)
    return common::unexpected(std::move(places.error()).context(fmt::format("read places {}", path.string())));
  return places;
}

std::vector<ChargerOverlayRecord> generate_road_network_chargers(const graph::MappedGraph& graph,
                                                                 std::span<const Place> places, std::uint64_t seed) {
  Layout layout(graph, seed);
  layout.place_interchange_hubs();
  layout.place_road_hubs();
  layout.place_town_chargers(places);
  return layout.take();
}

}  // namespace charger_writer
