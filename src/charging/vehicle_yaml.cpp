/*
 * Turns a parsed YAML node into an `EvConfig`. `deserialize_mapping` walks the top-level map,
 * finds each key in `routing::kEvConfigKeys` and calls `read_field`. `read_field` uses the field's
 * member type to pick a reader through `read_as`. Each reader classifies scalars with `resolve`,
 * so a quoted "5" stays text while a plain 5 is a number. Type errors name what was found and
 * where, through `describe` and `at`. Unknown keys are collected rather than refused, a repeated
 * known key fails, and `read_ev_config` turns any yaml-cpp exception into an error.
 */
#include "charging/vehicle_yaml.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/narrow.hpp"

namespace charging {
namespace {

using common::Error;
using routing::EvConfig;

// What a YAML scalar resolves to under the core schema. yaml-cpp keeps every
// scalar as text, so numbers, booleans and quoting are decided here.
struct Resolved {
  // Defaults to String, so a plain scalar that matches no other form stays text.
  enum class Kind { Null, Bool, Int, Float, String } kind = Kind::String;
  bool truth = false;           // Bool
  bool negative = false;        // Int: sign
  // Sign and magnitude are kept apart so every u64 fits, and "-0" keeps its sign with magnitude 0.
  std::uint64_t magnitude = 0;  // Int: absolute value
  double number = 0.0;          // Float
};

// Bases 2, 8 and 10 compare against '0' + base, so base 8 accepts 0 to 7; only base 16 takes
// letters, in either case.
bool is_digit_in_base(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Whether a decimal text that double cannot hold is too large (rather than
// too small): the exponent of its leading significant digit decides.
bool decimal_overflows(std::string_view text) {
  // Counts integer digits from the first non-zero one and subtracts one per leading zero after the
  // point. For "0.00012e-400", lead is -3, giving -403, so the value underflows to 0; "123e400"
  // gives 403 and overflows.
  long long lead = 0;  // the value is about 0.d * 10^(lead + exponent)
  size_t i = 0;
  bool in_integer = true, significant = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      in_integer = false;
    } else if (in_integer) {
      if (c != '0') significant = true;
      if (significant) ++lead;
    } else if (!significant) {
      if (c != '0')
        significant = true;
      else
        --lead;
    }
  }
  long long exponent = 0;
  bool negative = false;
  // Skips the 'e' itself.
  if (i < text.size()) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  for (; i < text.size(); ++i) {
    // Caps the exponent near 1e9 so long long cannot overflow; the sign of the sum is still
    // decided correctly. Only digits reach here, because callers first pass `is_decimal_float`.
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
  }
  return lead + (negative ? -exponent : exponent) > 0;
}

// `[0-9]+(\.[0-9]*)?|\.[0-9]+` followed by an optional exponent.
bool is_decimal_float(std::string_view s) {
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "e5" fail.
  size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit_in_base(s[i], 10)) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit_in_base(s[i], 10)) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit_in_base(s[i], 10)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Resolved resolve_plain(std::string_view text) {
  Resolved r;
  // Only these three spellings per value are booleans; "yes" or "on" stay strings.
  if (text == "true" || text == "True" || text == "TRUE") {
    r.kind = Resolved::Kind::Bool;
    r.truth = true;
    return r;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    r.kind = Resolved::Kind::Bool;
    return r;
  }
  // The sign is stripped once and applies to infinities and numbers alike.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.kind = Resolved::Kind::Float;
    r.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return r;
  }
  // Tested on the unsigned text, so "-.nan" falls through, matches nothing below, and stays a
  // string.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    r.kind = Resolved::Kind::Float;
    r.number = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  int base = 10;
  std::string_view digits = body;
  // Size above 2 needs a digit after the prefix, so "0x" alone is no integer; a sign before it is
  // allowed ("-0x10" is -16).
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  }
  // Empty text is never an integer.
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_digit_in_base(c, base);
  if (all_digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // A decimal beyond u64 fails here and falls through to the float reading:
    // "18446744073709551616" becomes about 1.8e19.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      r.kind = Resolved::Kind::Int;
      r.negative = negative;
      r.magnitude = value;
      return r;
    }
    // A prefixed integer too large for 64 bits has no number reading.
    if (base != 10) return r;
  }
  // `is_decimal_float` screens out hex floats, "inf" and "nan", which `from_chars` would otherwise
  // accept.
  if (base == 10 && is_decimal_float(body)) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Out of range covers both overflow and underflow; `decimal_overflows` picks infinity or 0, so
    // "1e400" is inf and "1e-400" is 0.
    if (ec == std::errc::result_out_of_range) {
      value = decimal_overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
      return r;
    }
    r.kind = Resolved::Kind::Float;
    r.number = negative ? -value : value;
  }
  return r;
}

