/*
 * Checks that entries pass singly and in a batch, that a sink error comes back to the caller, and
 * that bad base settings fail the build.
 */
#include "lumbra/operator/transformer/noop/noop.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::noop {
namespace {

using testing::Make;
using testing::Rig;

TEST(NoopTest, PassesEverythingAndChecksItsBase) {
  Register();
  // False for the bodies sent below, yet those entries still arrive.
  Rig r("type: noop\nif: body == 'never'");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make("a")));
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Make("b"));
  batch.push_back(Make("c"));
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(batch)));
  EXPECT_EQ(r.Got(), (std::vector<std::string>{R"(body="a")", R"(body="b")", R"(body="c")"}));
  // Holds the batch call alone: one batch of two, without the entry sent singly before it.
  EXPECT_EQ(r.sink->batches, std::vector<size_t>{2});

  r.sink->fail = Error::New("output down");
  EXPECT_EQ(r.op->Process(Context::Background(), Make("d")).Message(), "output down");

  EXPECT_TRUE(Rig("type: noop\nif: body +").build.Message().starts_with("failed to compile expression 'body +': "));
  EXPECT_EQ(Rig("type: noop\non_error: Send").build.Message(),
            "operator config has an invalid `on_error` field.: {\"on_error\":\"Send\"}");
}

}  // namespace
}  // namespace quarnel::transformer::noop
