#include "internal/aws/json.h"

namespace quarnel::aws::json {

namespace sj = simdjson;

namespace {

Error Kind(std::string_view key, std::string_view want) {
  return Error::New("json: member " + Quote(key) + " is not " + std::string(want));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Error Parse(sj::dom::parser& parser, std::string_view text, Element& root) {
  if (text.empty()) return Error::New(std::string("json: ") + sj::error_message(sj::EMPTY));
  if (sj::error_code e = parser.parse(text.data(), text.size()).get(root); e != sj::SUCCESS) {
    return Error::New(std::string("json: ") + sj::error_message(e));
  }
  return {};
}

Error Members(Element obj, std::string_view what, const std::function<Error(std::string_view, Element)>& fn) {
  if (obj.is_null()) return {};
  sj::dom::object o;
  if (obj.get_object().get(o) != sj::SUCCESS) return Error::New("json: " + std::string(what) + " is not an object");
  for (sj::dom::key_value_pair kv : o) {
    if (kv.value.is_null()) continue;
    if (Error err = fn(Lower(kv.key), kv.value)) return err;
  }
  return {};
}

Error Text(Element v, std::string_view key, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != sj::SUCCESS) return Kind(key, "a string");
  out = std::string(s);
  return {};
}

Error Int(Element v, std::string_view key, int64_t& out) {
  if (v.get_int64().get(out) != sj::SUCCESS) return Kind(key, "an integer");
  return {};
}

Error UInt(Element v, std::string_view key, uint64_t& out) {
  if (v.get_uint64().get(out) != sj::SUCCESS) return Kind(key, "an unsigned integer");
  return {};
}

Error Double(Element v, std::string_view key, double& out) {
  if (!v.is_number() || v.get_double().get(out) != sj::SUCCESS) return Kind(key, "a number");
  return {};
}

Error TextList(Element v, std::string_view key, std::vector<std::string>& out) {
  sj::dom::array a;
  if (v.get_array().get(a) != sj::SUCCESS) return Kind(key, "an array");
  out.clear();
  for (Element e : a) {
    std::string s;
    if (Error err = Text(e, key, s)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

Error TextMap(Element v, std::string_view key, std::map<std::string, std::string>& out) {
  sj::dom::object o;
  if (v.get_object().get(o) != sj::SUCCESS) return Kind(key, "an object");
  for (sj::dom::key_value_pair kv : o) {
    if (kv.value.is_null()) continue;
    std::string s;
    if (Error err = Text(kv.value, key, s)) return err;
    out[std::string(kv.key)] = std::move(s);
  }
  return {};
}

}  // namespace quarnel::aws::json
