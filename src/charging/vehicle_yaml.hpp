#pragma once

// A YAML document of a vehicle file read into the vehicle record.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "routing/config.hpp"

namespace YAML {
class Node;
}

namespace charging {

// A document read, with what the read passed over without refusing it, so
// that start-up can say so.
struct EvConfigRead {
  routing::EvConfig config;
  std::vector<std::string> unknown_keys;  // in document order, each as often as given
  bool empty = false;                     // no mapping at all: every value is the default
};

// Reads one YAML node (a document of a vehicle file). Unknown keys are
// skipped whatever they hold; a known key given twice, a value of the wrong
// type or a top-level node that is not a mapping fails the whole read.
// An absent or null node is an empty document and gives the defaults.
common::Result<EvConfigRead> read_ev_config(const YAML::Node& node);

// The record alone.
common::Result<routing::EvConfig> deserialize_ev_config(const YAML::Node& node);

}  // namespace charging
