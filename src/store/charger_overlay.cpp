/*
 * Reads charger overlay records from a JSON text whose top level must be an array. Each element is
 * a record, given either as a map of named keys or as a compact array of values in schema order,
 * and connector offers nest inside records in the same two forms. Two tables of rows map keys and
 * array positions to pointers to members, and each member's type decides which JSON scalars it
 * accepts and whether null is one of them. nlohmann's SAX parser drives RecordsHandler, which
 * keeps a stack of frames, fills one record and one offer at a time, and tracks byte positions
 * itself so that every error carries a line and column. load_charger_overlay_records reads the
 * file under a size limit and hands the text to parse_charger_overlay_records.
 */
#include "store/charger_overlay.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "common/text_file.hpp"

namespace store {

namespace {

// ---------------------------------------------------------------------------
// Schema: each row names a key and the field its value goes to; the field's
// type says which JSON values it takes and whether null ("none") is one of
// them. Rows are in file order, which is the order of the compact array form
// (the record's planning fields come first in the struct, not in the file).

using RecordMember =
    std::variant<std::int64_t ChargerOverlayRecord::*, std::optional<std::int64_t> ChargerOverlayRecord::*,
                 std::string ChargerOverlayRecord::*, std::optional<std::string> ChargerOverlayRecord::*,
                 double ChargerOverlayRecord::*, std::optional<float> ChargerOverlayRecord::*,
                 bool ChargerOverlayRecord::*, std::vector<ConnectorOffer> ChargerOverlayRecord::*>;
using OfferMember =
    std::variant<std::string ConnectorOffer::*, std::uint32_t ConnectorOffer::*, float ConnectorOffer::*>;

template <typename Member>
struct Field {
  std::string_view key;
  // The variant alternative held here is the member's type, which chooses through FieldValue both
  // the accepted JSON values and whether null is allowed.
  Member member;
  bool required;  // absent is an error
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// A row's index is both its position in the compact array form and its bit in Frame::seen, so the
// 17 rows must stay within the 32 bits of that mask.
constexpr std::array<Field<RecordMember>, 17> kRecordFields = {{
    {"id", &ChargerOverlayRecord::id, kRequired},
    {"source", &ChargerOverlayRecord::source, kRequired},
    {"lat", &ChargerOverlayRecord::lat, kRequired},
    {"lon", &ChargerOverlayRecord::lon, kRequired},
    {"power_kw", &ChargerOverlayRecord::power_kw, kOptional},
    {"connector_offers", &ChargerOverlayRecord::connector_offers, kOptional},
    {"type2_max_kw", &ChargerOverlayRecord::type2_max_kw, kOptional},
    {"type2_cable_max_kw", &ChargerOverlayRecord::type2_cable_max_kw, kOptional},
    {"operator", &ChargerOverlayRecord::operator_, kOptional},
    {"network", &ChargerOverlayRecord::network, kOptional},
    {"plug_types", &ChargerOverlayRecord::plug_types, kOptional},
    {"is_fast_ac", &ChargerOverlayRecord::is_fast_ac, kRequired},
    {"is_fast_dc", &ChargerOverlayRecord::is_fast_dc, kRequired},
    {"nearest_node_id", &ChargerOverlayRecord::nearest_node_id, kOptional},
    {"nearest_edge_from_node", &ChargerOverlayRecord::nearest_edge_from_node, kOptional},
    {"nearest_edge_to_node", &ChargerOverlayRecord::nearest_edge_to_node, kOptional},
    {"edge_offset_m", &ChargerOverlayRecord::edge_offset_m, kOptional},
}};

// Offers use the same two forms; all three keys are required, and the compact array needs exactly
// three values.
constexpr std::array<Field<OfferMember>, 3> kOfferFields = {{
    {"plug", &ConnectorOffer::plug, kRequired},
    {"count", &ConnectorOffer::count, kRequired},
    {"power_kw", &ConnectorOffer::power_kw, kRequired},
}};

// Named in errors about a whole record or offer, such as a wrong element count or a scalar where a
// record belongs.
constexpr std::string_view kRecordStruct = "struct ChargerOverlayRecord";
constexpr std::string_view kOfferStruct = "struct ConnectorOffer";

// The value type of a field, and whether null is one of its values.
template <typename Stored>
struct FieldValue {
  using type = Stored;
  static constexpr bool nullable = false;
};
template <typename Stored>
struct FieldValue<std::optional<Stored>> {
  using type = Stored;
  static constexpr bool nullable = true;
};
// Declared only, for use inside decltype: it recovers the stored type of a pointer to member, so
// std::optional<float> R::* gives a FieldValue whose type is float and which is nullable.
template <typename Record, typename Stored>
FieldValue<Stored> field_value_of(Stored Record::*);

// The type names that follow "expected" in error messages; the static_assert in the last branch
// stops compilation if a member type with no name here is added.
template <typename T>
constexpr std::string_view expected_text() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::vector<ConnectorOffer>>);
    return std::is_same_v<T, bool> ? "a boolean" : "a sequence";
  }
}

