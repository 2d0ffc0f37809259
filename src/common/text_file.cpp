#include "common/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/utf8.hpp"

namespace common {

Result<std::string> read_text_file(const std::filesystem::path& path, const TextFileLimit& limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  std::string text;
  // Only a regular file's size means its length; a directory still gets as
  // far as the read, which names it.
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit.max_bytes) return fail(limit.too_large(limit.max_bytes, size));
    text.reserve(static_cast<std::size_t>(size));
  }
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    // The size seen at open does not bound a file that is still growing or a pipe.
    if (text.size() + static_cast<std::size_t>(got) > limit.max_bytes) {
      return fail(limit.too_large(limit.max_bytes, std::nullopt));
    }
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace common
