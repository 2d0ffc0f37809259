/*
 * Filters and writes structured log events through one process-wide State: the filter and the
 * stdout sink sit under a shared mutex, and the capture buffer sits under its own. Each write goes
 * first to the calling thread's recordings, then to the capture buffer while a Capture is alive,
 * and only then through the filter to the sink. The sink is made on the first write unless
 * init_from_env has installed one, and set_filter may be called at any time.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace common::log {

namespace {

// Case-insensitive. "off" and unknown text both return nullopt, and `off` tells them apart: "off"
// becomes a directive with no level, while "verbose" fails the parse.
std::optional<Level> parse_level(std::string_view s, bool& off) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  off = false;
  if (lower == "off") {
    off = true;
    return std::nullopt;
  }
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Only letters, digits, '_', ':', '-' and '.' are allowed, and an empty target is rejected, so
// "=debug" does not parse.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Target `t` is covered by directive target `d` when it equals it or is a
// module path below it.
bool covers(std::string_view d, std::string_view t) {
  if (d.empty()) return true;
  if (!t.starts_with(d)) return false;
  // A "::" boundary is required, so "quarvel" covers "quarvel::graph" but not "quarvel_routing".
  return t.size() == d.size() || t.substr(d.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Prints the level as INFO / WARN / ..., right-aligned in five columns.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: name = "TRACE"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// mutex guards filter and sink, capture_mutex guards capture_depth and captured, and the two are
// never held at once.
struct State {
  std::shared_mutex mutex;
  Filter filter = Filter{{Directive{"", Level::Info}}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::mutex capture_mutex;
  int capture_depth = 0;
  std::vector<Event> captured;
};

// Never destroyed: threads that live as long as the process (telemetry,
// workers) may still log while static destructors run at exit.
State& state() {
  static State& s = *new State;
  return s;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is forced on unless NO_COLOR holds a non-empty value, even when standard output is not
  // a terminal.
  const bool colour = !(no_color != nullptr && no_color[0] != '\0');
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevelFlag>('*');
  // UTC time to the microsecond, the five-column level inside the colour range %^...%$, the target
  // as the logger name, then the message.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

// Stored with release after the sink and loaded with acquire, so a thread that sees true also sees
// the sink.
std::atomic<bool> g_initialised{false};

// The innermost recording alive on this thread; each links to the one it nests in.
thread_local ThreadRecording* innermost_recording = nullptr;

Event make_event(std::string_view target, Level level, std::string_view message, std::span<const Field> fields) {
  Event e{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
  return e;
}

void ensure_sink() {
  auto& s = state();
  // Fast path once a sink exists; otherwise a sink is made under the exclusive lock, unless
  // init_from_env installed one first.
  if (g_initialised.load(std::memory_order_acquire)) return;
  std::unique_lock lock(s.mutex);
  if (!s.sink) s.sink = make_sink();
  g_initialised.store(true, std::memory_order_release);
}

}  // namespace

bool Filter::enabled(std::string_view target, Level level) const {
  // The most specific (longest) matching directive wins.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // `>=` lets a later directive of equal length replace an earlier one. With
    // "info,quarvel=debug", target "quarvel::graph" picks "quarvel" (7 characters) over "" (0), so
    // Debug passes and Trace does not.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // Levels grow less severe as the number rises (Error 1, Trace 5), so this admits the directive's
  // level and every more severe one.
  return level <= *best->level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t start = 0;
  // `<=` lets a part after a trailing comma be read as empty and end the loop, so "info," gives
  // one directive.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    bool off = false;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part, off);
      if (level || off) {
        f.directives.push_back({"", level});
      } else if (valid_target(part)) {
        f.directives.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)), off);
      if (!valid_target(target) || (!level && !off)) return std::nullopt;
      f.directives.push_back({std::string(target), level});
    }
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

void init_from_env() {
  auto& s = state();
  const char* env = std::getenv(kFilterEnv);
  std::optional<Filter> filter;
  if (env != nullptr) filter = parse_filter(env);
  if (!filter) filter = parse_filter("info");
  std::unique_lock lock(s.mutex);
  s.filter = std::move(*filter);
  // Unlike ensure_sink, this replaces any existing sink on every call, so NO_COLOR is read again.
  s.sink = make_sink();
  g_initialised.store(true, std::memory_order_release);
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  {
    std::lock_guard lock(s.capture_mutex);
    // While any Capture exists on any thread, every check passes, so callers build events the
    // filter would drop. Recordings do not widen this check.
    if (s.capture_depth > 0) return true;
  }
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message, std::span<const Field> fields) {
  ensure_sink();
  auto& s = state();
  // Recordings see the event before the filter and regardless of it, innermost first, then each
  // outer one.
  if (innermost_recording != nullptr) {
    const Event e = make_event(target, level, message, fields);
    for (const ThreadRecording* r = innermost_recording; r != nullptr; r = r->outer_) r->on_event_(e);
  }
  {
    std::lock_guard lock(s.capture_mutex);
    if (s.capture_depth > 0) s.captured.push_back(make_event(target, level, message, fields));
  }
  std::shared_lock lock(s.mutex);
  // The shared lock is held through the sink call, so a set_filter waits for writes already in
  // progress.
  if (!s.filter.enabled(target, level)) return;
  std::string text(message);
  // Fields are appended as " name=value" in the order given, with no quoting.
  for (const auto& f : fields) {
    text += ' ';
    text += f.name;
    text += '=';
    text += f.value;
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(text.data(), text.size()));
  s.sink->log(msg);
  s.sink->flush();
}

void write(const Event& event) {
  std::vector<Field> fields;
  fields.reserve(event.fields.size());
  for (const auto& [name, value] : event.fields) fields.emplace_back(name, std::string_view(value));
  write(event.target, event.level, event.message, fields);
}

ThreadRecording::ThreadRecording(std::function<void(const Event&)> on_event)
    : on_event_(std::move(on_event)), outer_(innermost_recording) {
  // Pushes onto the thread-local stack. Recordings must be destroyed on the same thread in reverse
  // order of creation, since the destructor restores exactly the pointer saved here.
  innermost_recording = this;
}

ThreadRecording::~ThreadRecording() {
  innermost_recording = outer_;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string Event::line() const {
  std::string out = fmt::format("{} {}: {}", level_name(level), target, message);
  for (const auto& [k, v] : fields) out += fmt::format(" {}={}", k, v);
  return out;
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  // Only the outermost Capture clears the buffer, and nested ones share it. The destructor does
  // not clear, so events stay readable until the next outermost Capture or clear().
  if (s.capture_depth++ == 0) s.captured.clear();
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  --s.capture_depth;
}

std::vector<Event> Capture::events() const {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  return s.captured;
}

std::vector<std::string> Capture::messages(std::string_view target_prefix, Level level) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    // `e.level <= level` keeps events at least as severe as `level`. The prefix match is plain, so
    // "quarvel" also matches "quarvel_routing".
    if (e.level <= level && e.target.starts_with(target_prefix)) out.push_back(e.message);
  }
  return out;
}

void Capture::clear() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  s.captured.clear();
}

}  // namespace common::log
