/*
 * Tests the operator bases through two minimal concrete classes and a Sink that records what it
 * receives and fails on demand. An observed logger shows which failures are only logged and which
 * reach the caller. Writers are initialized, given IDs and then resolved against a list of
 * operators, in that order, before entries are written.
 */
#include "lumbra/operator/helper/operator.h"

#include <gtest/gtest.h>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::helper {
namespace {

using testing::Sink;

class TestInput final : public InputOperator {
 public:
  Error Start(operators::Persister*) override { return {}; }
};

// WriterOperator does not say what to do with an incoming entry; this class passes it straight to
// the outputs, and it accepts entries, so it can itself be an output.
class TestWriter final : public WriterOperator {
 public:
  bool CanProcess() const override { return true; }
  Error Process(const Context& ctx, entry::EntryPtr e) override { return Write(ctx, std::move(e)); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> es) override {
    return WriteBatch(ctx, std::move(es));
  }
};

TEST(BasicOperatorTest, IdentityAndLogger) {
  testing::Observed obs;
  TestWriter w;
  // With an empty id the type stands in for it, in ID() as well as in the logger field.
  WriterConfig cfg = NewWriterConfig("", "my_type");
  ASSERT_TRUE(w.Init(cfg, obs.Settings()).ok());
  EXPECT_EQ(w.ID(), "my_type");
  EXPECT_EQ(w.Type(), "my_type");
  w.Logger().Info("hello");
  auto logged = obs.core->All();
  ASSERT_EQ(logged.size(), 1u);
  // Asserted first because the next check dereferences the result.
  ASSERT_NE(logged[0].Find("operator_id"), nullptr);
  EXPECT_EQ(*logged[0].Find("operator_id"), Plain("my_type"));
  EXPECT_EQ(*logged[0].Find("operator_type"), Plain("my_type"));

  TestWriter bad;
  // Default settings are enough here, as Init fails on the empty type before it uses the logger.
  // The details follow the message as JSON.
  Error err = bad.Init(NewWriterConfig("named", ""), {});
  EXPECT_EQ(err.Message(), "missing required `type` field.: {\"operator_id\":\"named\"}");
}

TEST(WriterOperatorTest, SetOutputs) {
  auto a = Sink::Make("a");
  auto input = std::make_shared<TestInput>();
  ASSERT_TRUE(input->Init(NewInputConfig("in", "test_input"), {}).ok());
  std::vector<OperatorPtr> all = {a, input};
  // The two failing lists hold the same IDs in opposite order, which shows that the first bad ID
  // decides the error. Naming "a" twice is allowed and gives two outputs.
  struct Case {
    std::vector<std::string> ids;
    const char* want;
  } cases[] = {
      {{"a"}, ""},
      {{"a", "a"}, ""},
      {{"missing", "in"}, "operator 'missing' does not exist"},
      {{"in", "missing"}, "operator 'in' can not process entries"},
  };
  for (const auto& c : cases) {
    TestWriter w;
    ASSERT_TRUE(w.Init(NewWriterConfig("w", "t"), {}).ok());
    w.SetOutputIDs(c.ids);
    Error err = w.SetOutputs(all);
    EXPECT_EQ(err.Message(), c.want);
    // The writer is new in each round, so a failed SetOutputs must leave it with no outputs, not
    // with those resolved before the bad ID.
    EXPECT_EQ(w.Outputs().size(), err ? 0u : c.ids.size());
  }
  // Outputs and emitters refuse outputs and ignore output ids.
  a->SetOutputIDs({"x"});
  EXPECT_TRUE(a->GetOutputIDs().empty());
  EXPECT_EQ(a->SetOutputs(all).Message(), "Operator can not output, but is attempting to set an output.");
}

TEST(WriterOperatorTest, WriteCopiesToAllButTheLast) {
  testing::Observed obs;
  auto a = Sink::Make("a");
  auto b = Sink::Make("b");
  TestWriter w;
  ASSERT_TRUE(w.Init(NewWriterConfig("w", "t"), obs.Settings()).ok());
  w.SetOutputIDs({"a", "b"});
  ASSERT_TRUE(w.SetOutputs({a, b}).ok());
  Context ctx = Context::Background();

  entry::EntryPtr e = entry::New();
  e->body = entry::Map{{"k", "v"}};
  // Remembered before the move, to tell the entry itself from its copy later; it stays valid
  // because the last output keeps the entry.
  entry::Entry* original = e.get();
  a->fail = Error::New("a failed");
  // The result is that of b, the last output.
  EXPECT_TRUE(w.Write(ctx, std::move(e)).ok());  // a's failure is only logged
  ASSERT_EQ(a->received.size(), 1u);
  ASSERT_EQ(b->received.size(), 1u);
  EXPECT_EQ(b->received[0].get(), original);
  EXPECT_NE(a->received[0].get(), original);
  EXPECT_EQ(a->received[0]->body, b->received[0]->body);
  EXPECT_EQ(obs.core->WithMessage("Failed to process entry").size(), 1u);

  b->fail = Error::New("b failed");
  // Both outputs fail now: the error of b is returned, that of a goes to the log.
  EXPECT_EQ(w.Write(ctx, entry::New()).Message(), "b failed");

  std::vector<entry::EntryPtr> batch;
  batch.push_back(entry::New());
  batch.push_back(entry::New());
  EXPECT_EQ(w.WriteBatch(ctx, std::move(batch)).Message(), "b failed");
  // One call with two entries, not two calls; the single entries written before do not count as
  // batches.
  EXPECT_EQ(a->batches, std::vector<size_t>{2});
  EXPECT_EQ(b->batches, std::vector<size_t>{2});
  // A failed batch is logged once, however many entries it holds.
  EXPECT_EQ(obs.core->WithMessage("Failed to process entries").size(), 1u);

  // A writer that was never given outputs accepts entries and batches and drops them without an
  // error.
  TestWriter none;
  ASSERT_TRUE(none.Init(NewWriterConfig("n", "t"), {}).ok());
  EXPECT_TRUE(none.Write(ctx, entry::New()).ok());
  EXPECT_TRUE(none.WriteBatch(ctx, {}).ok());
}

TEST(InputOperatorTest, NewEntryAndRefusals) {
  testing::Observed obs;
  TestInput in;
  InputConfig cfg = NewInputConfig("in", "test_input");
  // Text around EXPR(...) is kept and the result put in its place, so the body "line" becomes
  // "x-line".
  cfg.attributer.attributes = {{"a", "x-EXPR(body)"}};
  cfg.identifier.resource = {{"r", "fixed"}};
  ASSERT_TRUE(in.Init(cfg, obs.Settings()).ok());
  auto e = in.NewEntry("line");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e.value()->Attributes(), (entry::Map{{"a", "x-line"}}));
  EXPECT_EQ(*e.value()->Resource(), (entry::Map{{"r", "fixed"}}));
  // The expression now yields the number 5, and only strings can be embedded, so no entry comes
  // back.
  auto bad = in.NewEntry(5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "add attributes to entry: embedded expression returned non-string 5");

  Error err = in.Process(Context::Background(), entry::New());
  EXPECT_EQ(err.Message(), "Operator can not process logs.");
  EXPECT_EQ(obs.core->WithMessage("Operator received an entry, but can not process").size(), 1u);
  EXPECT_FALSE(in.CanProcess());
  EXPECT_TRUE(in.CanOutput());

  TestInput broken;
  InputConfig bad_cfg = NewInputConfig("in2", "test_input");
  // An expression that does not compile is reported by Init, before any entry is made, with the
  // operator's ID added at the end.
  bad_cfg.attributer.attributes = {{"a", "EXPR(1 +)"}};
  err = broken.Init(bad_cfg, {});
  EXPECT_TRUE(err.Message().starts_with("compile embedded expression: ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": {\"operator_id\":\"in2\"}")) << err.Message();
}

}  // namespace
}  // namespace quarnel::helper
