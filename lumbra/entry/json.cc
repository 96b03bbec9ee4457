/*
 * Serializes values and whole entries as compact JSON appended to a caller's string. The entry
 * form writes its fields in a fixed order and hands body, attributes and resource to the value
 * form, which recurses through lists and maps. Map members are sorted by key, so equal maps give
 * equal text whatever their member order. An error ends the work at once and leaves the text
 * written so far in the string, so the caller must not use it as a document.
 */
#include "lumbra/entry/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/plain.h"
#include "lumbra/entry/timefmt.h"

namespace quarnel::entry {

namespace {

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  AppendJsonString(out, s, {.short_bf = false, .escape_html = escape_html, .escape_line_separators = true});
}

void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  // Comparing i + 2 with the size, rather than subtracting from the size, keeps data shorter than
  // two bytes from wrapping around.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. Without the unsigned
    // casts a byte of 0x80 or more could be sign-extended and spoil the bits above it.
    uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  // Zero, one or two bytes are left. The one byte "A" gives "QQ==" and the two bytes "AB" give
  // "QUI="; with none left neither branch runs and no padding is added.
  if (i + 1 == data.size()) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  out.push_back('"');
}

Error AppendFloat(std::string& out, double d) {
  // JSON has no form for NaN or infinity. The check comes before anything is appended for the
  // number.
  if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res;
  // Very small and very large numbers use an exponent: 5e-7 and 1e21 do, 0.5 does not. Zero is
  // excluded by name, as it would otherwise count as very small.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  // to_chars writes no terminating zero, so the end of the number is known only from res.ptr.
  out.append(buf, res.ptr);
  return {};
}

template <typename M>
Error AppendSortedMap(std::string& out, const M& m, const JsonOptions& opts) {
  // Collects pointers, so sorting neither copies the members nor reorders the map itself.
  std::vector<const std::remove_reference_t<decltype(*m.begin())>*> members;
  for (const auto& member : m) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* member : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, member->first, opts.escape_html);
    out.push_back(':');
    // Decided at compile time: a Map's members are values and recurse, while a StringMap's are
    // plain strings and cannot fail.
    if constexpr (std::is_same_v<M, Map>) {
      if (Error err = AppendJSON(out, member->second, opts)) return err;
    } else {
      AppendString(out, member->second, opts.escape_html);
    }
  }
  out.push_back('}');
  return {};
}

void AppendTime(std::string& out, const TimePoint& t) {
  out.push_back('"');
  out += FormatRFC3339Nano(Time{t, 0});
  out.push_back('"');
}

}  // namespace

Error AppendJSON(std::string& out, const Value& v, const JsonOptions& opts) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; return {};
    case K::String: AppendString(out, *v.AsString(), opts.escape_html); return {};
    case K::Bool: out += *v.If<bool>() ? "true" : "false"; return {};
    case K::Int: out += std::to_string(*v.If<int64_t>()); return {};
    case K::Int8: out += std::to_string(v.If<Int8>()->v); return {};
    case K::Int16: out += std::to_string(v.If<Int16>()->v); return {};
    case K::Int32: out += std::to_string(v.If<Int32>()->v); return {};
    case K::Int64: out += std::to_string(v.If<Int64>()->v); return {};
    case K::Uint: out += std::to_string(v.If<Uint>()->v); return {};
    case K::Uint8: out += std::to_string(v.If<Uint8>()->v); return {};
    case K::Uint16: out += std::to_string(v.If<Uint16>()->v); return {};
    case K::Uint32: out += std::to_string(v.If<Uint32>()->v); return {};
    case K::Uint64: out += std::to_string(v.If<Uint64>()->v); return {};
    case K::Float32: return AppendFloat(out, v.If<Float32>()->v);
    case K::Float64: return AppendFloat(out, *v.If<double>());
    case K::Bytes: AppendBase64(out, v.If<Bytes>()->data); return {};
    case K::Map: return AppendSortedMap(out, *v.AsMap(), opts);
    case K::StringMap: return AppendSortedMap(out, *v.If<StringMap>(), opts);
    // One such map at any depth makes the whole call fail, although FormatValue can print it.
    case K::AnyKeyMap: return Error::New("json: unsupported type: map[interface {}]interface {}");
    case K::List:
    case K::StringList:
    case K::IntList: {
      out.push_back('[');
      bool first = true;
      // Shared by the three list kinds; it holds first by reference, so the comma is left out only
      // before the first element.
      auto sep = [&] {
        if (!first) out.push_back(',');
        first = false;
      };
      if (const List* l = v.If<List>()) {
        for (const Value& m : *l) {
          sep();
          if (Error err = AppendJSON(out, m, opts)) return err;
        }
      } else if (const StringList* sl = v.If<StringList>()) {
        for (const auto& s : *sl) {
          sep();
          AppendString(out, s, opts.escape_html);
        }
      } else {
        for (int64_t i : *v.If<IntList>()) {
          sep();
          out += std::to_string(i);
        }
      }
      out.push_back(']');
      return {};
    }
    case K::Time:
      out.push_back('"');
      out += FormatRFC3339Nano(*v.If<Time>());
      out.push_back('"');
      return {};
  }
  // Every kind in the switch returns by itself; this line only gives the function a result on the
  // remaining path.
  return {};
}

Error AppendJSON(std::string& out, const Entry& e, const JsonOptions& opts) {
  out += "{\"observed_timestamp\":";
  AppendTime(out, e.observed_timestamp);
  out += ",\"timestamp\":";
  AppendTime(out, e.timestamp);
  out += ",\"body\":";
  if (Error err = AppendJSON(out, e.body, opts)) return err;
  // The null test must come first, since an absent map has nothing to ask for empty(). Absent and
  // empty maps are both left out, while the body is written even when null.
  if (e.Attributes() != nullptr && !e.Attributes()->empty()) {
    out += ",\"attributes\":";
    if (Error err = AppendJSON(out, e.attributes, opts)) return err;
  }
  if (e.Resource() != nullptr && !e.Resource()->empty()) {
    out += ",\"resource\":";
    if (Error err = AppendJSON(out, e.resource, opts)) return err;
  }
  if (!e.severity_text.empty()) {
    out += ",\"severity_text\":";
    AppendString(out, e.severity_text, opts.escape_html);
  }
  // The keys carry their own leading comma, which is right because timestamps and body have always
  // been written before them. The ids are written as base64 of their bytes, and empty ones are
  // skipped.
  const std::pair<const char*, const std::string*> ids[] = {
      {",\"span_id\":", &e.span_id}, {",\"trace_id\":", &e.trace_id}, {",\"trace_flags\":", &e.trace_flags}};
  for (auto [key, bytes] : ids) {
    if (bytes->empty()) continue;
    out += key;
    AppendBase64(out, *bytes);
  }
  // From here on the fields are written unconditionally, even for a severity of zero or an empty
  // scope name.
  out += ",\"severity\":";
  out += std::to_string(static_cast<int64_t>(e.severity));
  out += ",\"scope_name\":";
  AppendString(out, e.scope_name, opts.escape_html);
  out.push_back('}');
  return {};
}

}  // namespace quarnel::entry
