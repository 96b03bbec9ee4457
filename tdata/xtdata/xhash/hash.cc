/*
 * Turns maps and values into a tagged byte sequence in a pooled HashWriter and digests that
 * sequence with XXH64. WriteValueHash and WriteMapHash call each other for nested data, and both
 * append to the same byte_buf. Map entries are sorted in entries_buf, which works as a stack
 * shared by all nesting levels, so maps with the same distinct keys and values encode alike in any
 * storage order. HashSum128 comes last, once per computation, because it adds to the buffer.
 */
#include "tdata/xtdata/xhash/hash.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "tdata/internal/pool.h"
#include "tdata/xtdata/xhash/writer.h"

namespace quarnel::xtdata::xhash {

namespace {

// Markers that open every part of the encoding.
constexpr uint8_t kSuffix = 0xF3;
constexpr uint8_t kMapEntry = 0xF4;
constexpr uint8_t kEmpty = 0xF5;
constexpr uint8_t kBytes = 0xF6;
constexpr uint8_t kStr = 0xF7;
// Each Bool value has its own marker, so no payload byte follows it.
constexpr uint8_t kTrue = 0xF8;
constexpr uint8_t kFalse = 0xF9;
constexpr uint8_t kInt = 0xFA;
constexpr uint8_t kDouble = 0xFB;
constexpr uint8_t kMapStart = 0xFC;
constexpr uint8_t kMapEnd = 0xFD;
constexpr uint8_t kSliceStart = 0xFE;
constexpr uint8_t kSliceEnd = 0xFF;

// Writes the low byte first by shifting, so the bytes do not depend on the host's byte order: 1
// becomes 01 followed by seven zero bytes.
void WriteUint64(HashWriter& w, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  w.byte_buf.insert(w.byte_buf.end(), b, b + 8);
}

// Gets 128 bits from two 64-bit digests, the second taken after appending kSuffix. The suffix
// stays in byte_buf, so nothing more may be encoded into this writer until it is cleared.
Hash128 HashSum128(HashWriter& w) {
  uint64_t h1 = XXH64(w.byte_buf.data(), w.byte_buf.size(), 0);
  w.byte_buf.push_back(kSuffix);
  uint64_t h2 = XXH64(w.byte_buf.data(), w.byte_buf.size(), 0);
  Hash128 out;
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(h1 >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
  return out;
}

}  // namespace

HashWriter::HashWriter() {
  byte_buf.reserve(kInitialByteCapacity);
  entries_buf.reserve(kInitialEntryCapacity);
}

HashWriter* NewHashWriter() { return new HashWriter(); }

// The byte buffer is cleared here and the entries in PutHashWriter, so a taken writer starts empty
// but keeps the capacity it has grown to.
HashWriter* TakeHashWriter() {
  HashWriter* w = tdata::Pool<HashWriter>::Get().Take();
  w->byte_buf.clear();
  return w;
}

void PutHashWriter(HashWriter* w) {
  // A computation cut short by a failure may leave entries behind.
  w->entries_buf.clear();
  tdata::Pool<HashWriter>::Get().Put(w);
}

// The length goes first, seven bits per byte with the low bits leading, and 0x80 set on all but
// its last byte. For 300, the low bits 0x2C give 0xAC, then 300 >> 7 gives 0x02. Without the
// length, the end of a string could be mistaken for the next marker.
void WriteLenPrefixed(HashWriter& w, std::string_view bytes) {
  uint64_t n = bytes.size();
  while (n >= 0x80) {
    w.byte_buf.push_back(static_cast<uint8_t>(n) | 0x80);
    n >>= 7;
  }
  w.byte_buf.push_back(static_cast<uint8_t>(n));
  w.byte_buf.insert(w.byte_buf.end(), bytes.begin(), bytes.end());
}

void WriteValueHash(HashWriter& w, const tdata::AnyValue& v, tdata::State* state) {
  using tdata::AnyValue;
  switch (v.Value.index()) {
    case AnyValue::kStringValue:
      w.byte_buf.push_back(kStr);
      WriteLenPrefixed(w, *std::get_if<AnyValue::kStringValue>(&v.Value));
      return;
    case AnyValue::kIntValue:
      w.byte_buf.push_back(kInt);
      WriteUint64(w, static_cast<uint64_t>(*std::get_if<AnyValue::kIntValue>(&v.Value)));
      return;
    case AnyValue::kDoubleValue: {
      w.byte_buf.push_back(kDouble);
      uint64_t bits;
      double d = *std::get_if<AnyValue::kDoubleValue>(&v.Value);
      // Copies the bit pattern unchanged, so 0.0 and -0.0 hash differently, as do NaNs with
      // different bits.
      std::memcpy(&bits, &d, sizeof bits);
      WriteUint64(w, bits);
      return;
    }
    case AnyValue::kBoolValue:
      w.byte_buf.push_back(*std::get_if<AnyValue::kBoolValue>(&v.Value) ? kTrue : kFalse);
      return;
    case AnyValue::kKvlistValue: {
      w.byte_buf.push_back(kMapStart);
      const auto& kvl = *std::get_if<AnyValue::kKvlistValue>(&v.Value);
      // A null list writes just the two markers, the same as a list with no pairs.
      if (kvl) WriteMapHash(w, kvl->Values, state);
      w.byte_buf.push_back(kMapEnd);
      return;
    }
    case AnyValue::kArrayValue: {
      w.byte_buf.push_back(kSliceStart);
      const auto& arr = *std::get_if<AnyValue::kArrayValue>(&v.Value);
      if (arr) {
        for (const auto& e : arr->Values) WriteValueHash(w, e, state);
      }
      w.byte_buf.push_back(kSliceEnd);
      return;
    }
    case AnyValue::kBytesValue: {
      w.byte_buf.push_back(kBytes);
      const auto& b = *std::get_if<AnyValue::kBytesValue>(&v.Value);
      WriteLenPrefixed(w, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    default:
      // Nothing held (and the string-table index, which reads as Empty).
      w.byte_buf.push_back(kEmpty);
      return;
  }
}

void WriteMapHash(HashWriter& w, const tdata::InlineList<tdata::KeyValue>& pairs, tdata::State* state) {
  // Entries below start belong to the maps enclosing this one and must not be sorted or removed
  // here.
  const size_t start = w.entries_buf.size();
  for (const auto& kv : pairs) {
    w.entries_buf.push_back(MapEntry{kv.Key, tcommon::Value(const_cast<tdata::AnyValue*>(&kv.Value), state)});
  }
  // Keys compare as unsigned bytes, a proper prefix first.
  std::sort(w.entries_buf.begin() + static_cast<ptrdiff_t>(start), w.entries_buf.end(),
            [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; });
  const size_t end = w.entries_buf.size();
  // By position: a nested map pushes entries and may move the storage.
  for (size_t i = start; i < end; ++i) {
    w.byte_buf.push_back(kMapEntry);
    WriteLenPrefixed(w, w.entries_buf[i].key);
    const tcommon::Value& val = w.entries_buf[i].val;
    // Both arguments are read before the call starts. A nested map may then move entries_buf, so
    // val must not be used after this line.
    WriteValueHash(w, *val.GetOrig(), val.GetState());
  }
  // Drops this map's entries, so that the enclosing map finds the stack as it left it.
  w.entries_buf.resize(start);
}

Hash128 MapHash(const tcommon::Map& m) {
  // The shortcut applies only here: an empty map passed to Hash is digested as zero bytes of input
  // and gives a nonzero result.
  if (m.Len() == 0) return Hash128{};
  WriterLease w;
  WriteMapHash(*w, *m.GetOrig(), m.GetState());
  return HashSum128(*w);
}

Hash128 ValueHash(const tcommon::Value& v) {
  WriterLease w;
  const tdata::AnyValue* orig = v.GetOrig();
  if (orig == nullptr) {
    (*w).byte_buf.push_back(kEmpty);  // a view without a record reads as Empty
  } else {
    WriteValueHash(*w, *orig, v.GetState());
  }
  return HashSum128(*w);
}

HashOption WithMap(tcommon::Map m) { return {std::move(m)}; }

HashOption WithValue(tcommon::Value v) { return {std::move(v)}; }

Hash128 Hash(std::span<const HashOption> opts) {
  if (opts.empty()) return Hash128{};
  WriterLease w;
  for (const auto& opt : opts) {
    if (const auto* m = std::get_if<tcommon::Map>(&opt.input)) {
      WriteMapHash(*w, *m->GetOrig(), m->GetState());
    } else if (const tdata::AnyValue* orig = std::get<tcommon::Value>(opt.input).GetOrig()) {
      WriteValueHash(*w, *orig, std::get<tcommon::Value>(opt.input).GetState());
    } else {
      (*w).byte_buf.push_back(kEmpty);
    }
  }
  return HashSum128(*w);
}

uint64_t Hash64(std::span<const HashOption> opts) {
  // Going through the 128-bit hash keeps one encoding path, so no options means the digest of 16
  // zero bytes, not zero.
  Hash128 h = Hash(opts);
  return XXH64(h.data(), h.size(), 0);
}

}  // namespace quarnel::xtdata::xhash
