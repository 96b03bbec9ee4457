#include "internal/fanout/fanout.h"

#include <gtest/gtest.h>

#include "consumer/consumertest/fake_batch.h"

namespace quarnel::fanout {
namespace {

using consumertest::FakeBatch;

struct Call {
  std::string name;
  const void* identity;
  bool read_only;
  std::vector<int> items;
};

// Records each call. A mutating recorder changes what it is given; an
// "owner" behaves like the first pipeline component to receive a batch: it
// marks the batch pipeline-owned and drops the first reference on return.
class Recorder final : public consumer::Consumer<FakeBatch> {
 public:
  Recorder(std::string name, bool mutates, std::vector<Call>* log, bool owner = false, Error err = {})
      : name_(std::move(name)), mutates_(mutates), owner_(owner), err_(std::move(err)), log_(log) {}
  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates_}; }
  Error Consume(const Context&, FakeBatch b) override {
    bool took = false;
    if (owner_ && !b.IsPipelineOwned()) {
      b.MarkPipelineOwned();
      took = true;
    }
    log_->push_back({name_, b.Identity(), b.IsReadOnly(), b.Items()});
    if (mutates_) b.Append(99);
    if (took) b.Unref();
    return err_;
  }

 private:
  std::string name_;
  bool mutates_;
  bool owner_;
  Error err_;
  std::vector<Call>* log_;
};

// Hands a batch on as a receiver does: keeps it readable across the call
// and releases it unless a pipeline component took it over.
Error ConsumeAsReceiver(consumer::Consumer<FakeBatch>& c, FakeBatch b) {
  b.Ref();
  Error err = c.Consume(Context::Background(), b);
  bool owned = b.IsPipelineOwned();
  b.Unref();
  if (!owned) b.Unref();
  return err;
}

class FanOutTest : public testing::Test {
 protected:
  void SetUp() override { FakeBatch::stats = {}; }
  void TearDown() override { EXPECT_EQ(FakeBatch::stats.released, FakeBatch::stats.created) << "leaked or lost"; }
  std::vector<Call> log_;
};

TEST_F(FanOutTest, SingleReadOnlyConsumerIsReturnedItself) {
  auto only = std::make_shared<Recorder>("a", false, &log_);
  EXPECT_EQ(New<FakeBatch>({only}), only);
  // A single mutating consumer gets a fan-out in front of it.
  auto mutating = std::make_shared<Recorder>("m", true, &log_);
  auto f = New<FakeBatch>({mutating});
  EXPECT_NE(f, mutating);
  EXPECT_TRUE(f->Capabilities().mutates_data);
}

TEST_F(FanOutTest, EmptyListCallsNothing) {
  auto f = New<FakeBatch>({});
  EXPECT_FALSE(f->Capabilities().mutates_data);
  FakeBatch b = FakeBatch::Make({1});
  EXPECT_TRUE(ConsumeAsReceiver(*f, b).ok());
  EXPECT_TRUE(log_.empty());
}

TEST_F(FanOutTest, CopyAndOrderRules) {
  struct Expect {
    std::string name;
    bool original;   // the caller's batch itself
    bool read_only;  // the batch's read-only flag during the call
  };
  struct Scenario {
    const char* name;
    std::vector<std::pair<std::string, bool>> consumers;  // name, mutates
    bool batch_read_only;
    std::vector<Expect> calls;
    bool caps_mutates;
    bool ends_read_only;
    int copies;
  };
  const std::vector<Scenario> scenarios = {
      {"single mutating", {{"m", true}}, false, {{"m", true, false}}, true, false, 0},
      {"single mutating, read-only batch", {{"m", true}}, true, {{"m", false, false}}, true, true, 1},
      {"two mutating", {{"a", true}, {"b", true}}, false, {{"a", false, false}, {"b", true, false}}, true, false, 1},
      {"two mutating, read-only batch",
       {{"a", true}, {"b", true}},
       true,
       {{"a", false, false}, {"b", false, false}},
       true,
       true,
       2},
      {"mutating then read-only",
       {{"m", true}, {"r", false}},
       false,
       {{"m", false, false}, {"r", true, false}},
       false,
       false,
       1},
      {"three read-only",
       {{"a", false}, {"b", false}, {"c", false}},
       false,
       {{"a", true, true}, {"b", true, true}, {"c", true, true}},
       false,
       true,
       0},
      {"read-only A, mutating B, read-only C",
       {{"A", false}, {"B", true}, {"C", false}},
       false,
       {{"B", false, false}, {"A", true, true}, {"C", true, true}},
       false,
       true,
       1},
      {"two mutating, two read-only",
       {{"r1", false}, {"m1", true}, {"m2", true}, {"r2", false}},
       false,
       {{"m1", false, false}, {"m2", false, false}, {"r1", true, true}, {"r2", true, true}},
       false,
       true,
       2},
  };
  for (bool owners : {false, true}) {
    for (const Scenario& s : scenarios) {
      SCOPED_TRACE(std::string(s.name) + (owners ? " (owning consumers)" : ""));
      FakeBatch::stats = {};
      log_.clear();
      std::vector<consumer::ConsumerPtr<FakeBatch>> consumers;
      for (const auto& [name, mutates] : s.consumers) {
        consumers.push_back(std::make_shared<Recorder>(name, mutates, &log_, owners));
      }
      auto f = New<FakeBatch>(consumers);
      EXPECT_EQ(f->Capabilities().mutates_data, s.caps_mutates);

      FakeBatch b = FakeBatch::Make({1, 2});
      if (s.batch_read_only) b.MarkReadOnly();
      b.Ref();  // observe the batch after the call
      EXPECT_TRUE(ConsumeAsReceiver(*f, b).ok());

      ASSERT_EQ(log_.size(), s.calls.size());
      for (size_t i = 0; i < log_.size(); ++i) {
        EXPECT_EQ(log_[i].name, s.calls[i].name) << i;
        EXPECT_EQ(log_[i].identity == b.Identity(), s.calls[i].original) << log_[i].name;
        EXPECT_EQ(log_[i].read_only, s.calls[i].read_only) << log_[i].name;
        // Every consumer sees the data as the caller passed it.
        EXPECT_EQ(log_[i].items, (std::vector<int>{1, 2})) << log_[i].name;
      }
      EXPECT_EQ(b.IsReadOnly(), s.ends_read_only);
      EXPECT_EQ(FakeBatch::stats.copies, s.copies);
      b.Unref();
      // Every batch made, copies included, is released exactly once.
      EXPECT_EQ(FakeBatch::stats.created, 1 + s.copies);
      EXPECT_EQ(FakeBatch::stats.released, FakeBatch::stats.created);
    }
  }
}

