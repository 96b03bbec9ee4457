// The scanner: a buffered tokenizer driven by a split function over a byte
// source, counting the position reached in the source.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "lumbra/split/split.h"

namespace quarnel::fileconsumer::scanner {

// Reads up to `n` bytes into `buf`: the count, 0 at the end of the source,
// or an error.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

class Scanner {
 public:
  // `initial_size` is the first buffer size; it doubles up to `max_size`.
  // With `flush_at_eof`, bytes left at the end of the source that the split
  // function does not take become one last token. `trim`, when given, cuts
  // every token the split function answers (not that last one), as
  // trim::WithFunc around it would, without another call per token.
  using TrimFunc = std::string_view (*)(std::string_view);
  Scanner(ReadFunc read, size_t max_size, size_t initial_size, int64_t start_pos, split::SplitFunc split,
          bool flush_at_eof, TrimFunc trim = nullptr);

  // Advances to the next token; false at the end or on failure.
  bool Scan();
  // The current token, valid until the next Scan.
  std::string_view Bytes() const { return token_; }
  int64_t Pos() const { return pos_; }
  // Nothing after a clean end; "log entry too large" when a token outgrew
  // the maximum; "scanner error: %w" otherwise.
  Error Err() const;
  // True when scanning ended at the end of the source.
  bool AtEOF() const { return eof_ && !err_ && !too_long_; }
  // The bytes read but not consumed: after the end of the source, those
  // that make no token yet.
  std::string_view Rest() const { return std::string_view(buf_).substr(start_, end_ - start_); }

 private:
  split::Answer Split(std::string_view data, bool at_eof);

  ReadFunc read_;
  size_t max_size_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  int64_t pos_;
  split::SplitFunc split_;
  TrimFunc trim_;
  bool flush_at_eof_;
  std::string_view token_;
  bool eof_ = false;
  bool done_ = false;
  bool too_long_ = false;
  Error err_;
};

}  // namespace quarnel::fileconsumer::scanner
