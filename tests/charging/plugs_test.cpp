/*
 * Checks plug matching and charging power for chargers. Plug codes are normalised by trimming
 * Unicode white space and lowering ASCII letters, and offer_matches_vehicle compares the
 * normalised codes. charger_has_compatible_plug applies that match to a charger's connector offers
 * or, when it has none, to the pieces of its comma list plug_types.
 * charger_effective_kw_and_display uses the same matching to pick the largest matching power and
 * apply the vehicle cap. For offers, it also builds a display string from plug_label and
 * format_whole_kw.
 */
#include "charging/plugs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using Plugs = std::vector<std::string>;
using store::ChargerRecord;
using store::ConnectorOffer;

// Used for vehicle caps and powers that are not a number.
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

// Leaves plug_types and every power field empty, so only the offers decide compatibility and
// power.
ChargerRecord with_offers(std::vector<ConnectorOffer> offers) {
  ChargerRecord c;
  c.id = 1;
  c.connector_offers = std::move(offers);
  return c;
}

// Has no offers, so compatibility comes from plug_types and power from the three optional values,
// which are absent unless passed.
ChargerRecord without_offers(std::optional<std::string> plug_types, std::optional<float> power_kw = std::nullopt,
                             std::optional<float> type2_max_kw = std::nullopt,
                             std::optional<float> type2_cable_max_kw = std::nullopt) {
  ChargerRecord c;
  c.id = 1;
  c.power_kw = power_kw;
  c.type2_max_kw = type2_max_kw;
  c.type2_cable_max_kw = type2_cable_max_kw;
  c.plug_types = std::move(plug_types);
  return c;
}

