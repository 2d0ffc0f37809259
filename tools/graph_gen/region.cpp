/*
 * Gives the generator its geographic base: a flat projection of the box to kilometres from its
 * south-west corner, a country map, a seeded elevation field, per-country defaults for speed
 * limits, tolls, road refs and street names, a small deterministic random generator and synthetic
 * place names. Projection comes first, since CountryMap and Terrain take the box size in km from
 * it and CountryMap projects the anchor cities with it. CountryMap gives each point the country of
 * the nearest kept anchor, precomputed on a raster. Everything random comes from Rng, so the same
 * seed and call order give the same region.
 */
#include "graph_gen/region.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace graph_gen {

namespace {

// Latitude scale is fixed; the longitude scale is the equatorial figure below shrunk by the cosine
// of the box's mid-latitude in Projection.
constexpr double kKmPerDegLat = 110.574;
constexpr double kKmPerDegLonEquator = 111.320;

// Real cities with their countries: CountryMap uses those within reach of the box as seats of a
// nearest-seat border map.
constexpr AnchorCity kAnchors[] = {
    {"München", kDE, 48.137, 11.575},
    {"Milano", kIT, 45.464, 9.190},
    {"Zürich", kCH, 47.377, 8.541},
    {"Torino", kIT, 45.070, 7.687},
    {"Genova", kIT, 44.405, 8.946},
    {"Innsbruck", kAT, 47.269, 11.404},
    {"Genève", kCH, 46.204, 6.143},
    {"Verona", kIT, 45.438, 10.992},
    {"Bern", kCH, 46.948, 7.447},
    {"Grenoble", kFR, 45.189, 5.724},
    {"Basel", kCH, 47.560, 7.589},
    {"Augsburg", kDE, 48.371, 10.898},
    {"Venezia", kIT, 45.441, 12.316},
    {"Bologna", kIT, 44.494, 11.343},
    {"Salzburg", kAT, 47.809, 13.055},
    {"Lausanne", kCH, 46.520, 6.633},
    {"Bolzano", kIT, 46.498, 11.355},
    {"Freiburg im Breisgau", kDE, 47.999, 7.842},
    {"Brescia", kIT, 45.541, 10.211},
    {"Luzern", kCH, 47.050, 8.309},
    {"Annecy", kFR, 45.899, 6.129},
    {"Padova", kIT, 45.407, 11.876},
    {"Trento", kIT, 46.067, 11.121},
    {"Bergamo", kIT, 45.698, 9.677},
    {"Mulhouse", kFR, 47.750, 7.336},
    {"Chambéry", kFR, 45.564, 5.917},
    {"St. Gallen", kCH, 47.424, 9.377},
    {"Bregenz", kAT, 47.503, 9.747},
    {"Lugano", kCH, 46.004, 8.951},
    {"Kempten", kDE, 47.726, 10.315},
    {"Ulm", kDE, 48.401, 9.988},
    {"Parma", kIT, 44.801, 10.328},
    {"Besançon", kFR, 47.238, 6.024},
    {"Chur", kCH, 46.850, 9.532},
    {"Como", kIT, 45.808, 9.085},
    {"Rosenheim", kDE, 47.857, 12.122},
    {"Konstanz", kDE, 47.660, 9.175},
    {"Aosta", kIT, 45.737, 7.315},
    {"Sion", kCH, 46.233, 7.360},
    {"Udine", kIT, 46.071, 13.235},
    {"Cuneo", kIT, 44.384, 7.542},
    {"Feldkirch", kAT, 47.238, 9.598},
    {"Kufstein", kAT, 47.583, 12.170},
    {"Belluno", kIT, 46.142, 12.216},
    {"Garmisch-Partenkirchen", kDE, 47.492, 11.095},
    {"Sondrio", kIT, 46.170, 9.870},
    {"Landeck", kAT, 47.139, 10.567},
    {"Lienz", kAT, 46.829, 12.769},
    {"Gap", kFR, 44.559, 6.079},
    {"Vaduz", kLI, 47.141, 9.521},
    // Outside the default box; they keep its borders in place.
    {"Stuttgart", kDE, 48.776, 9.183},
    {"Lyon", kFR, 45.764, 4.836},
    {"Strasbourg", kFR, 48.573, 7.752},
    {"Dijon", kFR, 47.322, 5.041},
    {"Nice", kFR, 43.710, 7.262},
    {"Valence", kFR, 44.933, 4.892},
    {"Villach", kAT, 46.614, 13.846},
    {"Linz", kAT, 48.306, 14.286},
    {"Ljubljana", kSI, 46.056, 14.506},
    {"Regensburg", kDE, 49.013, 12.102},
    {"Karlsruhe", kDE, 49.007, 8.404},
};

// Beyond this distance from the box the real borders say nothing useful.
constexpr double kAnchorReachKm = 250.0;

}  // namespace

