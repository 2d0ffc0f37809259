// orven-charger-gen: writes a charger overlay file of generated chargers for
// the demo and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "charger_writer/charger_writer.hpp"
#include "charger_writer/road_network.hpp"
#include "graph/graph.hpp"

namespace {

bool parse_bbox(const std::string& text, charger_writer::BoundingBox& box) {
  double v[4];
  char tail = 0;
  // The trailing %c catches any extra character, so "1,2,3,4x" makes five conversions and is
  // rejected; only exactly four numbers are accepted.
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  // Written in negated form so that a NaN, which fails every comparison, is also rejected; the
  // default "45.6,5.9,47.9,10.5" passes because each minimum is no greater than its maximum and
  // both lie within ±90/±180.
  if (!(v[0] >= -90 && v[0] <= v[2] && v[2] <= 90 && v[1] >= -180 && v[1] <= v[3] && v[3] <= 180)) return false;
  box = {v[0], v[1], v[2], v[3]};
  return true;
}

// The box around a road graph's nodes, so that the chargers lie where its
// roads are.
std::optional<charger_writer::BoundingBox> graph_bounds(const graph::MappedGraph& graph) {
  std::optional<charger_writer::BoundingBox> box;
  for (std::uint32_t node = 0; node < graph.node_count(); ++node) {
    const auto [lat, lon] = graph.node_lat_lon(node);
    // Nodes without a finite position are skipped, so a graph with none of them yields nullopt.
    if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
    // The first positioned node seeds the box, so the zero defaults of BoundingBox never enter the
    // minimum or maximum.
    if (!box) box = charger_writer::BoundingBox{lat, lon, lat, lon};
    box->min_lat = std::min<double>(box->min_lat, lat);
    box->min_lon = std::min<double>(box->min_lon, lon);
    box->max_lat = std::max<double>(box->max_lat, lat);
    box->max_lon = std::max<double>(box->max_lon, lon);
  }
  return box;
}

int write_realistic(const std::string& graph_path, const std::string& places_path, std::uint64_t seed,
                    const std::string& out_path) {
  auto graph = graph::MappedGraph::open(graph_path);
  if (!graph) {
    // Failures while running the tool exit with 1; usage errors in main exit with 2.
    fmt::print(stderr, "{}", std::move(graph.error()).context(fmt::format("open graph {}", graph_path)).report());
    return 1;
  }
  std::vector<charger_writer::Place> places;
  // Places are optional; without them the layout has only road hubs, and the note says so.
  if (!places_path.empty()) {
    auto loaded = charger_writer::load_places(places_path);
    if (!loaded) {
      fmt::print(stderr, "{}", loaded.error().report());
      return 1;
    }
    places = std::move(*loaded);
  } else {
    fmt::print(stderr, "note: no --places: only the fast hubs along the major roads, no chargers in towns\n");
  }
  const auto chargers = charger_writer::generate_road_network_chargers(*graph, places, seed);
  if (auto written = charger_writer::write_file(out_path, chargers); !written) {
    fmt::print(stderr, "{}", written.error().report());
    return 1;
  }
  // Every charger that is not fast DC is counted as AC in the summary.
  const auto dc = std::ranges::count_if(chargers, [](const auto& c) { return c.is_fast_dc; });
  fmt::print("wrote {} chargers to {}: {} DC, {} AC, for the major roads and {} places\n", chargers.size(), out_path,
             dc, chargers.size() - static_cast<std::size_t>(dc), places.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Generate a charger overlay file"};
  std::size_t count = 200;
  std::uint64_t seed = 1;
  // bbox_text is parsed only when no --graph is given, so this default is the region used when
  // neither option is set.
  std::string out_path, graph_path, places_path, layout = "uniform", bbox_text = "45.6,5.9,47.9,10.5";
  app.add_option("--layout", layout,
                 "uniform: --count chargers spread evenly over the region; realistic: fast DC hubs along the "
                 "motorways and trunk roads every 30-50 km, AC posts (and some DC) in the places of --places; "
                 "needs --graph")
      ->check(CLI::IsMember({"uniform", "realistic"}))
      ->capture_default_str();
  // The option handle is kept so that an explicit --count can be detected through count(), because
  // the default value of 200 cannot tell given from absent.
  auto* count_option = app.add_option("--count", count, "Number of chargers (uniform layout)")
                           ->check(CLI::Range(std::size_t{0}, std::size_t{10'000'000}))
                           ->capture_default_str();
  auto* bbox_option =
      app.add_option("--bbox", bbox_text, "Region as min_lat,min_lon,max_lat,max_lon")->capture_default_str();
  app.add_option(
         "--graph", graph_path,
         "The road graph: uniform spreads the chargers within the bounds of its nodes, realistic follows its roads")
      ->excludes(bbox_option);
  app.add_option("--places", places_path, "Towns and cities (orven-graph-gen --places-out) for the realistic layout");
  app.add_option("--seed", seed, "Random seed")->capture_default_str();
  app.add_option("--out", out_path, "Charger overlay file to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help or the error; a help request gives 0 and any parse error gives 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  const bool realistic = layout == "realistic";
  // The realistic layout needs the graph and chooses its own number of chargers, so an explicit
  // --count is a usage error.
  if (realistic && (graph_path.empty() || count_option->count() > 0)) {
    fmt::print(stderr, "error: --layout realistic wants --graph and takes no --count\n");
    return 2;
  }
  if (!realistic && !places_path.empty()) {
    fmt::print(stderr, "error: --places is for --layout realistic\n");
    return 2;
  }
  if (realistic) return write_realistic(graph_path, places_path, seed, out_path);
  charger_writer::BoundingBox box;
  // The uniform layout with a graph spreads chargers over the box around the graph's positioned
  // nodes instead of --bbox.
  if (!graph_path.empty()) {
    auto graph = graph::MappedGraph::open(graph_path);
    if (!graph) {
      fmt::print(stderr, "{}", std::move(graph.error()).context(fmt::format("open graph {}", graph_path)).report());
      return 1;
    }
    const auto bounds = graph_bounds(*graph);
    if (!bounds) {
      fmt::print(stderr, "error: the graph {} has no node with a position\n", graph_path);
      return 1;
    }
    box = *bounds;
  } else if (!parse_bbox(bbox_text, box)) {
    fmt::print(stderr, "error: --bbox wants min_lat,min_lon,max_lat,max_lon within ±90/±180, got {}\n", bbox_text);
    return 2;
  }
  // The same count, box and seed always produce the same file.
  const auto chargers = charger_writer::generate_chargers(count, box, seed);
  if (auto written = charger_writer::write_file(out_path, chargers); !written) {
    fmt::print(stderr, "{}", written.error().report());
    return 1;
  }
  fmt::print("wrote {} chargers to {} within {:.3f},{:.3f},{:.3f},{:.3f}\n", chargers.size(), out_path, box.min_lat,
             box.min_lon, box.max_lat, box.max_lon);
  return 0;
}