template <typename Member>
std::string_view expected_text(const Field<Member>& field) {
  // Resolves the variant alternative at run time and strips optional, so an optional i64 field
  // still reports "i64".
  return std::visit([](auto member) { return expected_text<typename decltype(field_value_of(member))::type>(); },
                    field.member);
}

// A JSON scalar as the handler received it.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Signed, Unsigned, Float, Text } type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  // Points at the string nlohmann passed to the handler; convert<std::string> moves its contents
  // out into the record.
  std::string* text = nullptr;
};

// Shortest round-trip digits in plain notation, always with a decimal point.
std::string float_text(double v) {
  // Plain notation of a finite double can run past 300 characters, as the smallest subnormal has
  // over 320 digits after the point, hence the buffer size.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  // Integral values print without a point, so 3.0 first comes out as "3" and becomes "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Describes the offending value in an error, such as "integer `42`" when a string field is given
// 42.
std::string unexpected_text(const Scalar& v) {
  switch (v.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Bool: return fmt::format("boolean `{}`", v.b);
    case Scalar::Type::Signed: return fmt::format("integer `{}`", v.i);
    case Scalar::Type::Unsigned: return fmt::format("integer `{}`", v.u);
    case Scalar::Type::Float: return fmt::format("floating point `{}`", float_text(v.f));
    case Scalar::Type::Text: return "string " + debug_quoted(*v.text);
  }
  return "";
}

// A scalar as a value of type T, or why it is not one.
template <typename T>
common::expected<T, std::string> convert(const Scalar& v) {
  // Builds the message for either kind of failure, such as "invalid value: integer `4294967296`,
  // expected u32".
  const auto invalid = [&](std::string_view what) {
    return common::unexpected(fmt::format("invalid {}: {}, expected {}", what, unexpected_text(v), expected_text<T>()));
  };
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.type == Scalar::Type::Signed) return v.i;
    if (v.type != Scalar::Type::Unsigned) return invalid("type");
    // Non-negative integers arrive unsigned, so 9223372036854775808 and above are refused as an
    // invalid value rather than as a wrong type.
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid("value");
    return static_cast<std::int64_t>(v.u);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Signed holds only negative integers here, so a negative count is reported as a bad value,
    // not a bad type.
    if (v.type == Scalar::Type::Signed) return invalid("value");
    if (v.type != Scalar::Type::Unsigned) return invalid("type");
    if (v.u > std::numeric_limits<std::uint32_t>::max()) return invalid("value");
    return static_cast<std::uint32_t>(v.u);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    // Each integer is converted straight to the field's type: through double
    // first, a large one could round twice.
    switch (v.type) {
      case Scalar::Type::Signed: return static_cast<T>(v.i);
      case Scalar::Type::Unsigned: return static_cast<T>(v.u);
      case Scalar::Type::Float: return static_cast<T>(v.f);
      default: return invalid("type");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.type != Scalar::Type::Bool) return invalid("type");
    return v.b;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.type != Scalar::Type::Text) return invalid("type");
    return std::move(*v.text);
  } else {
    // Reached for the offer list, when a scalar stands where the sequence belongs.
    return invalid("type");  // a scalar where a sequence belongs
  }
}

