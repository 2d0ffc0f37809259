#include "charging/vehicle_config.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "charging/vehicle_yaml.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"

namespace charging {
namespace {

using common::Error;

// The path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path) {
  return common::lossy_utf8(path.native(), common::Utf8Replacement::MaximalSubpart);
}

std::string too_large_text(std::uint64_t max_bytes, std::optional<std::uint64_t>) {
  return fmt::format("file is larger than {} bytes", max_bytes);
}

// Records what one document of the stream consisted of: the parser hands
// out events, and a document that is a single null is remembered with its
// position.
class DocumentShape : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {
    events_ = 0;
    lone_null_ = false;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    if (events_++ == 0) {
      lone_null_ = true;
      null_mark_ = mark;
    } else {
      lone_null_ = false;
    }
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { other(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { other(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    other();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    other();
  }
  void OnMapEnd() override {}

  std::optional<YAML::Mark> lone_null() const {
    if (lone_null_ && events_ == 1) return null_mark_;
    return std::nullopt;
  }

 private:
  void other() {
    ++events_;
    lone_null_ = false;
  }
  int events_ = 0;
  bool lone_null_ = false;
  YAML::Mark null_mark_;
};

common::unexpected<Error> syntax_error(const std::string& message, const YAML::Mark& mark) {
  return common::fail("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

// How many documents the stream holds: 0, 1, or 2 for "more than one".
// yaml-cpp's own LoadAll never returns on some malformed streams: on a token
// it cannot place (a stray ',') it hands out an empty document without
// consuming anything, forever, and keeps every one in memory. Documents are
// therefore counted here with a bound, and two consecutive empty documents at
// the same position are that stall, reported as the syntax error it is.
common::Result<int> count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentShape shape;
  std::optional<YAML::Mark> previous_null;
  int documents = 0;
  for (int call = 0; call < 3; ++call) {
    if (!parser.HandleNextDocument(shape)) break;
    ++documents;
    const std::optional<YAML::Mark> null = shape.lone_null();
    if (null && previous_null && null->pos == previous_null->pos) return syntax_error("unexpected character", *null);
    previous_null = null;
    // A second document that is not a possible stall settles the answer.
    if (documents == 2 && !null) break;
  }
  return std::min(documents, 2);
}

common::Result<EvConfigRead> parse(const std::string& text) {
  YAML::Node document;
  try {
    auto documents = count_documents(text);
    if (!documents) return common::unexpected(std::move(documents.error()));
    if (*documents > 1) {
      return common::fail("deserializing from YAML containing more than one document is not supported");
    }
    // A stream without a document (empty, or comments only) is one empty document.
    if (*documents == 1) document = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this is "bad file", and its mark points at
    // whichever token the parser had reached.
    return common::fail("nesting deeper than {} levels", e.depth() - 1);
  } catch (const YAML::ParserException& e) {
    return syntax_error(e.msg, e.mark);
  } catch (const YAML::Exception& e) {
    return common::fail(e.what());
  }
  return read_ev_config(document);
}

common::Result<routing::EvConfig> config_of(common::Result<VehicleFile>&& file) {
  if (!file) return common::unexpected(std::move(file.error()));
  return std::move(file->config);
}

}  // namespace

common::Result<VehicleFile> read_vehicle_file(const std::filesystem::path& path) {
  auto text = common::read_text_file(path, {.max_bytes = kMaxVehicleFileBytes, .too_large = &too_large_text});
  if (!text)
    return common::unexpected(std::move(text.error()).context(fmt::format("read vehicle YAML {}", display(path))));
  auto parsed = parse(*text);
  if (!parsed) {
    return common::unexpected(std::move(parsed.error()).context(fmt::format("parse vehicle YAML {}", display(path))));
  }
  VehicleFile file{.config = std::move(parsed->config), .warnings = {}};
  if (parsed->empty) file.warnings.push_back(VehicleFileWarning::empty());
  for (std::string& key : parsed->unknown_keys)
    file.warnings.push_back(VehicleFileWarning::unknown_key(std::move(key)));
  std::ranges::move(out_of_range_values(file.config), std::back_inserter(file.warnings));
  return file;
}

std::filesystem::path named_vehicle_file(const std::filesystem::path& config_dir, std::string_view name) {
  return config_dir / "vehicles" / (std::string(name) + ".yaml");
}

common::Result<routing::EvConfig> load_ev_config_yaml(const std::filesystem::path& path) {
  return config_of(read_vehicle_file(path));
}

common::Result<routing::EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view name) {
  return config_of(read_vehicle_file(named_vehicle_file(config_dir, name)));
}

}  // namespace charging