TEST_F(FanOutTest, ReadOnlyConsumersKeepBatchAliveWhenFirstDropsIt) {
  // The caller hands its only reference over; the first read-only consumer
  // takes pipeline ownership and drops it when it returns. The second must
  // still find the batch intact.
  auto f = New<FakeBatch>(
      {std::make_shared<Recorder>("r1", false, &log_, true), std::make_shared<Recorder>("r2", false, &log_, true)});
  FakeBatch b = FakeBatch::Make({7});
  EXPECT_TRUE(f->Consume(Context::Background(), b).ok());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].name, "r2");
  EXPECT_EQ(log_[1].items, std::vector<int>{7});
  EXPECT_EQ(FakeBatch::stats.released, 1);
}

TEST_F(FanOutTest, ErrorsAreCombinedInCallOrder) {
  const Error e1 = Error::New("first failed"), e2 = Error::New("second failed");
  auto both = New<FakeBatch>({std::make_shared<Recorder>("r", false, &log_, false, e2),
                              std::make_shared<Recorder>("m", true, &log_, false, e1),
                              std::make_shared<Recorder>("ok", false, &log_)});
  Error err = ConsumeAsReceiver(*both, FakeBatch::Make());
  EXPECT_EQ(err.Message(), "first failed; second failed");
  EXPECT_TRUE(Is(err, e1));
  EXPECT_TRUE(Is(err, e2));
  EXPECT_EQ(log_.size(), 3u);  // every consumer is called despite failures

  auto second_only = New<FakeBatch>(
      {std::make_shared<Recorder>("a", false, &log_), std::make_shared<Recorder>("b", false, &log_, false, e2)});
  EXPECT_EQ(ConsumeAsReceiver(*second_only, FakeBatch::Make()), e2);  // that error itself
}

TEST_F(FanOutTest, CapabilitiesAreReadOnlyAtConstruction) {
  class Flipping final : public consumer::Consumer<FakeBatch> {
   public:
    consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates}; }
    Error Consume(const Context&, FakeBatch) override {
      ++calls;
      return {};
    }
    bool mutates = true;
    int calls = 0;
  };
  auto a = std::make_shared<Flipping>();
  auto b = std::make_shared<Flipping>();
  auto f = New<FakeBatch>({a, b});
  a->mutates = false;
  b->mutates = false;
  EXPECT_TRUE(f->Capabilities().mutates_data);
  FakeBatch batch = FakeBatch::Make();
  batch.Ref();
  EXPECT_TRUE(ConsumeAsReceiver(*f, batch).ok());
  EXPECT_FALSE(batch.IsReadOnly());  // still treated as two mutating consumers
  EXPECT_EQ(FakeBatch::stats.copies, 1);
  batch.Unref();
}

// A consumer that keeps what it accepted across a crash.
class Kept final : public consumer::Consumer<FakeBatch>, public consumer::DurableConsumer {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, FakeBatch) override { return {}; }
  bool Durable() const override { return true; }
};

// The fan-out is durable when any of its consumers is, mutating or not.
TEST_F(FanOutTest, DurableWhenAnyConsumerIs) {
  auto plain = [this](const char* name, bool mutates) {
    return consumer::ConsumerPtr<FakeBatch>(std::make_shared<Recorder>(name, mutates, &log_));
  };
  auto kept = consumer::ConsumerPtr<FakeBatch>(std::make_shared<Kept>());
  EXPECT_FALSE(consumer::IsDurable(New<FakeBatch>({plain("a", true), plain("b", false)}).get()));
  EXPECT_TRUE(consumer::IsDurable(New<FakeBatch>({plain("a", true), kept}).get()));
  EXPECT_TRUE(consumer::IsDurable(New<FakeBatch>({kept, plain("b", true), plain("c", true)}).get()));
}

}  // namespace
}  // namespace quarnel::fanout
