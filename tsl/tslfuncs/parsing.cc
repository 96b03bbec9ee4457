/*
 * Turns text into values: JSON, key-value pairs, CSV rows, integers, URLs and user agents; it also
 * writes a map back as key-value text. JSON passes through a reader kept per thread, which makes a
 * padded copy, parses it into a tree and lets the fill functions walk that tree into a new map or
 * slice; a refused number sends the same copy through a second, on-demand reader. Key-value and
 * CSV calls take options that are checked beforehand, and their results go through a plain map.
 * Bad input comes back as an error value, without a partial result.
 */
#include "tsl/tslfuncs/parsing.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "internal/base/kept.h"
#include "internal/base/utf8.h"
#include "internal/coreinternal/parseutils/parseutils.h"
#include "tsl/tslfuncs/internal/useragent/useragent.h"
#include "tsl/tslfuncs/parse_limits.h"

namespace quarnel::tsl::tslfuncs::parsefuncs {

namespace {

// ---- JSON

Error JsonError(simdjson::error_code code) {
  // The reader's own depth limit and the checks in the fill functions report the same error, so a
  // caller sees one message whichever of them stops the document.
  if (code == simdjson::DEPTH_ERROR) return DepthError();
  return Errorf("json: {}", simdjson::error_message(code));
}

// One reader and one padded copy of the text per thread, reused by every
// call; one grown for a large text is given back after it.
struct JsonReader {
  simdjson::dom::parser dom{simdjson::SIMDJSON_MAXSIZE_BYTES};
  simdjson::ondemand::parser stream{simdjson::SIMDJSON_MAXSIZE_BYTES};
  // Holds the text being parsed. The on-demand reader reads from it during the whole walk, so it
  // must not change before the walk ends.
  std::string buffer;
  JsonReader() {
    // Deeper documents fail in the reader, before any walk. A failed
    // allocation shows as the reader's error on first use.
    [[maybe_unused]] simdjson::error_code err = dom.allocate(4096, kMaxValueDepth + 1);
    [[maybe_unused]] simdjson::error_code stream_err = stream.allocate(4096, kMaxValueDepth + 1);
  }
  // simdjson may read a little past the end of its input, so the buffer is longer than the text
  // while the returned view covers the text alone. The view is good until the next call, which may
  // move the buffer.
  std::string_view Pad(std::string_view text) {
    buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer.data(), text.data(), text.size());
    return {buffer.data(), text.size()};
  }
  // The largest of the three capacities, not their sum, so one large part is enough to make the
  // reader count as large.
  size_t KeptRoom() const { return std::max({dom.capacity(), stream.capacity(), buffer.capacity()}); }
};

Kept<JsonReader>& ThreadJsonReader() {
  // Being local to the thread, the reader needs no lock.
  thread_local Kept<JsonReader> reader;
  return reader;
}

Result<Val> ParseJSONWith(JsonReader& r, std::string_view text);

// Calls FillMap and FillSlice and is called by them. The depth passed is that of the container
// holding the value; it grows by one on entering an object or array, and a top-level container has
// depth 1.
Error FillValue(simdjson::dom::element el, tcommon::Value out, int depth);

// Objects of more keys than this find repeated keys through a hash index;
// smaller ones by looking at the keys so far.
constexpr size_t kIndexedObject = 16;

// The members in the order read, appended without the map's own search
// (which would make an object of n keys cost n² comparisons); a repeated
// key writes the slot of its first occurrence, so the last value wins.
Error FillMap(simdjson::dom::object obj, tcommon::Map out, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  // Counts repeated keys too, and simdjson stops this count at a fixed maximum for huge objects.
  // That does no harm, since it serves just as a capacity hint and to choose the kind of lookup.
  const size_t n = obj.size();
  out.EnsureCapacity(static_cast<int>(std::min<size_t>(n, std::numeric_limits<int>::max())));
  tcommon::Map::List* list = out.GetOrig();
  tdata::State* state = out.GetState();
  // The views point at key text held by the parser, which stays valid until its next parse, so no
  // key is copied for the index.
  std::unordered_map<std::string_view, size_t> index;
  if (n > kIndexedObject) index.reserve(n);
  // For {"a":1,"b":2,"a":3}, a takes slot 0 and b slot 1; the third member finds slot 0 again, and
  // the result is a=3, b=2 in that order.
  for (auto [key, value] : obj) {
    std::optional<size_t> at;
    if (n > kIndexedObject) {
      // The current list size is the slot a new key is about to get, so it has to be taken before
      // the append below.
      auto [it, fresh] = index.try_emplace(key, list->size());
      if (!fresh) at = it->second;
    } else {
      for (size_t i = 0; i < list->size(); ++i) {
        if (std::string_view((*list)[i].Key) == key) at = i;
      }
    }
    if (!at) {
      tdata::KeyValue& kv = list->emplace_back(&state->GetArena());
      list->Touch();
      kv.Key.Assign(key, &state->GetArena());
      // A position is kept, not a pointer, because a later append may move the entries.
      at = list->size() - 1;
    }
    if (Error err = FillValue(value, tcommon::NewValueWrapper(&(*list)[*at].Value, state), depth)) return err;
  }
  return {};
}

Error FillSlice(simdjson::dom::array arr, tcommon::Slice out, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  // The capacity argument is an int, so the size is capped first to keep the cast from
  // overflowing.
  out.EnsureCapacity(static_cast<int>(std::min<size_t>(arr.size(), std::numeric_limits<int>::max())));
  for (simdjson::dom::element item : arr) {
    if (Error err = FillValue(item, out.AppendEmpty(), depth)) return err;
  }
  return {};
}

Error FillValue(simdjson::dom::element el, tcommon::Value out, int depth) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    // The container is set empty before filling, so a repeated key replaces the earlier object and
    // does not merge with it: {"a":{"x":1},"a":{"y":2}} leaves just y under a. The unchecked
    // getters rely on the type tested by the switch.
    case element_type::OBJECT: return FillMap(el.get_object().value_unsafe(), out.SetEmptyMap(), depth + 1);
    case element_type::ARRAY: return FillSlice(el.get_array().value_unsafe(), out.SetEmptySlice(), depth + 1);
    case element_type::STRING: out.SetStr(el.get_string().value_unsafe()); return {};
    // Integers become doubles like other numbers, so beyond 2^53 they may be rounded:
    // 9007199254740993 is stored as 9007199254740992.
    case element_type::INT64: out.SetDouble(static_cast<double>(el.get_int64().value_unsafe())); return {};
    case element_type::UINT64: out.SetDouble(static_cast<double>(el.get_uint64().value_unsafe())); return {};
    case element_type::DOUBLE: out.SetDouble(el.get_double().value_unsafe()); return {};
    case element_type::BOOL: out.SetBool(el.get_bool().value_unsafe()); return {};
    case element_type::NULL_VALUE:
      // A repeated key may have given the slot a value already.
      if (out.Type() != tcommon::ValueType::Empty) (void)out.FromRaw(Plain());
      return {};
  }
  return JsonError(simdjson::INCORRECT_TYPE);
}

