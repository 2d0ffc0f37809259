#include "store/charger_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace store {

namespace {

// ---------------------------------------------------------------------------
// Schema

enum class Kind : std::uint8_t { I64, Text, F64, F32, Bool, U32, Offers };

struct FieldSpec {
  std::string_view key;
  Kind kind;
  bool required;  // absent is an error
  bool nullable;  // null means "none"
};

constexpr std::array<FieldSpec, 17> kRecordFields = {{
    {"id", Kind::I64, true, false},
    {"source", Kind::Text, true, false},
    {"lat", Kind::F64, true, false},
    {"lon", Kind::F64, true, false},
    {"power_kw", Kind::F32, false, true},
    {"connector_offers", Kind::Offers, false, false},
    {"type2_max_kw", Kind::F32, false, true},
    {"type2_cable_max_kw", Kind::F32, false, true},
    {"operator", Kind::Text, false, true},
    {"network", Kind::Text, false, true},
    {"plug_types", Kind::Text, false, true},
    {"is_fast_ac", Kind::Bool, true, false},
    {"is_fast_dc", Kind::Bool, true, false},
    {"nearest_node_id", Kind::I64, false, true},
    {"nearest_edge_from_node", Kind::I64, false, true},
    {"nearest_edge_to_node", Kind::I64, false, true},
    {"edge_offset_m", Kind::F32, false, true},
}};

constexpr std::array<FieldSpec, 3> kOfferFields = {{
    {"plug", Kind::Text, true, false},
    {"count", Kind::U32, true, false},
    {"power_kw", Kind::F32, true, false},
}};

constexpr std::string_view kRecordStruct = "struct ChargerOverlayRecord";
constexpr std::string_view kOfferStruct = "struct ConnectorOffer";

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::I64: return "i64";
    case Kind::Text: return "a string";
    case Kind::F64: return "f64";
    case Kind::F32: return "f32";
    case Kind::Bool: return "a boolean";
    case Kind::U32: return "u32";
    case Kind::Offers: return "a sequence";
  }
  return "";
}

// A JSON scalar as the handler received it.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Signed, Unsigned, Float, Text } type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  std::string* text = nullptr;
};

