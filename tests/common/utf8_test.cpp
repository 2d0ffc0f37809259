#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, StrictValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Zürich", true},
      {"\xE2\x80\x93", true},       // en dash
      {"\xF0\x9F\x9A\x97", true},   // U+1F697, four bytes
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x80", false},          // cut off
      {"\x80", false},              // lone continuation byte
      {"a\xFFz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, SequenceLengthAndMaximalInvalidPrefix) {
  std::size_t maximal = 0;
  EXPECT_EQ(common::utf8_sequence("\xC3\xBCx", &maximal), 2u);
  EXPECT_EQ(common::utf8_sequence("\xE2\x80x", &maximal), 0u);
  EXPECT_EQ(maximal, 2u);  // E2 80 could have begun a sequence; the "x" could not continue it
  EXPECT_EQ(common::utf8_sequence("\xFF", &maximal), 0u);
  EXPECT_EQ(maximal, 1u);
}

TEST(Utf8, LossyDisplayUnderEitherReplacementRule) {
  struct Case {
    std::string_view bytes;
    std::string maximal_subpart;
    std::string each_byte;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"", "", ""},
      {"Z\xC3\xBCrich \xF0\x9F\x9A\x97", "Z\xC3\xBCrich \xF0\x9F\x9A\x97", "Z\xC3\xBCrich \xF0\x9F\x9A\x97"},
      // A cut-off sequence: one prefix, two bytes.
      {"\xE2\x82"
       "A",
       r + "A", r + r + "A"},
      {"\xF0\x9F\x9A", r, r + r + r},
      // The cut-off sequence ends where a complete one begins.
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},
      // Bytes that can begin nothing are one replacement each under both rules.
      {"\xC0\xAF", r + r, r + r},              // overlong
      {"\xED\xA0\x80", r + r + r, r + r + r},  // surrogate: ED A0 is no valid prefix
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
      {"\x80\xBF", r + r, r + r},
      {"car\xFF\xC3.yaml", "car" + r + r + ".yaml", "car" + r + r + ".yaml"},
      // A lead byte at the very end.
      {"ev\xF4", "ev" + r, "ev" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(common::lossy_utf8(c.bytes, common::Utf8Replacement::MaximalSubpart), c.maximal_subpart);
    EXPECT_EQ(common::lossy_utf8(c.bytes, common::Utf8Replacement::EachByte), c.each_byte);
  }
}

}  // namespace
