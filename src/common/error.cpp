/*
 * Turns an error chain into text: a one-line join for messages, and the multi-line report printed
 * before exit, where causes that span several lines keep their indentation.
 */
#include "common/error.hpp"

#include <cstring>
#include <string_view>

namespace common {

std::string Error::full() const {
  std::string out;
  // Walks backwards because the chain is stored innermost first; the separator goes only between
  // messages, so a chain of one message has none.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

namespace {

// Appends `text` after `prefix`, indenting continuation lines to the column
// where the text started.
void append_indented(std::string& out, std::string_view prefix, std::string_view text) {
  out += prefix;
  const std::string pad(prefix.size(), ' ');
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out += text.substr(start);
      out += '\n';
      return;
    }
    out += text.substr(start, nl - start);
    out += '\n';
    out += pad;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message();
  out += '\n';
  const auto causes_list = causes();
  if (causes_list.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_list.size() == 1) {
    append_indented(out, "    ", causes_list.front());
    return out;
  }
  for (size_t i = 0; i < causes_list.size(); ++i) {
    // The index is right-aligned in five columns, so cause 0 begins with four spaces and "0: ",
    // and its continuation lines are indented seven spaces to line up under it.
    append_indented(out, fmt::format("{:>5}: ", i), causes_list[i]);
  }
  return out;
}

}  // namespace common
