/*
 * Tests the charger overlay reader, which takes a JSON array of records, each written either as an
 * object with named keys or as a positional array. Records are parsed from a string or loaded from
 * a file. Error messages are compared in full, including the line and byte column where the reader
 * stopped, so a change to wording or position tracking shows up here. File loading is checked for
 * read failures, the size cap and parse failures, each under its own context line. A hostile-input
 * test truncates and randomly damages a valid document and requires every failure to still carry a
 * position.
 */
#include "store/charger_overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_files.hpp"

namespace {

using store::ChargerOverlayRecord;
using store::ConnectorOffer;
using store::load_charger_overlay_records;
using store::parse_charger_overlay_records;

// Folds success and failure into one string so each case compares against a single expected text;
// a success reports only the record count, e.g. "parsed 2 records", which can never equal an error
// message.
std::string parse_error(const std::string& json) {
  auto r = parse_charger_overlay_records(json);
  if (r) return "parsed " + std::to_string(r->size()) + " records";
  return r.error().full();
}

// Hand-counted positions: the column is the number of bytes of the line
// before the reported position, which lies just past the offending value
// (scalars, closing brackets), at an opening bracket of the wrong type, or on
// the first character of unexpected text.
TEST(ChargerOverlayParse, SchemaErrorsCarryTheirPosition) {
  // Six prefix bytes then 200 brackets: the error lands at column 132, just past the 126th
  // bracket, which would open level 128 (top-level array, record, then brackets) while 127 is the
  // deepest allowed.
  const std::string deep = "[{\"x\":" + std::string(200, '[');
  // Worked positions: "[{}]" fails at column 3, just past the closing brace where the record ends
  // without `id`, and "{}" fails at column 0, on the opening brace of the wrong type. Integers
  // written with an exponent or as -0 count as floating point and are refused for i64, while
  // 9223372036854775808, one above the i64 maximum, is a range error. Positional records need
  // exactly 17 elements and offers exactly 3. A leading UTF-8 byte order mark is not skipped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"[{}]", "missing field `id` at line 1 column 3"},
      {R"([{"lat":1}])", "missing field `id` at line 1 column 10"},
      {R"([{"id":1,"source":"s","lat":1,"lon":2,"is_fast_dc":true}])",
       "missing field `is_fast_ac` at line 1 column 56"},
      {R"([{"id":1,"id":2}])", "duplicate field `id` at line 1 column 13"},
      {R"([{"id":1, "id" :2}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"connector_offers":[],"connector_offers":[]}])", "duplicate field `connector_offers` at line 1 column 42"},
      {R"([{"id":12.0}])", "invalid type: floating point `12.0`, expected i64 at line 1 column 11"},
      {R"([{"id":1e2}])", "invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {R"([{"id":-0}])", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"([{"id":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"([{"id":1e400}])", "number out of range at line 1 column 12"},
      {R"([{"id":null}])", "invalid type: null, expected i64 at line 1 column 11"},
      {R"([{"source":5}])", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"([{"lat":"a\"b"}])", R"(invalid type: string "a\"b", expected f64 at line 1 column 14)"},
      {R"([{"is_fast_ac":0}])", "invalid type: integer `0`, expected a boolean at line 1 column 16"},
      {R"([{"operator":[]}])", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"([{"connector_offers":null}])", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"([{"connector_offers":{}}])", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"(["x"])", R"(invalid type: string "x", expected struct ChargerOverlayRecord at line 1 column 4)"},
      {R"([{"connector_offers":[7]}])",
       "invalid type: integer `7`, expected struct ConnectorOffer at line 1 column 23"},
      {R"([{"connector_offers":[{"plug":"ccs","count":-1}]}])",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"([{"connector_offers":[{"plug":"ccs","count":4294967296}]}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"([{"connector_offers":[{"plug":"ccs","count":2}]}])", "missing field `power_kw` at line 1 column 46"},
      {R"([{"connector_offers":[{"plug":"ccs","count":2,"power_kw":null}]}])",
       "invalid type: null, expected f32 at line 1 column 61"},
      {R"([[1,"s"]])", "invalid length 2, expected struct ChargerOverlayRecord with 17 elements at line 1 column 8"},
      {R"([{"connector_offers":[["ccs",1]]}])",
       "invalid length 2, expected struct ConnectorOffer with 3 elements at line 1 column 31"},
      {R"([{"connector_offers":[["ccs",1,50,7]]}])", "trailing characters at line 1 column 35"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n  ]", "trailing characters at line 3 column 3"},
      {"[\n  {\"id\": true}\n]", "invalid type: boolean `true`, expected i64 at line 2 column 13"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
  };
  // The input is streamed after a mismatch so the failing case can be told apart from the others.
  for (const auto& [json, message] : cases) EXPECT_EQ(parse_error(json), message) << json;
}

// Syntax errors pin only the trailing position; the wording before it is left open.
TEST(ChargerOverlayParse, SyntaxErrorsEndWithTheReadersPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":1,}])", " at line 1 column 10"},
      {"[\n{\"id\" 1}]", " at line 2 column 7"},
      {"[", " at line 1 column 1"},
  };
  for (const auto& [json, suffix] : cases) {
    const std::string message = parse_error(json);
    EXPECT_TRUE(message.ends_with(suffix)) << json << " -> " << message;
    // The message must not begin with the "[json.exception" tag, so exception text of that shape
    // never reaches callers as the message.
    EXPECT_FALSE(message.starts_with("[json.exception")) << message;
  }
}

// One record with every field set, including a negative id, the i64 maximum as node id and a
// non-ASCII network name; the next test compares whole records against it with operator==.
ChargerOverlayRecord full_record() {
  ChargerOverlayRecord r;
  r.id = -42;
  r.source = "osm";
  r.lat = 47.5;
  r.lon = 8.25;
  r.power_kw = 150.0f;
  r.connector_offers = {{"ccs", 4, 150.0f}, {"type2", 2, 22.0f}};
  r.type2_max_kw = 22.0f;
  r.type2_cable_max_kw = 11.0f;
  r.operator_ = "Ionity";
  r.network = "é";
  r.plug_types = "ccs,type2";
  r.is_fast_ac = false;
  r.is_fast_dc = true;
  r.nearest_node_id = 9223372036854775807;
  r.nearest_edge_from_node = 3;
  r.nearest_edge_to_node = 4;
  r.edge_offset_m = 0.1f;
  return r;
}

// The same record written in both forms must compare equal to full_record().
TEST(ChargerOverlayParse, KeyedAndPositionalFormsGiveTheSameRecord) {
  const std::string keyed = R"([{
    "edge_offset_m": 0.1, "id": -42, "source": "osm", "lat": 47.5, "lon": 8.25, "power_kw": 150,
    "connector_offers": [{"power_kw": 150, "plug": "ccs", "count": 4}, ["type2", 2, 22.0]],
    "type2_max_kw": 22, "type2_cable_max_kw": 11.0, "operator": "Ionity", "network": "\u00e9",
    "plug_types": "ccs,type2", "is_fast_ac": false, "is_fast_dc": true,
    "nearest_node_id": 9223372036854775807, "nearest_edge_from_node": 3, "nearest_edge_to_node": 4,
    "comment": {"any": [1, {"nested": null}]}, "comment": "unknown keys may repeat"
  }])";
  // Positional order is id, source, lat, lon, power_kw, connector_offers, type2_max_kw,
  // type2_cable_max_kw, operator, network, plug_types, is_fast_ac, is_fast_dc, nearest_node_id,
  // nearest_edge_from_node, nearest_edge_to_node, edge_offset_m.
  const std::string positional = R"([[-42, "osm", 47.5, 8.25, 150, [["ccs", 4, 150], ["type2", 2, 22]], 22, 11,
    "Ionity", "é", "ccs,type2", false, true, 9223372036854775807, 3, 4, 0.1]])";
  for (const auto& json : {keyed, positional}) {
    auto r = parse_charger_overlay_records(json);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front(), full_record());
  }
}