// Stores a scalar into the field of `record` the row names; the error text
// when it does not fit.
template <typename Record, typename Member>
std::optional<std::string> store_scalar(Record& record, const Field<Member>& field, const Scalar& v) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using Info = decltype(field_value_of(member));
        // Null is decided before convert: a nullable field keeps the none it got when the record
        // was reset, while any other field refuses it.
        if (v.type == Scalar::Type::Null) {
          if constexpr (Info::nullable) {
            return std::nullopt;  // the record's field is none already
          } else {
            return fmt::format("invalid type: {}, expected {}", unexpected_text(v),
                               expected_text<typename Info::type>());
          }
        }
        auto value = convert<typename Info::type>(v);
        if (!value) return std::move(value.error());
        // Written only after a successful conversion, so a refused value leaves the field at its
        // default.
        record.*member = std::move(*value);
        return std::nullopt;
      },
      field.member);
}

// The first required key of `fields` that `seen` (a bit per row) lacks.
template <typename Member, std::size_t N>
std::optional<std::string_view> missing_key(const std::array<Field<Member>, N>& fields, std::uint32_t seen) {
  // Rows are checked in table order, so a record lacking both "id" and "lat" is reported as
  // missing "id".
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(seen & (1u << i))) return fields[i].key;
  }
  return std::nullopt;
}

