/*
 * Does the parser's work that does not depend on the context type K: names and error texts, gate
 * checks, map building, warnings, and adding a context name to the paths of a text. That last job
 * takes two steps: the text is parsed and walked to collect the offsets of its unprefixed paths,
 * then the prefix is spliced in at those offsets while the rest of the text stays as written. The
 * two UnmarshalText methods at the end lower-case their input and store it only when it is an
 * accepted word. No function here keeps state between calls.
 */
#include "tsl/parser.h"

#include <algorithm>
#include <cctype>

#include "component/component.h"
#include "internal/base/hint.h"
#include "tsl/grammar_parser.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/local_scopes.h"

namespace quarnel::tsl {

namespace internal {

// Matches an argument name against a parameter name, so both spellings must meet in one form.
// Separators vanish and start a new word, and a run of capitals is lowered after its first letter:
// HTTP_url2x gives HttpUrl2X, userID gives UserId.
std::string ToUpperCamel(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out;
  bool upper_next = true;
  bool prev_upper = false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '_' || c == '-' || c == ' ' || c == '.') {
      upper_next = true;
      prev_upper = false;
      continue;
    }
    if (std::isdigit(u)) {
      out += c;
      upper_next = true;
      prev_upper = false;
      continue;
    }
    bool is_upper = std::isupper(u) != 0;
    if (std::isalpha(u) && upper_next) {
      out += static_cast<char>(std::toupper(u));
    } else if (is_upper && prev_upper) {
      out += static_cast<char>(std::tolower(u));
    } else {
      out += c;
    }
    // Taken from the input letter, not from what was written out. In aBC the first letter is
    // written as A but counts as lower case, so B stays a capital and only C is lowered: ABc.
    prev_upper = is_upper;
    upper_next = false;
  }
  return out;
}

std::string BuildOriginalText(const grammar::Path& p) {
  std::string out;
  // The dot is added only when a field follows, so a lone context word gives no trailing dot.
  if (!p.context.empty()) {
    out += p.context;
    if (!p.fields.empty()) out += ".";
  }
  for (size_t i = 0; i < p.fields.size(); ++i) {
    out += p.fields[i].name;
    out += grammar::BuildOriginalKeysText(p.fields[i].keys);
    if (i + 1 < p.fields.size()) out += ".";
  }
  return out;
}

std::shared_ptr<const component::TelemetrySettings> CopySettings(const component::TelemetrySettings& s) {
  return std::make_shared<const component::TelemetrySettings>(s);
}

const Logger& SettingsLogger(const component::TelemetrySettings& s) { return s.logger; }

Error EnumNotSupported(std::string_view context_type) {
  return Errorf("enums aren't supported for the current context: *{}", context_type);
}

// Map and list values are unpacked here and everything else goes to FromRaw, including a list
// inside a list. The entry is created before its value is converted, so on error `dest` is left
// partly filled and the caller has to drop it.
Error PutMapMember(tcommon::MapIndex& dest, std::string_view key, const Val& v) {
  if (v.Kind() == ValKind::PMap) {
    v.AsPMap().CopyTo(dest.PutEmpty(key).SetEmptyMap());
    return {};
  }
  if (v.Kind() == ValKind::List) {
    const ValList& list = *v.AsList();
    tcommon::Slice s = dest.PutEmpty(key).SetEmptySlice();
    s.EnsureCapacity(static_cast<int>(list.size()));
    for (const Val& e : list) {
      if (e.Kind() == ValKind::PMap) {
        e.AsPMap().CopyTo(s.AppendEmpty().SetEmptyMap());
      } else if (Error err = FromRaw(s.AppendEmpty(), e)) {
        return err;
      }
    }
    return {};
  }
  return FromRaw(dest.PutEmpty(key), v);
}

// For values folded at binding, which every later evaluation gets to read. Only the value itself
// is marked, and kinds other than these two pass untouched.
void MarkShared(const Val& v) {
  if (v.Kind() == ValKind::PMap) v.AsPMap().GetState()->MarkReadOnly();
  if (v.Kind() == ValKind::PSlice) v.AsPSlice().GetState()->MarkReadOnly();
}

bool LambdasAllowed() { return metadata::EnableLambdaGate().IsEnabled(); }
const Error& LambdaGateOff() { return metadata::LambdaGateOffError(); }

bool DynamicSlicesAllowed() { return metadata::EnableDynamicSliceArgumentsGate().IsEnabled(); }
const Error& DynamicSliceGateOff() { return metadata::DynamicSliceGateOffError(); }

Error CheckExperimentalGate(std::string_view name) {
  const featuregate::Gate* gate = &metadata::EnableExperimentalGate();
  // A result without a value means the function has no entry of its own and the general gate stays
  // in force. An entry that holds null means no gate applies, and the function is admitted.
  if (std::optional<const featuregate::Gate*> g = metadata::ExperimentalFunctionGate(name)) gate = *g;
  if (gate != nullptr && !gate->IsEnabled()) {
    return Errorf("function {} is experimental and requires the `{}` feature gate to be enabled", Quote(name),
                  gate->ID());
  }
  return {};
}

Error WrapAt(const grammar::LexerPosition& pos, const Error& cause) {
  auto [position, text] = tslerror::PositionAndMessage(pos, cause);
  return Error::Make<tslerror::PositionedError>(std::move(text), position, cause);
}