TEST(ChargerOverlayParse, OptionalFieldsAndValueRules) {
  // Carries only the six required fields; the second copy adds explicit nulls, which must read the
  // same as absent optional fields.
  const std::string minimal = R"({"id":7,"source":"s","lat":47,"lon":-1.5,"is_fast_ac":true,"is_fast_dc":false)";
  // Whitespace is allowed before and after the array, including a trailing newline and tab.
  auto r = parse_charger_overlay_records(" [ " + minimal + "}, " + minimal + R"(,"power_kw":null,"operator":null}] )" +
                                         "\n\t");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  for (const ChargerOverlayRecord& rec : *r) {
    EXPECT_EQ(rec.id, 7);  // duplicate ids are both kept
    // An integer latitude is accepted for the f64 field.
    EXPECT_EQ(rec.lat, 47.0);
    EXPECT_EQ(rec.lon, -1.5);
    EXPECT_EQ(rec.power_kw, std::nullopt);
    EXPECT_EQ(rec.operator_, std::nullopt);
    EXPECT_TRUE(rec.connector_offers.empty());
    EXPECT_TRUE(rec.is_fast_ac);
  }
  // An empty array is valid and yields no records rather than an error.
  auto empty = parse_charger_overlay_records("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ChargerOverlayParse, NestingUpToTheLimitLoads) {
  // Top-level array, record and 125 arrays: 127 levels, the deepest allowed.
  const std::string ok = R"([{"x":)" + std::string(125, '[') + std::string(125, ']') +
                         R"(,"id":1,"source":"s","lat":0,"lon":0,"is_fast_ac":true,"is_fast_dc":true}])";
  // Together with the 200-bracket case above, this fixes the limit at exactly 127 levels.
  EXPECT_EQ(parse_error(ok), "parsed 1 records");
}

class ChargerOverlayFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) { return tmp_.write(name, bytes); }

  test_support::TempDir tmp_;
  // Declared after tmp_ so it is initialised from a directory that already exists; swapping the
  // two members would call tmp_.path() before tmp_ is constructed.
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ChargerOverlayFile, ErrorsUnderTheirContexts) {
  const auto missing = dir_ / "missing.json";
  // 0xFC is not valid UTF-8 here, and the expected failure is a read error, so the encoding check
  // runs before parsing.
  const auto bad_utf8 = write("latin1.json", "[{\"source\":\"M\xFCnchen\"}]");
  const auto object = write("object.json", "{}");
  // Sparse: takes no disk space, and is refused before a byte is read.
  const auto huge = write("huge.json", "");
  std::filesystem::resize_file(huge, store::kMaxChargerOverlayBytes + 1);
  // Each error is a two-line chain: a context naming the stage (read or parse) and the path, then
  // the cause. A missing file, a directory, bad UTF-8 and the size cap are read failures; a wrong
  // top-level type is a parse failure.
  const std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> cases = {
      {missing,
       {"Failed to read charger overlay records: " + missing.string(), "No such file or directory (os error 2)"}},
      {dir_, {"Failed to read charger overlay records: " + dir_.string(), "Is a directory (os error 21)"}},
      {bad_utf8,
       {"Failed to read charger overlay records: " + bad_utf8.string(), "stream did not contain valid UTF-8"}},
      {huge,
       {"Failed to read charger overlay records: " + huge.string(),
        "file too large: 1073741825 bytes (limit 1073741824 bytes)"}},
      {object,
       {"Failed to parse charger overlay records: " + object.string(),
        "invalid type: map, expected a sequence at line 1 column 0"}},
  };
  for (const auto& [path, chain] : cases) {
    auto r = load_charger_overlay_records(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().chain(), chain);
  }
}

