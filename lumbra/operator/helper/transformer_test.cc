/*
 * Drives a small upper-casing transformer against a recording sink and a recording logger, to pin
 * down the `on_error` modes, the `if` condition and the batch behaviour. Each test builds a Rig,
 * feeds it entries whose body "bad" makes the transform fail, then compares three things: the
 * returned error, what the sink received and what was logged.
 */
#include "lumbra/operator/helper/transformer.h"

#include <gtest/gtest.h>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::helper {
namespace {

using testing::Sink;

// Upper-cases the body text; fails on a body "bad".
class Upper final : public TransformerOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override { return ProcessWith(ctx, std::move(e), Transform); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> es) override {
    return ProcessBatchWithTransform(ctx, std::move(es), Transform);
  }
  static Error Transform(entry::Entry& e) {
    const std::string* s = e.body.AsString();
    // A body that is not text fails in the same way as "bad".
    if (s == nullptr || *s == "bad") return Error::New("cannot transform");
    std::string up = *s;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e.body = up;
    return {};
  }
};

// A transformer wired to one sink. The outcome of the setup is kept in init instead of being
// asserted, so that tests can also inspect configurations that must be rejected.
struct Rig {
  testing::Observed obs;
  std::shared_ptr<Upper> op = std::make_shared<Upper>();
  std::shared_ptr<Sink> sink = Sink::Make("out");
  Error init;

  Rig(std::string on_error, std::string if_expr = "", Level level = Level::Debug) {
    TransformerConfig cfg = NewTransformerConfig("up", "upper");
    cfg.on_error = std::move(on_error);
    cfg.if_expr = std::move(if_expr);
    cfg.output = {"out"};
    init = op->Init(cfg, obs.Settings(level));
    // Outputs are attached only after a successful Init; otherwise init keeps the configuration
    // error for the test to read.
    if (!init) init = op->SetOutputs({sink});
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    // A body that is not text shows as "?", so the list still has one item per received entry.
    for (auto& e : sink->received) out.push_back(e->body.AsString() ? *e->body.AsString() : "?");
    return out;
  }
};

entry::EntryPtr Line(std::string body) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  return e;
}

TEST(TransformerTest, BuildErrors) {
  EXPECT_EQ(NewTransformerConfig("a", "b").on_error, "send");
  // Modes are compared exactly, case included. An explicit empty string is rejected too, although
  // a config that leaves the mode alone gets "send".
  for (const char* mode : {"SEND", "", "Drop"}) {
    Rig r(mode);
    EXPECT_EQ(r.init.Message(),
              std::string("operator config has an invalid `on_error` field.: {\"on_error\":\"") + mode + "\"}");
  }
  Rig r("send", "body +");
  EXPECT_TRUE(r.init.Message().starts_with("failed to compile expression 'body +': unexpected end of input"))
      << r.init.Message();
}

TEST(TransformerTest, ModesForOneEntry) {
  struct Case {
    const char* mode;
    bool written;
    const char* returned;
    size_t error_logs;
  } cases[] = {
      {"send", true, "cannot transform", 1},
      {"send_quiet", true, "", 0},
      {"drop", false, "cannot transform", 1},
      {"drop_quiet", false, "", 0},
  };
  for (const auto& c : cases) {
    Rig r(c.mode);
    ASSERT_TRUE(r.init.ok()) << r.init.Message();
    Error err = r.op->Process(Context::Background(), Line("bad"));
    EXPECT_EQ(err.Message(), c.returned) << c.mode;
    EXPECT_EQ(r.sink->received.size(), c.written ? 1u : 0u) << c.mode;
    size_t errors = 0, debugs = 0;
    for (const auto& l : r.obs.core->WithMessage("Failed to process entry")) {
      (l.entry.level == Level::Error ? errors : debugs)++;
    }
    EXPECT_EQ(errors, c.error_logs) << c.mode;
    // One failure gives exactly one record, so the debug count is the complement of the error
    // count: 1 - 1 = 0 for "send", 1 - 0 = 1 for "send_quiet".
    EXPECT_EQ(debugs, 1 - c.error_logs) << c.mode;
  }
  // Quiet modes log nothing when debug is off.
  Rig quiet("drop_quiet", "", Level::Info);
  // Above debug level a quiet drop leaves no trace: success is returned, nothing is logged and the
  // sink stays empty.
  EXPECT_TRUE(quiet.op->Process(Context::Background(), Line("bad")).ok());
  EXPECT_TRUE(quiet.obs.core->All().empty());
  EXPECT_TRUE(quiet.sink->received.empty());
}

