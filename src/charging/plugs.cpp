/*
 * Decides whether a charger suits the vehicle's plugs, how fast the vehicle charges there, and the
 * connector text shown. Codes are compared after trimming and ASCII lowering, with "type2" and
 * "type2_cable" treated as one. Chargers with connector offers are judged by their matching
 * offers. The others are judged by plug_types and the three power fields. The chosen power is
 * checked against kMinUsablePowerKw both before and after the vehicle's cap.
 */
#include "charging/plugs.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "routing/profile.hpp"

namespace charging {

namespace {

// Only bytes 'A' to 'Z' change; the bytes of multibyte UTF-8 characters lie outside that range and
// stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool codes_match(std::string_view a, std::string_view b) {
  // Apart from the type2 pair, codes match only when their texts are equal.
  return a == b || (a == "type2" && b == "type2_cable") || (a == "type2_cable" && b == "type2");
}

// Normalised plug_types pieces, empty ones dropped, in text order.
std::vector<std::string> plug_type_pieces(std::string_view plug_types) {
  std::vector<std::string> pieces;
  while (true) {
    // When no comma remains, substr(0, npos) takes the rest, so the last piece is kept. " CCS,
    // ,Type2" gives "ccs" and "type2".
    const std::size_t comma = plug_types.find(',');
    const std::string_view piece = common::trim_white_space(plug_types.substr(0, comma));
    if (!piece.empty()) pieces.push_back(ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    plug_types.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace

std::string normalize_plug_code(std::string_view code) {
  return ascii_lower(common::trim_white_space(code));
}

std::string_view plug_label(std::string_view stored_plug) {
  // The comparison is against the stored text unnormalised.
  if (stored_plug == "ccs") return "CCS";
  if (stored_plug == "type2") return "Typ 2 Dose";
  if (stored_plug == "type1") return "Typ 1";
  if (stored_plug == "schuko") return "Schuko";
  if (stored_plug == "chademo") return "CHAdeMO";
  if (stored_plug == "type2_cable") return "Typ 2 Stecker";
  return stored_plug;
}

bool offer_matches_vehicle(std::string_view plug, std::span<const std::string> vehicle_plugs) {
  if (vehicle_plugs.empty()) return true;
  const std::string code = normalize_plug_code(plug);
  for (const std::string& vehicle_plug : vehicle_plugs) {
    if (codes_match(code, normalize_plug_code(vehicle_plug))) return true;
  }
  return false;
}

bool charger_has_compatible_plug(const store::ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  if (vehicle_plugs.empty()) return true;
  // Once offers exist, plug_types is not consulted, even when it would match.
  if (!charger.connector_offers.empty()) {
    for (const store::ConnectorOffer& offer : charger.connector_offers) {
      if (offer_matches_vehicle(offer.plug, vehicle_plugs)) return true;
    }
    return false;
  }
  // With no offers and no plug_types, nothing can match a non-empty vehicle list.
  if (!charger.plug_types) return false;
  const std::vector<std::string> pieces = plug_type_pieces(*charger.plug_types);
  for (const std::string& vehicle_plug : vehicle_plugs) {
    const std::string code = normalize_plug_code(vehicle_plug);
    for (const std::string& piece : pieces) {
      if (codes_match(code, piece)) return true;
    }
  }
  return false;
}

std::optional<EffectiveCharge> charger_effective_kw_and_display(const store::ChargerRecord& charger,
                                                                std::span<const std::string> vehicle_plugs,
                                                                std::optional<float> max_charge_power_kw) {
  const bool takes_every_plug = vehicle_plugs.empty();
  float power_kw = 0.0f;
  std::string display;
  // Power is the largest among matching offers, and the display joins every matching offer in
  // order, such as "CCS 150 kW × 2 · Typ 2 Dose 22 kW".
  if (!charger.connector_offers.empty()) {
    bool any_match = false;
    for (const store::ConnectorOffer& offer : charger.connector_offers) {
      if (!takes_every_plug && !offer_matches_vehicle(offer.plug, vehicle_plugs)) continue;
      any_match = true;
      power_kw = routing::max_num(power_kw, offer.power_kw);
      if (!display.empty()) display += " \u00B7 ";
      display += plug_label(offer.plug);
      display += ' ';
      display += format_whole_kw(offer.power_kw);
      display += " kW";
      if (offer.count >= 2) display += fmt::format(" \u00D7 {}", offer.count);
    }
    if (!any_match) return std::nullopt;
  } else {
    if (!takes_every_plug && !charger_has_compatible_plug(charger, vehicle_plugs)) return std::nullopt;
    std::optional<float> best;
    const auto consider = [&best](float candidate) { best = best ? routing::max_num(*best, candidate) : candidate; };
    if (charger.power_kw) consider(*charger.power_kw);
    // With an empty vehicle list, offer_matches_vehicle answers true, so all three fields that are
    // present compete.
    if (charger.type2_max_kw && offer_matches_vehicle("type2", vehicle_plugs)) consider(*charger.type2_max_kw);
    if (charger.type2_cable_max_kw &&
        (offer_matches_vehicle("type2_cable", vehicle_plugs) || offer_matches_vehicle("type2", vehicle_plugs))) {
      consider(*charger.type2_cable_max_kw);
    }
    // None of power_kw, type2_max_kw and type2_cable_max_kw contributed a value.
    if (!best) return std::nullopt;
    power_kw = *best;
  }
  // Written as "not at least" so that a power that is not a number is refused too.
  if (!(power_kw >= kMinUsablePowerKw)) return std::nullopt;
  // A 150 kW charger for a vehicle capped at 50 kW gives 50 kW.
  const float capped_kw = max_charge_power_kw ? routing::min_num(power_kw, *max_charge_power_kw) : power_kw;
  const double effective_kw = capped_kw;
  // This repeats the minimum check after the cap, so a vehicle maximum below 0.05 kW makes every
  // charger unusable.
  if (!(effective_kw >= 0.05)) return std::nullopt;
  return EffectiveCharge{.power_kw = effective_kw, .plug_display = std::move(display)};
}

std::string format_whole_kw(float power_kw) {
  const double exact = power_kw;
  // Infinities and NaN are printed as fmt writes them, with no rounding.
  if (!std::isfinite(exact)) return fmt::format("{}", exact);
  double whole = std::round(exact);  // halves away from zero
  // std::round breaks ties away from zero, and odd results are moved back toward zero. 22.5 rounds
  // to 23, which is odd, giving 22. 7.5 gives 8, which is kept. -2.5 gives -3, then -2.
  if (std::fabs(whole - exact) == 0.5 && std::fmod(whole, 2.0) != 0.0) whole -= std::copysign(1.0, exact);
  if (whole == 0.0) whole = std::copysign(0.0, exact);  // -0.4 prints "-0", as printf would
  return fmt::format("{:.0f}", whole);
}

}  // namespace charging
