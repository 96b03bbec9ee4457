/*
 * Turns one dynamically typed Val into the kind a caller asks for, or an error saying why it
 * can't. The strict conversions test the kind and hand out the held value, and the map and slice
 * ones also build new containers from plain data. The lenient ones map nil to a successful empty
 * optional, so callers must tell "no value" from an error. They send text through the parsers
 * here, which check the grammar themselves and separate malformed text from numbers that don't
 * fit. An attribute value (PValue) wraps a second type tag, so most conversions switch twice: on
 * the Val's kind, then on the tag inside. No state is kept between calls.
 */
#include "tsl/typed_getter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace quarnel::tsl {

namespace {

using tcommon::ValueType;

std::string KindName(tcommon::Value v) { return std::string(tcommon::String(v.Type())); }

// An attribute value is reported by the kind it holds, not by the wrapper's type name, so the
// message shows which inner kind was refused. Nil is tested first and has its own wording.
Error Expected(std::string_view want, const Val& v) {
  if (v.IsNil()) return NewTypeError(fmt::format("expected {} but got nil", want));
  if (v.Kind() == ValKind::PValue)
    return NewTypeError(fmt::format("expected {} but got {}", want, KindName(v.AsPValue())));
  return NewTypeError(fmt::format("expected {} but got {}", want, v.TypeName()));
}

// For targets that no attribute value kind can satisfy. An attribute value is therefore named by
// its wrapper type, unlike in Expected, because its inner kind would make no difference.
Error ExpectedNoValueForm(std::string_view want, const Val& v) {
  if (v.IsNil()) return NewTypeError(fmt::format("expected {} but got nil", want));
  return NewTypeError(fmt::format("expected {} but got {}", want, v.TypeName()));
}

Error UnsupportedValueType(tcommon::Value v) { return NewTypeError("unsupported value type: " + KindName(v)); }
Error UnsupportedType(const Val& v) { return NewTypeError("unsupported type: " + v.TypeName()); }

// The parsers pass the whole input as s, sign included, even when the failure is found further in,
// so the message quotes what the user wrote.
Error SyntaxError(std::string_view op, std::string_view s) {
  return Errorf("parse {} {}: invalid syntax", op, Quote(s));
}
Error RangeError(std::string_view op, std::string_view s) {
  return Errorf("parse {} {}: value out of range", op, Quote(s));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must already be lowercase: ("INF", "inf") matches but ("inf", "INF")
// does not.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Scans digits (hex when `hex`) with single underscores between them,
// starting at i; `after_prefix` allows one underscore right at the start.
// Returns the number of digits, -1 on a misplaced underscore.
int ScanDigits(std::string_view s, size_t& i, bool hex, bool after_prefix, std::string& out) {
  int digits = 0;
  // Starting as if a digit had just been read is what lets "0x_1F" through when after_prefix is
  // set.
  bool last_digit = after_prefix;
  while (i < s.size()) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit on both sides, so "1__0", "1_" and "_1" (without a prefix) all
      // give -1. By then out may already hold some digits, so a caller must drop it on -1.
      if (!last_digit || i + 1 >= s.size() || !(hex ? IsHexDigit(s[i + 1]) : IsDigit(s[i + 1]))) return -1;
      last_digit = false;
      ++i;
      continue;
    }
    if (!(hex ? IsHexDigit(c) : IsDigit(c))) break;
    // Underscores are never copied, which leaves text that strtod can read: "1_000" is appended as
    // "1000" and counts as 4 digits.
    out.push_back(c);
    last_digit = true;
    ++digits;
    ++i;
  }
  return digits;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The string is sized up front because each byte fills exactly two characters, high half first:
  // 0x0A becomes "0a". Empty input gives an empty string.
  std::string out(2 * b.size(), '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return out;
}

Val BigEndian(uint64_t bits) {
  uint8_t b[8];
  // Shifting, rather than copying memory, makes the order independent of the host's byte order.
  // The shift runs from 56 down to 0, so 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return Val::BytesCopy(b);
}

Val OneByte(bool b) {
  const uint8_t byte = b ? 1 : 0;
  return Val::BytesCopy(std::span<const uint8_t>(&byte, 1));
}

uint64_t FloatBits(double f) {
  uint64_t bits;
  // Copying the bytes keeps the exact bit pattern, including the sign of zero and NaN payloads;
  // reading the double through an integer pointer would be undefined behaviour.
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

}  // namespace

// The range test has to come before the cast, since converting an out-of-range double to int64_t
// is undefined behaviour. The upper bound is exclusive because 2^63 is one more than the largest
// int64. So 2.9 gives 2 and -2.9 gives -2.
int64_t TruncateToInt64(double f) {
  // [-2^63, 2^63) holds every double that truncates into int64; NaN fails
  // both comparisons.
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
  return std::numeric_limits<int64_t>::min();
}

Result<int64_t> ParseIntText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Rejects both empty text and a lone sign.
  if (i == s.size()) return SyntaxError("int", s);
  uint64_t n = 0;
  bool overflow = false;
  // The negative side reaches one further, so "-9223372036854775808" parses while the same digits
  // without the minus are out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return SyntaxError("int", s);
    auto d = static_cast<uint64_t>(s[i] - '0');
    // Tests n * 10 + d <= limit without computing a product that could wrap. For a positive number
    // with n = 922337203685477580 and d = 8, (limit - 8) / 10 is 922337203685477579, so overflow
    // is set; with d = 7 it is not. The loop goes on after an overflow so that a later bad
    // character still yields a syntax error, not a range error.
    if (n > (limit - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (overflow) return RangeError("int", s);
  // Negating in unsigned arithmetic also works for 2^63, which has no positive int64 form: ~n + 1
  // is 2^63 again, and the cast gives the smallest int64.
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

// The grammar is checked by hand before strtod runs, because strtod alone would accept leading
// blanks and stop quietly at trailing text. Example: "1_000.5e1" is cleaned to "1000.5e1" and
// gives 10005.
Result<double> ParseFloatText(std::string_view s) {
  size_t i = 0;
  bool signed_text = false;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    signed_text = true;
    neg = s[i++] == '-';
  }
  std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed "nan" is not matched here and falls through to the digit scan, where it fails for
  // having no digits.
  if (!signed_text && EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The text strtod reads: sign, digits without underscores, point, exponent.
  std::string clean;
  if (neg) clean.push_back('-');
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) {
    clean += "0x";
    // i indexes s, not rest, so it already stands past the sign and only has to skip the two
    // prefix characters.
    i += 2;
  }
  int digits = ScanDigits(s, i, hex, hex, clean);
  if (digits < 0) return SyntaxError("float", s);
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    if (i < s.size() && s[i] == '_') return SyntaxError("float", s);
    int frac = ScanDigits(s, i, hex, false, clean);
    if (frac < 0) return SyntaxError("float", s);
    digits += frac;
  }
  // Digits are counted over both sides of the point, so "5." and ".5" pass while "." does not.
  if (digits == 0) return SyntaxError("float", s);
  bool has_exp = false;
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    has_exp = true;
    clean.push_back(hex ? 'p' : 'e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (i < s.size() && s[i] == '_') return SyntaxError("float", s);
    // Exponent digits are decimal even after a hexadecimal mantissa: "0x1p4" is 1 times 2^4, or
    // 16. An exponent mark with no digits, as in "1e", is a syntax error.
    int exp_digits = ScanDigits(s, i, false, false, clean);
    if (exp_digits <= 0) return SyntaxError("float", s);
  }
  // Catches trailing characters, and hexadecimal text without an exponent such as "0x10".
  if (i != s.size() || (hex && !has_exp)) return SyntaxError("float", s);
  // strtod sets errno on failure but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return SyntaxError("float", s);
  // ERANGE can also signal underflow. The infinity test limits the error to overflow: "1e400"
  // fails, while "1e-400" returns the zero or tiny value strtod gave.
  if (errno == ERANGE && std::isinf(f)) return RangeError("float", s);
  return f;
}

// The match is exact, so mixed spellings such as "tRUE", surrounding blanks and empty text are all
// syntax errors.
Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return SyntaxError("bool", s);
}

