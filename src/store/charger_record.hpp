#pragma once

// One charger as charge-stop planning sees it: the fields of a charger file
// record that planning reads. The file's record (charger_overlay.hpp) is built
// on this one, so the two cannot drift apart; planning keeps only this part of
// each record it loads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace store {

struct ConnectorOffer {
  std::string plug;  // plug code, free text
  std::uint32_t count = 0;
  float power_kw = 0.0f;
  friend bool operator==(const ConnectorOffer&, const ConnectorOffer&) = default;
};

struct ChargerOverlayRecord;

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

  // The planning part of a file record, copied.
  static ChargerRecord from_overlay(const ChargerOverlayRecord& record);

  friend bool operator==(const ChargerRecord&, const ChargerRecord&) = default;
};

}  // namespace store
