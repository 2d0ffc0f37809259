#pragma once

// Small helpers shared by the fuzz targets: readers that take a path get the
// fuzzer's bytes through a per-process scratch file, a broken invariant
// aborts so libFuzzer keeps the input as a crash, and the project's log stays
// quiet.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace fuzz_support {

// The road graph the overlay fuzz target checks files against; the seed
// overlays are built for these counts.
inline constexpr std::uint32_t kOverlayGraphNodes = 24;
inline constexpr std::uint32_t kOverlayGraphEdges = 64;

// A scratch file under TMPDIR (or /tmp), one per process so that parallel
// fuzzing jobs do not overwrite each other's input.
inline const std::string& scratch_path(std::string_view stem) {
  static const std::string path = [stem] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orven_" + std::string(stem) + "_" +
           std::to_string(::getpid());
  }();
  return path;
}

inline bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Not assert(): the fuzz build may define NDEBUG, and the check must stay.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// For LLVMFuzzerInitialize: a reader's warning for every malformed input would
// bury libFuzzer's own output.
inline void silence_logs() {
  common::log::set_filter(*common::log::parse_filter("off"));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
