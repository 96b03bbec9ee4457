/*
 * Turns grok expressions, regular expressions with %{NAME:field:type} references, into RE2
 * patterns and reads typed captures out of matched text. Expression::Compile runs an Expander,
 * which replaces references recursively with definitions from Definitions::Find and numbers each
 * captured field g1, g2 and so on. Compile then maps those names to RE2 group numbers, and Match
 * uses that map to name and convert the captured text. The built-in definitions are parsed once,
 * on first use, and shared.
 */
#include "tsl/tslfuncs/internal/grok/grok.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/error.h"
#include "internal/regexopts/regexopts.h"
#include "tsl/tslfuncs/internal/grok/library.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::grok {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsFieldChar(char c) { return IsWordChar(c) || c == '.' || c == '+'; }

size_t SpanOf(std::string_view s, size_t i, bool (*pred)(char)) {
  size_t j = i;
  while (j < s.size() && pred(s[j])) ++j;
  return j - i;
}

struct BuiltIn {
  // Application sets first (looked up before the base set).
  std::unordered_map<std::string, std::string> sets;
  std::unordered_map<std::string, std::string> base;
  std::vector<std::pair<std::string, std::string>> names;
};

// Built on first use and never freed, so pointers into it from Find stay valid. Each line is a
// name, one space and the pattern.
const BuiltIn& Library() {
  static const BuiltIn* lib = [] {
    auto* b = new BuiltIn;
    for (size_t f = 0; f < kPatternFileCount; ++f) {
      const PatternFile& file = kPatternFiles[f];
      // The first file is the base set. The others share one map, where a later file replaces an
      // earlier entry of the same name.
      auto& into = f == 0 ? b->base : b->sets;
      std::string_view text = file.text;
      while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string name(line.substr(0, sp));
        into[name] = std::string(line.substr(sp + 1));
        b->names.emplace_back(std::move(name), std::string(file.name));
      }
    }
    return b;
  }();
  return *lib;
}

const Error& ParsingFailed() {
  static const Error e = Error::Sentinel("parsing failed");
  return e;
}

const Error& TypeNotSpecified() {
  static const Error e = Error::Sentinel("type not specified");
  return e;
}

struct PendingField {
  std::string name;
  std::string type;
};

// Expands one text into out, depth first; path holds the names being
// expanded (for cycle reports).
class Expander {
 public:
  Expander(const Definitions& defs, bool named_only) : defs_(defs), named_only_(named_only) {}

  Error Expand(std::string_view text, std::string& out) {
    size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      // An escape is copied as a pair, so in \(?<a> the parenthesis stays literal and opens no
      // field.
      if (c == '\\' && i + 1 < text.size() && text[i + 1] != '%') {
        out.append(text.substr(i, 2));
        i += 2;
      } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '{') {
        size_t used = 0;
        if (Error err = Reference(text.substr(i), out, used)) return err;
        i += used;
      } else if (c == '(' && InlineName(text.substr(i), out, i)) {
        // InlineName wrote the group opening and moved i.
      } else {
        out.push_back(c);
        ++i;
      }
      // out is shared by all levels of the recursion, so this also stops definitions that multiply
      // by naming others several times over, which the cycle check lets through.
      if (out.size() > kMaxExpandedBytes) {
        return Errorf("expanded pattern exceeds {} bytes", kMaxExpandedBytes);
      }
    }
    return {};
  }

  std::vector<PendingField>& fields() { return fields_; }

 private:
  // "(?<name>" or "(?P<name>" at the start of s: a captured field.
  bool InlineName(std::string_view s, std::string& out, size_t& i) {
    size_t p = 0;
    if (s.substr(0, 3) == "(?<") {
      p = 3;
    } else if (s.substr(0, 4) == "(?P<") {
      p = 4;
    } else {
      return false;
    }
    // Lookbehinds such as (?<= and (?<! have no field character here, so n is 0 and the text is
    // left alone.
    const size_t n = SpanOf(s, p, IsFieldChar);
    if (n == 0 || p + n >= s.size() || s[p + n] != '>') return false;
    // Only the opening is rewritten; the closing parenthesis comes later as ordinary text:
    // (?<user.name>\w+) becomes (?P<g1>\w+).
    OpenGroup(out, std::string(s.substr(p, n)), "");
    i += p + n + 1;
    return true;
  }

  // Names are replaced by g1, g2 and so on because RE2 rejects repeated group names and those with
  // a dot or plus; the real name waits in fields_.
  void OpenGroup(std::string& out, std::string name, std::string type) {
    fields_.push_back({std::move(name), std::move(type)});
    out += "(?P<g" + std::to_string(fields_.size()) + ">";
  }

  // A reference at the start of s ("%{"); used is how much of s it took.
  // Text that is not a well-formed reference is copied as it is.
  Error Reference(std::string_view s, std::string& out, size_t& used) {
    size_t p = 2;
    const size_t name_len = SpanOf(s, p, IsWordChar);
    std::string_view name = s.substr(p, name_len);
    p += name_len;
    std::string_view field;
    std::string_view type;
    if (p < s.size() && s[p] == ':') {
      const size_t n = SpanOf(s, p + 1, IsFieldChar);
      field = s.substr(p + 1, n);
      p += 1 + n;
      if (n > 0 && p < s.size() && s[p] == ':') {
        const size_t t = SpanOf(s, p + 1, IsWordChar);
        type = s.substr(p + 1, t);
        p += 1 + t;
        // npos marks a colon with nothing after it as malformed, so %{INT:n:} is copied as text,
        // starting with the % alone.
        if (t == 0) p = std::string_view::npos;
      }
      if (n == 0) p = std::string_view::npos;
    }
    if (name_len == 0 || p == std::string_view::npos || p >= s.size() || s[p] != '}') {
      out.push_back('%');
      used = 1;
      return {};
    }
    // For %{INT:bytes:int} p runs 5, 11, 15 and finds the brace there, so 16 characters are used.
    used = p + 1;
    const std::string* def = defs_.Find(name);
    if (def == nullptr) return Errorf("pattern definition {} unknown: {}", Quote(name), ParsingFailed());
    // path_ holds only the names now open, so a pattern may be used twice side by side but not
    // inside itself. The report starts at the repeated name: A -> B -> A.
    if (std::find(path_.begin(), path_.end(), name) != path_.end()) {
      std::string chain;
      auto it = std::find(path_.begin(), path_.end(), name);
      for (; it != path_.end(); ++it) chain += std::string(*it) + " -> ";
      chain += std::string(name);
      return Errorf("pattern definition {} refers to itself: {}", Quote(name), chain);
    }
    if (!field.empty()) {
      OpenGroup(out, std::string(field), std::string(type));
    } else if (named_only_) {
      // The group is needed even without a capture: it keeps an alternation such as a|b inside the
      // reference.
      out += "(?:";
    } else {
      OpenGroup(out, std::string(name), "");
    }
    path_.push_back(name);
    Error err = Expand(*def, out);
    path_.pop_back();
    if (err) return err;
    out.push_back(')');
    return {};
  }

  const Definitions& defs_;
  bool named_only_;
  std::vector<std::string_view> path_;
  std::vector<PendingField> fields_;
};

