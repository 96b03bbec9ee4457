// The text parsers: the Prometheus text format and OpenMetrics 1.0 share one
// line reader; OpenMetrics is the stricter dialect (single spaces, no blank
// lines or free comments, escapes limited to \\ \" \n, "# EOF" last, units,
// exemplars, timestamps in seconds, "_created" series).
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/text.h"

namespace quarnel::promengine::textparse {
namespace {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Character classes by table: names are read a byte at a time on every line.
enum CharClass : uint8_t {
  kNameStart = 1,    // a-z A-Z _
  kNameChar = 2,     // a name start or a digit
  kMetricColon = 4,  // ':' of metric names
  kQuoteStop = 8,    // '"', '\\' and '\n', which end the plain run of a quoted string
};
// Every line but the last ends with a '\n', which is neither a name character
// nor in a plain run: scans of those lines need no bound check.

constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (letter) t[c] |= kNameStart | kNameChar;
    if (c >= '0' && c <= '9') t[c] |= kNameChar;
  }
  t[':'] |= kMetricColon;
  t['"'] |= kQuoteStop;
  t['\\'] |= kQuoteStop;
  t['\n'] |= kQuoteStop;
  return t;
}
constexpr std::array<uint8_t, 256> kCharClasses = MakeCharClasses();

inline bool HasClass(char c, uint8_t mask) { return (kCharClasses[static_cast<unsigned char>(c)] & mask) != 0; }

// Scans of sixteen bytes at a time (SSE2) while sixteen remain before
// `limit`, then one at a time; each returns the first byte at or after i
// that ends the run (limit when none does).

// The end of a run of name characters (with ':' when `colon`).
inline size_t NameRunEnd(const char* d, size_t i, size_t limit, bool colon) {
  const __m128i case_bit = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), letters = _mm_set1_epi8(25);
  const __m128i zero = _mm_set1_epi8('0'), digits = _mm_set1_epi8(9), underscore = _mm_set1_epi8('_');
  const __m128i extra = _mm_set1_epi8(colon ? ':' : '_');
  while (i + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    // In range by unsigned distance: min(x, n) == x exactly when x <= n.
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, case_bit), a);
    const __m128i g = _mm_sub_epi8(v, zero);
    const __m128i ok = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(l, letters), l), _mm_cmpeq_epi8(_mm_min_epu8(g, digits), g)),
        _mm_or_si128(_mm_cmpeq_epi8(v, underscore), _mm_cmpeq_epi8(v, extra)));
    const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stop != 0) return i + static_cast<size_t>(__builtin_ctz(stop));
    i += 16;
  }
  const uint8_t rest = kNameChar | (colon ? kMetricColon : 0);
  while (i < limit && HasClass(d[i], rest)) ++i;
  return i;
}

// The first '"', '\\' or '\n'; `ascii` tells whether the bytes before it
// are all ASCII (then they are valid UTF-8 without a further look).
inline size_t QuoteStop(const char* d, size_t i, size_t limit, bool& ascii) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), newline = _mm_set1_epi8('\n');
  unsigned high = 0;
  while (i + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(v, newline));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      ascii = (high | (top & ((1u << k) - 1))) == 0;
      return i + k;
    }
    high |= top;
    i += 16;
  }
  while (i < limit && !HasClass(d[i], kQuoteStop)) high |= static_cast<unsigned char>(d[i++]) & 0x80u;
  ascii = high == 0;
  return i;
}

constexpr double kTextPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The common sample value at `i`: an optional '-', then at most fifteen
// digits with an optional fraction; `token_end` is the byte after them, which
// the caller checks ends the token. Converted as ParseFloatText's
// short-decimal path does, so the result is the same; false leaves the value
// to ParseFloatText.
inline bool ShortDecimalToken(const char* d, size_t i, size_t end, double& out, size_t& token_end) {
  const bool neg = i < end && d[i] == '-';
  i += neg ? 1 : 0;
  uint64_t m = 0;
  size_t digits = 0;
  while (i < end && static_cast<unsigned char>(d[i] - '0') <= 9) {
    if (++digits > 15) return false;
    m = m * 10 + static_cast<uint64_t>(d[i++] - '0');
  }
  if (digits == 0) return false;
  size_t frac = 0;
  if (i < end && d[i] == '.') {
    ++i;
    while (i < end && static_cast<unsigned char>(d[i] - '0') <= 9) {
      if (++digits > 15) return false;
      m = m * 10 + static_cast<uint64_t>(d[i++] - '0');
      ++frac;
    }
    if (frac == 0) return false;
  }
  // Integers convert exactly without the division (by 1).
  const double v = frac == 0 ? static_cast<double>(m) : static_cast<double>(m) / kTextPow10[frac];
  out = neg ? -v : v;
  token_end = i;
  return true;
}

