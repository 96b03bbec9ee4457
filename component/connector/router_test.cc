/*
 * Exercises Router with a fake batch type and sinks that count their calls. One test sends a batch
 * through the whole router and then through a chosen subset, so the counters show which pipelines
 * were reached. The other covers the errors of Consumer for empty and unknown pipeline lists.
 */
#include "component/connector/router.h"

#include <gtest/gtest.h>

#include "consumer/consumertest/fake_batch.h"

namespace quarnel::connector {
namespace {

using consumertest::FakeBatch;

class Sink final : public consumer::Consumer<FakeBatch> {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, FakeBatch) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

pipeline::ID P(const char* text) {
  pipeline::ID id;
  EXPECT_TRUE(id.UnmarshalText(text).ok());
  return id;
}

TEST(RouterTest, RoutesToAllOrChosenPipelines) {
  auto a = std::make_shared<Sink>(), b = std::make_shared<Sink>();
  std::map<pipeline::ID, consumer::ConsumerPtr<FakeBatch>> m = {{P("logs/a"), a}, {P("logs/b"), b}};
  auto router = NewLogsRouter<FakeBatch>(m);
  // Had the router shared this map, b would get no call below and logs/c would show up in
  // PipelineIDs.
  m.erase(P("logs/b"));  // the router keeps its own copy
  m[P("logs/c")] = a;

  FakeBatch batch = FakeBatch::Make();
  EXPECT_TRUE(router->Consume(Context::Background(), batch).ok());
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
  EXPECT_FALSE(router->Capabilities().mutates_data);

  auto ids = router->PipelineIDs();
  // PipelineIDs promises no order, so the IDs are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<pipeline::ID>{P("logs/a"), P("logs/b")}));

  auto only_a = router->Consumer({P("logs/a")});
  ASSERT_TRUE(only_a.ok());
  EXPECT_EQ(*only_a, a);  // a single read-only consumer is used directly
  EXPECT_TRUE((*only_a)->Consume(Context::Background(), batch).ok());
  EXPECT_EQ(a->calls, 2);
  // Still 1 from the first batch: the subset left b out.
  EXPECT_EQ(b->calls, 1);
  batch.Unref();
}

TEST(RouterTest, MissingConsumers) {
  auto a = std::make_shared<Sink>();
  auto router = NewLogsRouter<FakeBatch>({{P("logs/a"), a}});
  EXPECT_EQ(router->Consumer({}).error().Message(), "missing consumers");
  // One known ID does not rescue the list: the call fails as a whole and names just the two
  // unknown IDs, in list order.
  auto missing = router->Consumer({P("logs/a"), P("logs/x"), P("logs/y")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing consumer: \"logs/x\"; missing consumer: \"logs/y\"");
  EXPECT_EQ(router->Consumer({P("traces")}).error().Message(), "missing consumer: \"traces\"");
  EXPECT_EQ(router->PipelineIDs().size(), 1u);
}

}  // namespace
}  // namespace quarnel::connector
