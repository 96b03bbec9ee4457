/*
 * Turns hexadecimal text into span and trace ids and resolves enum symbols through a table,
 * handing each failure back as an error result.
 */
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

#include <array>

#include "internal/base/hex.h"

namespace quarnel::tsl::ctxcommon {

const Logger& SettingsLogger(const component::TelemetrySettings& settings) {
  return tsl::internal::SettingsLogger(settings);
}

namespace {

template <size_t N>
Result<std::array<uint8_t, N>> DecodeHex(std::string_view text) {
  // Callers compare the halved length first, and integer division lets one extra character
  // through: 17 / 2 is 8, so a 17-character span id is turned down here. The two checks together
  // guarantee the 2 * N characters that the loop indexes.
  if (text.size() % 2 != 0) return Error::New("odd length hexadecimal text");
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is tested first, so the leftmost bad character of the pair is named; with i
      // = 7, a bad low digit gives offset 15.
      size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      return Errorf("invalid hexadecimal character {} at offset {}", Quote(text.substr(at, 1)), at);
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<tcommon::SpanID> ParseSpanID(std::string_view text) {
  if (text.size() / 2 != 8) return Error::New("span ids must be 16 hex characters");
  Result<std::array<uint8_t, 8>> b = DecodeHex<8>(text);
  if (!b.ok()) return b.error();
  return tcommon::SpanID(*b);
}

Result<tcommon::TraceID> ParseTraceID(std::string_view text) {
  if (text.size() / 2 != 16) return Error::New("trace ids must be 32 hex characters");
  Result<std::array<uint8_t, 16>> b = DecodeHex<16>(text);
  if (!b.ok()) return b.error();
  return tcommon::TraceID(*b);
}

Result<int64_t> LookupEnum(const EnumTable& table, const std::string* symbol) {
  if (symbol == nullptr) return Error::New("enum symbol not provided");
  auto it = table.find(*symbol);
  if (it == table.end()) return Errorf("enum symbol, {}, not found", *symbol);
  return it->second;
}

}  // namespace quarnel::tsl::ctxcommon
