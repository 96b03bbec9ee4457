// Test support: statements over one log record of the test context, with
// the test context's functions and the factories under test.
//
//   Harness h({NewSetFactory<K>()});
//   h.Attrs().PutStr("a", "x");
//   EXPECT_EQ(h.Run(R"(set(attributes["b"], "y"))"), "");
//   EXPECT_EQ(h.Render(), R"(a="x", b="y")");
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/component.h"
#include "internal/base/plain.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/functions.h"
#include "tsl/parser.h"
#include "tsl/statements.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl::tslfuncs::testutil {

using K = testing::LogContext;

inline component::TelemetrySettings Settings(Logger logger = Logger()) {
  component::TelemetrySettings s;
  s.logger = std::move(logger);
  return s;
}

// "k=v, ..." in map order: texts quoted, other values by their text form.
inline std::string RenderMap(tcommon::Map m) {
  std::string out;
  m.Range([&](std::string_view k, tcommon::Value v) {
    if (!out.empty()) out += ", ";
    out += std::string(k) + "=";
    out += v.Type() == tcommon::ValueType::Str ? "\"" + std::string(v.Str()) + "\"" : v.AsString();
    return true;
  });
  return out;
}

class Harness {
 public:
  explicit Harness(std::vector<FactoryPtr<K>> extra, Logger logger = Logger()) {
    FactoryMap<K> fns = testing::LogFunctions();
    for (auto& f : extra) fns[f->Name()] = f;
    Result<Parser<K>> p = NewParser<K>(std::move(fns), testing::ParseLogPath, Settings(std::move(logger)));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    parser_.emplace(std::move(*p));
  }

  tcommon::Map Attrs() { return ctx_.record.Attributes(); }
  // Appends the entries in the order given.
  void Put(const std::vector<std::pair<std::string, Plain>>& entries) {
    for (const auto& [k, v] : entries) {
      Error e = Attrs().PutEmpty(k).FromRaw(v);
      EXPECT_FALSE(e) << e.Message();
    }
  }
  tlog::LogRecord Record() { return ctx_.record; }
  K* Ctx() { return &ctx_; }
  const Parser<K>& GetParser() const { return *parser_; }

  // "" when the statement is built, else the parser's message.
  std::string Refusal(std::string_view text) const {
    auto s = parser_->ParseStatement(text);
    return s.ok() ? "" : s.error().Message();
  }
  // Builds and runs the statement on the record: "" on success, the run's
  // error text, or "build: " and the parser's message.
  std::string Run(std::string_view text) {
    auto s = parser_->ParseStatement(text);
    if (!s.ok()) return "build: " + s.error().Message();
    StatementResult<K> r = (*s)->Execute(BindingContext(), &ctx_);
    return r.error ? r.error.Message() : "";
  }
  // The value of an expression over the record.
  Result<Val> Value(std::string_view text) {
    auto e = parser_->ParseValueExpression(text);
    if (!e.ok()) return e.error();
    return (*e)->Eval(BindingContext(), &ctx_);
  }
  std::string Render() { return RenderMap(Attrs()); }

 private:
  std::optional<Parser<K>> parser_;
  tdata::Owned<tlog::LogRecordSlice> slice_ = tlog::NewLogRecordSlice();
  K ctx_{slice_->AppendEmpty()};
};

// True when text ends with tail (the parser puts the call's position and
// the statement in front of a create function's error).
inline bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One statement over a record holding `attrs` (in that order).
struct EditorCase {
  std::string name;
  std::vector<std::pair<std::string, Plain>> attrs;
  std::string statement;
  std::string error;  // the run's error; "build: ..." is matched as the end of the refusal
  std::string want;   // the attributes afterwards
};

inline void RunEditorCases(const std::vector<FactoryPtr<K>>& functions, const std::vector<EditorCase>& cases) {
  for (const EditorCase& c : cases) {
    Harness h(functions);
    h.Put(c.attrs);
    std::string err = h.Run(c.statement);
    if (c.error.rfind("build: ", 0) == 0) {
      EXPECT_TRUE(err.rfind("build: ", 0) == 0 && EndsWith(err, c.error.substr(7))) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
    EXPECT_EQ(h.Render(), c.want) << c.name;
  }
}

}  // namespace quarnel::tsl::tslfuncs::testutil
