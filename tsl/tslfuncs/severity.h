// The severity mapping converter: a value (a severity number, a status
// code, a level text) to the name of the level whose criteria it meets.
//
// Constructors (each returns a new factory):
//   NewParseSeverityFactory
//
// The mapping is a constant map from level name to a list of criteria,
// each a map with "equals" (texts matched byte for byte) and/or "range"
// ({"min": a, "max": b}, both ends included, or "2xx" ... "5xx"). It is
// read once, when the statement is built; a malformed mapping builds and
// fails every call with its error ("severity mapping must be a literal
// PMap", "severity mapping criteria must be []interface {}", "severity
// mapping criteria items must be map[string]interface {}", "invalid
// severity mapping criteria: min must be an int64" ...). Levels are tried in
// the order of their names.
//
// Call errors: "could not get log level: ...", "could not map log level:
// could not evaluate log level of value '1.5': unsupported value type:
// float64", "could not map log level: no matching log level found for value
// 'x'".
#pragma once

#include <memory>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace severityfuncs {

class SeverityTable {
 public:
  virtual ~SeverityTable() = default;
  virtual Result<Val> Map(const Val& v) const = 0;
};
// The table of a constant mapping; nullptr for a mapping that is not one.
std::shared_ptr<const SeverityTable> NewSeverityTable(const tcommon::Map* mapping);

const std::vector<ParamSpec>& ParseSeverityParams();

}  // namespace severityfuncs

template <class K>
FactoryPtr<K> NewParseSeverityFactory() {
  const auto& params = severityfuncs::ParseSeverityParams();
  return NewFactory<K>("ParseSeverity", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "ParseSeverity")) return e;
    auto target = a->Get<GetterPtr<K>>(0);
    auto mapping = a->Get<std::shared_ptr<const PMapGetter<K>>>(1);
    std::optional<PMapRef> fixed = GetLiteralValue(*mapping);
    tcommon::Map m;
    if (fixed) m = fixed->Map();
    auto table = severityfuncs::NewSeverityTable(fixed ? &m : nullptr);
    return ExprFunc<K>([target, table](const Context& c, K* t) -> Result<Val> {
      Result<Val> v = target->Get(c, t);
      if (!v.ok()) return Errorf("could not get log level: {}", v.error());
      return table->Map(*v);
    });
  });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kSeverityDocs[] = {
    {"ParseSeverity",
     R"(The name of the level whose criteria (equal texts, number ranges, "4xx" classes) a value meets.)",
     R"(ParseSeverity(404, {"error": [{"range": "4xx"}, {"range": "5xx"}], "info": [{"range": {"min": 200, "max": 399}}]}))",
     R"("error")"},
};

}  // namespace quarnel::tsl::tslfuncs
