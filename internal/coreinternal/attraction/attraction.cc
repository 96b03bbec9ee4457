/*
 * Checks configured attribute actions once, then applies them to attribute maps. NewAttrProc
 * lower-cases and validates each action, compiles its pattern and stores the result; Process walks
 * the stored list and rewrites the map in place, so later actions see what earlier ones changed.
 * Process can't return an error and relies on validation having settled action names, patterns and
 * types. CheckActions runs the same validation on copies, leaving the configuration as it was.
 */
#include "internal/coreinternal/attraction/attraction.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/client.h"
#include "internal/base/hint.h"
#include "internal/coreinternal/clientutil/clientutil.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::attraction {

// default_value is not counted, since it may accompany one of these as a fallback. value and
// from_attribute together give 2, which Validate refuses.
int ActionKeyValue::ValueSourceCount() const {
  return (value.IsNull() ? 0 : 1) + (from_attribute.empty() ? 0 : 1) + (from_context.empty() ? 0 : 1);
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The data-model value of a configuration value, or the conversion error.
Error CheckRaw(const Plain& raw) {
  auto v = tcommon::NewValueEmpty();
  return v->FromRaw(raw);
}

// Quiet keeps RE2 from logging a bad pattern; copies of an action share the one compiled
// expression.
Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern) {
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    return Errorf("error creating AttrProc. Field \"pattern\" has invalid pattern: \"{}\"", pattern);
  }
  return std::shared_ptr<const re2::RE2>(re);
}

// The first fault wins, so reordering the checks changes which message a user sees. The key is
// checked before the action name: an unknown action without a key is reported as a missing key.
Result<AttributeAction> Validate(const ActionKeyValue& a, size_t i) {
  const std::string& act = a.action;  // already lower-cased
  if ((act == "delete" || act == "hash") && a.key.empty() && a.pattern.empty()) {
    return Errorf(
        "error creating AttrProc due to missing required field (at least one of \"key\" and \"pattern\" have to be "
        "used) at the {}-th action",
        i);
  }
  if (act != "delete" && act != "hash" && a.key.empty()) {
    return Errorf("error creating AttrProc due to missing required field \"key\" at the {}-th action", i);
  }
  auto fail = [&](const std::string& text) {
    return Errorf("error with key {} ({}-th action): {}", Quote(a.key), i, text);
  };
  const std::string no_converted = "error creating AttrProc. Action \"" + act +
                                   "\" does not use the \"converted_type\" field. This must not be specified";
  AttributeAction out;
  out.key = a.key;
  out.action = act;
  if (act == "insert" || act == "update" || act == "upsert") {
    // No source is accepted when default_value is set, which then acts as the value.
    const int sources = a.ValueSourceCount();
    if (sources == 0 && a.default_value.IsNull()) {
      return fail(
          "error creating AttrProc. Either field \"value\", \"from_attribute\", \"from_context\", or \"default_value\" "
          "must be specified");
    }
    if (sources > 1) return fail("error creating AttrProc due to multiple value sources being set");
    if (!a.pattern.empty()) {
      return fail("error creating AttrProc. Action \"" + act +
                  "\" does not use the \"pattern\" field. This must not be specified");
    }
    if (!a.converted_type.empty()) return fail(no_converted);
    // The converted value is thrown away; the trial makes an unconvertible value fail
    // construction, because FromPlain can't report it later.
    if (!a.value.IsNull()) {
      if (Error err = CheckRaw(a.value)) return err;
      out.attribute_value = a.value;
    }
    if (!a.default_value.IsNull()) {
      if (Error err = CheckRaw(a.default_value)) {
        return fail("error creating AttrProc due to invalid default value: " + err.Message());
      }
      out.default_value = a.default_value;
    }
    out.from_attribute = a.from_attribute;
    out.from_context = a.from_context;
    return out;
  }
  // Here pattern selects attributes by name, beside key or instead of it. from_context and
  // default_value are not copied, so they have no effect.
  if (act == "delete" || act == "hash") {
    if (!a.value.IsNull() || !a.from_attribute.empty()) {
      return fail("error creating AttrProc. Action \"" + act +
                  "\" does not use \"value\" or \"from_attribute\" field. These must not be specified");
    }
    if (!a.pattern.empty()) {
      Result<std::shared_ptr<const re2::RE2>> re = Compile(a.pattern);
      if (!re.ok()) return fail(re.error().Message());
      out.regex = *re;
    }
    if (!a.converted_type.empty()) return fail(no_converted);
    return out;
  }
  if (act == "extract") {
    if (a.ValueSourceCount() > 0) {
      return fail("error creating AttrProc. Action \"" + act +
                  "\" does not use a value source field. These must not be specified");
    }
    if (a.pattern.empty()) {
      return fail("error creating AttrProc due to missing required field \"pattern\" for action \"" + act + "\"");
    }
    if (!a.converted_type.empty()) return fail(no_converted);
    Result<std::shared_ptr<const re2::RE2>> re = Compile(a.pattern);
    if (!re.ok()) return fail(re.error().Message());
    // RE2 counts groups from 1 without the whole match, and its name map lists named groups only.
    // "(?P<a>x)(y)" has 2 groups but a name only for group 1, so it is refused at g = 2. Slot g of
    // attr_names belongs to group g.
    const int groups = (*re)->NumberOfCapturingGroups();
    if (groups <= 0) return fail("error creating AttrProc. Field \"pattern\" contains no named matcher groups");
    const std::map<int, std::string>& names = (*re)->CapturingGroupNames();
    out.attr_names.assign(static_cast<size_t>(groups) + 1, "");
    for (int g = 1; g <= groups; ++g) {
      auto it = names.find(g);
      if (it == names.end()) {
        return fail("error creating AttrProc. Field \"pattern\" contains at least one unnamed matcher group");
      }
      out.attr_names[static_cast<size_t>(g)] = it->second;
    }
    out.regex = *re;
    return out;
  }
  if (act == "convert") {
    if (a.ValueSourceCount() > 0 || !a.pattern.empty()) {
      return fail("error creating AttrProc. Action \"" + act +
                  "\" does not use value sources or \"pattern\" field. These must not be specified");
    }
    if (a.converted_type.empty()) {
      return fail("error creating AttrProc due to missing required field \"converted_type\" for action \"" + act +
                  "\"");
    }
    // Case matters here, unlike in the action name. Convert relies on these three values and
    // treats what is neither string nor int as double.
    if (a.converted_type != "int" && a.converted_type != "double" && a.converted_type != "string") {
      return fail("error creating AttrProc due to invalid value \"" + a.converted_type +
                  "\" in field \"converted_type\" for action \"" + act + "\"");
    }
    out.converted_type = a.converted_type;
    return out;
  }
  return fail("error creating AttrProc due to unsupported action " + Quote(act) + " " +
              AcceptedValues(act, {"insert", "update", "upsert", "delete", "hash", "extract", "convert"}));
}

