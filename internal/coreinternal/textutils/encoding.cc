/*
 * Finds an encoding by name and converts text between it and UTF-8. LookupEncoding compares the
 * lower-cased name with a fixed table and only then asks iconv; the kind it stores decides which
 * converter NewDecoder and NewEncoder build. UTF-8 and little-endian UTF-16 are converted by hand
 * with NextRune and unit arithmetic, while registry sets go through Convert, a loop around one
 * iconv descriptor that hands refused input to a callback. Decoding replaces bad input with U+FFFD
 * and goes on; encoding to a registry set stops with an error at the first character it cannot
 * write.
 */
#include "internal/coreinternal/textutils/encoding.h"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/base/hint.h"
#include "internal/base/utf8.h"

namespace quarnel::textutils {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads one character at in[i]; an invalid sequence gives U+FFFD and
// advances past the longest prefix of a valid sequence (at least one byte).
uint32_t NextRune(std::string_view in, size_t& i) {
  // The caller must make sure that i < in.size(); i moves forward on every path, so loops over the
  // input end.
  auto b0 = static_cast<uint8_t>(in[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  // These bounds hold for the second byte only. They are narrowed below to refuse overlong forms
  // (after E0 and F0), surrogates (after ED) and values beyond U+10FFFF (after F4).
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character, so one byte is used
    // up.
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= in.size()) {
      i = j;
      return 0xFFFD;
    }
    auto b = static_cast<uint8_t>(in[j]);
    if (b < lo || b > hi) {
      // The byte that does not fit is left unread, as it may start the next character: in E2 82 62
      // the first two bytes give one U+FFFD and "b" is read next.
      i = j;
      return 0xFFFD;
    }
    lo = 0x80, hi = 0xBF;
    // Six payload bits are added per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

std::string SanitizeUtf8(std::string_view in) {
  std::string out;
  // Only a first guess, since repair can lengthen the text: a lone FF grows from one byte to
  // three.
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t start = i;
    uint32_t cp = NextRune(in, i);
    // NextRune returns 0xFFFD both for bad bytes and for a U+FFFD that is really in the input;
    // comparing the three bytes tells the two apart.
    if (cp == 0xFFFD && in.substr(start, 3) != kReplacement) out.append(kReplacement);
    else out.append(in.substr(start, i - start));
  }
  return out;
}

class PassThrough final : public Decoder, public Encoder {
 public:
  Result<std::string> Decode(std::string_view in) override { return std::string(in); }
  Result<std::string> Encode(std::string_view in) override { return std::string(in); }
};

// One class serves both directions, because each side of the conversion is UTF-8. Encoding repairs
// bad input in the same way as decoding and so reports no error for it.
class Utf8Decoder final : public Decoder, public Encoder {
 public:
  Result<std::string> Decode(std::string_view in) override {
    return ValidUtf8(in) ? std::string(in) : SanitizeUtf8(in);
  }
  Result<std::string> Encode(std::string_view in) override {
    return ValidUtf8(in) ? std::string(in) : SanitizeUtf8(in);
  }
};

class Utf16Decoder final : public Decoder {
 public:
  Result<std::string> Decode(std::string_view in) override {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    // Builds the unit from single bytes, so neither the host's byte order nor the alignment of the
    // input matters. The caller checks that at + 1 is inside the input.
    auto unit = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(in[at])) |
             (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 8);
    };
    while (i + 1 < in.size()) {
      uint32_t u = unit(i);
      i += 2;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < in.size()) {
          // The second unit is only looked at here. Unless it is a low surrogate, i stays on it
          // and the loop reads it again as a character of its own.
          uint32_t lo = unit(i);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 2;
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            continue;
          }
        }
        out.append(kReplacement);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append(kReplacement);
      } else {
        AppendUtf8(out, u);
      }
    }
    if (i < in.size()) out.append(kReplacement);  // an odd byte at the end
    return out;
  }
};

