#pragma once

// Writing a file that a running process may have mapped. Truncating it in
// place would pull the pages from under that process's mapping (a read
// there then ends it with SIGBUS) or change the bytes it is reading; a file
// renamed over the old name leaves the old file to whoever still has it open.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Writes `bytes` to a new file beside `path` (same directory, a name of its
// own), flushes it to the disk and renames it over `path`. A reader opening
// `path` sees the old file or the new one, never a part of either. On any
// failure the new file is removed and `path` is left as it was. A replaced
// file keeps its permission bits; a new one gets the usual 0666 less the
// umask. A symbolic link at `path` is followed: the file it names is replaced.
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

inline Status replace_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace common
