/*
 * Turns spaced hex text into raw bytes so that tests can write wire encodings as readable pairs of
 * digits.
 */
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace test_bytes {

// "0A 02 08 01" -> the four bytes; blanks are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int pending = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    // Upper and lower case both work; for example, "0a" gives 0 then 10, and 0*16+10 = 10 is
    // appended. A final unpaired digit is never written.
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  return out;
}

}  // namespace test_bytes
