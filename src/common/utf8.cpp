/*
 * Validates, repairs and decodes UTF-8 with utf8_sequence, which measures one well-formed sequence
 * at the start of a view or returns 0 with the length of the ill-formed prefix. valid_utf8 and
 * lossy_utf8 walk text with it, and next_code_point decodes code points for trim_white_space.
 */
#include "common/utf8.hpp"

namespace common {

// Returns the sequence length, or 0 with *maximal set to the longest acceptable prefix (at least
// 1). For "E2 82" at the end of input, the second byte passes and the third is missing, so it
// returns 0 with *maximal 2.
std::size_t utf8_sequence(std::string_view s, std::size_t* maximal) {
  *maximal = 1;
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // C0, C1, F5 to FF and stray continuation bytes 80 to BF cannot start a sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return 0;
    const unsigned char t = b(k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    *maximal = k + 1;
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  std::size_t maximal = 0;
  for (std::size_t i = 0; i < s.size();) {
    // ASCII needs no call: most text here is plain ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s.substr(i), &maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s, Utf8Replacement rule) {
  std::string out;
  out.reserve(s.size());
  std::size_t maximal = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    const std::size_t n = utf8_sequence(rest, &maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // MaximalSubpart replaces each ill-formed prefix with one U+FFFD; otherwise every rejected
      // byte gets its own.
      i += rule == Utf8Replacement::MaximalSubpart ? maximal : 1;
    } else {
      out.append(rest.substr(0, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> next_code_point(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0], so s must not be empty.
  if (byte(0) < 0x80) return {byte(0), 1};
  std::size_t maximal = 0;
  const std::size_t n = utf8_sequence(s, &maximal);
  // Ill-formed input decodes as U+FFFD over one byte, which is not white space, so
  // trim_white_space keeps it as text.
  if (n == 0) return {0xFFFD, 1};
  // 0x7F >> n keeps the lead byte's payload bits: n=2 gives 0x1F, so "C3 A9" decodes to (0x03 <<
  // 6) | 0x29 = U+00E9.
  char32_t c = byte(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return {c, n};
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last code point that is not white space
  bool seen_text = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = next_code_point(s.substr(i));
    if (!is_white_space(c)) {
      if (!seen_text) begin = i;
      seen_text = true;
      end = i + n;
    }
    i += n;
  }
  return seen_text ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace common