std::optional<PSliceRef> NewPSliceFrom(const TypedList& list) {
  // Refusing is not an error here: CoercePSlice turns the nullopt into its usual "expected
  // tcommon.Slice" message.
  if (list.elem == Num::Int8 || list.elem == Num::Uint8) return std::nullopt;
  auto owned = tcommon::NewSlice();
  // Elements are appended through out, while owned holds the slice and is moved into the result at
  // the end.
  tcommon::Slice out = *owned;
  out.EnsureCapacity(static_cast<int>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    tcommon::Value e = out.AppendEmpty();
    switch (list.elem) {
      case Num::String: e.SetStr(list.strings[i]); break;
      case Num::Bool: e.SetBool(list.ints[i] != 0); break;
      case Num::Float32:
      case Num::Float64: e.SetDouble(list.floats[i]); break;
      default: e.SetInt(list.ints[i]);  // signed held sign-extended, unsigned as their 64 bits
    }
  }
  return PSliceRef{Val::OwnedPSlice(std::move(owned))};
}

Result<Text> CoerceString(const Val& v) {
  if (v.Kind() == ValKind::Str) return Text{v};
  if (v.Kind() == ValKind::PValue && v.AsPValue().Type() == ValueType::Str) {
    // The text refers to the string inside the attribute value, so v's owner is attached to it;
    // without that the view could outlive its storage.
    return Text{Val::View(v.AsPValue().Str()).KeepAlive(v.Owner())};
  }
  return Expected("string", v);
}

