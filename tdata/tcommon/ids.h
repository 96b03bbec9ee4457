// Trace and span identifiers, timestamps and the trace-state text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tdata/internal/state.h"
#include "tdata/internal/text.h"

namespace quarnel::tcommon {

template <size_t N>
class ByteID {
 public:
  constexpr ByteID() = default;
  constexpr explicit ByteID(const std::array<uint8_t, N>& bytes) : bytes_(bytes) {}

  // True when every byte is zero.
  bool IsEmpty() const {
    for (uint8_t b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }
  // "" for an empty identifier, else two lower-case hex digits per byte.
  std::string String() const {
    if (IsEmpty()) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * N, '0');
    for (size_t i = 0; i < N; ++i) {
      out[2 * i] = kHex[bytes_[i] >> 4];
      out[2 * i + 1] = kHex[bytes_[i] & 0xF];
    }
    return out;
  }
  const std::array<uint8_t, N>& Bytes() const { return bytes_; }
  friend bool operator==(const ByteID&, const ByteID&) = default;

 private:
  std::array<uint8_t, N> bytes_{};
};

using TraceID = ByteID<16>;
using SpanID = ByteID<8>;

// Nanoseconds since 1970-01-01 00:00:00 UTC; 0 means unset in the records.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(uint64_t nanos) : nanos_(nanos) {}
  constexpr explicit operator uint64_t() const { return nanos_; }

  // The instant's signed offset from the epoch, taken modulo 2^64.
  static Timestamp FromTime(std::chrono::system_clock::time_point t);
  // The instant that lies the 64 bits, read as signed nanoseconds, after the epoch.
  std::chrono::sys_time<std::chrono::nanoseconds> AsTime() const;
  // "2006-01-02 15:04:05[.fraction] +0000 UTC", trailing zeros of the fraction dropped.
  std::string String() const;

  friend bool operator==(Timestamp, Timestamp) = default;

 private:
  uint64_t nanos_ = 0;
};

inline Timestamp NewTimestampFromTime(std::chrono::system_clock::time_point t) { return Timestamp::FromTime(t); }

// A view of the trace-state text of a span or span link; the text is not parsed.
class TraceState {
 public:
  TraceState() = default;
  TraceState(tdata::Text* orig, tdata::State* state) : orig_(orig), state_(state) {}

  std::string_view AsRaw() const { return *orig_; }
  void FromRaw(std::string_view v) const {
    state_->AssertMutable();
    orig_->Assign(v, &state_->GetArena());
  }
  void CopyTo(TraceState dest) const {
    dest.state_->AssertMutable();
    if (dest.orig_ != orig_) dest.orig_->Assign(*orig_, &dest.state_->GetArena());
  }
  void MoveTo(TraceState dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (dest.orig_ == orig_) return;
    dest.orig_->Assign(*orig_, &dest.state_->GetArena());
    orig_->Release(&state_->GetArena());
  }

 private:
  tdata::Text* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

}  // namespace quarnel::tcommon
