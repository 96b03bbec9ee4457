/*
 * Converts between BSON values and Extended JSON text. For output, WriteDocument and WriteValue
 * recurse into each other and append to one string, with Form choosing between relaxed, canonical
 * and plan output; OtherJSON handles the kinds that are kept as raw bytes. For input, Parser is a
 * recursive-descent reader with one shared position, and Unwrap turns wrapper objects such as
 * {"$oid": ...} back into values as soon as each is read. Both directions share the raw layouts of
 * OtherValue and the calendar arithmetic, so a change on one side needs its counterpart on the
 * other.
 */
#include "receiver/mongodbreceiver/ejson.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/utf8.h"

namespace quarnel::mongodbreceiver {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of a year and month lengths follow
  // one formula. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Integer division rounds toward zero, so negative years are shifted first to get the era below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The reverse steps of DaysFromCivil. Day 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306
  // and mp 10, which gives day 1, month 1 and, with one year added back for January and February,
  // 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void JSONString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  for (const char c : s) {
    // Compared as unsigned, because where char is signed the bytes of multi-byte UTF-8 would be
    // negative and pass for control characters. Such bytes are copied as they are.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", u);
      }
    } else if (html && (c == '<' || c == '>' || c == '&')) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string DoubleText(double x) {
  std::string t = fmt::format("{}", x);
  // Keeps a whole double distinguishable from an integer: 1 becomes "1.0", while 1e+20 has an
  // exponent already. The 'n' leaves nan and inf alone. Parser.Number relies on the point or
  // exponent to return a double.
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

// The spellings that Unwrap accepts under $numberDouble.
std::string NonFinite(double x) { return std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity"); }

// The relaxed form of the kinds kept opaque by the decoder.
void OtherJSON(std::string& out, const OtherValue& o, bool html) {
  // raw holds the BSON bytes of the value. A case that finds them too short, or lacking a
  // terminator, breaks out of the switch to the type-only form at the end instead of reading past
  // them.
  const std::string& raw = o.raw;
  switch (o.type) {
    case 0x05: {
      // Four length bytes and the subtype come before the data, so five bytes is the least that
      // can be read, with empty data.
      if (raw.size() < 5) break;
      out += "{\"$binary\":{\"base64\":\"";
      out += Base64Encode(std::string_view(raw).substr(5));
      out += fmt::format("\",\"subType\":\"{:02x}\"}}}}", static_cast<unsigned char>(raw[4]));
      return;
    }
    case 0x07: {
      out += "{\"$oid\":\"";
      for (const char c : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
      out += "\"}";
      return;
    }
    // Two NUL-terminated strings, pattern then options. If the second NUL is absent, find gives
    // npos and substr takes all that is left.
    case 0x0B: {
      const size_t nul = raw.find('\0');
      if (nul == std::string::npos) break;
      const std::string_view rest = std::string_view(raw).substr(nul + 1);
      out += "{\"$regularExpression\":{\"pattern\":";
      JSONString(out, std::string_view(raw).substr(0, nul), html);
      out += ",\"options\":";
      JSONString(out, rest.substr(0, rest.find('\0')), html);
      out += "}}";
      return;
    }
    case 0x0D:
    case 0x0E: {
      if (raw.size() < 5) break;
      out += o.type == 0x0D ? "{\"$code\":" : "{\"$symbol\":";
      // Skips the four length bytes and drops the closing NUL: 8 raw bytes hold 3 of text.
      JSONString(out, std::string_view(raw).substr(4, raw.size() - 5), html);
      out += "}";
      return;
    }
    case 0x06: out += "{\"$undefined\":true}"; return;
    case 0xFF: out += "{\"$minKey\":1}"; return;
    case 0x7F: out += "{\"$maxKey\":1}"; return;
    default: break;
  }
  // Reached by kinds without a case and by malformed bytes. Only the type is shown, so 0x13 gives
  // {"$type":"13"} and the content is lost.
  out += fmt::format("{{\"$type\":\"{:02x}\"}}", o.type);
}

// Relaxed writes plain numbers and readable dates. Canonical wraps numbers by type and gives dates
// in milliseconds. Plan is like relaxed but sorts keys, escapes HTML characters and writes whole
// doubles without ".0", so equal plans with differently ordered keys give the same text.
enum class Form { Relaxed, Canonical, Plan };

void WriteValue(std::string& out, const Value& v, int depth, Form form);

void WriteDocument(std::string& out, const Document& d, int depth, Form form) {
  // Bounds the recursion. Deeper content is replaced by a string, which keeps the output valid
  // JSON; the root is depth 0 and each nested value adds one.
  if (depth > kMaxDepth) {
    out += form == Form::Plan ? "\"?\"" : "\"...\"";
    return;
  }
  out.push_back('{');
  bool first = true;
  auto field = [&](const std::string& k, const Value& v) {
    if (!first) out.push_back(',');
    first = false;
    JSONString(out, k, form == Form::Plan);
    out.push_back(':');
    WriteValue(out, v, depth + 1, form);
  };
  if (form == Form::Plan) {
    // Sorted keys; of repeated keys the last value.
    std::map<std::string_view, const Value*> sorted;
    // The map borrows keys and values from d, which outlives it; assigning through [] lets a later
    // duplicate replace an earlier one.
    for (const auto& [k, v] : d.fields) sorted[k] = &v;
    for (const auto& [k, v] : sorted) field(std::string(k), *v);
  } else {
    // The other forms keep document order and repeated keys.
    for (const auto& [k, v] : d.fields) field(k, v);
  }
  out.push_back('}');
}

void WriteValue(std::string& out, const Value& v, int depth, Form form) {
  if (depth > kMaxDepth) {
    out += form == Form::Plan ? "\"?\"" : "\"...\"";
    return;
  }
  const bool canonical = form == Form::Canonical;
  const bool html = form == Form::Plan;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out += canonical ? fmt::format("{{\"$numberInt\":\"{}\"}}", x) : std::to_string(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Plain output loses the width: an int64 of 5 is written as 5, which Number reads back
          // as an int32. Canonical keeps it as $numberLong.
          out += canonical ? fmt::format("{{\"$numberLong\":\"{}\"}}", x) : std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for NaN or the infinities, so the wrapper is used in every form.
          if (!std::isfinite(x)) {
            out += fmt::format("{{\"$numberDouble\":\"{}\"}}", NonFinite(x));
          } else if (canonical) {
            out += fmt::format("{{\"$numberDouble\":\"{}\"}}", DoubleText(x));
          } else {
            out += form == Form::Plan ? fmt::format("{}", x) : DoubleText(x);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          JSONString(out, x, html);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          int64_t y = 0;
          unsigned m = 0, d = 0;
          const int64_t ms = x.millis;
          // Days since the epoch, rounded down (no negation: the wire may
          // give the lowest int64).
          const int64_t days = ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
          CivilFromDays(days, y, m, d);
          // Dates outside the years 1970 to 9999 are given in milliseconds even in relaxed form,
          // which keeps the year at four digits.
          if (canonical || y < 1970 || y > 9999) {
            out += fmt::format("{{\"$date\":{{\"$numberLong\":\"{}\"}}}}", ms);
          } else {
            // Never negative, as days was rounded down. For ms 90123004, days is 1 and rest
            // 3723004, giving 1970-01-02T01:02:03.004Z.
            const int64_t rest = ms - days * 86400000;
            out += fmt::format("{{\"$date\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\"}}", y, m, d, rest / 3600000,
                               rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
          }
        } else if constexpr (std::is_same_v<T, BsonTimestamp>) {
          out += fmt::format("{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}", x.t, x.i);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Document>>) {
          // Passes the same depth, since WriteDocument adds the level for its fields; the array
          // below adds it for its items.
          WriteDocument(out, *x, depth, form);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Array>>) {
          out.push_back('[');
          for (size_t i = 0; i < x->items.size(); ++i) {
            if (i > 0) out.push_back(',');
            WriteValue(out, x->items[i], depth + 1, form);
          }
          out.push_back(']');
        } else {
          OtherJSON(out, x, html);
        }
      },
      v.v);
}

// JSON text into values, every object an ordered document; the wrappers of
// Extended JSON become their values below the top level.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // The position is where reading stopped, which may lie just past the offending character.
  Error Fail(std::string_view why) const { return Errorf("invalid extended JSON: {} at byte {}", why, pos_); }

  Result<Document> Top() {
    Space();
    // Calls Object directly rather than Any, so the outermost object is not unwrapped: {"$oid":
    // "..."} at the top stays a document with that key.
    if (pos_ >= in_.size() || in_[pos_] != '{') return Fail("expected an object");
    Document doc;
    if (Error err = Object(doc, 1)) return err;
    Space();
    // Only white space may follow the object, so two objects in a row are refused.
    if (pos_ != in_.size()) return Fail("text after the value");
    return doc;
  }

 private:
  void Space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the position only on a match, so Any can try one word after another. What follows is
  // left to the caller: "truex" matches and then fails on the 'x'.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Error Object(Document& doc, int depth) {
    // The top object is level 1 and each nested object or array costs one more, which bounds the
    // call stack for hostile nesting as well as for ordinary documents.
    if (depth > kMaxDepth) return Fail("nesting too deep");
    ++pos_;  // '{'
    Space();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      Space();
      std::string key;
      // Also catches a trailing comma, as '}' is not a key.
      if (pos_ >= in_.size() || in_[pos_] != '"') return Fail("expected a key");
      if (Error err = String(key)) return err;
      Space();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      Value v;
      if (Error err = Any(v, depth)) return err;
      // Appended without looking for an equal key, so order and duplicates survive.
      doc.fields.emplace_back(std::move(key), std::move(v));
      Space();
      if (pos_ >= in_.size()) return Fail("unterminated object");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Fail("expected ',' or '}'");
    }
  }

  Error Any(Value& out, int depth) {
    Space();
    if (pos_ >= in_.size()) return Fail("unexpected end");
    const char c = in_[pos_];
    if (c == '{') {
      Document d;
      if (Error err = Object(d, depth + 1)) return err;
      // Members were parsed, and so unwrapped, before the object around them; Unwrap therefore
      // sees inner wrappers as finished values.
      out = Unwrap(std::move(d));
      return {};
    }
    if (c == '[') {
      // The same limit that Object checks on entry, tested here because arrays have no function of
      // their own.
      if (depth + 1 > kMaxDepth) return Fail("nesting too deep");
      ++pos_;
      std::vector<Value> items;
      Space();
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        out = Value::Arr(std::move(items));
        return {};
      }
      while (true) {
        Value item;
        if (Error err = Any(item, depth + 1)) return err;
        items.push_back(std::move(item));
        Space();
        if (pos_ >= in_.size()) return Fail("unterminated array");
        if (in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (in_[pos_] == ']') {
          ++pos_;
          break;
        }
        return Fail("expected ',' or ']'");
      }
      out = Value::Arr(std::move(items));
      return {};
    }
    if (c == '"') {
      std::string s;
      if (Error err = String(s)) return err;
      out = Value::Text(std::move(s));
      return {};
    }
    if (Literal("true")) {
      out = Value::Bool(true);
      return {};
    }
    if (Literal("false")) {
      out = Value::Bool(false);
      return {};
    }
    if (Literal("null")) {
      out = Value{};
      return {};
    }
    // Whatever matched nothing above ends here, so a stray character, or the ']' after a trailing
    // comma, is reported by Number as unexpected.
    return Number(out);
  }

  Error Number(Value& out) {
    const size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    // At least one digit is needed before a point, so "-" and ".5" are refused.
    if (pos_ == digits) return Fail("unexpected character");
    bool integral = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      const size_t frac = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return Fail("bad number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      const size_t exp = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return Fail("bad number");
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (integral) {
      // Takes the narrowest type: 2147483647 is an int32, 2147483648 an int64. An integer beyond
      // int64 is not an error but goes on to be read as a double.
      int64_t i = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && p == text.data() + text.size()) {
        out = i >= INT32_MIN && i <= INT32_MAX ? Value::Int32(static_cast<int32_t>(i)) : Value::Int64(i);
        return {};
      }
    }
    double d = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return Fail("bad number");
    (void)p;
    out = Value::Double(d);
    return {};
  }

  bool Hex4(uint32_t& cp) {
    // pos_ is never beyond the end, so the subtraction cannot wrap.
    if (in_.size() - pos_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      // On a bad digit the position has already moved and cp is partly filled; a caller that wants
      // to go on must restore the position itself.
      const char h = in_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  Error String(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      if (pos_ >= in_.size()) return Fail("unterminated string");
      const char c = in_[pos_++];
      if (c == '"') return {};
      // Raw control characters must be escaped in JSON; the unsigned cast keeps UTF-8 bytes from
      // being taken for them.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return Fail("unterminated string");
      const char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Fail("bad \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            uint32_t lo = 0;
            if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = back;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          AppendUtf8(out, cp);
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  // The value an Extended JSON wrapper stands for; any other object, or a
  // wrapper of the wrong shape, stays a document.
  static Value Unwrap(Document d) {
    // Only the first key is looked at, and the empty-key test must come before its first character
    // is read.
    if (d.fields.empty() || d.fields[0].first.empty() || d.fields[0].first[0] != '$') return Value::Doc(std::move(d));
    // These references and pointers point into d, so d may be moved only in a return statement,
    // after their last use.
    const std::string& key = d.fields[0].first;
    const Value& v = d.fields[0].second;
    const std::string* text = v.AsText();
    const Document* inner = v.AsDocument();
    // Wrappers have exactly one key. A second key, an unknown one or a value that fails its check
    // falls through to the document at the end, with nothing lost and no error. $code, $symbol,
    // $undefined and $type, which OtherJSON writes, have no branch and stay documents too.
    if (d.fields.size() == 1) {
      if (key == "$numberInt" && text != nullptr) {
        int32_t i = 0;
        const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), i);
        // The pointer must reach the end as well, otherwise "12x" would pass as 12.
        if (ec == std::errc() && p == text->data() + text->size()) return Value::Int32(i);
      } else if (key == "$numberLong" && text != nullptr) {
        int64_t i = 0;
        const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), i);
        if (ec == std::errc() && p == text->data() + text->size()) return Value::Int64(i);
      } else if (key == "$numberDouble" && text != nullptr) {
        if (*text == "NaN") return Value::Double(std::nan(""));
        if (*text == "Infinity") return Value::Double(HUGE_VAL);
        if (*text == "-Infinity") return Value::Double(-HUGE_VAL);
        double x = 0;
        const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), x);
        if (ec == std::errc() && p == text->data() + text->size()) return Value::Double(x);
      } else if (key == "$oid" && text != nullptr && text->size() == 24) {
        std::string raw;
        // Two hex digits make one byte, 12 in all. A pair like "0g" stops after one digit and
        // leaves the document as it was.
        for (size_t i = 0; i < 24; i += 2) {
          unsigned byte = 0;
          const auto [p, ec] = std::from_chars(text->data() + i, text->data() + i + 2, byte, 16);
          if (ec != std::errc() || p != text->data() + i + 2) return Value::Doc(std::move(d));
          raw.push_back(static_cast<char>(byte));
        }
        return Value{OtherValue{0x07, std::move(raw)}};
      } else if (key == "$date") {
        int64_t ms = 0;
        if (text != nullptr && ParseRFC3339Millis(*text, ms)) return Value{DateTime{ms}};
        if (inner != nullptr && inner->fields.size() == 1 && inner->fields[0].first == "$numberLong") {
          const std::string* t = inner->fields[0].second.AsText();
          if (t != nullptr) {
            const auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
            if (ec == std::errc() && p == t->data() + t->size()) return Value{DateTime{ms}};
          }
        }
        // Serves both a plain number and {"$date":{"$numberLong":"5"}}, whose inner wrapper has
        // already become the int64 5.
        if (const auto* i = std::get_if<int32_t>(&v.v)) return Value{DateTime{*i}};
        if (const auto* i = std::get_if<int64_t>(&v.v)) return Value{DateTime{*i}};
      } else if (key == "$binary" && inner != nullptr) {
        const Value* b64 = inner->Find("base64");
        const Value* sub = inner->Find("subType");
        // At most two hex digits, so the subtype fits in the one byte it gets below.
        if (b64 != nullptr && sub != nullptr && b64->AsText() != nullptr && sub->AsText() != nullptr &&
            !sub->AsText()->empty() && sub->AsText()->size() <= 2) {
          unsigned st = 0;
          const std::string& s = *sub->AsText();
          const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), st, 16);
          std::optional<std::string> bytes = Base64Decode(*b64->AsText());
          if (ec == std::errc() && p == s.data() + s.size() && bytes) {
            // Rebuilds the layout that OtherJSON expects: four length bytes, the subtype, then the
            // data.
            std::string raw(4, '\0');
            const auto n = static_cast<int32_t>(bytes->size());
            std::memcpy(raw.data(), &n, 4);
            raw.push_back(static_cast<char>(st));
            raw += *bytes;
            return Value{OtherValue{0x05, std::move(raw)}};
          }
        }
      } else if (key == "$timestamp" && inner != nullptr) {
        const Value* t = inner->Find("t");
        const Value* i = inner->Find("i");
        // Accepts both integer widths, because Number gives an int64 for the upper half of the
        // unsigned range: 4000000000 is more than an int32 holds.
        auto u32 = [](const Value* x, uint32_t& o) {
          int64_t n = 0;
          if (x == nullptr) return false;
          if (const auto* a = std::get_if<int32_t>(&x->v)) n = *a;
          else if (const auto* b = std::get_if<int64_t>(&x->v)) n = *b;
          else return false;
          if (n < 0 || n > UINT32_MAX) return false;
          o = static_cast<uint32_t>(n);
          return true;
        };
        BsonTimestamp ts;
        if (u32(t, ts.t) && u32(i, ts.i)) return Value{ts};
      } else if (key == "$regularExpression" && inner != nullptr) {
        const Value* pat = inner->Find("pattern");
        const Value* opt = inner->Find("options");
        if (pat != nullptr && opt != nullptr && pat->AsText() != nullptr && opt->AsText() != nullptr &&
            pat->AsText()->find('\0') == std::string::npos && opt->AsText()->find('\0') == std::string::npos) {
          std::string raw = *pat->AsText();
          raw.push_back('\0');
          raw += *opt->AsText();
          raw.push_back('\0');
          return Value{OtherValue{0x0B, std::move(raw)}};
        }
      } else if (key == "$minKey") {
        // The wrapper's value is ignored, so {"$minKey": 0} is accepted as well.
        return Value{OtherValue{0xFF, {}}};
      } else if (key == "$maxKey") {
        return Value{OtherValue{0x7F, {}}};
      }
    }
    return Value::Doc(std::move(d));
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Reads exactly n digits and checks the length first, so callers may ask beyond the end. The
// output may be partly filled on failure.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (s.size() < at + n) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Document> ParseExtendedJSON(std::string_view json) { return Parser(json).Top(); }

