#include "service/internal/refconsumer/refconsumer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "consumer/consumertest/fake_batch.h"
#include "internal/fanout/fanout.h"
#include "service/internal/testutil/items.h"
#include "tdata/internal/test_support.h"

namespace quarnel::service::refconsumer {
namespace {

// Most cases run on the consumer tests' fake batch, which counts references
// and releases exactly; the last ones run on the data model's logs.
using Fake = consumertest::FakeBatch;

// Records, for every call, the batch's reference count and ownership as
// seen inside the call.
struct Probe {
  std::vector<int32_t> refs;
  std::vector<bool> owned;
  std::vector<const void*> identity;
  Error fail;
  bool mutates = false;
  bool keep = false;  // takes a reference of its own, as a queue would
  std::vector<Fake> kept;

  consumer::ConsumerPtr<Fake> Consumer() {
    return *consumer::NewConsumer<Fake>(
        [this](const Context&, Fake b) {
          refs.push_back(b.Refs());
          owned.push_back(b.IsPipelineOwned());
          identity.push_back(b.Identity());
          if (keep) {
            b.Ref();
            kept.push_back(b);
          }
          return fail;
        },
        {.capabilities = {.mutates_data = mutates}});
  }
};

TEST(RefConsumer, FirstPassMarksAndReleasesAfterTheWholeChain) {
  // receiver -> processor (ref) -> exporter (ref): the processor's wrapper
  // marks the batch, the exporter's only passes it on, and the batch is
  // released once the processor's call has returned.
  Probe exporter;
  auto exporter_in = New<Fake>(exporter.Consumer());
  int32_t refs_after_exporter = -1;
  auto processor = *consumer::NewConsumer<Fake>([&](const Context& ctx, Fake b) {
    Error err = exporter_in->Consume(ctx, b);
    refs_after_exporter = b.Refs();
    return err;
  });
  auto processor_in = New<Fake>(processor);

  const int released = Fake::stats.released;
  auto b = Fake::Make({1});
  EXPECT_FALSE(processor_in->Consume(Context::Background(), b));
  ASSERT_EQ(exporter.owned.size(), 1u);
  EXPECT_TRUE(exporter.owned[0]);
  EXPECT_EQ(exporter.refs[0], 1) << "still alive while the chain runs";
  EXPECT_EQ(refs_after_exporter, 1) << "the exporter's wrapper drops nothing";
  EXPECT_EQ(Fake::stats.released, released + 1);
}

TEST(RefConsumer, KeepsARefusedBatchWithItsCallerAndReleasesOnException) {
  // A refused batch stays its caller's, who may send it again: its
  // reference is not dropped, and the retry passes it straight on.
  Probe p;
  p.fail = Error::New("nope");
  auto c = New<Fake>(p.Consumer());
  int released = Fake::stats.released;
  auto refused = Fake::Make({1});
  EXPECT_EQ(c->Consume(Context::Background(), refused).Message(), "nope");
  EXPECT_EQ(Fake::stats.released, released);
  EXPECT_EQ(refused.Refs(), 1);
  p.fail = Error();
  EXPECT_FALSE(c->Consume(Context::Background(), refused));
  EXPECT_EQ(p.refs, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(Fake::stats.released, released);
  refused.Unref();  // the fake frees its state at the last drop, which the caller's reference still holds
  EXPECT_EQ(Fake::stats.released, released + 1);

  auto thrower = New<Fake>(
      *consumer::NewConsumer<Fake>([](const Context&, Fake) -> Error { throw std::runtime_error("boom"); }));
  released = Fake::stats.released;
  EXPECT_THROW((void)thrower->Consume(Context::Background(), Fake::Make({1})), std::runtime_error);
  EXPECT_EQ(Fake::stats.released, released + 1);
}

TEST(RefConsumer, AReferenceTakenDuringTheCallKeepsTheBatch) {
  Probe p;
  p.keep = true;
  auto c = New<Fake>(p.Consumer());
  auto b = Fake::Make({1, 2});
  EXPECT_FALSE(c->Consume(Context::Background(), b));
  ASSERT_EQ(p.kept.size(), 1u);
  EXPECT_EQ(p.kept[0].Refs(), 1);
  EXPECT_EQ(p.kept[0].Items(), (std::vector<int>{1, 2}));
  p.kept[0].Unref();
}

TEST(RefConsumer, AlreadyOwnedBatchIsOnlyPassedOn) {
  Probe p;
  auto c = New<Fake>(p.Consumer());
  auto b = Fake::Make({1});
  b.MarkPipelineOwned();
  EXPECT_FALSE(c->Consume(Context::Background(), b));
  EXPECT_EQ(b.Refs(), 1);
  b.Unref();
}

TEST(RefConsumer, CapabilitiesAreThoseOfTheWrappedConsumer) {
  for (bool mutates : {false, true}) {
    Probe p;
    p.mutates = mutates;
    EXPECT_EQ(New<Fake>(p.Consumer())->Capabilities().mutates_data, mutates);
  }
}

TEST(RefConsumer, FanOutCopyIsMarkedAndReleasedOnItsOwn) {
  // Two pipelines, one of which mutates: the fan-out gives that one a copy,
  // and each pipeline's first reference consumer owns its own batch.
  Probe reader, writer;
  writer.mutates = true;
  auto fan = fanout::New<Fake>({New<Fake>(reader.Consumer()), New<Fake>(writer.Consumer())});
  const int released = Fake::stats.released;
  auto b = Fake::Make({3});
  b.MarkPipelineOwned();  // the receiver's caller keeps its batch
  EXPECT_FALSE(fan->Consume(Context::Background(), b));
  ASSERT_EQ(reader.identity.size(), 1u);
  ASSERT_EQ(writer.identity.size(), 1u);
  EXPECT_NE(reader.identity[0], writer.identity[0]) << "the mutating pipeline gets its own copy";
  EXPECT_TRUE(writer.owned[0]);
  EXPECT_EQ(Fake::stats.released, released + 1) << "the copy is released";
  EXPECT_EQ(b.Refs(), 1) << "the original is left to its owner";
  b.Unref();
}

// The data model's logs, pooling off and on: receiver -> processor ->
// fan-out -> two exporters, each component behind its reference consumer,
// as the graph builds it; and a pipeline without processors whose two
// exporters share the batch.
class RefConsumerLogs : public testing::TestWithParam<bool> {
 protected:
  tdata::ScopedPooling pooling_{GetParam()};
};

struct LogsProbe {
  std::vector<std::vector<int>> seen;
  std::vector<bool> owned;
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs([this](const Context&, tlog::Logs b) {
      seen.push_back(testutil::Items(b));
      owned.push_back(consumer::BatchTraits<tlog::Logs>::IsPipelineOwned(b));
      return Error();
    });
  }
};

TEST_P(RefConsumerLogs, ReleasedOnceAfterEveryReaderHasReturned) {
  using T = consumer::BatchTraits<tlog::Logs>;
  for (bool with_processor : {true, false}) {
    LogsProbe e1, e2;
    auto fan = fanout::NewLogs({New<tlog::Logs>(e1.Consumer()), New<tlog::Logs>(e2.Consumer())});
    consumer::ConsumerPtr<tlog::Logs> entry = fan;
    if (with_processor) {
      entry = New<tlog::Logs>(
          *consumer::NewLogs([fan](const Context& ctx, tlog::Logs b) { return fan->ConsumeLogs(ctx, b); }));
    }
    tlog::Logs b = testutil::MakeBatch<tlog::Logs>({1, 2, 3});
    EXPECT_FALSE(entry->ConsumeLogs(Context::Background(), b));
    for (const LogsProbe* e : {&e1, &e2}) {
      EXPECT_EQ(e->seen, (std::vector<std::vector<int>>{{1, 2, 3}})) << with_processor;
      EXPECT_EQ(e->owned, std::vector<bool>{true}) << with_processor;
    }
    EXPECT_MISUSE(T::Unref(b), "Cannot unref freed data");
  }
}

TEST_P(RefConsumerLogs, ARefusedBatchIsWholeWhenItsCallerSendsItAgain) {
  bool refuse = true;
  std::vector<std::vector<int>> seen;
  auto c = New<tlog::Logs>(*consumer::NewLogs([&](const Context&, tlog::Logs b) {
    seen.push_back(testutil::Items(b));
    return refuse ? Error::New("queue is full") : Error();
  }));
  tlog::Logs b = testutil::MakeBatch<tlog::Logs>({1, 2, 3});
  EXPECT_TRUE(c->ConsumeLogs(Context::Background(), b));
  EXPECT_EQ(testutil::Items(b), (std::vector<int>{1, 2, 3}));
  refuse = false;
  EXPECT_FALSE(c->ConsumeLogs(Context::Background(), b));
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2, 3}, {1, 2, 3}}));
}

INSTANTIATE_TEST_SUITE_P(Pooling, RefConsumerLogs, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

}  // namespace
}  // namespace quarnel::service::refconsumer
