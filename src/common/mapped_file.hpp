#pragma once

// A whole file mapped read-only into memory for as long as its owner lives.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace common {

class MappedFile;

// Why a file could not be mapped. Readers word the two steps differently, so
// the step is kept apart from the operating system's text.
struct MapFileError {
  enum class Step {
    open,  // the file itself could not be opened
    map,   // it opened but could not be sized or mapped
  };
  Step step;
  Error error;  // the operating system's text, "No such file or directory (os error 2)"
};

class MappedFile {
 public:
  // Maps all of `path`. An empty file maps to no bytes. A FIFO or device does
  // not block the open; it then fails to map or reads as empty.
  static common::expected<MappedFile, MapFileError> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Lets the kernel take back the pages wholly inside [offset, offset +
  // length): the mapping stays, and a later read finds the bytes again in the
  // file (the page cache, usually). For parts of a file that are read once
  // and then rarely, so that they stop counting against the process.
  void drop_resident(std::size_t offset, std::size_t length) const;

 private:
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace common