// The row of `fields` named `key`, or N.
template <typename Member, std::size_t N>
std::size_t row_of(const std::array<Field<Member>, N>& fields, std::string_view key) {
  // Linear search over at most 17 rows; callers compare the result with N to tell an unknown key,
  // whose value is then ignored.
  std::size_t i = 0;
  while (i < N && fields[i].key != key) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// SAX handler

enum class FrameKind : std::uint8_t { TopArray, RecordMap, RecordSeq, OffersArray, OfferMap, OfferSeq, Skip };

// Sentinels for Frame::pending: no key read yet, or a key that no row names.
constexpr int kNoKey = -1;
constexpr int kUnknownKey = -2;

// One open JSON container; map frames use pending and seen, sequence frames use index, and Skip
// frames use neither.
struct Frame {
  FrameKind kind;
  int pending = kNoKey;     // map frames: field of the key just read
  std::uint32_t seen = 0;   // map frames: bit per field already given
  std::uint32_t index = 0;  // sequence frames: values taken so far
};

// What the next value is meant to become.
enum class Target : std::uint8_t { TopLevel, Record, Offer, RecordField, OfferField, Ignored, Excess };

// Each callback that refuses input calls fail, which sets error and returns false so the parse
// stops. Records are appended only when their container closes complete, so after an error records
// holds just the ones before it.
class RecordsHandler {
 public:
  explicit RecordsHandler(std::string_view text) : text_(text) {}

  std::vector<ChargerOverlayRecord> records;
  std::optional<std::string> error;

  // --- nlohmann SAX interface ---
  bool null() { return scalar({.type = Scalar::Type::Null}, token_end(4)); }
  // The token lengths of "true" and "false" give the end position.
  bool boolean(bool b) { return scalar({.type = Scalar::Type::Bool, .b = b}, token_end(b ? 4 : 5)); }
  bool number_integer(std::int64_t i) {
    // Negative integers arrive here, non-negative ones as unsigned; a zero
    // here was written "-0", which is a floating-point value.
    const std::size_t end = number_end();
    // So "-0" fails an integer field with "invalid type", while a float field receives -0.0.
    if (i == 0) return scalar({.type = Scalar::Type::Float, .f = -0.0}, end);
    return scalar({.type = Scalar::Type::Signed, .i = i}, end);
  }
  bool number_unsigned(std::uint64_t u) { return scalar({.type = Scalar::Type::Unsigned, .u = u}, number_end()); }
  bool number_float(double f, const std::string&) {
    const std::size_t end = number_end();
    // A literal such as 1e400 parses to infinity and is refused here rather than stored.
    if (!std::isfinite(f)) return fail("number out of range", end);
    return scalar({.type = Scalar::Type::Float, .f = f}, end);
  }
  bool string(std::string& s) { return scalar({.type = Scalar::Type::Text, .text = &s}, string_end()); }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value", pos_); }
  bool start_object(std::size_t) { return open_container(true); }
  bool start_array(std::size_t) { return open_container(false); }
  bool key(std::string& k) { return on_key(k); }
  bool end_object() { return close_container(); }
  bool end_array() { return close_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Reported on the first character after the array.
    if (root_done_) return fail("trailing characters", skip_whitespace(pos_) + 1);
    // Error 406 is nlohmann's number overflow; it gets the same wording that number_float uses.
    if (ex.id == 406) return fail("number out of range", std::min(position, text_.size()));
    // Drop nlohmann's "[json.exception.…] parse error at line l, column c: "
    // prefix: every error of this reader ends with its own position instead.
    std::string what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (const auto bracket = what.find("] "); bracket != std::string::npos) what.erase(0, bracket + 2);
    }
    if (what.starts_with("parse error")) {
      if (const auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    // Clamped to the text length so the reported column counts no byte past the end.
    return fail(std::move(what), std::min(position, text_.size()));
  }

 private:
  // --- positions: the handler follows the text itself, since SAX events carry none ---

  std::size_t skip_whitespace(std::size_t p) const {
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
    return p;
  }
  // Start of the next token: separators between events are whitespace, ',' and ':'.
  std::size_t token_start() const {
    // Commas and colons produce no events, so each handler skips them along with whitespace to
    // find where its own token begins.
    std::size_t p = pos_;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' ||
                                text_[p] == ',' || text_[p] == ':')) {
      ++p;
    }
    return p;
  }
  std::size_t token_end(std::size_t length) {
    start_ = token_start();
    // Clamped so that a token cut off by the end of the text reports no position past it.
    return std::min(start_ + length, text_.size());
  }
  std::size_t string_end() {
    start_ = token_start();
    // Starts after the opening quote and steps over each backslash escape as two bytes, so an
    // escaped quote does not end the scan; the result is one past the closing quote.
    std::size_t p = start_ + 1;
    while (p < text_.size() && text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
    return std::min(p + 1, text_.size());
  }
  std::size_t number_end() {
    start_ = token_start();
    // Follows the JSON number grammar of optional minus, digits, optional fraction and optional
    // exponent; for "-12.5e+3," the end falls on the comma.
    std::size_t p = start_;
    const auto digits = [&] {
      while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
    };
    if (p < text_.size() && text_[p] == '-') ++p;
    digits();
    if (p < text_.size() && text_[p] == '.') {
      ++p;
      digits();
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      ++p;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      digits();
    }
    return p;
  }

  bool fail(std::string message, std::size_t position) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error = fmt::format("{} at line {} column {}", message, line, position - line_start);
    return false;
  }

  // --- targets ---

  struct Slot {
    Target target;
    std::size_t field = 0;  // RecordField, OfferField: the row in its table
  };

  // Decides what the next value becomes from the innermost frame alone; an empty stack means the
  // value is the document root.
  Slot slot() const {
    if (stack_.empty()) return {Target::TopLevel};
    const Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::TopArray: return {Target::Record};
      case FrameKind::OffersArray: return {Target::Offer};
      case FrameKind::RecordMap:
        if (top.pending == kUnknownKey) return {Target::Ignored};
        return {Target::RecordField, static_cast<std::size_t>(top.pending)};
      case FrameKind::OfferMap:
        if (top.pending == kUnknownKey) return {Target::Ignored};
        return {Target::OfferField, static_cast<std::size_t>(top.pending)};
      case FrameKind::RecordSeq:
        // The 18th and later elements of a compact record have no row and are refused.
        if (top.index >= kRecordFields.size()) return {Target::Excess};
        return {Target::RecordField, top.index};
      case FrameKind::OfferSeq:
        if (top.index >= kOfferFields.size()) return {Target::Excess};
        return {Target::OfferField, top.index};
      case FrameKind::Skip: return {Target::Ignored};
    }
    return {Target::Ignored};
  }

  // Ignored and Excess never report an expected type, hence the empty text.
  std::string_view expected_for(const Slot& s) const {
    switch (s.target) {
      case Target::TopLevel: return "a sequence";
      case Target::Record: return kRecordStruct;
      case Target::Offer: return kOfferStruct;
      case Target::RecordField: return expected_text(kRecordFields[s.field]);
      case Target::OfferField: return expected_text(kOfferFields[s.field]);
      default: return "";
    }
  }

  // The value in the current frame has been taken: advance past it.
  void value_taken() {
    // The root value has no enclosing frame to advance.
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::RecordMap:
      case FrameKind::OfferMap: top.pending = kNoKey; break;
      case FrameKind::RecordSeq:
      case FrameKind::OfferSeq: ++top.index; break;
      default: break;
    }
  }

  // Map frames remember which fields were given, to refuse a repeated key.
  void mark_seen() {
    // Must run before value_taken, which clears pending. When an offers list closes, the top frame
    // is the enclosing record, so its connector_offers bit is set there.
    Frame& top = stack_.back();
    if (top.kind == FrameKind::RecordMap || top.kind == FrameKind::OfferMap) {
      top.seen |= 1u << static_cast<unsigned>(top.pending);
    }
  }

  // Ignored values, including everything inside skipped containers, are consumed silently; a field
  // value that fails to store stops the parse with its error at the value's end.
  bool scalar(const Scalar& v, std::size_t end) {
    const Slot s = slot();
    std::optional<std::string> problem;
    switch (s.target) {
      case Target::Ignored:
        value_taken();
        pos_ = end;
        return true;
      case Target::Excess: return fail("trailing characters", start_ + 1);
      case Target::TopLevel:
      case Target::Record:
      case Target::Offer:
        return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_for(s)), end);
      case Target::RecordField: problem = store_scalar(record_, kRecordFields[s.field], v); break;
      case Target::OfferField: problem = store_scalar(offer_, kOfferFields[s.field], v); break;
    }
    if (problem) return fail(std::move(*problem), end);
    // A null stored into a nullable field also counts as given, so a later repeat of that key is
    // still refused.
    mark_seen();
    value_taken();
    pos_ = end;
    return true;
  }

  // Chooses the frame for a new container from the slot it fills, resetting the record or offer
  // being built so that nothing carries over from the previous one.
  bool open_container(bool is_object) {
    start_ = token_start();
    const std::size_t end = start_ + 1;
    const Slot s = slot();
    const std::string_view found = is_object ? "map" : "sequence";
    FrameKind kind;
    switch (s.target) {
      case Target::TopLevel:
        if (is_object) return fail(fmt::format("invalid type: map, expected a sequence"), start_);
        kind = FrameKind::TopArray;
        break;
      case Target::Record:
        kind = is_object ? FrameKind::RecordMap : FrameKind::RecordSeq;
        record_ = ChargerOverlayRecord{};
        break;
      case Target::Offer:
        kind = is_object ? FrameKind::OfferMap : FrameKind::OfferSeq;
        offer_ = ConnectorOffer{};
        break;
      case Target::RecordField: {
        // Of a record's fields only the list of offers is a container.
        const auto* list =
            std::get_if<std::vector<ConnectorOffer> ChargerOverlayRecord::*>(&kRecordFields[s.field].member);
        if (list == nullptr || is_object) {
          return fail(fmt::format("invalid type: {}, expected {}", found, expected_for(s)), start_);
        }
        kind = FrameKind::OffersArray;
        // offers_ points into record_, which stays in place until this record closes and is moved
        // out.
        offers_ = &(record_.*(*list));
        offers_->clear();
        break;
      }
      case Target::OfferField:
        return fail(fmt::format("invalid type: {}, expected {}", found, expected_for(s)), start_);
      case Target::Excess: return fail("trailing characters", end);
      case Target::Ignored:
      // Containers under unknown keys are walked as Skip frames, so their contents raise no
      // errors.
      default: kind = FrameKind::Skip; break;
    }
    // Checked after the kind is chosen, so type errors are reported first; Skip frames count
    // toward the depth as well.
    if (stack_.size() + 1 >= kMaxJsonDepth) return fail("recursion limit exceeded", end);
    stack_.push_back({.kind = kind});
    pos_ = end;
    return true;
  }

  bool on_key(std::string& k) {
    const std::size_t end = string_end();
    pos_ = end;
    Frame& top = stack_.back();
    // Keys inside skipped containers are not looked up.
    if (top.kind == FrameKind::Skip) return true;
    const bool offer = top.kind == FrameKind::OfferMap;
    const std::size_t row = offer ? row_of(kOfferFields, k) : row_of(kRecordFields, k);
    const std::size_t rows = offer ? kOfferFields.size() : kRecordFields.size();
    // Set before the lookup so that an unknown key's value is ignored; no bit tracks unknown keys,
    // so they may repeat freely.
    top.pending = kUnknownKey;
    if (row == rows) return true;
    if (top.seen & (1u << row)) {
      // Reported where the reader stands after the key and any blanks behind it.
      return fail(fmt::format("duplicate field `{}`", k), skip_whitespace(end));
    }
    top.pending = static_cast<int>(row);
    return true;
  }

  bool close_container() {
    start_ = token_start();
    const std::size_t end = start_ + 1;
    pos_ = end;
    // Copied before pop_back, which would otherwise leave the reference dangling.
    const Frame top = stack_.back();
    stack_.pop_back();
    switch (top.kind) {
      // After this, anything further in the text can only be trailing characters, which
      // parse_error reports as such.
      case FrameKind::TopArray: root_done_ = true; return true;
      case FrameKind::Skip: value_taken(); return true;
      case FrameKind::OffersArray:
        mark_seen();
        value_taken();
        return true;
      case FrameKind::RecordMap:
        if (const auto key = missing_key(kRecordFields, top.seen)) {
          return fail(fmt::format("missing field `{}`", *key), end);
        }
        records.push_back(std::move(record_));
        value_taken();
        return true;
      case FrameKind::OfferMap:
        if (const auto key = missing_key(kOfferFields, top.seen)) {
          return fail(fmt::format("missing field `{}`", *key), end);
        }
        offers_->push_back(std::move(offer_));
        value_taken();
        return true;
      case FrameKind::RecordSeq:
        // The compact form must give every row, optional ones included: a record array of 16
        // values yields "invalid length 16, expected struct ChargerOverlayRecord with 17
        // elements".
        if (top.index < kRecordFields.size()) {
          return fail(fmt::format("invalid length {}, expected {} with {} elements", top.index, kRecordStruct,
                                  kRecordFields.size()),
                      end);
        }
        records.push_back(std::move(record_));
        value_taken();
        return true;
      case FrameKind::OfferSeq:
        if (top.index < kOfferFields.size()) {
          return fail(fmt::format("invalid length {}, expected {} with {} elements", top.index, kOfferStruct,
                                  kOfferFields.size()),
                      end);
        }
        offers_->push_back(std::move(offer_));
        value_taken();
        return true;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;    // just past the last token an event reported
  std::size_t start_ = 0;  // first byte of the token being handled
  // Innermost container last; empty before the root opens and after it closes.
  std::vector<Frame> stack_;
  bool root_done_ = false;
  ChargerOverlayRecord record_;
  ConnectorOffer offer_;
  std::vector<ConnectorOffer>* offers_ = nullptr;  // the list in record_ the offers being read go to
};

// Message hook for read_text_file, which fills in the byte count only when it has one.
std::string too_large_text(std::uint64_t max_bytes, std::optional<std::uint64_t> size_bytes) {
  if (size_bytes) return fmt::format("file too large: {} bytes (limit {} bytes)", *size_bytes, max_bytes);
  return fmt::format("file too large: more than {} bytes", max_bytes);
}

}  // namespace

// An empty top-level array yields no records. The handler's own error takes precedence; "invalid
// JSON" covers only a parse that stopped without one.
common::Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(std::string_view json) {
  // The reader's grammar is plain JSON: a byte-order mark is not whitespace.
  if (json.starts_with("\xEF\xBB\xBF")) return common::fail("expected value at line 1 column 1");
  RecordsHandler handler(json);
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &handler);
  if (handler.error) return common::fail(std::move(*handler.error));
  if (!ok) return common::fail("invalid JSON");
  return std::move(handler.records);
}

common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::filesystem::path& path) {
  auto text = common::read_text_file(path, {.max_bytes = kMaxChargerOverlayBytes, .too_large = &too_large_text});
  if (!text) {
    return common::unexpected(
        std::move(text.error()).context(fmt::format("Failed to read charger overlay records: {}", path.string())));
  }
  return common::with_context(parse_charger_overlay_records(*text),
                              fmt::format("Failed to parse charger overlay records: {}", path.string()));
}

}  // namespace store