std::string ToJSON(const Value& v) {
  std::string out;
  WriteValue(out, v, 0, Form::Relaxed);
  return out;
}

std::string ToJSON(const Document& d) {
  std::string out;
  WriteDocument(out, d, 0, Form::Relaxed);
  return out;
}

std::string CanonicalJSON(const Value& v) {
  std::string out;
  WriteValue(out, v, 0, Form::Canonical);
  return out;
}

// The form with sorted keys; the same value in another key order gives the same text.
std::string PlanJSON(const Value& v) {
  std::string out;
  WriteValue(out, v, 0, Form::Plan);
  return out;
}

bool ParseRFC3339Millis(std::string_view s, int64_t& millis) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes before s[4] is read. Twenty characters is the shortest form, as in
  // 2024-01-02T03:04:05Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29 in any year, and the leap test below removes it where needed. A
  // leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  size_t at = 19;
  int64_t frac_ms = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    int64_t scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // The scale goes 100, 10, 1 and then 0, so digits after the third are read but add nothing:
      // .1239 is 123 ms.
      frac_ms += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return false;
  }
  int64_t offset_s = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, at + 1, 2, oh) || s.size() < at + 6 || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return false;
    }
    // The offset is how far local time is ahead of UTC, hence the subtraction at the end:
    // 01:00:00.5+01:00 on 1970-01-01 is 3600 - 3600 seconds plus 500, so 500 ms.
    offset_s = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return false;
  }
  if (at != s.size()) return false;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fraction is added after scaling, which holds before 1970 too: 1969-12-31T23:59:59.5Z is
  // -1000 + 500. millis is written only here, so a failed call leaves the caller's value alone.
  millis = ((days * 86400 + h * 3600 + mi * 60 + sec) - offset_s) * 1000 + frac_ms;
  return true;
}

}  // namespace quarnel::mongodbreceiver
