#include "lumbra/operator/parser/jsonparser/parser.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/kept.h"

namespace quarnel::parser::jsonparser {

namespace {

namespace od = simdjson::ondemand;

Error DepthError() { return Errorf("json nesting exceeds the maximum depth of {}", kMaxDepth); }

Error JsonError(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) return DepthError();
  return Errorf("json: {}", simdjson::error_message(code));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the first JSON value in `text` (leading white space
// included), found by matching brackets outside strings. Text that never
// closes is taken whole, so the reader reports the fault.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char c = text[i];
  if (c != '{' && c != '[' && c != '"') {
    while (i < text.size() && !IsSpace(text[i]) && std::strchr("{}[],:\"", text[i]) == nullptr) ++i;
    return i;
  }
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (depth == 0 || --depth == 0) return i + 1;
    }
  }
  return text.size();
}

// A number's text as an integer, else a float, else the text itself.
entry::Value NumberFromText(std::string_view t) {
  int64_t i = 0;
  auto [iend, iec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (iec == std::errc() && iend == t.data() + t.size()) return entry::Value(i);
  double d = 0;
  auto [dend, dec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (dec == std::errc() && dend == t.data() + t.size()) return entry::Value(d);
  return entry::Value(std::string(t));
}

class Converter {
 public:
  explicit Converter(bool parse_ints) : parse_ints_(parse_ints) {}

  Error Object(od::object obj, entry::Map& out, int depth) {
    if (depth > kMaxDepth) return DepthError();
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return JsonError(err);
      od::value v;
      if (auto err = field.value().get(v)) return JsonError(err);
      if (Error err = Convert(v, out.Slot(key), depth)) return err;
    }
    return {};
  }

  Error Convert(od::value v, entry::Value& out, int depth) {
    od::json_type type;
    if (auto err = v.type().get(type)) return JsonError(err);
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj)) return JsonError(err);
        return Object(obj, out.Emplace<entry::Map>(), depth + 1);
      }
      case od::json_type::array: {
        if (depth + 1 > kMaxDepth) return DepthError();
        od::array arr;
        if (auto err = v.get_array().get(arr)) return JsonError(err);
        auto& list = out.Emplace<entry::List>();
        for (auto item : arr) {
          od::value iv;
          if (auto err = item.get(iv)) return JsonError(err);
          if (Error err = Convert(iv, list.emplace_back(), depth + 1)) return err;
        }
        return {};
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto err = v.get_string().get(s)) return JsonError(err);
        out.Emplace<std::string>(s);
        return {};
      }
      case od::json_type::number: {
        if (parse_ints_) {
          std::string_view raw;
          raw = v.raw_json_token();
          out = NumberFromText(TrimRight(raw));
          return {};
        }
        double d = 0;
        if (auto err = v.get_double().get(d)) return JsonError(err);
        out.Emplace<double>(d);
        return {};
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto err = v.get_bool().get(b)) return JsonError(err);
        out.Emplace<bool>(b);
        return {};
      }
      case od::json_type::null: {
        bool is_null = false;
        if (auto err = v.is_null().get(is_null)) return JsonError(err);
        if (!is_null) return JsonError(simdjson::INCORRECT_TYPE);
        out = entry::Value();
        return {};
      }
    }
    return JsonError(simdjson::INCORRECT_TYPE);
  }

 private:
  bool parse_ints_;
};

// Converts a parsed document; numbers are floats. Every value is made in
// its place in the result (no temporary maps, lists or texts).
Error FromElement(simdjson::dom::element el, entry::Value& out, int depth);

// The members of an object at `depth` (the top-level object is at 1), in
// the order read. A repeated key reuses its slot, so the later member wins
// where the first one stood.
Error FromObject(simdjson::dom::object obj, entry::Map& out, int depth) {
  if (depth > kMaxDepth) return DepthError();
  out.Reserve(obj.size());
  for (auto [key, value] : obj) {
    if (Error err = FromElement(value, out.Slot(key), depth)) return err;
  }
  return {};
}

Error FromElement(simdjson::dom::element el, entry::Value& out, int depth) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: return FromObject(el.get_object().value_unsafe(), out.Emplace<entry::Map>(), depth + 1);
    case element_type::ARRAY: {
      if (depth + 1 > kMaxDepth) return DepthError();
      simdjson::dom::array arr = el.get_array().value_unsafe();
      auto& list = out.Emplace<entry::List>();
      list.reserve(arr.size());
      for (simdjson::dom::element item : arr) {
        if (Error err = FromElement(item, list.emplace_back(), depth + 1)) return err;
      }
      return {};
    }
    case element_type::STRING: out.Emplace<std::string>(el.get_string().value_unsafe()); return {};
    case element_type::INT64: out.Emplace<double>(static_cast<double>(el.get_int64().value_unsafe())); return {};
    case element_type::UINT64: out.Emplace<double>(static_cast<double>(el.get_uint64().value_unsafe())); return {};
    case element_type::DOUBLE: out.Emplace<double>(el.get_double().value_unsafe()); return {};
    case element_type::BOOL: out.Emplace<bool>(el.get_bool().value_unsafe()); return {};
    case element_type::NULL_VALUE: out = entry::Value(); return {};
  }
  return JsonError(simdjson::INCORRECT_TYPE);
}

