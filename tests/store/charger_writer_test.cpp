/*
 * Tests the charger JSON writer against the overlay reader. It checks the exact output for one
 * hand-built record and for an empty list. It also round-trips seeded generated chargers through
 * parse_charger_overlay_records and requires equal records back.
 */
#include "charger_writer/charger_writer.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using store::ChargerOverlayRecord;

TEST(ChargerWriter, WritesEveryKeyWithShortestFloats) {
  ChargerOverlayRecord r;
  r.id = 7;
  r.source = "s\"q";
  r.lat = 47.0;
  r.lon = -1.5;
  r.power_kw = 7.4f;
  r.connector_offers = {{"type2", 2, 0.1f}};
  r.operator_ = "é";
  r.is_fast_dc = true;
  r.nearest_node_id = -3;
  const std::vector<ChargerOverlayRecord> records = {r};
  // Every key is written, with unset optionals as null. Floats print in shortest form (7.4f as
  // 7.4, 0.1f as 0.1), whole doubles keep ".0", quotes are escaped and é stays raw UTF-8. Records
  // sit one per line between "[" and "]".
  EXPECT_EQ(charger_writer::to_json(records),
            "[\n"
            R"({"id":7,"source":"s\"q","lat":47.0,"lon":-1.5,"power_kw":7.4,)"
            R"("connector_offers":[{"plug":"type2","count":2,"power_kw":0.1}],"type2_max_kw":null,)"
            R"("type2_cable_max_kw":null,"operator":"é","network":null,"plug_types":null,"is_fast_ac":false,)"
            R"("is_fast_dc":true,"nearest_node_id":-3,"nearest_edge_from_node":null,"nearest_edge_to_node":null,)"
            R"("edge_offset_m":null})"
            "\n]\n");
  EXPECT_EQ(charger_writer::to_json({}), "[]\n");
}

TEST(ChargerWriter, GeneratedChargersReadBackUnchanged) {
  // Latitude 45.5 to 47.5 and longitude 6.0 to 10.0, as the bounds check below reads them.
  const charger_writer::BoundingBox box{45.5, 6.0, 47.5, 10.0};
  const auto chargers = charger_writer::generate_chargers(300, box, 42);
  ASSERT_EQ(chargers.size(), 300u);
  std::set<std::string> plug_kinds;
  for (std::size_t i = 0; i < chargers.size(); ++i) {
    const auto& c = chargers[i];
    EXPECT_EQ(c.id, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(c.lat >= 45.5 && c.lat <= 47.5 && c.lon >= 6.0 && c.lon <= 10.0) << c.lat << "," << c.lon;
    ASSERT_TRUE(c.power_kw.has_value());
    for (const auto& o : c.connector_offers) plug_kinds.insert(o.plug);
  }
  // The mix holds AC and DC chargers alike.
  EXPECT_EQ(plug_kinds, (std::set<std::string>{"ccs", "chademo", "type2", "type2_cable"}));
  // The same seed must give the same chargers and another seed different ones.
  EXPECT_EQ(charger_writer::generate_chargers(300, box, 42), chargers);
  EXPECT_NE(charger_writer::generate_chargers(300, box, 43), chargers);

  auto back = store::parse_charger_overlay_records(charger_writer::to_json(chargers));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(*back, chargers);
}

}  // namespace