// A standalone value holding what an insert, update or upsert writes, or
// nothing.
std::optional<tdata::Owned<tcommon::Value>> FromPlain(const Plain& raw) {
  auto v = tcommon::NewValueEmpty();
  if (v->FromRaw(raw)) return std::nullopt;  // validated at construction
  return v;
}

// Even an empty string counts as found and keeps default_value from being used; only nullopt leads
// to the fallback. A name with neither prefix is looked up whole as a metadata key. Values "a" and
// "b" give "a;b".
std::optional<std::string> FromContext(const Context& ctx, const std::string& name) {
  client::Info info = client::FromContext(ctx);
  if (name == "client.address") return clientutil::Address(info);
  std::vector<std::string> values;
  constexpr std::string_view kMetadata = "metadata.";
  constexpr std::string_view kAuth = "auth.";
  if (name.starts_with(kMetadata)) {
    values = info.metadata.Get(std::string_view(name).substr(kMetadata.size()));
  } else if (name.starts_with(kAuth)) {
    if (!info.auth) return std::nullopt;
    std::optional<Plain> attr = info.auth->GetAttribute(std::string_view(name).substr(kAuth.size()));
    if (!attr) return std::nullopt;
    // A number, or a list with one non-string member, gives nothing rather than a partial text.
    if (attr->IsString()) return attr->AsString();
    if (!attr->IsList()) return std::nullopt;
    for (const Plain& p : attr->AsList()) {
      if (!p.IsString()) return std::nullopt;
      values.push_back(p.AsString());
    }
  } else {
    values = info.metadata.Get(name);
  }
  if (values.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ';';
    joined += values[i];
  }
  return joined;
}

