// Values of every kind, attribute values and plain containers nested up to
// past the depth limit, built from the input and put through the comparator
// (all six operators; "==" and "!=" must disagree), every typed-getter
// coercion, arithmetic, JSON, the text form and the attribute/plain
// conversions; the integer text parser must agree with strtoll on every text
// it accepts.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tsl/compare.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/math.h"
#include "tsl/typed_getter.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;

// The deepest nesting the input may ask for: past the walks' limit.
constexpr int kDeepest = kMaxValueDepth + 10;

// Hands out the fuzz input without copying it. Once the bytes run out every further Byte() is 0,
// which picks an empty value or a zero count in the builders below, so building always ends.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The first byte read is the highest. With only 01 02 left the result is 0x0102000000000000, the
  // six missing bytes counting as zero.
  int64_t Int() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return static_cast<int64_t>(v);
  }
  double Double() {
    int64_t bits = Int();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
  }
  // Up to 11 bytes: a length byte of 25 asks for 25 % 12 = 1. The n > 0 test ends the text with
  // the input instead of padding it with zero bytes.
  std::string Text() {
    std::string s;
    for (size_t len = Byte() % 12; len > 0 && n > 0; --len) s.push_back(static_cast<char>(Byte()));
    return s;
  }
};

void FillMap(Input& in, tcommon::Map m, int depth);

// A container picked at kDeepest is dropped and the value stays unset, which bounds the recursion
// through FillMap.
void FillValue(Input& in, tcommon::Value v, int depth) {
  switch (in.Byte() % 8) {
    case 0: break;
    case 1: v.SetStr(in.Text()); break;
    case 2: v.SetInt(in.Int()); break;
    case 3: v.SetDouble(in.Double()); break;
    case 4: v.SetBool(in.Byte() & 1); break;
    case 5:
      if (depth < kDeepest) FillMap(in, v.SetEmptyMap(), depth + 1);
      break;
    case 6:
      if (depth < kDeepest) {
        tcommon::Slice s = v.SetEmptySlice();
        for (int k = in.Byte() % 3; k > 0; --k) FillValue(in, s.AppendEmpty(), depth + 1);
      }
      break;
    default: {
      std::string s = in.Text();
      v.SetEmptyBytes().FromRaw(std::vector<uint8_t>(s.begin(), s.end()));
    }
  }
}

// depth is passed on unchanged because the caller has already counted this map.
void FillMap(Input& in, tcommon::Map m, int depth) {
  for (int k = in.Byte() % 3; k > 0; --k) FillValue(in, m.PutEmpty(in.Text()), depth);
}

