/*
 * Builds a synthetic road graph from Options, deterministically for a given seed because every
 * random choice goes through one Rng in a fixed call order. Generator::run lays out a slot grid of
 * towns sized from the node budget, then builds each town's street grid. It plans regional roads
 * between neighbouring towns and motorways between cities, and adds isolated islands, one-way
 * traps and gated estates. The remaining node budget is then spread along the planned roads, and
 * the motorway carriageways and exits are built. finalize reorders nodes along a Hilbert curve and
 * emits edges grouped by source, with labels, lengths, restrictions and places. generate validates
 * the options first, and place_pairs_between samples pairs of places that lie within a distance
 * window.
 */
#include "graph_gen/generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "common/geo.hpp"
#include "graph_gen/network.hpp"

namespace graph_gen {

// Index 0 is reserved for "no label", so stored labels get 1-based indices. For example, "Main"
// becomes 1 and the next distinct text becomes 2, while "Main" again returns 1 without adding a
// copy.
std::uint32_t LabelPool::intern(std::string_view text) {
  if (text.empty()) return 0;
  auto [it, inserted] = index_.try_emplace(std::string(text), 0);
  if (inserted) {
    labels_.emplace_back(text);
    it->second = static_cast<std::uint32_t>(labels_.size());
  }
  return it->second;
}

namespace {

// Shares of the node budget: town street grids take this much; the rest goes to
// the roads between towns and the motorways (plus fixed small extras).
constexpr double kTownShare = 0.55;
// Sets how many towns are laid out. A target of 100,000 nodes gives a town budget of 55,000, which
// is about 220 towns.
constexpr double kAvgTownNodes = 250.0;
// Upper bound on a planned road's segment length. place_polylines gives a road of L km at least
// ceil(L/5)-1 intermediate nodes.
constexpr double kMaxSegmentKm = 5.0;
// Lower bound on segment length. A road of L km gets at most floor(L/0.04)-1 intermediate nodes,
// and this cap is applied after the minimum, so it wins when the two conflict.
constexpr double kMinSegmentKm = 0.04;
// Motorways carry far fewer nodes per km than country roads.
constexpr double kMotorwayNodeWeight = 0.35;
// Each motorway carriageway runs 15 m to one side of the shared centreline.
constexpr double kCarriagewayOffsetKm = 0.015;

// Plane coordinates in kilometres, as produced by the projection.
struct Vec {
  double x, y;
};
Vec operator+(Vec a, Vec b) {
  return {a.x + b.x, a.y + b.y};
}
Vec operator-(Vec a, Vec b) {
  return {a.x - b.x, a.y - b.y};
}
Vec operator*(Vec a, double k) {
  return {a.x * k, a.y * k};
}
double norm(Vec a) {
  return std::hypot(a.x, a.y);
}
// A zero vector maps to (1, 0), so callers never divide by zero.
Vec unit(Vec a) {
  const double n = norm(a);
  return n > 0 ? a * (1.0 / n) : Vec{1, 0};
}
// Rotates a direction a quarter turn clockwise, so north (0, 1) gives east (1, 0).
Vec right_of(Vec dir) {
  return {dir.y, -dir.x};
}

// Through-road class of a row or column corridor of the town grid.
std::uint8_t corridor_class(std::uint32_t k) {
  // Corridors 3, 9, 15, … are trunk, corridors 0, 6, 12, … are primary, and the rest are
  // secondary.
  return k % 6 == 3 ? kTrunk : k % 3 == 0 ? kPrimary : kSecondary;
}

// A town's slot, its placement and its street grid. Its g*g nodes are contiguous from first_node,
// row by row.
struct Town {
  std::string name;
  std::uint8_t country = 0;
  bool city = false;
  bool anchored = false;
  Vec center{};
  // Relative size before cities are chosen. Street-grid size follows weight / total weight.
  double weight = 1.0;
  std::uint32_t slot_col = 0, slot_row = 0;
  std::uint32_t grid = 3;  // g x g street grid
  double spacing_km = 0.1;
  std::uint32_t first_node = 0;
  std::uint32_t name_row0 = 0;
  // The middle node of the grid. For a 5 x 5 grid this is first_node + 12.
  std::uint32_t center_node() const { return first_node + (grid / 2) * grid + grid / 2; }
  // Row-major order, matching the order in which build_town adds the nodes.
  std::uint32_t node(std::uint32_t i, std::uint32_t j) const { return first_node + j * grid + i; }
  double half_extent_km() const { return 0.5 * (grid - 1) * spacing_km; }
};

// A road whose intermediate nodes are placed once the node budget is known.
struct Polyline {
  // Endpoints already exist in the network. count intermediate nodes are added later by
  // place_polylines along centreline(a, b, wobble, t).
  std::uint32_t from_node, to_node;
  Vec a, b;
  double wobble;  // lateral amplitude as a share of the length
  double weight;
  std::uint32_t count = 0;  // intermediate nodes
  WorkEdge attrs;
  bool motorway = false;
  std::uint32_t motorway_idx = 0;
  double length_km() const { return norm(b - a); }
};

// Cities a and b, indexed into cities_. s_ab/e_ab are the start and end of the a-to-b carriageway,
// and s_ba/e_ba those of the b-to-a one. count is the number of intermediate nodes on each
// carriageway.
struct Motorway {
  std::uint32_t city_a, city_b;
  std::uint32_t j_a, j_b;  // interchange nodes on the city rings
  Vec p_a, p_b;            // centreline ends
  double wobble;
  std::uint32_t number;
  std::uint8_t lanes;
  std::uint8_t maxspeed_override;
  std::uint32_t s_ab, e_ab, s_ba, e_ba;
  std::uint32_t count = 0;
};

// The sin(pi t) factor makes the lateral offset vanish at t = 0 and t = 1, so the curve always
// starts at a and ends at b. The offset never exceeds |wobble| times the length.
Vec centreline(Vec a, Vec b, double wobble, double t) {
  const Vec d = b - a;
  const double lateral = wobble * norm(d) * std::sin(std::numbers::pi * t) * std::sin(2.0 * std::numbers::pi * t + 0.7);
  return a + d * t + right_of(unit(d)) * lateral;
}

// Hilbert index of (x, y) on a 2^16 grid: sorting nodes by it keeps neighbours
// close in the file, which the searches' memory traffic rewards.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  // Bits are taken from high to low. Each level adds s*s times its quadrant code, then reflects
  // and swaps the remaining coordinates so the sub-curve keeps the orientation the next level
  // expects.
  std::uint64_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    d += std::uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) x = 0xFFFF - x, y = 0xFFFF - y;
      std::swap(x, y);
    }
  }
  return d;
}

// Builds into member state that only grows, so run is meant to be called once per instance.
class Generator {
 public:
  // Terrain and rng_ share the seed. The order of rng_ draws across the build steps therefore
  // fixes the whole output.
  explicit Generator(const Options& o)
      : opt_(o), proj_(o.bbox), countries_(o.bbox, proj_), terrain_(o.seed, proj_), rng_(o.seed) {}

  Generated run();

 private:
  void layout_towns();
  void build_town(Town& t, std::uint32_t index);
  void plan_regional_roads();
  void plan_motorways();
  void add_extras();
  void place_polylines();
  void add_motorway_exits();
  Generated finalize();