// No number is converted in the strict forms: a float, a bool or the text "5" is refused here,
// just as CoerceFloat refuses an int.
Result<int64_t> CoerceInt(const Val& v) {
  if (v.Kind() == ValKind::Int) return v.AsInt();
  if (v.Kind() == ValKind::PValue && v.AsPValue().Type() == ValueType::Int) return v.AsPValue().Int();
  return Expected("int64", v);
}

Result<double> CoerceFloat(const Val& v) {
  if (v.Kind() == ValKind::Float) return v.AsFloat();
  if (v.Kind() == ValKind::PValue && v.AsPValue().Type() == ValueType::Double) return v.AsPValue().Double();
  return Expected("float64", v);
}

Result<bool> CoerceBool(const Val& v) {
  if (v.Kind() == ValKind::Bool) return v.AsBool();
  if (v.Kind() == ValKind::PValue && v.AsPValue().Type() == ValueType::Bool) return v.AsPValue().Bool();
  return Expected("bool", v);
}

Result<Time> CoerceTime(const Val& v) {
  if (v.Kind() == ValKind::Time) return v.AsTime();
  return ExpectedNoValueForm("time", v);
}

Result<Duration> CoerceDuration(const Val& v) {
  if (v.Kind() == ValKind::Duration) return v.AsDuration();
  return ExpectedNoValueForm("duration", v);
}

Result<PMapRef> CoercePMap(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PMap: return PMapRef{v};
    case ValKind::PValue:
      // The result is a view into the attribute value's own map, so it must hold on to v's owner
      // as well.
      if (v.AsPValue().Type() == ValueType::Map) return PMapRef{Val::OfPMap(v.AsPValue().Map()).KeepAlive(v.Owner())};
      break;
    case ValKind::Map: {
      auto owned = tcommon::NewMap();
      // A null map pointer is treated as an empty map. If FromRaw fails, the partly filled map is
      // dropped with owned and the error is returned as it is.
      if (v.AsMap() != nullptr) {
        if (Error err = FromRaw(*owned, *v.AsMap())) return err;
      }
      return PMapRef{Val::OwnedPMap(std::move(owned))};
    }
    default: break;
  }
  return Expected("tcommon.Map", v);
}

