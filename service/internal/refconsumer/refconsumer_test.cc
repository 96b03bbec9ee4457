#include "service/internal/testutil/batches.h"
// (the test batches must be complete before the consumer headers)
#include "service/internal/refconsumer/refconsumer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/fanout/fanout.h"

namespace quarnel::service::refconsumer {
namespace {

// Records, for every call, the batch's reference count and ownership as
// seen inside the call.
struct Probe {
  std::vector<int32_t> refs;
  std::vector<bool> owned;
  std::vector<const void*> identity;
  Error fail;
  bool mutates = false;
  bool keep = false;  // takes a reference of its own, as a queue would
  std::vector<tlog::Logs> kept;

  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs(
        [this](const Context&, tlog::Logs b) {
          refs.push_back(b.Refs());
          owned.push_back(b.IsPipelineOwned());
          identity.push_back(b.Identity());
          if (keep) {
            b.Ref();
            kept.push_back(b);
          }
          return fail;
        },
        {consumer::WithCapabilities({.mutates_data = mutates})});
  }
};

TEST(RefConsumer, FirstPassMarksAndReleasesAfterTheWholeChain) {
  // receiver -> processor (ref) -> exporter (ref): the processor's wrapper
  // marks the batch, the exporter's only passes it on, and the batch is
  // released once the processor's call has returned.
  Probe exporter;
  auto exporter_in = New<tlog::Logs>(exporter.Consumer());
  int32_t refs_after_exporter = -1;
  auto processor = *consumer::NewLogs([&](const Context& ctx, tlog::Logs b) {
    Error err = exporter_in->ConsumeLogs(ctx, b);
    refs_after_exporter = b.Refs();
    return err;
  });
  auto processor_in = New<tlog::Logs>(processor);

  const int released = consumertest::FakeBatch::stats.released;
  auto b = tlog::Logs::Make({1});
  EXPECT_FALSE(processor_in->ConsumeLogs(Context::Background(), b));
  ASSERT_EQ(exporter.owned.size(), 1u);
  EXPECT_TRUE(exporter.owned[0]);
  EXPECT_EQ(exporter.refs[0], 1) << "still alive while the chain runs";
  EXPECT_EQ(refs_after_exporter, 1) << "the exporter's wrapper drops nothing";
  EXPECT_EQ(consumertest::FakeBatch::stats.released, released + 1);
}

TEST(RefConsumer, ReleasesOnErrorAndOnException) {
  Probe p;
  p.fail = Error::New("nope");
  auto c = New<tlog::Logs>(p.Consumer());
  int released = consumertest::FakeBatch::stats.released;
  EXPECT_EQ(c->ConsumeLogs(Context::Background(), tlog::Logs::Make({1})).Message(), "nope");
  EXPECT_EQ(consumertest::FakeBatch::stats.released, released + 1);

  auto thrower = New<tlog::Logs>(*consumer::NewLogs([](const Context&, tlog::Logs) -> Error {
    throw std::runtime_error("boom");
  }));
  released = consumertest::FakeBatch::stats.released;
  EXPECT_THROW((void)thrower->ConsumeLogs(Context::Background(), tlog::Logs::Make({1})), std::runtime_error);
  EXPECT_EQ(consumertest::FakeBatch::stats.released, released + 1);
}

TEST(RefConsumer, AReferenceTakenDuringTheCallKeepsTheBatch) {
  Probe p;
  p.keep = true;
  auto c = New<tlog::Logs>(p.Consumer());
  auto b = tlog::Logs::Make({1, 2});
  EXPECT_FALSE(c->ConsumeLogs(Context::Background(), b));
  ASSERT_EQ(p.kept.size(), 1u);
  EXPECT_EQ(p.kept[0].Refs(), 1);
  EXPECT_EQ(p.kept[0].Items(), (std::vector<int>{1, 2}));
  p.kept[0].Unref();
}

TEST(RefConsumer, AlreadyOwnedBatchIsOnlyPassedOn) {
  Probe p;
  auto c = New<tlog::Logs>(p.Consumer());
  auto b = tlog::Logs::Make({1});
  b.MarkPipelineOwned();
  EXPECT_FALSE(c->ConsumeLogs(Context::Background(), b));
  EXPECT_EQ(b.Refs(), 1);
  b.Unref();
}

TEST(RefConsumer, CapabilitiesAreThoseOfTheWrappedConsumer) {
  for (bool mutates : {false, true}) {
    Probe p;
    p.mutates = mutates;
    EXPECT_EQ(New<tlog::Logs>(p.Consumer())->Capabilities().mutates_data, mutates);
  }
}

TEST(RefConsumer, FanOutCopyIsMarkedAndReleasedOnItsOwn) {
  // Two pipelines, one of which mutates: the fan-out gives that one a copy,
  // and each pipeline's first reference consumer owns its own batch.
  Probe reader, writer;
  writer.mutates = true;
  auto fan = fanoutconsumer::New<tlog::Logs>({New<tlog::Logs>(reader.Consumer()), New<tlog::Logs>(writer.Consumer())});
  const int released = consumertest::FakeBatch::stats.released;
  auto b = tlog::Logs::Make({3});
  b.MarkPipelineOwned();  // the receiver's caller keeps its batch
  EXPECT_FALSE(fan->ConsumeLogs(Context::Background(), b));
  ASSERT_EQ(reader.identity.size(), 1u);
  ASSERT_EQ(writer.identity.size(), 1u);
  EXPECT_NE(reader.identity[0], writer.identity[0]) << "the mutating pipeline gets its own copy";
  EXPECT_TRUE(writer.owned[0]);
  EXPECT_EQ(consumertest::FakeBatch::stats.released, released + 1) << "the copy is released";
  EXPECT_EQ(b.Refs(), 1) << "the original is left to its owner";
  b.Unref();
}

}  // namespace
}  // namespace quarnel::service::refconsumer
