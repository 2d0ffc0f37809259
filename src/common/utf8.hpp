#pragma once

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (also for
// an empty `s`). When 0 is returned, `*maximal` receives the length of the
// longest prefix that could still have begun a valid sequence (at least 1), so
// a lossy display replaces it whole.
std::size_t utf8_sequence(std::string_view s, std::size_t* maximal);

bool valid_utf8(std::string_view s);

// How a lossy display stands in for bytes that are not UTF-8.
enum class Utf8Replacement {
  // One U+FFFD for each maximal prefix that could have begun a valid
  // sequence, as Unicode recommends: "\xE2\x82A" shows as "\uFFFDA".
  MaximalSubpart,
  // One U+FFFD for each byte: "\xE2\x82A" shows as "\uFFFD\uFFFDA".
  EachByte,
};

// `s` as UTF-8 text for a message: well-formed sequences kept, everything
// else replaced by U+FFFD under `rule`.
std::string lossy_utf8(std::string_view s, Utf8Replacement rule);

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code point of the well-formed sequence at the start of a non-empty `s`
// and its length; a byte that begins no valid sequence stands for itself
// (U+FFFD, length 1) and is never white space.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

}  // namespace common