// The same fill over the on-demand reader, which reads every number as a
// double, integers beyond 64 bits included (the document reader refuses
// those): documents that hold one are read again this way.
namespace od = simdjson::ondemand;

Error FillOdValue(od::value v, tcommon::Value out, int depth);

Error FillOdMap(od::object obj, tcommon::Map out, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  tcommon::Map::List* list = out.GetOrig();
  tdata::State* state = out.GetState();
  // The on-demand object does not know its member count before it is walked, so this index is used
  // at any size. It owns copies of the keys.
  std::unordered_map<std::string, size_t> index;
  for (auto field : obj) {
    std::string_view key;
    // The on-demand reader moves forward through the text, so the key must be read before its
    // value, and once.
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    auto [it, fresh] = index.try_emplace(std::string(key), list->size());
    if (fresh) {
      tdata::KeyValue& kv = list->emplace_back(&state->GetArena());
      list->Touch();
      kv.Key.Assign(key, &state->GetArena());
    }
    od::value v;
    // This reader finds faults in the text as it goes, not up front, so each step can fail halfway
    // through a document. The caller then drops the partly filled map.
    if (auto err = field.value().get(v)) return JsonError(err);
    if (Error err = FillOdValue(v, tcommon::NewValueWrapper(&(*list)[it->second].Value, state), depth)) return err;
  }
  return {};
}

