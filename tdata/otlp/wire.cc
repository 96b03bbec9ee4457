#include "tdata/otlp/wire.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quarnel::tdata::otlp::wire {

namespace {

// Skips the fields of a group up to its end-group tag for `field`.
bool SkipGroup(const uint8_t*& p, const uint8_t* end, uint32_t field, int depth, const char* rec, DecodeError& err) {
  if (depth >= kMaxDepth) {
    return err.Fail(rec, field, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  while (p < end) {
    uint32_t tag;
    if (!ReadTag(p, end, tag, rec, err)) return false;
    uint32_t f = tag >> 3, wt = tag & 7;
    if (wt == kEndGroup) {
      if (f != field) return err.Fail(rec, field, "group ended by end-group tag of field " + std::to_string(f));
      return true;
    }
    if (!SkipField(p, end, f, wt, depth + 1, rec, err)) return false;
  }
  return err.Fail(rec, field, "unterminated group");
}

// The buffer a thread's last Sink left behind, for its next one.
struct KeptBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t last = 0;  // bytes the last encoding took, with some headroom
  ~KeptBuffer() { delete[] data; }
};
thread_local KeptBuffer kept;

}  // namespace

VarintStatus ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (end - p >= 10) {
    // All ten bytes a varint may take are there: no bound checks per byte.
    const uint8_t* q = p;
    uint64_t v = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
      uint8_t b = q[i];
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = v;
        p = q + i + 1;
        return VarintStatus::kOk;
      }
    }
    p = q + 10;
    return VarintStatus::kMalformed;
  }
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return VarintStatus::kTruncated;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      return VarintStatus::kOk;
    }
  }
  return VarintStatus::kMalformed;
}

Sink::Sink(size_t expected_size) {
  // Need asks for the most a run of fields can take (every varint at its
  // longest, for a packed list up to 9 bytes per element more than it
  // takes): room for exactly the encoding would grow, and copy it all, in
  // its last few fields.
  const size_t room = expected_size != 0 ? expected_size + expected_size / 256 + kNeedSlack : kept.last;
  size_t size = std::max(kFirstBytes, room);
  if (kept.data != nullptr && kept.size >= size) {
    begin_ = kept.data;
    size = kept.size;
    kept.data = nullptr;  // a Sink opened while this one is in use gets its own
  } else {
    begin_ = new uint8_t[size];  // the kept buffer, if any, stays for a smaller encoding
  }
  end_ = begin_ + size;
}

void Sink::Done(const uint8_t* s) {
  const size_t used = Mark(s);
  kept.last = used + used / 8;
}

SharedBytes Sink::Take(const uint8_t* s) {
  const size_t used = Mark(s);
  const size_t size = static_cast<size_t>(end_ - begin_);
  const bool would_keep = kept.data == nullptr && size <= kKeptBytes;
  if (would_keep || used < size - size / 4) return SharedBytes(std::vector<uint8_t>(s, s + used));
  std::shared_ptr<const uint8_t[]> owner(begin_);
  begin_ = end_ = nullptr;
  return SharedBytes(std::move(owner), std::span<const uint8_t>(s, used));
}

Sink::~Sink() {
  if (begin_ == nullptr) return;
  const size_t size = static_cast<size_t>(end_ - begin_);
  if (kept.data == nullptr && size <= kKeptBytes) {
    kept.data = begin_;
    kept.size = size;
  } else {
    delete[] begin_;
  }
}

uint8_t* Sink::Grow(uint8_t* e, size_t n) {
  const size_t used = Mark(e);
  const size_t size = std::max(2 * static_cast<size_t>(end_ - begin_), used + n);
  uint8_t* data = new uint8_t[size];
  uint8_t* end = data + size;
  if (used != 0) std::memcpy(end - used, e, used);
  delete[] begin_;
  begin_ = data;
  end_ = end;
  return end - used;
}

bool ReadLenSlow(const uint8_t*& p, const uint8_t* end, size_t& len, const char* rec, uint32_t field,
                 DecodeError& err) {
  uint64_t v;
  VarintStatus st = ReadVarint(p, end, v);
  if (st != VarintStatus::kOk) return err.Fail(rec, field, VarintProblem(st));
  size_t left = static_cast<size_t>(end - p);
  if (v > left) {
    return err.Fail(rec, field,
                    "length " + std::to_string(v) + " past end of input (" + std::to_string(left) + " bytes left)");
  }
  len = static_cast<size_t>(v);
  return true;
}

