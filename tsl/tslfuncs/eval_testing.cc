/*
 * Builds a parser and evaluates expressions on a freshly filled log record, giving the outcome as
 * one string that tests can compare. Eval and EvalWith share one path: bind, fill the record, run,
 * render. CreateWith skips the parser and calls a factory directly.
 */
#include "tsl/tslfuncs/eval_testing.h"

#include <gtest/gtest.h>

#include "component/component.h"

namespace quarnel::tsl::tslfuncs::testing {

Parser<K> MakeParser(const std::vector<FactoryPtr<K>>& functions, Logger logger) {
  FactoryMap<K> m = tsl::testing::LogFunctions();
  // Assigning by name lets a function under test replace the context's own.
  for (const auto& f : functions) m[f->Name()] = f;
  component::TelemetrySettings s;
  s.logger = std::move(logger);
  Result<Parser<K>> p = NewParser<K>(std::move(m), tsl::testing::ParseLogPath, s, {});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

void FillRecord(tcommon::Map attrs) {
  attrs.PutStr("s", "hello world");
  attrs.PutInt("i", 7);
  // The handle refers to the stored attribute, so the appended bytes land in the record.
  tcommon::ByteSlice b = attrs.PutEmptyBytes("b");
  b.Append(0x01);
  b.Append(0xff);
  attrs.PutEmptyMap("m").PutStr("k", "v");
  tcommon::Slice l = attrs.PutEmptySlice("l");
  l.AppendEmpty().SetStr("a");
  l.AppendEmpty().SetInt(1);
  attrs.PutStr("e", "");
}

// The null function becomes an empty std::function, which EvalWith skips.
std::string Eval(const Parser<K>& p, std::string_view text) { return EvalWith(p, text, nullptr); }

std::string EvalWith(const Parser<K>& p, std::string_view text, const std::function<void(tcommon::Map)>& fill) {
  auto e = p.ParseValueExpression(text);
  if (!e.ok()) return "bind: " + e.error().Message();
  // A new record per call keeps one expression's changes from the next. It stays in scope until
  // the result is rendered, so a value that refers to the record can still be read.
  auto slice = tlog::NewLogRecordSlice();
  K ctx{slice->AppendEmpty()};
  FillRecord(ctx.record.Attributes());
  if (fill) fill(ctx.record.Attributes());
  Result<Val> v = (*e)->Eval(Context::Background(), &ctx);
  if (!v.ok()) return "run: " + v.error().Message();
  // Texts as they are, between quotes (JSON would escape < > &).
  if (v->Kind() == ValKind::Str) return "\"" + std::string(v->AsStr()) + "\"";
  Result<std::string> j = ToJson(*v);
  if (j.ok()) return *j;
  return "<" + v->TypeName() + "> " + v->String();
}

// The record carries parameter specs but no argument values, which is enough to reach a factory's
// check of its argument record.
std::string CreateWith(const FactoryPtr<K>& f, const std::vector<ParamSpec>& params) {
  Arguments args(params);
  Result<ExprFunc<K>> r = f->CreateFunction(FunctionContext{}, &args);
  return r.ok() ? "" : r.error().Message();
}

}  // namespace quarnel::tsl::tslfuncs::testing
