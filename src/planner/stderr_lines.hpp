#pragma once

// The lines leg planning writes, and a way to keep them: a memo that answers a
// repeated leg or search from memory writes again the lines the leg or search
// wrote when it was planned, so that the log reads the same with and without
// the memo. Leg planning writes lines of two kinds: its own to standard
// error, and the log events of the graph searches it runs.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/log.hpp"

namespace planner {

// One write per line, so that lines of concurrent requests never interleave.
// Every recording alive on this thread keeps the line as well.
void write_stderr_line(std::string_view line);

// A line as it was written: to standard error, or as a log event.
using WrittenLine = std::variant<std::string, common::log::Event>;

// Writes the lines again, in their order, each the way it was written first.
void write_again(std::span<const WrittenLine> lines);

// While alive, keeps the lines this thread writes, of both kinds, in the
// order written. Recordings nest; a line is kept by each one alive.
class LineRecording {
 public:
  LineRecording();
  ~LineRecording();
  LineRecording(const LineRecording&) = delete;
  LineRecording& operator=(const LineRecording&) = delete;

  const std::vector<WrittenLine>& lines() const { return lines_; }

 private:
  friend void write_stderr_line(std::string_view line);

  LineRecording* outer_;
  std::vector<WrittenLine> lines_;
  common::log::ThreadRecording log_events_;
};

}  // namespace planner
