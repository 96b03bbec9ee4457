// The case converters.
//
//   NewToLowerCaseFactory<K>()  ToLowerCase(target)
//   NewToUpperCaseFactory<K>()  ToUpperCase(target)
//   NewToSnakeCaseFactory<K>()  ToSnakeCase(target)
//   NewToCamelCaseFactory<K>()  ToCamelCase(target)
//   NewConvertCaseFactory<K>()  ConvertCase(target, to_case)  "lower", "upper", "snake" or "camel"
//
// Lower and upper case map every code point by Unicode's simple one-to-one
// mapping (Unicode 15.0; ß stays ß); bytes that are not valid UTF-8 are
// kept as they are. Snake and camel case know only ASCII letters and digits
// and work byte by byte; camel case drops every other byte. ConvertCase
// refuses another case when the statement is built: "invalid case: %s,
// allowed cases are: lower, upper, snake, camel".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/tslfuncs/types.h"

namespace quarnel::tsl::tslfuncs {

enum class TextCase { Lower, Upper, Snake, Camel };

const std::vector<ParamSpec>& ConvertCaseParams();
Result<TextCase> ParseTextCase(std::string_view name);

std::string ToLowerText(std::string_view s);
std::string ToUpperText(std::string_view s);
std::string ToSnakeText(std::string_view s);
std::string ToCamelText(std::string_view s);
// The target in the case; the empty target as it is.
Val ConvertTextCase(const Text& target, TextCase to);

namespace internal {

template <class K>
FactoryPtr<K> NewCaseFactory(std::string name, TextCase to) {
  return internal::NewOneArgFactory<K, StringGetter<K>>(std::move(name), "StringGetter",
                                                        [to](const Text& s) { return ConvertTextCase(s, to); });
}

}  // namespace internal

template <class K>
FactoryPtr<K> NewToLowerCaseFactory() {
  return internal::NewCaseFactory<K>("ToLowerCase", TextCase::Lower);
}
template <class K>
FactoryPtr<K> NewToUpperCaseFactory() {
  return internal::NewCaseFactory<K>("ToUpperCase", TextCase::Upper);
}
template <class K>
FactoryPtr<K> NewToSnakeCaseFactory() {
  return internal::NewCaseFactory<K>("ToSnakeCase", TextCase::Snake);
}
template <class K>
FactoryPtr<K> NewToCamelCaseFactory() {
  return internal::NewCaseFactory<K>("ToCamelCase", TextCase::Camel);
}

template <class K>
FactoryPtr<K> NewConvertCaseFactory() {
  return NewFactory<K>("ConvertCase", ConvertCaseParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, ConvertCaseParams(), "ConvertCase")) return e;
                         auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
                         Result<TextCase> to = ParseTextCase(a->Get<std::string>(1));
                         if (!to.ok()) return to.error();
                         return ExprFunc<K>([target, to = *to](const Context& c, K* t) -> Result<Val> {
                           Result<Text> s = target->Get(c, t);
                           if (!s.ok()) return s.error();
                           return ConvertTextCase(*s, to);
                         });
                       });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kCaseDocs[] = {
    {"ToLowerCase", "The text in lower case.", R"(ToLowerCase("Hello World"))", R"("hello world")"},
    {"ToUpperCase", "The text in upper case.", R"(ToUpperCase("Hello World"))", R"("HELLO WORLD")"},
    {"ToSnakeCase", "The text in snake case (ASCII letters and digits).", R"(ToSnakeCase("HelloWorld"))",
     R"("hello_world")"},
    {"ToCamelCase", "The text in upper camel case (ASCII letters and digits; other characters dropped).",
     R"(ToCamelCase("hello_world"))", R"("HelloWorld")"},
    {"ConvertCase", "The text in the named case: lower, upper, snake or camel.",
     R"(ConvertCase("HelloWorld", "snake"))", R"("hello_world")"},
};

}  // namespace quarnel::tsl::tslfuncs
