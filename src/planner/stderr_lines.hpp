#pragma once

// The lines leg planning writes to standard error, and a way to keep them: a
// memo that answers a repeated leg from memory writes again the lines the
// leg wrote when it was planned, so that the log reads the same with and
// without the memo.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/router.hpp"

namespace planner {

// One write per line, so that lines of concurrent requests never interleave.
// Every recording alive on this thread keeps the line as well.
void write_stderr_line(std::string_view line);

// While alive, keeps the lines this thread writes with write_stderr_line.
// Recordings nest; a line is kept by each one alive. What a graph search logs
// itself cannot be kept: a caller that sees an answer whose search may have
// logged calls mark_incomplete, and whatever an incomplete recording covered
// must not be answered from memory.
class LineRecording {
 public:
  LineRecording();
  ~LineRecording();
  LineRecording(const LineRecording&) = delete;
  LineRecording& operator=(const LineRecording&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool complete() const { return complete_; }

  // Marks every recording alive on this thread incomplete.
  static void mark_incomplete();

 private:
  friend void write_stderr_line(std::string_view line);

  LineRecording* outer_;
  std::vector<std::string> lines_;
  bool complete_ = true;
};

// Whether the search that gave `outcome` left the log untouched. The search
// logs only when it stops on its step budget (a failure, or a path found by
// the forward side alone at the budget) or after kPostMeetingExpansions
// expansions past the meeting; a path found in fewer steps than both did
// neither. Failures count as logged.
bool search_logged_nothing(const search::RouteOutcome& outcome, std::uint64_t max_steps);

}  // namespace planner