  std::uint32_t attach_node(const Town& t, int dx, int dy) const;
  std::uint32_t nearest_perimeter_node(const Town& t, Vec p) const;
  std::uint32_t maybe_roundabout(std::uint32_t attach, Vec outward, const WorkEdge& road);

  // net_ holds build-time nodes and edges in creation order. Node and edge ids used during the
  // build are positions in it.
  Options opt_;
  Projection proj_;
  CountryMap countries_;
  Terrain terrain_;
  Rng rng_;
  Network net_;
  // Separate label pools for street names, destinations and exit numbers. finalize hands them over
  // with take().
  LabelPool names_, dests_, exit_refs_;

  std::vector<Town> towns_;
  // Town slots per row and column, set by layout_towns. towns_ is indexed as row * cols_ + col.
  std::uint32_t cols_ = 1, rows_ = 1;
  std::vector<std::uint32_t> cities_;  // town indices
  std::vector<Polyline> polylines_;
  std::vector<Motorway> motorways_;
  // Build-time indices; mapped to file indices / OSM ids at the end.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_bans_;  // edge ids
  // Build-time node ids (from, via, to), written out through osm_id, which also uses build
  // indices.
  std::vector<std::array<std::uint32_t, 3>> triple_bans_;           // node ids
};

// Example: a 100 x 60 km box with 100,000 target nodes wants 220 towns. The slot side s is about
// 5.22 km, giving 19 columns and 11 rows, with slots about 5.26 x 5.45 km.
void Generator::layout_towns() {
  const double w = proj_.width_km(), h = proj_.height_km();
  const double town_budget = kTownShare * opt_.target_nodes;
  const double wanted = std::max(4.0, std::round(town_budget / kAvgTownNodes));
  const double s = std::sqrt(w * h / wanted);
  cols_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w / s)));
  rows_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h / s)));
  // Ensures at least a 2 x 2 slot grid, so a 1 x 3 layout becomes 2 x 3.
  if (cols_ * rows_ < 4) cols_ = std::max<std::uint32_t>(cols_, 2), rows_ = std::max<std::uint32_t>(rows_, 2);
  const double sx = w / cols_, sy = h / rows_;

  towns_.resize(std::size_t{cols_} * rows_);
  for (std::uint32_t r = 0; r < rows_; ++r) {
    for (std::uint32_t c = 0; c < cols_; ++c) {
      Town& t = towns_[std::size_t{r} * cols_ + c];
      t.slot_col = c, t.slot_row = r;
      // The centre is jittered by up to 22% of the slot size from the slot centre.
      t.center = {(c + 0.5 + rng_.uniform(-0.22, 0.22)) * sx, (r + 0.5 + rng_.uniform(-0.22, 0.22)) * sy};
      // u^-0.6 over [0.03, 1] ranges from 1 to about 8.2. Most towns stay light and a few become
      // heavy.
      t.weight = std::pow(rng_.uniform(0.03, 1.0), -0.6);
    }
  }
  // Real cities take the slot they fall in, most important first.
  for (const auto& a : anchor_cities()) {
    double x, y;
    proj_.to_km(a.lat, a.lon, x, y);
    // Anchors projecting outside the box are skipped.
    if (x < 0 || y < 0 || x >= w || y >= h) continue;
    // The min guards the last column against x / sx rounding up to cols_.
    const auto c = std::min<std::uint32_t>(cols_ - 1, static_cast<std::uint32_t>(x / sx));
    const auto r = std::min<std::uint32_t>(rows_ - 1, static_cast<std::uint32_t>(y / sy));
    Town& t = towns_[std::size_t{r} * cols_ + c];
    // The first anchor to fall in a slot keeps it, and later anchors in the same slot are dropped.
    if (t.anchored) continue;
    // Keep a margin to the slot border so neighbouring grids never touch.
    t.center = {std::clamp(x, (c + 0.28) * sx, (c + 0.72) * sx), std::clamp(y, (r + 0.28) * sy, (r + 0.72) * sy)};
    t.anchored = true;
    t.name = a.name;
    t.country = a.country;
    // Anchored towns weigh at least 6, so they rank with the heaviest synthetic towns.
    t.weight = std::max(t.weight, 6.0);
  }
  std::unordered_set<std::string> used;
  for (auto& t : towns_) {
    // Anchored towns keep the country from the anchor list, and the others take it from the
    // country map at their centre.
    if (!t.anchored) t.country = countries_.country_at(t.center.x, t.center.y);
    if (t.anchored) used.insert(t.name);
  }
  for (auto& t : towns_) {
    if (t.anchored) continue;
    std::string name = synthetic_place_name(t.country, rng_);
    // Up to eight fresh draws are tried, then a numeric suffix is appended until the name is
    // unused.
    for (int attempt = 0; attempt < 8 && used.contains(name); ++attempt) name = synthetic_place_name(t.country, rng_);
    for (std::uint32_t k = 2; used.contains(name); ++k) name = fmt::format("{} {}", name, k);
    used.insert(name);
    t.name = std::move(name);
  }

  // Cities: the anchored towns in priority order, then the heaviest others.
  // About one town in fifteen is a city; at least five so that even small
  // graphs have a motorway network, at most 120 (denser than real motorways otherwise).
  const auto towns = static_cast<double>(towns_.size());
  // 220 towns give round(14.7) = 15 cities, and 30 towns give 2, which is raised to 5. The outer
  // min keeps the count within the number of towns.
  const auto city_count = static_cast<std::uint32_t>(std::min(towns, std::clamp(std::round(towns / 15.0), 5.0, 120.0)));
  std::vector<std::uint32_t> order(towns_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Anchored towns come first, then descending weight. The stable sort breaks ties by slot order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (towns_[a].anchored != towns_[b].anchored) return towns_[a].anchored;
    return towns_[a].weight > towns_[b].weight;
  });
  // Anchors keep their list order among themselves (most important first).
  std::vector<std::uint32_t> anchored_in_list_order;
  for (const auto& a : anchor_cities())
    for (std::uint32_t i = 0; i < towns_.size(); ++i)
      if (towns_[i].anchored && towns_[i].name == a.name) anchored_in_list_order.push_back(i);
  // The stable sort put the anchored towns at the front, so this rewrites only that prefix, in
  // anchor-list order.
  std::copy(anchored_in_list_order.begin(), anchored_in_list_order.end(), order.begin());
  for (std::uint32_t k = 0; k < city_count; ++k) {
    towns_[order[k]].city = true;
    // The boost is applied before grid sizing, so cities get larger grids.
    towns_[order[k]].weight *= 4.0;
    cities_.push_back(order[k]);
  }

  // Street grids sized by weight, capped so that they stay inside their slot.
  double total_weight = 0;
  for (const auto& t : towns_) total_weight += t.weight;
  // Grids span at most 40% of the smaller slot side, which leaves a gap between neighbouring
  // towns.
  const double max_extent = 0.4 * std::min(sx, sy);
  for (auto& t : towns_) {
    const double n = town_budget * t.weight / total_weight;
    // The side is about the square root of the town's node share, with a floor of 3. A share of
    // 400 gives g = 20. The cap keeps (g-1) * 0.06 km within max_extent; with max_extent = 2.1 km
    // the cap is 36.
    auto g = static_cast<std::uint32_t>(std::max(3.0, std::round(std::sqrt(n))));
    const auto g_cap = static_cast<std::uint32_t>(std::max(3.0, std::floor(max_extent / 0.06) + 1));
    g = std::min(g, g_cap);
    t.grid = g;
    // Spacing fills max_extent but stays between 60 m and 130 m (city) or 160 m (town). For g = 20
    // and 2.1 km this gives about 110 m.
    t.spacing_km = std::clamp(max_extent / (g - 1), 0.06, t.city ? 0.13 : 0.16);
  }
}