TEST(PlugCode, TrimsUnicodeWhiteSpaceAndLowersAsciiOnly) {
  struct Case {
    std::string code;
    std::string normalised;
  };
  // Trimming removes White_Space characters at both ends only, and an invalid byte such as \xFF
  // counts as text, so it stops the trim. Lowering touches A to Z alone. Input made only of white
  // space becomes empty.
  const Case cases[] = {
      {" CCS ", "ccs"},
      {"\t\n\v\f\rType2 ", "type2"},
      // White_Space beyond ASCII: NEL, NO-BREAK SPACE, OGHAM SPACE MARK, EN QUAD .. HAIR SPACE,
      // LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE.
      {"\u0085\u00A0\u1680CCS\u2000\u200A", "ccs"},
      {"\u2028\u2029\u202F\u205F\u3000chademo\u3000", "chademo"},
      // Look like blanks but lack the property: ZERO WIDTH SPACE, MONGOLIAN VOWEL SEPARATOR,
      // INFORMATION SEPARATOR FOUR (which some libraries treat as space).
      {"\u200Bccs", "\u200Bccs"},
      {"ccs\u180E", "ccs\u180E"},
      {"\x1C"
       "ccs",
       "\x1C"
       "ccs"},
      {"type 2", "type 2"},                          // inner blanks stay
      {"\u00C4CCS", "\u00C4ccs"},                    // only A-Z are lowered
      {"\uFF23\uFF23\uFF33", "\uFF23\uFF23\uFF33"},  // full-width letters stay
      {"\xFF CCS ", "\xFF ccs"},                     // a stray byte is text, not white space
      {" \u00A0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(charging::normalize_plug_code(c.code), c.normalised) << c.code;
}

TEST(PlugMatch, OfferAgainstVehicleList) {
  struct Case {
    std::string offer;
    Plugs vehicle;
    bool matches;
  };
  // Codes match only when equal after both sides are normalised, except that type2 and type2_cable
  // match each other in either direction. A space does not stand in for an underscore, and an
  // empty vehicle list accepts any offer.
  const Case cases[] = {
      {"ccs", {" CCS "}, true},
      {"CCS", {" CCS "}, true},
      {" ccs", {"ccs"}, true},
      {"type2", {"type2"}, true},
      {"type2_cable", {"type2"}, true},
      {"type2", {"type2_cable"}, true},
      {"type2_cable", {"type2_cable"}, true},
      {"Type2_Cable ", {"\u00A0TYPE2"}, true},
      {"type2", {"ccs"}, false},
      {"type2_cable", {"ccs"}, false},
      {"type1", {"type2"}, false},
      {"ccs", {"ccs2"}, false},  // never a prefix of a longer code
      {"ccs2", {"ccs"}, false},
      {"type2 cable", {"type2_cable"}, false},
      {"chademo", {"ccs", "CHAdeMO"}, true},  // any entry of the list
      {"anything", {}, true},                 // an empty list takes every plug
      {"  ", {"\u3000"}, true},               // both empty once trimmed
      {"", {"ccs"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charging::offer_matches_vehicle(c.offer, c.vehicle), c.matches) << "'" << c.offer << "'";
  }
}

TEST(ChargerCompatibility, OffersFirstElsePlugTypes) {
  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    bool compatible;
  };
  // " CCS, Type2,,chademo " holds the pieces "ccs", "type2" and "chademo".
  const std::string listed = " CCS, Type2,,chademo ";
  // When a charger has offers, plug_types is not consulted, as the first row shows. Without
  // offers, plug_types is split at commas, and each piece is trimmed and normalised, with empty
  // pieces dropped. So a blank offer matches a blank vehicle plug, but a list made only of blanks
  // matches nothing.
  const Case cases[] = {
      {"offers decide, plug_types ignored",
       [] {
         ChargerRecord c = with_offers({{"ccs", 1, 50.0f}});
         c.plug_types = "type2";
         return c;
       }(),
       {"type2"},
       false},
      {"offer type2_cable for a type2 vehicle", with_offers({{"type2_cable", 1, 22.0f}}), {"type2"}, true},
      {"second offer matches", with_offers({{"type1", 1, 7.0f}, {" ccs", 2, 150.0f}}), {"CCS"}, true},
      {"blank offer matches blank vehicle plug", with_offers({{" ", 1, 7.0f}}), {""}, true},
      {"no offers, no plug_types", without_offers(std::nullopt, 50.0f), {"ccs"}, false},
      {"listed ccs", without_offers(listed), {"ccs"}, true},
      {"listed type2", without_offers(listed), {"type2"}, true},
      {"listed chademo", without_offers(listed), {"CHADEMO "}, true},
      {"listed type2 serves type2_cable", without_offers(listed), {"type2_cable"}, true},
      {"type1 not listed", without_offers(listed), {"type1"}, false},
      {"empty pieces are dropped", without_offers(" ,,\u00A0, "), {" "}, false},
      {"pieces trimmed by Unicode white space", without_offers("\u00A0Type2_Cable\u3000"), {"type2"}, true},
      {"a piece never matches a longer code", without_offers("ccs2,type"), {"ccs", "type2"}, false},
      {"second vehicle plug", without_offers("schuko"), {"ccs", "Schuko"}, true},
      {"empty vehicle list takes every charger", without_offers(std::nullopt), {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charging::charger_has_compatible_plug(c.charger, c.vehicle), c.compatible) << c.name;
  }
}

TEST(PlugLabel, StoredTextLookedUpUnchanged) {
  struct Case {
    std::string stored;
    std::string label;
  };
  // The lookup uses the stored text as it stands, without normalising it, so "Type2", " ccs" and
  // unknown codes come back unchanged.
  const Case cases[] = {
      {"ccs", "CCS"},         {"type2", "Typ 2 Dose"},
      {"type1", "Typ 1"},     {"schuko", "Schuko"},
      {"chademo", "CHAdeMO"}, {"type2_cable", "Typ 2 Stecker"},
      {"Type2", "Type2"},     {" ccs", " ccs"},
      {"tesla", "tesla"},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(charging::plug_label(c.stored), c.label) << c.stored;
}

TEST(PowerText, ExactValueRoundedHalfToEven) {
  struct Case {
    float kw;
    std::string text;
  };
  // The exact float value is rounded to a whole number, with ties going to the even neighbour:
  // 22.5 gives 22, 7.5 gives 8, -3.5 gives -4. The result is plain digits with no exponent, even
  // for the largest float.
  const Case cases[] = {
      {22.5f, "22"},
      {7.5f, "8"},
      {0.5f, "0"},
      {1.5f, "2"},
      {2.5f, "2"},
      {-2.5f, "-2"},
      {-3.5f, "-4"},
      {150.0f, "150"},
      {3.7f, "4"},
      {0.4f, "0"},
      // The float just below 22.5 is 22.5 - 2^-19 = 22.499998092651367...: not a tie.
      {std::nextafter(22.5f, 0.0f), "22"},
      {std::nextafter(7.5f, 0.0f), "7"},
      // 149.99f is 149.9900054931640625 exactly.
      {149.99f, "150"},
      {8388609.0f, "8388609"},  // 2^23 + 1, already whole
      // The largest float, (2 - 2^-23) x 2^127, printed in full.
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440"},
  };
  for (const Case& c : cases) EXPECT_EQ(charging::format_whole_kw(c.kw), c.text) << c.kw;
}

// For offers, the power is the largest matching offer's kW, with negatives counted as 0. When a
// vehicle maximum is given and is a number, the power is the smaller of the two, and a result of 0
// or below float 0.05 gives nothing. The display lists each matching offer as its label (or its
// stored text), its own rounded kW, and a × count for counts above 1, joined by a middle dot, so a
// cap never changes the display. For example, a ccs vehicle capped at 50 gives 50.0 and "CCS 150
// kW × 2".
TEST(EffectivePower, PowerAndDisplayText) {
  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    bool has_max;
    float max_kw;
    std::optional<double> power_kw;  // nothing: unusable
    std::string display;
  };
  const ChargerRecord ccs_and_type2 = with_offers({{"ccs", 2, 150.0f}, {"type2", 1, 22.0f}});
  // float(0.05) = 13421773 x 2^-28 = 0.0500000007450580596923828125; the float below it is under 0.05.
  const double f32_point_05 = 0.0500000007450580596923828125;
  const float below_point_05 = std::nextafter(0.05f, 0.0f);
  // Without offers, power_kw is a candidate for any compatible vehicle. type2_max_kw and
  // type2_cable_max_kw are candidates only when the vehicle lists type2 or type2_cable, and an
  // empty list takes all three. The largest present candidate is capped as for offers, and the
  // display stays empty.
  const Case cases[] = {
      {"capped, the item keeps its own power", ccs_and_type2, {"ccs"}, true, 50.0f, 50.0, "CCS 150 kW \u00D7 2"},
      {"empty list: every offer", ccs_and_type2, {}, true, 50.0f, 50.0, "CCS 150 kW \u00D7 2 \u00B7 Typ 2 Dose 22 kW"},
      {"no cap", ccs_and_type2, {"ccs"}, false, 0.0f, 150.0, "CCS 150 kW \u00D7 2"},
      {"cap above the power", ccs_and_type2, {"type2"}, true, 300.0f, 22.0, "Typ 2 Dose 22 kW"},
      {"no matching offer", ccs_and_type2, {"type1"}, false, 0.0f, std::nullopt, ""},
      {"spaced capitals against a plain code",
       with_offers({{"ccs", 1, 50.0f}}),
       {" CCS "},
       false,
       0.0f,
       50.0,
       "CCS 50 kW"},
      {"own text when the label lookup misses",
       with_offers({{"Ccs", 1, 50.0f}, {" ccs", 1, 100.0f}}),
       {"ccs"},
       false,
       0.0f,
       100.0,
       "Ccs 50 kW \u00B7  ccs 100 kW"},
      {"type2 vehicle takes both type2 offers",
       with_offers({{"type2_cable", 3, 11.0f}, {"ccs", 1, 50.0f}, {"type2", 0, 22.5f}}),
       {"type2"},
       false,
       0.0f,
       22.5,
       "Typ 2 Stecker 11 kW \u00D7 3 \u00B7 Typ 2 Dose 22 kW"},
      {"counts 0 and 1 are not shown",
       with_offers({{"schuko", 0, 3.7f}, {"chademo", 1, 7.5f}}),
       {},
       false,
       0.0f,
       7.5,
       "Schuko 4 kW \u00B7 CHAdeMO 8 kW"},
      {"largest count",
       with_offers({{"ccs", 4294967295u, 50.0f}}),
       {},
       false,
       0.0f,
       50.0,
       "CCS 50 kW \u00D7 4294967295"},
      {"matching offers all 0 kW",
       with_offers({{"ccs", 1, 0.0f}, {"type2", 1, 22.0f}}),
       {"ccs"},
       false,
       0.0f,
       std::nullopt,
       ""},
      {"negative powers count as 0", with_offers({{"ccs", 1, -50.0f}}), {"ccs"}, false, 0.0f, std::nullopt, ""},
      {"vehicle maximum 0", ccs_and_type2, {}, true, 0.0f, std::nullopt, ""},
      {"vehicle maximum ignored without the flag",
       ccs_and_type2,
       {},
       false,
       0.0f,
       150.0,
       "CCS 150 kW \u00D7 2 \u00B7 Typ 2 Dose 22 kW"},
      {"vehicle maximum not a number", ccs_and_type2, {"ccs"}, true, kFloatNaN, 150.0, "CCS 150 kW \u00D7 2"},
      {"capped to exactly float 0.05", ccs_and_type2, {"ccs"}, true, 0.05f, f32_point_05, "CCS 150 kW \u00D7 2"},
      {"capped just below 0.05", ccs_and_type2, {"ccs"}, true, below_point_05, std::nullopt, ""},
      {"offer of float 0.05", with_offers({{"ccs", 1, 0.05f}}), {}, false, 0.0f, f32_point_05, "CCS 0 kW"},
      {"offer just below 0.05", with_offers({{"ccs", 1, below_point_05}}), {}, false, 0.0f, std::nullopt, ""},
      // Chargers without offers: candidates power_kw, type2_max_kw, type2_cable_max_kw.
      {"type2 socket power beats the nominal", without_offers("type2", 11.0f, 22.0f), {"type2"}, false, 0.0f, 22.0, ""},
      {"type2 socket power not for a ccs vehicle",
       without_offers("ccs,type2", 11.0f, 22.0f),
       {"ccs"},
       false,
       0.0f,
       11.0,
       ""},
      {"empty list: largest present value",
       without_offers(std::nullopt, 11.0f, 22.0f, 43.0f),
       {},
       false,
       0.0f,
       43.0,
       ""},
      {"no plug_types, non-empty list",
       without_offers(std::nullopt, 11.0f, 22.0f, 43.0f),
       {"type2"},
       false,
       0.0f,
       std::nullopt,
       ""},
      {"type2_cable vehicle takes both type2 values",
       without_offers("type2", std::nullopt, 22.0f, 11.0f),
       {"type2_cable"},
       false,
       0.0f,
       22.0,
       ""},
      {"type2 vehicle takes the cable value",
       without_offers("type2", 3.0f, std::nullopt, 11.0f),
       {"type2"},
       false,
       0.0f,
       11.0,
       ""},
      {"compatible but no candidate",
       without_offers("ccs", std::nullopt, 22.0f),
       {"ccs"},
       false,
       0.0f,
       std::nullopt,
       ""},
      {"nominal below 0.05", without_offers("ccs", 0.04f), {"ccs"}, false, 0.0f, std::nullopt, ""},
      {"nominal capped", without_offers("ccs", 150.0f), {"ccs"}, true, 11.0f, 11.0, ""},
      {"vehicle maximum 0 without offers", without_offers("ccs", 150.0f), {"ccs"}, true, 0.0f, std::nullopt, ""},
      {"only candidate not a number", without_offers("ccs", kFloatNaN), {"ccs"}, false, 0.0f, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The cap is passed only when has_max is set, so max_kw is ignored in the other rows.
    const auto got = charging::charger_effective_kw_and_display(c.charger, c.vehicle,
                                                                c.has_max ? std::optional(c.max_kw) : std::nullopt);
    ASSERT_EQ(got.has_value(), c.power_kw.has_value()) << c.name;
    if (!got) continue;
    // Exact equality holds because each expected power is a float value written out as a double.
    EXPECT_EQ(got->power_kw, *c.power_kw) << c.name;
    EXPECT_EQ(got->plug_display, c.display) << c.name;
  }
}

TEST(EffectivePower, PowerThatIsNotANumberIsIgnored) {
  // The largest power starts from 0 and skips a value that is not a number.
  const auto got = charging::charger_effective_kw_and_display(with_offers({{"ccs", 1, kFloatNaN}, {"ccs", 1, 11.0f}}),
                                                              Plugs{"ccs"}, 50.0f);
  ASSERT_TRUE(got.has_value());
  // 11 comes from the second offer and is under the 50 kW cap, so the cap leaves it unchanged.
  EXPECT_EQ(got->power_kw, 11.0);
}

TEST(EffectivePower, DisplayTextBytes) {
  // U+00D7 and U+00B7 in UTF-8, written out byte by byte.
  const auto got =
      charging::charger_effective_kw_and_display(with_offers({{"ccs", 2, 50.0f}, {"x", 1, 1.0f}}), {}, std::nullopt);
  ASSERT_TRUE(got.has_value());
  // "x" has no label and is shown as stored, 1.0 kW prints as 1, and its count of 1 adds no ×
  // suffix.
  EXPECT_EQ(got->plug_display, "CCS 50 kW \xC3\x97 2 \xC2\xB7 x 1 kW");
}

}  // namespace