Result<grammar::ParsedStatement> ParseStatementTree(std::string_view text) { return grammar::ParseStatement(text); }
Result<grammar::BooleanExpression> ParseConditionTree(std::string_view text) { return grammar::ParseCondition(text); }
Result<grammar::Value> ParseValueTree(std::string_view text) { return grammar::ParseValueExpression(text); }
Error JoinErrors(const std::vector<Error>& errs) { return Join(errs); }

Error FormatBindError(std::string_view kind, std::string_view text, const Error& cause) {
  return grammar::FormatParseError(kind, text, cause);
}

Error UnableToParse(std::string_view kind, std::string_view text, const Error& cause) {
  return Errorf("unable to parse TSL {} {}: {}", kind, Quote(text), cause);
}

void WarnExperimentalFuncs(const Logger& logger, const std::set<std::string>& names) {
  if (names.empty()) return;
  Plain::List list(names.begin(), names.end());  // a set iterates in byte order
  logger.Warn(
      "TSL configuration uses experimental functions that are not covered by stability guarantees; their names, "
      "arguments, and behavior may change or be removed",
      {{"functions", Plain(std::move(list))}});
}

// A value whose AsMap() is null gives an empty attribute map. ValueExpressionGetter calls this for
// values of kind Map only.
Result<Val> PlainMapToAttributes(Val v) {
  auto owned = tcommon::NewMap();
  if (v.AsMap() != nullptr) {
    if (Error e = FromRaw(*owned, *v.AsMap())) return e;
  }
  return Val::OwnedPMap(std::move(owned));
}

namespace {

// The paths of a tree that do not name a lambda parameter in scope.
class PathCollector final : public ScopedGrammarVisitor {
 public:
  std::vector<grammar::Path> paths;
  void VisitPath(const grammar::Path& p) override {
    // The scope test is made during the walk, because whether a name is a lambda parameter depends
    // on where in the tree the path stands.
    if (!Scopes().PathInScope(p)) paths.push_back(p);
  }
};

// A path without a context word has an empty context and so counts as unprefixed too. With names
// {log}, the paths log.a and b.c leave only the offset of b.c.
std::vector<int64_t> Unprefixed(const std::vector<grammar::Path>& paths, const std::set<std::string>& names) {
  std::vector<int64_t> out;
  for (const grammar::Path& p : paths) {
    if (names.count(p.context) == 0) out.push_back(p.pos.offset);
  }
  return out;
}

}  // namespace

Result<std::vector<int64_t>> UnprefixedStatementPaths(std::string_view text, const std::set<std::string>& names) {
  Result<grammar::ParsedStatement> s = grammar::ParseStatement(text);
  if (!s.ok()) return s.error();
  PathCollector c;
  grammar::Accept(*s, c);
  return Unprefixed(c.paths, names);
}

Result<std::vector<int64_t>> UnprefixedConditionPaths(std::string_view text, const std::set<std::string>& names) {
  Result<grammar::BooleanExpression> b = grammar::ParseCondition(text);
  if (!b.ok()) return b.error();
  PathCollector c;
  grammar::Accept(*b, c);
  return Unprefixed(c.paths, names);
}

Result<std::string> InsertContextIntoPathsOffsets(std::string_view context, std::string_view text,
                                                  std::vector<int64_t> offsets) {
  if (offsets.empty()) return std::string(text);
  std::string prefix = std::string(context) + ".";
  // Ascending order keeps each offset at or after `prev`, so the subtraction below cannot wrap.
  // For the context log, the text set(a, b) and the offsets 7 and 4, the pieces are "set(", "a, "
  // and "b)", which gives set(log.a, log.b).
  std::sort(offsets.begin(), offsets.end());
  std::string out;
  out.reserve(text.size() + prefix.size() * offsets.size());
  size_t prev = 0;
  for (int64_t off : offsets) {
    // Tested before substr, which throws for a start beyond the end. An offset equal to the size
    // passes and puts the prefix at the end.
    if (off < 0 || static_cast<uint64_t>(off) > text.size()) {
      return Errorf("failed to insert context \"{}\" into statement \"{}\": offset {} is out of range", context, text,
                    off);
    }
    out.append(text.substr(prev, static_cast<size_t>(off) - prev));
    out += prefix;
    prev = static_cast<size_t>(off);
  }
  out.append(text.substr(prev));
  return out;
}

Error UnknownPrefixContext(std::string_view context, std::string_view parser_type, std::string_view options) {
  return Errorf("unknown context \"{}\" for parser *tsl.Parser[{}], valid options are: {}", context, parser_type,
                options);
}

}  // namespace internal

// `value` changes only on success and then holds the lower-case form, so later comparisons need
// not care about case.
Error ErrorMode::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != kIgnore && lower != kSilent && lower != kPropagate) {
    return Errorf("unknown error mode {} {}", lower,
                  AcceptedValues(lower, {std::string(kIgnore), std::string(kSilent), std::string(kPropagate)}));
  }
  value = std::move(lower);
  return {};
}

Error LogicOperation::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != kOr && lower != kAnd) return Errorf("unknown LogicOperation {}", lower);
  value = std::move(lower);
  return {};
}

}  // namespace quarnel::tsl
