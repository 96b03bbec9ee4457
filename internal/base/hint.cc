/*
 * Adds nodes to an error tree that carry hints and key prefixes, later walks that tree to turn
 * them into printable lines, and words the suggestions such hints can contain. The wrapping
 * functions leave the error's message as it was; HintsOf follows Unwrap downwards and joins the
 * prefixes from the outermost key inwards. The suggestion functions all rest on ClosestWord, so a
 * single notion of closeness decides when "did you mean" appears. No state outlives a call except
 * what the error nodes hold.
 */
#include "internal/base/hint.h"

#include <algorithm>
#include <cstdint>

namespace quarnel {

Error WithHint(Error err, std::string path, std::string text) {
  return WithHints(std::move(err), {HintLine{std::move(path), std::move(text)}});
}

// A null error stays null, so a caller can wrap a result without testing it first; with no lines,
// no node is added.
Error WithHints(Error err, std::vector<HintLine> lines) {
  if (!err || lines.empty()) return err;
  return Error::Make<HintedError>(std::move(err), std::move(lines));
}

Error WithKeyPrefix(std::string prefix, Error err) {
  if (!err) return err;
  // The text has to be read here, before err is moved into the new node.
  std::string text = err.Message();
  return Error::Make<KeyPrefixError>(std::move(text), std::move(prefix), std::move(err));
}

namespace {

// An empty part brings no separator with it: "" and "x" give "x", "p" and "x" give "p::x".
std::string JoinPath(const std::string& prefix, const std::string& path) {
  if (prefix.empty()) return path;
  if (path.empty()) return prefix;
  return prefix + "::" + path;
}

void Collect(const Error& err, const std::string& prefix, std::vector<std::string>& out) {
  if (!err) return;
  // Each call extends its own copy, so a key met in one branch of a join does not leak into its
  // siblings.
  std::string inner = prefix;
  if (const auto* p = dynamic_cast<const KeyPrefixed*>(err.get())) inner = JoinPath(prefix, p->KeyPrefix());
  // A node's own lines go out before its children's, so an outer hint precedes the ones it wraps.
  if (const auto* h = dynamic_cast<const HintedError*>(err.get())) {
    for (const HintLine& line : h->Lines()) {
      std::string path = JoinPath(inner, line.path);
      std::string text = path.empty() ? line.text : path + ": " + line.text;
      // Repeats are judged by path and text together, so the same advice under two keys is kept
      // twice. The first occurrence fixes the position.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  for (const Error& child : err.get()->Unwrap()) Collect(child, inner, out);
}

// Optimal string alignment distance (a swap of neighbours counts once).
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap builds on the cell two rows and two columns back: for "ednpoint" and "endpoint",
      // d[3][3] becomes d[1][1] + 1 = 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> HintsOf(const Error& err) {
  std::vector<std::string> out;
  Collect(err, "", out);
  return out;
}

std::string MessageWithHints(const Error& err) {
  std::string text = err.Message();
  for (const std::string& line : HintsOf(err)) {
    text += "\n  ";
    // A hint of several lines stays indented under its first.
    for (char c : line) text += c == '\n' ? std::string("\n  ") : std::string(1, c);
  }
  return text;
}

std::string ClosestWord(std::string_view given, const std::vector<std::string>& candidates) {
  if (given.empty()) return {};
  // With two edits allowed in short words, "cxx" would already match "cpu".
  const size_t allowed = given.size() <= 4 ? 1 : 2;
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const std::string& c : candidates) {
    // An exact match is no misspelling, and an empty candidate could not be told from the empty
    // result that means none.
    if (c == given || c.empty()) continue;
    size_t dist = EditDistance(given, c);
    const std::string_view shorter = given.size() < c.size() ? given : std::string_view(c);
    const std::string_view longer = given.size() < c.size() ? std::string_view(c) : given;
    // A word cut short or run on ("collection" for "collection_interval").
    const bool prefix = shorter.size() >= 4 && longer.substr(0, shorter.size()) == shorter;
    if (dist > allowed && !prefix) continue;
    // "collection" is 9 edits from "collection_interval"; capped at 2 it counts as the weakest
    // match allowed, so a candidate one edit away still wins.
    if (prefix) dist = std::min(dist, allowed);
    // Ties go to the word that sorts first, so the order of the candidates does not change the
    // result.
    if (dist < best_distance || (dist == best_distance && c < best)) {
      best = c;
      best_distance = dist;
    }
  }
  return best;
}

std::string DidYouMean(std::string_view given, const std::vector<std::string>& candidates) {
  const std::string close = ClosestWord(given, candidates);
  return close.empty() ? std::string() : "did you mean `" + close + "`?";
}

std::string AcceptedValues(std::string_view given, const std::vector<std::string>& values, std::string_view tail) {
  const std::string close = DidYouMean(given, values);
  std::string text = "(" + close + (close.empty() ? "" : " ") + "accepted:";
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? " " : ", ") + values[i];
  if (!tail.empty()) text += (values.empty() ? " " : ", ") + std::string(tail);
  return text + ")";
}

std::string SuggestOrList(std::string_view given, std::vector<std::string> candidates, std::string_view what) {
  if (std::string close = DidYouMean(given, candidates); !close.empty()) return close;
  if (candidates.empty()) return {};
  // Sorting comes first because unique drops only neighbouring repeats. The list was taken by
  // value, so the caller's order is untouched.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::string text = std::string(what) + ": ";
  for (size_t i = 0; i < candidates.size(); ++i) text += (i == 0 ? "" : ", ") + candidates[i];
  return text;
}

std::string SuggestAndList(std::string_view given, const std::vector<std::string>& candidates, std::string_view what) {
  const std::string close = DidYouMean(given, candidates);
  std::string text = close.empty() ? "" : close + " ";
  text += std::string(what) + ":";
  for (size_t i = 0; i < candidates.size(); ++i) text += (i == 0 ? " " : ", ") + candidates[i];
  return text;
}

std::string TextWithCaret(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  // The search starts one byte before offset, so a newline at offset itself ends its line instead
  // of starting the next. In "a\nbc(d" with offset 4 it finds the newline at 1: the line starts at
  // 2 and the caret gets two blanks.
  const size_t begin = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t start = begin == std::string_view::npos || begin >= offset ? 0 : begin + 1;
  const size_t end = std::min(text.find('\n', offset), text.size());
  std::string out = "\n    ";
  out += text.substr(start, end - start);
  out += "\n    ";
  // Tabs are copied so that the caret lines up whatever the tab width.
  for (size_t i = start; i < offset; ++i) out += text[i] == '\t' ? '\t' : ' ';
  out += '^';
  return out;
}

// Only the stored text is returned; the prefix shows up in the message only if the text already
// contains it.
std::string KeyPrefixError::Message() const { return text_; }
std::vector<Error> KeyPrefixError::Unwrap() const { return {err_}; }
std::string KeyPrefixError::KeyPrefix() const { return prefix_; }

}  // namespace quarnel
