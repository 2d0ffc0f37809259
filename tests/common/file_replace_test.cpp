/*
 * Checks common::replace_file, which puts new bytes at a path, against what must hold around it. A
 * mapping made earlier still reads the old bytes, and no extra files are left in the folder.
 * Writing through a symlink keeps the link and the target's permission bits, and a new file's mode
 * follows the umask. A failure leaves the folder as it was and names the failing operation or the
 * OS text. The helpers read a whole file, list a folder's names in sorted order, and read a file's
 * permission bits.
 */
#include "common/file_replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/mapped_file.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

TEST(ReplaceFile, AMappingOfTheOldFileKeepsItsBytes) {
  const test_support::TempDir tmp;
  // Three full 4096-byte pages plus 17 bytes, so the mapping covers pages that lie past the new
  // three-byte length.
  const std::string old_bytes(3 * 4096 + 17, 'o');
  const fs::path path = tmp.write("graph.bin", old_bytes);
  auto mapped = common::MappedFile::open(path);
  ASSERT_TRUE(mapped.has_value());

  // Shorter than the old file: written in place, the mapping's later pages
  // would be gone.
  ASSERT_TRUE(common::replace_file(path, std::string_view("new")).has_value());

  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(mapped->data()), mapped->size()), old_bytes);
  EXPECT_EQ(read(path), "new");
  // Only the target name is left: nothing written along the way remains beside it.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"graph.bin"});
}

// The mode is set to 0640 first, so the check below can tell a kept mode apart from one taken from
// the umask.
TEST(ReplaceFile, KeepsTheModeOfAReplacedFileAndFollowsALink) {
  const test_support::TempDir tmp;
  const fs::path real = tmp.write("real.json", "[]");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const fs::path link = tmp.file("chargers.json");
  fs::create_symlink(real, link);

  ASSERT_TRUE(common::replace_file(link, std::string_view("[1]")).has_value());

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "[1]");
  EXPECT_EQ(mode_of(real), 0640u);

  // umask can only be read by setting it, so a placeholder value is set and the old mask is put
  // back at once.
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  const fs::path fresh = tmp.file("fresh.bin");
  ASSERT_TRUE(common::replace_file(fresh, std::string_view("x")).has_value());
  // A file that did not exist before gets 0666 without the umask bits; with umask 022 that is
  // 0644.
  EXPECT_EQ(mode_of(fresh), 0666u & ~mask);
}

TEST(ReplaceFile, AFailureLeavesTheFolderAsItWas) {
  const test_support::TempDir tmp;
  fs::create_directories(tmp.file("overlay.bin/inside"));

  // A folder cannot be renamed over.
  const auto over_folder = common::replace_file(tmp.file("overlay.bin"), std::string_view("bytes"));
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_NE(over_folder.error().full().find("rename "), std::string::npos) << over_folder.error().full();
  // After the failed rename the folder holds only what was there before.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"overlay.bin"});

  // A missing parent folder fails too, and the error carries the OS text.
  const auto no_folder = common::replace_file(tmp.file("missing/graph.bin"), std::string_view("bytes"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_NE(no_folder.error().full().find("No such file or directory"), std::string::npos) << no_folder.error().full();
}

}  // namespace
