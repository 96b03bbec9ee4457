#include "internal/coreinternal/textutils/encoding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hint.h"

namespace quarnel::textutils {
namespace {

// Python's codecs as an independent implementation: converts data with the
// named Python codec ("encode": UTF-8 text in, "decode": bytes in, with
// errors="replace"). Debian's interpreter is named by path.
std::string PythonCodec(const std::string& op, const std::string& codec, const std::string& data) {
  static constexpr const char* kScript = R"PY(
import sys
op, codec, src, dst = sys.argv[1:5]
data = open(src, 'rb').read()
if op == 'encode':
    out = data.decode('utf-8').encode(codec)
else:
    out = data.decode(codec, errors='replace').encode('utf-8')
open(dst, 'wb').write(out)
)PY";
  auto dir = std::filesystem::temp_directory_path();
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(std::rand());
  auto src = dir / ("enc-in-" + tag);
  auto dst = dir / ("enc-out-" + tag);
  auto script = dir / ("enc-py-" + tag);
  std::ofstream(src, std::ios::binary) << data;
  std::ofstream(script) << kScript;
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' " + op + " '" + codec + "' '" + src.string() + "' '" +
                    dst.string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::ifstream in(dst, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(src);
  std::filesystem::remove(dst);
  std::filesystem::remove(script);
  return out;
}

Encoding MustLookup(std::string_view name) {
  Result<Encoding> enc = LookupEncoding(name);
  EXPECT_TRUE(enc.ok()) << name << ": " << (enc.ok() ? "" : enc.error().Message());
  return enc.ok() ? *enc : Encoding(Encoding::Kind::Nop, "");
}

TEST(EncodingTest, RoundTripsAgreeWithPython) {
  struct Case {
    const char* ours;
    const char* python;
    const char* text;
  };
  const Case cases[] = {
      {"utf-8", "utf-8", "plain ASCII, Grüße, 日本語, 😀"},
      {"utf-16", "utf-16-le", "A, Grüße, 日本語, 😀 (a surrogate pair)"},
      {"ISO-8859-1", "latin1", "café, naïve, ½ ¼ ¾, ÿ"},
      {"latin1", "latin1", "Ångström"},
      {"windows-1252", "cp1252", "“quotes” – € ‰ Œ ™"},
      {"ISO-8859-15", "iso8859-15", "€ Š š Ž ž Œ œ Ÿ"},
      {"KOI8-R", "koi8-r", "Привет, мир"},
      {"Shift_JIS", "shift_jis", "日本語のテキスト、カタカナ"},
      {"EUC-JP", "euc-jp", "日本語のテキスト、ひらがな"},
      {"GBK", "gbk", "简体中文文本"},
      {"Big5", "big5", "繁體中文文本"},
      {"EUC-KR", "euc-kr", "한국어 텍스트"},
      {"UTF-16BE", "utf-16-be", "big-endian 日本 😀"},
      {" utf-8 ", "utf-8", "through the registry: é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ours);
    Encoding enc = MustLookup(c.ours);
    std::string wire = PythonCodec("encode", c.python, c.text);
    Result<std::string> encoded = enc.NewEncoder()->Encode(c.text);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    EXPECT_EQ(*encoded, wire);
    std::unique_ptr<Decoder> d = enc.NewDecoder();
    Result<std::string> decoded = DecodeAsString(*d, wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.text);
    // A decoder can be used again.
    EXPECT_EQ(*DecodeAsString(*d, wire), c.text);
  }
}

// ASCII text in 16-bit units of the given byte order, with one unit of
// `code` (none when 0) between `before` and `after`.
std::string Units16(std::string_view before, uint32_t code, std::string_view after, bool big_endian) {
  std::string out;
  auto put = [&](uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (const char c : before) put(static_cast<unsigned char>(c));
  if (code != 0) put(code);
  for (const char c : after) put(static_cast<unsigned char>(c));
  return out;
}

// The same in 32-bit units.
std::string Units32(std::string_view before, uint32_t code, std::string_view after, bool big_endian) {
  std::string out;
  auto put = [&](uint32_t u) {
    std::string unit(4, '\0');
    for (int k = 0; k < 4; ++k) unit[big_endian ? 3 - k : k] = static_cast<char>((u >> (8 * k)) & 0xFF);
    out += unit;
  };
  for (const char c : before) put(static_cast<unsigned char>(c));
  if (code != 0) put(code);
  for (const char c : after) put(static_cast<unsigned char>(c));
  return out;
}

TEST(EncodingTest, InvalidSequencesBecomeReplacementCharactersAsInPython) {
  struct Case {
    const char* ours;
    const char* python;
    std::string bytes;
  };
  const Case cases[] = {
      {"utf-8", "utf-8", "\xFF"},
      {"utf-8", "utf-8", "a\xC3"},  // cut short at the end
      {"utf-8", "utf-8",
       "a\xE2\x82"
       "b"},                                   // a valid prefix counts once
      {"utf-8", "utf-8", "\xE0\x80\xAF"},      // overlong
      {"utf-8", "utf-8", "\xED\xA0\x80"},      // a surrogate
      {"utf-8", "utf-8", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
      {"utf-8", "utf-8", "\xC0\xAF\x80 ok \xF0\x9F\x98"},
      {"ascii", "utf-8", "caf\xC3\xA9 \xFE"},  // "ascii" is UTF-8
      {"utf-16", "utf-16-le",
       std::string("A\x00\x00\xD8"
                   "B\x00",
                   6)},  // unpaired high surrogate
      {"utf-16", "utf-16-le",
       std::string("\x00\xDC"
                   "A\x00",
                   4)},  // lone low surrogate
      {"utf-16", "utf-16-le",
       std::string("A\x00"
                   "B",
                   3)},  // odd byte at the end
      {"windows-1252", "cp1252",
       "a\x81"
       "b\x90"},  // bytes the set leaves undefined
      // Through the C library's registry, an invalid or cut sequence costs
      // one code unit of the set, whatever the name's spelling.
      {"utf-16le", "utf-16-le", Units16("a", 0xD800, "bcdefgh", false)},  // lone high surrogate
      {"UTF16LE", "utf-16-le", Units16("a", 0xDC00, "b", false)},         // lone low surrogate
      {"utf-16le", "utf-16-le", Units16("ab", 0xD83D, "", false)},        // a pair cut by the end
      {"utf-16le", "utf-16-le", Units16("ab", 0, "", false) + "c"},       // odd byte at the end
      {"utf-16be", "utf-16-be", Units16("a", 0xD800, "bcdefgh", true)},
      {"UTF-16BE", "utf-16-be", Units16("a", 0xDC00, "b", true)},
      {"utf-16be", "utf-16-be", Units16("ab", 0xD83D, "", true)},
      {"UnicodeLittle", "utf-16-le", Units16("a", 0xD800, "bc", false)},
      {"UCS-2LE", "utf-16-le", Units16("a", 0xD800, "bcdefgh", false)},
      {"UCS-2BE", "utf-16-be", Units16("a", 0xDC00, "bcdefgh", true)},
      {"UTF-32LE", "utf-32-le", Units32("a", 0x110000, "bcd", false)},  // beyond U+10FFFF
      {"UTF-32BE", "utf-32-be", Units32("a", 0xD800, "bcd", true)},     // a surrogate
      {"UTF-32LE", "utf-32-le", Units32("ab", 0, "", false) + "cd"},    // cut at the end
      {"Shift_JIS", "shift_jis", "a\x81 b"},                            // a lead byte without its trail
      {"Shift_JIS", "shift_jis", "ab\x81"},
      {"latin1", "latin1", "a\xff b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ours) + " " + c.bytes);
    std::string want = PythonCodec("decode", c.python, c.bytes);
    Result<std::string> got = DecodeAsString(*MustLookup(c.ours).NewDecoder(), c.bytes);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(EncodingTest, TableNamesAndPassThrough) {
  // Case does not matter for the table; all of these are UTF-8.
  for (const char* name : {"UTF-8", "Utf8", "", "ascii", "US-ASCII"}) {
    SCOPED_TRACE(name);
    Encoding enc = MustLookup(name);
    EXPECT_EQ(enc.kind(), Encoding::Kind::UTF8);
    EXPECT_EQ(*DecodeAsString(*enc.NewDecoder(), "\xFF"), "\xEF\xBF\xBD");
  }
  for (const char* name : {"utf-8-raw", "UTF8-RAW", "nop"}) {
    SCOPED_TRACE(name);
    Encoding enc = MustLookup(name);
    EXPECT_EQ(*DecodeAsString(*enc.NewDecoder(), "a\xFF"), "a\xFF");
    EXPECT_EQ(*enc.NewEncoder()->Encode("a\xFF"), "a\xFF");
  }
  EXPECT_TRUE(MustLookup("NOP").IsNop());
  EXPECT_FALSE(MustLookup("utf-8-raw").IsNop());
  EXPECT_EQ(*Utf8Raw{}.NewDecoder()->Decode("\x80\x81"), "\x80\x81");
  // UTF-16 neither reads nor writes a byte-order mark.
  Encoding utf16 = MustLookup("UTF-16");
  EXPECT_EQ(*DecodeAsString(*utf16.NewDecoder(), std::string("A\x00", 2)), "A");
  EXPECT_EQ(*DecodeAsString(*utf16.NewDecoder(), std::string("\xFF\xFE"
                                                             "A\x00",
                                                             4)),
            "\xEF\xBB\xBF"
            "A");
  EXPECT_EQ(*utf16.NewEncoder()->Encode("A"), std::string("A\x00", 2));
  // " utf-8 " misses the table and is found by the registry.
  EXPECT_EQ(MustLookup(" utf-8 ").kind(), Encoding::Kind::Charset);
}

TEST(EncodingTest, UnknownNamesAndUnencodableText) {
  // The text callers compare stays as it is; the hint line after it lists
  // the table's names, after the one likely meant when one is close.
  const std::string table =
      "accepted: utf-8, utf8, ascii, us-ascii, utf-16, utf16, utf-8-raw, utf8-raw, nop, or a character set of the C "
      "library's registry (utf-16le, utf-16be, latin1, iso-8859-1, windows-1252, shift_jis, ...))";
  const std::pair<const char*, const char*> cases[] = {
      {"klingon", ""},         {"latin1,UTF-16", ""},        {"   ", ""}, {"utf-9", "utf-8"}, {"UTF-61", "utf-16"},
      {"utf8raw", "utf8-raw"}, {"UTF-8//TRANSLIT", "utf-8"},
  };
  for (auto [name, meant] : cases) {
    Result<Encoding> enc = LookupEncoding(name);
    ASSERT_FALSE(enc.ok()) << name;
    EXPECT_EQ(enc.error().Message(), "unsupported encoding '" + std::string(name) + "'");
    const std::string guess = *meant ? "did you mean `" + std::string(meant) + "`? " : "";
    EXPECT_EQ(HintsOf(enc.error()),
              std::vector<std::string>{"value " + Quote(name) + " names no encoding (" + guess + table})
        << name;
  }
  Result<std::string> e = MustLookup("latin1").NewEncoder()->Encode("a€");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "cannot encode U+20AC in latin1");
}

}  // namespace
}  // namespace quarnel::textutils
