/*
 * Rewrites one text field of an entry by regular expression. Config::Build checks the settings,
 * gets the compiled expression from GetRegexp and stores it with the field and the template.
 * Transformer::Replace then reads the field, runs ReplaceAll on its text and sets the result.
 * ReplaceAll walks the matches and hands the groups of each replaced one to Expand, which resolves
 * references with ExtractName and GroupNumber.
 */
#include "lumbra/operator/transformer/regexreplace/regexreplace.h"

#include <vector>

#include "lumbra/operator/transformer/sanitizeutf8/sanitizeutf8.h"

namespace quarnel::transformer::regexreplace {

namespace {

// Compiled on the first call and shared from then on. The pattern takes ESC and "[", then
// parameter bytes, intermediate bytes and one final byte: in ESC[1;4m, "1;4" are the parameters
// and "m" is the final byte.
const std::shared_ptr<const RE2>& AnsiControlSequences() {
  static const std::shared_ptr<const RE2> re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return std::make_shared<const RE2>(R"(\x1B\[[\x30-\x3F]*[\x20-\x2F]*[\x40-\x7E])", opts);
  }();
  return re;
}

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Reads a reference name after "$": "name" or "{name}". Empty on malformed.
std::string_view ExtractName(std::string_view t, size_t* used) {
  // The name runs as far as it can, so "$1W" names "1W", while "${1}W" names "1" and uses three
  // characters after the dollar sign. `used` is written only on success.
  bool brace = !t.empty() && t[0] == '{';
  size_t i = brace ? 1 : 0;
  size_t start = i;
  while (i < t.size() && NameChar(t[i])) ++i;
  if (i == start) return {};
  std::string_view name = t.substr(start, i - start);
  if (brace) {
    if (i >= t.size() || t[i] != '}') return {};
    ++i;
  }
  *used = i;
  return name;
}

// The group number a name of digits stands for, -1 for other names.
int GroupNumber(std::string_view name) {
  int n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    // Checked after each digit: n is below 100000000 before the next multiplication, so it cannot
    // pass 999999999 and overflow.
    if (n >= 100000000) return -1;
  }
  return n;
}

void Expand(std::string& out, const RE2& re, std::string_view tmpl, const std::vector<re2::StringPiece>& groups) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    size_t used = 0;
    std::string_view name = ExtractName(tmpl, &used);
    // Only the dollar sign is consumed here, so "${x" gives "$" and then "{x" as plain text.
    if (name.empty()) {
      out.push_back('$');  // malformed: the dollar sign stays
      continue;
    }
    tmpl.remove_prefix(used);
    int num = GroupNumber(name);
    if (num < 0) {
      auto it = re.NamedCapturingGroups().find(std::string(name));
      if (it != re.NamedCapturingGroups().end()) num = it->second;
    }
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out.append(groups[num].data(), groups[num].size());
    }
  }
  out.append(tmpl);
}

}  // namespace

std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece piece(text.data(), text.size());
  std::string out;
  size_t search = 0;
  size_t last_end = 0;
  // The bound is inclusive so that an empty match at the end is found: "x*" on "abc" with "-"
  // gives "-a-b-c-".
  while (search <= text.size()) {
    // Passing the whole text with an offset, not a suffix, keeps "^" from matching again at offset
    // 1.
    if (!re.Match(piece, search, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) break;
    auto begin = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = begin + groups[0].size();
    out.append(text.substr(last_end, begin - last_end));
    // No replacement for an empty match right after another match.
    if (end > last_end || begin == 0) Expand(out, re, tmpl, groups);
    last_end = end;
    uint32_t cp = 0;
    // After an empty match the search steps over a whole UTF-8 character, not into its middle. The
    // minimum of 1 guarantees progress.
    size_t width = search < text.size() ? std::max<size_t>(1, sanitizeutf8::DecodeRune(text.substr(search), &cp)) : 1;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

Result<std::shared_ptr<const RE2>> Config::GetRegexp() const {
  if (regex_name.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(regex, opts);
    if (!re->ok()) return Error::New(re->error());
    return re;
  }
  if (regex_name == "ansi_control_sequences") return AnsiControlSequences();
  return Errorf("regex_name {} is unknown", regex_name);
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  // True when both are set and when neither is.
  if (regex.empty() == regex_name.empty()) return Error::New("either regex or regex_name must be set");
  auto re = GetRegexp();
  if (!re.ok()) return re.error();
  if (field.IsEmpty()) return Error::New("regex_replace: missing required field 'field'");
  op->regexp_ = std::move(re).value();
  op->field_ = field;
  op->replace_with_ = replace_with;
  return operators::OperatorPtr(op);
}

Error Transformer::Replace(entry::Entry& e) const {
  entry::Value* v = field_.Get(e);
  // An entry without the field is left as it is and counts as success.
  if (v == nullptr) return {};
  const std::string* text = v->AsString();
  if (text == nullptr) return Errorf("type {} cannot be handled", v->TypeName());
  // The new text is complete before Set runs, so the old value is no longer read once the field
  // changes.
  return field_.Set(e, ReplaceAll(*regexp_, *text, replace_with_));
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: regex_replace
field: body
regex: '\d{4}-\d{4}-\d{4}-\d{4}'
replace_with: '****'
)";

void Register() {
  operators::Register(
      "regex_replace", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::regexreplace
