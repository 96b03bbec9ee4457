/*
 * Implements Val, a tagged value whose kind decides which payload member is read, together with
 * its printing and conversions. Short text and bytes sit inside the Val and larger data is kept
 * alive by a shared owner, while views and attribute handles made without an owner depend on
 * storage elsewhere. Attribute maps and slices reach JSON and printed text by way of AsRaw, which
 * copies them into plain maps and lists; FromRaw goes the other way. Nested data is walked by
 * recursion, so depth is checked against kMaxValueDepth and excess ends in an error or a
 * placeholder.
 */
#include "tsl/val.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace quarnel::tsl {

namespace {

// Owner of text too long for the inline buffer. It lives in a shared block at a fixed address, so
// a view into it stays good when the Val is copied or moved.
struct OwnedText {
  std::string text;
};
struct OwnedBytes {
  std::vector<uint8_t> bytes;
};

// Rounds down, where plain division rounds toward zero: -1 / 86400 is 0, but one second before the
// epoch belongs to day -1. One is subtracted when there is a remainder and the signs differ. b
// must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the day count so that years start on 1 March, which puts a leap day at the end of its
  // year. For 1970-01-01, z = 0 becomes 719468, which is day 135080 of era 4.
  z += 719468;
  // 146097 days make 400 Gregorian years. Subtracting 146096 from a negative z rounds the era
  // down, so doe stays within 0 to 146096 and fits an unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 135080 gives (135080 - 92 + 3 - 0) / 365 =
  // 369, so y is 369 + 1600 = 1969, counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0. In the example doy is 306 and mp is 10, which becomes
  // January with day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year but open the civil one, so 1969 becomes 1970 in
  // the example.
  if (m <= 2) ++y;
}

// The civil year of the instant in its zone.
int64_t YearOf(Time t) {
  // The offset is added first because the local date decides: 9999-12-31T23:30 UTC with an offset
  // of one hour is already in year 10000.
  int64_t local = t.sec + t.offset;
  int64_t y;
  unsigned m, d;
  CivilFromDays(FloorDiv(local, 86400), y, m, d);
  return y;
}

std::string FloatText(double f) { return fmt::format("{}", f); }

// ------------------------------------------------------------------ JSON

void AppendJsonText(std::string& out, std::string_view s) {
  // AppendJsonString writes the surrounding quotes too, so callers add none.
  AppendJsonString(
      out, s, {.short_bf = false, .escape_html = true, .escape_line_separators = true, .escape_invalid_utf8 = true});
}

// Shortest round-trip text of a finite double; exponent form with a sign and
// at least two digits below 1e-6 and from 1e21.
void AppendJsonFloat(std::string& out, double f) {
  std::string s = tcommon::Float64AsString(f);
  size_t e = s.find("e-");
  // A single exponent digit is padded: in "1e-7" the exponent starts at index 3 and is one
  // character long, so a zero goes in there and gives "1e-07". Positive exponents such as "1e+21"
  // do not match and stay as they are.
  if (e != std::string::npos && s.size() - (e + 2) == 1) s.insert(e + 2, "0");
  out += s;
}

bool AppendJson(std::string& out, const Val& v, int depth);

bool AppendJsonPValue(std::string& out, tcommon::Value v, int depth) {
  // Copies the whole tree before any of it is written. AsRaw starts its depth count afresh, so for
  // a value inside a plain container it is AppendJson's own check that limits the total. depth is
  // handed on unchanged because v and its copy are the same level.
  Result<Val> raw = AsRaw(v);
  if (!raw.ok()) return false;
  return AppendJson(out, *raw, depth);
}