// One longitude scale for the whole box, taken at its mid-latitude: for a box from 45° to 47° it
// is 111.320 × cos 46° ≈ 77.3 km per degree, so east–west distances are exact only at the middle
// latitude.
Projection::Projection(const BoundingBox& box) : box_(box) {
  const double mid_lat = 0.5 * (box.min_lat + box.max_lat);
  km_per_deg_lat_ = kKmPerDegLat;
  km_per_deg_lon_ = kKmPerDegLonEquator * std::cos(mid_lat * std::numbers::pi / 180.0);
  width_km_ = (box.max_lon - box.min_lon) * km_per_deg_lon_;
  height_km_ = (box.max_lat - box.min_lat) * km_per_deg_lat_;
}

// Not clamped: points outside the box, such as far anchors, get negative values or values above
// width_km/height_km.
void Projection::to_km(double lat, double lon, double& x_km, double& y_km) const {
  x_km = (lon - box_.min_lon) * km_per_deg_lon_;
  y_km = (lat - box_.min_lat) * km_per_deg_lat_;
}

void Projection::to_deg(double x_km, double y_km, double& lat, double& lon) const {
  lat = box_.min_lat + y_km / km_per_deg_lat_;
  lon = box_.min_lon + x_km / km_per_deg_lon_;
}

std::span<const AnchorCity> anchor_cities() {
  return kAnchors;
}

