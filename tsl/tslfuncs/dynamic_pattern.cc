/*
 * Compiles regular expressions and globs into shared const objects, and finds, expands and
 * replaces matches with them. The run-time compile functions check the length first and then use
 * the same compilers as the literal ones. ForEachMatch and ReplaceAll both hand a callback to
 * Walk, which alone decides which matches count and where the next search begins. ReplaceAll and
 * Expand share one template expander. Nothing is kept between calls, and group texts are views
 * into the caller's text, which must outlive their use.
 */
#include "tsl/tslfuncs/dynamic_pattern.h"

#include <re2/re2.h>

#include <array>

#include "internal/glob/glob.h"
#include "internal/regexopts/regexopts.h"

namespace quarnel::tsl::tslfuncs {

namespace {

// RE2 reports a bad pattern through ok() rather than by throwing, so the object is built first and
// dropped again on failure.
Result<RegexPtr> CompileWith(std::string_view pattern, const RE2::Options& opts) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Errorf("error parsing regexp: {}", re->error());
  return RegexPtr(std::move(re));
}

Error TooLong(size_t n) {
  return Errorf("pattern of {} bytes is longer than the limit of {} bytes", n, regexopts::kMaxTelemetryPatternBytes);
}

// The length of the well-formed UTF-8 sequence at text[pos]; 1 for a byte
// that begins none (overlong forms, surrogates and values past U+10FFFF
// included), 0 at the end.
size_t RuneWidth(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b = at(0);
  size_t n = 0;
  // Narrowed below for four lead bytes: E0 80 would begin an overlong form, ED A0 a surrogate, F0
  // 80 an overlong form, and F4 90 a value past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The length test comes first so that at(1) is not read past the end: E2 82 at the end of the
  // text lacks its third byte and gives 1.
  if (pos + n > text.size() || at(1) < lo || at(1) > hi) return 1;
  for (size_t i = 2; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Counts the whole match too, so patterns with up to 15 capturing groups need no heap allocation
// for them.
constexpr int kInlineGroups = 16;

// The match walk shared by replacing and visiting: fn(groups, n) per
// accepted match, returning false to stop.
template <class F>
size_t Walk(const RE2& re, std::string_view text, int ngroups, F&& fn) {
  std::array<re2::StringPiece, kInlineGroups> inline_groups;
  std::vector<re2::StringPiece> heap_groups;
  re2::StringPiece* groups = inline_groups.data();
  if (ngroups > kInlineGroups) {
    heap_groups.resize(static_cast<size_t>(ngroups));
    groups = heap_groups.data();
  }
  const re2::StringPiece input(text.data(), text.size());
  size_t visited = 0;
  size_t search = 0;
  // No match yet; -1 equals no start, so an empty match at 0 is accepted.
  ptrdiff_t last_end = -1;
  // The end position is searched too, since an empty match may stand there.
  while (search <= text.size()) {
    // The whole text is passed with an offset, not a cut-off tail, so that ^ and \b still see what
    // precedes the search position.
    if (!re.Match(input, search, text.size(), RE2::UNANCHORED, groups, ngroups)) break;
    const auto start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    // With a* on "baaac", the matches at 0, 1-4 and 5 are accepted, while the empty one at 4 is
    // dropped because it touches the end of 1-4. Replacing with "x" gives "xbxcx".
    const bool accept = !(start == end && static_cast<ptrdiff_t>(start) == last_end);
    last_end = static_cast<ptrdiff_t>(end);
    // Only an empty match at the search position ends there. Stepping one whole character
    // guarantees progress without landing inside a UTF-8 sequence; at the end of the text the
    // extra 1 ends the loop.
    if (end == search) {
      const size_t w = RuneWidth(text, search);
      search += w == 0 ? 1 : w;
    } else {
      search = end;
    }
    if (accept) {
      ++visited;
      if (!fn(groups, ngroups)) break;
    }
  }
  return visited;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The groups a template may refer to: none without a '$'.
int GroupsFor(const RE2& re, std::string_view tmpl) {
  // Asking for group 0 alone spares RE2 the work of locating the others.
  return tmpl.find('$') == std::string_view::npos ? 1 : re.NumberOfCapturingGroups() + 1;
}

// Groups is RE2's array or a MatchGroups span; only indexing, data() and size() are used, and n
// bounds the index.
template <class Groups>
void ExpandGroups(const RE2& re, std::string_view tmpl, const Groups& g, int n, std::string& out) {
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    const bool brace = !tmpl.empty() && tmpl[0] == '{';
    std::string_view rest = brace ? tmpl.substr(1) : tmpl;
    size_t len = 0;
    while (len < rest.size() && IsNameByte(rest[len])) ++len;
    // For "${a-b}" the name stops at '-', so '$' is written and "{a-b}" follows as plain text.
    if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
      out.push_back('$');  // no reference: the '$' stays, the text after it is read on
      continue;
    }
    const std::string_view name = rest.substr(0, len);
    // The longest run of name bytes is taken: "$1x" asks for a group named "1x", while "${1}x" is
    // group 1 followed by x.
    tmpl = rest.substr(len + (brace ? 1 : 0));
    int num = 0;
    for (char c : name) {
      // Testing before the multiplication keeps num at 999999999 or less, which fits an int.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A number with a leading zero, such as "01", is looked up as a name instead.
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it == named.end()) continue;
      num = it->second;
    }
    if (num < n && g[num].data() != nullptr) out.append(g[num].data(), g[num].size());
  }
  out.append(tmpl);
}

}  // namespace

