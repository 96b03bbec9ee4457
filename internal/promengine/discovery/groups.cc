/*
 * Turns a JSON or YAML body into target groups. Both formats are first brought to the same cfgmap
 * value, so Decode applies one set of rules to either. A body is refused as a whole at its first
 * error, and no partial groups are returned. The limits are checked before the costly steps: size
 * for both formats, then nesting for JSON.
 */
#include <nlohmann/json.hpp>

#include "cfgmap/yaml.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

using cfgmap::Value;

// The deepest nesting of [ and { outside strings; stops counting once past
// limit so that a hostile body costs one pass.
size_t Depth(std::string_view body, size_t limit) {
  // "[{}]" gives 2. With a limit of 16 the scan returns 17 at the seventeenth open bracket and
  // reads no further.
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Recurses once per level, so it relies on the caller having bounded the nesting with Depth.
Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (const auto& [k, e] : j.items()) m[k] = FromJSON(e);
      return Value(std::move(m));
    }
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    // The parser stores integers without a minus sign as unsigned, so 1 arrives here and -1 in the
    // case above.
    case nlohmann::json::value_t::number_unsigned:
      return Value(Plain(static_cast<unsigned long long>(j.get<uint64_t>())));
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    default: return Value();
  }
}

// Numbers and booleans are refused, not converted: a target of 1 gives "a target must be a
// string".
Result<std::string> Text(const Value& v, std::string_view what) {
  if (!v.IsString()) return Errorf("{} must be a string", what);
  return v.str();
}

Result<Groups> Decode(const Value& doc) {
  // A null document means no groups, which is not an error; a null item inside the list is one.
  if (doc.IsNull()) return Groups{};
  if (!doc.IsList()) return Error::New("target groups must be a list");
  Groups out;
  for (const Value& item : doc.list()) {
    if (item.IsNull()) return Error::New("nil target group item found");
    if (!item.IsMap()) return Error::New("a target group must be a map");
    TargetGroup g;
    // Missing or null targets leave the group empty but still in the result, so later groups keep
    // their positions, which become part of their source names.
    if (const Value* targets = item.Find("targets"); targets != nullptr && !targets->IsNull()) {
      if (!targets->IsList()) return Error::New("targets must be a list");
      for (const Value& t : targets->list()) {
        Result<std::string> addr = Text(t, "a target");
        if (!addr.ok()) return addr.error();
        g.targets.push_back(labels::Labels{{std::string(labels::kAddressLabel), *addr}});
      }
    }
    if (const Value* ls = item.Find("labels"); ls != nullptr && !ls->IsNull()) {
      if (!ls->IsMap()) return Error::New("labels must be a map");
      std::vector<labels::Label> pairs;
      for (const auto& [name, value] : ls->map()) {
        if (!labels::IsValidLegacyName(name)) return Errorf("{} is not a valid label name", Quote(name));
        Result<std::string> v = Text(value, "a label value");
        if (!v.ok()) return v.error();
        if (!labels::IsValidValue(*v)) return Errorf("{} is not a valid label value", Quote(*v));
        pairs.push_back({name, *v});
      }
      g.labels = labels::Labels::FromPairs(std::move(pairs));
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

Result<Groups> ParseGroups(std::string_view body, Format format, const ParseLimits& limits) {
  if (body.size() > limits.max_bytes) {
    return Errorf("body of {} bytes exceeds the limit of {} bytes", body.size(), limits.max_bytes);
  }
  if (format == Format::Json) {
    if (Depth(body, limits.max_depth) > limits.max_depth) {
      return Errorf("nesting exceeds {} levels", limits.max_depth);
    }
    // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
    // before the conversion.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Error::New("invalid JSON");
    return Decode(FromJSON(j));
  }
  Result<Value> doc = cfgmap::ParseYAML(body);
  if (!doc.ok()) return doc.error();
  // The YAML reader bounds its own nesting; the shape of groups is checked
  // while decoding.
  return Decode(*doc);
}

}  // namespace quarnel::promengine::discovery