Error FillOdSlice(od::array arr, tcommon::Slice out, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return JsonError(err);
    // The element is appended before its value is read; after a failure it stays behind empty, in
    // a slice that is then discarded.
    if (Error err = FillOdValue(v, out.AppendEmpty(), depth)) return err;
  }
  return {};
}

Error FillOdValue(od::value v, tcommon::Value out, int depth) {
  od::json_type type;
  // The type is judged from the first character alone, so the getters in the cases below still
  // have to check the value and may fail.
  if (auto err = v.type().get(type)) return JsonError(err);
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return JsonError(err);
      return FillOdMap(obj, out.SetEmptyMap(), depth + 1);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return JsonError(err);
      return FillOdSlice(arr, out.SetEmptySlice(), depth + 1);
    }
    case od::json_type::string: {
      std::string_view str;
      if (auto err = v.get_string().get(str)) return JsonError(err);
      out.SetStr(str);
      return {};
    }
    case od::json_type::number: {
      double d = 0;
      // Accepts integers beyond 64 bits: 18446744073709551616, which is 2^64, is exactly
      // representable as a double.
      if (auto err = v.get_double().get(d)) return JsonError(err);
      out.SetDouble(d);
      return {};
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return JsonError(err);
      out.SetBool(b);
      return {};
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return JsonError(err);
      // A token that merely begins like null must not pass as one.
      if (!is_null) return JsonError(simdjson::INCORRECT_TYPE);
      if (out.Type() != tcommon::ValueType::Empty) (void)out.FromRaw(Plain());
      return {};
    }
  }
  return JsonError(simdjson::INCORRECT_TYPE);
}

// These four are the white space that JSON allows; isspace would also accept a form feed or a
// vertical tab.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether nothing but white space follows the object or array that the
// text begins with (brackets matched outside strings): the on-demand
// reader stops after the first value.
bool OnlySpaceAfterFirstValue(std::string_view text) {
  // For {"a":1} x the closing brace brings the depth back to 0 and ends the first loop; the second
  // loop then meets x and the answer is false. Text whose first value is not closed runs off the
  // end and gives true, which leaves the verdict to the reader.
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Both kinds of bracket share one counter. A mismatched pair is not noticed here; that is
      // for the reader to refuse.
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      break;
    }
  }
  // The first loop stopped on the closing bracket, so the scan starts one past it.
  for (++i; i < text.size(); ++i) {
    if (!IsJsonSpace(text[i])) return false;
  }
  return true;
}

// A document with a number the document reader refused, read on demand.
Result<Val> ParseJSONOnDemand(JsonReader& r, std::string_view padded) {
  // Has to come first: the walk below would return the first value and not see trailing text.
  if (!OnlySpaceAfterFirstValue(padded)) return JsonError(simdjson::TAPE_ERROR);
  od::document doc;
  // The full buffer size is passed along with the text length, so the reader can tell that the
  // padding is there. The view must therefore be the one r.Pad returned.
  if (auto err = r.stream.iterate(padded.data(), padded.size(), r.buffer.size()).get(doc)) return JsonError(err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return JsonError(err);
  if (type == od::json_type::object) {
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return JsonError(err);
    tdata::Owned<tcommon::Map> m = tcommon::NewMap();
    if (Error err = FillOdMap(obj, *m, 1)) return err;
    return Val::OwnedPMap(std::move(m));
  }
  if (type == od::json_type::array) {
    od::array arr;
    if (auto err = doc.get_array().get(arr)) return JsonError(err);
    tdata::Owned<tcommon::Slice> sl = tcommon::NewSlice();
    if (Error err = FillOdSlice(arr, *sl, 1)) return err;
    return Val::OwnedPSlice(std::move(sl));
  }
  // Top-level scalars are refused, with the same wording as in ParseJSONWith.
  return Errorf("could not convert parsed value of type {} to JSON object", type == od::json_type::string    ? "string"
                                                                            : type == od::json_type::boolean ? "bool"
                                                                            : type == od::json_type::null    ? "<nil>"
                                                                                                          : "float64");
}

// The name %T gives the decoded kind of a top-level scalar.
std::string_view ScalarTypeName(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "<nil>";
    // Integers are named float64 too, because FillValue stores them as doubles. Objects and arrays
    // do not get here, as the caller handles them first.
    default: return "float64";
  }
}

