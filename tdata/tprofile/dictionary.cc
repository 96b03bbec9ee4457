// The dictionary's entries: equality, the look-ups that extend the string
// and attribute tables, attribute maps from positions, and the hashes that
// the merge groups entries by.
#include <bit>

#include "tdata/tcommon/value.h"
#include "tdata/tprofile/internal.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {

namespace internal {

namespace {

// Wraps a const record in a view so that Equal of tcommon::Value can compare records directly. The
// state is null, so the view must not reach a call that writes or that needs an arena.
tcommon::Value ReadOnlyValue(const tdata::AnyValue& v) {
  // Only read through: Equal never writes and never consults the state.
  return tcommon::Value(const_cast<tdata::AnyValue*>(&v), nullptr);
}

}  // namespace

// Two functions naming the same text through different positions of a string table with duplicates
// are unequal here.
bool FunctionsEqual(const tdata::Function& a, const tdata::Function& b) {
  return a.NameStrindex == b.NameStrindex && a.SystemNameStrindex == b.SystemNameStrindex &&
         a.FilenameStrindex == b.FilenameStrindex && a.StartLine == b.StartLine;
}

bool LinesEqual(const tdata::Line& a, const tdata::Line& b) {
  return a.FunctionIndex == b.FunctionIndex && a.Line_ == b.Line_ && a.Column == b.Column;
}

bool LineListsEqual(const tdata::PtrList<tdata::Line>& a, const tdata::PtrList<tdata::Line>& b) {
  // Comes before the loop, which indexes b by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The lists hold pointers, so the records behind them are compared, not the pointers.
    if (!LinesEqual(*a[i], *b[i])) return false;
  }
  return true;
}

bool LocationsEqual(const tdata::Location& a, const tdata::Location& b) {
  return a.MappingIndex == b.MappingIndex && a.Address == b.Address && a.AttributeIndices == b.AttributeIndices &&
         LineListsEqual(a.Lines, b.Lines);
}

bool MappingsEqual(const tdata::Mapping& a, const tdata::Mapping& b) {
  return a.MemoryStart == b.MemoryStart && a.MemoryLimit == b.MemoryLimit && a.FileOffset == b.FileOffset &&
         a.FilenameStrindex == b.FilenameStrindex && a.AttributeIndices == b.AttributeIndices;
}

// Order counts: the positions 0, 1 and 1, 0 are different stacks.
bool StacksEqual(const tdata::Stack& a, const tdata::Stack& b) { return a.LocationIndices == b.LocationIndices; }

// The value goes through Equal of Value, which takes -0.0 and 0.0 as equal. HashValue has to
// follow the same notion, or equal attributes would land in different groups.
bool AttributesEqual(const tdata::KeyValueAndUnit& a, const tdata::KeyValueAndUnit& b) {
  return a.KeyStrindex == b.KeyStrindex && a.UnitStrindex == b.UnitStrindex &&
         ReadOnlyValue(a.Value).Equal(ReadOnlyValue(b.Value));
}

bool LinksEqual(const tdata::Link& a, const tdata::Link& b) {
  return a.TraceId.bytes == b.TraceId.bytes && a.SpanId.bytes == b.SpanId.bytes;
}

// The length goes in last, so an empty string still changes h, and a key mixed before a value is
// closed off from it. "ab" mixes 'a', 'b', then 2.
uint64_t MixBytes(uint64_t h, std::string_view bytes) {
  // unsigned char keeps bytes from 0x80 up from being sign-extended when widened to 64 bits, which
  // would make the hash depend on the platform's char.
  for (unsigned char c : bytes) h = Mix(h, c);
  return Mix(h, bytes.size());
}