bool AppendJson(std::string& out, const Val& v, int depth) {
  // A false result leaves out with half-written text, so the caller has to discard it, as ToJson
  // does.
  if (depth > kMaxValueDepth) return false;
  switch (v.Kind()) {
    case ValKind::Nil: out += "null"; return true;
    case ValKind::Str: AppendJsonText(out, v.AsStr()); return true;
    case ValKind::Int: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return true;
    case ValKind::Float:
      // JSON has no number for NaN or the infinities, and one of them makes the whole conversion
      // fail.
      if (!std::isfinite(v.AsFloat())) return false;
      AppendJsonFloat(out, v.AsFloat());
      return true;
    case ValKind::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case ValKind::Bytes: {
      // Absent bytes give null, while present but empty ones give an empty JSON string.
      if (!v.BytesPresent()) {
        out += "null";
        return true;
      }
      auto b = v.AsBytes();
      out.push_back('"');
      out += Base64Encode(b.data(), b.size());
      out.push_back('"');
      return true;
    }
    case ValKind::Time: {
      int64_t y = YearOf(v.AsTime());
      // The year is limited to four digits. It is tested in the value's own zone because that is
      // the date FormatTime prints.
      if (y < 0 || y > 9999) return false;
      out.push_back('"');
      out += FormatTime(v.AsTime());
      out.push_back('"');
      return true;
    }
    // Nanoseconds as a bare number without a unit: 1500 ns is written 1500.
    case ValKind::Duration: fmt::format_to(std::back_inserter(out), "{}", v.AsDuration().nanos); return true;
    case ValKind::PValue: return AppendJsonPValue(out, v.AsPValue(), depth);
    case ValKind::PMap: {
      Result<Val> raw = AsRaw(v.AsPMap());
      return raw.ok() && AppendJson(out, *raw, depth);
    }
    case ValKind::PSlice: {
      Result<Val> raw = AsRaw(v.AsPSlice());
      return raw.ok() && AppendJson(out, *raw, depth);
    }
    case ValKind::Map: {
      if (v.AsMap() == nullptr) {
        out += "null";
        return true;
      }
      // Keys sorted by their escaped form.
      std::vector<std::pair<std::string, const Val*>> members;
      // Pointers spare a copy of each element. They stay valid because the map is not changed
      // before they are used.
      members.reserve(v.AsMap()->size());
      for (const auto& [k, e] : *v.AsMap()) {
        std::string key;
        AppendJsonText(key, k);
        members.emplace_back(std::move(key), &e);
      }
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out.push_back(',');
        first = false;
        out += k;
        out.push_back(':');
        if (!AppendJson(out, *e, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    case ValKind::List: {
      if (v.AsList() == nullptr) {
        out += "null";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const Val& e : *v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendJson(out, e, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case ValKind::TypedList: {
      const TypedList& l = v.AsTypedList();
      out.push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i != 0) out.push_back(',');
        switch (l.elem) {
          case Num::String: AppendJsonText(out, l.strings[i]); break;
          case Num::Bool: out += l.ints[i] != 0 ? "true" : "false"; break;
          case Num::Float32:
          case Num::Float64:
            if (!std::isfinite(l.floats[i])) return false;
            if (l.elem == Num::Float32) {
              // A float32 in the shortest form that reads back as that float32.
              std::string s = fmt::format("{}", static_cast<float>(l.floats[i]));
              // The widened 0.1f is 0.10000000149011612 as a double. Formatting it as a float
              // gives 0.1, and reading that back as a double lets the shared number formatter
              // print 0.1.
              out += tcommon::Float64AsString(std::stod(s));
            } else {
              AppendJsonFloat(out, l.floats[i]);
            }
            break;
          default:
            if (IsUnsignedNum(l.elem)) {
              // The slot holds 64 bits and the element kind says how to read them: -1 in ints is
              // written 18446744073709551615 for Num::Uint64.
              fmt::format_to(std::back_inserter(out), "{}", static_cast<uint64_t>(l.ints[i]));
            } else {
              fmt::format_to(std::back_inserter(out), "{}", l.ints[i]);
            }
        }
      }
      out.push_back(']');
      return true;
    }
    case ValKind::Narrow:
      if (v.NumKind() == Num::Float32) {
        if (!std::isfinite(v.AsFloat())) return false;
        // Takes the same detour through float text as the list elements, so a lone float32 and one
        // in a list read alike.
        out += tcommon::Float64AsString(std::stod(fmt::format("{}", static_cast<float>(v.AsFloat()))));
      } else if (IsUnsignedNum(v.NumKind())) {
        fmt::format_to(std::back_inserter(out), "{}", v.AsUint());
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
      }
      return true;
    case ValKind::TraceID:
    case ValKind::SpanID:
    case ValKind::Record:
    case ValKind::Other: return false;
  }
  return false;
}

int DepthOfValue(tcommon::Value v, int limit);

int DepthOfMap(tcommon::Map m, int limit) {
  // limit is what remains for the elements once this map is counted. Below zero the map itself is
  // one too many, and returning 1 pushes the sum past the caller's limit without looking inside.
  // With a total limit of 1, a map in a map gets 1 from the inner and 2 in all.
  if (limit < 0) return 1;
  int deepest = 0;
  for (auto [k, e] : m.All()) {
    deepest = std::max(deepest, DepthOfValue(e, limit));
    // One element that is too deep settles the answer, so the rest of a wide map need not be
    // walked.
    if (deepest > limit) break;
  }
  return deepest + 1;
}

int DepthOfSlice(tcommon::Slice s, int limit) {
  if (limit < 0) return 1;
  int deepest = 0;
  for (auto [i, e] : s.All()) {
    deepest = std::max(deepest, DepthOfValue(e, limit));
    if (deepest > limit) break;
  }
  // An empty slice has depth 1, while a scalar has depth 0.
  return deepest + 1;
}

// Depth of v, walking at most limit + 1 levels.
int DepthOfValue(tcommon::Value v, int limit) {
  switch (v.Type()) {
    case tcommon::ValueType::Map: return DepthOfMap(v.Map(), limit - 1);
    case tcommon::ValueType::Slice: return DepthOfSlice(v.Slice(), limit - 1);
    default: return 0;
  }
}

int DepthOf(const Val& v, int limit) {
  switch (v.Kind()) {
    case ValKind::PValue: return DepthOfValue(v.AsPValue(), limit);
    case ValKind::PMap: return DepthOfMap(v.AsPMap(), limit - 1);
    case ValKind::PSlice: return DepthOfSlice(v.AsPSlice(), limit - 1);
    case ValKind::Map: {
      // An absent map counts as 0, unlike an empty one, which counts as 1.
      if (v.AsMap() == nullptr) return 0;
      // Here limit still includes this container, unlike in DepthOfMap. That is why the elements
      // and the early exit below use limit - 1.
      if (limit < 1) return 1;
      int deepest = 0;
      for (const auto& [k, e] : *v.AsMap()) {
        deepest = std::max(deepest, DepthOf(e, limit - 1));
        if (deepest > limit - 1) break;
      }
      return deepest + 1;
    }
    case ValKind::List: {
      if (v.AsList() == nullptr) return 0;
      if (limit < 1) return 1;
      int deepest = 0;
      for (const Val& e : *v.AsList()) {
        deepest = std::max(deepest, DepthOf(e, limit - 1));
        if (deepest > limit - 1) break;
      }
      return deepest + 1;
    }
    // Its elements are strings, numbers or bools, so nothing can nest below it.
    case ValKind::TypedList: return 1;
    default: return 0;
  }
}

Result<Val> RawOf(tcommon::Value v, int depth);

Result<Val> RawOfMap(tcommon::Map m, int depth) {
  // Checked on entry, before the elements are visited, so recursion ends at the limit however deep
  // the source is.
  if (depth > kMaxValueDepth) return DepthError();
  ValMap out;
  for (auto [k, e] : m.All()) {
    // depth is passed as it is; RawOf adds one when e turns out to be a map or a slice.
    Result<Val> r = RawOf(e, depth);
    if (!r.ok()) return r.error();
    // Should a key occur more than once, the last value wins.
    out.insert_or_assign(std::string(k), std::move(*r));
  }
  return Val::OfMap(std::move(out));
}

Result<Val> RawOfSlice(tcommon::Slice s, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  ValList out;
  out.reserve(static_cast<size_t>(s.Len()));
  for (auto [i, e] : s.All()) {
    Result<Val> r = RawOf(e, depth);
    // The first failure ends the copy and drops what was built, in contrast to FromRawSliceAt,
    // which carries on and collects errors.
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return Val::OfList(std::move(out));
}

// depth: the depth of the container v sits in.
Result<Val> RawOf(tcommon::Value v, int depth) {
  switch (v.Type()) {
    case tcommon::ValueType::Empty: return Val();
    case tcommon::ValueType::Str: return Val::Str(v.Str());
    case tcommon::ValueType::Int: return Val::Int(v.Int());
    case tcommon::ValueType::Double: return Val::Float(v.Double());
    case tcommon::ValueType::Bool: return Val::Bool(v.Bool());
    case tcommon::ValueType::Map: return RawOfMap(v.Map(), depth + 1);
    case tcommon::ValueType::Slice: return RawOfSlice(v.Slice(), depth + 1);
    case tcommon::ValueType::Bytes: {
      auto b = v.Bytes();
      // Empty bytes become absent ones here, so inside an attribute map they appear as null in
      // JSON.
      if (b.Len() == 0) return Val::AbsentBytes();
      return Val::Bytes(b.AsRaw());
    }
  }
  return Val();
}

Error InvalidType(const Val& v) { return Errorf("<Invalid value type {}>", v.TypeName()); }

Error FromRawAt(tcommon::Value dest, const Val& raw, int depth);

Error FromRawMapAt(tcommon::Map dest, const ValMap& raw, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  // Old entries go first, so dest ends up with the keys of raw and is not merged with them.
  dest.Clear();
  dest.EnsureCapacity(static_cast<int>(raw.size()));
  std::vector<Error> errs;
  tcommon::MapIndex index(dest);
  for (const auto& [k, v] : raw) {
    tcommon::Value e = index.PutEmpty(k);
    // A failing entry does not stop the others. Its key is already in dest and stays there, and
    // its error is joined to the rest at the end.
    if (Error err = FromRawAt(e, v, depth)) errs.push_back(std::move(err));
  }
  return Join(errs, "; ");
}

Error FromRawSliceAt(tcommon::Slice dest, const ValList& raw, int depth) {
  if (depth > kMaxValueDepth) return DepthError();
  (void)dest.FromRaw({});  // empties the slice; an empty list cannot fail
  dest.EnsureCapacity(static_cast<int>(raw.size()));
  std::vector<Error> errs;
  for (const Val& v : raw) {
    // Appended before the conversion, so a refused element still takes its place and the later
    // ones keep their index.
    tcommon::Value e = dest.AppendEmpty();
    if (Error err = FromRawAt(e, v, depth)) errs.push_back(std::move(err));
  }
  return Join(errs, "; ");
}

Error FromRawAt(tcommon::Value dest, const Val& raw, int depth) {
  switch (raw.Kind()) {
    case ValKind::Nil: (void)dest.FromRaw(Plain()); return {};  // an empty value cannot fail
    case ValKind::Str: dest.SetStr(raw.AsStr()); return {};
    case ValKind::Int: dest.SetInt(raw.AsInt()); return {};
    case ValKind::Float: dest.SetDouble(raw.AsFloat()); return {};
    case ValKind::Bool: dest.SetBool(raw.AsBool()); return {};
    case ValKind::Bytes: dest.SetEmptyBytes().FromRaw(raw.AsBytes()); return {};
    case ValKind::Narrow:
      if (raw.NumKind() == Num::Float32) {
        dest.SetDouble(raw.AsFloat());
      } else {
        dest.SetInt(raw.AsInt());  // unsigned kinds: the same 64 bits
      }
      return {};
    case ValKind::Map:
      // A null map becomes an empty one, so the difference between absent and empty ends here.
      if (raw.AsMap() == nullptr) {
        dest.SetEmptyMap();
        return {};
      }
      // FromRawMapAt has this check too, but it would come after SetEmptyMap had replaced the
      // content of dest. Testing first leaves dest as it was.
      if (depth + 1 > kMaxValueDepth) return DepthError();
      return FromRawMapAt(dest.SetEmptyMap(), *raw.AsMap(), depth + 1);
    case ValKind::List:
      if (raw.AsList() == nullptr) {
        dest.SetEmptySlice();
        return {};
      }
      if (depth + 1 > kMaxValueDepth) return DepthError();
      return FromRawSliceAt(dest.SetEmptySlice(), *raw.AsList(), depth + 1);
    // Kinds without a case, such as times, durations and typed lists, are refused by type name,
    // and dest is not touched.
    default: return InvalidType(raw);
  }
}

std::string ListString(const Val& v);

}  // namespace

bool IsSignedNum(Num n) {
  return n == Num::Int8 || n == Num::Int16 || n == Num::Int32 || n == Num::Int || n == Num::Int64;
}
// Relies on the unsigned kinds standing next to each other in Num, from Uint8 to Uint. A kind
// inserted between them would count as unsigned.
bool IsUnsignedNum(Num n) { return n >= Num::Uint8 && n <= Num::Uint; }

std::string_view NumName(Num n) {
  // Indexed by the value of the enumerator, so the order has to follow the declaration of Num and
  // a new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {"int8",   "int16", "int32",   "int",    "uint8", "uint16", "uint32",
                                                "uint64", "uint",  "float32", "string", "bool",  "int64",  "float64"};
  return kNames[static_cast<size_t>(n)];
}

Time Time::FromUnixNano(int64_t ns, int32_t offset) {
  Time t;
  // Rounding down keeps nsec from going negative before 1970: -1 ns gives sec = -1 and nsec =
  // 999999999.
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.offset = offset;
  return t;
}

int64_t Time::UnixNano() const {
  // The product can pass 64 bits, so it is formed in 128 and then held to the int64 range: sec =
  // 10000000000 would be 10^19 ns and returns the maximum.
  __int128 ns = static_cast<__int128>(sec) * 1000000000 + nsec;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

// elem alone selects the vector that counts. Bools are kept in ints along with the integers, and
// whatever the other vectors hold is ignored.
size_t TypedList::size() const {
  switch (elem) {
    case Num::String: return strings.size();
    case Num::Float32:
    case Num::Float64: return floats.size();
    default: return ints.size();
  }
}

Val Val::Bool(bool b) {
  Val v;
  v.kind_ = ValKind::Bool;
  v.p_.b = b;
  return v;
}

Val Val::Int(int64_t i) {
  Val v;
  v.kind_ = ValKind::Int;
  v.p_.i = i;
  return v;
}

Val Val::Float(double f) {
  Val v;
  v.kind_ = ValKind::Float;
  v.p_.f = f;
  return v;
}

Val Val::Str(std::string_view s) {
  Val v;
  v.kind_ = ValKind::Str;
  if (s.size() < sizeof(v.p_.buf)) {
    if (!s.empty()) std::memcpy(v.p_.buf, s.data(), s.size());
    // Stores the length plus one, so even an empty inline text has a nonzero small_.
    v.small_ = static_cast<uint8_t>(s.size() + 1);
    return v;
  }
  // Both overloads compare with the same buffer size, so they can hand over to each other without
  // going in circles.
  return Str(std::string(s));
}

Val Val::Str(std::string&& s) {
  if (s.size() < sizeof(Payload::buf)) return Str(std::string_view(s));
  auto owned = std::make_shared<const OwnedText>(OwnedText{std::move(s)});
  // The view points into the shared block, so owner_ has to be set as well; without it the text
  // would be freed at the end of this function.
  Val v = View(owned->text);
  v.owner_ = std::move(owned);
  return v;
}

Val Val::Bytes(std::vector<uint8_t> b) {
  if (b.size() < sizeof(Payload::buf)) return BytesCopy(b);
  auto owned = std::make_shared<const OwnedBytes>(OwnedBytes{std::move(b)});
  // The span is taken before owned is moved away. It refers to the block and not to the pointer,
  // so it stays good.
  std::span<const uint8_t> s(owned->bytes);
  return BytesShared(s, std::move(owned));
}

Val Val::BytesCopy(std::span<const uint8_t> b) {
  if (b.size() >= sizeof(Payload::buf)) return Bytes(std::vector<uint8_t>(b.begin(), b.end()));
  Val v;
  v.kind_ = ValKind::Bytes;
  if (!b.empty()) std::memcpy(v.p_.buf, b.data(), b.size());
  v.small_ = static_cast<uint8_t>(b.size() + 1);
  return v;
}

// Without an owner the bytes are borrowed, and the caller has to keep them alive as long as this
// Val or a copy of it is in use.
Val Val::BytesView(std::span<const uint8_t> b) { return BytesShared(b, nullptr); }

Val Val::BytesShared(std::span<const uint8_t> b, std::shared_ptr<const void> owner) {
  // static, because its address is kept in the returned Val after the call has ended.
  static constexpr uint8_t kNone = 0;
  Val v;
  v.kind_ = ValKind::Bytes;
  // Present bytes always have a pointer, empty ones too.
  v.p_.s = {reinterpret_cast<const char*>(b.data() != nullptr ? b.data() : &kNone), b.size()};
  v.owner_ = std::move(owner);
  return v;
}

Val Val::AbsentBytes() {
  Val v;
  v.kind_ = ValKind::Bytes;
  // The null pointer is what marks the bytes as absent; a length of zero alone would also fit
  // present, empty bytes.
  v.p_.s = {nullptr, 0};
  return v;
}

Val Val::OfTime(Time t) {
  Val v;
  v.kind_ = ValKind::Time;
  v.p_.t = t;
  return v;
}

Val Val::OfDuration(Duration d) {
  Val v;
  v.kind_ = ValKind::Duration;
  v.p_.i = d.nanos;
  return v;
}

Val Val::OfValue(tcommon::Value x) {
  Val v;
  v.kind_ = ValKind::PValue;
  // Only the handle is kept and no owner is set, so the storage behind it has to outlive this Val.
  v.p_.v = x;
  return v;
}

Val Val::OfPMap(tcommon::Map m) {
  Val v;
  v.kind_ = ValKind::PMap;
  v.p_.m = m;
  return v;
}

Val Val::OfPSlice(tcommon::Slice s) {
  Val v;
  v.kind_ = ValKind::PSlice;
  v.p_.sl = s;
  return v;
}

Val Val::OwnedPMap(tdata::Owned<tcommon::Map> m) {
  auto owned = std::make_shared<const tdata::Owned<tcommon::Map>>(std::move(m));
  // The handle is taken from the shared Owned, which then becomes owner_. Copies of the Val share
  // it, and the map lives until the last of them is gone.
  Val v = OfPMap(**owned);
  v.owner_ = std::move(owned);
  return v;
}

Val Val::OwnedPSlice(tdata::Owned<tcommon::Slice> s) {
  auto owned = std::make_shared<const tdata::Owned<tcommon::Slice>>(std::move(s));
  Val v = OfPSlice(**owned);
  v.owner_ = std::move(owned);
  return v;
}

Val Val::OfMap(ValMap m) {
  auto owned = std::make_shared<const ValMap>(std::move(m));
  Val v;
  v.kind_ = ValKind::Map;
  // The pointer has to be read before the move below, which leaves owned empty. Copies of the Val
  // point to this same map, which is const and so is not changed under them.
  v.p_.map = owned.get();
  v.owner_ = std::move(owned);
  return v;
}

Val Val::OfList(ValList l) {
  auto owned = std::make_shared<const ValList>(std::move(l));
  Val v;
  v.kind_ = ValKind::List;
  v.p_.list = owned.get();
  v.owner_ = std::move(owned);
  return v;
}

Val Val::AbsentList() {
  Val v;
  v.kind_ = ValKind::List;
  v.p_.list = nullptr;
  return v;
}

Val Val::AbsentMap() {
  Val v;
  v.kind_ = ValKind::Map;
  v.p_.map = nullptr;
  return v;
}

Val Val::OfTypedList(TypedList l) {
  auto owned = std::make_shared<const TypedList>(std::move(l));
  Val v;
  v.kind_ = ValKind::TypedList;
  // The element kind is copied out of the list so that TypeName() can name it from num_ alone.
  v.num_ = owned->elem;
  v.p_.tl = owned.get();
  v.owner_ = std::move(owned);
  return v;
}

Val Val::Narrow(Num n, int64_t i) {
  Val v;
  v.kind_ = ValKind::Narrow;
  v.num_ = n;
  v.p_.i = i;
  return v;
}

Val Val::NarrowUnsigned(Num n, uint64_t u) {
  Val v;
  v.kind_ = ValKind::Narrow;
  v.num_ = n;
  v.p_.u = u;
  return v;
}

Val Val::Float32(float f) {
  Val v;
  v.kind_ = ValKind::Narrow;
  v.num_ = Num::Float32;
  v.p_.f = static_cast<double>(f);
  return v;
}

Val Val::OfTraceID(tcommon::TraceID id) {
  Val v;
  v.kind_ = ValKind::TraceID;
  std::memcpy(v.p_.id, id.Bytes().data(), 16);
  return v;
}

Val Val::OfSpanID(tcommon::SpanID id) {
  Val v;
  v.kind_ = ValKind::SpanID;
  // A span ID fills 8 bytes of an array that also has room for a 16-byte trace ID; the rest is
  // zeroed so that no undefined bytes remain.
  std::memset(v.p_.id, 0, sizeof(v.p_.id));
  std::memcpy(v.p_.id, id.Bytes().data(), 8);
  return v;
}

tcommon::TraceID Val::AsTraceID() const {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p_.id, 16);
  return tcommon::TraceID(b);
}

tcommon::SpanID Val::AsSpanID() const {
  std::array<uint8_t, 8> b;
  std::memcpy(b.data(), p_.id, 8);
  return tcommon::SpanID(b);
}

Val Val::Record(const void* orig, const char* type_name) {
  Val v;
  v.kind_ = ValKind::Record;
  // Both pointers are stored as given and have no owner here, so the record and its type name must
  // outlive the Val.
  v.p_.rec = {orig, type_name};
  return v;
}

Val Val::OfOther(std::shared_ptr<const OtherValue> o) {
  Val v;
  v.kind_ = ValKind::Other;
  // o must not be null, since TypeName() and String() call through this pointer without a test.
  v.p_.other = o.get();
  v.owner_ = std::move(o);
  return v;
}

std::string Val::TypeName() const {
  switch (kind_) {
    case ValKind::Nil: return "<nil>";
    case ValKind::Str: return "string";
    case ValKind::Int: return "int64";
    case ValKind::Float: return "float64";
    case ValKind::Bool: return "bool";
    case ValKind::Bytes: return "[]uint8";
    case ValKind::Time: return "time";
    case ValKind::Duration: return "duration";
    case ValKind::PValue: return "tcommon.Value";
    case ValKind::PMap: return "tcommon.Map";
    case ValKind::PSlice: return "tcommon.Slice";
    case ValKind::Map: return "map[string]interface {}";
    case ValKind::List: return "[]interface {}";
    case ValKind::TypedList: return "[]" + std::string(NumName(num_));
    case ValKind::Narrow: return std::string(NumName(num_));
    case ValKind::TraceID: return "tcommon.TraceID";
    case ValKind::SpanID: return "tcommon.SpanID";
    case ValKind::Record: return p_.rec.type;
    case ValKind::Other: return p_.other->TypeName();
  }
  return "";
}

namespace {

std::string ListString(const Val& v) {
  std::string out = "[";
  bool first = true;
  // Elements are parted by a space and not quoted, so one string "a b" prints like the two
  // elements a and b. The text is for reading and cannot be parsed back.
  auto add = [&](const std::string& s) {
    if (!first) out.push_back(' ');
    first = false;
    out += s;
  };
  if (v.Kind() == ValKind::List) {
    if (v.AsList() != nullptr) {
      for (const Val& e : *v.AsList()) add(e.String());
    }
  } else {
    const TypedList& l = v.AsTypedList();
    for (size_t i = 0; i < l.size(); ++i) {
      switch (l.elem) {
        case Num::String: add(l.strings[i]); break;
        case Num::Bool: add(l.ints[i] != 0 ? "true" : "false"); break;
        case Num::Float32: add(fmt::format("{}", static_cast<float>(l.floats[i]))); break;
        case Num::Float64: add(FloatText(l.floats[i])); break;
        default:
          add(IsUnsignedNum(l.elem) ? fmt::format("{}", static_cast<uint64_t>(l.ints[i]))
                                    : fmt::format("{}", l.ints[i]));
      }
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string Val::String() const {
  const bool container = kind_ == ValKind::Map || kind_ == ValKind::List || kind_ == ValKind::PMap ||
                         kind_ == ValKind::PSlice || kind_ == ValKind::PValue;
  // The cases below call String() on their elements without passing a depth, so the nesting is
  // measured before any recursion starts.
  if (container && NestingDepth(*this) > kMaxValueDepth) return "[...]";
  switch (kind_) {
    case ValKind::Nil: return "<nil>";
    case ValKind::Str: return std::string(AsStr());
    case ValKind::Int: return fmt::format("{}", p_.i);
    case ValKind::Float: return FloatText(p_.f);
    case ValKind::Bool: return p_.b ? "true" : "false";
    case ValKind::Bytes: {
      std::string out = "[";
      auto b = AsBytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out += fmt::format("{}", b[i]);
      }
      return out + "]";
    }
    case ValKind::Time: return FormatTime(p_.t);
    case ValKind::Duration: return fmt::format("{}ns", p_.i);
    case ValKind::PValue: {
      // Scalars are printed directly; copying with AsRaw is needed only for the two kinds that can
      // nest.
      if (p_.v.Type() != tcommon::ValueType::Map && p_.v.Type() != tcommon::ValueType::Slice) return p_.v.AsString();
      Result<Val> raw = AsRaw(p_.v);
      // The copy is a plain map or list, so this call takes the Map or List case and does not come
      // back here.
      return raw.ok() ? raw->String() : std::string("[...]");
    }
    case ValKind::PMap: {
      Result<Val> raw = AsRaw(p_.m);
      return raw.ok() ? raw->String() : std::string("map[...]");
    }
    case ValKind::PSlice: {
      Result<Val> raw = AsRaw(p_.sl);
      return raw.ok() ? raw->String() : std::string("[...]");
    }
    case ValKind::Map: {
      if (p_.map == nullptr) return "map[]";
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : *p_.map) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += e.String();
      }
      return out + "]";
    }
    case ValKind::List:
    case ValKind::TypedList: return ListString(*this);
    case ValKind::Narrow:
      if (num_ == Num::Float32) return fmt::format("{}", static_cast<float>(p_.f));
      if (IsUnsignedNum(num_)) return fmt::format("{}", p_.u);
      return fmt::format("{}", p_.i);
    case ValKind::TraceID: return AsTraceID().String();
    case ValKind::SpanID: return AsSpanID().String();
    case ValKind::Record: return p_.rec.type;
    case ValKind::Other: return p_.other->String();
  }
  return "";
}

// A result of limit + 1 means deeper than limit and need not be the true depth, because the walk
// stops there.
int NestingDepth(const Val& v, int limit) { return DepthOf(v, limit); }
int NestingDepth(tcommon::Value v, int limit) { return DepthOfValue(v, limit); }

Error DepthError() {
  // Built once and returned by each call, so callers can compare an error with DepthError() and
  // need not look at its text.
  static const Error kErr = Error::Sentinel(fmt::format("value nested deeper than {} levels", kMaxValueDepth));
  return kErr;
}

// Starts at 0 because RawOf adds one for a container. The map and slice versions start at 1, being
// the first level themselves, so all three allow the same number of levels.
Result<Val> AsRaw(tcommon::Value v) { return RawOf(v, 0); }
Result<Val> AsRaw(tcommon::Map m) { return RawOfMap(m, 1); }
Result<Val> AsRaw(tcommon::Slice s) { return RawOfSlice(s, 1); }

Error FromRaw(tcommon::Value dest, const Val& raw) { return FromRawAt(dest, raw, 0); }
// The map counts as level 1 here, whereas the Value version starts at 0 and adds one on meeting a
// container.
Error FromRaw(tcommon::Map dest, const ValMap& raw) { return FromRawMapAt(dest, raw, 1); }
Error FromRaw(tcommon::Slice dest, const ValList& raw) { return FromRawSliceAt(dest, raw, 1); }

Result<std::string> ToJson(const Val& v) {
  std::string out;
  if (!AppendJson(out, v, 0)) {
    // AppendJson says only that it failed, so the cause is worked out afterwards. If the nesting
    // is within the limit, something inside has no JSON form, such as a NaN, and the error names
    // the type of the outermost value.
    if (NestingDepth(v) > kMaxValueDepth) return DepthError();
    return Errorf("json: unsupported value in {}", v.TypeName());
  }
  return out;
}

std::string FormatTime(Time t) {
  int64_t local = t.sec + t.offset;
  // Rounding down leaves secs within 0 to 86399 before 1970 too: one second before the epoch is
  // day -1 with secs 86399, or 1969-12-31T23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nsec != 0) {
    // Leading zeros are kept and trailing ones dropped: 500000000 gives .5 and 1000 gives .000001.
    // As nsec is not zero here, the stripping loop meets another digit and stops.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) return out + "Z";
  // The sign is printed apart, so hours and minutes are taken from the absolute value: -19800
  // becomes 19800 and prints as -05:30.
  int32_t off = t.offset < 0 ? -t.offset : t.offset;
  return out + fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace quarnel::tsl
