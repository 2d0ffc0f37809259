#include "common/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace common {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

common::unexpected<MapFileError> failed(MapFileError::Step step, int err) {
  return common::unexpected(MapFileError{step, Error(os_error_text(err))});
}

}  // namespace

common::expected<MappedFile, MapFileError> MappedFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking open; it does nothing for regular files.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failed(MapFileError::Step::open, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(MapFileError::Step::map, errno);

  MappedFile file;
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // The kernel refuses a zero-length mapping; an empty file simply has no bytes.
  if (len > 0) {
    if (len > std::numeric_limits<std::size_t>::max()) return failed(MapFileError::Step::map, EFBIG);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return failed(MapFileError::Step::map, errno);
    file.data_ = static_cast<const std::uint8_t*>(map);
    file.size_ = static_cast<std::size_t>(len);
  }
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

void MappedFile::drop_resident(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || offset >= size_) return;
  length = std::min(length, size_ - offset);
  // The mapping starts on a page boundary: round the range inwards.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t begin = (offset + page - 1) / page * page;
  const std::size_t end = (offset + length) / page * page;
  if (end <= begin) return;
  // The mapping is private and read-only, so no page holds anything the file
  // does not: dropping one loses nothing. Advice that fails changes nothing.
  ::madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace common