// Searching on from p + 1 skips the new full stop: a___b becomes a.b.
std::string UnescapeFieldName(std::string name) {
  // Full stops may also arrive written as three underscores.
  for (size_t p = name.find("___"); p != std::string::npos; p = name.find("___", p + 1)) name.replace(p, 3, ".");
  return name;
}

}  // namespace

Definitions::Definitions() = default;

// Reference reads only word characters as a name, so any other name could never be used. Adding a
// name again replaces its definition; errors inside the definition surface in Compile.
Error Definitions::Add(std::string_view name, std::string_view definition) {
  if (name.empty() || SpanOf(name, 0, IsWordChar) != name.size()) {
    return Errorf("invalid pattern name {}", Quote(name));
  }
  added_[std::string(name)] = std::string(definition);
  return {};
}

// Added definitions hide built-in ones, and the application sets hide the base set.
const std::string* Definitions::Find(std::string_view name) const {
  const std::string key(name);
  if (auto it = added_.find(key); it != added_.end()) return &it->second;
  const BuiltIn& lib = Library();
  if (auto it = lib.sets.find(key); it != lib.sets.end()) return &it->second;
  if (auto it = lib.base.find(key); it != lib.base.end()) return &it->second;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Definitions::BuiltInNames() { return Library().names; }

Expression::~Expression() = default;

Error Expression::Compile(const Definitions& defs, std::string_view expression, CompileOptions opts,
                          std::unique_ptr<Expression>& out) {
  Expander ex(defs, opts.named_captures_only);
  std::unique_ptr<Expression> e(new Expression);
  if (Error err = ex.Expand(expression, e->regex_)) return err;
  RE2::Options ro = opts.from_telemetry ? regexopts::FromTelemetry() : regexopts::Defined();
  e->re_ = std::make_unique<re2::RE2>(e->regex_, ro);
  if (!e->re_->ok()) return Error::New(e->re_->error());
  const std::map<std::string, int>& groups = e->re_->NamedCapturingGroups();
  for (size_t k = 0; k < ex.fields().size(); ++k) {
    auto it = groups.find("g" + std::to_string(k + 1));
    if (it == groups.end()) continue;
    PendingField& f = ex.fields()[k];
    e->fields_.push_back({it->second, UnescapeFieldName(std::move(f.name)), std::move(f.type)});
  }
  // Match visits fields in group order, which decides the winner when a name occurs twice.
  std::sort(e->fields_.begin(), e->fields_.end(),
            [](const Expression::Field& a, const Expression::Field& b) { return a.group < b.group; });
  out = std::move(e);
  return {};
}

Error Expression::Match(std::string_view text, std::vector<Capture>& out, bool& matched) const {
  out.clear();
  matched = false;
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    return {};
  }
  matched = true;
  for (const Field& f : fields_) {
    const re2::StringPiece g = groups[f.group];
    // Groups that took no part or matched nothing give no capture, so they neither reach the
    // number parsers nor overwrite an earlier value of the same name.
    if (g.data() == nullptr || g.empty()) continue;
    Capture c;
    c.name = f.name;
    c.text.assign(g.data(), g.size());
    if (f.type == "int" || f.type == "long") {
      Result<int64_t> v = ParseIntText(c.text);
      if (!v.ok()) return v.error();
      c.kind = Kind::kInt;
      c.int_value = *v;
    } else if (f.type == "float" || f.type == "double") {
      Result<double> v = ParseFloatText(c.text);
      if (!v.ok()) return v.error();
      c.kind = Kind::kDouble;
      c.double_value = *v;
    } else if (f.type == "bool" || f.type == "boolean") {
      Result<bool> v = ParseBoolText(c.text);
      if (!v.ok()) return v.error();
      c.kind = Kind::kBool;
      c.bool_value = *v;
    } else if (!f.type.empty() && f.type != "string") {
      return Errorf("invalid type for {}: {}", f.name, TypeNotSpecified());
    }
    // A repeated name keeps its first position but takes the last non-empty text: a=1, b=2, a=3
    // gives a=3, b=2.
    auto same = std::find_if(out.begin(), out.end(), [&](const Capture& o) { return o.name == c.name; });
    if (same != out.end()) {
      *same = std::move(c);
    } else {
      out.push_back(std::move(c));
    }
  }
  return {};
}

}  // namespace quarnel::tsl::grok
