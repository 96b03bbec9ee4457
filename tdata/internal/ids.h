// Identifiers as the records hold them, with their protobuf and JSON forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::tdata {

namespace idwire {
// Inline: the encoders ask it of every identifier they write.
inline bool AllZero(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  return acc == 0;
}
// Appends the bytes as a JSON string of lower-case hex digits.
void AppendHexJson(std::string& out, const uint8_t* p, size_t n);
// Zeroes `out`, then decodes the raw JSON string content `text` into it.
Error DecodeHexJson(std::string_view text, uint8_t* out, size_t n);
}  // namespace idwire

// An identifier of N bytes; all zero means empty, and empty means absent in
// every wire form.
template <size_t N, class Tag>
struct FixedID {
  std::array<uint8_t, N> bytes{};

  static constexpr size_t kSize = N;

  bool IsEmpty() const { return idwire::AllZero(bytes.data(), N); }
  // The payload length of the protobuf field: 0 when empty, else N.
  int SizeProto() const { return IsEmpty() ? 0 : static_cast<int>(N); }
  // Writes the bytes so that they end at the end of `buf`; returns the count.
  int MarshalProto(std::span<uint8_t> buf) const {
    if (IsEmpty()) return 0;
    std::copy(bytes.begin(), bytes.end(), buf.end() - N);
    return static_cast<int>(N);
  }
  // A payload of 0 bytes empties the identifier; any length but 0 or N fails
  // and leaves it unchanged.
  Error UnmarshalProto(std::span<const uint8_t> payload) {
    if (payload.empty()) {
      bytes.fill(0);
      return {};
    }
    if (payload.size() != N) return Error::New(std::string("unmarshal: invalid ") + Tag::kName + " length");
    std::copy(payload.begin(), payload.end(), bytes.begin());
    return {};
  }
  void MarshalJSON(std::string& out) const { idwire::AppendHexJson(out, bytes.data(), N); }
  // `text` is the raw content of the JSON string that was read.
  Error UnmarshalJSON(std::string_view text) { return idwire::DecodeHexJson(text, bytes.data(), N); }

  friend bool operator==(const FixedID&, const FixedID&) = default;
};

struct TraceIDTag {
  static constexpr const char* kName = "TraceID";
};
struct SpanIDTag {
  static constexpr const char* kName = "SpanID";
};
struct ProfileIDTag {
  static constexpr const char* kName = "ProfileID";
};

using TraceID = FixedID<16, TraceIDTag>;
using SpanID = FixedID<8, SpanIDTag>;
using ProfileID = FixedID<16, ProfileIDTag>;

inline void CopyTraceID(TraceID& dest, const TraceID& src) { dest = src; }
inline void CopySpanID(SpanID& dest, const SpanID& src) { dest = src; }
inline void CopyProfileID(ProfileID& dest, const ProfileID& src) { dest = src; }

}  // namespace quarnel::tdata
