#pragma once

// Small input files (vehicle and charger files) read whole into memory as
// UTF-8 text. The caller sets how large a file may be, so that a huge or
// endless input is refused instead of held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace common {

// How a reader words the refusal of a file over its limit. `size_bytes` is the
// length a regular file reported before anything was read; none when the file
// went past the limit while being read (a pipe, a file still being written).
using TooLargeText = std::string (*)(std::uint64_t max_bytes, std::optional<std::uint64_t> size_bytes);

struct TextFileLimit {
  std::uint64_t max_bytes = 0;
  TooLargeText too_large = nullptr;
};

// The whole file as text. Fails with the system's error text (a directory with
// "Is a directory"), with the limit's own words for a file larger than
// `limit.max_bytes` (a regular file is refused before anything is allocated
// for it), or with "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path, const TextFileLimit& limit);

}  // namespace common
