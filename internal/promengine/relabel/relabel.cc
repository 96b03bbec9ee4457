/*
 * Carries out relabelling rules on a label builder. ParseAction and Regexp::Compile turn
 * configured text into the parts of a Config, and Validate refuses combinations of fields that
 * Apply could not work with, such as a zero modulus. Process copies a set into a builder for
 * ProcessBuilder, which runs Apply rule by rule on that one builder, so a rule sees the edits of
 * those before it, and stops at the first that drops the set.
 */
#include "internal/promengine/relabel/relabel.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "internal/base/utf8.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::promengine::relabel {
namespace {

// Indexed by the numeric value of Action, so the order must be that of the enum: "hashmod" is
// entry 5 and Action::HashMod is 5. A new action needs its name at the same position here.
constexpr std::array<std::string_view, 11> kActionNames = {
    "replace",  "keep",      "drop",      "keepequal", "dropequal", "hashmod",
    "labelmap", "labeldrop", "labelkeep", "lowercase", "uppercase",
};

// A bad expression still gives an object, whose ok() is false; the caller has to check it. RE2's
// own logging is off because Compile returns the reason as an error.
std::shared_ptr<const re2::RE2> CompileAnchored(std::string_view expr) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_shared<const re2::RE2>("^(?:" + std::string(expr) + ")$", opts);
}

// A target label that may hold references: letters and '_' or references,
// then word characters, repeated.
const re2::RE2& RelabelTarget() {
  // A '$' must be followed by a name here, so "t_${1}" passes while "a-$1" and the escape "$$" do
  // not.
  static const re2::RE2 re(R"(^(?:(?:[a-zA-Z_]|\$(?:\{\w+\}|\w+))+\w*)+$)");
  return re;
}

bool IsWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

void AsciiCase(std::string& s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The Unicode simple case mapping of every character (the C library's
// UTF-8 locale); a byte that is not UTF-8 becomes U+FFFD. Without that
// locale only ASCII letters change.
void UnicodeCase(std::string& s, bool upper) {
  // Plain ASCII text needs no decoding and skips the locale altogether.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    AsciiCase(s, upper);
    return;
  }
  // Created on the first call that needs it and kept for the life of the process.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (kLocale == locale_t{}) {
    AsciiCase(s, upper);
    return;
  }
  std::string out;
  out.reserve(s.size());
  mbstate_t st{};
  for (size_t i = 0; i < s.size();) {
    wchar_t wc = 0;
    // mbrtowc decodes by the locale in force, so the UTF-8 one is put in place for this thread
    // just for the call and the previous one restored at once.
    locale_t old = uselocale(kLocale);
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &st);
    uselocale(old);
    // -1 is an invalid sequence, -2 one cut short by the end of the text, and 0 a NUL character,
    // which still takes up one byte. All three move on by a single byte; the state is reset
    // because a failed or partial decode would spoil the next one.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      st = mbstate_t{};
      AppendUtf8(out, n == 0 ? 0 : 0xfffd);
      ++i;
      continue;
    }
    wint_t mapped = upper ? towupper_l(static_cast<wint_t>(wc), kLocale) : towlower_l(static_cast<wint_t>(wc), kLocale);
    // The result goes to a separate string since a mapped character may differ in length: U+0131
    // takes two bytes, its upper case "I" one.
    AppendUtf8(out, static_cast<uint32_t>(mapped));
    i += n;
  }
  s = std::move(out);
}

// modulus must not be zero, which Validate ensures for hashmod rules. The MD5 digest is 16 bytes
// long, so the number is built from md[8] (highest) to md[15] (lowest).
uint64_t HashMod(std::string_view val, uint64_t modulus) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(val.data(), val.size(), md.data(), &len, EVP_md5(), nullptr) != 1 || len != 16) return 0;
  // The last eight bytes, big-endian.
  uint64_t h = 0;
  for (size_t i = 8; i < 16; ++i) h = (h << 8) | md[i];
  return h % modulus;
}

}  // namespace

std::string_view ActionName(Action a) { return kActionNames[static_cast<size_t>(a)]; }

Result<Action> ParseAction(std::string_view name) {
  if (name.empty()) return Error::New("relabel action cannot be empty");
  std::string lower(name);
  AsciiCase(lower, false);
  for (size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == lower) return static_cast<Action>(i);
  }
  return Errorf("unknown relabel action {}", Quote(name));
}