Error InvalidPatternError(std::string_view func, std::string_view pattern, const Error& cause) {
  return Errorf("the regex pattern supplied to {} '{}' is not a valid pattern: {}", func, Quote(pattern), cause);
}

Result<RegexPtr> CompileRegex(std::string_view pattern) { return CompileWith(pattern, regexopts::Defined()); }

Result<RegexPtr> CompileTelemetryRegex(std::string_view pattern) {
  // Checked before compiling, so an overlong text costs no parsing; exactly the limit is accepted.
  if (pattern.size() > regexopts::kMaxTelemetryPatternBytes) return TooLong(pattern.size());
  return CompileWith(pattern, regexopts::FromTelemetry());
}

Result<GlobPtr> CompileGlob(std::string_view pattern) {
  std::unique_ptr<glob::Glob> g;
  std::string err = glob::Glob::Compile(pattern, g);
  if (!err.empty()) return Error::New(std::move(err));
  return GlobPtr(std::move(g));
}

Result<GlobPtr> CompileTelemetryGlob(std::string_view pattern) {
  if (pattern.size() > regexopts::kMaxTelemetryPatternBytes) return TooLong(pattern.size());
  return CompileGlob(pattern);
}

bool Matches(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool GlobMatches(const glob::Glob& g, std::string_view text) { return g.Match(text); }

Result<size_t> ForEachMatch(const re2::RE2& re, std::string_view text, const std::function<Error(MatchGroups)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  // One buffer is refilled for each match, so fn must copy the views it wants to keep after
  // returning.
  std::vector<std::string_view> views(static_cast<size_t>(n));
  Error failed;
  size_t visited = Walk(re, text, n, [&](const re2::StringPiece* g, int count) {
    for (int i = 0; i < count; ++i) views[static_cast<size_t>(i)] = std::string_view(g[i].data(), g[i].size());
    failed = fn(MatchGroups(views));
    return !failed;
  });
  if (failed) return failed;
  return visited;
}

void Expand(const re2::RE2& re, std::string_view tmpl, MatchGroups m, std::string& out) {
  ExpandGroups(re, tmpl, m, static_cast<int>(m.size()), out);
}

bool ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl, std::string& out) {
  const int n = GroupsFor(re, tmpl);
  size_t copied = 0;
  bool reserved = false;
  size_t visited = Walk(re, text, n, [&](const re2::StringPiece* g, int count) {
    // Reserving waits for the first match, so text without one costs no allocation. Neither text
    // nor tmpl may view into out, whose buffer can move here.
    if (!reserved) {
      out.reserve(text.size());
      reserved = true;
    }
    const auto start = static_cast<size_t>(g[0].data() - text.data());
    out.append(text.substr(copied, start - copied));
    ExpandGroups(re, tmpl, g, count, out);
    copied = start + g[0].size();
    return true;
  });
  if (visited == 0) return false;
  out.append(text.substr(copied));
  return true;
}

Result<std::string> ApplyReplaceFormat(std::string_view format, std::string_view result) {
  const size_t at = format.find("%s");
  bool valid = at != std::string_view::npos && format.find('\n') == std::string_view::npos;
  for (size_t i = 0; valid && i + 1 < format.size(); ++i) {
    if (format[i] == '%' && format[i + 1] != 's') valid = false;
  }
  if (!valid) {
    return Error::New("replacementFormat must be format string containing a single %s and no other format specifiers");
  }
  std::string out;
  // The two bytes of "%s" give way to result: "hash=%s" with "ab" needs 7 - 2 + 2 = 7. The check
  // above ensures that the format holds those two bytes, so the subtraction cannot wrap.
  out.reserve(format.size() - 2 + result.size());
  out.append(format.substr(0, at));
  out.append(result);
  out.append(format.substr(at + 2));
  return out;
}

}  // namespace quarnel::tsl::tslfuncs