// ---- key-value text

std::string EscapeKeyValueText(std::string_view s, const KeyValueDelimiters& d) {
  // With = between key and value and a space between pairs, the text say "hi" first gets a
  // backslash before both quotes and is then wrapped in quotes because it contains a space. Text
  // without quotes or delimiters comes back unchanged.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  if (out.find(d.delimiter) != std::string::npos || out.find(d.pair_delimiter) != std::string::npos) {
    return "\"" + out + "\"";
  }
  return out;
}

// ---- CSV

// The one code point of a delimiter, or nullopt when it has another count.
std::optional<char32_t> SingleCodePoint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Plain char may be signed, so bytes are converted before they are shifted and compared.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The leading byte gives the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0
  // gives 4. A byte that starts no sequence counts as 1. Text of another length, such as "ab", is
  // refused next.
  size_t len = b(0) < 0x80 ? 1 : (b(0) >> 5) == 0x6 ? 2 : (b(0) >> 4) == 0xE ? 3 : (b(0) >> 3) == 0x1E ? 4 : 1;
  if (len != s.size()) return std::nullopt;
  // A byte that starts no UTF-8 sequence is one character, the replacement
  // character, as text decoders read it.
  if (len == 1) return b(0) < 0x80 ? char32_t(b(0)) : char32_t(0xFFFD);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;  // invalid UTF-8 counts as several characters
  }
  // The mask strips the length bits from the first byte. For the bytes C3 A9 it is 0x1F, which
  // leaves 3; shifting by 6 and adding 0x29 gives 0xE9.
  char32_t c = b(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3F);
  return c;
}

std::string Utf8(char32_t c) {
  std::string out;
  AppendUtf8(out, c);
  return out;
}

// Every piece between occurrences of sep, empty ones kept.
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at 0 without consuming anything and loop forever; the callers
  // pass one encoded character. "a,,b" gives a, an empty piece and b, and empty text gives a
  // single empty piece.
  for (size_t at; (at = s.find(sep)) != std::string_view::npos;) {
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

Result<Val> NewMapOf(const Plain::Map& raw) {
  tdata::Owned<tcommon::Map> m = tcommon::NewMap();
  if (Error err = m->FromRaw(raw)) return err;
  return Val::OwnedPMap(std::move(m));
}

// ---- integers

// The integer reader's errors name the function and quote the text.
Error IntError(std::string_view text, std::string_view what) {
  // ParseInt passes the text as it was given, sign and prefix included, so the message quotes what
  // the user wrote.
  return Errorf("strconv.ParseInt: parsing {}: {}", Quote(text), what);
}

// Setting this bit lowers ASCII letters. Other characters may change too, but none of them lands
// between a and z, so a range test on the result is still right.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // Remembers what came last: ^ for the start, 0 for a digit or a base prefix, _ for an underscore
  // and ! for anything else. "0x_1F" passes because the prefix counts as a digit, while "_1",
  // "1__2" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ---- URLs and user agents

Val FromPlain(const Plain& p) {
  if (p.IsString()) return Val::Str(p.AsString());
  if (p.IsSigned()) return Val::Int(p.AsInt());
  if (p.IsUnsigned()) return Val::Int(static_cast<int64_t>(p.AsUint()));
  if (p.IsFloat()) return Val::Float(p.AsFloat());
  if (p.kind() == Plain::Kind::Bool) return Val::Bool(p.AsBool());
  if (p.IsList()) {
    ValList l;
    l.reserve(p.AsList().size());
    for (const Plain& e : p.AsList()) l.push_back(FromPlain(e));
    return Val::OfList(std::move(l));
  }
  if (p.IsMap()) {
    ValMap m;
    for (const auto& [k, v] : p.AsMap()) m.emplace(k, FromPlain(v));
    return Val::OfMap(std::move(m));
  }
  // A kind not tested above, null among them, becomes a default Val.
  return Val();
}

// Texts longer than this are parsed but not kept in the result cache: the
// cache holds a bounded number of texts, and would otherwise hold that many
// of any size.
constexpr size_t kMaxCachedUserAgent = 4096;

class CachingUserAgentParser final : public UserAgentParser {
 public:
  Val Parse(std::string_view text) const override {
    // A text of exactly 4096 bytes still goes through the cache; from 4097 on it is parsed afresh
    // on each call.
    useragent::Result r = text.size() > kMaxCachedUserAgent ? useragent::Parse(text) : cache_.Parse(text);
    ValMap m;
    m.emplace("user_agent.name", Val::Str(r.agent.family));
    m.emplace("user_agent.original", Val::Str(text));
    m.emplace("user_agent.version", Val::Str(useragent::VersionText(r.agent)));
    // The two system entries are left out when unknown, whereas the three user_agent entries are
    // present even if their text is empty.
    if (!r.os.family.empty()) m.emplace("os.name", Val::Str(r.os.family));
    if (std::string v = useragent::VersionText(r.os); !v.empty()) m.emplace("os.version", Val::Str(std::move(v)));
    return Val::OfMap(std::move(m));
  }
  size_t Cached() const override { return cache_.CachedForTests(); }

 private:
  // Mutable because Parse is const yet may add to the cache. This class puts no lock of its own
  // around it.
  mutable useragent::Parser cache_;
};

}  // namespace