TEST(TransformerTest, FailedWriteAfterError) {
  Rig r("send");
  r.sink->fail = Error::New("sink down");
  Error err = r.op->Process(Context::Background(), Line("bad"));
  // The write error takes the place of "cannot transform" in the returned message.
  EXPECT_EQ(err.Message(), "failed to send entry after error: sink down");
}

TEST(TransformerTest, Condition) {
  Rig r("send", R"(body != "skip me")");
  ASSERT_TRUE(r.init.ok());
  ASSERT_TRUE(r.op->Process(Context::Background(), Line("skip me")).ok());
  ASSERT_TRUE(r.op->Process(Context::Background(), Line("x")).ok());
  // The first entry makes the condition false and arrives in lower case, untouched; the second is
  // transformed.
  EXPECT_EQ(r.Bodies(), (std::vector<std::string>{"skip me", "X"}));

  struct Case {
    const char* mode;
    const char* returned;
    size_t written;
  } cases[] = {{"drop", "running if expr: expected bool, but got int", 0}, {"send_quiet", "", 1}};
  for (const auto& c : cases) {
    // The expression compiles, as init shows, and fails only when it is evaluated and yields the
    // number 1. That failure follows `on_error` like a failed transform: "drop" returns it and
    // writes nothing, "send_quiet" writes the entry and reports success.
    Rig bad(c.mode, "body.n");
    ASSERT_TRUE(bad.init.ok());
    entry::EntryPtr e = entry::New();
    e->body = entry::Map{{"n", 1}};
    EXPECT_EQ(bad.op->Process(Context::Background(), std::move(e)).Message(), c.returned) << c.mode;
    EXPECT_EQ(bad.sink->received.size(), c.written) << c.mode;
  }
}

TEST(TransformerTest, BatchKeepsOrderAndReportsErrors) {
  struct Case {
    const char* mode;
    std::vector<std::string> bodies;
    const char* returned;
  } cases[] = {
      {"drop", {"A", "C"}, "cannot transform"},
      {"send", {"A", "bad", "C"}, "cannot transform"},
      {"send_quiet", {"A", "bad", "C"}, ""},
  };
  for (const auto& c : cases) {
    Rig r(c.mode);
    std::vector<entry::EntryPtr> batch;
    for (const char* b : {"a", "bad", "c"}) batch.push_back(Line(b));
    Error err = r.op->ProcessBatch(Context::Background(), std::move(batch));
    EXPECT_EQ(err.Message(), c.returned) << c.mode;
    EXPECT_EQ(r.Bodies(), c.bodies) << c.mode;
    // The sink sees one batch in each mode, whether or not an entry failed on the way.
    EXPECT_EQ(r.sink->batches.size(), 1u) << c.mode;
  }
  Rig all("drop");
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Line("bad"));
  batch.push_back(Line("bad"));
  // Each failed entry contributes its own error, even when the texts are equal.
  EXPECT_EQ(all.op->ProcessBatch(Context::Background(), std::move(batch)).Message(),
            "cannot transform; cannot transform");
  EXPECT_EQ(all.sink->batches, std::vector<size_t>{0});  // still written, empty
}

TEST(TransformerTest, ErrorRecordFields) {
  Rig r("drop");
  entry::EntryPtr e = Line("bad");
  // One attribute makes the expected tail four fields long: three from the error handler and this
  // one.
  e->AddAttribute("a", "value");
  (void)r.op->Process(Context::Background(), std::move(e));  // the error is the point of the test
  auto logged = r.obs.core->WithMessage("Failed to process entry");
  ASSERT_EQ(logged.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& f : logged[0].fields) keys.push_back(f.key);
  // The operator's own fields come first, then the entry's.
  std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"error", "action", "entry.timestamp", "a"}));
  EXPECT_EQ(*logged[0].Find("a"), Plain("value"));
  EXPECT_EQ(*logged[0].Find("action"), Plain("drop"));
}

}  // namespace
}  // namespace quarnel::helper