// Shortest round-trip digits in plain notation, always with a decimal point.
std::string float_text(double v) {
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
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

// ---------------------------------------------------------------------------
// SAX handler

enum class FrameKind : std::uint8_t { TopArray, RecordMap, RecordSeq, OffersArray, OfferMap, OfferSeq, Skip };

constexpr int kNoKey = -1;
constexpr int kUnknownKey = -2;

struct Frame {
  FrameKind kind;
  int pending = kNoKey;     // map frames: field of the key just read
  std::uint32_t seen = 0;   // map frames: bit per field already given
  std::uint32_t index = 0;  // sequence frames: values taken so far
};

// What the next value is meant to become.
enum class Target : std::uint8_t { TopLevel, Record, Offer, RecordField, OfferField, Ignored, Excess };

class RecordsHandler {
 public:
  explicit RecordsHandler(std::string_view text) : text_(text) {}

  std::vector<ChargerOverlayRecord> records;
  std::optional<std::string> error;

  // --- nlohmann SAX interface ---
  bool null() { return scalar({.type = Scalar::Type::Null}, token_end(4)); }
  bool boolean(bool b) { return scalar({.type = Scalar::Type::Bool, .b = b}, token_end(b ? 4 : 5)); }
  bool number_integer(std::int64_t i) {
    // Negative integers arrive here, non-negative ones as unsigned; a zero
    // here was written "-0", which is a floating-point value.
    const std::size_t end = number_end();
    if (i == 0) return scalar({.type = Scalar::Type::Float, .f = -0.0}, end);
    return scalar({.type = Scalar::Type::Signed, .i = i}, end);
  }
  bool number_unsigned(std::uint64_t u) { return scalar({.type = Scalar::Type::Unsigned, .u = u}, number_end()); }
  bool number_float(double f, const std::string&) {
    const std::size_t end = number_end();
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
    std::size_t p = pos_;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' ||
                                text_[p] == ',' || text_[p] == ':')) {
      ++p;
    }
    return p;
  }
  std::size_t token_end(std::size_t length) {
    start_ = token_start();
    return std::min(start_ + length, text_.size());
  }
  std::size_t string_end() {
    start_ = token_start();
    std::size_t p = start_ + 1;
    while (p < text_.size() && text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
    return std::min(p + 1, text_.size());
  }
  std::size_t number_end() {
    start_ = token_start();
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
    const FieldSpec* field = nullptr;
  };

  Slot slot() const {
    if (stack_.empty()) return {Target::TopLevel};
    const Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::TopArray: return {Target::Record};
      case FrameKind::OffersArray: return {Target::Offer};
      case FrameKind::RecordMap:
        if (top.pending == kUnknownKey) return {Target::Ignored};
        return {Target::RecordField, &kRecordFields[static_cast<std::size_t>(top.pending)]};
      case FrameKind::OfferMap:
        if (top.pending == kUnknownKey) return {Target::Ignored};
        return {Target::OfferField, &kOfferFields[static_cast<std::size_t>(top.pending)]};
      case FrameKind::RecordSeq:
        if (top.index >= kRecordFields.size()) return {Target::Excess};
        return {Target::RecordField, &kRecordFields[top.index]};
      case FrameKind::OfferSeq:
        if (top.index >= kOfferFields.size()) return {Target::Excess};
        return {Target::OfferField, &kOfferFields[top.index]};
      case FrameKind::Skip: return {Target::Ignored};
    }
    return {Target::Ignored};
  }

  std::string_view expected_for(const Slot& s) const {
    switch (s.target) {
      case Target::TopLevel: return "a sequence";
      case Target::Record: return kRecordStruct;
      case Target::Offer: return kOfferStruct;
      case Target::RecordField:
      case Target::OfferField: return expected_text(s.field->kind);
      default: return "";
    }
  }

  // The value in the current frame has been taken: advance past it.
  void value_taken() {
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
    Frame& top = stack_.back();
    if (top.kind == FrameKind::RecordMap || top.kind == FrameKind::OfferMap) {
      top.seen |= 1u << static_cast<unsigned>(top.pending);
    }
  }

  bool scalar(const Scalar& v, std::size_t end) {
    const Slot s = slot();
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
      default: break;
    }
    if (auto problem = assign(*s.field, s.target == Target::OfferField, v)) return fail(std::move(*problem), end);
    mark_seen();
    value_taken();
    pos_ = end;
    return true;
  }

  // Stores a scalar into the field; the error text when it does not fit.
  std::optional<std::string> assign(const FieldSpec& field, bool offer_field, const Scalar& v) {
    const auto invalid_type = [&] {
      return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_text(field.kind));
    };
    if (v.type == Scalar::Type::Null) {
      if (!field.nullable) return invalid_type();
      return std::nullopt;  // the record's field is none already
    }
    const std::size_t index =
        static_cast<std::size_t>(&field - (offer_field ? kOfferFields.data() : kRecordFields.data()));
    switch (field.kind) {
      case Kind::I64: {
        std::int64_t x;
        if (v.type == Scalar::Type::Signed) {
          x = v.i;
        } else if (v.type == Scalar::Type::Unsigned) {
          if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fmt::format("invalid value: {}, expected i64", unexpected_text(v));
          }
          x = static_cast<std::int64_t>(v.u);
        } else {
          return invalid_type();
        }
        set_i64(index, x);
        return std::nullopt;
      }
      case Kind::U32: {
        if (v.type == Scalar::Type::Signed) return fmt::format("invalid value: {}, expected u32", unexpected_text(v));
        if (v.type != Scalar::Type::Unsigned) return invalid_type();
        if (v.u > std::numeric_limits<std::uint32_t>::max()) {
          return fmt::format("invalid value: {}, expected u32", unexpected_text(v));
        }
        offer_.count = static_cast<std::uint32_t>(v.u);
        return std::nullopt;
      }
      case Kind::F64:
      case Kind::F32: {
        double d;
        float f;
        switch (v.type) {
          case Scalar::Type::Signed: d = static_cast<double>(v.i), f = static_cast<float>(v.i); break;
          case Scalar::Type::Unsigned: d = static_cast<double>(v.u), f = static_cast<float>(v.u); break;
          case Scalar::Type::Float: d = v.f, f = static_cast<float>(v.f); break;
          default: return invalid_type();
        }
        if (field.kind == Kind::F64) {
          (index == 2 ? record_.lat : record_.lon) = d;
        } else {
          set_f32(offer_field, index, f);
        }
        return std::nullopt;
      }
      case Kind::Bool:
        if (v.type != Scalar::Type::Bool) return invalid_type();
        (index == 11 ? record_.is_fast_ac : record_.is_fast_dc) = v.b;
        return std::nullopt;
      case Kind::Text:
        if (v.type != Scalar::Type::Text) return invalid_type();
        set_text(offer_field, index, std::move(*v.text));
        return std::nullopt;
      case Kind::Offers: return invalid_type();
    }
    return invalid_type();
  }

  void set_i64(std::size_t index, std::int64_t x) {
    switch (index) {
      case 0: record_.id = x; break;
      case 13: record_.nearest_node_id = x; break;
      case 14: record_.nearest_edge_from_node = x; break;
      case 15: record_.nearest_edge_to_node = x; break;
      default: break;
    }
  }
  void set_f32(bool offer_field, std::size_t index, float f) {
    if (offer_field) {
      offer_.power_kw = f;
      return;
    }
    switch (index) {
      case 4: record_.power_kw = f; break;
      case 6: record_.type2_max_kw = f; break;
      case 7: record_.type2_cable_max_kw = f; break;
      case 16: record_.edge_offset_m = f; break;
      default: break;
    }
  }
  void set_text(bool offer_field, std::size_t index, std::string&& s) {
    if (offer_field) {
      offer_.plug = std::move(s);
      return;
    }
    switch (index) {
      case 1: record_.source = std::move(s); break;
      case 8: record_.operator_ = std::move(s); break;
      case 9: record_.network = std::move(s); break;
      case 10: record_.plug_types = std::move(s); break;
      default: break;
    }
  }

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
      case Target::RecordField:
        if (s.field->kind != Kind::Offers || is_object) {
          return fail(fmt::format("invalid type: {}, expected {}", found, expected_text(s.field->kind)), start_);
        }
        kind = FrameKind::OffersArray;
        record_.connector_offers.clear();
        break;
      case Target::OfferField:
        return fail(fmt::format("invalid type: {}, expected {}", found, expected_text(s.field->kind)), start_);
      case Target::Excess: return fail("trailing characters", end);
      case Target::Ignored:
      default: kind = FrameKind::Skip; break;
    }
    if (stack_.size() + 1 >= kMaxJsonDepth) return fail("recursion limit exceeded", end);
    stack_.push_back({.kind = kind});
    pos_ = end;
    return true;
  }

  bool on_key(std::string& k) {
    const std::size_t end = string_end();
    pos_ = end;
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return true;
    const bool offer = top.kind == FrameKind::OfferMap;
    const auto* begin = offer ? kOfferFields.data() : kRecordFields.data();
    const std::size_t count = offer ? kOfferFields.size() : kRecordFields.size();
    top.pending = kUnknownKey;
    for (std::size_t i = 0; i < count; ++i) {
      if (begin[i].key != k) continue;
      if (top.seen & (1u << i)) {
        // Reported where the reader stands after the key and any blanks behind it.
        return fail(fmt::format("duplicate field `{}`", k), skip_whitespace(end));
      }
      top.pending = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool close_container() {
    start_ = token_start();
    const std::size_t end = start_ + 1;
    pos_ = end;
    const Frame top = stack_.back();
    stack_.pop_back();
    switch (top.kind) {
      case FrameKind::TopArray: root_done_ = true; return true;
      case FrameKind::Skip: value_taken(); return true;
      case FrameKind::OffersArray:
        mark_seen();
        value_taken();
        return true;
      case FrameKind::RecordMap:
        for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
          if (kRecordFields[i].required && !(top.seen & (1u << i))) {
            return fail(fmt::format("missing field `{}`", kRecordFields[i].key), end);
          }
        }
        records.push_back(std::move(record_));
        value_taken();
        return true;
      case FrameKind::OfferMap:
        for (std::size_t i = 0; i < kOfferFields.size(); ++i) {
          if (!(top.seen & (1u << i))) return fail(fmt::format("missing field `{}`", kOfferFields[i].key), end);
        }
        record_.connector_offers.push_back(std::move(offer_));
        value_taken();
        return true;
      case FrameKind::RecordSeq:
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
        record_.connector_offers.push_back(std::move(offer_));
        value_taken();
        return true;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;    // just past the last token an event reported
  std::size_t start_ = 0;  // first byte of the token being handled
  std::vector<Frame> stack_;
  bool root_done_ = false;
  ChargerOverlayRecord record_;
  ConnectorOffer offer_;
};

// ---------------------------------------------------------------------------
// Reading

common::Result<std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(common::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::fail(common::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxChargerOverlayBytes) {
    return common::fail("file too large: {} bytes (limit {} bytes)", st.st_size, kMaxChargerOverlayBytes);
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error_text(errno));
    }
    if (got == 0) break;
    // The size seen at open does not bound a file that is still growing or a pipe.
    if (text.size() + static_cast<std::size_t>(got) > kMaxChargerOverlayBytes) {
      return common::fail("file too large: more than {} bytes", kMaxChargerOverlayBytes);
    }
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (!common::valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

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
  auto text = read_text(path);
  if (!text) {
    return std::unexpected(
        std::move(text.error()).context(fmt::format("Failed to read charger overlay records: {}", path.string())));
  }
  return common::with_context(parse_charger_overlay_records(*text),
                              fmt::format("Failed to parse charger overlay records: {}", path.string()));
}

}  // namespace store
