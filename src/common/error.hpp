#pragma once

#include <string>
#include <utility>
#include <vector>
#include "common/expected_compat.hpp"

#include <fmt/format.h>

namespace common {

// An error value: a top message with the chain of messages beneath it.
// Context is added on the way up, so the outermost message is what the user
// reads first and the innermost is the root cause.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error under a new outer message. Returns a new value so that
  // `e = std::move(e).context(...)` is safe.
  [[nodiscard]] Error context(std::string message) && {
    Error out(std::move(*this));
    out.chain_.push_back(std::move(message));
    return out;
  }
  [[nodiscard]] Error context(std::string message) const& {
    Error out(*this);
    out.chain_.push_back(std::move(message));
    return out;
  }

  // The outermost message.
  const std::string& message() const { return chain_.back(); }

  // Messages from outermost to innermost.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.rbegin() + 1, chain_.rend()}; }

  // Every message joined by ": ", outermost first.
  std::string full() const;

  // The report a process prints before exiting on this error:
  //   Error: <top>
  //
  //   Caused by:
  //       <cause>            (a single cause)
  //       0: <cause>         (several causes, numbered in a field of five)
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <typename T>
using Result = common::expected<T, Error>;

using Status = common::expected<void, Error>;

inline common::unexpected<Error> fail(std::string message) {
  return common::unexpected<Error>(std::in_place, std::move(message));
}

template <typename... Args>
common::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return common::unexpected<Error>(std::in_place, fmt::format(f, std::forward<Args>(args)...));
}

// The operating system's text for an errno value, as error chains show it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Adds a context message to the error of a failed result.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string message) {
  if (r) return std::move(r);
  return common::unexpected(std::move(r.error()).context(std::move(message)));
}

}  // namespace common
