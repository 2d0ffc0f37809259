#pragma once

// A YAML document of a vehicle file read into the vehicle record.

#include "common/error.hpp"
#include "routing/config.hpp"

namespace YAML {
class Node;
}

namespace charging {

// Reads one YAML node (a document of a vehicle file). Unknown keys are
// skipped whatever they hold; a known key given twice, a value of the wrong
// type or a top-level node that is not a mapping fails the whole read.
// An absent or null node is an empty document and gives the defaults.
common::Result<routing::EvConfig> deserialize_ev_config(const YAML::Node& node);

}  // namespace charging