// Nodes are added row by row so that Town::node addresses them. Each node is jittered by up to 18%
// of the spacing.
void Generator::build_town(Town& t, std::uint32_t index) {
  const std::uint32_t g = t.grid;
  const double sp = t.spacing_km;
  t.first_node = static_cast<std::uint32_t>(net_.nodes.size());
  for (std::uint32_t j = 0; j < g; ++j)
    for (std::uint32_t i = 0; i < g; ++i)
      net_.add_node(t.center.x + (i - (g - 1) / 2.0 + rng_.uniform(-0.18, 0.18)) * sp,
                    t.center.y + (j - (g - 1) / 2.0 + rng_.uniform(-0.18, 0.18)) * sp);
  const std::uint32_t mid = g / 2;
  net_.nodes[t.center_node()].junction_code = 3;

  const auto names = street_names(t.country);
  // The middle row and column take the first two names. Other streets pick from names[2..] by a
  // hash of town, street index and direction, so naming draws nothing from rng_. It needs at least
  // three names.
  auto street_name = [&](bool row, std::uint32_t k) -> std::uint32_t {
    if (k == mid) return names_.intern(names[row ? 0 : 1]);
    const std::uint64_t h = (std::uint64_t{index} * 2654435761u) ^ (k * 40503u) ^ (row ? 0x9E37u : 0);
    return names_.intern(names[2 + h % (names.size() - 2)]);
  };

  // Only interior rows other than the middle one can become one-way, with a 12% chance each. Odd
  // rows run east and even rows run west.
  std::vector<std::int8_t> row_oneway(g, 0);  // +1 eastward, -1 westward
  for (std::uint32_t j = 1; j + 1 < g; ++j)
    if (j != mid && rng_.chance(0.12)) row_oneway[j] = (j % 2) ? 1 : -1;
  // Counts the streets meeting at each grid node: 2 at corners, 3 on the border, 4 inside. It is
  // lowered when a column block is merged.
  std::vector<std::uint8_t> degree(std::size_t{g} * g, 0);
  for (std::uint32_t j = 0; j < g; ++j)
    for (std::uint32_t i = 0; i < g; ++i)
      degree[j * g + i] = static_cast<std::uint8_t>((i > 0) + (i + 1 < g) + (j > 0) + (j + 1 < g));

  // The middle row or column becomes a through corridor. Its class and ref follow the slot row or
  // column (ref row + 1 or column + 51), matching the regional roads that attach there. In cities,
  // every fourth interior street is tertiary.
  auto street = [&](bool row, std::uint32_t k) {
    WorkEdge e;
    e.in_town = true;
    e.name_idx = street_name(row, k);
    if (k == mid) {
      e.road_class = corridor_class(row ? t.slot_row : t.slot_col);
      e.ref_number = (row ? t.slot_row : t.slot_col) + 1 + (row ? 0 : 50);
      e.ref_class = e.road_class;
      e.lanes = 2;
    } else if (t.city && k % 4 == 0 && k != 0 && k + 1 != g) {
      e.road_class = kTertiary;
      e.lanes = 2;
    } else {
      e.road_class = rng_.chance(0.03) ? kLivingStreet : kResidential;
    }
    return e;
  };

  // Rows (west-east).
  for (std::uint32_t j = 0; j < g; ++j) {
    const WorkEdge base = street(true, j);
    for (std::uint32_t i = 0; i + 1 < g; ++i) {
      WorkEdge e = base;
      // A living-street choice applies to the whole street, but each segment keeps it only with a
      // 30% chance.
      if (e.road_class == kLivingStreet && !rng_.chance(0.3)) e.road_class = kResidential;
      const std::uint32_t a = t.node(i, j), b = t.node(i + 1, j);
      if (row_oneway[j] > 0) {
        net_.add_edge(a, b, e);
      } else if (row_oneway[j] < 0) {
        net_.add_edge(b, a, e);
      } else {
        net_.add_two_way(a, b, e);
      }
    }
  }
  // Columns (south-north); a few interior blocks merge (edge left out) where
  // both ends keep three streets and no one-way row is involved.
  // About one restricted turn per 1,500 nodes of the whole graph.
  const double ban_rate = 3.0 / 3000.0 / kTownShare;
  for (std::uint32_t i = 0; i < g; ++i) {
    const WorkEdge base = street(false, i);
    for (std::uint32_t j = 0; j + 1 < g; ++j) {
      const std::uint32_t a = t.node(i, j), b = t.node(i, j + 1);
      // Perimeter columns, the middle corridor and blocks touching one-way rows are never merged.
      const bool removable = i != 0 && i + 1 != g && i != mid && !row_oneway[j] && !row_oneway[j + 1];
      // Both ends must still have four streets. After removal each keeps at least three, and the
      // decrement stops either end from losing a second street.
      if (removable && degree[j * g + i] > 3 && degree[(j + 1) * g + i] > 3 && rng_.chance(0.06)) {
        --degree[j * g + i], --degree[(j + 1) * g + i];
        continue;
      }
      WorkEdge e = base;
      if (e.road_class == kLivingStreet && !rng_.chance(0.3)) e.road_class = kResidential;
      net_.add_two_way(a, b, e);
    }
  }
  // Turn restrictions at full interior crossings of two-way streets. Edge ids are
  // found by scanning this town's edges once per site (sites are rare).
  for (std::uint32_t j = 1; j + 1 < g; ++j) {
    for (std::uint32_t i = 1; i + 1 < g; ++i) {
      // Only crossings that still have four streets and lie on a two-way row qualify. The rng_
      // draw happens after this check.
      if (row_oneway[j] || degree[j * g + i] != 4) continue;
      const bool want_pair = opt_.restrictions == RestrictionKind::Pairs || opt_.restrictions == RestrictionKind::Both;
      const bool want_triple =
          opt_.restrictions == RestrictionKind::Triples || opt_.restrictions == RestrictionKind::Both;
      if (!rng_.chance(ban_rate)) continue;
      const std::uint32_t v = t.node(i, j), west = t.node(i - 1, j), north = t.node(i, j + 1), south = t.node(i, j - 1);
      // With both kinds enabled, each site picks a pair or a triple with even odds.
      const bool as_pair = want_pair && (!want_triple || rng_.chance(0.5));
      if (as_pair) {
        // Eastbound traffic may not turn left (north) here.
        std::uint32_t in = UINT32_MAX, out = UINT32_MAX;
        // Walks back from the newest edge. This town's row and column edges are the most recent
        // ones, and the walk stops at the first edge whose source precedes the town. If either
        // edge is not found, the ban is dropped.
        for (std::size_t k = net_.edges.size(); k-- > 0 && net_.edges[k].from >= t.first_node;) {
          const auto& e = net_.edges[k];
          if (e.from == west && e.to == v) in = static_cast<std::uint32_t>(k);
          if (e.from == v && e.to == north) out = static_cast<std::uint32_t>(k);
        }
        if (in != UINT32_MAX && out != UINT32_MAX) pair_bans_.push_back({in, out});
      } else if (want_triple) {
        // Northbound traffic may not turn left (west) here.
        triple_bans_.push_back({south, v, west});
      }
    }
  }

  // Service spurs: driveways, yards and gated lanes with their access codes.
  for (std::uint32_t k = 0; k < g * g; ++k) {
    if (!rng_.chance(0.03)) continue;
    const double roll = rng_.uniform();
    const std::uint8_t access = roll < 0.55   ? 0
                                : roll < 0.75 ? 2
                                : roll < 0.83 ? 1
                                : roll < 0.88 ? 3
                                : roll < 0.96 ? 4
                                              : 5;
    WorkEdge e;
    e.road_class = kService;
    e.access = access;
    e.in_town = true;
    const double ang = rng_.uniform(0, 2 * std::numbers::pi);
    std::uint32_t prev = t.first_node + k;
    // Spurs have one or two new nodes, each step 30–45% of the street spacing in a fixed random
    // direction.
    const std::uint32_t len = 1 + rng_.below(2);
    for (std::uint32_t s = 0; s < len; ++s) {
      const WorkNode& p = net_.nodes[prev];
      const double step = sp * rng_.uniform(0.3, 0.45);
      const std::uint32_t n = net_.add_node(p.x_km + step * std::cos(ang), p.y_km + step * std::sin(ang));
      net_.add_two_way(prev, n, e);
      prev = n;
    }
  }
}

