#include "planner/stderr_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace planner {

namespace {

// The innermost recording alive on this thread; each links to the one it nests in.
thread_local LineRecording* innermost_recording = nullptr;

}  // namespace

LineRecording::LineRecording() : outer_(innermost_recording) {
  innermost_recording = this;
}

LineRecording::~LineRecording() {
  innermost_recording = outer_;
}

void LineRecording::mark_incomplete() {
  for (LineRecording* r = innermost_recording; r != nullptr; r = r->outer_) r->complete_ = false;
}

void write_stderr_line(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  for (LineRecording* r = innermost_recording; r != nullptr; r = r->outer_) r->lines_.emplace_back(line);
}

bool search_logged_nothing(const search::RouteOutcome& outcome, std::uint64_t max_steps) {
  return outcome.has_value() && outcome->steps < std::min(max_steps, search::kPostMeetingExpansions);
}

}  // namespace planner