// Exemplar label sets are at most this many UTF-8 characters, names and
// values together.
constexpr size_t kMaxExemplarRunes = 128;

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool ParseTypeWord(std::string_view w, bool om, MetricType& out) {
  struct Word {
    std::string_view text;
    MetricType type;
    bool om_only;
    bool text_only;
  };
  static constexpr Word kWords[] = {
      {"counter", MetricType::Counter, false, false},
      {"gauge", MetricType::Gauge, false, false},
      {"histogram", MetricType::Histogram, false, false},
      {"summary", MetricType::Summary, false, false},
      {"untyped", MetricType::Unknown, false, true},
      {"unknown", MetricType::Unknown, true, false},
      {"gaugehistogram", MetricType::GaugeHistogram, true, false},
      {"info", MetricType::Info, true, false},
      {"stateset", MetricType::StateSet, true, false},
  };
  for (const Word& k : kWords) {
    if (k.text == w && !(om && k.text_only) && !(!om && k.om_only)) {
      out = k.type;
      return true;
    }
  }
  return false;
}

// Seconds with an optional fraction, converted exactly to milliseconds
// (further digits truncated); other forms through a double.
bool ParseSecondsToMs(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  size_t int_begin = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t int_end = i;
  size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  if (i == s.size() && (int_end > int_begin || frac_end > frac_begin)) {
    int64_t secs = 0;
    for (size_t k = int_begin; k < int_end; ++k) {
      if (__builtin_mul_overflow(secs, 10, &secs) || __builtin_add_overflow(secs, s[k] - '0', &secs)) return false;
    }
    int64_t ms = 0;
    for (size_t k = 0; k < 3; ++k) {
      ms = ms * 10 + (frac_begin + k < frac_end ? s[frac_begin + k] - '0' : 0);
    }
    int64_t total = 0;
    if (__builtin_mul_overflow(secs, 1000, &total) || __builtin_add_overflow(total, ms, &total)) return false;
    out = neg ? -total : total;
    return true;
  }
  double v = 0;
  if (!ParseFloatText(s, v) || !std::isfinite(v)) return false;
  double ms = v * 1000.0;
  if (!(ms > -9.2e18 && ms < 9.2e18)) return false;
  out = static_cast<int64_t>(ms);
  return true;
}

class TextParser final : public Parser {
 public:
  TextParser(std::string_view page, bool om, const Limits& limits)
      : Parser(limits),
        page_(page),
        om_(om),
        label_limits_(limits.label_limit != 0 || limits.label_name_length_limit != 0 ||
                      limits.label_value_length_limit != 0) {}