// Each sign picks a side. For example, (1, 0) gives the middle of the east edge, which lies on the
// through corridor, and (1, 1) gives the north-east corner.
std::uint32_t Generator::attach_node(const Town& t, int dx, int dy) const {
  const std::uint32_t g = t.grid, mid = g / 2;
  const std::uint32_t i = dx > 0 ? g - 1 : dx < 0 ? 0 : mid;
  const std::uint32_t j = dy > 0 ? g - 1 : dy < 0 ? 0 : mid;
  return t.node(i, j);
}

// Brute force over the 4g border nodes; corners are visited twice. Ties keep the first node found.
std::uint32_t Generator::nearest_perimeter_node(const Town& t, Vec p) const {
  const std::uint32_t g = t.grid;
  std::uint32_t best = t.first_node;
  double best_d = INFINITY;
  for (std::uint32_t k = 0; k < g; ++k) {
    for (const std::uint32_t n : {t.node(k, 0), t.node(k, g - 1), t.node(0, k), t.node(g - 1, k)}) {
      const double d = norm(Vec{net_.nodes[n].x_km, net_.nodes[n].y_km} - p);
      if (d < best_d) best_d = d, best = n;
    }
  }
  return best;
}

// With a 15% chance, inserts a four-node one-way ring 60 m outward from attach, with radius 18 m.
// ring[0] faces the town and is joined two-way to attach. The road continues from ring[2] on the
// far side, so traffic passes half the ring.
std::uint32_t Generator::maybe_roundabout(std::uint32_t attach, Vec outward, const WorkEdge& road) {
  if (!rng_.chance(0.15)) return attach;
  const Vec p{net_.nodes[attach].x_km, net_.nodes[attach].y_km};
  const Vec c = p + outward * 0.06;
  const double r = 0.018;
  const double base = std::atan2(-outward.y, -outward.x);  // first ring node faces the town
  std::array<std::uint32_t, 4> ring{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double a = base + static_cast<double>(k) * std::numbers::pi / 2;
    ring[k] = net_.add_node(c.x + r * std::cos(a), c.y + r * std::sin(a));
    net_.nodes[ring[k]].junction_code = 1;
  }
  WorkEdge e = road;
  e.lanes = 1;
  e.in_town = true;
  for (std::size_t k = 0; k < 4; ++k) net_.add_edge(ring[k], ring[(k + 1) % 4], e);  // counter-clockwise
  net_.add_two_way(attach, ring[0], road);
  return ring[2];
}

// Links each town to its east and north neighbours, and with a 20% chance adds one tertiary
// diagonal per cell. Row refs r + 1 and column refs c + 51 match the town corridors. Intermediate
// nodes are left to place_polylines.
void Generator::plan_regional_roads() {
  auto town_at = [&](std::uint32_t c, std::uint32_t r) -> Town& { return towns_[std::size_t{r} * cols_ + c]; };
  auto add_road = [&](Town& a, Town& b, int dx, int dy, std::uint8_t cls, std::uint32_t ref) {
    WorkEdge e;
    e.road_class = cls;
    e.ref_number = ref;
    e.ref_class = cls;
    e.lanes = cls == kTrunk ? 2 : 1;
    const Vec out = unit(Vec{static_cast<double>(dx), static_cast<double>(dy)});
    std::uint32_t from = attach_node(a, dx, dy), to = attach_node(b, -dx, -dy);
    // Roundabouts only go on axis-aligned roads, which attach at corridor midpoints rather than
    // corners.
    if (dx == 0 || dy == 0) {
      from = maybe_roundabout(from, out, e);
      to = maybe_roundabout(to, out * -1.0, e);
    }
    // Lateral wobble is up to 5% of the length, and every regional road has weight 1.
    Polyline p{from, to, {}, {}, rng_.uniform(-0.05, 0.05), 1.0, 0, e, false, 0};
    p.a = {net_.nodes[from].x_km, net_.nodes[from].y_km};
    p.b = {net_.nodes[to].x_km, net_.nodes[to].y_km};
    polylines_.push_back(p);
  };
  for (std::uint32_t r = 0; r < rows_; ++r) {
    for (std::uint32_t c = 0; c < cols_; ++c) {
      if (c + 1 < cols_) add_road(town_at(c, r), town_at(c + 1, r), 1, 0, corridor_class(r), r + 1);
      if (r + 1 < rows_) add_road(town_at(c, r), town_at(c, r + 1), 0, 1, corridor_class(c), c + 51);
      if (c + 1 < cols_ && r + 1 < rows_ && rng_.chance(0.2)) {
        if (rng_.chance(0.5)) {
          add_road(town_at(c, r), town_at(c + 1, r + 1), 1, 1, kTertiary, 100 + c + r * cols_);
        } else {
          add_road(town_at(c + 1, r), town_at(c, r + 1), -1, 1, kTertiary, 100 + c + r * cols_);
        }
      }
    }
  }
}