namespace {

std::string_view AsText(const tdata::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

uint64_t MixInt32s(uint64_t h, const tdata::ArenaVector<int32_t>& v) {
  // Going through uint32_t mixes -1 as 4294967295 and not as a sign-extended 64-bit number. No
  // length is mixed, so an empty list returns h unchanged.
  for (int32_t x : v) h = Mix(h, static_cast<uint32_t>(x));
  return h;
}

}  // namespace

// Each kind mixes its own tag first, so the integer 1 and the bool true take different paths.
// Values that compare equal must hash alike; nested lists and maps recurse with the same rule.
uint64_t HashValue(uint64_t h, const tdata::AnyValue& v) {
  using A = tdata::AnyValue;
  switch (v.Value.index()) {
    case A::kStringValue: return MixBytes(Mix(h, 1), v.GetStringValue());
    case A::kIntValue: return Mix(Mix(h, 2), static_cast<uint64_t>(v.GetIntValue()));
    case A::kDoubleValue: {
      double d = v.GetDoubleValue();
      // The bit pattern is hashed below, and -0.0 has the sign bit set although it compares equal
      // to 0. The assignment gives both the same bits.
      if (d == 0) d = 0;  // negative zero hashes like zero
      return Mix(Mix(h, 3), std::bit_cast<uint64_t>(d));
    }
    case A::kBoolValue: return Mix(Mix(h, 4), v.GetBoolValue() ? 1 : 0);
    case A::kKvlistValue: {
      h = Mix(h, 5);
      // Each pair is hashed from kHashStart on its own and the results are added with wraparound,
      // so the order of pairs does not matter: {a:1, b:2} and {b:2, a:1} give one sum. A null list
      // counts as an empty one.
      uint64_t sum = 0;
      uint64_t n = 0;
      if (const auto* kvs = v.GetKvlistValue()) {
        for (const auto& kv : kvs->Values) {
          // The value's hash continues from the key's, which ties the two together: {a:2, b:1}
          // gives other terms than {a:1, b:2}.
          sum += HashValue(MixBytes(kHashStart, kv.Key), kv.Value);
        }
        n = kvs->Values.size();
      }
      return Mix(Mix(h, n), sum);
    }
    case A::kArrayValue: {
      h = Mix(h, 6);
      const auto* arr = v.GetArrayValue();
      // The length is mixed before the elements, and a null array counts as length 0. Elements are
      // chained through h, so here order matters.
      h = Mix(h, arr ? arr->Values.size() : 0);
      if (arr) {
        for (const auto& e : arr->Values) h = HashValue(h, e);
      }
      return h;
    }
    case A::kBytesValue: return MixBytes(Mix(h, 7), AsText(v.GetBytesValue()));
    default:  // empty, and a string-table reference
      // The position held by a string-table reference is not mixed in, so references to different
      // positions hash alike and are told apart by equality.
      return Mix(h, 0);
  }
}

// Must cover no field that FunctionsEqual ignores, or equal entries would hash apart. The same
// holds for each hash below and its equality function.
uint64_t HashFunction(const tdata::Function& f) {
  uint64_t h = kHashStart;
  h = Mix(h, static_cast<uint32_t>(f.NameStrindex));
  h = Mix(h, static_cast<uint32_t>(f.SystemNameStrindex));
  h = Mix(h, static_cast<uint32_t>(f.FilenameStrindex));
  return Mix(h, static_cast<uint64_t>(f.StartLine));
}

uint64_t HashMapping(const tdata::Mapping& m) {
  uint64_t h = kHashStart;
  h = Mix(h, m.MemoryStart);
  h = Mix(h, m.MemoryLimit);
  h = Mix(h, m.FileOffset);
  h = Mix(h, static_cast<uint32_t>(m.FilenameStrindex));
  return MixInt32s(h, m.AttributeIndices);
}

uint64_t HashLocation(const tdata::Location& l) {
  uint64_t h = kHashStart;
  h = Mix(h, static_cast<uint32_t>(l.MappingIndex));
  h = Mix(h, l.Address);
  h = MixInt32s(h, l.AttributeIndices);
  for (const auto& line : l.Lines) {
    h = Mix(h, static_cast<uint32_t>(line->FunctionIndex));
    h = Mix(h, static_cast<uint64_t>(line->Line_));
    h = Mix(h, static_cast<uint64_t>(line->Column));
  }
  return h;
}

// An empty stack hashes to kHashStart itself.
uint64_t HashStack(const tdata::Stack& s) { return MixInt32s(kHashStart, s.LocationIndices); }

uint64_t HashAttribute(const tdata::KeyValueAndUnit& a) {
  uint64_t h = kHashStart;
  h = Mix(h, static_cast<uint32_t>(a.KeyStrindex));
  h = Mix(h, static_cast<uint32_t>(a.UnitStrindex));
  return HashValue(h, a.Value);
}

uint64_t HashLink(const tdata::Link& l) {
  uint64_t h = kHashStart;
  for (uint8_t b : l.TraceId.bytes) h = Mix(h, b);
  for (uint8_t b : l.SpanId.bytes) h = Mix(h, b);
  return h;
}

// Scans from the front, so the first of several duplicates wins. The limit counts only for
// appending: with {"", "a"} and limit 2, "a" still gives 1 while "b" fails. On failure the
// position is 0, which is also a valid position, so callers must look at the error.
std::pair<int32_t, Error> SetStringWithLimit(const tcommon::StringSlice& table, std::string_view text, int64_t limit) {
  auto& list = *table.GetOrig();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) {
      // Checked against kMaxTableLen and not limit, because it guards the narrowing to int32_t
      // below.
      if (static_cast<int64_t>(i) >= kMaxTableLen) return {0, Error::New("too many entries in StringTable")};
      return {static_cast<int32_t>(i), Error()};
    }
  }
  if (static_cast<int64_t>(list.size()) >= limit) return {0, Error::New("too many entries in StringTable")};
  // The first write in this function. A text already present is therefore found in a read-only
  // table too, while a missing one is reported as misuse here.
  table.Append(text);
  return {static_cast<int32_t>(list.size() - 1), Error()};
}

