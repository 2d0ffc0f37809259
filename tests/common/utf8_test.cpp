#include "common/utf8.hpp"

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

}  // namespace