// Links cities by a Gabriel graph in O(n^3), with n at most 120. Departure directions within 12°
// of each other share one interchange on a ring around the city. Each interchange connects to the
// nearest grid border node by a trunk link.
void Generator::plan_motorways() {
  const std::size_t n = cities_.size();
  auto pos = [&](std::size_t k) { return towns_[cities_[k]].center; };
  // Gabriel graph of the cities: planar, connected, and close to how motorway
  // networks link neighbouring cities.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      const Vec m = (pos(a) + pos(b)) * 0.5;
      // Squared radius of the circle with a–b as diameter. The link is kept only if no other city
      // lies strictly inside it.
      const double r2 = std::pow(norm(pos(a) - pos(b)) / 2, 2);
      bool empty = true;
      for (std::size_t c = 0; c < n && empty; ++c)
        if (c != a && c != b && std::pow(norm(pos(c) - m), 2) < r2) empty = false;
      if (empty) links.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    }
  }
  // Ring interchanges: one per direction of departure (close directions share one).
  struct Stub {
    double angle;
    std::uint32_t node;
  };
  std::vector<std::vector<Stub>> stubs(n);
  // A city with a half extent of 1.05 km gets a ring of about 3.02 km radius.
  auto ring_radius = [&](const Town& t) { return t.half_extent_km() * 1.45 + 1.5; };
  auto interchange = [&](std::size_t k, double angle) -> std::uint32_t {
    for (const auto& s : stubs[k]) {
      // remainder wraps the difference into [-pi, pi], so 359° and 1° are 2° apart.
      const double d = std::abs(std::remainder(s.angle - angle, 2 * std::numbers::pi));
      if (d < 12.0 * std::numbers::pi / 180) return s.node;
    }
    const Town& t = towns_[cities_[k]];
    const double r = ring_radius(t);
    const std::uint32_t node = net_.add_node(t.center.x + r * std::cos(angle), t.center.y + r * std::sin(angle));
    net_.nodes[node].junction_code = 2;
    stubs[k].push_back({angle, node});
    WorkEdge e;
    e.road_class = kTrunkLink;
    e.lanes = 2;
    net_.add_two_way(node, nearest_perimeter_node(t, {net_.nodes[node].x_km, net_.nodes[node].y_km}), e);
    return node;
  };
  std::uint32_t number = 1;
  for (const auto& [a, b] : links) {
    const Vec pa = pos(a), pb = pos(b);
    const Vec d = unit(pb - pa);
    Motorway m{};
    m.city_a = a, m.city_b = b;
    m.j_a = interchange(a, std::atan2(d.y, d.x));
    m.j_b = interchange(b, std::atan2(-d.y, -d.x));
    const Vec ja{net_.nodes[m.j_a].x_km, net_.nodes[m.j_a].y_km}, jb{net_.nodes[m.j_b].x_km, net_.nodes[m.j_b].y_km};
    const Vec dir = unit(jb - ja), side = right_of(dir) * kCarriagewayOffsetKm;
    // Carriageway ends stand 0.6 km in from each interchange. The a-to-b carriageway lies on the
    // +side of the a-to-b direction, and b-to-a on the other side.
    m.p_a = ja + dir * 0.6;
    m.p_b = jb - dir * 0.6;
    m.wobble = rng_.uniform(-0.03, 0.03);
    m.number = number++;
    m.lanes = rng_.chance(0.3) ? 3 : 2;
    // 30% get a fixed 120; the rest take the country default in finalize.
    m.maxspeed_override = rng_.chance(0.3) ? 120 : kNoSpeedOverride;
    m.s_ab = net_.add_node(m.p_a.x + side.x, m.p_a.y + side.y);
    m.e_ba = net_.add_node(m.p_a.x - side.x, m.p_a.y - side.y);
    m.e_ab = net_.add_node(m.p_b.x + side.x, m.p_b.y + side.y);
    m.s_ba = net_.add_node(m.p_b.x - side.x, m.p_b.y - side.y);
    const std::uint32_t dest_a = dests_.intern(towns_[cities_[a]].name),
                        dest_b = dests_.intern(towns_[cities_[b]].name);
    // Entry ramps carry the motorway number and the far city as destination. Exit ramps onto the
    // rings are reset to carry neither.
    WorkEdge link;
    link.road_class = kMotorwayLink;
    link.dest_ref_number = m.number;
    link.dest_idx = dest_b;
    net_.add_edge(m.j_a, m.s_ab, link);
    link.dest_idx = dest_a;
    net_.add_edge(m.j_b, m.s_ba, link);
    link.dest_idx = 0;
    link.dest_ref_number = 0;
    net_.add_edge(m.e_ab, m.j_b, link);
    net_.add_edge(m.e_ba, m.j_a, link);
    motorways_.push_back(m);
  }
  // Ring roads through each city's interchanges, in angle order.
  for (std::size_t k = 0; k < n; ++k) {
    auto& s = stubs[k];
    if (s.size() < 2) continue;
    std::sort(s.begin(), s.end(), [](const Stub& x, const Stub& y) { return x.angle < y.angle; });
    const Town& t = towns_[cities_[k]];
    const double r = ring_radius(t);
    WorkEdge e;
    e.road_class = kTrunk;
    e.lanes = 2;
    e.ref_number = 900 + static_cast<std::uint32_t>(k);
    e.ref_class = kTrunk;
    for (std::size_t q = 0; q < s.size(); ++q) {
      const Stub& from = s[q];
      const Stub& to = s[(q + 1) % s.size()];
      double span = to.angle - from.angle;
      // The last arc wraps from the largest angle back to the smallest, so the ring closes. With
      // two stubs, the two arcs cover the full circle.
      if (span <= 0) span += 2 * std::numbers::pi;
      const auto steps = static_cast<std::uint32_t>(std::max(1.0, std::ceil(span * r / 1.0)));
      std::uint32_t prev = from.node;
      for (std::uint32_t i = 1; i < steps; ++i) {
        const double a = from.angle + span * i / steps;
        const std::uint32_t node = net_.add_node(t.center.x + r * std::cos(a), t.center.y + r * std::sin(a));
        net_.add_two_way(prev, node, e);
        prev = node;
      }
      net_.add_two_way(prev, to.node, e);
    }
  }
}

