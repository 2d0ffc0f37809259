// Any text as a charger overlay: the reader must refuse it with a message or
// give records that the project's writer turns back into text reading as the
// same records.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "charger_writer/charger_writer.hpp"
#include "fuzz_support.hpp"
#include "log_off.hpp"
#include "store/charger_overlay.hpp"

namespace {

using fuzz_support::check;
using store::ChargerOverlayRecord;

bool finite(const std::optional<float>& v) {
  return !v || std::isfinite(*v);
}

// Single-precision values narrowed from large doubles become infinite; JSON
// has no text for them, so such records cannot make the round trip.
bool writable(const ChargerOverlayRecord& r) {
  for (const auto& offer : r.connector_offers) {
    if (!std::isfinite(offer.power_kw)) return false;
  }
  return finite(r.power_kw) && finite(r.type2_max_kw) && finite(r.type2_cable_max_kw) && finite(r.edge_offset_m);
}

std::uint64_t sweep(const std::vector<ChargerOverlayRecord>& records) {
  std::uint64_t sum = 0;
  for (const ChargerOverlayRecord& r : records) {
    check(std::isfinite(r.lat) && std::isfinite(r.lon), "coordinates are finite numbers");
    sum += static_cast<std::uint64_t>(r.id) + r.source.size() + r.is_fast_ac + r.is_fast_dc;
    sum += r.operator_.value_or("").size() + r.network.value_or("").size() + r.plug_types.value_or("").size();
    for (const auto& node : {r.nearest_node_id, r.nearest_edge_from_node, r.nearest_edge_to_node}) {
      sum += static_cast<std::uint64_t>(node.value_or(0));
    }
    for (const auto& offer : r.connector_offers) sum += offer.plug.size() + offer.count;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = store::parse_charger_overlay_records(fuzz_support::as_text(data, size));
  if (!records) {
    check(!records.error().message().empty(), "a refusal says why");
    return 0;
  }
  volatile std::uint64_t sink = sweep(*records);
  (void)sink;

  std::vector<ChargerOverlayRecord> writable_records;
  for (const auto& r : *records) {
    if (writable(r)) writable_records.push_back(r);
  }
  auto again = store::parse_charger_overlay_records(charger_writer::to_json(writable_records));
  check(again.has_value(), "written records read back");
  check(*again == writable_records, "written records read back unchanged");
  return 0;
}