Resolved resolve(const YAML::Node& node) {
  // A null node resolves to Null before its tag or text is looked at.
  if (node.IsNull()) return Resolved{Resolved::Kind::Null};
  // Quoted scalars carry the non-specific tag "!" and an explicit `!!str`
  // keeps the text as text: neither is ever a number.
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Resolved{};
  return resolve_plain(node.Scalar());
}

// Escapes quotes and backslashes and writes newlines as \n; other characters are copied unchanged.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// What was found, in the words of the type errors ("integer `5`", "sequence").
std::string describe(const YAML::Node& node) {
  // Null and Undefined both read as "unit value", the same wording as a Null scalar below.
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return "unit value";
    case YAML::NodeType::Scalar: break;
  }
  const Resolved r = resolve(node);
  switch (r.kind) {
    case Resolved::Kind::Bool: return fmt::format("boolean `{}`", r.truth);
    // The minus is dropped for magnitude 0, so "-0" is described as integer `0`.
    case Resolved::Kind::Int: return fmt::format("integer `{}{}`", r.negative && r.magnitude ? "-" : "", r.magnitude);
    // Shows the source text, not the parsed double, so "1e400" appears as written.
    case Resolved::Kind::Float: return fmt::format("floating point `{}`", node.Scalar());
    case Resolved::Kind::Null: return "unit value";
    case Resolved::Kind::String: break;
  }
  return "string " + quote_text(node.Scalar());
}

std::string at(const YAML::Node& node, std::string message) {
  const YAML::Mark mark = node.Mark();
  // A node without a position gets the bare message.
  if (mark.is_null()) return message;
  return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

common::unexpected<Error> type_error(const YAML::Node& node, std::string_view expected) {
  return common::fail(at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected)));
}

// A YAML number narrowed to the nearest f32 (overflow gives an infinity).
common::Result<float> read_f32(const YAML::Node& node) {
  if (!node.IsScalar()) return type_error(node, "f32");
  const Resolved r = resolve(node);
  // Large integers lose precision in the conversion; above 2^24 not every integer is an f32.
  if (r.kind == Resolved::Kind::Int) {
    const float magnitude = static_cast<float>(r.magnitude);
    return r.negative ? -magnitude : magnitude;
  }
  if (r.kind != Resolved::Kind::Float) return type_error(node, "f32");
  return common::narrow_to_f32(r.number);
}

common::Result<std::optional<float>> read_optional_f32(const YAML::Node& node) {
  // An explicit null assigns an empty optional, clearing whatever the field held before.
  if (node.IsNull()) return std::nullopt;
  auto v = read_f32(node);
  if (!v) return common::unexpected(std::move(v.error()));
  return *v;
}

common::Result<std::optional<std::uint32_t>> read_optional_u32(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) return type_error(node, "u32");
  const Resolved r = resolve(node);
  if (r.kind != Resolved::Kind::Int) return type_error(node, "u32");
  // "-0" is accepted as 0; any other negative value, or one above 4294967295, is an invalid value
  // rather than an invalid type.
  if ((r.negative && r.magnitude != 0) || r.magnitude > std::numeric_limits<std::uint32_t>::max()) {
    return common::fail(at(node, fmt::format("invalid value: {}, expected u32", describe(node))));
  }
  return static_cast<std::uint32_t>(r.magnitude);
}

// Any non-null scalar is text: YAML scalars are text until a type asks for more.
common::Result<std::string> read_text(const YAML::Node& node) {
  // Numbers and booleans pass as their source spelling, so `5` reads as "5".
  if (!node.IsScalar()) return type_error(node, "a string");
  return node.Scalar();
}

common::Result<std::optional<std::string>> read_optional_text(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  auto v = read_text(node);
  if (!v) return common::unexpected(std::move(v.error()));
  return std::move(*v);
}