Result<PSliceRef> CoercePSlice(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PSlice: return PSliceRef{v};
    case ValKind::PValue:
      if (v.AsPValue().Type() == ValueType::Slice) {
        return PSliceRef{Val::OfPSlice(v.AsPValue().Slice()).KeepAlive(v.Owner())};
      }
      break;
    case ValKind::List: {
      auto owned = tcommon::NewSlice();
      if (v.AsList() != nullptr) {
        if (Error err = FromRaw(*owned, *v.AsList())) return err;
      }
      return PSliceRef{Val::OwnedPSlice(std::move(owned))};
    }
    case ValKind::TypedList:
      // For 8-bit element types no slice comes back, and control breaks out to the type error
      // below.
      if (auto s = NewPSliceFrom(v.AsTypedList())) return std::move(*s);
      break;
    default: break;
  }
  return Expected("tcommon.Slice", v);
}

Result<std::optional<Text>> CoerceStringLike(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: return std::optional<Text>();
    case ValKind::Str: return std::optional<Text>(Text{v});
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      if (pv.Type() == ValueType::Str) return std::optional<Text>(Text{Val::View(pv.Str()).KeepAlive(v.Owner())});
      // The text form of a map or slice walks it: not past the nesting limit.
      if (NestingDepth(pv) > kMaxValueDepth) return DepthError();
      // AsString produces new text, unlike the string case above, so the result needs no owner.
      return std::optional<Text>(Text{Val::Str(pv.AsString())});
    }
    case ValKind::PMap:
    case ValKind::PSlice: {
      Result<std::string> json = ToJson(v);
      // Here the JSON error itself is returned, whereas the default case below replaces it with
      // "unsupported type".
      if (!json.ok()) return json.error();
      return std::optional<Text>(Text{Val::Str(std::move(*json))});
    }
    case ValKind::Bytes: return std::optional<Text>(Text{Val::Str(Hex(v.AsBytes()))});
    default: {
      Result<std::string> json = ToJson(v);
      if (!json.ok()) return UnsupportedType(v);
      return std::optional<Text>(Text{Val::Str(std::move(*json))});
    }
  }
}

namespace {

// The number a value stands for, as T: nil none, a bool 1 or 0, a number
// converted (a float truncated for an integer), text read with parse.
template <typename T>
Result<std::optional<T>> CoerceNumberLike(const Val& v, Result<T> (*parse)(std::string_view)) {
  using R = std::optional<T>;
  // Picked at compile time by T, so the truncating branch exists only for int64_t: 12.5 becomes 12
  // there and stays 12.5 for double. The text "12.5" still fails as an integer, since text goes to
  // parse and not through here.
  const auto from_float = [](double f) -> T {
    if constexpr (std::is_same_v<T, int64_t>) {
      return TruncateToInt64(f);
    } else {
      return f;
    }
  };
  const auto from_text = [&](std::string_view s) -> Result<R> {
    Result<T> r = parse(s);
    if (!r.ok()) return r.error();
    return R(*r);
  };
  switch (v.Kind()) {
    case ValKind::Nil: return R();
    // For double this can round beyond 2^53: 9007199254740993 becomes 9007199254740992.
    case ValKind::Int: return R(static_cast<T>(v.AsInt()));
    case ValKind::Bool: return R(v.AsBool() ? T{1} : T{0});
    case ValKind::Float: return R(from_float(v.AsFloat()));
    case ValKind::Str: return from_text(v.AsStr());
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      switch (pv.Type()) {
        case ValueType::Str: return from_text(pv.Str());
        case ValueType::Int: return R(static_cast<T>(pv.Int()));
        case ValueType::Double: return R(from_float(pv.Double()));
        case ValueType::Bool: return R(pv.Bool() ? T{1} : T{0});
        // An unsuitable attribute value is reported by its inner kind, any other unsuitable value
        // by its own type name.
        default: return UnsupportedValueType(pv);
      }
    }
    default: return UnsupportedType(v);
  }
}

}  // namespace