bool ReadTagSlow(const uint8_t*& p, const uint8_t* end, uint32_t& tag, const char* rec, DecodeError& err) {
  uint64_t v;
  VarintStatus st = ReadVarint(p, end, v);
  if (st != VarintStatus::kOk) return err.Fail(rec, 0, std::string(VarintProblem(st)) + " in field tag");
  if ((v >> 3) == 0 || v > 0xFFFFFFFFu) return err.Fail(rec, 0, "invalid field number " + std::to_string(v >> 3));
  tag = static_cast<uint32_t>(v);
  return true;
}

namespace {

// Reads the tag of the field at p and steps over the field; false at
// anything malformed (the decoder deals with it).
[[gnu::always_inline]] inline bool NextField(const uint8_t*& p, const uint8_t* end, uint64_t& t) {
  uint64_t v;
  if (ReadVarint(p, end, t) != VarintStatus::kOk) return false;
  switch (t & 7) {
    case kLen:
      if (ReadVarint(p, end, v) != VarintStatus::kOk || v > static_cast<uint64_t>(end - p)) return false;
      p += v;
      return true;
    case kVarint: return ReadVarint(p, end, v) == VarintStatus::kOk;
    case kI64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case kI32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default: return false;  // groups and malformed types
  }
}

}  // namespace

void AssignHeapText(Text& t, const uint8_t* p, size_t n) {
  t.Assign(std::string_view(reinterpret_cast<const char*>(p), n), nullptr);
}

void AssignHeapText(Bytes& b, const uint8_t* p, size_t n) { b.Assign(std::span<const uint8_t>(p, n), nullptr); }

void CountTags(const uint8_t* p, const uint8_t* end, const uint32_t* tags, size_t k, uint32_t* counts) {
  uint64_t t;
  while (p < end && NextField(p, end, t)) {
    for (size_t i = 0; i < k; ++i) {
      if (t != tags[i]) continue;
      // The elements of one list mostly follow each other: a run of them
      // with one-byte tags and lengths is skipped without varint reads or
      // the search over the tags. An element that does not fit is left to
      // the loop above, which stops there.
      uint32_t run = 1;
      if (t < 0x80 && (t & 7) == kLen) {
        while (end - p >= 2 && p[0] == t && p[1] < 0x80 && size_t{p[1]} <= static_cast<size_t>(end - p - 2)) {
          p += 2 + p[1];
          ++run;
        }
      }
      counts[i] += run;
      break;
    }
  }
}

size_t CountTag(const uint8_t* p, const uint8_t* end, uint32_t tag) {
  // The loop of NextField, written out: the compiler keeps this one tighter.
  size_t n = 0;
  while (p < end) {
    // A run of the list's own elements with one-byte lengths (a list's
    // elements mostly follow each other): no varint read, no switch.
    while (end - p >= 2 && p[0] == tag && p[1] < 0x80) {
      size_t v = p[1];
      p += 2;
      if (v > static_cast<size_t>(end - p)) return n + 1;
      p += v;
      ++n;
    }
    if (p >= end) break;
    uint64_t t;
    if (ReadVarint(p, end, t) != VarintStatus::kOk) break;
    if (t == tag) ++n;
    uint64_t v;
    switch (t & 7) {
      case kVarint:
        if (ReadVarint(p, end, v) != VarintStatus::kOk) return n;
        break;
      case kI64:
        if (end - p < 8) return n;
        p += 8;
        break;
      case kI32:
        if (end - p < 4) return n;
        p += 4;
        break;
      case kLen:
        if (ReadVarint(p, end, v) != VarintStatus::kOk || v > static_cast<uint64_t>(end - p)) return n;
        p += v;
        break;
      default: return n;  // groups and malformed types: the decoder deals with them
    }
  }
  return n;
}

bool SkipField(const uint8_t*& p, const uint8_t* end, uint32_t field, uint32_t wt, int depth, const char* rec,
               DecodeError& err) {
  switch (wt) {
    case kVarint: {
      uint64_t v;
      VarintStatus st = ReadVarint(p, end, v);
      if (st != VarintStatus::kOk) return err.Fail(rec, field, VarintProblem(st));
      return true;
    }
    case kI64:
      if (end - p < 8) return err.Fail(rec, field, "truncated fixed64");
      p += 8;
      return true;
    case kLen: {
      size_t len;
      if (!ReadLen(p, end, len, rec, field, err)) return false;
      p += len;
      return true;
    }
    case kStartGroup: return SkipGroup(p, end, field, depth, rec, err);
    case kEndGroup: return err.Fail(rec, field, "end-group tag without a group");
    case kI32:
      if (end - p < 4) return err.Fail(rec, field, "truncated fixed32");
      p += 4;
      return true;
    default: return err.Fail(rec, field, "invalid wire type " + std::to_string(wt));
  }
}

}  // namespace quarnel::tdata::otlp::wire