// Codes are 1-based indices into this table, so code 1 gives "AT"; 0 or any code past the end
// gives an empty view.
std::string_view country_code_text(std::uint8_t code) {
  static constexpr std::string_view kCodes[] = {"AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU",
                                                "IE", "IT", "LU", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA",
                                                "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK", "AL", "XK", "BY", "UA",
                                                "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};
  return code >= 1 && code <= std::size(kCodes) ? kCodes[code - 1] : std::string_view();
}

CountryMap::CountryMap(const BoundingBox& box, const Projection& projection) {
  const double w = projection.width_km(), h = projection.height_km();
  for (const auto& a : kAnchors) {
    double x, y;
    projection.to_km(a.lat, a.lon, x, y);
    // Distance from the anchor to the box rectangle, zero inside it: an anchor at x = -100 km with
    // y inside the height is 100 km away and is kept.
    const double dx = std::max({0.0, -x, x - w}), dy = std::max({0.0, -y, y - h});
    if (std::hypot(dx, dy) <= kAnchorReachKm) seats_.push_back({x, y, a.country});
  }
  // Far from the Alps: a synthetic five-country split of the box.
  std::array<std::uint8_t, 5> countries{kAT, kCH, kDE, kFR, kIT};
  // With no anchor in reach, or all kept ones in one country, the map would be a single country,
  // so five synthetic seats at fixed fractions of the box split it instead.
  bool several = false;
  for (const auto& s : seats_) several = several || s.country != seats_.front().country;
  if (!several) {
    (void)box;
    seats_.clear();
    const double fx[5] = {0.8, 0.45, 0.5, 0.15, 0.5}, fy[5] = {0.6, 0.55, 0.9, 0.5, 0.15};
    for (std::size_t i = 0; i < 5; ++i) seats_.push_back({fx[i] * w, fy[i] * h, countries[i]});
  }
  // Cells are at least 2 km: a 620 km side gives 0.31, raised to 2, so 310 columns plus one that
  // covers a coordinate exactly on the far edge.
  cell_km_ = std::max(2.0, std::max(w, h) / 2000.0);
  cols_ = static_cast<std::uint32_t>(std::ceil(w / cell_km_)) + 1;
  rows_ = static_cast<std::uint32_t>(std::ceil(h / cell_km_)) + 1;
  raster_.resize(std::size_t{cols_} * rows_);
  // Each cell takes the seat nearest its centre; this costs cells × seats once, after which
  // country_at is a single lookup.
  for (std::uint32_t r = 0; r < rows_; ++r)
    for (std::uint32_t c = 0; c < cols_; ++c)
      raster_[std::size_t{r} * cols_ + c] = nearest((c + 0.5) * cell_km_, (r + 0.5) * cell_km_);
}

// Squared distances order the same as true ones; on a tie the earlier seat wins, and kDE comes
// back only when there are no seats.
std::uint8_t CountryMap::nearest(double x_km, double y_km) const {
  double best = std::numeric_limits<double>::infinity();
  std::uint8_t country = kDE;
  for (const auto& s : seats_) {
    const double d = (s.x_km - x_km) * (s.x_km - x_km) + (s.y_km - y_km) * (s.y_km - y_km);
    if (d < best) best = d, country = s.country;
  }
  return country;
}

// Clamping sends points beyond the box, as on ring roads past its edge, to the nearest border cell
// instead of indexing past the raster.
std::uint8_t CountryMap::country_at(double x_km, double y_km) const {
  const double cx = std::clamp(x_km / cell_km_, 0.0, cols_ - 1.0);
  const double cy = std::clamp(y_km / cell_km_, 0.0, rows_ - 1.0);
  return raster_[static_cast<std::size_t>(cy) * cols_ + static_cast<std::size_t>(cx)];
}

Terrain::Terrain(std::uint64_t seed, const Projection& projection)
    : width_km_(projection.width_km()), height_km_(projection.height_km()) {
  // Phases come from a stream derived from the seed, so the relief changes with the seed and
  // repeats for a repeated seed.
  Rng rng(seed * 0x9E3779B97F4A7C15ull + 17);
  for (double& p : phase_) p = rng.uniform(0.0, 2.0 * std::numbers::pi);
}

double Terrain::elevation_m(double x_km, double y_km) const {
  const double u = x_km / std::max(width_km_, 1.0), v = y_km / std::max(height_km_, 1.0);
  // The ridge wanders around the middle of the box and rises and falls along it,
  // so that some crossings are passes and some are high.
  const double ridge_v = 0.5 + 0.08 * std::sin(2.0 * std::numbers::pi * u + phase_[0]);
  const double across = (v - ridge_v) / 0.12;
  const double along =
      0.55 + 0.45 * std::sin(5.0 * std::numbers::pi * u + phase_[1]) * std::sin(3.0 * std::numbers::pi * u + phase_[2]);
  // The product of two sines lies in -1..1, so along is 0.1..1.0 and the crest reaches 260 to 2600
  // m; across counts units of 0.12 of the box height from the crest, and one unit leaves about 37
  // % of the height.
  const double ridge = 2600.0 * along * std::exp(-across * across);
  const double hills = 120.0 * (std::sin(x_km / 23.0 + phase_[3]) * std::cos(y_km / 31.0 + phase_[4])) +
                       60.0 * std::sin((x_km + y_km) / 9.0 + phase_[5]);
  // Hills add at most ±180 m: a full-height crest with no hill offset gives 300 + 2600 = 2900 m.
  return std::clamp(300.0 + ridge + hills, 0.0, 3500.0);
}

// Returns km/h, 0 meaning no default limit. Example: a primary road (4) outside towns gives 100 in
// DE or AT, 90 in IT, 80 elsewhere, and 50 in any town.
std::uint8_t default_maxspeed_kmh(std::uint8_t country, std::uint8_t road_class, bool in_town) {
  const bool de = country == kDE, ch = country == kCH, fr = country == kFR, it = country == kIT;
  switch (road_class) {
    case 0: return de ? 0 : ch || country == kLI ? 120 : 130;  // German motorways: no general limit
    case 1: return in_town ? 60 : 80;
    case 2: return in_town ? 50 : (fr || it ? 110 : 100);
    case 3: return 60;
    case 4:
    case 6: return in_town ? 50 : (de || country == kAT ? 100 : it ? 90 : 80);
    case 5:
    case 7:
    case 9: return 40;
    case 8: return in_town ? 50 : 70;
    case 10: return in_town ? 30 : 70;
    case 11: return fr || it ? 50 : 30;
    case 12: return 0;
    case 13: return de ? 7 : (ch || fr) ? 20 : 10;
    default: return 0;
  }
}

bool motorway_tolled(std::uint8_t country) {
  return country == kAT || country == kFR || country == kIT;
}

// Each class shifts the number by its own offset so one number gives distinct refs per class: 5 in
// DE is "A 5" as motorway, "B 5" as trunk, "B 305" as primary and "St 2005" as secondary. An empty
// string means no ref; in classes 2, 4 and 6 countries other than DE, AT, CH, LI and FR take the
// last branch.
std::string road_ref(std::uint8_t country, std::uint8_t road_class, std::uint32_t number) {
  const bool de = country == kDE, at = country == kAT, ch = country == kCH || country == kLI, fr = country == kFR;
  switch (road_class) {
    case 0: return de ? fmt::format("A {}", number) : fmt::format("A{}", number);
    case 2:
      return de   ? fmt::format("B {}", number)
             : at ? fmt::format("S{}", number)
             : ch ? fmt::format("{}", number)
             : fr ? fmt::format("N {}", number)
                  : fmt::format("SS{}", number);
    case 4:
      return de   ? fmt::format("B {}", number + 300)
             : at ? fmt::format("B{}", number + 100)
             : ch ? fmt::format("{}", number + 20)
             : fr ? fmt::format("D {}", number + 900)
                  : fmt::format("SS{}", number + 200);
    case 6:
      return de   ? fmt::format("St {}", 2000 + number)
             : at ? fmt::format("L{}", number + 100)
             : ch ? std::string()
             : fr ? fmt::format("D {}", number + 100)
                  : fmt::format("SP{}", number + 10);
    case 8: return de ? fmt::format("K {}", 1000 + number) : fr ? fmt::format("D {}", number + 300) : std::string();
    default: return {};
  }
}

// Only FR and IT have their own lists; every other country, CH and AT included, gets the German
// names.
std::span<const std::string_view> street_names(std::uint8_t country) {
  static constexpr std::string_view kGerman[] = {
      "Hauptstraße", "Bahnhofstraße", "Gartenstraße", "Schulstraße",    "Dorfstraße",   "Bergstraße",
      "Kirchstraße", "Lindenstraße",  "Waldstraße",   "Ringstraße",     "Mühlweg",      "Am Markt",
      "Rosenweg",    "Birkenweg",     "Goethestraße", "Schillerstraße", "Mozartstraße", "Industriestraße",
      "Wiesenweg",   "Seestraße",     "Feldstraße",   "Sonnenweg",      "Talstraße",    "Poststraße"};
  static constexpr std::string_view kFrench[] = {
      "Rue de la Gare",     "Rue Principale",    "Avenue de la République", "Rue des Écoles",
      "Rue du Moulin",      "Place de l'Église", "Rue Victor Hugo",         "Boulevard Gambetta",
      "Rue Pasteur",        "Chemin des Vignes", "Rue du Château",          "Rue de la Paix",
      "Allée des Tilleuls", "Rue Jean Jaurès",   "Avenue du Lac",           "Rue des Alpes"};
  static constexpr std::string_view kItalian[] = {
      "Via Roma",    "Via Garibaldi", "Via Mazzini",      "Corso Italia",       "Via Dante",
      "Via Verdi",   "Via Cavour",    "Piazza del Duomo", "Via della Stazione", "Via San Francesco",
      "Via Manzoni", "Via Leopardi",  "Viale Europa",     "Via dei Mille",      "Corso Vittorio Emanuele",
      "Via Marconi"};
  if (country == kFR) return kFrench;
  if (country == kIT) return kItalian;
  return kGerman;
}

// Each call adds a fixed increment to the state and mixes it with xor-shifts and multiplies, so a
// value depends only on the seed and the number of earlier draws; adding or removing a call shifts
// every later value.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give a value in [0, 1), never 1.
double Rng::uniform() {
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

// Scales the top 32 bits by n and keeps the high half instead of taking a remainder: n = 10 with
// top bits 0x80000000 gives 5; the result is in [0, n).
std::uint32_t Rng::below(std::uint32_t n) {
  return static_cast<std::uint32_t>((next() >> 32) * n >> 32);
}

// Joins prefix, stem and suffix from the country's lists; the repeated empty prefixes make no
// prefix more likely, 3 of 8 in French and 3 of 10 in the German-style list.
std::string synthetic_place_name(std::uint8_t country, Rng& rng) {
  // The name lists are a few dozen entries long.
  auto pick = [&rng](std::span<const std::string_view> list) {
    return list[rng.below(static_cast<std::uint32_t>(list.size()))];
  };
  if (country == kFR) {
    static constexpr std::string_view pre[] = {"", "", "", "Saint-", "Le ", "La ", "Mont", "Ville"};
    static constexpr std::string_view stem[] = {"Ber",  "Mar",    "Val",  "Chal", "Bourg", "Roche",
                                                "Font", "Pierre", "Beau", "Vill", "Cham",  "Sal"};
    static constexpr std::string_view suf[] = {"ville", "ac", "ieu", "ois", "ey", "ange", "mont", "oux", "ières"};
    return fmt::format("{}{}{}", pick(pre), pick(stem), pick(suf));
  }
  if (country == kIT) {
    static constexpr std::string_view stem[] = {"Castel", "Monte", "San ",  "Villa", "Borgo",
                                                "Ponte",  "Roc",   "Valle", "Sant'", "Torre"};
    static constexpr std::string_view suf[] = {"franco", "nuovo", "lago",   "verde", "alto",
                                               "rosso",  "fiore", "Angelo", "mare",  "bello"};
    return fmt::format("{}{}", pick(stem), pick(suf));
  }
  static constexpr std::string_view pre[] = {"", "", "", "Alt", "Neu", "Ober", "Unter", "Bad ", "Groß", "Klein"};
  static constexpr std::string_view stem[] = {"wald", "lind", "eich", "roth", "kirch", "stein",
                                              "hof",  "mühl", "buch", "ried", "sonn",  "tann"};
  static constexpr std::string_view suf_de[] = {"berg", "dorf", "hausen", "heim", "ingen",
                                                "feld", "bach", "stadt",  "au"};
  static constexpr std::string_view suf_at[] = {"ach", "ing", "kirchen", "dorf", "berg", "au", "egg"};
  const auto p = pick(pre);
  std::string s = fmt::format("{}{}{}", p, pick(stem), country == kAT ? pick(suf_at) : pick(suf_de));
  // Capitalise the stem when there is no joined prefix ("Bad " and "" leave it first).
  const std::size_t at = (p.empty() || p.back() == ' ') ? p.size() : std::string::npos;
  if (at != std::string::npos && at < s.size() && s[at] >= 'a' && s[at] <= 'z') s[at] = static_cast<char>(s[at] - 32);
  return s;
}

}  // namespace graph_gen
