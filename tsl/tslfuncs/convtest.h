// Test helpers of the function library: a parser over the log-record test
// context with the functions under test, and evaluation of a value
// expression on a fresh record, rendered as one text so that tables can
// compare results, build errors and call errors alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl::tslfuncs::convtest {

using K = testing::LogContext;

// The test context's functions (set, Concat ...) and `fs`, which replace
// test functions of the same names.
inline Parser<K> NewParser(const std::vector<FactoryPtr<K>>& fs) {
  FactoryMap<K> m = testing::LogFunctions();
  for (const FactoryPtr<K>& f : fs) m[f->Name()] = f;
  static const component::TelemetrySettings settings;
  Result<Parser<K>> p = NewParser<K>(std::move(m), testing::ParseLogPath, settings,
                                     {WithEnumParser<K>(testing::ParseLogEnum)});
  if (!p.ok()) Misuse("test parser: " + p.error().Message());
  return std::move(*p);
}

// "<%T> <%v>" of the value, "error: <text>" when the call fails, "build:
// <text>" when the expression is refused.
// Maps and lists are written as JSON, so that texts and numbers differ.
inline std::string Render(const Result<Val>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  switch (r->Kind()) {
    case ValKind::PMap:
    case ValKind::PSlice:
    case ValKind::Map:
    case ValKind::List: {
      Result<std::string> json = ToJson(*r);
      return r->TypeName() + " " + (json.ok() ? *json : "<" + json.error().Message() + ">");
    }
    default: return r->TypeName() + " " + r->String();
  }
}

inline std::string Eval(const Parser<K>& p, std::string_view text, K* tctx) {
  auto e = p.ParseValueExpression(text);
  if (!e.ok()) return "build: " + e.error().Message();
  return Render((*e)->Eval(Context::Background(), tctx));
}

inline std::string Eval(const Parser<K>& p, std::string_view text) {
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  return Eval(p, text, &tctx);
}

}  // namespace quarnel::tsl::tslfuncs::convtest
