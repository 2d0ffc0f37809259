/*
 * Turns charger overlay records into the JSON text the server reads, writes that text by replacing
 * the whole file, and generates seeded pseudo-random chargers. record_json builds one object per
 * record with its keys in a fixed order, to_json joins those objects one per line, and write_file
 * puts the result on disk. generate_chargers takes every value from one Rng in a fixed order of
 * draws, so adding, removing or reordering a draw changes the chargers any seed produces.
 */
#include "charger_writer/charger_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "charger_writer/rng.hpp"
#include "common/file_replace.hpp"

namespace charger_writer {

using store::ChargerOverlayRecord;
using store::ConnectorOffer;

namespace {

// The double whose shortest text is that of the float, so 7.4f is written as
// 7.4 rather than 7.400000095367432 and reads back as 7.4f.
double widen_shortest(float f) {
  std::array<char, 64> buf;
  // The end is one byte short of the buffer, which leaves room for the terminator that strtod
  // needs.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size() - 1, f);
  // If formatting fails, the plain widened value is used, with its longer digits.
  if (ec != std::errc()) return f;
  *end = '\0';
  return std::strtod(buf.data(), nullptr);
}

template <typename T, typename F>
nlohmann::ordered_json optional_json(const std::optional<T>& v, F&& convert) {
  // An absent value becomes JSON null, so the key is still written.
  if (!v) return nullptr;
  return convert(*v);
}

nlohmann::ordered_json record_json(const ChargerOverlayRecord& r) {
  const auto f32 = [](float f) { return nlohmann::ordered_json(widen_shortest(f)); };
  const auto same = [](const auto& v) { return nlohmann::ordered_json(v); };
  nlohmann::ordered_json offers = nlohmann::ordered_json::array();
  for (const ConnectorOffer& o : r.connector_offers) {
    // The offers array is always present and is empty when the record has no offers.
    offers.push_back({{"plug", o.plug}, {"count", o.count}, {"power_kw", widen_shortest(o.power_kw)}});
  }
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["source"] = r.source;
  j["lat"] = r.lat;
  j["lon"] = r.lon;
  j["power_kw"] = optional_json(r.power_kw, f32);
  j["connector_offers"] = std::move(offers);
  j["type2_max_kw"] = optional_json(r.type2_max_kw, f32);
  j["type2_cable_max_kw"] = optional_json(r.type2_cable_max_kw, f32);
  j["operator"] = optional_json(r.operator_, same);
  j["network"] = optional_json(r.network, same);
  j["plug_types"] = optional_json(r.plug_types, same);
  j["is_fast_ac"] = r.is_fast_ac;
  j["is_fast_dc"] = r.is_fast_dc;
  j["nearest_node_id"] = optional_json(r.nearest_node_id, same);
  j["nearest_edge_from_node"] = optional_json(r.nearest_edge_from_node, same);
  j["nearest_edge_to_node"] = optional_json(r.nearest_edge_to_node, same);
  j["edge_offset_m"] = optional_json(r.edge_offset_m, f32);
  return j;
}

}  // namespace

std::string to_json(std::span<const ChargerOverlayRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    // An indent of -1 dumps each record on a single line; the replace handler puts a substitute
    // character in place of invalid UTF-8 in a string instead of throwing.
    out += record_json(records[i]).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // No records give "[]\n"; two records give "[\n{…},\n{…}\n]\n".
  out += records.empty() ? "]\n" : "\n]\n";
  return out;
}

// Replaced, never rewritten in place, as the graph and overlay files are: a
// server starting meanwhile reads the old file or the new one, not half of one.
common::Status write_file(const std::filesystem::path& path, std::span<const ChargerOverlayRecord> records) {
  const std::string text = to_json(records);
  // On failure, the error gets the path as context and the old file stays as it was.
  if (auto replaced = common::replace_file(path, std::string_view(text)); !replaced) {
    return common::unexpected(std::move(replaced.error()).context("write charger overlay " + path.string()));
  }
  return {};
}

void make_triple_charger(ChargerOverlayRecord& r) {
  r.power_kw = 50.0f;
  r.connector_offers = {{"ccs", 1, 50.0f}, {"chademo", 1, 50.0f}, {"type2_cable", 1, 43.0f}};
  r.type2_cable_max_kw = 43.0f;
  r.plug_types = "ccs,chademo,type2_cable";
  r.is_fast_ac = true;
  r.is_fast_dc = true;
}

std::vector<ChargerOverlayRecord> generate_chargers(std::size_t count, const BoundingBox& box, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<ChargerOverlayRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ChargerOverlayRecord r;
    // Ids run from 1 to count in the order the records are generated.
    r.id = static_cast<std::int64_t>(i + 1);
    r.source = "generated";
    // unit() lies in [0, 1), so the point falls inside the box before rounding.
    r.lat = round6(box.min_lat + rng.unit() * (box.max_lat - box.min_lat));
    r.lon = round6(box.min_lon + rng.unit() * (box.max_lon - box.min_lon));
    // kind is in 0..99: below 40 gives an 11 kW AC post (40%), 40–59 a 22 kW post (20%), 60–79 the
    // triple charger (20%), 80–92 a 150 kW DC hub with 4 points (13%) and 93–99 a 300 kW hub with
    // 6 points (7%).
    const std::size_t kind = rng.below(100);
    if (kind < 40) {
      // Street-side AC post; older entries carry only a plug list.
      r.power_kw = 11.0f;
      r.type2_max_kw = 11.0f;
      // One 11 kW post in four gets a plug list but no connector offers.
      if (rng.below(4) == 0) {
        r.plug_types = "Type2, Schuko";
      } else {
        r.connector_offers = {{"type2", 2, 11.0f}};
        r.plug_types = "type2";
      }
      r.operator_ = kAcOperators[rng.below(kAcOperators.size())];
    } else if (kind < 60) {
      r.power_kw = 22.0f;
      r.type2_max_kw = 22.0f;
      r.connector_offers = {{"type2", 2, 22.0f}};
      r.plug_types = "type2";
      // Half of the 22 kW posts also get a tethered Type 2 cable.
      if (rng.below(2) == 0) {
        r.connector_offers.push_back({"type2_cable", 1, 22.0f});
        r.type2_cable_max_kw = 22.0f;
        r.plug_types = "type2,type2_cable";
      }
      r.is_fast_ac = true;
      r.operator_ = kAcOperators[rng.below(kAcOperators.size())];
      // Only 22 kW posts and DC hubs set network, to the same name as the operator; 11 kW posts
      // and triple chargers leave it unset.
      r.network = r.operator_;
    } else if (kind < 80) {
      make_triple_charger(r);
      r.operator_ = kAcOperators[rng.below(kAcOperators.size())];
    } else {
      const bool ultra = kind >= 93;
      const float kw = ultra ? 300.0f : 150.0f;
      r.power_kw = kw;
      r.connector_offers = {{"ccs", ultra ? 6u : 4u, kw}};
      r.plug_types = "ccs";
      r.is_fast_dc = true;
      r.operator_ = kHpcOperators[rng.below(kHpcOperators.size())];
      r.network = r.operator_;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace charger_writer