// The result is a standalone copy, so writing it can't disturb its own source even when
// from_attribute names the key being written. Validation leaves at most one of the first three
// sources; default_value serves when that one yields nothing.
std::optional<tdata::Owned<tcommon::Value>> SourceValue(const AttributeAction& a, const Context& ctx,
                                                        const tcommon::Map& attrs) {
  if (a.attribute_value) return FromPlain(*a.attribute_value);
  if (!a.from_context.empty()) {
    if (std::optional<std::string> s = FromContext(ctx, a.from_context)) return tcommon::NewValueStr(*s);
  }
  if (!a.from_attribute.empty()) {
    auto [v, ok] = attrs.Get(a.from_attribute);
    if (ok) {
      auto copy = tcommon::NewValueEmpty();
      v.CopyTo(*copy);
      return copy;
    }
  }
  if (a.default_value) return FromPlain(*a.default_value);
  return std::nullopt;
}

std::string Sha256Hex(const void* data, size_t n) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), n, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// v is a handle, so setting it changes the attribute in the map and turns its type into Str.
void HashValue(const tcommon::Value& v) {
  unsigned char bytes[8];
  // Shifting fixes the byte order on any machine, so digests agree across platforms: 1 becomes 01
  // and seven zero bytes.
  auto le = [&](uint64_t u) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
  };
  switch (v.Type()) {
    case tcommon::ValueType::Str: {
      const std::string text(v.Str());
      v.SetStr(Sha256Hex(text.data(), text.size()));
      return;
    }
    case tcommon::ValueType::Int:
      le(static_cast<uint64_t>(v.Int()));
      v.SetStr(Sha256Hex(bytes, 8));
      return;
    // The bit pattern is hashed, so 1.0 and the integer 1 give different digests.
    case tcommon::ValueType::Double: {
      uint64_t u;
      const double d = v.Double();
      std::memcpy(&u, &d, 8);
      le(u);
      v.SetStr(Sha256Hex(bytes, 8));
      return;
    }
    case tcommon::ValueType::Bool:
      bytes[0] = v.Bool() ? 1 : 0;
      v.SetStr(Sha256Hex(bytes, 1));
      return;
    default: v.SetStr("");
  }
}

// std::from_chars takes no plus sign, so one is skipped when a digit follows; "+-5" stays invalid.
// It skips no blanks, and p == e demands that all text was used, so " 12" and "12x" fail. Use out
// only after true.
bool ParseInt(const std::string& s, int64_t* out, std::string* err) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+' && e - b > 1 && b[1] >= '0' && b[1] <= '9') ++b;
  auto [p, ec] = std::from_chars(b, e, *out, 10);
  if (ec == std::errc() && p == e && b != e) return true;
  *err = Errorf("parsing {}: {}", Quote(s),
                ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")
             .Message();
  return false;
}

// std::strtod would skip leading blanks and may accept "nan(...)", so such texts are refused
// first. Hexadecimal and infinity still pass: "0x1p-2" gives 0.25.
bool ParseDouble(const std::string& s, double* out, std::string* err) {
  bool ok = !s.empty() && s.find_first_of(" \t\n\v\f\r(") == std::string::npos;
  if (ok) {
    errno = 0;
    char* end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    ok = end == s.c_str() + s.size();
    // ERANGE can also mean underflow, where the tiny or zero result is kept; overflow such as
    // "1e999" fails. A spelled-out "-Infinity" sets no ERANGE and passes.
    if (ok && errno == ERANGE && std::isinf(*out)) {
      *err = Errorf("parsing {}: value out of range", Quote(s)).Message();
      return false;
    }
  }
  if (!ok) *err = Errorf("parsing {}: invalid syntax", Quote(s)).Message();
  return ok;
}

