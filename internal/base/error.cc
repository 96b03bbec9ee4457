/*
 * Builds the nodes of an error tree, searches and combines them, and renders their text. An Error
 * shares ownership of one const node: here plain text, text with wrapped children, or a join that
 * assembles its text from its members on each call. Is() descends through whatever Unwrap()
 * returns, while Join() looks inside an existing join to take over its members. Quote() works on
 * text alone: it decodes UTF-8 rune by rune and lets IsPrintable() choose between copying and
 * escaping.
 */
#include "internal/base/error.h"

#include <cstdint>

namespace quarnel {

// Defined out of line because Error is still an incomplete type where ErrorBase is declared.
std::vector<Error> ErrorBase::Unwrap() const { return {}; }

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The text is stored already formatted, so the wrapped errors serve only Is() and As() and are not
// consulted for the message.
class WrappingError final : public ErrorBase {
 public:
  WrappingError(std::string text, std::vector<Error> wrapped) : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

class JoinedError final : public ErrorBase {
 public:
  JoinedError(std::vector<Error> errs, std::string sep) : errs_(std::move(errs)), sep_(std::move(sep)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += sep_;
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }
  const std::vector<Error>& Members() const { return errs_; }
  std::string_view Separator() const { return sep_; }

 private:
  std::vector<Error> errs_;
  std::string sep_;
};

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or
// {-1, 1} for an invalid encoding.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    // Tested before the read, so a sequence cut off by the end of the text counts as invalid.
    if (i + k >= s.size()) return -1;
    auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. For example,
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9 with length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms and surrogates: ED A0 80 computes to 0xD800 and is invalid, while E2
    // 82 AC gives 0x20AC and passes.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte F4 still allows values past the Unicode limit: F4 90 80 80 computes to
    // 0x110000 and is refused here.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Printable runes: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Control, format, separator (other than space), private-use,
// surrogate and non-character code points are not printable.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F) return false;  // format
  if (r == 0x0890 || r == 0x0891 || r == 0x08E2 || r == 0x180E) return false;                   // format
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embedding controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000) return false;  // space separators
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane number, so this catches the last two code points of every plane,
  // such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD) return false;                                      // format
  if ((r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3)) return false;  // format
  if (r >= 0x1D173 && r <= 0x1D17A) return false;                                      // format
  if (r >= 0xE0000 && r <= 0xE007F) return false;                                      // tags
  if (r >= 0xF0000) return false;                                                      // supplementary private use
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Error Error::New(std::string text) {
  Error e;
  e.impl_ = std::make_shared<const TextError>(std::move(text));
  return e;
}

Error Error::Wrapping(std::string text, std::vector<Error> wrapped) {
  Error e;
  e.impl_ = std::make_shared<const WrappingError>(std::move(text), std::move(wrapped));
  return e;
}

bool Is(const Error& err, const Error& target) {
  // An empty error matches only another empty one; returning here also keeps the null node from
  // being dereferenced below.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& child : err.get()->Unwrap()) {
    if (Is(child, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs, std::string_view sep) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (!e) continue;
    // A join with the same separator gives its members, so that combining
    // step by step yields one flat list.
    if (const auto* j = dynamic_cast<const JoinedError*>(e.get()); j && j->Separator() == sep) {
      // One level of splicing is enough: joins are created only by this function, so a join's
      // members are non-empty and never joins with its own separator.
      kept.insert(kept.end(), j->Members().begin(), j->Members().end());
    } else {
      kept.push_back(e);
    }
  }
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  return Error::Make<JoinedError>(std::move(kept), std::string(sep));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      out.push_back(kHex[static_cast<uint8_t>(s[i]) >> 4]);
      out.push_back(kHex[static_cast<uint8_t>(s[i]) & 0xF]);
      // Advances by a single byte, so decoding resumes right after the bad one and a valid rune
      // that follows is kept.
      i += 1;
      continue;
    }
    // These cases come before the printable test because the quote and the backslash are printable
    // and would otherwise be copied unescaped.
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out += "\\U";
          // Eight digits, zero-padded: U+E0001 becomes \U000e0001.
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarnel

fmt::format_context::iterator fmt::formatter<quarnel::Error>::format(const quarnel::Error& e,
                                                                     fmt::format_context& ctx) const {
  if (!e) return fmt::format_to(ctx.out(), "<nil>");
  // The message is passed as an argument, not as the format string, so braces inside it are
  // printed as they are.
  return fmt::format_to(ctx.out(), "{}", e.Message());
}