Result<Val> ParseJSON(const Text& text) {
  // The reader stays taken until the return, so the buffer and tree that the fill functions read
  // from last for the whole walk.
  auto r = ThreadJsonReader().Take();
  return ParseJSONWith(*r, text.View());
}

// Reports on the calling thread's reader alone.
size_t JsonReaderCapacity() { return ThreadJsonReader().Peek().KeptRoom(); }

namespace {

Result<Val> ParseJSONWith(JsonReader& r, std::string_view text) {
  std::string_view padded = r.Pad(text);
  simdjson::dom::element root;
  // The last argument tells the parser that the text is already padded, so it does not make
  // another copy.
  if (auto err = r.dom.parse(padded.data(), padded.size(), false).get(root)) {
    // Number refusals in general take this route, so the whole text is read a second time from the
    // same buffer, and the on-demand walk decides whether the number is acceptable.
    if (err == simdjson::NUMBER_ERROR) return ParseJSONOnDemand(r, padded);
    return JsonError(err);
  }
  using simdjson::dom::element_type;
  switch (root.type()) {
    case element_type::OBJECT: {
      tdata::Owned<tcommon::Map> m = tcommon::NewMap();
      if (Error err = FillMap(root.get_object().value_unsafe(), *m, 1)) return err;
      return Val::OwnedPMap(std::move(m));
    }
    case element_type::ARRAY: {
      tdata::Owned<tcommon::Slice> s = tcommon::NewSlice();
      if (Error err = FillSlice(root.get_array().value_unsafe(), *s, 1)) return err;
      return Val::OwnedPSlice(std::move(s));
    }
    // A bare 42 is valid JSON but gives an error naming float64, since the result has to be a map
    // or a list.
    default: return Errorf("could not convert parsed value of type {} to JSON object", ScalarTypeName(root.type()));
  }
}

}  // namespace

Result<KeyValueDelimiters> NewKeyValueDelimiters(const std::optional<std::string>& delimiter,
                                                 const std::optional<std::string>& pair_delimiter) {
  KeyValueDelimiters d;
  if (delimiter) {
    // An empty delimiter is found in any text, so there would be no sensible place to split, and
    // EscapeKeyValueText would put quotes around everything.
    if (delimiter->empty()) return Error::New("delimiter cannot be set to an empty string");
    d.delimiter = *delimiter;
  }
  if (pair_delimiter) {
    if (pair_delimiter->empty()) return Error::New("pair delimiter cannot be set to an empty string");
    d.pair_delimiter = *pair_delimiter;
  }
  // Compared after both settings are applied, so a given delimiter that equals the other one's
  // default is refused as well.
  if (d.pair_delimiter == d.delimiter) {
    return Errorf("pair delimiter {} cannot be equal to delimiter {}", Quote(d.pair_delimiter), Quote(d.delimiter));
  }
  return d;
}

