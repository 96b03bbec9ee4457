/*
 * Builds the functions that cut a byte stream into records. FuncWithLogger checks the settings and
 * picks fixed-size chunks, newlines, or a pattern that starts or ends a record. The two pattern
 * splitters share a Finder, which decodes the buffer, matches on the text and converts match
 * positions back into byte offsets of the original data. The returned functions hold their
 * settings by capture and keep no position, so a caller must drop the consumed bytes and pass the
 * rest again.
 */
#include "lumbra/split/split.h"

#include <re2/re2.h>

#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/utf8.h"

namespace quarnel::split {

namespace {

struct Match {
  // Byte offsets, with end one past the last byte; equal values are an empty match.
  size_t start = 0, end = 0;
};

// Successive non-overlapping matches, leftmost first, at most `limit`.
std::vector<Match> FindMatches(const RE2& re, std::string_view text, size_t limit) {
  std::vector<Match> out;
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  // The position may equal the size, so that an empty match at the very end is found too.
  while (out.size() < limit && pos <= text.size()) {
    re2::StringPiece m;
    // Passes the whole text with a start position instead of a suffix, so that ^ and \b still see
    // the bytes before pos.
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - text.data());
    size_t e = s + m.size();
    // With the pattern a* on "baac" the matches are {0,0}, {1,3} and {4,4}: the empty one at 3
    // touches the end of "aa" and is dropped.
    if (e == s && !out.empty() && s == out.back().end) {
      // An empty match right after the previous one is skipped.
      pos = s + 1;
      continue;
    }
    out.push_back({s, e});
    // An empty match has to step forward by one, or the same match would be found forever.
    pos = e > s ? e : e + 1;
  }
  return out;
}

// What the regular-expression split functions share: finding the first
// match F and, for the start pattern, the start of the next one.
struct Finder {
  Encoding enc;
  // Shared because std::function needs a copyable callable and RE2 cannot be copied.
  std::shared_ptr<RE2> re;
  bool flush_at_eof = false;
  bool omit = false;
  // Borrowed and may be null; when set, it must outlive the split function.
  const Logger* logger = nullptr;

  // Callers must look at final and need_more before first, and must go on with data from here
  // instead of their own buffer.
  struct Found {
    bool need_more = false;       // decoding failed: ask for more data
    std::optional<Answer> final;  // decoding failed at the end: this answer
    std::optional<Match> first;
    std::optional<size_t> second_start;
    std::string_view data;  // the buffer, shortened when its tail was cut
  };

  // The byte length of the decoded prefix once encoded again.
  Result<size_t> ByteOffset(std::string_view decoded_prefix) const {
    // Matches are found in UTF-8 text, but the caller consumes encoded bytes. Encoding the text
    // before a position again gives its offset in the buffer: in utf-16le the prefix "ab" is 2
    // bytes decoded and 4 in the data.
    auto enc_bytes = enc.Encode(decoded_prefix);
    if (!enc_bytes.ok()) return enc_bytes.error();
    return enc_bytes.value().size();
  }

