#pragma once

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (also for
// an empty `s`). When 0 is returned, `*maximal` receives the length of the
// longest prefix that could still have begun a valid sequence (at least 1), so
// a lossy display replaces it whole.
std::size_t utf8_sequence(std::string_view s, std::size_t* maximal);

bool valid_utf8(std::string_view s);

}  // namespace common
