// orven-graph-gen: writes a synthetic road graph file (and optionally its list
// of places) for benchmarks and the demo.

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "graph_gen/generator.hpp"
#include "graph_writer/graph_writer.hpp"

namespace {

// Reads four comma-separated numbers in the order min_lat,min_lon,max_lat,max_lon; range and order
// checks are left to generate.
bool parse_bbox(const std::string& text, graph_gen::BoundingBox& box) {
  double v[4];
  char tail = 0;
  // The trailing %c matches only when text follows the fourth number, making sscanf return 5, so
  // "45,5,47,9x" is refused while "45,5,47,9" returns 4.
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  box = {v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Generate a synthetic road graph file"};
  graph_gen::Options options;
  std::string out_path, places_path, bbox_text, restrictions = "both";
  app.add_option("--nodes", options.target_nodes, "Node count to aim for")->capture_default_str();
  app.add_option("--seed", options.seed, "Random seed")->capture_default_str();
  app.add_option("--out", out_path, "Graph file to write")->required();
  app.add_option("--version", options.version, "Graph format version (1-7)")->capture_default_str();
  app.add_option("--bbox", bbox_text, "Region as min_lat,min_lon,max_lat,max_lon (default: the Alps, ~620 x 500 km)");
  app.add_option("--restrictions", restrictions, "Turn restrictions: none, pairs, triples or both")
      ->check(CLI::IsMember({"none", "pairs", "triples", "both"}))
      ->capture_default_str();
  app.add_option("--places-out", places_path, "Also write the towns and cities as JSON");
  app.add_option("--gated-estates", options.gated_estates,
                 "Blocks of streets beside towns behind a private or destination-only gate")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the parse error; a help request returns 0, any other parse
    // failure exits with 2, the same code as a bad --bbox.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Without --bbox, options.bbox keeps the default region; a malformed value stops here before any
  // generation work.
  if (!bbox_text.empty() && !parse_bbox(bbox_text, options.bbox)) {
    fmt::print(stderr, "error: --bbox wants min_lat,min_lon,max_lat,max_lon, got {:?}\n", bbox_text);
    return 2;
  }
  // The IsMember check on --restrictions admits only these four words, so the last branch is
  // reached only for "both".
  options.restrictions = restrictions == "none"      ? graph_gen::RestrictionKind::None
                         : restrictions == "pairs"   ? graph_gen::RestrictionKind::Pairs
                         : restrictions == "triples" ? graph_gen::RestrictionKind::Triples
                                                     : graph_gen::RestrictionKind::Both;

  // Generation validates the target, box and version and returns an error instead of a partial
  // graph, in which case nothing is written.
  auto generated = graph_gen::generate(options);
  if (!generated) {
    fmt::print(stderr, "{}\n", generated.error().report());
    return 1;
  }
  const auto& g = *generated;
  // The graph is written before the places JSON, so when this write fails the run writes no places
  // file.
  if (auto written = graph_writer::write_graph_file(out_path, g.graph); !written) {
    fmt::print(stderr, "{}\n", std::move(written.error()).context(fmt::format("write {}", out_path)).report());
    return 1;
  }
  if (!places_path.empty()) {
    nlohmann::json places = nlohmann::json::array();
    for (const auto& p : g.places)
      places.push_back({{"name", p.name},
                        {"country", p.country},
                        {"kind", p.kind == graph_gen::PlaceKind::City ? "city" : "town"},
                        {"lat", p.lat},
                        {"lon", p.lon},
                        {"node", p.center_node}});
    // Each place becomes an object carrying its centre node index, the endpoint callers query
    // from; dump(1) indents by one space.
    std::ofstream f(places_path);
    f << places.dump(1) << '\n';
    // Checking the stream after writing catches both a path that could not be opened and a failed
    // write; the graph file already written stays.
    if (!f) {
      fmt::print(stderr, "Error: write {}\n", places_path);
      return 1;
    }
  }
  const auto& s = g.summary;
  fmt::print("wrote {} (version {})\n", out_path, g.graph.version);
  fmt::print("nodes {} edges {}\n", s.nodes, s.edges);
  fmt::print("bbox {:.5f},{:.5f},{:.5f},{:.5f}\n", s.min_lat, s.min_lon, s.max_lat, s.max_lon);
  fmt::print("cities {} towns {} motorway sections {}\n", s.cities, s.towns, s.motorways);
  fmt::print("restriction pairs {} triples {}\n", g.graph.restriction_pairs.size(), g.graph.restriction_triples.size());
  // target_nodes is at least kMinTargetNodes once generate succeeds, so the division is defined. A
  // mismatch only prints a note: a target of 100000 with 85000 nodes gives 0.85 and "too small".
  const double ratio = static_cast<double>(s.nodes) / options.target_nodes;
  if (ratio < 0.9 || ratio > 1.1)
    fmt::print(stderr, "note: {} nodes for a target of {}: the box is {} for that many nodes\n", s.nodes,
               options.target_nodes, ratio < 1 ? "too small" : "too large");
  return 0;
}
