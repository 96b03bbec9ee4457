#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::metadatahttp::json {

namespace sj = simdjson;

Error Parse(sj::dom::parser& parser, std::string_view json, sj::dom::element& root) {
  if (sj::error_code e = parser.parse(json.data(), json.size()).get(root); e != sj::SUCCESS) {
    return Error::New(sj::error_message(e));
  }
  if (!root.is_object() && !root.is_null()) return Error::New("document is not an object");
  return {};
}

Error Member(sj::dom::element obj, std::string_view key, std::optional<sj::dom::element>& out) {
  out.reset();
  sj::dom::object o;
  if (obj.get_object().get(o) != sj::SUCCESS) return {};
  sj::dom::element v;
  if (o.at_key(key).get(v) != sj::SUCCESS || v.is_null()) return {};
  if (!v.is_object()) return Error::New("member " + Quote(key) + " is not an object");
  out = v;
  return {};
}

namespace {

bool Find(sj::dom::element obj, std::string_view key, sj::dom::element& v) {
  sj::dom::object o;
  if (obj.get_object().get(o) != sj::SUCCESS) return false;
  return o.at_key(key).get(v) == sj::SUCCESS && !v.is_null();
}

}  // namespace

Error Text(sj::dom::element obj, std::string_view key, std::string& out) {
  sj::dom::element v;
  if (!Find(obj, key, v)) return {};
  std::string_view s;
  if (v.get_string().get(s) != sj::SUCCESS) return Error::New("member " + Quote(key) + " is not a string");
  out = std::string(s);
  return {};
}

Error Int(sj::dom::element obj, std::string_view key, int64_t& out) {
  sj::dom::element v;
  if (!Find(obj, key, v)) return {};
  if (v.get_int64().get(out) != sj::SUCCESS) return Error::New("member " + Quote(key) + " is not an integer");
  return {};
}

}  // namespace quarnel::metadataproviders::metadatahttp::json
