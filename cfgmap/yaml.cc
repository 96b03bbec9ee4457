/*
 * Reads a single YAML document with libyaml and builds a Value tree from its events. ParseYAML
 * runs a Builder, whose Document steps through the events with Next while Node and Mapping recurse
 * over the nesting; untagged plain scalars get their type from ResolvePlain. Nodes add their size
 * to their parent's, and anchors keep that size, so aliases are charged in full against one
 * budget. The Builder's methods share the current event, and Next frees the previous one, so
 * whatever is needed later must be copied out first.
 */
#include "cfgmap/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace quarnel::cfgmap {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty text fails, so a bare sign is not taken for a number.
bool AllOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBin(char c) { return c == '0' || c == '1'; }

// An integer in core-schema form, or nothing.
std::optional<Value> ParseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  // The sign is already off, so -0x10 gives -16. A leading zero alone does not mean octal: 010 is
  // ten, 0o10 is eight.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    digits = body.substr(2);
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    bool ok = base == 16 ? AllOf(digits, IsHex) : base == 8 ? AllOf(digits, IsOct) : AllOf(digits, IsBin);
    if (!ok) return std::nullopt;
  } else if (!AllOf(digits, IsDec)) {
    return std::nullopt;
  }
  std::string d(digits);
  // strtoull reports overflow through errno but does not reset it on success, so an old ERANGE has
  // to be cleared first.
  errno = 0;
  unsigned long long u = std::strtoull(d.c_str(), nullptr, base);
  if (errno == ERANGE) return std::nullopt;  // too large: read as a float (decimal) or text
  if (neg) {
    // The negative range reaches one further than the positive. -9223372036854775808 is accepted
    // but handled apart, because its magnitude does not fit in int64_t before the sign is applied;
    // anything lower goes on to ParseFloat.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return Value(Plain::Signed(Plain::Kind::Int, u == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                                     ? std::numeric_limits<int64_t>::min()
                                                     : -int64_t(u)));
  }
  // 9223372036854775807 is the last value kept as Int; from there up to 18446744073709551615 the
  // result is Uint64.
  if (u > uint64_t(std::numeric_limits<int64_t>::max())) return Value(Plain::Unsigned(Plain::Kind::Uint64, u));
  return Value(Plain::Signed(Plain::Kind::Int, int64_t(u)));
}

// Checks the whole shape by hand before calling strtod, which would also take words such as inf,
// hex floats and a number followed by other text. So 1.2.3 and 10s stay text.
std::optional<Value> ParseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_start = i;
  while (i < s.size() && IsDec(s[i])) ++i;
  size_t int_digits = i - int_start;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t f = i;
    while (i < s.size() && IsDec(s[i])) ++i;
    frac_digits = i - f;
  }
  // Digits on one side of the point are enough: 1. and .5 pass, a lone point or sign does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t e = i;
    while (i < s.size() && IsDec(s[i])) ++i;
    if (i == e) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string t(s);
  return Value(std::strtod(t.c_str(), nullptr));
}

Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  char c = s[0];
  // Every form the two parsers accept starts with one of these characters, so other text skips
  // them. ParseInt goes first, since ParseFloat would take 12 as well and make it a double.
  if (IsDec(c) || c == '-' || c == '+' || c == '.') {
    if (auto v = ParseInt(s)) return *v;
    if (auto v = ParseFloat(s)) return *v;
  }
  return Value(s);
}

constexpr size_t kMaxDepth = 1000;

// Builds values from the parser's events. Aliases share the anchored value
// (copy-on-write); their expanded size still counts against the budget, so
// an alias bomb is refused instead of being walked later.
class Builder {
 public:
  // Neither text_ nor the parser copies the input, so text must outlive the Builder.
  Builder(std::string_view text, size_t budget) : text_(text), budget_(budget) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<Value> Document() {
    if (Error err = Next()) return err;  // stream start
    if (Error err = Next()) return err;
    if (event_.type == YAML_STREAM_END_EVENT) return Value();  // empty input
    if (Error err = Next()) return err;                        // first node of the first document
    size_t size = 0;
    Result<Value> v = Node(0, &size);
    if (!v.ok()) return v;
    // Nothing may follow the node: reading on to the end of the stream makes
    // the parser report stray content, and a second document is refused
    // rather than dropped.
    if (Error err = Next()) return err;  // document end
    // Moves on to either the end of the stream or the start of another document.
    if (Error err = Next()) return err;
    if (event_.type == YAML_DOCUMENT_START_EVENT) {
      return LineError(event_.start_mark.line, "a configuration holds a single document");
    }
    return v;
  }

