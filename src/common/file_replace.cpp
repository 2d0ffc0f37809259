#include "common/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace common {
namespace {

// The file a write should replace: through a symbolic link, the file it names,
// so that the link stays a link (as it did when files were written in place).
std::filesystem::path replaced_path(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  std::filesystem::path target = std::filesystem::canonical(path, error);
  return error ? path : target;
}

// A new, empty file beside `target` with a name no other writer holds: the
// pid tells processes apart, the counter a process's calls, and O_EXCL
// settles a clash with a leftover of an earlier run.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};

common::Result<TempFile> create_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string base = "." + target.filename().string() + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempFile temp{dir / (base + std::to_string(counter.fetch_add(1)) + ".tmp"), -1};
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd >= 0) return temp;
    if (errno != EEXIST) return fail("create {}: {}", temp.path.string(), os_error_text(errno));
  }
  return fail("create a file beside {}: every name tried was taken", target.string());
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Fills, flushes and closes the new file; the descriptor is closed whatever happens.
Status fill(TempFile& temp, std::span<const std::uint8_t> bytes, std::optional<mode_t> mode) {
  Status status = write_all(temp.fd, bytes);
  if (status && mode && ::fchmod(temp.fd, *mode) != 0) status = fail(os_error_text(errno));
  // Flushed before the rename: after a crash the name must not point at a
  // file whose bytes never reached the disk.
  if (status && ::fsync(temp.fd) != 0) status = fail(os_error_text(errno));
  if (::close(temp.fd) != 0 && status) status = fail(os_error_text(errno));
  temp.fd = -1;
  if (!status) return fail("write {}: {}", temp.path.string(), status.error().full());
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target = replaced_path(path);
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  auto temp = create_beside(target);
  if (!temp) return unexpected(std::move(temp.error()));
  Status status = fill(*temp, bytes, mode);
  if (status && ::rename(temp->path.c_str(), target.c_str()) != 0) {
    status = fail("rename {} to {}: {}", temp->path.string(), target.string(), os_error_text(errno));
  }
  if (!status) ::unlink(temp->path.c_str());
  return status;
}

}  // namespace common
