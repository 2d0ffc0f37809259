/*
 * Builds unique scratch paths under the GoogleTest temp folder and writes files there. Every name
 * comes from temp_path, so writes and folders never collide. Failures are reported with
 * ADD_FAILURE and the test keeps running. TempDir makes its folder on construction and deletes it
 * recursively on destruction.
 */
#include "temp_files.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace test_support {

std::string temp_path(std::string_view name) {
  // The process id separates processes and the atomic counter separates calls, even from several
  // threads.
  static std::atomic<unsigned> counter{0};
  return ::testing::TempDir() + "orven_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::string(name);
}

std::string write_temp_file(const std::vector<std::uint8_t>& bytes, std::string_view name) {
  const std::string path = temp_path(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checking after close() also catches errors from the final flush.
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return path;
}

TempDir::TempDir() : path_(temp_path("dir")) {
  std::error_code error;
  std::filesystem::create_directories(path_, error);
  if (error) ADD_FAILURE() << "cannot create " << path_ << ": " << error.message();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload does not throw, so cleanup cannot throw out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  const std::filesystem::path target = path_ / name;
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  std::ofstream out(target, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << target;
  return target;
}

}  // namespace test_support
