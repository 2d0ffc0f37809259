#pragma once

// One charger as charge-stop planning sees it: the fields of a charger file
// record that planning reads, taken unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/charger_overlay.hpp"

namespace store {

struct ChargerRecord {
  std::int64_t id = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // "operator" in the file
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated plug codes

  static ChargerRecord from_overlay(const ChargerOverlayRecord& record);

  friend bool operator==(const ChargerRecord&, const ChargerRecord&) = default;
};

}  // namespace store
