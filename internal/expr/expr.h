// The expression evaluator: an expression text is compiled once into a
// compact program, which then runs any number of times, from any number of
// tasks at once, against an environment of named values.
//
//   auto prog = expr::Compile(R"(body matches "^ERR" and attributes["level"] == "warn")");
//   expr::Env env;
//   env.Set("body", expr::Value::String(line));
//   expr::Scratch scratch;
//   Result<expr::Value> v = prog.value().Run(env, scratch);
//
// The accepted language is described in docs/expressions.md. Names that the
// environment lacks are no compile error: they read as nil. Compile errors
// carry the position (line:column, 1-based) and a marker line under the
// source. A run allocates nothing unless it builds text (concatenation,
// conversions; the scratch space keeps those buffers between runs) or
// matches against a pattern that is not a constant.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/expr/value.h"

namespace quarnel::expr {

// The named values a program runs against. Names are kept in insertion
// order; Set replaces a value of the same name in place, so an environment
// reused for many runs allocates nothing after its first fill.
class Env {
 public:
  // Sets the value and returns its slot, which stays the same for the life
  // of the environment.
  size_t Set(std::string_view name, Value v);
  // Replaces the value in a slot that Set returned.
  void SetAt(size_t slot, Value v) { vars_[slot].second = v; }
  const Value* Lookup(std::string_view name) const;
  size_t size() const { return vars_.size(); }

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

struct CompileOptions {
  // The program must yield a bool: a result known at compile time to be of
  // another kind is a compile error, and any other result a run error.
  bool expect_bool = false;
  // Calls whose callee is the plain name `first` call the environment's
  // function `second` instead ({"env", "os_env_func"}).
  std::vector<std::pair<std::string, std::string>> rename_calls{};
};

class Program {
 public:
  Program() = default;

  // Runs the program. Text in the result may point into the environment's
  // values, the program or the scratch space.
  Result<Value> Run(const Env& env, Scratch& scratch) const;

  const std::string& Source() const;
  bool Valid() const { return impl_ != nullptr; }

  struct Impl;

 private:
  friend Result<Program> Compile(std::string_view source, const CompileOptions& opts);
  std::shared_ptr<const Impl> impl_;
};

Result<Program> Compile(std::string_view source, const CompileOptions& opts = {});

}  // namespace quarnel::expr
