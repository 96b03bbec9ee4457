/*
 * Turns bytes into hexadecimal or base64 text and decodes base64 or character-encoded input.
 * Decoder::ByName resolves a name to one of two kinds of decoder, and DecodeValue reduces the
 * value it is given to bytes for Decoder::Decode, which runs the chosen kind. Encoding goes
 * through EncodeWithVariant, which resolves the variant name on each call. The symbol tables and
 * parameter lists are built on first use and only read afterwards.
 */
#include "tsl/tslfuncs/encoding.h"

#include <array>

namespace quarnel::tsl::tslfuncs::encodingfuncs {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64Variant v) { return v == Base64Variant::kUrl || v == Base64Variant::kRawUrl; }
bool IsPadded(Base64Variant v) { return v == Base64Variant::kStd || v == Base64Variant::kUrl; }

// Inverse of an alphabet: a byte's symbol value, or -1 outside the alphabet. With the standard one
// 'A' gives 0, 'a' 26 and '/' 63, while '-' gives -1. '=' and line breaks are -1 as well, so
// Base64Decode has to treat them separately.
struct DecodeMap {
  std::array<int8_t, 256> value{};
  explicit DecodeMap(const char* alphabet) {
    value.fill(-1);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
};

const DecodeMap& MapOf(Base64Variant v) {
  static const DecodeMap kStd(kStdAlphabet);
  static const DecodeMap kUrl(kUrlAlphabet);
  return IsUrl(v) ? kUrl : kStd;
}

// The offset is zero-based and counts skipped line breaks too.
Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::optional<Base64Variant> Base64VariantByName(std::string_view name) {
  if (name == "base64") return Base64Variant::kStd;
  if (name == "base64-raw") return Base64Variant::kRawStd;
  if (name == "base64-url") return Base64Variant::kUrl;
  if (name == "base64-raw-url") return Base64Variant::kRawUrl;
  return std::nullopt;
}

std::string Base64Encode(Base64Variant v, std::string_view data) {
  const char* alphabet = IsUrl(v) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups of four: 5 bytes reserve 8 characters, the padded length.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the bits they don't fill stay zero. "hi" is 0x68 0x69, giving the
  // indices 26, 6 and 36, so "aGk"; a padded variant adds 3 - 2 = 1 '='.
  uint32_t n = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[n >> 18];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (IsPadded(v)) out.append(3 - rest, '=');
  return out;
}

// Collects up to four symbols in q, with j counting them, and writes one to three bytes per group.
// A short group can only be the last one, which is what end records.
Result<std::string> Base64Decode(Base64Variant v, std::string_view src) {
  const DecodeMap& map = MapOf(v);
  const bool padded = IsPadded(v);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> q{};
    size_t j = 0;
    bool end = false;
    while (j < 4) {
      if (si == src.size()) {
        // Input that stops on a group boundary is complete, and so is empty input.
        if (j == 0) return out;
        // A lone symbol never makes a byte; padded variants need whole groups.
        if (j == 1 || padded) return Corrupt(si - j);
        end = true;
        break;
      }
      const char c = src[si++];
      if (IsNewline(c)) continue;
      // The cast keeps a byte such as 0xC3 at index 195; as a signed char it would be a negative
      // index.
      const int8_t d = map.value[static_cast<unsigned char>(c)];
      if (d >= 0) {
        q[j++] = static_cast<uint8_t>(d);
        continue;
      }
      // si has already moved past c, hence si - 1. Padding needs two or three symbols before it:
      // "a===" fails at byte 1.
      if (c != '=' || !padded || j < 2) return Corrupt(si - 1);
      // Padding: "xx==" or "xxx=", then nothing but line breaks.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        // Two symbols need a second '=', possibly after line breaks. "aG=" reports 3, the input's
        // length, and "aG=x" reports 2, the byte before the unexpected one.
        if (si == src.size()) return Corrupt(si);
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      end = true;
      break;
    }
    // Symbols absent from a short group count as zero. "aGk" gives 26, 6, 36, 0, which is
    // 0x686900; with j == 3 only 0x68 and 0x69 are written, and the low byte is dropped.
    const uint32_t n = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out.push_back(static_cast<char>(n >> 16));
    if (j >= 3) out.push_back(static_cast<char>(n >> 8));
    if (j == 4) out.push_back(static_cast<char>(n));
    if (end) return out;
  }
}

// Sets exactly one of base64_ and text_, and Decode relies on that when it dereferences text_.
// Base64 names are tried first and match exactly, so "BASE64" falls through to the character
// encodings and gets that lookup's error.
Result<Decoder> Decoder::ByName(std::string_view name) {
  Decoder d;
  if (std::optional<Base64Variant> v = Base64VariantByName(name)) {
    d.base64_ = *v;
    return d;
  }
  Result<textutils::Encoding> enc = textutils::LookupEncoding(name);
  if (!enc.ok()) return enc.error();
  d.text_.emplace(*enc);
  return d;
}

Result<Val> Decoder::Decode(std::string_view in) const {
  Result<std::string> out = base64_ ? Base64Decode(*base64_, in) : [&] {
    // A fresh decoding state per call: decoders are not shared.
    std::unique_ptr<textutils::Decoder> dec = text_->NewDecoder();
    return textutils::DecodeAsString(*dec, in);
  }();
  if (!out.ok()) return Errorf("could not decode: {}", out.error());
  return Val::Str(std::move(*out));
}

// An attribute value that isn't bytes is decoded by its text form, so one holding the integer 1234
// is read as the symbols "1234". A plain integer Val ends in the default case instead.
Result<Val> DecodeValue(const Decoder& d, const Val& v) {
  auto bytes = [](std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  switch (v.Kind()) {
    case ValKind::Str: return d.Decode(v.AsStr());
    case ValKind::Bytes: return d.Decode(bytes(v.AsBytes()));
    case ValKind::PValue: {
      const tcommon::Value pv = v.AsPValue();
      if (pv.Type() == tcommon::ValueType::Bytes) {
        std::string copy(bytes(pv.Bytes().View()));
        return d.Decode(copy);
      }
      return d.Decode(pv.AsString());
    }
    default: return Errorf("unsupported type provided to Decode function: {}", v.TypeName());
  }
}

const std::vector<ParamSpec>& HexParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "ByteSliceLikeGetter"}};
  return kParams;
}

// The factory declares its function with this list and checks the argument record against the same
// list. The third field marks Variant as optional.
const std::vector<ParamSpec>& Base64EncodeParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"Variant", "StringGetter", true}};
  return kParams;
}

const std::vector<ParamSpec>& DecodeParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "Getter"}, {"Encoding", "StringGetter"}};
  return kParams;
}

// Each byte gives two digits, high half first, so 0x0f becomes "0f"; no bytes give an empty text.
Val HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return Val::Str(std::move(out));
}

// A null variant means the argument was omitted and selects "base64"; a failed one is an error,
// not a reason to use the default.
Result<Val> EncodeWithVariant(std::string_view data, const Result<Text>* variant) {
  std::string_view name = "base64";
  if (variant != nullptr) {
    if (!variant->ok()) return Errorf("failed to get base64 variant: {}", variant->error());
    name = (*variant)->View();
  }
  std::optional<Base64Variant> v = Base64VariantByName(name);
  if (!v) return Errorf("unsupported base64 variant: {}", name);
  return Val::Str(Base64Encode(*v, data));
}

}  // namespace quarnel::tsl::tslfuncs::encodingfuncs