class Utf16Encoder final : public Encoder {
 public:
  Result<std::string> Encode(std::string_view in) override {
    std::string out;
    // Enough for any input: one input byte yields at most two output bytes, the worst cases being
    // ASCII and a lone invalid byte.
    out.reserve(in.size() * 2);
    auto put = [&](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    size_t i = 0;
    while (i < in.size()) {
      uint32_t cp = NextRune(in, i);
      if (cp >= 0x10000) {
        // The reverse of the decoder's sum: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D and
        // lower bits 0x200 give D83D DE00.
        put(0xD800 + ((cp - 0x10000) >> 10));
        put(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        // NextRune never returns a surrogate, so cp is a complete character in one unit. Invalid
        // input arrives here as 0xFFFD.
        put(cp);
      }
    }
    return out;
  }
};

// One iconv conversion descriptor.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    // A failed iconv_open leaves no descriptor to close.
    if (ok()) iconv_close(cd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs the conversion over the whole input; on_invalid is called with the
// position of a sequence the descriptor refuses (EILSEQ) or that is cut
// short at the end (EINVAL) and returns how many bytes to skip, or 0 to
// stop with an error.
template <typename OnInvalid>
Result<std::string> Convert(iconv_t cd, std::string_view in, OnInvalid on_invalid) {
  // Returns the descriptor to its initial state, so an earlier call that stopped midway cannot
  // affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  // The extra 16 bytes leave room even for empty input, where a flush may still write something.
  // The size is a guess, and E2BIG below enlarges it.
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  for (;;) {
    // Computed again on each turn, because a resize of out may have moved its buffer.
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = src_left == 0 ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                             : iconv(cd, &src, &src_left, &dst, &dst_left);
    // Must come before the error checks: iconv can convert part of the input and then fail, and
    // those bytes are already in out.
    used = out.size() - dst_left;
    if (r != static_cast<size_t>(-1)) {
      if (src_left == 0) {
        // Flush any shift state, then done.
        dst = out.data() + used;
        dst_left = out.size() - used;
        // When the flush does not fit, the buffer grows and the loop comes round with src_left at
        // 0, which makes the call above flush again.
        if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1) && errno == E2BIG) {
          out.resize(out.size() * 2);
          continue;
        }
        used = out.size() - dst_left;
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      // On these errors iconv leaves src at the start of the refused sequence, so this is its
      // offset in the input.
      size_t at = in.size() - src_left;
      // The callback may write to out and move used; out must then still hold at least used bytes,
      // as the next turn computes its free space from both.
      Result<size_t> skip = on_invalid(out, used, at);
      if (!skip.ok()) return skip.error();
      // A cut unit can be shorter than the skip asked for: with a unit of 4 and two bytes left, n
      // is 2. Without the limit src_left would wrap around.
      size_t n = *skip < src_left ? *skip : src_left;
      src += n;
      src_left -= n;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    return Error::New(fmt::format("character conversion failed: errno {}", errno));
  }
  out.resize(used);
  return out;
}

// An invalid or cut sequence becomes one U+FFFD and costs one code unit of
// the set (two bytes of UTF-16 or UCS-2, four of UTF-32, one of a
// byte-oriented set), so the characters after it read as they are.
class CharsetDecoder final : public Decoder {
 public:
  // The descriptor is not tested here, so name must be one that iconv can open, which
  // LookupEncoding establishes.
  CharsetDecoder(const std::string& name, size_t unit) : cd_("UTF-8", name), unit_(unit) {}
  Result<std::string> Decode(std::string_view in) override {
    return Convert(cd_.get(), in, [&](std::string& out, size_t& used, size_t) -> Result<size_t> {
      // Drops the unused tail first, so that the replacement directly follows the converted text.
      // With used at 5, out shrinks to 5, grows to 8, used becomes 8, and the buffer is then
      // enlarged to 32 for the next iconv call.
      out.resize(used);
      out.append(kReplacement);
      used = out.size();
      out.resize(used * 2 + 16);
      return unit_;
    });
  }

 private:
  Iconv cd_;
  size_t unit_;
};

class CharsetEncoder final : public Encoder {
 public:
  // cd_ is opened from name_, not from the moved-from parameter; this relies on name_ being
  // declared before cd_.
  explicit CharsetEncoder(std::string name) : name_(std::move(name)), cd_(name_, "UTF-8") {}
  Result<std::string> Encode(std::string_view in) override {
    return Convert(cd_.get(), in, [&](std::string&, size_t&, size_t at) -> Result<size_t> {
      size_t i = at;
      // Reads the refused character only to name it in the message; input that is not valid UTF-8
      // is reported as U+FFFD. The text converted so far is dropped with the error.
      uint32_t cp = NextRune(in, i);
      return Error::New(fmt::format("cannot encode U+{:04X} in {}", cp, name_));
    });
  }

 private:
  std::string name_;
  Iconv cd_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The refusal of a name that selects no encoding: the text callers compare,
// and a hint with the names the table takes and what the registry adds.
Error Unsupported(std::string_view name) {
  // Has to list the same names as the comparisons in LookupEncoding, or the hint would offer the
  // wrong ones.
  static const std::vector<std::string> kTable = {"utf-8", "utf8",      "ascii",    "us-ascii", "utf-16",
                                                  "utf16", "utf-8-raw", "utf8-raw", "nop"};
  return WithHint(Error::New(fmt::format("unsupported encoding '{}'", name)), "",
                  "value " + Quote(name) + " names no encoding " +
                      AcceptedValues(Lower(name), kTable,
                                     "or a character set of the C library's registry (utf-16le, utf-16be, latin1, "
                                     "iso-8859-1, windows-1252, shift_jis, ...)"));
}

// The bytes of one code unit of a set: what a second "A" adds to the bytes
// of one, each written by a fresh descriptor (a byte-order mark or a shift
// sequence the set writes first is counted out). 1 when the set cannot
// write "A".
size_t CodeUnitBytes(const std::string& charset) {
  auto bytes_of = [&](std::string_view utf8) -> size_t {
    Iconv to_set(charset, "UTF-8");
    if (!to_set.ok()) return 0;
    char out[64];
    char* src = const_cast<char*>(utf8.data());
    size_t src_left = utf8.size();
    char* dst = out;
    size_t dst_left = sizeof out;
    if (iconv(to_set.get(), &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0) return 0;
    // The flush adds any closing shift sequence. It is written once for "A" and once for "AA", so
    // it cancels out in the difference.
    iconv(to_set.get(), nullptr, nullptr, &dst, &dst_left);
    return sizeof out - dst_left;
  };
  const size_t one = bytes_of("A");
  const size_t two = bytes_of("AA");
  if (one == 0 || two <= one) return 1;
  // For a set with a four-byte mark and four-byte units, one is 8 and two is 12, which gives 4.
  return two - one;
}

bool SafeCharsetName(std::string_view name) {
  // Also catches a name made only of spaces, which is empty once LookupEncoding has trimmed it.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Decoder> Utf8Raw::NewDecoder() const { return std::make_unique<PassThrough>(); }
std::unique_ptr<Encoder> Utf8Raw::NewEncoder() const { return std::make_unique<PassThrough>(); }

std::unique_ptr<Decoder> Encoding::NewDecoder() const {
  switch (kind_) {
    case Kind::UTF8: return std::make_unique<Utf8Decoder>();
    case Kind::UTF16LE: return std::make_unique<Utf16Decoder>();
    case Kind::UTF8Raw: return Utf8Raw{}.NewDecoder();
    case Kind::Nop: return std::make_unique<PassThrough>();
    // Each decoder opens a descriptor of its own, so two decoders from one Encoding share no
    // conversion state.
    case Kind::Charset: return std::make_unique<CharsetDecoder>(name_, unit_);
  }
  return std::make_unique<PassThrough>();
}

std::unique_ptr<Encoder> Encoding::NewEncoder() const {
  switch (kind_) {
    case Kind::UTF8: return std::make_unique<Utf8Decoder>();
    case Kind::UTF16LE: return std::make_unique<Utf16Encoder>();
    case Kind::UTF8Raw: return Utf8Raw{}.NewEncoder();
    case Kind::Nop: return std::make_unique<PassThrough>();
    case Kind::Charset: return std::make_unique<CharsetEncoder>(name_);
  }
  return std::make_unique<PassThrough>();
}

Result<Encoding> LookupEncoding(std::string_view name) {
  // The table has to come before iconv because its meanings differ: "ascii" accepts all of UTF-8
  // here, and "utf-16" is fixed to little-endian. The name is compared untrimmed, so " utf-8 "
  // misses the table and becomes a Charset.
  std::string lower = Lower(name);
  if (lower.empty() || lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return Encoding(Encoding::Kind::UTF8, "UTF-8");
  }
  if (lower == "utf-16" || lower == "utf16") return Encoding(Encoding::Kind::UTF16LE, "UTF-16LE");
  if (lower == "utf-8-raw" || lower == "utf8-raw") return Encoding(Encoding::Kind::UTF8Raw, "UTF-8");
  if (lower == "nop") return Encoding(Encoding::Kind::Nop, "");

  // Taken from name rather than lower, so Name() and the encoder's errors keep the user's
  // spelling. Only spaces are cut; a tab makes the name unsupported.
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (!SafeCharsetName(trimmed)) return Unsupported(name);
  std::string charset(trimmed);
  Iconv decode("UTF-8", charset);
  if (!decode.ok()) {
    // EINVAL is how iconv_open reports a conversion it does not know.
    if (errno == EINVAL) return Unsupported(name);
    return Error::New(fmt::format("no charmap defined for encoding '{}'", name));
  }
  // Both directions must open, even for a caller that will only decode.
  Iconv encode(charset, "UTF-8");
  if (!encode.ok()) return Error::New(fmt::format("no charmap defined for encoding '{}'", name));
  // Has to be worked out before charset is moved into the result.
  const size_t unit = CodeUnitBytes(charset);
  return Encoding(Encoding::Kind::Charset, std::move(charset), unit);
}

Result<std::string> DecodeAsString(Decoder& decoder, std::string_view bytes) { return decoder.Decode(bytes); }

}  // namespace quarnel::textutils