common::Result<std::vector<std::string>> read_text_list(const YAML::Node& node) {
  if (!node.IsSequence()) return type_error(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const YAML::Node& item : node) {
    auto text = read_text(item);
    if (!text) return common::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

common::Result<std::map<std::string, float>> read_f32_map(const YAML::Node& node) {
  if (!node.IsMap()) return type_error(node, "a map");
  std::map<std::string, float> out;
  for (const auto& entry : node) {
    // A null key is not a scalar and fails here; a numeric key keeps its text.
    auto key = read_text(entry.first);
    if (!key) return common::unexpected(std::move(key.error()));
    auto value = read_f32(entry.second);
    if (!value) return common::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(*key), *value);  // a repeated class keeps its last value
  }
  return out;
}

// A value of the type of the field it is read for.
template <typename T>
common::Result<T> read_as(const YAML::Node& node) {
  // The final static_assert makes any field type without a reader a compile error.
  if constexpr (std::is_same_v<T, float>) {
    return read_f32(node);
  } else if constexpr (std::is_same_v<T, std::optional<float>>) {
    return read_optional_f32(node);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    return read_optional_u32(node);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return read_optional_text(node);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_text_list(node);
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, float>>);
    return read_f32_map(node);
  }
}

common::Status read_field(EvConfig& config, const routing::EvConfigField& field, const YAML::Node& node) {
  return std::visit(
      [&](auto member) -> common::Status {
        // `member` is a pointer to a member of EvConfig; `config.*member` is an lvalue reference,
        // so stripping the reference gives the field's type.
        auto value = read_as<std::remove_reference_t<decltype(config.*member)>>(node);
        if (!value) return common::unexpected(std::move(value.error()));
        // Assigned only after a successful read.
        config.*member = std::move(*value);
        return {};
      },
      field);
}

common::Result<EvConfigRead> deserialize_mapping(const YAML::Node& node) {
  // A null document (empty file, a lone "---", an empty plain scalar) is a
  // mapping without keys. yaml-cpp cannot tell "~" from an empty scalar at
  // the top level, so an explicit null reads the same way.
  if (!node.IsDefined() || node.IsNull()) return EvConfigRead{.config = {}, .unknown_keys = {}, .empty = true};
  if (!node.IsMap()) return type_error(node, "struct EvConfig");

  EvConfigRead read;
  EvConfig& config = read.config;
  // One bit per known key, which holds only while `kEvConfigKeys` has at most 32 entries, since
  // `1u << index` needs an index below 32.
  std::uint32_t seen = 0;
  for (const auto& entry : node) {
    const YAML::Node& key_node = entry.first;
    if (!key_node.IsScalar() && !key_node.IsNull()) return type_error(key_node, "field identifier");
    // A null key is looked up as the empty name.
    const std::string key = key_node.IsNull() ? std::string() : key_node.Scalar();
    const auto& keys = routing::kEvConfigKeys;
    size_t index = 0;
    while (index < keys.size() && keys[index].name != key) ++index;
    // Unknown keys are kept in document order, a repeated one once per occurrence.
    if (index == keys.size()) {  // not ours: skipped whatever it holds
      read.unknown_keys.push_back(key);
      continue;
    }
    // The error points at the second occurrence of the key.
    if (seen & (1u << index)) return common::fail(at(key_node, fmt::format("duplicate field `{}`", key)));
    seen |= 1u << index;
    // The first failing field ends the read, and the partly filled record is discarded.
    if (auto st = read_field(config, keys[index].field, entry.second); !st) {
      return common::unexpected(std::move(st.error()));
    }
  }
  return read;
}

}  // namespace

common::Result<EvConfigRead> read_ev_config(const YAML::Node& node) {
  // Node accessors in yaml-cpp may throw; any YAML::Exception becomes a failure carrying its text.
  try {
    return deserialize_mapping(node);
  } catch (const YAML::Exception& e) {
    return common::fail(e.what());
  }
}

// Drops the unknown keys and the empty flag, keeping only the record.
common::Result<EvConfig> deserialize_ev_config(const YAML::Node& node) {
  auto read = read_ev_config(node);
  if (!read) return common::unexpected(std::move(read.error()));
  return std::move(read->config);
}

}  // namespace charging
