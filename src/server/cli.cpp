/*
 * Turns the process arguments and environment into a `Cli` value. One table of option specs drives
 * everything: each spec's field name yields its long option, the value name shown in help and its
 * environment variable, and its apply function checks a raw value and stores it. `parse_cli` first
 * walks the arguments and marks each option it sees. It then fills each unseen value option from
 * the environment, so a command-line value beats the environment and the `Cli` member initializers
 * supply the defaults. Refusals come back as `UsageError` text and help as `HelpRequest`; only
 * `parse_cli_or_exit` prints or exits.
 */
#include "server/cli.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>
#include "common/expected_compat.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

// The POSIX process environment, a null-terminated array of "NAME=value" strings, read only by
// `process_environment`.
extern char** environ;

namespace server {
namespace {

// A hand-written parser rather than a general command-line library: the rules
// here (empty environment values count as set, strict unsigned parsing, no
// value for flags, repeated options refused, UTF-8 checks on text, help before
// any environment validation) are each a workaround on top of a library, and
// together they are more code than this table.

enum class Kind { Text, Path, Unsigned, Float, Flag };

// The reason a value is refused, for the usage message.
using Reason = std::string;
using Apply = common::expected<void, Reason> (*)(Cli&, const std::string&);

// One row of the option table; `parse_cli` finds an option's `seen` slot by the row's position in
// `kOptions`.
struct OptionSpec {
  // For example, "gps_max_age_ms" gives `--gps-max-age-ms`, `<GPS_MAX_AGE_MS>` and
  // ORVEN_ROUTER_GPS_MAX_AGE_MS.
  std::string_view field;  // option, value name and variable derive from it
  Kind kind;
  // Every apply function writes its `Cli` member only after the value passes its checks, so a
  // refused value leaves the member as it was.
  Apply apply;
  std::string_view help;           // empty: none
  // Display only: the real default is the `Cli` member initializer, so the two must be changed
  // together.
  std::string_view shown_default;  // empty: none shown
};

// For messages: arguments may be arbitrary bytes, standard error gets UTF-8.
std::string display(std::string_view s) {
  return common::lossy_utf8(s, common::Utf8Replacement::EachByte);
}

// Accepts a leading '+' but refuses '-', and allows leading zeros.
common::expected<std::uint64_t, Reason> parse_u64(std::string_view s) {
  if (s.empty()) return common::unexpected("an empty value is not a number");
  if (s.front() == '-') return common::unexpected("a negative number is not allowed");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return common::unexpected("a sign alone is not a number");
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return common::unexpected("not an unsigned decimal integer");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit fits exactly when value <= (max-digit)/10 under integer division. For max =
    // 18446744073709551615 and value 1844674407370955161, digit 5 passes and gives max, while
    // digit 6 fails because (max-6)/10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return common::unexpected("number too large for an unsigned 64-bit integer");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Folds ASCII upper case in `a` only, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal notation with optional sign, fraction and exponent, or inf /
// infinity / nan in any case. No blanks, no hexadecimal, no digit separators.
// Magnitudes beyond the double range round to infinity or zero, as an IEEE
// parser would, instead of being refused.
common::expected<double, Reason> parse_f64(std::string_view s) {
  const Reason bad = "not a decimal floating-point number";
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here, so "-nan" yields the same NaN as "nan".
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the grammar and find the decimal magnitude of the leading
  // non-zero digit, used only if the value is out of range.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  // The minimum value marks "no non-zero digit seen yet"; a value made only of zeros keeps it.
  std::int64_t first_nonzero_pow = std::numeric_limits<std::int64_t>::min();
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  for (std::size_t k = 0; k < int_digits; ++k) {
    if (body[k] != '0') {
      // The power of ten of the first non-zero integer digit: "0120" has four integer digits, its
      // first non-zero at k = 1, giving 4-1-1 = 2.
      first_nonzero_pow = static_cast<std::int64_t>(int_digits - 1 - k);
      break;
    }
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    if (first_nonzero_pow == std::numeric_limits<std::int64_t>::min()) {
      for (std::size_t k = start; k < i; ++k) {
        if (body[k] != '0') {
          // Only reached when every integer digit is zero: "0.004" has its first non-zero at the
          // third fraction place, giving -3.
          first_nonzero_pow = -static_cast<std::int64_t>(k - start + 1);
          break;
        }
      }
    }
  }
  // Refuses a value with no digits at all, such as "." or "e5".
  if (int_digits + frac_digits == 0) return common::unexpected(bad);
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Saturate: any exponent this large is out of range anyway.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    // An 'e' without digits after it, as in "1e", is refused.
    if (i == start) return common::unexpected(bad);
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, blanks or letters, makes the whole value invalid.
  if (i != body.size()) return common::unexpected(bad);

  double value = 0.0;
  // `body` no longer has its sign, so `from_chars` never has to handle a '+', which it would not
  // accept.
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // An out-of-range result is either above the largest or below the smallest double, and the
    // leading digit's power plus the exponent tells which. "1e400" gives 0+400 > 0, hence
    // infinity, and "1e-400" gives -400, hence zero.
    const bool huge = first_nonzero_pow != std::numeric_limits<std::int64_t>::min() && first_nonzero_pow + exponent > 0;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return common::unexpected(bad);
  }
  return negative ? -value : value;
}

// An empty text passes; only bytes that are not valid UTF-8 are refused.
template <std::string Cli::*Member>
common::expected<void, Reason> set_text(Cli& cli, const std::string& raw) {
  if (!common::valid_utf8(raw)) return common::unexpected("not valid UTF-8");
  cli.*Member = raw;
  return {};
}

template <std::optional<std::string> Cli::*Member>
common::expected<void, Reason> set_optional_text(Cli& cli, const std::string& raw) {
  if (!common::valid_utf8(raw)) return common::unexpected("not valid UTF-8");
  cli.*Member = raw;
  return {};
}

// Takes `auto` so the one template serves both plain and optional path members; paths are kept as
// raw bytes without a UTF-8 check.
template <auto Member>
common::expected<void, Reason> set_path(Cli& cli, const std::string& raw) {
  if (raw.empty()) return common::unexpected("a path must not be empty");
  cli.*Member = std::filesystem::path(raw);
  return {};
}

template <std::uint64_t Cli::*Member>
common::expected<void, Reason> set_u64(Cli& cli, const std::string& raw) {
  auto v = parse_u64(raw);
  if (!v) return common::unexpected(std::move(v.error()));
  cli.*Member = *v;
  return {};
}

template <double Cli::*Member>
common::expected<void, Reason> set_f64(Cli& cli, const std::string& raw) {
  auto v = parse_f64(raw);
  if (!v) return common::unexpected(std::move(v.error()));
  cli.*Member = *v;
  return {};
}

// The raw value is ignored; `parse_cli` refuses "--flag=value" before this runs and passes an
// empty string.
template <bool Cli::*Member>
common::expected<void, Reason> set_flag(Cli& cli, const std::string&) {
  cli.*Member = true;
  return {};
}

// Declaration order is help order.
constexpr std::array<OptionSpec, 13> kOptions{{
    {"listen", Kind::Text, &set_text<&Cli::listen>, "", "0.0.0.0:50052"},
    {"gps_max_age_ms", Kind::Unsigned, &set_u64<&Cli::gps_max_age_ms>, "", "120000"},
    {"can_max_age_ms", Kind::Unsigned, &set_u64<&Cli::can_max_age_ms>, "", "300000"},
    {"allow_missing_can", Kind::Flag, &set_flag<&Cli::allow_missing_can>,
     "Allow requests without `vehicle_can_snapshot_unix_ms` (development only)", ""},
    {"distance_only", Kind::Flag, &set_flag<&Cli::distance_only>,
     "Use shortest **distance** on corridor + CH instead of default EV energy profile", ""},
    {"vehicle_yaml", Kind::Path, &set_path<&Cli::vehicle_yaml>,
     "Load [`EvConfig`](quarvel_routing::config::EvConfig) from this YAML file (overrides `--vehicle-name`)", ""},
    {"vehicle_name", Kind::Text, &set_optional_text<&Cli::vehicle_name>,
     "Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `compact_ev`)", ""},
    {"config_dir", Kind::Path, &set_path<&Cli::config_dir>,
     "Base directory for `--vehicle-name` (default: `config` next to cwd)", "config"},
    {"spine_global_graph", Kind::Path, &set_path<&Cli::spine_global_graph>,
     "Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`)", ""},
    {"spine_overlay", Kind::Path, &set_path<&Cli::spine_overlay>,
     "`spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`)", ""},
    {"spine_min_trip_km", Kind::Float, &set_f64<&Cli::spine_min_trip_km>,
     "Minimum great-circle trip length (km) to try spine-first (default 80)", "80"},
    {"compute_node", Kind::Text, &set_text<&Cli::compute_node>,
     "compute-node gRPC address for GPS + vehicle telemetry subscription", kDefaultComputeNode},
    {"charger_overlay", Kind::Path, &set_path<&Cli::charger_overlay>,
     "`charger-overlay.json` for charge stop planning (optional)", ""},
}};

// Replaces underscores with hyphens: "config_dir" becomes "--config-dir".
std::string long_name(const OptionSpec& o) {
  std::string s = "--";
  for (const char c : o.field) s.push_back(c == '_' ? '-' : c);
  return s;
}

// Upper-cases ASCII letters and keeps underscores: "config_dir" becomes "CONFIG_DIR".
std::string value_name(const OptionSpec& o) {
  std::string s;
  for (const char c : o.field) s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return s;
}

std::string env_name(const OptionSpec& o) {
  return "ORVEN_ROUTER_" + value_name(o);
}

// "--listen <LISTEN>", or just the name for a flag.
std::string usage_name(const OptionSpec& o) {
  if (o.kind == Kind::Flag) return long_name(o);
  return fmt::format("{} <{}>", long_name(o), value_name(o));
}

// Uses the last component of args[0]. It falls back to the fixed name when there are no arguments
// or that component is empty, as with a path that ends in a separator.
std::string program_name(std::span<const std::string> args) {
  if (!args.empty()) {
    const std::string file = std::filesystem::path(args.front()).filename().string();
    if (!file.empty()) return display(file);
  }
  return "orven-router-server";
}

// Flags get no environment or default line, since `parse_cli` never reads flags from the
// environment.
std::string help_text(std::string_view program) {
  std::string out = fmt::format("Usage: {} [OPTIONS]\n\nOptions:\n", program);
  for (const OptionSpec& o : kOptions) {
    out += fmt::format("  {}\n", usage_name(o));
    if (!o.help.empty()) out += fmt::format("      {}\n", o.help);
    if (o.kind != Kind::Flag) {
      out += fmt::format("      [env: {}]", env_name(o));
      if (!o.shown_default.empty()) out += fmt::format(" [default: {}]", o.shown_default);
      out += '\n';
    }
  }
  out += "  -h, --help\n      Print help\n";
  return out;
}

// The message ends with a line break, as `UsageError` promises.
UsageError usage_error(std::string_view program, std::string_view what) {
  return UsageError{
      fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", what, program)};
}

// Matches whole names only, so abbreviations such as "--conf" are unknown options.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (long_name(o) == name) return &o;
  }
  return nullptr;
}

// An argument that starts with '-' is an option, not a value, unless it is a
// negative number: `--spine-min-trip-km -3` means -3.
bool looks_like_option(std::string_view arg) {
  // "-3", "-1e5" and "-inf" parse as numbers and count as values. "-h" and "--listen" do not
  // parse, so they count as options, and a lone "-" is too short to be one.
  if (arg.size() < 2 || arg.front() != '-') return false;
  return !parse_f64(arg).has_value();
}

}  // namespace