Result<std::optional<int64_t>> CoerceIntLike(const Val& v) { return CoerceNumberLike<int64_t>(v, &ParseIntText); }

Result<std::optional<double>> CoerceFloatLike(const Val& v) { return CoerceNumberLike<double>(v, &ParseFloatText); }

// Numbers and text follow different rules: the int 2 is true because it is not zero, but the text
// "2" is a syntax error.
Result<std::optional<bool>> CoerceBoolLike(const Val& v) {
  using R = std::optional<bool>;
  switch (v.Kind()) {
    case ValKind::Nil: return R();
    case ValKind::Bool: return R(v.AsBool());
    case ValKind::Int: return R(v.AsInt() != 0);
    case ValKind::Narrow:
      // Of the narrow kinds only Num::Int is taken; CoerceNumberLike and CoerceByteSliceLike have
      // no case for Narrow and refuse them all.
      if (v.NumKind() == Num::Int) return R(v.AsInt() != 0);
      return UnsupportedType(v);
    // NaN compares unequal to zero and so counts as true; -0.0 counts as false.
    case ValKind::Float: return R(v.AsFloat() != 0.0);
    case ValKind::Str: {
      Result<bool> r = ParseBoolText(v.AsStr());
      if (!r.ok()) return r.error();
      return R(*r);
    }
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      switch (pv.Type()) {
        case ValueType::Str: {
          Result<bool> r = ParseBoolText(pv.Str());
          if (!r.ok()) return r.error();
          return R(*r);
        }
        case ValueType::Int: return R(pv.Int() != 0);
        case ValueType::Double: return R(pv.Double() != 0.0);
        case ValueType::Bool: return R(pv.Bool());
        default: return UnsupportedValueType(pv);
      }
    }
    default: return UnsupportedType(v);
  }
}

Result<std::optional<ByteSeq>> CoerceByteSliceLike(const Val& v) {
  using R = std::optional<ByteSeq>;
  switch (v.Kind()) {
    case ValKind::Nil: return R();
    case ValKind::Bytes: return R(ByteSeq{v});
    case ValKind::Str: {
      std::string_view s = v.AsStr();
      return R(ByteSeq{Val::BytesCopy({reinterpret_cast<const uint8_t*>(s.data()), s.size()})});
    }
    // The cast keeps the two's complement bits, so -1 becomes eight 0xFF bytes.
    case ValKind::Int: return R(ByteSeq{BigEndian(static_cast<uint64_t>(v.AsInt()))});
    // These are the bytes of the floating-point representation, not of a converted integer: 1.0
    // gives 3F F0 followed by six zero bytes.
    case ValKind::Float: return R(ByteSeq{BigEndian(FloatBits(v.AsFloat()))});
    case ValKind::Bool: return R(ByteSeq{OneByte(v.AsBool())});
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      switch (pv.Type()) {
        case ValueType::Str: {
          std::string_view s = pv.Str();
          return R(ByteSeq{Val::BytesCopy({reinterpret_cast<const uint8_t*>(s.data()), s.size()})});
        }
        case ValueType::Int: return R(ByteSeq{BigEndian(static_cast<uint64_t>(pv.Int()))});
        case ValueType::Double: return R(ByteSeq{BigEndian(FloatBits(pv.Double()))});
        case ValueType::Bool: return R(ByteSeq{OneByte(pv.Bool())});
        case ValueType::Bytes: return R(ByteSeq{Val::BytesCopy(pv.Bytes().View())});
        default: return UnsupportedValueType(pv);
      }
    }
    default: return UnsupportedType(v);
  }
}

}  // namespace quarnel::tsl
