// The small value types of log records.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::tlog {

// Any 32-bit number is carried unchanged; the named ones are below.
enum SeverityNumber : int32_t {
  SeverityNumberUnspecified = 0,
  SeverityNumberTrace = 1,
  SeverityNumberTrace2 = 2,
  SeverityNumberTrace3 = 3,
  SeverityNumberTrace4 = 4,
  SeverityNumberDebug = 5,
  SeverityNumberDebug2 = 6,
  SeverityNumberDebug3 = 7,
  SeverityNumberDebug4 = 8,
  SeverityNumberInfo = 9,
  SeverityNumberInfo2 = 10,
  SeverityNumberInfo3 = 11,
  SeverityNumberInfo4 = 12,
  SeverityNumberWarn = 13,
  SeverityNumberWarn2 = 14,
  SeverityNumberWarn3 = 15,
  SeverityNumberWarn4 = 16,
  SeverityNumberError = 17,
  SeverityNumberError2 = 18,
  SeverityNumberError3 = 19,
  SeverityNumberError4 = 20,
  SeverityNumberFatal = 21,
  SeverityNumberFatal2 = 22,
  SeverityNumberFatal3 = 23,
  SeverityNumberFatal4 = 24,
};

// "Unspecified", "Trace" ... "Fatal4"; "" for any other number.
std::string_view String(SeverityNumber n);

// The flag word of a log record; bit 0 is the sampled flag.
class LogRecordFlags {
 public:
  constexpr LogRecordFlags() = default;
  constexpr explicit LogRecordFlags(uint32_t bits) : bits_(bits) {}
  constexpr bool IsSampled() const { return (bits_ & 1) != 0; }
  constexpr LogRecordFlags WithIsSampled(bool b) const { return LogRecordFlags(b ? bits_ | 1u : bits_ & ~1u); }
  constexpr uint32_t AsUint32() const { return bits_; }
  friend constexpr bool operator==(LogRecordFlags, LogRecordFlags) = default;

 private:
  uint32_t bits_ = 0;
};

}  // namespace quarnel::tlog
