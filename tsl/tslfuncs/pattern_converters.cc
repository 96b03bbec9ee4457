/*
 * The context-independent half of IsMatch, ExtractPatterns and ExtractGrokPatterns, called by the
 * factory templates in the header. For grok, NewGrokDefinitions builds a pattern library from the
 * call's entries, CompileGrok compiles an expression against it, and ExtractGrok matches text with
 * the result. For regular expressions the template supplies a compiled RE2, which HasNamedGroups
 * and ExtractNamedGroups only read. Nothing here changes between calls, as the only static data
 * are the constant parameter lists.
 */
#include "tsl/tslfuncs/pattern_converters.h"

#include <re2/re2.h>

#include <array>

#include "internal/regexopts/regexopts.h"
#include "tsl/tslfuncs/internal/grok/grok.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& IsMatchParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringLikeGetter"}, {"Pattern", "StringGetter"}};
  return kParams;
}

const std::vector<ParamSpec>& ExtractPatternsParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"Pattern", "StringGetter"}};
  return kParams;
}

const std::vector<ParamSpec>& ExtractGrokPatternsParams() {
  // The order is a contract: the factory reads these by position, with index 2 as the flag and 3
  // as the definitions, and falls back to false and an empty list for the optional two.
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"},
                                                 {"Pattern", "StringGetter"},
                                                 {"NamedCapturesOnly", "bool", true},
                                                 {"PatternDefinitions", "[]string", true}};
  return kParams;
}

Error NoNamedGroupsError() { return Error::New("at least 1 named capture group must be supplied in the given regex"); }

bool HasNamedGroups(const re2::RE2& re) { return !re.NamedCapturingGroups().empty(); }

Val ExtractNamedGroups(const re2::RE2& re, std::string_view text) {
  tdata::Owned<tcommon::Map> out = tcommon::NewMap();
  // Slot 0 holds the whole match, so the group indexes in the name map work directly as positions.
  // Fifteen groups give n = 16 and fit inline; sixteen need the vector.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 16> inline_groups;
  std::vector<re2::StringPiece> heap_groups;
  re2::StringPiece* groups = inline_groups.data();
  if (n > static_cast<int>(inline_groups.size())) {
    heap_groups.resize(static_cast<size_t>(n));
    groups = heap_groups.data();
  }
  if (re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, n)) {
    const std::map<int, std::string>& names = re.CapturingGroupNames();  // by group index
    out->EnsureCapacity(static_cast<int>(names.size()));
    for (const auto& [index, name] : names) {
      // A group that took no part leaves a null piece of length 0, which becomes an empty string,
      // so its key is still present.
      const re2::StringPiece& g = groups[index];
      out->PutStr(name, std::string_view(g.data(), g.size()));
    }
  }
  return Val::OwnedPMap(std::move(out));
}

Result<GrokDefinitionsPtr> NewGrokDefinitions(const std::vector<std::string>& entries) {
  auto defs = std::make_shared<grok::Definitions>();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    // Only the first '=' splits, so "EQ=a=b" defines EQ as "a=b".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // Twenty bytes are shown whole; 21 are cut to 17 plus the dots, again 20.
      std::string shown = entry.size() > 20 ? entry.substr(0, 17) + "..." : entry;
      return Errorf(
          "pattern {} supplied to ExtractGrokPatterns at index {} has incorrect format, expecting "
          "PATTERNNAME=pattern definition",
          Quote(shown), i);
    }
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view definition = std::string_view(entry).substr(eq + 1);
    if (name.find(':') != std::string_view::npos) return Errorf("pattern ID {} should not contain ':'", Quote(name));
    if (Error e = defs->Add(name, definition)) {
      return Errorf("failed to add pattern {}={}: {}", Quote(name), Quote(definition), e);
    }
  }
  return GrokDefinitionsPtr(std::move(defs));
}

Result<GrokExpressionPtr> CompileGrok(const GrokDefinitionsPtr& defs, std::string_view expr, bool named_only,
                                      bool from_telemetry) {
  // The length check comes before compiling, so an oversized expression from a record is never
  // expanded. Literals are exempt.
  if (from_telemetry && expr.size() > regexopts::kMaxTelemetryPatternBytes) {
    return Errorf("pattern of {} bytes is longer than the limit of {} bytes", expr.size(),
                  regexopts::kMaxTelemetryPatternBytes);
  }
  std::unique_ptr<grok::Expression> e;
  if (Error err = grok::Expression::Compile(
          *defs, expr, grok::CompileOptions{.named_captures_only = named_only, .from_telemetry = from_telemetry}, e)) {
    return err;
  }
  return GrokExpressionPtr(std::move(e));
}

bool GrokHasNamedGroups(const grok::Expression& e) { return e.HasNamedGroups(); }

Result<Val> ExtractGrok(const grok::Expression& e, std::string_view text) {
  std::vector<grok::Capture> captures;
  bool matched = false;
  // Returning before the map is built means a failed type hint yields an error and never a partly
  // filled map.
  if (Error err = e.Match(text, captures, matched)) return err;
  tdata::Owned<tcommon::Map> out = tcommon::NewMap();
  out->EnsureCapacity(static_cast<int>(captures.size()));
  for (const grok::Capture& c : captures) {
    switch (c.kind) {
      case grok::Kind::kInt: out->PutInt(c.name, c.int_value); break;
      case grok::Kind::kDouble: out->PutDouble(c.name, c.double_value); break;
      case grok::Kind::kBool: out->PutBool(c.name, c.bool_value); break;
      case grok::Kind::kString: out->PutStr(c.name, c.text); break;
    }
  }
  return Val::OwnedPMap(std::move(out));
}

}  // namespace quarnel::tsl::tslfuncs