// Adds max(1, target/20000) unconnected 3 x 3 islands with 80 m spacing, and max(1, target/10000)
// one-way stubs 90 m west of a random town's west edge. It also adds gated_estates 3 x 3 blocks
// starting 300 m west, each behind a service gate whose access code cycles through 1..4.
void Generator::add_extras() {
  const double w = proj_.width_km(), h = proj_.height_km();
  // Islands: tiny street networks with no road to the mainland.
  const std::uint32_t islands = std::max<std::uint32_t>(1, opt_.target_nodes / 20000);
  WorkEdge street;
  street.road_class = kResidential;
  street.in_town = true;
  for (std::uint32_t k = 0; k < islands; ++k) {
    const Vec c{rng_.uniform(0.05, 0.95) * w, rng_.uniform(0.05, 0.95) * h};
    std::uint32_t first = 0;
    for (std::uint32_t q = 0; q < 9; ++q) {
      const std::uint32_t row = q / 3;  // a 3 x 3 block of nodes
      const std::uint32_t col = q % 3;
      const std::uint32_t node = net_.add_node(c.x + col * 0.08, c.y + row * 0.08);
      if (q == 0) first = node;
    }
    for (std::uint32_t q = 0; q < 9; ++q) {
      // Joins each node to its east neighbour in the same row and its north neighbour in the next
      // row.
      if (q % 3 < 2) net_.add_two_way(first + q, first + q + 1, street);
      if (q / 3 < 2) net_.add_two_way(first + q, first + q + 3, street);
    }
  }
  // One-way dead ends (reachable, no way back) and one-way entries (a way in, none out).
  const std::uint32_t traps = std::max<std::uint32_t>(1, opt_.target_nodes / 10000);
  WorkEdge lane;
  lane.road_class = kUnclassified;
  lane.in_town = true;
  for (std::uint32_t k = 0; k < traps; ++k) {
    const Town& t = towns_[rng_.below(static_cast<std::uint32_t>(towns_.size()))];
    const std::uint32_t anchor = t.node(0, rng_.below(t.grid));
    const WorkNode p = net_.nodes[anchor];
    const std::uint32_t node = net_.add_node(p.x_km - 0.09, p.y_km + (k % 2 ? 0.03 : -0.03));
    // Odd k gives an edge into a dead end; even k gives a node whose only edge leads out.
    if (k % 2) {
      net_.add_edge(anchor, node, lane);
    } else {
      net_.add_edge(node, anchor, lane);
    }
  }
  // Gated estates: a 3 x 3 block of streets west of a town, behind a gate.
  for (std::uint32_t k = 0; k < opt_.gated_estates; ++k) {
    const Town& t = towns_[rng_.below(static_cast<std::uint32_t>(towns_.size()))];
    const std::uint32_t anchor = t.node(0, rng_.below(t.grid));
    const WorkNode p = net_.nodes[anchor];
    // The estate's nodes are contiguous from here, so first + q addresses them.
    const std::uint32_t first = static_cast<std::uint32_t>(net_.nodes.size());
    for (std::uint32_t q = 0; q < 9; ++q) {
      const std::uint32_t row = q / 3;  // westward from the gate, then northward
      const std::uint32_t col = q % 3;
      net_.add_node(p.x_km - 0.3 - col * 0.08, p.y_km + row * 0.08);
    }
    for (std::uint32_t q = 0; q < 9; ++q) {
      if (q % 3 < 2) net_.add_two_way(first + q, first + q + 1, street);
      if (q / 3 < 2) net_.add_two_way(first + q, first + q + 3, street);
    }
    WorkEdge gate;
    gate.road_class = kService;
    gate.in_town = true;
    gate.access = static_cast<std::uint8_t>(1 + k % 4);
    net_.add_two_way(anchor, first, gate);
  }
}

// Must run after every other node-adding step except the exits. The remaining budget (target minus
// nodes so far) is shared by weighted length. Motorways count twice, once per carriageway, at
// weight 0.35.
void Generator::place_polylines() {
  // Spread the remaining node budget over the roads by length.
  const double fixed = static_cast<double>(net_.nodes.size());
  const double remaining = std::max(0.0, opt_.target_nodes - fixed);
  double weighted = 0;
  for (const auto& p : polylines_) weighted += p.length_km() * p.weight;
  for (const auto& m : motorways_) weighted += 2.0 * norm(m.p_b - m.p_a) * kMotorwayNodeWeight;
  const double per_km = weighted > 0 ? remaining / weighted : 0.0;
  double acc = 0;
  // Nodes are handed out from a running total so that rounding never drifts;
  // a motorway's share is split over its two carriageways.
  auto share = [&](double length_km, double w, double copies) {
    const auto before = static_cast<std::int64_t>(std::floor(acc));
    acc += length_km * w * per_km * copies;
    auto k = std::floor(static_cast<double>(static_cast<std::int64_t>(std::floor(acc)) - before) / copies);
    k = std::max(k, std::ceil(length_km / kMaxSegmentKm) - 1.0);
    k = std::min(k, std::max(0.0, std::floor(length_km / kMinSegmentKm) - 1.0));
    return static_cast<std::uint32_t>(k);
  };
  for (auto& p : polylines_) p.count = share(p.length_km(), p.weight, 1.0);
  for (auto& m : motorways_) m.count = share(norm(m.p_b - m.p_a), kMotorwayNodeWeight, 2.0);

  for (const auto& p : polylines_) {
    std::uint32_t prev = p.from_node;
    for (std::uint32_t i = 1; i <= p.count; ++i) {
      // Intermediate nodes sit at equal steps t = i/(count+1), so the endpoints are never
      // duplicated.
      const Vec q = centreline(p.a, p.b, p.wobble, static_cast<double>(i) / (p.count + 1));
      const std::uint32_t node = net_.add_node(q.x, q.y);
      net_.add_two_way(prev, node, p.attrs);
      prev = node;
    }
    net_.add_two_way(prev, p.to_node, p.attrs);
  }
}

// Needs m.count from place_polylines. ab is indexed and runs from the a end. ba is indexed from
// the a end too, but its edges run from high to low index. Exits need k >= 2 so that i - 1 and i +
// 1 stay valid for every i in [1, k-1].
void Generator::add_motorway_exits() {
  for (auto& m : motorways_) {
    const Vec dir = unit(m.p_b - m.p_a), side = right_of(dir) * kCarriagewayOffsetKm;
    WorkEdge e;
    e.road_class = kMotorway;
    e.ref_number = m.number;
    e.ref_class = kMotorway;
    e.lanes = m.lanes;
    e.maxspeed_override = m.maxspeed_override;
    const std::uint32_t k = m.count;
    // Carriageway nodes by centreline index 0..k+1; both directions share positions.
    std::vector<std::uint32_t> ab(k + 2), ba(k + 2);
    ab[0] = m.s_ab, ab[k + 1] = m.e_ab;
    ba[0] = m.e_ba, ba[k + 1] = m.s_ba;  // indexed from the a end
    for (std::uint32_t i = 1; i <= k; ++i) {
      const Vec q = centreline(m.p_a, m.p_b, m.wobble, static_cast<double>(i) / (k + 1));
      ab[i] = net_.add_node(q.x + side.x, q.y + side.y);
      ba[i] = net_.add_node(q.x - side.x, q.y - side.y);
    }
    for (std::uint32_t i = 0; i <= k; ++i) {
      net_.add_edge(ab[i], ab[i + 1], e);
      net_.add_edge(ba[i + 1], ba[i], e);
    }
    if (k < 2) continue;
    // Exits to the towns the motorway passes close by, at least 4 km apart.
    const double length = norm(m.p_b - m.p_a);
    struct Exit {
      std::uint32_t index;
      std::uint32_t town;
    };
    std::vector<Exit> exits;
    for (std::uint32_t ti = 0; ti < towns_.size(); ++ti) {
      const Town& t = towns_[ti];
      if (t.city) continue;
      // Projects the town centre onto the straight line from p_a to p_b; along is that position as
      // a share of the length.
      const double s = (t.center.x - m.p_a.x) * dir.x + (t.center.y - m.p_a.y) * dir.y;
      const double along = s / length;
      if (along < 0.04 || along > 0.96) continue;
      const Vec q = centreline(m.p_a, m.p_b, m.wobble, along);
      // The town counts as passed when its centre is within its half extent plus 3.5 km of the
      // curve point.
      if (norm(q - t.center) > t.half_extent_km() + 3.5) continue;
      const auto idx =
          static_cast<std::uint32_t>(std::clamp(std::lround(along * (k + 1)), 1l, static_cast<long>(k) - 1));
      exits.push_back({idx, ti});
    }
    std::sort(exits.begin(), exits.end(), [](const Exit& x, const Exit& y) { return x.index < y.index; });
    const double km_per_index = length / (k + 1);
    std::uint32_t last = 0, number = 0;
    bool any = false;
    for (const auto& x : exits) {
      // Greedy in index order: the first exit is kept, and each later one needs at least 4 km and
      // more than one index from the last kept exit.
      if (any && (x.index - last) * km_per_index < 4.0) continue;
      if (any && x.index <= last + 1) continue;
      any = true;
      last = x.index;
      const Town& t = towns_[x.town];
      const std::uint32_t i = x.index;
      // One town node, chosen near the a-to-b carriageway, serves both directions.
      const std::uint32_t q = nearest_perimeter_node(t, {net_.nodes[ab[i]].x_km, net_.nodes[ab[i]].y_km});
      // Exit numbers restart at 1 on each motorway and rise from the a end.
      const std::uint32_t label = exit_refs_.intern(fmt::format("{}", ++number));
      WorkEdge off;
      off.road_class = kMotorwayLink;
      off.dest_idx = dests_.intern(t.name);
      WorkEdge on;
      on.road_class = kMotorwayLink;
      on.dest_ref_number = m.number;
      // a -> b carriageway: off at i, back on at i + 1.
      net_.add_edge(ab[i], q, off);
      on.dest_idx = dests_.intern(towns_[cities_[m.city_b]].name);
      net_.add_edge(q, ab[i + 1], on);
      // b -> a carriageway runs i + 1 -> i -> i - 1: off at i, back on at i - 1.
      net_.add_edge(ba[i], q, off);
      on.dest_idx = dests_.intern(towns_[cities_[m.city_a]].name);
      net_.add_edge(q, ba[i - 1], on);
      for (const std::uint32_t diverge : {ab[i], ba[i]}) {
        net_.nodes[diverge].junction_code = 4;
        net_.nodes[diverge].exit_ref_idx = label;
      }
    }
  }
}

