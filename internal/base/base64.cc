/*
 * Encodes and decodes base64 through lookup tables, the decoding ones built at compile time. Both
 * Base64Decode forms run DecodeInto, which settles length and padding first, then collects six
 * bits per symbol and puts out a byte once eight are there. The encoder takes three bytes at a
 * time and pads what is left.
 */
#include "internal/base/base64.h"

#include <array>

namespace quarnel {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values by byte, -1 for none; the URL symbols get theirs when asked.
constexpr std::array<int8_t, 256> Base64Values(bool url) {
  std::array<int8_t, 256> v{};
  for (int8_t& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  if (url) {
    v['-'] = 62;
    v['_'] = 63;
  }
  return v;
}
constexpr std::array<int8_t, 256> kStdValues = Base64Values(false);
constexpr std::array<int8_t, 256> kEitherValues = Base64Values(true);

// out is cleared first. On false it may still hold the bytes decoded before the bad symbol.
template <class Out>
bool DecodeInto(std::string_view text, Base64Rules rules, Out& out) {
  out.clear();
  size_t n = text.size();
  if (!rules.padding_optional && n % 4 != 0) return false;
  // Padding: one or two "=" closing a whole group.
  if (n % 4 == 0 && n > 0 && text[n - 1] == '=') n -= text[n - 2] == '=' ? 2 : 1;
  // One symbol left over carries six bits, too few for a byte.
  if (n % 4 == 1) return false;
  const std::array<int8_t, 256>& values = rules.url_alphabet_too ? kEitherValues : kStdValues;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = values[static_cast<unsigned char>(text[i])];
    // "=" has no value in either table, so padding not stripped above fails here: "Zg=" has length
    // 3 and keeps its "=".
    if (v < 0) return false;
    // Old bits may shift out at the top; at most 12 are pending at a time.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>(acc >> bits & 0xff));
    }
  }
  // "Zg" leaves four bits, all 0. "Zh" decodes to the same byte but leaves 0001, so canonical
  // refuses it.
  return !rules.canonical || bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  if (i < n) {
    // One byte left gives two symbols and "==", two give three symbols and "=".
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(i + 1 < n ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Rules rules) {
  std::string out;
  if (!DecodeInto(text, rules, out)) return std::nullopt;
  return out;
}

bool Base64Decode(std::string_view text, Base64Rules rules, std::vector<uint8_t>& out) {
  return DecodeInto(text, rules, out);
}

}  // namespace quarnel
