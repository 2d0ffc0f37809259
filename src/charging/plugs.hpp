#pragma once

// Which chargers suit the vehicle, how fast it charges there, and the short
// connector text shown to the driver.
//
// Plug codes are free text in both the charger file and the vehicle file. Six
// codes have display labels ("ccs", "type2", "type1", "schuko", "chademo",
// "type2_cable"); every other code is compared as text only. An empty vehicle
// plug list means the vehicle takes every plug.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/charger_record.hpp"

namespace charging {

// Chargers slower than this are not worth a stop (also after the vehicle's cap).
inline constexpr float kMinUsablePowerKw = 0.05f;

// Surrounding Unicode white space removed, then A-Z lowered to a-z; nothing
// else changes, so "Ü" or "ＣＣＳ" stay as written.
std::string normalize_plug_code(std::string_view code);

// The driver-facing name of a stored plug code, looked up on the text exactly
// as stored; unknown codes (and "CCS" or " ccs") are shown as written.
std::string_view plug_label(std::string_view stored_plug);

// True when the code, normalised, equals one of the vehicle's plugs,
// normalised; "type2" and "type2_cable" count as equal. An empty list matches.
bool offer_matches_vehicle(std::string_view plug, std::span<const std::string> vehicle_plugs);

// Chargers with connector offers are judged by their offers alone, the others
// by their comma-separated plug_types. Callers skip this for an empty vehicle
// list; it then answers true, as for a vehicle that takes every plug.
bool charger_has_compatible_plug(const store::ChargerRecord& charger, std::span<const std::string> vehicle_plugs);

struct EffectiveCharge {
  double power_kw = 0.0;     // what the vehicle draws there, capped by its maximum
  std::string plug_display;  // empty for a charger without connector offers
};

// Nothing when the charger is unusable for the vehicle: no matching plug, or
// a power (before or after the cap) below kMinUsablePowerKw or not a number.
// Without a vehicle maximum the charger's power is taken uncapped.
std::optional<EffectiveCharge> charger_effective_kw_and_display(const store::ChargerRecord& charger,
                                                                std::span<const std::string> vehicle_plugs,
                                                                std::optional<float> max_charge_power_kw);

// A power in whole kilowatts: the exact value rounded to nearest, ties to even
// (22.5 gives "22", 7.5 gives "8").
std::string format_whole_kw(float power_kw);

}  // namespace charging