// One reader of each kind and one padded buffer per thread, reused across
// entries (a reader's values stay valid only until its next use, and while
// it is taken).
struct Reader {
  simdjson::dom::parser dom{simdjson::SIMDJSON_MAXSIZE_BYTES};
  od::parser stream;
  std::string buffer;
  Reader() {
    // A failed allocation shows as the reader's error on first use.
    [[maybe_unused]] simdjson::error_code dom_err = dom.allocate(4096, kMaxDepth + 2);
    [[maybe_unused]] simdjson::error_code stream_err = stream.allocate(4096, kMaxDepth + 2);
  }
  std::string_view Pad(std::string_view text) {
    buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer.data(), text.data(), text.size());
    return {buffer.data(), text.size()};
  }
  size_t KeptRoom() const { return std::max({dom.capacity(), stream.capacity(), buffer.capacity()}); }
};

Kept<Reader>::Use ThreadReader() {
  thread_local Kept<Reader> reader;
  return reader.Take();
}

std::string_view TypeWord(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::string: return "string";
    case od::json_type::number: return "number";
    case od::json_type::boolean: return "bool";
    default: return "value";
  }
}

}  // namespace

namespace {

// With `parse_ints`: only the first value is read, numbers keep their text
// until they are converted.
Result<entry::Map> ParseFirstObject(Reader& r, std::string_view text) {
  text = r.Pad(text.substr(0, FirstValueEnd(text)));
  od::document doc;
  if (auto err = r.stream.iterate(text.data(), text.size(), r.buffer.size()).get(doc)) return JsonError(err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return JsonError(err);
  entry::Map out;
  if (type == od::json_type::null) {
    bool is_null = false;
    if (auto err = doc.is_null().get(is_null)) return JsonError(err);
    if (!is_null) return JsonError(simdjson::INCORRECT_TYPE);
    return out;
  }
  if (type != od::json_type::object) return Errorf("json: cannot read a JSON {} as an object", TypeWord(type));
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return JsonError(err);
  if (Error err = Converter(true).Object(obj, out, 1)) return err;
  return out;
}

}  // namespace

namespace {

// The document of a text that must be one JSON value, parsed by the
// thread's DOM reader (valid until its next use, while `r` is taken).
Result<simdjson::dom::element> ParseDocument(Reader& r, std::string_view text) {
  std::string_view padded = r.Pad(text);
  simdjson::dom::element root;
  if (auto err = r.dom.parse(padded.data(), padded.size(), false).get(root)) {
    size_t end = FirstValueEnd(text);
    bool trailing = end < text.size() && !TrimRight(text.substr(end)).empty() && end > 0;
    if (trailing && err != simdjson::DEPTH_ERROR) return Error::New("json: invalid character after top-level value");
    return JsonError(err);
  }
  return root;
}

// The error of a document that is neither an object nor null.
Error NotAnObject(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::ARRAY: return Error::New("json: cannot read a JSON array as an object");
    case simdjson::dom::element_type::STRING: return Error::New("json: cannot read a JSON string as an object");
    case simdjson::dom::element_type::BOOL: return Error::New("json: cannot read a JSON bool as an object");
    default: return Error::New("json: cannot read a JSON number as an object");
  }
}

}  // namespace

Result<entry::Map> ParseObject(std::string_view text, bool parse_ints) {
  const Kept<Reader>::Use reader = ThreadReader();
  if (parse_ints) return ParseFirstObject(*reader, text);
  auto root = ParseDocument(*reader, text);
  if (!root.ok()) return root.error();
  entry::Map out;
  switch (root.value().type()) {
    case simdjson::dom::element_type::NULL_VALUE: return out;
    case simdjson::dom::element_type::OBJECT:
      if (Error err = FromObject(root.value().get_object().value_unsafe(), out, 1)) return err;
      return out;
    default: return NotAnObject(root.value().type());
  }
}

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  op->parse_ints_ = parse_ints;
  return operators::OperatorPtr(op);
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  const std::string* s = v.AsString();
  if (s == nullptr) return Errorf("type {} cannot be parsed as JSON", v.TypeName());
  auto m = ParseObject(*s, parse_ints_);
  if (!m.ok()) return m.error();
  return entry::Value(std::move(m).value());
}

Error Parser::ParseInto(const entry::Value& v, entry::Map& dest) const {
  const std::string* s = v.AsString();
  if (s == nullptr || parse_ints_) {
    auto parsed = Parse(v);
    if (!parsed.ok()) return parsed.error();
    dest.Merge(std::move(*parsed.value().AsMap()));
    return {};
  }
  const Kept<Reader>::Use reader = ThreadReader();
  auto root = ParseDocument(*reader, *s);
  if (!root.ok()) return root.error();
  switch (root.value().type()) {
    case simdjson::dom::element_type::NULL_VALUE: return {};
    case simdjson::dom::element_type::OBJECT: break;
    default: return NotAnObject(root.value().type());
  }
  simdjson::dom::object obj = root.value().get_object().value_unsafe();
  // The members go straight into dest unless a key is one dest has: that
  // value would be lost were a later member to fail, so such a document
  // takes the way through a map of its own.
  const size_t own = dest.size();
  bool collides = false;
  if (own > 0) {
    for (auto [key, value] : obj) {
      if (dest.Find(key) != nullptr) {
        collides = true;
        break;
      }
    }
  }
  if (collides) {
    entry::Map out;
    if (Error err = FromObject(obj, out, 1)) return err;
    dest.Merge(std::move(out));
    return {};
  }
  dest.Reserve(own + obj.size());
  for (auto [key, value] : obj) {
    // A repeated key reuses its slot, as in FromObject.
    if (Error err = FromElement(value, dest.Slot(key), 1)) {
      dest.Truncate(own);
      return err;
    }
  }
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: json_parser
parse_from: body
parse_to: attributes
)";

void Register() {
  operators::Register(
      "json_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::jsonparser
