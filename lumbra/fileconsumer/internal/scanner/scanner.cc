/*
 * Turns a pulled byte stream into tokens held in one growing buffer. Scan asks the split function
 * about the bytes between start_ and end_, and reads more only when it takes nothing from them.
 * The position moves with bytes consumed, not bytes read, so it stays resumable while a partial
 * token waits in the buffer.
 */
#include "lumbra/fileconsumer/internal/scanner/scanner.h"

#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::fileconsumer::scanner {

Scanner::Scanner(ReadFunc read, size_t max_size, size_t initial_size, int64_t start_pos, split::SplitFunc split,
                 bool flush_at_eof, TrimFunc trim)
    : read_(std::move(read)),
      max_size_(max_size),
      buf_(std::max<size_t>(initial_size, 1), '\0'),
      pos_(start_pos),
      split_(std::move(split)),
      trim_(trim),
      flush_at_eof_(flush_at_eof) {}

split::Answer Scanner::Split(std::string_view data, bool at_eof) {
  split::Answer a = split_(data, at_eof);
  if (trim_ != nullptr && a.token) a.token = trim_(*a.token);
  // Once this takes the tail, the next call sees empty data and the scan ends.
  if (flush_at_eof_ && at_eof && !data.empty() && a.advance == 0 && !a.token && !a.err) {
    a.advance = data.size();
    a.token = data;
  }
  // Checked before anything moves: start_ past end_ would make the unsigned length end_ - start_
  // wrap around.
  if (a.advance > data.size()) {
    a = {};
    a.err = Error::New("SplitFunc returns advance count beyond input");
  }
  pos_ += static_cast<int64_t>(a.advance);
  return a;
}

bool Scanner::Scan() {
  if (done_) return false;
  for (;;) {
    if (end_ > start_ || eof_) {
      split::Answer a = Split(std::string_view(buf_.data() + start_, end_ - start_), eof_);
      if (a.err) {
        err_ = a.err;
        done_ = true;
        return false;
      }
      start_ += a.advance;
      if (a.token) {
        token_ = *a.token;
        return true;
      }
      // Bytes were dropped without a token, so what remains is split again before any read.
      if (a.advance > 0) continue;
      if (eof_) {
        done_ = true;
        return false;
      }
    }
    // More data: make room first.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      // Sliding the unread bytes down overwrites those the last token viewed.
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    // Still full after the slide means one unfinished token fills the whole buffer. From 4 bytes
    // with a maximum of 32 it grows to 8, 16, 32, then fails.
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_size_) {
        too_long_ = true;
        done_ = true;
        return false;
      }
      size_t next = std::min(buf_.size() * 2, max_size_);
      std::string bigger(next, '\0');
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                bigger.begin());
      end_ -= start_;
      start_ = 0;
      buf_.swap(bigger);
    }
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) {
      err_ = n.error();
      done_ = true;
      return false;
    }
    // The end is only noted here; the loop gives the split function one more call with at_eof set,
    // even on no data.
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Error Scanner::Err() const {
  if (too_long_) {
    return lumbraerrors::NewError("log entry too large",
                                  "increase max_log_size or ensure that multiline regex patterns terminate");
  }
  if (err_) return Errorf("scanner error: {}", err_);
  return {};
}

}  // namespace quarnel::fileconsumer::scanner