  Entry Next() override {
    if (done_) return terminal_;
    for (;;) {
      if (pos_ >= page_.size()) {
        if (om_) return Fail(page_.size(), "data does not end with \"# EOF\"");
        return Finish(Entry::Eof);
      }
      line_begin_ = pos_;
      if (HasClass(page_[pos_], kNameStart | kMetricColon) && ReadPlainSeries()) {
        if (!CountSample()) return Fail(line_begin_, std::move(error_.message));
        return Entry::Series;
      }
      const void* nl = std::memchr(page_.data() + pos_, '\n', page_.size() - pos_);
      line_end_ = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - page_.data()) : page_.size();
      pos_ = nl != nullptr ? line_end_ + 1 : page_.size();
      ++line_no_;
      size_t len = line_end_ - line_begin_;
      if (scratch_.capacity() < len) scratch_.reserve(len);
      scratch_.clear();
      ClearViews();
      size_t i = line_begin_;
      if (!om_) {
        while (i < line_end_ && IsBlank(page_[i])) ++i;
      }
      if (i == line_end_) {
        if (om_) return Fail(i, "empty line");
        continue;
      }
      if (page_[i] == '#') return ParseComment(i);
      return ParseSeriesLine(i);
    }
  }

  std::optional<int64_t> CreatedTimestamp() override {
    if (!om_ || done_ ||
        (family_type_ != MetricType::Counter && family_type_ != MetricType::Histogram &&
         family_type_ != MetricType::GaugeHistogram && family_type_ != MetricType::Summary)) {
      return std::nullopt;
    }
    if (created_scanned_for_ != family_ordinal_) ScanCreated();
    if (created_.empty()) return std::nullopt;
    std::string key;
    KeyOf(labels_, key);
    auto it = created_.find(key);
    if (it == created_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Entry Finish(Entry e) {
    done_ = true;
    terminal_ = e;
    return e;
  }

  Entry Fail(size_t at, std::string message) {
    error_.line = line_no_;
    error_.column = at >= line_begin_ ? at - line_begin_ + 1 : 1;
    error_.message = std::move(message);
    return Finish(Entry::Invalid);
  }

  bool SetError(size_t at, std::string message) {
    err_at_ = at;
    err_ = std::move(message);
    return false;
  }

  // Reads a name at `i` (legacy characters, or with `quoted_ok` a quoted
  // UTF-8 string); `metric`: the metric name alphabet (with ':').
  bool ReadName(size_t& i, size_t end, bool metric, bool quoted_ok, std::string& scratch, std::string_view& out) {
    // A local pointer: stores through `i` could otherwise alias the page's view.
    const char* d = page_.data();
    if (i < end && d[i] == '"' && quoted_ok) {
      bool ascii = false;
      if (!ReadQuoted(i, end, scratch, out, ascii)) return false;
      if (out.empty()) return SetError(i, "empty quoted name");
      if (!ascii && !ValidUtf8(out)) return SetError(i, "invalid UTF-8 in name");
      return true;
    }
    size_t b = i;
    uint8_t colon = metric ? kMetricColon : 0;
    if (i < end && HasClass(d[i], kNameStart | colon)) {
      // Past `end` only over a line's '\n', which no name holds.
      i = std::min(NameRunEnd(d, i + 1, page_.size(), metric), end);
    }
    if (i == b) return SetError(i, metric ? "expected a metric name" : "expected a label name");
    out = page_.substr(b, i - b);
    return true;
  }

  // A double-quoted string at `i`; escapes are copied out unescaped into
  // `scratch` (reserved to the line's length, so earlier views stay valid).
  // `ascii`: the string is plain ASCII (when false it may still be valid UTF-8).
  bool ReadQuoted(size_t& i, size_t end, std::string& scratch, std::string_view& out, bool& ascii) {
    // A local pointer: stores through `i` could otherwise alias the page's view.
    const char* d = page_.data();
    size_t b = ++i;
    i = std::min(QuoteStop(d, i, page_.size(), ascii), end);  // past `end` only over a line's '\n'

    if (i < end && d[i] == '"') {
      out = page_.substr(b, i - b);
      ++i;
      return true;
    }
    ascii = false;
    size_t start = scratch.size();
    scratch.append(page_.data() + b, i - b);
    while (i < end && d[i] != '"') {
      char c = d[i];
      if (c != '\\') {
        scratch.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= end) break;
      char n = d[i + 1];
      if (n == '\\' || n == '"') {
        scratch.push_back(n);
      } else if (n == 'n') {
        scratch.push_back('\n');
      } else if (om_) {
        return SetError(i, "invalid escape sequence");
      } else {
        scratch.push_back('\\');
        scratch.push_back(n);
      }
      i += 2;
    }
    if (i >= end) return SetError(i, "unterminated quoted string");
    ++i;
    out = std::string_view(scratch).substr(start);
    return true;
  }

  // `{` at i: labels up to `}`. `name` receives a quoted metric name in
  // braces (text format) when it is still empty and `name` is given.
  bool ReadLabels(size_t& i, size_t end, std::vector<Label>& out, std::string& scratch, std::string_view* name,
                  bool limits) {
    // A local pointer: stores through `i` could otherwise alias the page's view.
    const char* d = page_.data();
    ++i;
    bool first = true;
    for (;;) {
      if (!om_) {
        while (i < end && IsBlank(d[i])) ++i;
      }
      if (i < end && d[i] == '}' && (!om_ || first)) {
        ++i;
        return true;
      }
      std::string_view lname;
      bool quoted = i < end && d[i] == '"';
      if (!ReadName(i, end, false, !om_, scratch, lname)) return false;
      if (!om_) {
        while (i < end && IsBlank(d[i])) ++i;
      }
      if (quoted && name != nullptr && name->empty() && (i >= end || d[i] != '=')) {
        *name = lname;
      } else {
        if (i >= end || d[i] != '=') return SetError(i, "expected \"=\" after a label name");
        ++i;
        if (!om_) {
          while (i < end && IsBlank(d[i])) ++i;
        }
        if (i >= end || d[i] != '"') return SetError(i, "expected a quoted label value");
        std::string_view value;
        size_t vat = i;
        bool ascii = false;
        if (!ReadQuoted(i, end, scratch, value, ascii)) return false;
        if (!ascii && !ValidUtf8(value)) return SetError(vat, "invalid UTF-8 in label value");
        if (limits) {
          if (limits_.label_limit != 0 && out.size() + 2 > limits_.label_limit) {
            return SetError(vat, "label limit exceeded (limit " + std::to_string(limits_.label_limit) + ")");
          }
          if (!CheckLabelLengths(lname, value)) return SetError(vat, std::move(error_.message));
        }
        out.push_back({lname, value});
      }
      first = false;
      if (!om_) {
        while (i < end && IsBlank(d[i])) ++i;
      }
      if (i < end && d[i] == ',') {
        ++i;
        if (om_ && i < end && d[i] == '}') return SetError(i, "expected a label name");
        continue;
      }
      if (i < end && d[i] == '}') {
        ++i;
        return true;
      }
      return SetError(i, "expected \",\" or \"}\" in labels");
    }
  }

  size_t TokenEnd(size_t i, size_t end) const {
    // A local pointer: stores through `i` could otherwise alias the page's view.
    const char* d = page_.data();
    while (i < end && !IsBlank(d[i])) ++i;
    return i;
  }

  Entry ParseComment(size_t i) {
    size_t end = line_end_;
    std::string_view line = page_.substr(i, end - i);
    if (om_) {
      if (line == "# EOF") {
        if (pos_ != page_.size()) return Fail(end, "unexpected data after \"# EOF\"");
        return Finish(Entry::Eof);
      }
      std::string_view word = line.size() >= 7 ? line.substr(2, 4) : std::string_view();
      if (line.size() < 7 || line[1] != ' ' || line[6] != ' ' || (word != "HELP" && word != "TYPE" && word != "UNIT")) {
        return Fail(i, "expected \"# HELP\", \"# TYPE\", \"# UNIT\" or \"# EOF\"");
      }
      i += 7;
      return ParseMetadata(word, i, end);
    }
    size_t j = i + 1;
    while (j < end && IsBlank(page_[j])) ++j;
    size_t w = TokenEnd(j, end);
    std::string_view word = page_.substr(j, w - j);
    if ((word == "HELP" || word == "TYPE") && w < end) {
      while (w < end && IsBlank(page_[w])) ++w;
      if (w < end) return ParseMetadata(word, w, end);
    }
    text_ = line;
    return Entry::Comment;
  }

  Entry ParseMetadata(std::string_view word, size_t i, size_t end) {
    std::string_view name;
    if (!ReadName(i, end, true, !om_, scratch_, name)) return Fail(err_at_, std::move(err_));
    family_name_ = name;
    if (om_) {
      if (i < end && page_[i] != ' ') return Fail(i, "expected a space after the family name");
      if (i < end) ++i;
    } else {
      if (i < end && !IsBlank(page_[i])) return Fail(i, "expected a blank after the family name");
      while (i < end && IsBlank(page_[i])) ++i;
    }
    if (word == "HELP") {
      if (!ReadHelp(i, end)) return Fail(err_at_, std::move(err_));
      return Entry::Help;
    }
    std::string_view rest = page_.substr(i, end - i);
    if (!om_) {
      while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    }
    if (word == "UNIT") {
      if (!rest.empty() &&
          !(name.size() > rest.size() + 1 && name.ends_with(rest) && name[name.size() - rest.size() - 1] == '_')) {
        return Fail(i, "unit \"" + std::string(rest) + "\" is not a suffix of the family name");
      }
      text_ = rest;
      return Entry::Unit;
    }
    if (!ParseTypeWord(rest, om_, type_)) return Fail(i, "invalid metric type \"" + std::string(rest) + "\"");
    family_type_ = type_;
    family_ = name;
    ++family_ordinal_;
    family_first_series_ = true;
    return Entry::Type;
  }

  bool ReadHelp(size_t i, size_t end) {
    size_t b = i;
    const void* esc = std::memchr(page_.data() + i, '\\', end - i);
    i = esc != nullptr ? static_cast<size_t>(static_cast<const char*>(esc) - page_.data()) : end;
    if (i == end) {
      text_ = page_.substr(b, end - b);
      return true;
    }
    size_t start = scratch_.size();
    scratch_.append(page_.data() + b, i - b);
    while (i < end) {
      char c = page_[i];
      if (c != '\\' || i + 1 >= end) {
        if (c == '\\' && om_) return SetError(i, "invalid escape sequence");
        scratch_.push_back(c);
        ++i;
        continue;
      }
      char n = page_[i + 1];
      if (n == '\\') {
        scratch_.push_back('\\');
      } else if (n == 'n') {
        scratch_.push_back('\n');
      } else if (n == '"' && om_) {
        scratch_.push_back('"');
      } else if (om_) {
        return SetError(i, "invalid escape sequence");
      } else {
        scratch_.push_back('\\');
        scratch_.push_back(n);
      }
      i += 2;
    }
    text_ = std::string_view(scratch_).substr(start);
    return true;
  }

  // Most sample lines are plain: `name{label="value",...} value`, with
  // single separators, unescaped ASCII label values and a short decimal
  // value, no timestamp. Reads such a line at pos_ in one pass, ending the
  // line where the value ends, and counts it (line number, views, position);
  // false, having changed nothing the general path keeps, for any other line.
  bool ReadPlainSeries() {
    const char* d = page_.data();
    const size_t size = page_.size();
    const size_t b = pos_;
    // Every scan stops at the line's '\n', which no accepted byte is.
    size_t n = NameRunEnd(d, b + 1, size, true);
    labels_.clear();
    size_t i = n;
    if (i < size && d[i] == '{') {
      ++i;
      for (;;) {
        if (i >= size || !HasClass(d[i], kNameStart)) return false;
        size_t k = NameRunEnd(d, i + 1, size, false);
        if (k + 1 >= size || d[k] != '=' || d[k + 1] != '"') return false;
        bool ascii = false;
        size_t q = QuoteStop(d, k + 2, size, ascii);
        if (q >= size || d[q] != '"' || !ascii) return false;
        std::string_view lname(d + i, k - i), value(d + k + 2, q - k - 2);
        if (label_limits_ &&
            ((limits_.label_limit != 0 && labels_.size() + 2 > limits_.label_limit) ||
             (limits_.label_name_length_limit != 0 && lname.size() > limits_.label_name_length_limit) ||
             (limits_.label_value_length_limit != 0 && value.size() > limits_.label_value_length_limit))) {
          return false;
        }
        // Filled in place: a temporary copied in would be read back just after
        // its stores, which costs a stall.
        Label& label = labels_.emplace_back();
        label.name = lname;
        label.value = value;
        i = q + 1;
        if (i < size && d[i] == ',') {
          ++i;
          continue;
        }
        if (i < size && d[i] == '}') break;
        return false;
      }
      ++i;
    }
    const size_t series_end = i;
    if (i >= size || d[i] != ' ') return false;
    size_t ve = 0;
    if (!ShortDecimalToken(d, ++i, size, value_, ve)) {
      ve = i;
      while (ve < size && d[ve] != '\n' && !IsBlank(d[ve])) ++ve;
      if (!ParseFloatText(std::string_view(d + i, ve - i), value_)) return false;
    }
    if (ve < size && d[ve] != '\n') return false;
    line_end_ = ve;
    pos_ = ve < size ? ve + 1 : size;
    ++line_no_;
    exemplars_.clear();
    family_name_ = {};
    text_ = {};
    metric_name_ = std::string_view(d + b, n - b);
    series_text_ = std::string_view(d + b, series_end - b);
    has_timestamp_ = false;
    if (family_first_series_) {
      family_body_start_ = line_begin_;
      family_first_series_ = false;
    }
    return true;
  }

  Entry ParseSeriesLine(size_t i) {
    // A local pointer: stores through `i` could otherwise alias the page's view.
    const char* d = page_.data();
    size_t end = line_end_;
    labels_.clear();
    const size_t series_begin = i;
    std::string_view name;
    if (!(d[i] == '{' && !om_)) {
      if (!ReadName(i, end, true, false, scratch_, name)) return Fail(err_at_, std::move(err_));
      if (!om_) {
        size_t j = i;
        while (j < end && IsBlank(d[j])) ++j;
        if (j < end && d[j] == '{') i = j;
      }
    }
    if (i < end && d[i] == '{') {
      if (!ReadLabels(i, end, labels_, scratch_, &name, true)) return Fail(err_at_, std::move(err_));
    }
    if (name.empty()) return Fail(i, "expected a metric name");
    metric_name_ = name;
    series_text_ = page_.substr(series_begin, i - series_begin);
    if (family_first_series_) {
      family_body_start_ = line_begin_;
      family_first_series_ = false;
    }
    // The separator before the value.
    if (i >= end || !IsBlank(d[i]) || (om_ && d[i] != ' ')) return Fail(i, "expected a blank before the value");
    if (om_) {
      ++i;
    } else {
      while (i < end && IsBlank(d[i])) ++i;
    }
    size_t ve = 0;
    if (!ShortDecimalToken(d, i, end, value_, ve) || (ve < end && !IsBlank(d[ve]))) {
      ve = TokenEnd(i, end);
      if (!ParseFloatText(page_.substr(i, ve - i), value_)) {
        return Fail(i, "invalid value \"" + std::string(page_.substr(i, ve - i)) + "\"");
      }
    }
    i = ve;
    has_timestamp_ = false;
    if (om_) {
      if (i < end && d[i] == ' ' && i + 1 < end && d[i + 1] != '#') {
        ++i;
        size_t te = TokenEnd(i, end);
        if (!ParseSecondsToMs(page_.substr(i, te - i), timestamp_ms_)) return Fail(i, "invalid timestamp");
        has_timestamp_ = true;
        i = te;
      }
      if (i + 2 < end && d[i] == ' ' && d[i + 1] == '#' && d[i + 2] == ' ') {
        i += 3;
        if (!ReadExemplar(i, end)) return Fail(err_at_, std::move(err_));
      }
      if (i != end) return Fail(i, "unexpected text after the sample");
    } else {
      while (i < end && IsBlank(d[i])) ++i;
      if (i < end) {
        size_t te = TokenEnd(i, end);
        std::string_view ts = page_.substr(i, te - i);
        if (!ts.empty() && ts[0] == '+') ts.remove_prefix(1);
        auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), timestamp_ms_);
        if (ec != std::errc() || p != ts.data() + ts.size() || ts.empty()) return Fail(i, "invalid timestamp");
        has_timestamp_ = true;
        i = te;
        while (i < end && IsBlank(d[i])) ++i;
        if (i != end) return Fail(i, "unexpected text after the timestamp");
      }
    }
    if (!CountSample()) return Fail(line_begin_, std::move(error_.message));
    return Entry::Series;
  }

  bool ReadExemplar(size_t& i, size_t end) {
    if (i >= end || page_[i] != '{') return SetError(i, "expected \"{\" to open the exemplar's labels");
    exemplar_labels_.clear();
    size_t at = i;
    if (!ReadLabels(i, end, exemplar_labels_, scratch_, nullptr, false)) return false;
    size_t runes = 0;
    for (const Label& l : exemplar_labels_) runes += CountRunes(l.name) + CountRunes(l.value);
    if (runes > kMaxExemplarRunes) return SetError(at, "exemplar labels are longer than 128 characters");
    if (i >= end || page_[i] != ' ') return SetError(i, "expected a space before the exemplar value");
    ++i;
    Exemplar ex;
    size_t ve = TokenEnd(i, end);
    if (!ParseFloatText(page_.substr(i, ve - i), ex.value)) return SetError(i, "invalid exemplar value");
    i = ve;
    if (i < end && page_[i] == ' ') {
      ++i;
      size_t te = TokenEnd(i, end);
      if (!ParseSecondsToMs(page_.substr(i, te - i), ex.timestamp_ms)) return SetError(i, "invalid exemplar timestamp");
      ex.has_timestamp = true;
      i = te;
    }
    ex.labels = exemplar_labels_;
    exemplars_.push_back(ex);
    return true;
  }

  // The label set without "le" and "quantile", sorted, as one string.
  static void KeyOf(std::span<const Label> labels, std::string& key) {
    std::vector<Label> sorted;
    sorted.reserve(labels.size());
    for (const Label& l : labels) {
      if (l.name != "le" && l.name != "quantile") sorted.push_back(l);
    }
    std::sort(sorted.begin(), sorted.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
    key.clear();
    for (const Label& l : sorted) {
      key.append(l.name);
      key.push_back('\xff');
      key.append(l.value);
      key.push_back('\xff');
    }
  }

  // Reads every "<family>_created" series of the current family once, from
  // its first sample line to the line that leaves the family.
  void ScanCreated() {
    created_scanned_for_ = family_ordinal_;
    created_.clear();
    std::string created_name = std::string(family_) + "_created";
    std::string scratch;
    std::vector<Label> labels;
    std::string key;
    size_t save_begin = line_begin_;
    for (size_t p = family_body_start_; p < page_.size();) {
      const void* nl = std::memchr(page_.data() + p, '\n', page_.size() - p);
      size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - page_.data()) : page_.size();
      size_t next = nl != nullptr ? end + 1 : page_.size();
      if (p == end || page_[p] == '#') break;
      size_t i = p;
      std::string_view name;
      line_begin_ = p;
      if (!ReadName(i, end, true, false, scratch, name) || !name.starts_with(family_)) break;
      if (name == created_name) {
        scratch.clear();
        scratch.reserve(end - p);
        labels.clear();
        if (i < end && page_[i] == '{' && !ReadLabels(i, end, labels, scratch, nullptr, false)) break;
        int64_t ms = 0;
        if (i < end && page_[i] == ' ') {
          size_t ve = TokenEnd(i + 1, end);
          if (ParseSecondsToMs(page_.substr(i + 1, ve - i - 1), ms)) {
            KeyOf(labels, key);
            created_.emplace(key, ms);
          }
        }
      }
      p = next;
    }
    line_begin_ = save_begin;
  }

  std::string_view page_;
  bool om_;
  // Whether any limit applies to labels.
  bool label_limits_;
  size_t pos_ = 0;
  size_t line_no_ = 0;
  size_t line_begin_ = 0;
  size_t line_end_ = 0;
  bool done_ = false;
  Entry terminal_ = Entry::Eof;
  std::string scratch_;
  std::vector<Label> exemplar_labels_;
  size_t err_at_ = 0;
  std::string err_;
  // The family of the last TYPE line, for created timestamps.
  std::string_view family_;
  MetricType family_type_ = MetricType::Unknown;
  size_t family_ordinal_ = 0;
  size_t family_body_start_ = 0;
  bool family_first_series_ = false;
  size_t created_scanned_for_ = 0;
  std::unordered_map<std::string, int64_t> created_;
};

}  // namespace

