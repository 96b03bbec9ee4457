/*
 * Trims whitespace from string views and wraps split functions to trim or shorten their tokens.
 * Each wrapper calls the inner function first, then adjusts its answer without copying bytes.
 * Truncation also keeps state between calls: the previous buffer size and the shared skipping
 * flag.
 */
#include "lumbra/trim/trim.h"

namespace quarnel::trim {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view Nop(std::string_view in) { return in; }

std::string_view Leading(std::string_view in) {
  while (!in.empty() && IsSpace(in.front())) in.remove_prefix(1);
  return in;
}

std::string_view Trailing(std::string_view in) {
  while (!in.empty() && IsSpace(in.back())) in.remove_suffix(1);
  return in;
}

std::string_view Whitespace(std::string_view in) { return Leading(Trailing(in)); }

trim::Func Config::Func() const {
  if (preserve_leading_whitespaces && preserve_trailing_whitespaces) return Nop;
  if (preserve_leading_whitespaces) return Trailing;
  if (preserve_trailing_whitespaces) return Leading;
  return Whitespace;
}

split::SplitFunc WithFunc(split::SplitFunc s, Func trim) {
  if (trim == nullptr) return s;
  return [s = std::move(s), trim](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    if (a.Nothing()) return a;
    // The advance stays as it was, so trimmed bytes are still consumed.
    if (a.token) a.token = trim(*a.token);
    return a;
  };
}

void BoundLength(size_t max, std::string_view data, split::Answer& a) {
  if (a.Nothing() && data.size() >= max) {
    a = split::Answer{.advance = max, .token = data.substr(0, max)};
  } else if (a.token && a.token->size() > max) {
    // Advancing only by max leaves the rest for the next call: with max 5, "abcdefg\n" gives
    // "abcde", then "fg".
    a = split::Answer{.advance = max, .token = a.token->substr(0, max)};
  }
}

split::SplitFunc ToLength(split::SplitFunc s, int64_t max_length) {
  if (max_length <= 0) return s;
  auto max = static_cast<size_t>(max_length);
  return [s = std::move(s), max](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    BoundLength(max, data, a);
    return a;
  };
}

void Truncator::Apply(std::string_view data, bool at_eof, split::Answer& a) {
  const size_t max = max_;
  size_t prev = previous_;
  // Stored before any return, so the next call can tell whether the buffer grew.
  previous_ = data.size();
  bool answered = a.advance != 0 || a.token || a.err;
  if (!*skipping_) {
    if (answered || data.size() < max) {
      if (a.token && a.token->size() > max) a = split::Answer{.advance = a.advance, .token = a.token->substr(0, max)};
      return;
    }
    // A buffer above max that still grows waits, as its record may yet end. With max 5, "abcdefg"
    // waits at first; seen again at 7 bytes, it is cut to "abcde" and skipping starts.
    if (data.size() == max || data.size() == prev || at_eof) {
      *skipping_ = true;
      a = split::Answer{.advance = max, .token = data.substr(0, max)};
      return;
    }
    a = split::Answer{};
    return;
  }
  // The overlong record ends here: its advance is kept and its token dropped.
  if (answered) {
    *skipping_ = false;
    a.token.reset();
    return;
  }
  // Still no end of record: the whole buffer is dropped and the flag stays set.
  if (data.size() == max || (data.size() > max && data.size() == prev)) {
    a = split::Answer{.advance = data.size()};
    return;
  }
  if (at_eof) {
    *skipping_ = false;
    a = split::Answer{.advance = data.size()};
    return;
  }
  a = split::Answer{};
}

split::SplitFunc ToLengthWithTruncate(split::SplitFunc s, int64_t max_length, std::shared_ptr<bool> skipping) {
  if (max_length <= 0) return s;
  // Copies of the returned function share this one truncator, and with it the previous length.
  auto t = std::make_shared<Truncator>(static_cast<size_t>(max_length), std::move(skipping));
  return [s = std::move(s), t](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    t->Apply(data, at_eof, a);
    return a;
  };
}

}  // namespace quarnel::trim