// Casting a double outside the 64-bit range is undefined, so NaN and both overflows give the
// minimum: 1e300 becomes -9223372036854775808. Exactly -2^63 fits and is cast. 2.9 becomes 2 and
// -2.9 becomes -2.
int64_t Truncate(double d) {
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// A value that can't be converted stays as it is and leaves a debug entry. Maps, lists, bytes and
// empty values can become strings but not numbers.
void Convert(const tcommon::Value& v, const std::string& key, const std::string& to, const Logger& logger) {
  const tcommon::ValueType t = v.Type();
  if (to == "string") {
    if (t != tcommon::ValueType::Str) v.SetStr(v.AsString());
    return;
  }
  const bool to_int = to == "int";
  switch (t) {
    case tcommon::ValueType::Str: {
      const std::string text(v.Str());
      std::string err;
      if (to_int) {
        int64_t n;
        if (ParseInt(text, &n, &err)) {
          v.SetInt(n);
        } else {
          logger.Debug("String could not be converted to int", {{"key", key}, {"value", text}, {"error", err}});
        }
      } else {
        double d;
        if (ParseDouble(text, &d, &err)) {
          v.SetDouble(d);
        } else {
          logger.Debug("String could not be converted to double", {{"key", key}, {"value", text}, {"error", err}});
        }
      }
      return;
    }
    case tcommon::ValueType::Int:
      if (!to_int) v.SetDouble(static_cast<double>(v.Int()));
      return;
    case tcommon::ValueType::Double:
      if (to_int) v.SetInt(Truncate(v.Double()));
      return;
    case tcommon::ValueType::Bool:
      if (to_int) {
        v.SetInt(v.Bool() ? 1 : 0);
      } else {
        v.SetDouble(v.Bool() ? 1.0 : 0.0);
      }
      return;
    default:
      logger.Debug("Unable to convert type", {{"key", key}, {"from", std::string(tcommon::String(t))}, {"to", to}});
  }
}

// Without the key, a string value or a match, nothing is written. The groups point into text,
// which must outlive the loop that writes them.
void Extract(const AttributeAction& a, const tcommon::Map& attrs) {
  auto [v, ok] = attrs.Get(a.key);
  if (!ok || v.Type() != tcommon::ValueType::Str) return;
  const std::string text(v.Str());  // the map may move as attributes are added
  const size_t n = a.attr_names.size();
  std::vector<re2::StringPiece> groups(n);
  if (!a.regex->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(n))) return;
  // PutStr replaces an existing attribute of that name. A group that took no part in the match has
  // a null data pointer and writes "".
  for (size_t g = 1; g < n; ++g) {
    attrs.PutStr(a.attr_names[g], groups[g].data() == nullptr ? std::string_view() : std::string_view(groups[g]));
  }
}

}  // namespace

// On failure, actions up to and including the faulty one are already lower-cased, later ones
// untouched.
Result<AttrProc> NewAttrProc(Settings* settings) {
  AttrProc out;
  for (size_t i = 0; i < settings->actions.size(); ++i) {
    ActionKeyValue& a = settings->actions[i];
    a.action = Lower(a.action);
    Result<AttributeAction> act = Validate(a, i);
    if (!act.ok()) return act.error();
    if (a.action == "hash") {
      if (Error err = tlslib::LoadCrypto()) return err;
    }
    out.actions_.push_back(std::move(act).value());
  }
  return out;
}

Error CheckActions(const std::vector<ActionKeyValue>& actions, const std::string& key) {
  for (size_t i = 0; i < actions.size(); ++i) {
    // The copy is needed because Validate expects a lower-cased action and the list is const.
    ActionKeyValue a = actions[i];
    a.action = Lower(a.action);
    Result<AttributeAction> act = Validate(a, i);
    if (!act.ok()) return cfgmap::AtField(key + "::" + std::to_string(i), act.error());
  }
  return {};
}

void AttrProc::Process(const Context& ctx, const Logger& logger, const tcommon::Map& attrs) const {
  for (const AttributeAction& a : actions_) {
    if (a.action == "insert" || a.action == "update" || a.action == "upsert") {
      // Without a source value the action is skipped, so an upsert leaves an existing attribute
      // alone.
      std::optional<tdata::Owned<tcommon::Value>> src = SourceValue(a, ctx, attrs);
      if (!src) continue;
      auto [target, present] = attrs.Get(a.key);
      if (present) {
        if (a.action != "insert") (*src)->CopyTo(target);
      } else if (a.action != "update") {
        (*src)->CopyTo(attrs.PutEmpty(a.key));
      }
    } else if (a.action == "delete") {
      (void)attrs.Remove(a.key);  // absent: nothing to do
      // The pattern tests names, not values, and comes on top of the removal by key.
      if (a.regex) {
        attrs.RemoveIf([&](std::string_view k, const tcommon::Value&) { return re2::RE2::PartialMatch(k, *a.regex); });
      }
    } else if (a.action == "hash") {
      // With key and pattern both set, a key that also matches is hashed twice, the second time
      // over the first digest's hex text.
      auto [v, present] = attrs.Get(a.key);
      if (present) HashValue(v);
      if (a.regex) {
        attrs.Range([&](std::string_view k, const tcommon::Value& val) {
          if (re2::RE2::PartialMatch(k, *a.regex)) HashValue(val);
          return true;
        });
      }
    } else if (a.action == "extract") {
      Extract(a, attrs);
    } else if (a.action == "convert") {
      auto [v, present] = attrs.Get(a.key);
      if (present) Convert(v, a.key, a.converted_type, logger);
    }
  }
}

}  // namespace quarnel::attraction
