// For the tests of the string, type, collection, case and list functions:
// the test log context's parser with the functions under test added, a
// record with one attribute of each kind, and a rendering of results that
// tells kinds apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/testing/log_context.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslfuncs::testing {

using K = tsl::testing::LogContext;

// The test context's functions (set among them) with `fs` put over them.
inline Parser<K> ParserWith(const std::vector<FactoryPtr<K>>& fs) {
  FactoryMap<K> m = tsl::testing::LogFunctions();
  for (const FactoryPtr<K>& f : fs) m[f->Name()] = f;
  static const component::TelemetrySettings kSettings;
  Result<Parser<K>> p = NewParser<K>(std::move(m), tsl::testing::ParseLogPath, kSettings,
                                     {.enum_parser = tsl::testing::ParseLogEnum});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

// A log record whose attributes hold: s "hello", i 1, d 2.5, b true,
// m {"b": 1, "a": "x"} (entries in that order), l [1, 2.5, "x"], el [],
// em {}, bytes 0x01ab, e an Empty value, es "".
struct Record {
  tdata::Owned<tlog::LogRecordSlice> slice = tlog::NewLogRecordSlice();
  tsl::testing::LogContext ctx{slice->AppendEmpty()};

  Record() {
    tcommon::Map a = ctx.record.Attributes();
    a.PutStr("s", "hello");
    a.PutInt("i", 1);
    a.PutDouble("d", 2.5);
    a.PutBool("b", true);
    tcommon::Map m = a.PutEmptyMap("m");
    m.PutInt("b", 1);
    m.PutStr("a", "x");
    tcommon::Slice l = a.PutEmptySlice("l");
    l.AppendEmpty().SetInt(1);
    l.AppendEmpty().SetDouble(2.5);
    l.AppendEmpty().SetStr("x");
    a.PutEmptySlice("el");
    a.PutEmptyMap("em");
    const uint8_t bytes[] = {0x01, 0xab};
    a.PutEmptyBytes("bytes").FromRaw(std::vector<uint8_t>(bytes, bytes + 2));
    a.PutEmpty("e");
    a.PutStr("es", "");
  }
};

// "<type name> <JSON text>" ("string \"a\"", "[]string [\"a\",\"\"]"), the
// value's text form where it has no JSON, or "error: <message>".
inline std::string Render(const Result<Val>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  Result<std::string> json = ToJson(*r);
  if (!json.ok()) return r->TypeName() + " " + r->String();
  // <, > and & as they are: the tables read better.
  std::string text;
  for (size_t i = 0; i < json->size(); ++i) {
    std::string_view rest = std::string_view(*json).substr(i);
    if (rest.starts_with("\\u003c") || rest.starts_with("\\u003e") || rest.starts_with("\\u0026")) {
      text += rest[5] == 'c' ? '<' : rest[5] == 'e' ? '>' : '&';
      i += 5;
    } else {
      text += (*json)[i];
    }
  }
  return r->TypeName() + " " + text;
}

// The value of an expression on the record, rendered; a text that does not
// bind gives "bind: <message>".
inline std::string Eval(const Parser<K>& p, std::string_view text, Record& rec) {
  auto e = p.ParseValueExpression(text);
  if (!e.ok()) return "bind: " + e.error().Message();
  return Render((*e)->Eval(Context::Background(), &rec.ctx));
}

// Runs a statement on the record: "" or "error: <message>" ("bind: ..."
// when it does not bind).
inline std::string Run(const Parser<K>& p, std::string_view text, Record& rec) {
  auto s = p.ParseStatement(text);
  if (!s.ok()) return "bind: " + s.error().Message();
  StatementResult<K> r = (*s)->Execute(Context::Background(), &rec.ctx);
  return r.error ? "error: " + r.error.Message() : "";
}

// The JSON text of one attribute of the record, "absent" when there is none.
inline std::string Attribute(Record& rec, std::string_view key) {
  auto [v, found] = rec.ctx.record.Attributes().Get(key);
  if (!found) return "absent";
  Result<std::string> json = ToJson(Val::OfValue(v));
  return json.ok() ? *json : "error: " + json.error().Message();
}

// One expression and what it gives, after the statement `setup` (when
// given) ran on the record. A want of "bind: <text>" passes when the binding
// error contains <text> (the parser frames it with positions).
struct Case {
  std::string text;
  std::string want;
  std::string setup = "";
};

// A statement that sets attribute "x" to `value`, for a case's setup.
inline std::string SetX(std::string_view value) { return R"(set(attributes["x"], )" + std::string(value) + ")"; }

inline void ExpectCases(const Parser<K>& p, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Record rec;
    if (!c.setup.empty()) {
      std::string ran = Run(p, c.setup, rec);
      EXPECT_EQ(ran, "") << c.setup;
    }
    std::string got = Eval(p, c.text, rec);
    if (c.want.starts_with("bind: ")) {
      EXPECT_TRUE(got.starts_with("bind: ") && got.find(c.want.substr(6)) != std::string::npos)
          << c.text << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// Each factory, handed an argument record of a table no function here
// declares or none at all, refuses it with its own message
// ("<record>Factory args must be of type *<record>Arguments"), and none is
// experimental.
inline void ExpectRefusals(const std::vector<std::pair<FactoryPtr<K>, std::string>>& factories) {
  const std::vector<ParamSpec> foreign = {{"Target", "Setter"}};
  for (const auto& [f, record] : factories) {
    Arguments args(foreign);
    const std::string want = record + "Factory args must be of type *" + record + "Arguments";
    Result<ExprFunc<K>> made = f->CreateFunction(FunctionContext{}, &args);
    ASSERT_FALSE(made.ok()) << f->Name();
    EXPECT_EQ(made.error().Message(), want) << f->Name();
    made = f->CreateFunction(FunctionContext{}, nullptr);
    ASSERT_FALSE(made.ok()) << f->Name();
    EXPECT_EQ(made.error().Message(), want) << f->Name();
    EXPECT_FALSE(f->Experimental()) << f->Name();
  }
}

}  // namespace quarnel::tsl::tslfuncs::testing
