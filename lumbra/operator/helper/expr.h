// Expressions over entries: compiling with the `env` rewrite, the
// environment built from an entry, expression strings ("EXPR(" ... ")"
// spliced into literal text), and the attributer and identifier that add
// configured attributes and resource keys to new entries.
//
// The environment names: "$" and "body" (the body), "attributes" and
// "resource" (the maps; empty maps when absent), "timestamp" and
// "os_env_func" (a lookup in the process environment; empty text when the
// variable is not set). An expression calls `env("NAME")`, which is
// rewritten to call "os_env_func". Environments come from a pool and refer
// to the entry's own values, not copies; give each back with PutExprEnv.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/base/error.h"
#include "internal/expr/expr.h"
#include "lumbra/entry/entry.h"

namespace quarnel::helper {

Result<expr::Program> ExprCompile(std::string_view text);
Result<expr::Program> ExprCompileBool(std::string_view text);

// An entry value as the evaluator sees it (maps and lists by reference).
expr::Value ToExprValue(const entry::Value& v);
// A result of the evaluator as an entry value of its own (texts, maps and
// lists copied out of the entry or the run's scratch space).
entry::Value FromExprValue(const expr::Value& v);
// Runs a program of any result type against the entry; the result is the
// entry's own value (FromExprValue).
Result<entry::Value> Eval(const expr::Program& prog, entry::Entry& e);

using ExprEnvPtr = std::unique_ptr<expr::Env>;
ExprEnvPtr GetExprEnv(entry::Entry& e);
void PutExprEnv(ExprEnvPtr env);

// Runs a bool program against the entry; the environment is taken and
// given back inside.
Result<bool> EvalBool(const expr::Program& prog, entry::Entry& e);

// An expression string as configured.
using ExprStringConfig = std::string;

struct ExprString {
  std::vector<std::string> sub_strings;  // one more than sub_exprs
  std::vector<expr::Program> sub_exprs;

  // The literal parts with the results of the expressions spliced in.
  Result<std::string> Render(const expr::Env& env) const;
};

// Splits and compiles; "compile embedded expression: %w" on failure.
Result<ExprString> BuildExprString(std::string_view text);

struct AttributerConfig {
  std::map<std::string, ExprStringConfig> attributes{};  // key `attributes`

  static cfgmap::FieldList<AttributerConfig> Fields() {
    return {cfgmap::Field("attributes", &AttributerConfig::attributes)
                .Doc("Attributes set on each record (an input's: every record; a route's: the records it takes); "
                     "values may be expressions (EXPR(...)).")};
  }
};

class Attributer {
 public:
  static Result<Attributer> Build(const AttributerConfig& cfg);
  // Renders every configured attribute and sets it on the entry as text.
  Error Attribute(entry::Entry& e) const;
  // No attribute is configured (Attribute changes nothing).
  bool Empty() const { return attributes_.empty(); }

 private:
  std::map<std::string, ExprString> attributes_;
};

struct IdentifierConfig {
  std::map<std::string, ExprStringConfig> resource{};  // key `resource`

  static cfgmap::FieldList<IdentifierConfig> Fields() {
    return {cfgmap::Field("resource", &IdentifierConfig::resource)
                .Doc("Resource attributes added to every record; values may be expressions (EXPR(...)).")};
  }
};

class Identifier {
 public:
  static Result<Identifier> Build(const IdentifierConfig& cfg);
  // Renders every configured resource key and sets it on the entry as text.
  Error Identify(entry::Entry& e) const;
  // No resource key is configured (Identify changes nothing).
  bool Empty() const { return resource_.empty(); }

 private:
  std::map<std::string, ExprString> resource_;
};

}  // namespace quarnel::helper
