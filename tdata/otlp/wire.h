// Protobuf wire primitives used by the generated OTLP codec.
//
// Encoding runs back to front: every Put* writes its bytes so that they end
// at `e` and returns the new start. A nested message is written first, its
// length is then known, and its length prefix and tag go in front of it, so
// one write pass is all it takes: no size pass, no size cache. The bytes go
// into a `Sink` that grows at the front when a field would not fit.
//
// Decoding reads front to back and never trusts a count or length from the
// input before checking it against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/kept.h"
#include "internal/base/shared_bytes.h"
#include "tdata/internal/text.h"

namespace quarnel::tdata::otlp::wire {

// Nesting limit of messages (and of unknown groups) while decoding. The same
// figure as libprotobuf's default recursion limit, so that whatever it reads,
// we read.
inline constexpr int kMaxDepth = 100;

enum WireType : uint32_t { kVarint = 0, kI64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kI32 = 5 };

constexpr uint32_t Tag(uint32_t field, WireType wt) { return field << 3 | wt; }

// ------------------------------------------------------------------- sizes

inline size_t VarintSize(uint64_t v) {
  // 1 + floor(bits / 7), with bits = 64 - clz(v|1).
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}
constexpr size_t TagSize(uint32_t field) { return field < 16 ? 1 : field < 2048 ? 2 : field < 262144 ? 3 : 4; }
// int32 and enums are sign-extended: a negative value takes 10 bytes.
inline size_t Int32Size(int32_t v) { return VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v))); }
inline uint32_t ZigZag32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
inline int32_t UnZigZag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
inline size_t LenSize(size_t len) { return VarintSize(len) + len; }

inline uint64_t DoubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline double BitsDouble(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// ------------------------------------------------------ back-to-front puts

// The puts are forced inline: called from every field of every encoder,
// the compiler otherwise keeps some of them out of line.
[[gnu::always_inline]] inline uint8_t* PutVarint(uint8_t* e, uint64_t v) {
  if (v < 0x80) {
    *--e = static_cast<uint8_t>(v);
    return e;
  }
  if (v < 0x4000) {  // indices and lengths mostly take two bytes at most
    e -= 2;
    e[0] = static_cast<uint8_t>(v | 0x80);
    e[1] = static_cast<uint8_t>(v >> 7);
    return e;
  }
  size_t n = VarintSize(v);
  uint8_t* s = e - n;
  uint8_t* p = s;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p = static_cast<uint8_t>(v);
  return s;
}
// A tag is a small constant; one- and two-byte tags are written directly.
[[gnu::always_inline]] inline uint8_t* PutTag(uint8_t* e, uint32_t tag) {
  if (tag < 0x80) {
    *--e = static_cast<uint8_t>(tag);
    return e;
  }
  return PutVarint(e, tag);
}
[[gnu::always_inline]] inline uint8_t* PutFixed64(uint8_t* e, uint64_t v) {
  e -= 8;
  std::memcpy(e, &v, 8);  // x86-64 is little-endian, as the wire is
  return e;
}
[[gnu::always_inline]] inline uint8_t* PutFixed32(uint8_t* e, uint32_t v) {
  e -= 4;
  std::memcpy(e, &v, 4);
  return e;
}
// Short copies (attribute keys, identifiers, small values) are two
// overlapping moves instead of a call; up to 32 bytes (most attribute keys
// of the semantic conventions) of 16 bytes each.
[[gnu::always_inline]] inline uint8_t* PutBytes(uint8_t* e, const void* data, size_t n) {
  e -= n;
  const auto* d = static_cast<const uint8_t*>(data);
  if (n > 16 && n <= 32) {
    unsigned char a[16], b[16];
    std::memcpy(a, d, 16);
    std::memcpy(b, d + n - 16, 16);
    std::memcpy(e, a, 16);
    std::memcpy(e + n - 16, b, 16);
    return e;
  }
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, d, 8);
      std::memcpy(&b, d + n - 8, 8);
      std::memcpy(e, &a, 8);
      std::memcpy(e + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, d, 4);
      std::memcpy(&b, d + n - 4, 4);
      std::memcpy(e, &a, 4);
      std::memcpy(e + n - 4, &b, 4);
    } else if (n != 0) {
      e[0] = d[0];
      e[n / 2] = d[n / 2];
      e[n - 1] = d[n - 1];
    }
    return e;
  }
  std::memcpy(e, data, n);
  return e;
}
// Length-delimited field: payload, then length, then tag.
[[gnu::always_inline]] inline uint8_t* PutLenField(uint8_t* e, uint32_t tag, const void* data, size_t n) {
  e = PutBytes(e, data, n);
  e = PutVarint(e, n);
  return PutTag(e, tag);
}

