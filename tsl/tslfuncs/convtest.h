// Test helpers of the function library: a parser over the log-record test
// context with the functions under test, and evaluation of a value
// expression on a fresh record, rendered as one text so that tables can
// compare results, build errors and call errors alike.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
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
                                     {.enum_parser = testing::ParseLogEnum});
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

// `e` over records whose attribute `key` holds each of `texts`, from eight
// threads at once, `rounds` records each: every result is the one a single
// thread got for that text.
inline void ExpectSameOnEightThreads(const ValueExpression<K>& e, const std::string& key,
                                     const std::vector<std::string>& texts, size_t rounds) {
  auto run = [&](const std::string& text) {
    auto slice = tlog::NewLogRecordSlice();
    K tctx{slice->AppendEmpty()};
    tctx.record.Attributes().PutStr(key, text);
    return Render(e.Eval(Context::Background(), &tctx));
  };
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(run(t));
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (size_t round = 0; round < rounds; ++round) got[i].push_back(run(texts[(i + round) % texts.size()]));
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t round = 0; round < got[i].size(); ++round) {
      ASSERT_EQ(got[i][round], want[(i + round) % texts.size()]) << "thread " << i << " round " << round;
    }
  }
}

}  // namespace quarnel::tsl::tslfuncs::convtest
