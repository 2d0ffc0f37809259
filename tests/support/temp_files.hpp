#pragma once

// Scratch files and folders for tests. Names are unique per test process and
// call, so test programs running side by side (ctest -j) never share one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh path in the test temp folder ending in `name`; nothing is created.
std::string temp_path(std::string_view name);

// Writes the bytes to a fresh temp file and returns its path; a failed write
// fails the current test.
std::string write_temp_file(const std::vector<std::uint8_t>& bytes, std::string_view name = "file.bin");

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the folder; nothing is created.
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  // Writes `content` to `name` (parent folders created as needed) and returns
  // its path; a failed write fails the current test.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