Result<Val> ParseKeyValue(const KeyValueDelimiters& d, std::string_view text) {
  if (text.empty()) return Error::New("cannot parse from empty target");
  Result<std::vector<std::string>> pairs = parseutils::SplitString(text, d.pair_delimiter);
  if (!pairs.ok()) return Errorf("splitting source {} into pairs failed: {}", Quote(text), pairs.error());
  auto [m, err] = parseutils::ParseKeyValuePairs(*pairs, d.delimiter);
  // The error is checked before the map is used, and it is passed on with a prefix that names the
  // failed step.
  if (err) return Errorf("failed to split pairs into key-values: {}", err);
  return NewMapOf(m);
}

Result<Val> ToKeyValueString(const KeyValueDelimiters& d, bool sort, const tcommon::Map& m) {
  // The keys are views into the map, which must stay unchanged until the text is built.
  std::vector<std::pair<std::string_view, tcommon::Value>> entries;
  entries.reserve(static_cast<size_t>(m.Len()));
  m.Range([&](std::string_view k, tcommon::Value v) {
    entries.emplace_back(k, v);
    return true;
  });
  if (sort) {
    // Keys compare by byte, so B sorts before a. The stable sort leaves repeated keys in map
    // order, which keeps the output the same from call to call.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Written before each entry but the first, so there is no trailing delimiter and an empty map
    // gives empty text, which ParseKeyValue refuses.
    if (i > 0) out += d.pair_delimiter;
    out += EscapeKeyValueText(entries[i].first, d);
    out += d.delimiter;
    out += EscapeKeyValueText(entries[i].second.AsString(), d);
  }
  return Val::Str(std::move(out));
}

Result<CSVOptions> NewCSVOptions(const std::optional<std::string>& delimiter,
                                 const std::optional<std::string>& header_delimiter,
                                 const std::optional<std::string>& mode) {
  CSVOptions o;
  if (delimiter) {
    std::optional<char32_t> c = SingleCodePoint(*delimiter);
    if (!c) return Errorf("invalid arguments: {}", Error::New("delimiter must be a single character"));
    o.delimiter = *c;
  }
  // The header follows the row's delimiter unless it is given its own: setting just ; applies to
  // both. This must therefore come after the delimiter is set and before the header's is read.
  o.header_delimiter = o.delimiter;
  if (header_delimiter) {
    std::optional<char32_t> c = SingleCodePoint(*header_delimiter);
    if (!c) return Errorf("invalid arguments: {}", Error::New("header_delimiter must be a single character"));
    o.header_delimiter = *c;
  }
  if (mode) {
    // Mode names match exactly, capitals included; without a mode the default of CSVOptions stays.
    if (*mode == "strict") {
      o.mode = CSVMode::Strict;
    } else if (*mode == "lazyQuotes") {
      o.mode = CSVMode::LazyQuotes;
    } else if (*mode == "ignoreQuotes") {
      o.mode = CSVMode::IgnoreQuotes;
    } else {
      return Errorf("unknown mode: {}", *mode);
    }
  }
  return o;
}

Result<Val> ParseCSV(const CSVOptions& o, std::string_view row, std::string_view header) {
  if (header.empty()) return Error::New("headers must not be an empty string");
  // The header is split without regard to quotes in each of the modes; the mode affects the row
  // alone.
  std::vector<std::string> names = SplitAll(header, Utf8(o.header_delimiter));
  std::vector<std::string> fields;
  if (o.mode == CSVMode::IgnoreQuotes) {
    // Quotes are ordinary characters here, so the row "a,b",c with a comma gives three fields, the
    // first two of which keep one quote each.
    fields = SplitAll(row, Utf8(o.delimiter));
  } else {
    Result<std::vector<std::string>> r = parseutils::ReadCSVRow(row, o.delimiter, o.mode == CSVMode::LazyQuotes);
    if (!r.ok()) return r.error();
    fields = std::move(*r);
  }
  Result<Plain::Map> m = parseutils::MapCSVHeaders(names, fields);
  if (!m.ok()) return Errorf("map csv headers: {}", m.error());
  return NewMapOf(*m);
}