bool ParseFloatText(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  }
  double v = 0;
  // Most values are short decimals: up to 15 digits with at most 15 after
  // the point are exact as an integer over a power of ten, and one division
  // rounds them correctly.
  {
    uint64_t m = 0;
    size_t i = 0, n = s.size();
    while (i < n && i < 16 && s[i] >= '0' && s[i] <= '9') m = m * 10 + static_cast<uint64_t>(s[i++] - '0');
    size_t int_digits = i, frac = 0;
    if (int_digits > 0 && i < n && s[i] == '.') {
      ++i;
      while (i < n && frac < 16 && s[i] >= '0' && s[i] <= '9') {
        m = m * 10 + static_cast<uint64_t>(s[i++] - '0');
        ++frac;
      }
    }
    if (i == n && int_digits > 0 && int_digits + frac <= 15 && (frac > 0 || s[n - 1] != '.')) {
      v = static_cast<double>(m) / kTextPow10[frac];
      out = neg ? -v : v;
      return true;
    }
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Go and Python both give ±Inf for too large a magnitude, ±0 for too small.
    size_t e = s.find_first_of("eE");
    v = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-' ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return false;
  }
  if (std::isnan(v)) {
    // "nan(...)" payloads are not a number format of the expositions.
    if (s.size() != 3) return false;
    std::memcpy(&v, &kNormalNaNBits, sizeof v);
    out = v;
    return true;
  }
  out = neg ? -v : v;
  return true;
}

std::unique_ptr<Parser> NewTextParser(std::string_view page, bool openmetrics, const Limits& limits) {
  return std::make_unique<TextParser>(page, openmetrics, limits);
}

}  // namespace quarnel::promengine::textparse
