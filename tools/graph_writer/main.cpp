// orven-graph-writer: writes a grid-shaped road graph file of any format version.

#include <cstdio>

#include <CLI/CLI.hpp>

#include "graph_writer/graph_writer.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Write a grid-shaped road graph file"};
  std::string out;
  graph_writer::GridGraphOptions grid;
  graph_writer::WriterOptions options;
  bool no_labels = false;
  bool no_restrictions = false;
  bool no_rcsr = false;
  bool no_mccm = false;
  // The output path is the only required argument; every other value keeps its GridGraphOptions or
  // WriterOptions default, such as a 10 × 10 grid.
  app.add_option("--out", out, "output path")->required();
  // Only the version is range-checked here; other bad values surface as errors from the writer.
  app.add_option("--version", grid.version, "format version 1-7")->check(CLI::Range(1, 7));
  app.add_option("--rows", grid.rows, "grid rows");
  app.add_option("--cols", grid.cols, "grid columns");
  app.add_option("--vertical-every", grid.vertical_every, "vertical links in every k-th column");
  app.add_option("--spacing-deg", grid.spacing_deg, "distance between neighbours in degrees");
  app.add_flag("--no-labels", no_labels, "leave all labels out");
  app.add_flag("--no-restrictions", no_restrictions, "write no turn restrictions");
  app.add_flag("--no-rcsr", no_rcsr, "write no reverse adjacency (and nothing after it)");
  app.add_flag("--no-mccm", no_mccm, "write no main-component bitset");
  CLI11_PARSE(app, argc, argv);
  // The flags are parsed as negatives and inverted, because labels, restrictions, RCSR and MCCM
  // are all on by default.
  grid.labels = !no_labels;
  grid.restrictions = !no_restrictions;
  options.write_rcsr = !no_rcsr;
  options.write_mccm = !no_mccm;

  auto status = graph_writer::write_graph_file(out, graph_writer::grid_graph(grid), options);
  // Prints the full error chain, including the file path context from write_bytes, and exits with
  // status 1.
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().full().c_str());
    return 1;
  }
  return 0;
}