Result<Val> ParseInt(std::string_view text, int64_t base) {
  if (text.empty()) return Error::New("invalid target value for ParseInt function, target cannot be empty");
  if (base < 0) return Errorf("invalid base value: {} for ParseInt function, base cannot be negative", base);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign; the empty text was refused above.
  if (s.empty()) return IntError(text, "invalid syntax");
  const bool base0 = base == 0;
  std::string_view digits = s;
  // With base 0 the prefix decides: 0x1F is read as 31 and 017 as 15. For a plain 0 the digits
  // left are empty and the result is 0. A bare 0x is too short for a prefix, so it is read as
  // octal and fails on the x.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        digits.remove_prefix(2);
      } else {
        base = 8;
        digits.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return IntError(text, "invalid base " + std::to_string(base));
  }
  const uint64_t ubase = static_cast<uint64_t>(base);
  // The smallest n whose product with the base no longer fits. For base 10 it is
  // 1844674407370955162; one less times 10 is 18446744073709551610, which still fits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / ubase + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    uint64_t d = 0;
    // Underscores are accepted with base 0 alone; with a given base they end in the syntax error
    // below. Their placement is checked after the loop.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return IntError(text, "invalid syntax");
    }
    if (d >= ubase) return IntError(text, "invalid syntax");
    if (n >= cutoff) return IntError(text, "value out of range");
    n *= ubase;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 plus 6 becomes
    // 0, which is less than n and so is caught.
    uint64_t n1 = n + d;
    if (n1 < n) return IntError(text, "value out of range");
    n = n1;
  }
  // Checks s and not digits, because the base prefix has to be seen to allow an underscore right
  // after it.
  if (underscores && !UnderscoresOK(s)) return IntError(text, "invalid syntax");
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  // The negative side reaches one further: 9223372036854775808 is out of range by itself but valid
  // with a minus sign.
  if ((!neg && n >= kLimit) || (neg && n > kLimit)) return IntError(text, "value out of range");
  // That extreme is returned as a constant, because negating it as a signed number would overflow.
  if (neg) return Val::Int(n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n));
  return Val::Int(static_cast<int64_t>(n));
}

Result<Val> ParseURL(const Text& text) {
  if (text.View().empty()) return Error::New("url cannot be empty");
  Result<Plain::Map> m = parseutils::ParseURI(text.View(), true);
  // The reader's error is passed on without a prefix, unlike the key-value and CSV errors.
  if (!m.ok()) return m.error();
  ValMap out;
  for (const auto& [k, v] : *m) out.emplace(k, FromPlain(v));
  return Val::OfMap(std::move(out));
}

// Each call makes a parser with a cache of its own, so a caller has to keep the pointer to benefit
// from the cache.
std::shared_ptr<const UserAgentParser> NewUserAgentParser() { return std::make_shared<CachingUserAgentParser>(); }

const std::vector<ParamSpec>& ParseJSONParams() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the lists below work the same way.
  static const std::vector<ParamSpec> params = {{"Target", "StringGetter"}};
  return params;
}
const std::vector<ParamSpec>& ParseKeyValueParams() {
  // The true marks a parameter that may be left out, matching the std::optional arguments of
  // NewKeyValueDelimiters.
  static const std::vector<ParamSpec> params = {
      {"Target", "StringGetter"}, {"Delimiter", "string", true}, {"PairDelimiter", "string", true}};
  return params;
}
const std::vector<ParamSpec>& ParseCSVParams() {
  static const std::vector<ParamSpec> params = {{"Target", "StringGetter"},
                                                {"Header", "StringGetter"},
                                                {"Delimiter", "string", true},
                                                {"HeaderDelimiter", "string", true},
                                                {"Mode", "string", true}};
  return params;
}
const std::vector<ParamSpec>& ParseIntParams() {
  // Base has no such mark, so a statement has to pass 0 to have the prefix choose the base.
  static const std::vector<ParamSpec> params = {{"Target", "StringGetter"}, {"Base", "IntGetter"}};
  return params;
}
const std::vector<ParamSpec>& URLParams() {
  static const std::vector<ParamSpec> params = {{"URI", "StringGetter"}};
  return params;
}
const std::vector<ParamSpec>& UserAgentParams() {
  static const std::vector<ParamSpec> params = {{"UserAgent", "StringGetter"}};
  return params;
}
const std::vector<ParamSpec>& ToKeyValueStringParams() {
  static const std::vector<ParamSpec> params = {{"Target", "PMapGetter"},
                                                {"Delimiter", "string", true},
                                                {"PairDelimiter", "string", true},
                                                {"SortOutput", "bool", true}};
  return params;
}

}  // namespace quarnel::tsl::tslfuncs::parsefuncs