// Errors are reported in the order met: an unknown or duplicate option before `--help` wins over
// the help request.
CliOutcome parse_cli(std::span<const std::string> args, const Environment& env) {
  const std::string program = program_name(args);
  Cli cli;
  // Indexed like `kOptions`. It refuses repeats and also keeps the environment from overriding an
  // option given on the command line.
  std::array<bool, kOptions.size()> seen{};

  const auto apply = [&](const OptionSpec& o, const std::string& raw,
                         std::string_view source) -> std::optional<UsageError> {
    auto ok = o.apply(cli, raw);
    if (ok) return std::nullopt;
    return usage_error(
        program, fmt::format("invalid value '{}' for '{}'{}: {}", display(raw), usage_name(o), source, ok.error()));
  };

  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No positional arguments exist, so anything after "--", a lone "-" or a plain word is
    // refused.
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      return usage_error(
          program, fmt::format("unexpected argument '{}': this command takes no positional arguments", display(arg)));
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help returns before the later arguments and the environment are looked at, so a bad
    // environment variable never blocks it.
    if (arg == "-h" || arg == "--help") return HelpRequest{help_text(program)};

    // Without '=' the find gives npos, and the substring below is the whole argument.
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const OptionSpec* o = name.starts_with("--") ? find_option(name) : nullptr;
    if (o == nullptr) {
      // "--help=x" is not in the table, so it is caught here and reported with a clearer message
      // than "unknown option".
      if (name == "--help" || name == "-h") {
        return usage_error(program, fmt::format("flag '{}' takes no value, but '{}' was given", name,
                                                display(std::string_view(arg).substr(eq + 1))));
      }
      return usage_error(program, fmt::format("unknown option '{}'", display(name)));
    }
    const std::size_t index = static_cast<std::size_t>(o - kOptions.data());
    // Also catches mixed forms such as "--listen a --listen=b".
    if (seen[index]) return usage_error(program, fmt::format("option '{}' was given more than once", usage_name(*o)));
    seen[index] = true;

    std::string value;
    if (o->kind == Kind::Flag) {
      if (eq != std::string::npos) {
        return usage_error(program, fmt::format("flag '{}' takes no value, but '{}' was given", long_name(*o),
                                                display(std::string_view(arg).substr(eq + 1))));
      }
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return usage_error(program, fmt::format("option '{}' needs a value", usage_name(*o)));
    }
    if (auto err = apply(*o, value, "")) return *std::move(err);
  }

  // Walks the table in declaration order, so of several bad variables the first in that order is
  // reported. An empty variable counts as set and is applied, and `set_path` then refuses it.
  for (std::size_t index = 0; index < kOptions.size(); ++index) {
    const OptionSpec& o = kOptions[index];
    if (seen[index] || o.kind == Kind::Flag) continue;
    const std::string var = env_name(o);
    const auto it = env.find(var);
    if (it == env.end()) continue;
    if (auto err = apply(o, it->second, fmt::format(" (from environment variable {})", var))) return *std::move(err);
  }
  return cli;
}

// Entries without '=' are skipped. `try_emplace` keeps the first of duplicate names.
Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.try_emplace(std::string(text.substr(0, eq)), text.substr(eq + 1));
  }
  return env;
}

// Null entries in argv become empty strings rather than crashing the string construction.
Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  CliOutcome outcome = parse_cli(args, process_environment());
  if (auto* help = std::get_if<HelpRequest>(&outcome)) {
    std::fwrite(help->text.data(), 1, help->text.size(), stdout);
    std::fflush(stdout);
    std::exit(kExitHelp);
  }
  if (auto* error = std::get_if<UsageError>(&outcome)) {
    std::fwrite(error->message.data(), 1, error->message.size(), stderr);
    std::fflush(stderr);
    std::exit(kExitUsage);
  }
  // Help and usage errors have already exited, so only the `Cli` alternative can remain.
  return std::get<Cli>(std::move(outcome));
}

}  // namespace server
