// Split functions: cut a byte stream into tokens, one log record each.
//
// A split function is called with the bytes not consumed yet and whether
// more will come (`at_eof` false), and answers how many bytes to consume,
// a token (a view into the buffer; present and empty is not absent) and an
// error. Consuming nothing without a token or error asks for more data.
// Records end at newlines, start at a match of `line_start_pattern`, end at
// a match of `line_end_pattern`, or, with the no-operation encoding, are
// fixed-size chunks. Patterns are RE2 with multi-line mode on.
//
// A split function keeps nothing between calls; the file consumer calls
// one from all its readers' tasks at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/coreinternal/textutils/encoding.h"

namespace quarnel::split {

struct Answer {
  size_t advance = 0;
  std::optional<std::string_view> token{};
  Error err{};

  bool Nothing() const { return advance == 0 && !token && !err; }
};

using SplitFunc = std::function<Answer(std::string_view data, bool at_eof)>;

// A log input's text encoding, by the names of textutils::LookupEncoding
// (its table, then the C library's character-set registry): UTF-8 (whose
// invalid sequences decode to U+FFFD), the no-operation encoding "nop"
// (bytes pass unchanged; bodies stay bytes), or any other ("utf-16"
// little-endian with a byte-order mark kept as U+FEFF, "utf-8-raw" passing
// bytes through, "utf-16be", "latin1" ...), converted through UTF-8.
class Encoding {
 public:
  enum class Kind : uint8_t { Utf8, Nop, Other };

  static Result<Encoding> Lookup(std::string_view name);
  static Encoding Utf8() { return Encoding(Kind::Utf8, textutils::Encoding(textutils::Encoding::Kind::UTF8, "UTF-8")); }
  static Encoding Nop() { return Encoding(Kind::Nop, textutils::Encoding(textutils::Encoding::Kind::Nop, "")); }

  Kind kind() const { return kind_; }
  // Whole-input conversions, each with a decoder or encoder of its own.
  Result<std::string> Decode(std::string_view in) const;
  Result<std::string> Encode(std::string_view utf8) const;
  // Appends the text of in to out: the bytes themselves for "nop",
  // "utf-8-raw" and valid UTF-8 in UTF-8, else the decoding.
  Error AppendDecoded(std::string& out, std::string_view in) const;

 private:
  Encoding(Kind k, textutils::Encoding text) : kind_(k), text_(std::move(text)) {}
  // Whether the text of in is its bytes ("nop", "utf-8-raw", valid UTF-8).
  bool AsItIs(std::string_view in) const;
  Kind kind_;
  textutils::Encoding text_;
};

// The reference's text of an input's `encoding` key, about `what` ("the
// files").
inline std::string EncodingDoc(std::string_view what) {
  return "Character encoding of " + std::string(what) +
         ": utf-8 (an invalid byte reads as U+FFFD), utf-16 (little-endian; a byte-order mark stays, as U+FEFF), "
         "utf-8-raw (the bytes as they are), nop (bytes, not decoded), or a character set of the C library's "
         "registry (utf-16le, utf-16be, latin1, shift_jis ...), where an invalid or cut sequence reads as one U+FFFD "
         "and costs one code unit of the set.";
}

// The `multiline` settings.
struct Config {
  std::string line_start_pattern{};  // key `line_start_pattern`
  std::string line_end_pattern{};    // key `line_end_pattern`
  bool omit_pattern = false;         // key `omit_pattern`
};

// Chooses and builds the split function for the settings and encoding.
Result<SplitFunc> Func(const Config& cfg, const Encoding& enc, bool flush_at_eof, size_t max_size);
Result<SplitFunc> FuncWithLogger(const Config& cfg, const Encoding& enc, bool flush_at_eof, size_t max_size,
                                 const Logger* logger);

// Records ended by newlines (an encoded newline; a carriage return before
// it is dropped).
Result<SplitFunc> NewlineSplitFunc(const Encoding& enc, bool flush_at_eof);

}  // namespace quarnel::split