// depth counts plain maps and lists alone. Attribute values start a count of their own at 0 or 1,
// so one inside a deep plain list can nest up to kDeepest further levels.
Val Make(Input& in, int depth) {
  switch (in.Byte() % 16) {
    case 0: return Val();
    case 1: return Val::Str(in.Text());
    case 2: return Val::Int(in.Int());
    case 3: return Val::Float(in.Double());
    case 4: return Val::Bool(in.Byte() & 1);
    case 5: {
      std::string s = in.Text();
      if (in.Byte() & 1) return Val::AbsentBytes();
      return Val::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
    }
    // The middle field is at most 255 * 3,900,000 = 994,500,000, short of a full second in
    // nanoseconds; the last runs from -76,800 to 76,200.
    case 6:
      return Val::OfTime(Time{in.Int() % 100000000000, static_cast<int32_t>(in.Byte()) * 3900000,
                              (static_cast<int32_t>(in.Byte()) - 128) * 600});
    case 7: return Val::OfDuration({in.Int()});
    case 8: {
      auto owned = tcommon::NewValueEmpty();
      FillValue(in, *owned, 0);
      // The handle is taken before owned moves into the shared holder; KeepAlive then ties that
      // holder to the Val so that the handle stays valid after this block.
      tcommon::Value v = *owned;
      return Val::OfValue(v).KeepAlive(std::make_shared<const tdata::Owned<tcommon::Value>>(std::move(owned)));
    }
    case 9: {
      auto owned = tcommon::NewMap();
      FillMap(in, *owned, 1);
      return Val::OwnedPMap(std::move(owned));
    }
    case 10: {
      auto owned = tcommon::NewSlice();
      for (int k = in.Byte() % 3; k > 0; --k) FillValue(in, owned->AppendEmpty(), 1);
      return Val::OwnedPSlice(std::move(owned));
    }
    case 11: {
      if (depth >= kDeepest) return Val();
      ValMap m;
      for (int k = in.Byte() % 3; k > 0; --k) m.emplace(in.Text(), Make(in, depth + 1));
      return Val::OfMap(std::move(m));
    }
    case 12: {
      if (depth >= kDeepest) return Val();
      ValList l;
      for (int k = in.Byte() % 3; k > 0; --k) l.push_back(Make(in, depth + 1));
      return Val::OfList(std::move(l));
    }
    case 13: {
      TypedList t;
      t.elem = static_cast<Num>(in.Byte() % 14);
      if (t.elem == Num::Uint8) t.elem = Num::Int8;
      for (int k = in.Byte() % 3; k > 0; --k) {
        if (t.elem == Num::String) {
          t.strings.push_back(in.Text());
        } else if (t.elem == Num::Float32 || t.elem == Num::Float64) {
          t.floats.push_back(in.Double());
        } else {
          t.ints.push_back(in.Int());
        }
      }
      return Val::OfTypedList(std::move(t));
    }
    case 14: {
      auto n = static_cast<Num>(in.Byte() % 10);
      if (n == Num::Float32) return Val::Float32(static_cast<float>(in.Double()));
      return Val::Narrow(n, in.Int());
    }
    default: return Val::View("borrowed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // a takes its bytes first and b gets what is left. The single byte 02 makes a the integer 0 and
  // b an empty value.
  const Val a = Make(in, 0);
  const Val b = Make(in, 0);
  if (Compare(a, b, CompareOp::Eq) == Compare(a, b, CompareOp::Ne)) std::abort();
  for (CompareOp op : {CompareOp::Lt, CompareOp::Lte, CompareOp::Gte, CompareOp::Gt}) (void)Compare(a, b, op);
  for (MathOp op : {MathOp::Add, MathOp::Sub, MathOp::Mult, MathOp::Div}) (void)Arithmetic(a, b, op);
  (void)Negate(a);
  (void)a.String();
  (void)ToJson(a);
  (void)CoerceString(a);
  (void)CoerceInt(a);
  (void)CoerceFloat(a);
  (void)CoerceBool(a);
  (void)CoerceTime(a);
  (void)CoerceDuration(a);
  (void)CoercePMap(a);
  (void)CoercePSlice(a);
  (void)CoerceStringLike(a);
  (void)CoerceIntLike(a);
  (void)CoerceFloatLike(a);
  (void)CoerceBoolLike(a);
  (void)CoerceByteSliceLike(a);
  (void)tslcommon::NormalizeValue(a);
  auto dest = tcommon::NewValueEmpty();
  (void)tslcommon::CopyValueTo(a, *dest);
  // Writes b into a's own attribute value, so this has to come after the calls that read a.
  if (a.Kind() == ValKind::PValue) (void)tslcommon::CopyValueTo(b, a.AsPValue());

  const std::string text(reinterpret_cast<const char*>(data), size < 32 ? size : 32);
  Result<int64_t> i = ParseIntText(text);
  // Texts the parser refuses are not compared. If it accepted "12x", strtoll would stop after two
  // characters, end would fall short of the text's end and the run would abort.
  if (i.ok()) {
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long long want = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || want != *i) std::abort();
  }
  (void)ParseFloatText(text);
  (void)ParseBoolText(text);
  return 0;
}