// Rules left at the default expression share one compiled form, so building a Config compiles
// nothing after the first time.
Regexp::Regexp() : source_("(.*)") {
  static const std::shared_ptr<const re2::RE2> kDefault = CompileAnchored("(.*)");
  re_ = kDefault;
}

// source_ and re_ change together, and only once the expression has compiled; equality compares
// source_ alone and relies on the two agreeing.
Result<Regexp> Regexp::Compile(std::string_view expr) {
  Regexp r;
  if (expr == r.source_) return r;
  auto re = CompileAnchored(expr);
  if (!re->ok()) return Errorf("error parsing regexp: {}", re->error());
  r.source_ = std::string(expr);
  r.re_ = std::move(re);
  return r;
}

bool Regexp::Match(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::string> Regexp::Expand(std::string_view tmpl, std::string_view text) const {
  // Group 0 is the whole match and needs a slot of its own; this is what "$0" expands to.
  int ngroups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_BOTH, groups.data(),
                  ngroups)) {
    return std::nullopt;
  }
  const auto& named = re_->NamedCapturingGroups();
  // Looks up a reference by number or by name. The limit of nine digits keeps stoi within int. A
  // group that took no part in the match has null data and gives "": with "(a)|(b)" on "b", "$1"
  // is empty.
  auto group = [&](std::string_view name) -> std::string_view {
    bool digits = !name.empty();
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    int index = -1;
    if (digits) {
      if (name.size() > 9) return {};
      index = std::stoi(std::string(name));
    } else {
      auto it = named.find(std::string(name));
      if (it != named.end()) index = it->second;
    }
    if (index < 0 || index >= ngroups || groups[static_cast<size_t>(index)].data() == nullptr) return {};
    const re2::StringPiece& g = groups[static_cast<size_t>(index)];
    return {g.data(), g.size()};
  };
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    // In "${host}" at i = 0, start is 2 and end stops at 6, on the brace; the name is the four
    // characters between, and i goes on at 7.
    size_t start = i + 1;
    bool brace = tmpl[start] == '{';
    if (brace) ++start;
    size_t end = start;
    while (end < tmpl.size() && IsWord(tmpl[end])) ++end;
    // With no name or no closing brace only the '$' is copied, and the scan resumes right after
    // it, so "${1" comes out unchanged.
    if (end == start || (brace && (end >= tmpl.size() || tmpl[end] != '}'))) {
      out += '$';
      ++i;
      continue;
    }
    out += group(tmpl.substr(start, end - start));
    i = brace ? end + 1 : end;
  }
  return out;
}

// The first failing check decides the text: a hashmod rule lacking both modulus and target reports
// the modulus. An empty Error means the rule is accepted.
Error Config::Validate() const {
  const std::string_view name = ActionName(action);
  if (action == Action::HashMod && modulus == 0) {
    return Error::New("relabel configuration for hashmod requires non-zero modulus");
  }
  const bool needs_target = action == Action::Replace || action == Action::HashMod || action == Action::Lowercase ||
                            action == Action::Uppercase || action == Action::KeepEqual || action == Action::DropEqual;
  if (needs_target && target_label.empty()) {
    return Errorf("relabel configuration for {} action requires 'target_label' value", name);
  }
  auto bad_target = [&] { return Errorf("{} is invalid 'target_label' for {} action", Quote(target_label), name); };
  if (action == Action::Replace) {
    // A target with references can be checked only for its form, as the name depends on the match;
    // Apply checks the expanded name again.
    bool refs = target_label.find('$') != std::string::npos;
    if (!refs && !labels::IsValidLegacyName(target_label)) return bad_target();
    if (refs && !re2::RE2::FullMatch(target_label, RelabelTarget())) return bad_target();
  }
  // These actions use the target as written, without expansion, so references are refused. HashMod
  // is kept out of this group because its replacement is not checked.
  const bool plain_target = action == Action::Lowercase || action == Action::Uppercase || action == Action::KeepEqual ||
                            action == Action::DropEqual;
  if ((plain_target || action == Action::HashMod) && !labels::IsValidLegacyName(target_label)) return bad_target();
  if (plain_target && replacement != kDefaultReplacement) {
    return Errorf("'replacement' can not be set for {} action", name);
  }
  // For labelmap the replacement produces label names, so it must have the form of a target.
  if (action == Action::LabelMap && !re2::RE2::FullMatch(replacement, RelabelTarget())) {
    return Errorf("{} is invalid 'replacement' for {} action", Quote(replacement), name);
  }
  if (action == Action::KeepEqual || action == Action::DropEqual) {
    // Expressions compare by source text, so a rule that spells out "(.*)" passes like one that
    // leaves it out.
    if (regex != Regexp() || modulus != 0 || separator != kDefaultSeparator || replacement != kDefaultReplacement) {
      return Errorf("{} action requires only 'source_labels' and `target_label`, and no other fields", name);
    }
  }
  if (action == Action::LabelDrop || action == Action::LabelKeep) {
    if (!source_labels.empty() || !target_label.empty() || modulus != 0 || separator != kDefaultSeparator ||
        replacement != kDefaultReplacement) {
      return Errorf("{} action requires only 'regex', and no other fields", name);
    }
  }
  return {};
}

