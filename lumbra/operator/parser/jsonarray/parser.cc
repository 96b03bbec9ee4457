#include "lumbra/operator/parser/jsonarray/parser.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "internal/base/kept.h"
#include "lumbra/internal/metadata/metadata.h"

namespace quarnel::parser::jsonarray {

namespace {

Error ParseFailed() { return Error::New("failed to parse entry"); }

// One reader and one padded buffer per thread; the converted values are
// copies, complete before the reader is used again.
struct Reader {
  simdjson::dom::parser parser;
  std::string buffer;
  size_t KeptRoom() const { return std::max(parser.capacity(), buffer.capacity()); }
};

Kept<Reader>::Use ThreadReader() {
  thread_local Kept<Reader> reader;
  return reader.Take();
}

}  // namespace

Result<entry::List> ParseElements(std::string_view text) {
  const Kept<Reader>::Use reader = ThreadReader();
  Reader& r = *reader;
  r.buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(r.buffer.data(), text.data(), text.size());
  simdjson::dom::element root;
  if (r.parser.parse(r.buffer.data(), text.size(), false).get(root)) return ParseFailed();
  entry::List out;
  simdjson::dom::array arr;
  if (root.get_array().get(arr)) return out;
  out.reserve(arr.size());
  using simdjson::dom::element_type;
  for (simdjson::dom::element el : arr) {
    switch (el.type()) {
      case element_type::ARRAY: return ParseFailed();
      case element_type::OBJECT: out.emplace_back(simdjson::minify(el)); break;
      case element_type::STRING: out.emplace_back(el.get_string().value_unsafe()); break;
      case element_type::INT64: out.emplace_back(el.get_int64().value_unsafe()); break;
      case element_type::UINT64:  // beyond the signed range
      case element_type::DOUBLE:  // a fraction or an exponent
        out.emplace_back(int64_t{0});
        break;
      case element_type::BOOL: out.emplace_back(el.get_bool().value_unsafe()); break;
      case element_type::NULL_VALUE: out.emplace_back(); break;
    }
  }
  return out;
}

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  if (!lumbra::metadata::LogsJsonParserArrayGate().IsEnabled()) {
    return Errorf("{} operator disabled", "json_array_parser");
  }
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  if (!header.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = header.find(',', start);
      op->names_.push_back(header.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return operators::OperatorPtr(op);
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  std::optional<std::string_view> text = v.AsText();
  if (!text) return Errorf("type '{}' cannot be parsed as json array", v.TypeName());
  auto elements = ParseElements(*text);
  if (!elements.ok()) return elements.error();
  if (names_.empty()) return entry::Value(std::move(elements).value());
  entry::List& list = elements.value();
  if (list.size() != names_.size()) {
    return Errorf("wrong number of fields: expected {}, found {}", names_.size(), list.size());
  }
  entry::Map out;
  out.Reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) out.Put(names_[i], std::move(list[i]));
  return entry::Value(std::move(out));
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: json_array_parser
parse_from: body
header: time,level,message
)";

void Register() {
  operators::Register(
      "json_array_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::jsonarray