 private:
  struct Anchored {
    Value value;
    size_t size;
  };

  Error Next() {
    if (has_event_) yaml_event_delete(&event_);
    // Cleared before parsing, so that after a failed parse the destructor does not delete the same
    // event twice.
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string problem = parser_.problem ? parser_.problem : "unknown error";
      yaml_mark_t at = parser_.problem_mark;
      if (parser_.context && parser_.problem_mark.line == 0 && parser_.context_mark.line > 0) {
        at = parser_.context_mark;
      }
      if (KeyTooLong()) {
        problem += fmt::format(" (a key without \"? \" may have at most {} characters)", kMaxImplicitKey);
      }
      return Placed(Errorf("yaml: line {}: {}", at.line + 1, problem), at);
    }
    has_event_ = true;
    // An overlong key shows up as an error at the ":" after it, in a later call when this event is
    // already freed, so the marks of the last long scalar are kept for KeyTooLong.
    if (event_.type == YAML_SCALAR_EVENT && event_.end_mark.index - event_.start_mark.index > kMaxImplicitKey) {
      long_scalar_start_ = event_.start_mark;
      long_scalar_end_ = event_.end_mark;
      has_long_scalar_ = true;
    }
    return {};
  }

  // Whether the parse error comes from a key longer than YAML allows for a
  // key not introduced by "? ": the parser then reports the ":" after it in
  // terms that do not say so.
  bool KeyTooLong() const {
    const yaml_mark_t& problem = parser_.problem_mark;
    // First case: the scanner itself was reading a simple key, and the problem lies on the same
    // line, more than the limit past its start.
    if (parser_.context != nullptr && std::strcmp(parser_.context, "while scanning a simple key") == 0 &&
        parser_.context_mark.line == problem.line && problem.index - parser_.context_mark.index > kMaxImplicitKey) {
      return true;
    }
    // Second case: a long scalar was already delivered as an event, and the error is on the line
    // where it ended.
    if (!has_long_scalar_ || long_scalar_end_.line != problem.line) return false;
    // The scalar stands where a key may start (first on its line, or after
    // "{", "[", "," or "- ") and is followed by ":". Marks count characters,
    // which are bytes for ASCII text.
    size_t i = long_scalar_end_.index;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i >= text_.size() || text_[i] != ':') return false;
    // Walks back over blanks to the character before the scalar; the start of the text counts as
    // the start of a line.
    size_t b = std::min(long_scalar_start_.index, text_.size());
    while (b > 0 && (text_[b - 1] == ' ' || text_[b - 1] == '\t')) --b;
    return b == 0 || std::string_view("\n{[,-").find(text_[b - 1]) != std::string_view::npos;
  }

  Error LineError(size_t line0, const std::string& msg) {
    Error err = Errorf("yaml: line {}: {}", line0 + 1, msg);
    // The event at hand gives the column when the error is about its line.
    if (has_event_ && event_.start_mark.line == line0) return Placed(std::move(err), event_.start_mark);
    return err;
  }

  // Marks count characters, which are bytes for ASCII text.
  Error Placed(Error err, const yaml_mark_t& at) const {
    // libyaml counts lines and columns from 0, hence the + 1; the offset is kept within the text.
    return Error::Make<YAMLPlace>(std::move(err), at.line + 1, at.column + 1, std::min(at.index, text_.size()));
  }

  Error Count(size_t n, size_t* size) {
    // count_ runs over the whole document, while *size belongs to one node. n is 1 or the size of
    // an anchored node counted before, so one step cannot carry count_ far past the budget ahead
    // of the check.
    count_ += n;
    *size += n;
    if (count_ > budget_) return Error::New("yaml: document contains excessive aliasing");
    return {};
  }

  static std::string Tag(const yaml_char_t* t) { return t ? reinterpret_cast<const char*>(t) : std::string(); }

  Result<Value> Scalar() {
    // Built with its length because a quoted scalar may hold a zero byte through an escape.
    std::string text(reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length);
    std::string tag = Tag(event_.data.scalar.tag);
    bool plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    // Quoted text is not typed: "8080" stays text while 8080 becomes a number. The bare tag !
    // makes even a plain scalar text.
    if (tag.empty() || tag == "!") return plain && tag.empty() ? ResolvePlain(text) : Value(text);
    // A tag outside the YAML namespace has no effect; the scalar is read as if it had none.
    if (tag.rfind(kTagPrefix, 0) != 0) return plain ? ResolvePlain(text) : Value(text);
    std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
    if (t == "str" || t == "binary" || t == "timestamp") return Value(text);
    // These tags look past the quotes, so !!int "5" gives 5, but the text must still resolve to
    // the named type: !!int abc is an error.
    Value v = ResolvePlain(text);
    bool ok = (t == "null" && v.IsNull()) || (t == "bool" && v.IsScalar() && v.scalar().kind() == Plain::Kind::Bool) ||
              (t == "int" && v.IsScalar() && (v.scalar().IsSigned() || v.scalar().IsUnsigned())) ||
              (t == "float" && v.IsScalar() && v.scalar().IsNumber());
    // !!float 3 resolves to an integer first and is turned into a double here.
    if (t == "float" && ok && !v.scalar().IsFloat()) {
      return Value(v.scalar().IsSigned() ? double(v.scalar().AsInt()) : double(v.scalar().AsUint()));
    }
    if (!ok && (t == "null" || t == "bool" || t == "int" || t == "float")) {
      return LineError(event_.start_mark.line, fmt::format("cannot decode !!{} {}", t, Quote(text)));
    }
    return v;
  }

  void Remember(const yaml_char_t* anchor, const Value& v, size_t size) {
    // An anchor defined again replaces the earlier one for the aliases that follow.
    if (anchor != nullptr) anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), Anchored{v, size});
  }

  // Builds the node whose first event is current; on return the current
  // event is its last one.
  Result<Value> Node(size_t depth, size_t* size) {
    // The document's top node has depth 0, so depth 1000 still passes and 1001 is refused. This
    // bounds the recursion through Node and Mapping.
    if (depth > kMaxDepth) {
      return LineError(event_.start_mark.line, fmt::format("exceeded max depth of {}", kMaxDepth));
    }
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(event_.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return LineError(event_.start_mark.line, "unknown anchor '" + name + "' referenced");
        // A list of ten scalars has size 11, and a list of ten aliases to it has 1 + 10 * 11 =
        // 111, so nested aliases use up the budget as if they were written out.
        if (Error err = Count(it->second.size, size)) return err;
        return it->second.value;
      }
      case YAML_SCALAR_EVENT: {
        if (Error err = Count(1, size)) return err;
        const yaml_char_t* anchor = event_.data.scalar.anchor;
        Result<Value> v = Scalar();
        if (v.ok()) Remember(anchor, *v, 1);
        return v;
      }
      case YAML_SEQUENCE_START_EVENT: {
        // Copied because the first Next below frees the event that holds the name.
        std::string anchor = event_.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(event_.data.sequence_start.anchor)
                                 : "";
        size_t own = 0;
        if (Error err = Count(1, &own)) return err;
        Value::List l;
        while (true) {
          if (Error err = Next()) return err;
          if (event_.type == YAML_SEQUENCE_END_EVENT) break;
          Result<Value> e = Node(depth + 1, &own);
          if (!e.ok()) return e.error();
          l.push_back(std::move(*e));
        }
        Value v(std::move(l));
        *size += own;
        // Recorded only once the sequence is complete, so an alias inside it cannot refer to the
        // sequence itself and no value contains itself.
        if (!anchor.empty()) anchors_.insert_or_assign(anchor, Anchored{v, own});
        return v;
      }
      case YAML_MAPPING_START_EVENT: return Mapping(depth, size);
      default: return LineError(event_.start_mark.line, "unexpected event");
    }
  }

  Result<Value> Mapping(size_t depth, size_t* size) {
    std::string anchor = event_.data.mapping_start.anchor
                             ? reinterpret_cast<const char*>(event_.data.mapping_start.anchor)
                             : "";
    size_t own = 0;
    if (Error err = Count(1, &own)) return err;
    Value::Map m;
    // Merge keys are not entered here, so << may occur more than once in a mapping.
    std::map<std::string, size_t, std::less<>> lines;
    std::vector<std::pair<Value, size_t>> merges;  // merged value, line
    while (true) {
      if (Error err = Next()) return err;
      if (event_.type == YAML_MAPPING_END_EVENT) break;
      size_t key_line = event_.start_mark.line;
      // Only a plain << merges; a quoted "<<" is an ordinary key.
      bool merge_key = event_.type == YAML_SCALAR_EVENT && event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                       event_.data.scalar.length == 2 && std::memcmp(event_.data.scalar.value, "<<", 2) == 0 &&
                       (event_.data.scalar.tag == nullptr ||
                        Tag(event_.data.scalar.tag) == std::string(kTagPrefix) + "merge");
      std::string key;
      if (!merge_key) {
        if (event_.type == YAML_SEQUENCE_START_EVENT || event_.type == YAML_MAPPING_START_EVENT) {
          return LineError(key_line, "invalid map key: a key must be a scalar");
        }
        Result<Value> k = Node(depth + 1, &own);
        if (!k.ok()) return k.error();
        // An alias passes the check on the event type above, so the value it stands for is checked
        // here.
        if (k->IsList() || k->IsMap()) return LineError(key_line, "invalid map key: a key must be a scalar");
        // Keys are compared in printed form, so 1 and "1" are duplicates, and 0x10 becomes the key
        // 16.
        key = DefaultString(*k);
        auto [pos, inserted] = lines.emplace(key, key_line);
        if (!inserted) {
          return Errorf("yaml: line {}: mapping key {} already defined at line {}", key_line + 1, Quote(key),
                        pos->second + 1);
        }
      }
      if (Error err = Next()) return err;
      size_t value_line = event_.start_mark.line;
      Result<Value> v = Node(depth + 1, &own);
      if (!v.ok()) return v.error();
      if (merge_key) {
        // Held back until the mapping's own keys are all in, since << may stand before a key that
        // overrides it.
        merges.emplace_back(std::move(*v), value_line);
      } else {
        m.emplace(std::move(key), std::move(*v));
      }
    }
    // Merged mappings fill in the keys the mapping does not set itself; of
    // several merged mappings the first one listed wins.
    for (auto& [mv, line] : merges) {
      std::vector<const Value*> sources;
      if (mv.IsMap()) {
        sources.push_back(&mv);
      } else if (mv.IsList()) {
        for (const Value& e : mv.list()) {
          if (!e.IsMap()) return LineError(line, "map merge requires map or sequence of maps as the value");
          sources.push_back(&e);
        }
      } else {
        return LineError(line, "map merge requires map or sequence of maps as the value");
      }
      for (const Value* src : sources) {
        // emplace leaves an existing key alone, which gives both rules: with a: 1 set here and
        // merges {a: 2, b: 3} then {b: 4}, the result is a: 1, b: 3. Nested maps are taken whole,
        // not combined.
        for (const auto& [k, e] : src->map()) m.emplace(k, e);
      }
    }
    Value v(std::move(m));
    *size += own;
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, Anchored{v, own});
    return v;
  }

  static constexpr size_t kMaxImplicitKey = 1024;

  std::string_view text_;
  yaml_parser_t parser_;
  yaml_event_t event_{};
  yaml_mark_t long_scalar_start_{};
  yaml_mark_t long_scalar_end_{};
  bool has_long_scalar_ = false;
  bool has_event_ = false;
  size_t budget_;
  size_t count_ = 0;
  std::map<std::string, Anchored, std::less<>> anchors_;
};

}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  // Aliases count with their full size; a document whose expansion grows far
  // beyond its own size (an alias bomb) is refused.
  Builder b(text, std::max<size_t>(1000000, text.size()));
  // The values own their text, so the result stays valid after b and the input are gone.
  return b.Document();
}

}  // namespace quarnel::cfgmap
