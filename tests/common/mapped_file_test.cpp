/*
 * Checks common::MappedFile::open. It maps a whole file and exposes the bytes through data(),
 * size() and bytes(); an empty file gives a null pointer and size 0. Failures carry a MapFileError
 * naming the step (open or map) and an Error holding the OS text with its errno. Moving hands the
 * mapping over and leaves the source empty, and drop_resident gives pages back without changing
 * the bytes the mapping reads.
 */
#include "common/mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "support/temp_files.hpp"

namespace {

using common::MapFileError;
using common::MappedFile;

// Each test gets its own temporary folder; dir_ is initialised from tmp_ and so must stay declared
// after it.
class MappedFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, std::string_view content) { return tmp_.write(name, content); }

  // Builds the view with an explicit size, so embedded NUL bytes are counted.
  static std::string_view text(const MappedFile& file) {
    return {reinterpret_cast<const char*>(file.data()), file.size()};
  }

  test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(MappedFileTest, MapsTheWholeFile) {
  // The content holds a NUL, so the length is given explicitly rather than stopping at it.
  auto file = MappedFile::open(write("a.bin", std::string_view("ab\0c", 4)));
  ASSERT_TRUE(file.has_value()) << file.error().error.full();
  EXPECT_EQ(text(*file), std::string_view("ab\0c", 4));
  EXPECT_EQ(file->bytes().size(), 4u);
}

// Zero length is a valid result, not an error, and data() is then null rather than pointing at a
// mapping.
TEST_F(MappedFileTest, EmptyFileHasNoBytes) {
  auto file = MappedFile::open(write("empty.bin", ""));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 0u);
  EXPECT_EQ(file->data(), nullptr);
}

TEST_F(MappedFileTest, FailuresNameTheStepAndTheOperatingSystemText) {
  auto missing = MappedFile::open(dir_ / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, MapFileError::Step::open);
  // The chain holds only the OS message, with the errno in parentheses.
  EXPECT_EQ(missing.error().error.chain(), (std::vector<std::string>{"No such file or directory (os error 2)"}));

  // A directory opens but cannot be mapped.
  auto directory = MappedFile::open(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().step, MapFileError::Step::map);
  EXPECT_EQ(directory.error().error.chain(), (std::vector<std::string>{"No such device (os error 19)"}));
}

TEST_F(MappedFileTest, FifoDoesNotBlockTheOpen) {
  // Without a writer, a blocking open of a FIFO would never return.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto file = MappedFile::open(fifo);
  ASSERT_TRUE(file.has_value());
  // The FIFO holds no data, so the mapping is empty.
  EXPECT_EQ(file->size(), 0u);
}

TEST_F(MappedFileTest, MovingHandsTheMappingOver) {
  auto opened = MappedFile::open(write("m.bin", "xyz"));
  ASSERT_TRUE(opened.has_value());
  MappedFile moved = std::move(*opened);
  EXPECT_EQ(text(moved), "xyz");
  // The moved-from object is left with a null pointer and size 0.
  EXPECT_EQ(opened->data(), nullptr);
  EXPECT_EQ(opened->size(), 0u);

  // Move assignment into a default-constructed MappedFile takes the mapping in the same way.
  MappedFile other;
  other = std::move(moved);
  EXPECT_EQ(text(other), "xyz");
  EXPECT_EQ(moved.size(), 0u);
}

// Pages given back are read again from the file: the bytes stay what they
// were, whatever range is asked for (unaligned, past the end, empty).
TEST_F(MappedFileTest, DroppedPagesReadTheFileAgain) {
  // Five full pages plus 123 bytes of a repeating alphabet, so a page read from the wrong offset
  // or filled with zeros would differ.
  std::string content(5 * 4096 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  auto file = MappedFile::open(write("pages.bin", content));
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(text(*file), content);  // every page resident
  // The ranges are: the whole file, an unaligned start spanning pages, exactly one page, a tail
  // running past the end, a zero length, and a start at the end itself.
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, content.size()}, {100, 3 * 4096}, {4096, 4096}, {content.size() - 10, 1000}, {0, 0}, {content.size(), 5},
  };
  for (const auto& [offset, length] : ranges) {
    file->drop_resident(offset, length);
    EXPECT_EQ(text(*file), content) << "after dropping " << offset << " + " << length;
  }
}

}  // namespace