namespace {

// Returns false only when the rule drops the whole set; a rule that merely finds nothing to change
// returns true.
bool Apply(labels::Builder& lb, const Config& cfg) {
  std::string val;
  // An absent label reads as "" but its separator stays: with "a" missing and b="Y" the text is
  // ";Y".
  for (size_t i = 0; i < cfg.source_labels.size(); ++i) {
    if (i > 0) val += cfg.separator;
    val += lb.Get(cfg.source_labels[i]);
  }
  switch (cfg.action) {
    case Action::Drop: return !cfg.regex.Match(val);
    case Action::Keep: return cfg.regex.Match(val);
    // An absent target also reads as "", so it equals an empty source text.
    case Action::DropEqual: return lb.Get(cfg.target_label) != val;
    case Action::KeepEqual: return lb.Get(cfg.target_label) == val;
    case Action::Replace: {
      std::optional<std::string> target = cfg.regex.Expand(cfg.target_label, val);
      if (!target || !labels::IsValidLegacyName(*target)) break;
      // The same expression has just matched the same text for the target, so res holds a value
      // here.
      std::optional<std::string> res = cfg.regex.Expand(cfg.replacement, val);
      if (res->empty()) {
        lb.Del(*target);
      } else {
        lb.Set(*target, *res);
      }
      break;
    }
    case Action::Lowercase:
    case Action::Uppercase:
      // The expression is not consulted for case changes or hashmod; they apply to any source
      // text. An empty result removes the target label.
      UnicodeCase(val, cfg.action == Action::Uppercase);
      lb.Set(cfg.target_label, val);
      break;
    case Action::HashMod: lb.Set(cfg.target_label, std::to_string(HashMod(val, cfg.modulus))); break;
    case Action::LabelMap:
      // Walks a copy, so names added here are not mapped in turn. The old labels stay, and if two
      // names map to one, the later in name order wins.
      for (const labels::Label& l : lb.Current()) {
        if (std::optional<std::string> name = cfg.regex.Expand(cfg.replacement, l.name)) lb.Set(*name, l.value);
      }
      break;
    case Action::LabelDrop:
    case Action::LabelKeep:
      for (const labels::Label& l : lb.Current()) {
        // One comparison serves both: labeldrop deletes names that match, labelkeep those that do
        // not.
        if (cfg.regex.Match(l.name) == (cfg.action == Action::LabelDrop)) lb.Del(l.name);
      }
      break;
  }
  return true;
}

}  // namespace

// On false, lb keeps the edits made by the rules before the one that dropped the set.
bool ProcessBuilder(labels::Builder& lb, const std::vector<Config>& rules) {
  for (const Config& cfg : rules) {
    if (!Apply(lb, cfg)) return false;
  }
  return true;
}

std::optional<labels::Labels> Process(const labels::Labels& lset, const std::vector<Config>& rules) {
  labels::Builder lb(lset);
  if (!ProcessBuilder(lb, rules)) return std::nullopt;
  return lb.Take();
}

Error ValidateLoadable(const std::vector<Config>& rules) {
  for (const Config& cfg : rules) {
    // The first hashmod rule settles the answer; without one libcrypto is not touched.
    if (cfg.action == Action::HashMod) return tlslib::LoadCrypto();
  }
  return {};
}

}  // namespace quarnel::promengine::relabel