// Builds the output graph: quantised coordinates, Hilbert node order, edges grouped by source,
// lengths, labels, restrictions, places and a summary.
Generated Generator::finalize() {
  const std::size_t n = net_.nodes.size(), m = net_.edges.size();
  Generated out;
  auto& spec = out.graph;
  spec.version = opt_.version;

  // Positions in degrees, rounded to the file's single precision first so that
  // lengths are measured between the stored coordinates.
  std::vector<float> lat(n), lon(n);
  std::vector<std::uint8_t> country(n);
  std::vector<std::uint16_t> elev_dm(n);
  const BoundingBox& box = opt_.bbox;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = net_.nodes[i];
    double la, lo;
    proj_.to_deg(p.x_km, p.y_km, la, lo);
    // Not clamped to the box: a ring road near the edge may spill over by a
    // few km, which is better than squashing its nodes onto one point.
    lat[i] = static_cast<float>(la);
    lon[i] = static_cast<float>(lo);
    country[i] = countries_.country_at(p.x_km, p.y_km);
    // Elevation is stored in decimetres, so 123.45 m becomes 1235.
    elev_dm[i] = static_cast<std::uint16_t>(std::lround(terrain_.elevation_m(p.x_km, p.y_km) * 10.0));
  }
  // Spatial order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  // Guards the normalisation against a zero-width projection.
  const double w = std::max(proj_.width_km(), 1e-9), h = std::max(proj_.height_km(), 1e-9);
  for (std::size_t i = 0; i < n; ++i) {
    // Coordinates are scaled onto the 65,536-cell Hilbert grid. The clamp puts nodes that spill
    // past the box onto its border cells.
    const auto hx = static_cast<std::uint32_t>(std::clamp(net_.nodes[i].x_km / w, 0.0, 1.0) * 65535.0);
    const auto hy = static_cast<std::uint32_t>(std::clamp(net_.nodes[i].y_km / h, 0.0, 1.0) * 65535.0);
    keyed[i] = {hilbert_index(hx, hy), static_cast<std::uint32_t>(i)};
  }
  // Pairs sort by key, then by build index, so nodes in the same cell keep their build order.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> new_index(n);
  for (std::size_t k = 0; k < n; ++k) new_index[keyed[k].second] = static_cast<std::uint32_t>(k);

  // Uses the build index, not the file index: 0 gives 100,000,001 and 1 gives 100,000,006. Triple
  // bans can therefore be written directly from build ids.
  auto osm_id = [](std::uint32_t build_index) { return std::int64_t{100'000'000} + std::int64_t{build_index} * 5 + 1; };
  spec.nodes.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = keyed[k].second;
    auto& node = spec.nodes[k];
    node.lat = lat[i];
    node.lon = lon[i];
    node.osm_id = osm_id(i);
    node.junction_code = net_.nodes[i].junction_code;
    node.exit_ref_idx = net_.nodes[i].exit_ref_idx;
  }
  // Edges grouped by new source, build order kept within a source.
  std::vector<std::uint32_t> start(n + 1, 0);
  for (const auto& e : net_.edges) ++start[new_index[e.from] + 1];
  for (std::size_t k = 0; k < n; ++k) start[k + 1] += start[k];
  std::vector<std::uint32_t> slot(m);
  {
    std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < m; ++j) slot[j] = cursor[new_index[net_.edges[j].from]]++;
  }
  LabelPool refs;
  std::unordered_map<std::uint64_t, std::uint32_t> ref_cache;
  // Keys pack country, class and number into bits 40, 32 and 0. road_ref runs once per distinct
  // combination, and number 0 means no ref.
  auto ref_label = [&](std::uint8_t c, std::uint8_t cls, std::uint32_t number) -> std::uint32_t {
    if (number == 0) return 0;
    const std::uint64_t key = (std::uint64_t{c} << 40) | (std::uint64_t{cls} << 32) | number;
    auto [it, inserted] = ref_cache.try_emplace(key, 0);
    if (inserted) it->second = refs.intern(road_ref(c, cls, number));
    return it->second;
  };
  spec.edges.resize(m);
  // A separate stream leaves about 2% of edges without elevation and draws nothing from rng_.
  Rng elevation_gaps(opt_.seed ^ 0x5DEECE66Dull);
  for (std::size_t j = 0; j < m; ++j) {
    const WorkEdge& we = net_.edges[j];
    graph_writer::EdgeSpec& e = spec.edges[slot[j]];
    e.source = new_index[we.from];
    e.target = new_index[we.to];
    const std::uint8_t c = country[we.from];
    e.country = c;
    e.road_class = we.road_class;
    e.access = we.access;
    e.lanes = we.lanes;
    e.maxspeed_kmh = we.maxspeed_override != kNoSpeedOverride ? we.maxspeed_override
                                                              : default_maxspeed_kmh(c, we.road_class, we.in_town);
    e.toll = we.road_class == kMotorway && motorway_tolled(c);
    e.attach_blocked = we.road_class == kMotorway;
    e.has_elevation = !elevation_gaps.chance(0.02);
    e.elev_from_dm = elev_dm[we.from];
    e.elev_to_dm = elev_dm[we.to];
    e.ref_idx = ref_label(c, we.ref_class, we.ref_number);
    e.name_idx = we.name_idx;
    e.dest_idx = we.dest_idx;
    // Roads bend between their nodes: a little more length than the chord,
    // never less, so the great-circle lower bound stays a lower bound.
    const double chord = common::haversine_m(lat[we.from], lon[we.from], lat[we.to], lon[we.to]);
    // The stored length is the chord times a bend factor: 1.01 in town, 1.015 for classes up to
    // kMotorwayLink, and 1.04 otherwise. A 1,000 m country chord becomes 1,040 m, stored as 10,400
    // dm.
    const double factor = we.in_town ? 1.01 : we.road_class <= kMotorwayLink ? 1.015 : 1.04;
    const double length_m = chord * factor;
    // Rounding up keeps the stored length at least the computed one.
    const double dm = std::ceil(length_m * 10.0);
    if (dm <= 65535.0) {
      e.length_dm = static_cast<std::uint16_t>(dm);
    } else {
      // Edges over 6,553.5 m keep float metres in a side table, with length_dm holding the index.
      // The float is nudged up if conversion rounded it down.
      float f = static_cast<float>(length_m);
      if (f < length_m) f = std::nextafter(f, INFINITY);
      e.long_length = true;
      e.length_dm = static_cast<std::uint16_t>(spec.long_lengths_m.size());
      spec.long_lengths_m.push_back(f);
    }
  }
  // Destination refs: the motorway a ramp leads onto, styled by the ramp's country.
  for (std::size_t j = 0; j < m; ++j) {
    const WorkEdge& we = net_.edges[j];
    if (we.dest_ref_number != 0)
      spec.edges[slot[j]].dest_ref_idx = dests_.intern(road_ref(country[we.from], kMotorway, we.dest_ref_number));
  }
  if (spec.long_lengths_m.size() > 65535) spec.long_lengths_m.clear();  // cannot happen below 5 km segments

  // Build edge ids become file positions through slot.
  for (const auto& [in, outb] : pair_bans_) spec.restriction_pairs.push_back({slot[in], slot[outb]});
  for (const auto& t : triple_bans_) spec.restriction_triples.push_back({osm_id(t[0]), osm_id(t[1]), osm_id(t[2])});

  spec.ref_labels = refs.take();
  spec.name_labels = names_.take();
  spec.dest_labels = dests_.take();
  spec.exit_ref_labels = exit_refs_.take();
  // The cell side is about sqrt(3 * area / nodes), clamped to [0.002, 0.05]°. A 1° x 1° box with
  // 100,000 nodes gives about 0.0055°.
  const double area_deg2 = (box.max_lat - box.min_lat) * (box.max_lon - box.min_lon);
  spec.cell_size_deg = static_cast<float>(
      std::clamp(std::sqrt(area_deg2 * 3.0 / static_cast<double>(std::max<std::size_t>(n, 1))), 0.002, 0.05));

  // Places point at the centre node's file index and its stored coordinates. Cities come first in
  // selection order, then the other towns in slot order.
  auto add_place = [&](const Town& t) {
    Place p;
    p.name = t.name;
    p.country = std::string(country_code_text(t.country));
    p.kind = t.city ? PlaceKind::City : PlaceKind::Town;
    const std::uint32_t c = t.center_node();
    p.center_node = new_index[c];
    p.lat = lat[c];
    p.lon = lon[c];
    out.places.push_back(std::move(p));
  };
  for (const std::uint32_t ci : cities_) add_place(towns_[ci]);
  for (const auto& t : towns_)
    if (!t.city) add_place(t);

  auto& s = out.summary;
  s.nodes = static_cast<std::uint32_t>(n);
  s.edges = static_cast<std::uint32_t>(m);
  s.cities = static_cast<std::uint32_t>(cities_.size());
  s.towns = static_cast<std::uint32_t>(towns_.size() - cities_.size());
  s.motorways = static_cast<std::uint32_t>(motorways_.size());
  // Bounds are taken from the nodes themselves, so they include any ring road that spills past the
  // box.
  if (n > 0) {
    s.min_lat = *std::min_element(lat.begin(), lat.end());
    s.max_lat = *std::max_element(lat.begin(), lat.end());
    s.min_lon = *std::min_element(lon.begin(), lon.end());
    s.max_lon = *std::max_element(lon.begin(), lon.end());
  }
  return out;
}

