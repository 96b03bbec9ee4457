// Any text must compile to a program or fail with an error, never crash or
// hang; a program that compiles must run against an environment with a
// nested map, a list and text, and give a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/expr/expr.h"

namespace quarnel::expr {
namespace {

using Members = std::vector<std::pair<std::string, Value>>;

// Presents a Members vector as a map. The search is linear, so the first of two equal keys wins,
// and a miss leaves *found as the caller set it. The casts are unchecked: this type must only be
// paired with a pointer to Members.
const HostType kMap{
    .shape = HostType::Shape::Map,
    .member =
        [](const void* obj, std::string_view key, bool* found) {
          for (const auto& [k, v] : *static_cast<const Members*>(obj)) {
            if (k == key) {
              *found = true;
              return v;
            }
          }
          return Value();
        },
    .len = [](const void* obj) { return static_cast<const Members*>(obj)->size(); },
};

// The list counterpart for a vector of Value; index does no bounds check and relies on i being
// below len.
const HostType kList{
    .shape = HostType::Shape::List,
    .len = [](const void* obj) { return static_cast<const std::vector<Value>*>(obj)->size(); },
    .index = [](const void* obj, size_t i) { return (*static_cast<const std::vector<Value>*>(obj))[i]; },
};

}  // namespace
}  // namespace quarnel::expr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::expr;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  // The host values in body hold the addresses of list and inner, so these are static and declared
  // before it.
  static const std::vector<Value> list = {Value::Int(1), Value::String("a"), Value::Float(2.5), Value::Nil()};
  static const Members inner = {{"code", Value::Int(503)}, {"msg", Value::String("GET /")}};
  static const Members body = {
      {"inner", Value::Host(&inner, &kMap)}, {"list", Value::Host(&list, &kList)}, {"text", Value::String("ERR x")}};
  // Gives back its first argument, or nil when called with none, so a call in the text can yield
  // whatever kind it was passed.
  static const Function fn = [](std::span<const Value> args, Scratch&) -> quarnel::Result<Value> {
    return args.empty() ? Value::Nil() : args[0];
  };
  Env env;
  env.Set("body", Value::Host(&body, &kMap));
  env.Set("line", Value::String("ERR disk full"));
  env.Set("os_env_func", Value::Func(&fn));
  // Both compile modes are tried on the same text; a refusal in the first must not skip the
  // second, hence continue and not return.
  for (bool expect_bool : {false, true}) {
    auto prog = Compile(src, {.expect_bool = expect_bool, .rename_calls = {{"env", "os_env_func"}}});
    if (!prog.ok()) {
      if (prog.error().Message().empty()) std::abort();
      continue;
    }
    // Declared before got, so it outlives the result and the Format call that reads it.
    Scratch scratch;
    auto got = prog.value().Run(env, scratch);
    if (got.ok()) {
      // With expect_bool set, a program may fail at compile time or at run time, but a successful
      // run must not yield another kind.
      if (expect_bool && got.value().kind() != Value::Kind::Bool) std::abort();
      (void)Format(got.value());
    } else if (got.error().Message().empty()) {
      std::abort();
    }
  }
  return 0;
}
