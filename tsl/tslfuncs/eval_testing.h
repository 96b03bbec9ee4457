// Test support for the function library: a parser over the test log context
// with the given functions (plus the context's own, which they replace by
// name), and the value of an expression on one record as text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl::tslfuncs::testing {

using K = tsl::testing::LogContext;

Parser<K> MakeParser(const std::vector<FactoryPtr<K>>& functions, Logger logger = Logger());

// The record's attributes before the expression runs: "s" (string "hello
// world"), "i" (int 7), "b" (bytes 0x01 0xff), "m" (map {"k": "v"}), "l"
// (slice ["a", 1]), "e" (empty string).
void FillRecord(tcommon::Map attrs);

// The JSON of the value of text on a record made by FillRecord (a text
// as it is, between double quotes); "bind: "
// and the error when the expression does not bind, "run: " and the error
// when it fails. A value without JSON form gives "<%T> %v".
std::string Eval(const Parser<K>& p, std::string_view text);
// The same with `fill` adding to the record's attributes after FillRecord.
std::string EvalWith(const Parser<K>& p, std::string_view text, const std::function<void(tcommon::Map)>& fill);

// Only the error texts of a failing creation ("" when it is created):
// calls the factory's create function with an argument record made from
// `params`.
std::string CreateWith(const FactoryPtr<K>& f, const std::vector<ParamSpec>& params);

}  // namespace quarnel::tsl::tslfuncs::testing
