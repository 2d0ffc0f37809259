#pragma once

// Structured log events: a target (module path such as
// `quarvel_routing::graph`), a level, a message and name=value fields,
// written one line per event to standard output.
//
// The filter comes from ORVEN_LOG, a comma-separated list of directives:
//   `level`            default level for every target
//   `target=level`     level for a target and the module paths below it
//   `target`           everything from that target
// Levels: off, error, warn, info, debug, trace (any case). When the variable is
// unset or any directive does not parse, the filter is "info".

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterEnv = "ORVEN_LOG";

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
};

struct Directive {
  std::string target;          // empty: the default for all targets
  std::optional<Level> level;  // nullopt: off
};

struct Filter {
  std::vector<Directive> directives;

  bool enabled(std::string_view target, Level level) const;
};

// Parses filter directives; nullopt when any directive does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the logger: filter from ORVEN_LOG (falling back to "info"),
// colours unless NO_COLOR is set non-empty. Safe to call more than once.
void init_from_env();

// Replaces the active filter.
void set_filter(Filter filter);

bool enabled(std::string_view target, Level level);

void write(std::string_view target, Level level, std::string_view message, std::span<const Field> fields = {});

inline void write(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  write(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Milliseconds since `start`, for the timings log lines report.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(target, Level::Info, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(target, Level::Warn, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(target, Level::Error, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(target, Level::Debug, message, fields);
}

// One captured event, as tests see it.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // "WARN target: message a=1 b=2"
  std::string line() const;
};

// Writes an event recorded earlier (ThreadRecording) as it was written then:
// through the filter, and seen by the recordings and captures alive now.
void write(const Event& event);

// While alive, sees every event written on the thread that made it, whatever
// the filter, as it is written. A memo that answers from memory records what
// the work it stands for logged and writes it again, so that the log reads the
// same with and without the memo. Recordings nest: each one alive on the
// thread sees the event.
class ThreadRecording {
 public:
  explicit ThreadRecording(std::function<void(const Event&)> on_event);
  ~ThreadRecording();
  ThreadRecording(const ThreadRecording&) = delete;
  ThreadRecording& operator=(const ThreadRecording&) = delete;

 private:
  friend void write(std::string_view target, Level level, std::string_view message, std::span<const Field> fields);

  std::function<void(const Event&)> on_event_;
  ThreadRecording* outer_;
};

// While alive, every event (whatever the filter) is recorded in memory as
// well as written as usual. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Messages of the events at or above `level` for targets starting with `target_prefix`.
  std::vector<std::string> messages(std::string_view target_prefix = {}, Level level = Level::Trace) const;
  void clear();
};

std::string_view level_name(Level level);

}  // namespace common::log