  Found Find(std::string_view data, bool at_eof, bool want_second) const {
    Found f;
    f.data = data;
    // Three matches are enough for a second start: the first, possibly one that begins right at
    // its end and does not count, and one beyond it.
    size_t limit = want_second ? 3 : 1;
    if (enc.kind() == Encoding::Kind::Utf8) {
      auto ms = FindMatches(*re, data, limit);
      if (!ms.empty()) f.first = ms[0];
      for (size_t i = 1; i < ms.size() && want_second; ++i) {
        // A match touching the first belongs to the same record start. With the pattern X on
        // "XXaX" the second start is 3, not 1.
        if (ms[i].start > ms[0].end) {
          f.second_start = ms[i].start;
          break;
        }
      }
      return f;
    }
    auto decoded = enc.Decode(data);
    if (!decoded.ok()) {
      // The buffer may end in the middle of a character, so more data can still make it decodable.
      if (!at_eof) {
        f.need_more = true;
        return f;
      }
      bool recovered = false;
      if (data.size() >= 2) {
        // At the end, one stray byte must not block the rest: 7 bytes are tried again as 6. The
        // shortened view goes back in f.data, so the odd byte stays unconsumed.
        std::string_view even = data.substr(0, data.size() - data.size() % 2);
        decoded = enc.Decode(even);
        if (decoded.ok()) {
          f.data = even;
          recovered = true;
        }
      }
      if (!recovered) {
        // Undecodable bytes are flushed raw as one token; without flushing they stay in the
        // buffer.
        if (flush_at_eof && !data.empty()) {
          f.final = Answer{.advance = data.size(), .token = data};
        } else {
          f.need_more = true;
        }
        return f;
      }
    }
    const std::string& text = decoded.value();
    auto ms = FindMatches(*re, text, limit);
    if (ms.empty()) return f;
    auto start = ByteOffset(std::string_view(text).substr(0, ms[0].start));
    auto end = start.ok() ? ByteOffset(std::string_view(text).substr(0, ms[0].end)) : start;
    if (!start.ok() || !end.ok()) {
      if (logger != nullptr) {
        logger->Warn("encoding transform failed, falling back to UTF-8 matching",
                     {ErrorField(start.ok() ? end.error() : start.error())});
      }
      // Runs the pattern on the encoded bytes themselves. No second start is looked for, so the
      // line-start splitter then waits for more data or the flush.
      auto raw = FindMatches(*re, f.data, 1);
      if (!raw.empty()) f.first = raw[0];
      return f;
    }
    f.first = Match{start.value(), end.value()};
    for (size_t i = 1; i < ms.size() && want_second; ++i) {
      if (ms[i].start <= ms[0].end) continue;
      auto second = ByteOffset(std::string_view(text).substr(0, ms[i].start));
      // Failure here leaves second_start empty, which the caller treats like a record that has not
      // ended yet.
      if (!second.ok()) {
        if (logger != nullptr) logger->Warn("encoding transform failed for second match", {ErrorField(second.error())});
      } else {
        f.second_start = second.value();
      }
      break;
    }
    return f;
  }
};

// Either takes the whole rest as a token or asks for more data. Empty data gives no token, even at
// the end.
Answer NoMatch(std::string_view data, bool at_eof, bool flush_at_eof) {
  if (at_eof && flush_at_eof && !data.empty()) return {.advance = data.size(), .token = data};
  return {};
}

// A record runs from one match to the start of the next. For the pattern LOG on "LOG a LOG b" the
// second start is 6, so 6 bytes are consumed and the token is "LOG a ", or " a " when the pattern
// is omitted.
SplitFunc LineStartSplitFunc(Finder finder) {
  return [finder = std::move(finder)](std::string_view data, bool at_eof) -> Answer {
    Finder::Found f = finder.Find(data, at_eof, true);
    if (f.final) return *f.final;
    if (f.need_more) return {};
    data = f.data;
    if (!f.first) return NoMatch(data, at_eof, finder.flush_at_eof);
    Match m = *f.first;
    // Text ahead of the first match becomes a record of its own, which puts the match at offset 0
    // on the next call.
    if (m.start > 0) return {.advance = m.start, .token = data.substr(0, m.start)};
    if (m.end == data.size()) return {};
    if (at_eof && finder.flush_at_eof) {
      return {.advance = data.size(), .token = finder.omit ? data.substr(m.end) : data};
    }
    // The record is still open until the next start is seen.
    if (!f.second_start) return {};
    size_t ss = *f.second_start;
    return {.advance = ss, .token = finder.omit ? data.substr(m.end, ss - m.end) : data.substr(0, ss)};
  };
}

SplitFunc LineEndSplitFunc(Finder finder) {
  return [finder = std::move(finder)](std::string_view data, bool at_eof) -> Answer {
    Finder::Found f = finder.Find(data, at_eof, false);
    if (f.final) return *f.final;
    if (f.need_more) return {};
    data = f.data;
    if (!f.first) return NoMatch(data, at_eof, finder.flush_at_eof);
    Match m = *f.first;
    if (m.end + 1 == data.size() && !at_eof) return {};
    // The match is consumed either way; omit just leaves it out of the token. The pattern ; on
    // "ab;cd" consumes 3 bytes and yields "ab;" or "ab".
    return {.advance = m.end, .token = finder.omit ? data.substr(0, m.start) : data.substr(0, m.end)};
  };
}

// Needs max_size above zero, which FuncWithLogger checks: with zero it would return empty tokens
// without ever advancing. For a size of 4, ten bytes come out as 4, 4 and, at the end, 2. The
// remainder is handed out regardless of any flush setting.
SplitFunc NoSplitFunc(size_t max_size) {
  return [max_size](std::string_view data, bool at_eof) -> Answer {
    if (data.size() >= max_size) return {.advance = max_size, .token = data.substr(0, max_size)};
    if (at_eof && !data.empty()) return {.advance = data.size(), .token = data};
    return {};
  };
}

Result<std::shared_ptr<RE2>> CompilePattern(const std::string& pattern) {
  RE2::Options opts;
  // The error is returned to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // The flag stands in front of the whole pattern, so ^ and $ match at each line in all its
  // alternatives.
  auto re = std::make_shared<RE2>("(?m)" + pattern, opts);
  if (!re->ok()) return Errorf("error parsing regexp: {}", re->error());
  return re;
}

}  // namespace

Result<Encoding> Encoding::Lookup(std::string_view name) {
  auto text = textutils::LookupEncoding(name);
  if (!text.ok()) return text.error();
  switch (text->kind()) {
    case textutils::Encoding::Kind::UTF8: return Encoding(Kind::Utf8, std::move(text).value());
    case textutils::Encoding::Kind::Nop: return Encoding(Kind::Nop, std::move(text).value());
    // "utf-8-raw" ends up here as well; AsItIs recognizes it by the kind of text_.
    default: return Encoding(Kind::Other, std::move(text).value());
  }
}