// Where an encoder writes: a buffer filled from its end towards its start.
// The encoder asks for room (`Need`) before it writes, at most once per run
// of fields without a nested record between them, for the most bytes they
// can take; when the room is not there the buffer moves into one twice as
// large (larger when that is still short), the bytes written so far at its
// end. A pointer into the buffer is therefore only good until the next
// `Need`: positions that must outlive one (the end of a nested record) are
// kept as `Mark`s, counted from the end.
//
// Each thread keeps the buffer of its last encoding (up to kKeptBytes, the
// room an encoder keeps between requests: internal/base/kept.h) for the next
// one, so that a steady stream of requests writes into memory that is
// already mapped and warm; the caller copies the result out. A Sink starts
// with room for the encoding's size when the caller knows it, else for about
// what the thread's last encoding took (`Done`), so an encoding larger than
// the kept buffer (an exporter's batch of thousands of records) allocates
// once instead of growing through every size; that buffer is never kept:
// `Take` hands it over with the encoding in it.
class Sink {
 public:
  static constexpr size_t kFirstBytes = size_t{64} << 10;
  static constexpr size_t kKeptBytes = kKeptBufferBytes;  // a 512-record batch fits; larger ones allocate
  static constexpr size_t kNeedSlack = 4096;              // room beyond an expected size (with 1/256 of it)

  // expected_size: the encoding's length when known (0: not known).
  explicit Sink(size_t expected_size = 0);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint8_t* End() const { return end_; }
  // Bytes written from e to the end.
  size_t Mark(const uint8_t* e) const { return static_cast<size_t>(end_ - e); }
  // The encoding ended at s: the next Sink of this thread starts with room
  // for about as much (so an encoding larger than the kept buffer does not
  // grow through every size again).
  void Done(const uint8_t* s);
  // The encoding that starts at s (after Done): the buffer itself when it
  // would be freed at the end and the encoding fills at least three
  // quarters of it, else a copy. The Sink holds nothing after it.
  SharedBytes Take(const uint8_t* s);
  // Makes room for n more bytes in front of e; returns where e now is.
  [[gnu::always_inline]] uint8_t* Need(uint8_t* e, size_t n) {
    if (static_cast<size_t>(e - begin_) < n) [[unlikely]]
      return Grow(e, n);
    return e;
  }

 private:
  uint8_t* Grow(uint8_t* e, size_t n);

  uint8_t* begin_;
  uint8_t* end_;
};

// ------------------------------------------------------------------ decode

// What went wrong, filled on the (cold) error path only.
struct DecodeError {
  const char* record = nullptr;
  uint32_t field = 0;  // 0: not tied to one field
  std::string what;

  bool Fail(const char* rec, uint32_t f, std::string w) {
    record = rec;
    field = f;
    what = std::move(w);
    return false;
  }
};

enum class VarintStatus { kOk, kTruncated, kMalformed };

// Varints of three bytes or more, and every error (out of line).
VarintStatus ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out);

// Reads a varint at p (p < end not required). Up to 10 bytes; bits beyond
// the 64th are dropped, as libprotobuf does; an 11th byte is malformed.
// One- and two-byte varints (lengths, indices, small numbers: most of them)
// are read inline.
[[gnu::always_inline]] inline VarintStatus ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) [[likely]] {
    out = *p++;
    return VarintStatus::kOk;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    out = (p[0] & 0x7Fu) | static_cast<uint64_t>(p[1]) << 7;
    p += 2;
    return VarintStatus::kOk;
  }
  return ReadVarintSlow(p, end, out);
}

// The number of varints that end in [p, end): every byte below 0x80 ends
// one. A packed list holds exactly that many when it decodes without error.
// Eight bytes at a time while eight are left (the ending bytes' clear top
// bits summed by one multiply), then byte by byte.
inline size_t CountVarints(const uint8_t* p, const uint8_t* end) {
  size_t n = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    n += ((~w >> 7) & 0x0101010101010101u) * 0x0101010101010101u >> 56;
  }
  for (; p < end; ++p) n += *p < 0x80;
  return n;
}

