/*
 * Rewrites a MongoDB command given as JSON so that field names, nesting and order stay while
 * values become "?", except under the top-level names listed in `keep_values`. The whole text is
 * parsed before any output is built, so malformed text or a root that is not an object gives a
 * bare "?" with none of its content.
 */
#include <simdjson.h>

#include <string>
#include <unordered_set>

#include "internal/base/plain.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

// Recursion is bounded by the parser's depth limit.
void WriteLiteralsOut(std::string& out, simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      // The type switch has already proved the kind, so the unchecked access cannot fail.
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (simdjson::dom::element child : items) {
        if (!first) out.push_back(',');
        first = false;
        WriteLiteralsOut(out, child);
      }
      out.push_back(']');
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, field.key);
        out.push_back(':');
        WriteLiteralsOut(out, field.value);
      }
      out.push_back('}');
      return;
    }
    // Numbers, booleans and null also become a quoted string, which keeps the output valid JSON.
    default: out.append("\"?\"");
  }
}

}  // namespace

std::string ObfuscateMongoJSON(std::string_view json, const MongoJSONOptions& opts) {
  if (json.empty()) return {};
  simdjson::dom::parser parser;
  // Sets the nesting limit before parsing, so deeper text fails in parse() and never reaches the
  // recursion.
  if (parser.allocate(json.size(), kMaxPlanDepth) != simdjson::SUCCESS) return "?";
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !root.is_object()) return "?";
  const std::unordered_set<std::string_view> keep(opts.keep_values.begin(), opts.keep_values.end());
  std::string out = "{";
  bool first = true;
  const simdjson::dom::object fields = root.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, field.key);
    out.push_back(':');
    // Looked up only at this level; the same name further down is replaced.
    if (keep.contains(field.key)) {
      out.append(simdjson::minify(field.value));
    } else {
      WriteLiteralsOut(out, field.value);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace quarnel::sqlobfuscate