bool Encoding::AsItIs(std::string_view in) const {
  switch (kind_) {
    case Kind::Nop: return true;
    // Invalid UTF-8 has to go through the decoder, which puts in the replacement characters.
    case Kind::Utf8: return ValidUtf8(in);
    case Kind::Other: return text_.kind() == textutils::Encoding::Kind::UTF8Raw;
  }
  return false;
}

Result<std::string> Encoding::Decode(std::string_view in) const {
  if (AsItIs(in)) return std::string(in);
  return text_.NewDecoder()->Decode(in);
}

Result<std::string> Encoding::Encode(std::string_view utf8) const {
  if (kind_ == Kind::Nop) return std::string(utf8);
  return text_.NewEncoder()->Encode(utf8);
}

Error Encoding::AppendDecoded(std::string& out, std::string_view in) const {
  if (AsItIs(in)) {
    out.append(in);
    return {};
  }
  // Decoded into a separate string first, so out is unchanged when decoding fails.
  auto text = text_.NewDecoder()->Decode(in);
  if (!text.ok()) return text.error();
  out.append(*text);
  return {};
}

Result<SplitFunc> Func(const Config& cfg, const Encoding& enc, bool flush_at_eof, size_t max_size) {
  return FuncWithLogger(cfg, enc, flush_at_eof, max_size, nullptr);
}

Result<SplitFunc> FuncWithLogger(const Config& cfg, const Encoding& enc, bool flush_at_eof, size_t max_size,
                                 const Logger* logger) {
  // Comes first because this encoding has no text to match patterns on. It is also the one case
  // that uses max_size here.
  if (enc.kind() == Encoding::Kind::Nop) {
    if (!cfg.line_end_pattern.empty()) return Error::New("line_end_pattern should not be set when using nop encoding");
    if (!cfg.line_start_pattern.empty()) {
      return Error::New("line_start_pattern should not be set when using nop encoding");
    }
    if (max_size == 0) return Error::New("max_log_size must be greater than zero");
    return NoSplitFunc(max_size);
  }
  if (cfg.line_start_pattern.empty() && cfg.line_end_pattern.empty()) return NewlineSplitFunc(enc, flush_at_eof);
  if (!cfg.line_start_pattern.empty() && !cfg.line_end_pattern.empty()) {
    return Error::New("only one of line_start_pattern or line_end_pattern can be set");
  }
  bool end = !cfg.line_end_pattern.empty();
  auto re = CompilePattern(end ? cfg.line_end_pattern : cfg.line_start_pattern);
  if (!re.ok()) {
    if (end) return Errorf("compile line end regex: {}", re.error());
    return Errorf("compile line start regex: {}", re.error());
  }
  Finder finder{enc, std::move(re).value(), flush_at_eof, cfg.omit_pattern, logger};
  return end ? LineEndSplitFunc(std::move(finder)) : LineStartSplitFunc(std::move(finder));
}

Result<SplitFunc> NewlineSplitFunc(const Encoding& enc, bool flush_at_eof) {
  auto nl = enc.Encode("\n");
  if (!nl.ok()) return nl.error();
  auto cr = enc.Encode("\r");
  if (!cr.ok()) return cr.error();
  // The test is on the encoded sizes, not on the kind, so any encoding with one-byte newline and
  // carriage return takes this path.
  if (nl->size() == 1 && cr->size() == 1) {
    // One byte each (UTF-8 and the other single-byte sets): one memchr per line.
    return SplitFunc(
        [newline = (*nl)[0], carriage = (*cr)[0], flush_at_eof](std::string_view data, bool at_eof) -> Answer {
          if (data.empty()) return {};
          const void* hit = std::memchr(data.data(), newline, data.size());
          if (hit != nullptr) {
            const auto i = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
            // For "ab\r\ncd" the newline is at 3, the token is "ab" and 4 bytes are consumed. The
            // check i > 0 keeps a newline at the start from reading before the buffer; it yields
            // an empty but present token.
            const size_t len = i > 0 && data[i - 1] == carriage ? i - 1 : i;
            return {.advance = i + 1, .token = data.substr(0, len)};
          }
          if (at_eof && flush_at_eof) return {.advance = data.size(), .token = data};
          return {};
        });
  }
  return SplitFunc([newline = std::move(nl).value(), carriage = std::move(cr).value(), flush_at_eof](
                       std::string_view data, bool at_eof) -> Answer {
    // Keeps the flush below from returning an empty token that consumes nothing.
    if (at_eof && data.empty()) return {};
    size_t i = data.find(newline);
    if (i == 0) return {.advance = newline.size(), .token = data.substr(0, 0)};
    if (i != std::string_view::npos) {
      std::string_view token = data.substr(0, i);
      // Compares the full encoded carriage return. In utf-16le "a\r\n" is 6 bytes with the newline
      // at 4; the token shrinks from 4 bytes to 2, and all 6 are consumed.
      if (token.ends_with(carriage)) token.remove_suffix(carriage.size());
      return {.advance = i + newline.size(), .token = token};
    }
    if (at_eof && flush_at_eof) return {.advance = data.size(), .token = data};
    return {};
  });
}

}  // namespace quarnel::split
