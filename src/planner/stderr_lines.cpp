/*
 * Writes planner lines straight to standard error and copies each into every LineRecording alive
 * on the thread, chained through a thread-local pointer. A recording makes itself innermost on
 * construction and restores its outer one on destruction, so recordings must end in reverse order
 * of creation.
 */
#include "planner/stderr_lines.hpp"

#include <unistd.h>

#include <cerrno>

namespace planner {

namespace {

// The innermost recording alive on this thread; each links to the one it nests in.
thread_local LineRecording* innermost_recording = nullptr;

void write_to_stderr(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LineRecording::LineRecording()
    : outer_(innermost_recording), log_events_([this](const common::log::Event& e) { lines_.emplace_back(e); }) {
  innermost_recording = this;
}

LineRecording::~LineRecording() {
  innermost_recording = outer_;
}

void write_stderr_line(std::string_view line) {
  write_to_stderr(line);
  for (LineRecording* r = innermost_recording; r != nullptr; r = r->outer_) r->lines_.emplace_back(std::string(line));
}

void write_again(std::span<const WrittenLine> lines) {
  for (const WrittenLine& line : lines) {
    if (const auto* text = std::get_if<std::string>(&line)) {
      write_stderr_line(*text);
    } else {
      common::log::write(std::get<common::log::Event>(line));
    }
  }
}

}  // namespace planner