TEST_F(ChargerOverlayFile, LoadsRecordsInFileOrder) {
  // Keyed and positional records share one file; the positional one fills every optional slot with
  // null or an empty offer list.
  const auto path = write("ok.json", R"([
    {"id": 2, "source": "a", "lat": 1, "lon": 2, "is_fast_ac": false, "is_fast_dc": false},
    [1, "b", 3, 4, null, [], null, null, null, null, null, true, false, null, null, null, null]
  ])");
  auto r = load_charger_overlay_records(path);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 2);
  // File order is kept rather than id order, so id 2 comes first.
  EXPECT_EQ((*r)[1].id, 1);
  EXPECT_EQ((*r)[1].source, "b");
}

TEST(ChargerOverlayHostile, PrefixesAndRandomDamageFailCleanly) {
  const std::string valid =
      R"([{"id":1,"source":"s","lat":47.1,"lon":8.2,"power_kw":50,"connector_offers":[{"plug":"ccs","count":2,)"
      R"("power_kw":50},["type2",1,22]],"operator":"o\u00e9","is_fast_ac":false,"is_fast_dc":true,"x":[[{}]]},)"
      R"([2,"t",1,2,null,[],null,null,null,null,null,true,false,null,null,null,-1e-3]])";
  ASSERT_TRUE(parse_charger_overlay_records(valid).has_value());
  // n stops at size-1, so each text tried here is a proper prefix that cuts the document before
  // its closing bracket.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    EXPECT_FALSE(parse_charger_overlay_records(valid.substr(0, n)).has_value()) << n;
  }
  // A fixed seed makes the damage the same on every run, so a failure reproduces.
  std::mt19937_64 rng(7);
  const std::string alphabet = "[]{},:\"\\-+.eE0123456789ntfu \n\x01\xC3\xA9";
  for (int iteration = 0; iteration < 5000; ++iteration) {
    std::string text = valid;
    // One to four single-byte substitutions per iteration.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    auto r = parse_charger_overlay_records(text);
    // Damaged text may still be valid JSON; only failures are checked, and each must carry a
    // position.
    if (!r) {
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