// The order matters. Grids must exist before roads attach to them, every fixed node must exist
// before place_polylines measures the budget, and exits need the carriageway counts. Any
// reordering also changes the sequence of rng_ draws.
Generated Generator::run() {
  layout_towns();
  for (std::uint32_t i = 0; i < towns_.size(); ++i) build_town(towns_[i], i);
  plan_regional_roads();
  plan_motorways();
  add_extras();
  place_polylines();
  add_motorway_exits();
  return finalize();
}

}  // namespace

// Collects ordered pairs, so (a, b) and (b, a) both count, at great-circle distances within
// [min_km, max_km] inclusive, in O(n^2). No places, or none in range, gives an empty result.
std::vector<std::pair<std::uint32_t, std::uint32_t>> place_pairs_between(const std::vector<Place>& places,
                                                                         double min_km, double max_km,
                                                                         std::size_t count, std::uint64_t seed) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fitting;
  for (std::uint32_t a = 0; a < places.size(); ++a) {
    for (std::uint32_t b = 0; b < places.size(); ++b) {
      if (a == b) continue;
      const double km = common::haversine_m(places[a].lat, places[a].lon, places[b].lat, places[b].lon) / 1000.0;
      if (km >= min_km && km <= max_km) fitting.push_back({a, b});
    }
  }
  // A seeded partial shuffle: the first `count` are a uniform sample.
  Rng rng(seed);
  const std::size_t take = std::min(count, fitting.size());
  for (std::size_t k = 0; k < take; ++k) {
    // Swaps in a pick from the untouched tail [k, size).
    const std::size_t pick = k + rng.below(static_cast<std::uint32_t>(fitting.size() - k));
    std::swap(fitting[k], fitting[pick]);
  }
  fitting.resize(take);
  return fitting;
}

// Rejects a node target outside the allowed range, a non-finite box, a side narrower than
// kMinBoxSideDeg (with a 1e-9 tolerance), latitudes beyond ±80, longitudes beyond ±180 and
// versions outside 1–7. Only then does it build.
common::Result<Generated> generate(const Options& options) {
  if (options.target_nodes < kMinTargetNodes || options.target_nodes > kMaxTargetNodes)
    return common::fail("node target {} outside [{}, {}]", options.target_nodes, kMinTargetNodes, kMaxTargetNodes);
  const BoundingBox& b = options.bbox;
  const bool finite =
      std::isfinite(b.min_lat) && std::isfinite(b.min_lon) && std::isfinite(b.max_lat) && std::isfinite(b.max_lon);
  // Below about 5 km a side there is no room for towns with streets between them.
  if (!finite || b.max_lat - b.min_lat < kMinBoxSideDeg - 1e-9 || b.max_lon - b.min_lon < kMinBoxSideDeg - 1e-9 ||
      b.min_lat < -80.0 || b.max_lat > 80.0 || b.min_lon < -180.0 || b.max_lon > 180.0)
    return common::fail("invalid bounding box {},{},{},{}", b.min_lat, b.min_lon, b.max_lat, b.max_lon);
  if (options.version < 1 || options.version > 7)
    return common::fail("unsupported graph format version {} (expected 1-7)", options.version);
  return Generator(options).run();
}

}  // namespace graph_gen
