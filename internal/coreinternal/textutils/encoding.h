// Text encodings by the names users write in log-input settings
// ("encoding: utf-16", "latin1", "shift_jis"), and conversion of bytes in
// such an encoding to UTF-8 text.
//
//   Result<Encoding> enc = LookupEncoding("ISO-8859-1");
//   std::unique_ptr<Decoder> d = enc->NewDecoder();
//   Result<std::string> text = DecodeAsString(*d, bytes);
//
// Names (any letter case): "utf-8", "utf8", "ascii", "us-ascii" and the
// empty name select UTF-8, whose decoder replaces every invalid sequence by
// U+FFFD (the longest prefix of a valid sequence counts as one); "utf-16",
// "utf16" UTF-16 little-endian, no byte-order mark interpreted or written;
// "utf-8-raw", "utf8-raw" pass bytes through, invalid UTF-8 included; "nop"
// passes bytes through and is told apart by IsNop() (users keep raw bytes
// then). Any other name is looked up in the C library's character-set
// registry (iconv: IANA names and aliases, letter case and surrounding
// spaces ignored); an invalid or cut sequence decodes to one U+FFFD and
// costs one code unit of the set (two bytes of UTF-16 and UCS-2 in either
// byte order, four of UTF-32, one of latin1 or Shift_JIS), so what follows
// it reads as written.
//
// Errors: "unsupported encoding '<name>'" for a name the registry does not
// know (and for any name holding characters other than letters, digits and
// "-_.:+()", which could carry conversion options), with a hint listing the
// table's names and the closest of them; "no charmap defined for
// encoding '<name>'" for a registered name that cannot be converted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::textutils {

// Bytes in an encoding to UTF-8. Each user makes its own: a decoder may
// keep state between calls and is not safe for concurrent use.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Converts the whole input.
  virtual Result<std::string> Decode(std::string_view in) = 0;
};

// UTF-8 text to bytes in an encoding.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Converts the whole input; a character the encoding cannot represent
  // fails with "cannot encode U+XXXX in <name>".
  virtual Result<std::string> Encode(std::string_view in) = 0;
};

// Passes every byte through unchanged, invalid UTF-8 included.
struct Utf8Raw {
  std::unique_ptr<Decoder> NewDecoder() const;
  std::unique_ptr<Encoder> NewEncoder() const;
};

class Encoding {
 public:
  enum class Kind { UTF8, UTF16LE, UTF8Raw, Nop, Charset };

  Kind kind() const { return kind_; }
  // The no-operation encoding ("nop").
  bool IsNop() const { return kind_ == Kind::Nop; }
  // The character-set name a Charset encoding was found by.
  const std::string& Name() const { return name_; }

  std::unique_ptr<Decoder> NewDecoder() const;
  std::unique_ptr<Encoder> NewEncoder() const;

  // unit: the bytes of one code unit of a Charset encoding, what an
  // invalid sequence costs.
  Encoding(Kind kind, std::string name, size_t unit = 1) : kind_(kind), name_(std::move(name)), unit_(unit) {}

 private:
  Kind kind_;
  std::string name_;
  size_t unit_;
};

Result<Encoding> LookupEncoding(std::string_view name);

// The decoder's text of the whole input; its error, if any, unchanged.
Result<std::string> DecodeAsString(Decoder& decoder, std::string_view bytes);

}  // namespace quarnel::textutils
