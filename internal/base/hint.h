// Hints: the line printed after an error that says where and what.
//
// An error's text stays as it is (callers and tests compare it); a hint
// rides along in the error's tree and is printed on its own line after the
// whole message by the program that ends with the error:
//
//   Error: ... 'collection_interval' time: invalid duration "fast"
//     receivers::host_metrics::collection_interval: "fast" is not a duration ...
//
// A hint names its key relative to where it was made; the layers above add
// the part of the path they know (`WithKeyPrefix`), so the printed path is
// the full one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel {

// One hint line: the key path it is about ("::"-joined, may be empty) and
// what is wrong and what would be accepted.
struct HintLine {
  std::string path;
  std::string text;
};

// An error whose text is err's, carrying hint lines.
class HintedError final : public ErrorBase {
 public:
  HintedError(Error err, std::vector<HintLine> lines) : err_(std::move(err)), lines_(std::move(lines)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::vector<HintLine>& Lines() const { return lines_; }

 private:
  Error err_;
  std::vector<HintLine> lines_;
};

// An error node that stands for a key: the hints below it have their
// paths preceded by KeyPrefix().
class KeyPrefixed : public ErrorBase {
 public:
  virtual std::string KeyPrefix() const = 0;
};

// An error whose text is given, wrapping err; the hints inside err have
// their paths preceded by prefix.
class KeyPrefixError final : public KeyPrefixed {
 public:
  KeyPrefixError(std::string text, std::string prefix, Error err)
      : text_(std::move(text)), prefix_(std::move(prefix)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
  std::string KeyPrefix() const override;

 private:
  std::string text_;
  std::string prefix_;
  Error err_;
};

// err with one hint line about the key at path; err itself when empty.
Error WithHint(Error err, std::string path, std::string text);
Error WithHints(Error err, std::vector<HintLine> lines);
// err's text and tree, with every hint below it placed under prefix.
Error WithKeyPrefix(std::string prefix, Error err);

// The hint lines of err's tree, depth first, with full paths
// ("<path>: <text>", or the text alone without a path), each once.
std::vector<std::string> HintsOf(const Error& err);
// The error's text followed by its hints, each on a line of its own
// indented by two spaces (the lines of a hint of several all are).
std::string MessageWithHints(const Error& err);

// The candidate closest to given when it is close enough to be a
// misspelling of it (an edit distance of at most 2, at most 1 for words of
// up to four letters, or one of them the start of the other); empty when
// none is.
std::string ClosestWord(std::string_view given, const std::vector<std::string>& candidates);
// "did you mean `x`?" for the closest candidate (ClosestWord); empty when
// none is close.
std::string DidYouMean(std::string_view given, const std::vector<std::string>& candidates);
// What a refusal of a value outside a fixed set ends with: "(accepted: a,
// b, c)", the values in the order given, preceded by the closest one when
// given is close to it ("(did you mean `b`? accepted: a, b, c)"); tail, when
// given, follows the list ("(accepted: a, b, or empty)").
std::string AcceptedValues(std::string_view given, const std::vector<std::string>& values, std::string_view tail = {});
// "did you mean `x`?" for the closest candidate; otherwise "accepted: a,
// b, c" (sorted), or empty without candidates.
std::string SuggestOrList(std::string_view given, std::vector<std::string> candidates, std::string_view what);

// The closest candidate when one is close ("did you mean `x`? "), then
// every candidate in the order given: "<what>: a, b, c".
std::string SuggestAndList(std::string_view given, const std::vector<std::string>& candidates, std::string_view what);

// The line of text holding byte offset, and under it a caret at that
// offset: "\n    <line>\n    <blanks>^" (for the end of a hint line).
std::string TextWithCaret(std::string_view text, size_t offset);

}  // namespace quarnel