// Works like SetStringWithLimit, with AttributesEqual as the test: key position, unit position and
// value must all match.
std::pair<int32_t, Error> SetAttributeWithLimit(const KeyValueAndUnitSlice& table, const KeyValueAndUnit& attr,
                                                int64_t limit) {
  auto& list = *table.GetOrig();
  const tdata::KeyValueAndUnit& want = *attr.GetOrig();
  for (size_t i = 0; i < list.size(); ++i) {
    if (AttributesEqual(*list[i], want)) {
      if (static_cast<int64_t>(i) >= kMaxTableLen) return {0, Error::New("too many entries in AttributeTable")};
      return {static_cast<int32_t>(i), Error()};
    }
  }
  if (static_cast<int64_t>(list.size()) >= limit) return {0, Error::New("too many entries in AttributeTable")};
  KeyValueAndUnit added = table.AppendEmpty();
  // The source may live in this very table (a list that just grew keeps its
  // records in place), so copy from the record and not through a stale view.
  tdata::CopyKeyValueAndUnit(added.GetOrig(), &want, &added.GetState()->GetArena());
  return {static_cast<int32_t>(list.size() - 1), Error()};
}

}  // namespace internal

// The views hand their records to the functions above and consult no state, so entries of
// different batches and read-only ones can be compared.
bool Function::Equal(const Function& other) const { return internal::FunctionsEqual(*orig_, *other.orig_); }
bool Line::Equal(const Line& other) const { return internal::LinesEqual(*orig_, *other.orig_); }
bool LineSlice::Equal(const LineSlice& other) const { return internal::LineListsEqual(*orig_, *other.orig_); }
bool Location::Equal(const Location& other) const { return internal::LocationsEqual(*orig_, *other.orig_); }
bool Mapping::Equal(const Mapping& other) const { return internal::MappingsEqual(*orig_, *other.orig_); }
bool Stack::Equal(const Stack& other) const { return internal::StacksEqual(*orig_, *other.orig_); }
bool KeyValueAndUnit::Equal(const KeyValueAndUnit& other) const {
  return internal::AttributesEqual(*orig_, *other.orig_);
}
bool Link::Equal(const Link& other) const { return internal::LinksEqual(*orig_, *other.orig_); }

std::pair<int32_t, Error> SetString(const tcommon::StringSlice& table, std::string_view text) {
  return internal::SetStringWithLimit(table, text, internal::kMaxTableLen);
}

std::pair<int32_t, Error> SetAttribute(const KeyValueAndUnitSlice& table, const KeyValueAndUnit& attr) {
  return internal::SetAttributeWithLimit(table, attr, internal::kMaxTableLen);
}

// Key positions found in table are looked up in the string table of dic, so the two must belong
// together. The map follows the order of indices and leaves out the units. On a bad position the
// pairs put so far come back along with the error.
std::pair<tdata::Owned<tcommon::Map>, Error> FromAttributeIndices(const KeyValueAndUnitSlice& table,
                                                                  const tcommon::Int32Slice& indices,
                                                                  const ProfilesDictionary& dic) {
  auto out = tcommon::NewMap();
  const tcommon::Map m = out;
  m.EnsureCapacity(indices.Len());
  const auto& strings = *dic.StringTable().GetOrig();
  const auto& attrs = *table.GetOrig();
  for (int32_t idx : *indices.GetOrig()) {
    if (idx < 0 || static_cast<size_t>(idx) >= attrs.size()) {
      return {out, Errorf("attribute index {} out of bounds [0, {})", idx, attrs.size())};
    }
    const tdata::KeyValueAndUnit& e = *attrs[idx];
    if (e.KeyStrindex < 0 || static_cast<size_t>(e.KeyStrindex) >= strings.size()) {
      return {out, Errorf("key string index {} out of bounds [0, {})", e.KeyStrindex, strings.size())};
    }
    // A key that is already in the map keeps its place and takes the later value: entries k0=0,
    // k2=2, k0=1 end as k0=1, k2=2.
    tcommon::Value v = m.PutEmpty(strings[e.KeyStrindex]);
    // Copies into the new map's own arena, so later changes to the map leave the dictionary as it
    // was.
    tdata::CopyAnyValue(v.GetOrig(), &e.Value, &v.GetState()->GetArena());
  }
  return {out, Error()};
}

}  // namespace quarnel::tprofile
