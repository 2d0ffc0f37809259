#pragma once

// What start-up warns about in a vehicle file. The file is read as it is (no
// unit conversion, no value refused): a value a person would not mean, such as
// `charge_target_pct: 80` for 80 %, is used as given, and a warning is all
// that tells the operator before the answers show it.

#include <string>
#include <utility>
#include <vector>

#include "routing/config.hpp"

namespace charging {

struct VehicleFileWarning {
  enum class Kind {
    Empty,       // no mapping at all: the built-in values apply
    UnknownKey,  // a key the record does not define, skipped
    OutOfRange,  // a value outside its sensible range, kept
  };
  Kind kind = Kind::Empty;
  std::string key;       // UnknownKey, OutOfRange; a map entry as "speed_table.motorway"
  std::string value;     // OutOfRange: the value as read
  std::string expected;  // OutOfRange: the sensible range, in words

  static VehicleFileWarning empty() { return {Kind::Empty, {}, {}, {}}; }
  static VehicleFileWarning unknown_key(std::string key) { return {Kind::UnknownKey, std::move(key), {}, {}}; }
  static VehicleFileWarning out_of_range(std::string key, std::string value, std::string expected) {
    return {Kind::OutOfRange, std::move(key), std::move(value), std::move(expected)};
  }

  friend bool operator==(const VehicleFileWarning&, const VehicleFileWarning&) = default;
};

// One warning per value outside its sensible range, in key order. The ranges
// are wide: they catch a sign, a zero, a percentage for a fraction, a unit a
// thousand times off, and the values the profile would clamp, not a merely
// unusual vehicle. A value that is not a finite number is always outside.
std::vector<VehicleFileWarning> out_of_range_values(const routing::EvConfig& config);

}  // namespace charging
