#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component/component.h"
#include "internal/base/log.h"
#include "internal/base/log_object.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/debug_marshal.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;
using K = LogContext;

// Each logged line as "<message> <JSON of its fields>".
std::vector<std::string> Lines(const ObserverCore& observer) {
  std::vector<std::string> out;
  for (const auto& l : observer.All()) {
    Entry e;
    e.level = l.entry.level;
    e.message = l.entry.message;
    std::string json = EncodeEntry(Encoding::Json, e, l.fields);
    if (!json.empty() && json.back() == '\n') json.pop_back();
    // Drop what every line has: level, time and message.
    size_t at = json.find("\"msg\":");
    size_t fields = json.find(",\"", at + 6);
    out.push_back(e.message + " {" + (fields == std::string::npos ? std::string("}") : json.substr(fields + 1)));
  }
  return out;
}

Parser<K> DebugParser(std::shared_ptr<ObserverCore> observer) {
  component::TelemetrySettings s;
  s.logger = Logger(std::move(observer));
  Result<Parser<K>> p = testing::NewLogParser(s);
  EXPECT_TRUE(p.ok());
  return *p;
}

TEST(DebugLines, StatementsAndConditionsLogTheContext) {
  auto observer = std::make_shared<ObserverCore>(Level::Debug);
  Parser<K> p = DebugParser(observer);
  auto stmts = p.ParseStatements({R"(set(attributes["k"], "v") where event_name == "x")", R"(fail("no"))"});
  ASSERT_TRUE(stmts.ok());
  auto conds = p.ParseConditions({R"(attributes["k"] == "v")", "Fail()"});
  ASSERT_TRUE(conds.ok()) << conds.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  LogContext ctx{slice->AppendEmpty()};
  ctx.record.SetEventName("x");
  ctx.record.SetSeverityNumber(tlog::SeverityNumber::SeverityNumberInfo);

  StatementSequence<K> seq(*stmts, Logger(observer), ErrorMode{std::string(ErrorMode::kSilent)});
  EXPECT_FALSE(seq.Execute(Context::Background(), &ctx));
  ConditionSequence<K> cseq(*conds, Logger(observer), ErrorMode{std::string(ErrorMode::kSilent)},
                            LogicOperation{std::string(LogicOperation::kAnd)});
  Result<bool> m = cseq.Eval(Context::Background(), &ctx);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(*m);

  const std::string before = R"({"attributes":{},"event_name":"x","severity_number":9})";
  const std::string after = R"({"attributes":{"k":"v"},"event_name":"x","severity_number":9})";
  EXPECT_EQ(
      Lines(*observer),
      (std::vector<std::string>{
          "initial TransformContext before executing StatementSequence {\"TransformContext\":" + before + "}",
          "TransformContext after statement execution {\"statement\":\"set(attributes[\\\"k\\\"], \\\"v\\\") "
          "where event_name == \\\"x\\\"\",\"condition matched\":true,\"TransformContext\":" +
              after + "}",
          "TransformContext after statement execution {\"statement\":\"fail(\\\"no\\\")\",\"condition "
          "matched\":true,\"TransformContext\":" +
              after + "}",
          "condition evaluation result {\"condition\":\"attributes[\\\"k\\\"] == \\\"v\\\"\",\"match\":true,"
          "\"TransformContext\":" +
              after + "}",
          "condition evaluation result {\"condition\":\"Fail()\",\"match\":false,\"TransformContext\":" + after + "}",
      }));
}

TEST(DebugLines, NothingIsWrittenWithoutDebug) {
  auto observer = std::make_shared<ObserverCore>(Level::Info);
  Parser<K> p = DebugParser(observer);
  auto stmt = p.ParseStatement(R"(set(attributes["k"], "v"))");
  ASSERT_TRUE(stmt.ok());
  auto slice = tlog::NewLogRecordSlice();
  LogContext ctx{slice->AppendEmpty()};
  StatementSequence<K> seq({*stmt}, Logger(observer));
  EXPECT_FALSE(seq.Execute(Context::Background(), &ctx));
  EXPECT_TRUE(observer->All().empty());
}

// Marshallers that stand for data whose record is gone, or not.
class FakeObject final : public ObjectMarshaler, public DeletedData {
 public:
  explicit FakeObject(bool deleted, const ArrayMarshaler* inner = nullptr) : deleted_(deleted), inner_(inner) {}
  bool DataDeleted() const override { return deleted_; }
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("field", "value");
    if (inner_ != nullptr) return enc.AddArray("inner", *inner_);
    return {};
  }

 private:
  bool deleted_;
  const ArrayMarshaler* inner_;
};

class FakeArray final : public ArrayMarshaler, public DeletedData {
 public:
  explicit FakeArray(bool deleted, const ObjectMarshaler* elem = nullptr) : deleted_(deleted), elem_(elem) {}
  bool DataDeleted() const override { return deleted_; }
  Error MarshalLogArray(ArrayEncoder& enc) const override {
    enc.AppendInt64(1);
    if (elem_ != nullptr) return enc.AppendObject(*elem_);
    return {};
  }

 private:
  bool deleted_;
  const ObjectMarshaler* elem_;
};

// A context that writes whatever the case gives it.
struct DumpContext {
  std::function<Error(ObjectEncoder&)> dump;
  Error MarshalLogObject(ObjectEncoder& enc) const { return dump(enc); }
};

std::string Render(const DumpContext& ctx) {
  Fields fields;
  AddInlineFields(fields, TransformContextMarshaler<DumpContext>(&ctx));
  Entry e;
  std::string json = EncodeEntry(Encoding::Json, e, fields);
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return json.substr(json.find("\"TransformContext"));
}

TEST(DebugLines, DeletedDataIsWrittenAsDeletedAtAnyDepth) {
  FakeObject gone(true);
  FakeArray gone_list(true);
  FakeArray list_with_gone(false, &gone);
  FakeObject object_with_gone_list(false, &gone_list);
  FakeArray list_of_lists(false);
  struct Case {
    std::string name;
    std::function<Error(ObjectEncoder&)> dump;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deleted object", [&](ObjectEncoder& e) { return e.AddObject("o", gone); },
       R"("TransformContext":{"o":{"<deleted>":"<deleted>"}}})"},
      {"deleted array", [&](ObjectEncoder& e) { return e.AddArray("a", gone_list); },
       R"("TransformContext":{"a":["<deleted>"]}})"},
      {"deleted element", [&](ObjectEncoder& e) { return e.AddArray("a", list_with_gone); },
       R"("TransformContext":{"a":[1,{"<deleted>":"<deleted>"}]}})"},
      {"deleted array in a live object", [&](ObjectEncoder& e) { return e.AddObject("o", object_with_gone_list); },
       R"("TransformContext":{"o":{"field":"value","inner":["<deleted>"]}}})"},
      {"live values",
       [&](ObjectEncoder& e) {
         e.AddBool("b", true);
         return e.AddArray("a", list_of_lists);
       },
       R"("TransformContext":{"a":[1],"b":true}})"},
      {"failing context",
       [&](ObjectEncoder& e) {
         e.AddString("partial", "x");
         return Error::New("cannot render");
       },
       R"("TransformContextError":"cannot render"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(DumpContext{c.dump}), c.want) << c.name;
}

}  // namespace
}  // namespace quarnel::tsl