inline const char* VarintProblem(VarintStatus s) {
  return s == VarintStatus::kTruncated ? "truncated varint" : "malformed varint (more than 10 bytes)";
}

inline uint64_t LoadFixed64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t LoadFixed32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Slow paths of ReadLen and ReadTag, out of line: multi-byte prefixes and
// every error.
bool ReadLenSlow(const uint8_t*& p, const uint8_t* end, size_t& len, const char* rec, uint32_t field, DecodeError& err);
bool ReadTagSlow(const uint8_t*& p, const uint8_t* end, uint32_t& tag, const char* rec, DecodeError& err);

// Copies text out of the input. A fresh (empty) string is built directly,
// which skips the overlap handling of assign.
inline void AssignText(std::string& s, const uint8_t* p, size_t n) {
  if (s.empty()) {
    std::string t(reinterpret_cast<const char*>(p), n);
    s.swap(t);
  } else {
    s.assign(reinterpret_cast<const char*>(p), n);
  }
}

// A text field read from the input: with an arena (which holds the input),
// it points into the input (always inline: the decoders of small records
// are made of little else); without, it is copied onto the heap.
void AssignHeapText(Text& t, const uint8_t* p, size_t n);
[[gnu::always_inline]] inline void AssignText(Text& t, const uint8_t* p, size_t n, Arena* a) {
  if (a != nullptr) [[likely]] {
    t.Borrow(reinterpret_cast<const char*>(p), n);
  } else {
    AssignHeapText(t, p, n);
  }
}

// A byte field read from the input, the same way.
void AssignHeapText(Bytes& b, const uint8_t* p, size_t n);
[[gnu::always_inline]] inline void AssignText(Bytes& b, const uint8_t* p, size_t n, Arena* a) {
  if (a != nullptr) [[likely]] {
    b.Borrow(p, n);
  } else {
    AssignHeapText(b, p, n);
  }
}

// Copies n input bytes into a chunk that `arena` holds from now on; the
// decoder's texts may point into the copy.
inline const uint8_t* HoldCopy(const uint8_t* p, size_t n, Arena& arena) {
  Chunk* c = Chunk::CopyOf(std::span<const uint8_t>(p, n));
  arena.Hold(c);
  c->Unref();
  return c->Data();
}

// Reads a length prefix and checks it against the bytes left.
[[gnu::always_inline]] inline bool ReadLen(const uint8_t*& p, const uint8_t* end, size_t& len, const char* rec,
                                           uint32_t field, DecodeError& err) {
  if (p < end && *p < 0x80 && static_cast<size_t>(end - p - 1) >= *p) [[likely]] {
    len = *p++;
    return true;
  }
  return ReadLenSlow(p, end, len, rec, field, err);
}

// Counts the fields with tag `tag` from p (at a tag) to the end of the
// message, stopping quietly at anything malformed. Lists reserve that many
// elements before their first one: a count of records that are really
// there, never a count the input declares.
size_t CountTag(const uint8_t* p, const uint8_t* end, uint32_t tag);
// The same for the k tags of a record's lists in one scan: counts[i] grows
// by the number of fields with tags[i].
void CountTags(const uint8_t* p, const uint8_t* end, const uint32_t* tags, size_t k, uint32_t* counts);

// Skips the value of a field that the record does not hold (unknown or
// reserved numbers, or a known number with a wire type other than its own:
// protobuf parsers keep those as unknown fields, and we drop them).
bool SkipField(const uint8_t*& p, const uint8_t* end, uint32_t field, uint32_t wt, int depth, const char* rec,
               DecodeError& err);

// Splits a tag; rejects field number 0 and numbers past 2^29-1. p < end.
[[gnu::always_inline]] inline bool ReadTag(const uint8_t*& p, const uint8_t* end, uint32_t& tag, const char* rec,
                                           DecodeError& err) {
  if (*p < 0x80 && *p >= 8) [[likely]] {
    tag = *p++;
    return true;
  }
  if (end - p >= 2 && p[0] >= 0x80 && p[1] < 0x80) {  // two-byte tags (fields 16 to 2047)
    uint32_t t = (p[0] & 0x7Fu) | static_cast<uint32_t>(p[1]) << 7;
    if (t >= 8) {  // an over-long field 0 goes to the slow path's error
      tag = t;
      p += 2;
      return true;
    }
  }
  return ReadTagSlow(p, end, tag, rec, err);
}

}  // namespace quarnel::tdata::otlp::wire
