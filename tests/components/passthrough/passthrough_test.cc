/*
 * Tests the passthrough processor from its YAML to the batches that come out of it. Configure
 * decodes YAML through a new factory and serves both the configuration table and Harness. Harness
 * puts one processor, made by the real factory, in front of a sink that records batches, with a
 * meter provider and a log observer attached. The typed tests build a Harness for each signal and
 * compare what was passed, counted and logged. The factory test works without it, since it covers
 * the stability levels, the test table and the refusal of a foreign record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgmap/yaml.h"
#include "service/internal/sdk/sdk.h"
#include "service/internal/testutil/configure.h"
#include "service/internal/testutil/items.h"
#include "tests/components/components.h"
#include "tests/components/passthrough/factory.h"
#include "tests/components/passthrough/passthrough.h"

namespace quarnel::passthrough {
namespace {

using service::testutil::AppendItem;
using service::testutil::Items;
using service::testutil::MakeBatch;

Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

TEST(PassthroughConfigTest, DecodesAndChecks) {
  struct Case {
    const char* yaml;
    Config want;
    const char* err;  // empty: no error
  };
  // Zero is accepted and -1 refused, which fixes the lower bound. The misspelled key max_item must
  // be an error, not be ignored, or a typo would silently leave batches unlimited.
  const Case cases[] = {
      {"", Config{}, ""},
      {"max_items: 10", Config{.max_items = 10}, ""},
      {"max_items: 0\nmutates_data: true", Config{.max_items = 0, .mutates_data = true}, ""},
      {"max_items: -1", {}, "max_items must not be negative, got -1"},
      {"max_item: 10", {}, "has invalid keys: max_item"},
      {"max_items: ten", {}, "'max_items' expected type 'int', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> cfg = Configure(c.yaml);
    // The whole message is compared, not a part of it. The loop then moves on, because a failed
    // result has no record to look at.
    if (*c.err != '\0') {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    const Config* rc = component::RecordOf<Config>(*cfg);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->max_items, c.want.max_items);
    EXPECT_EQ(rc->mutates_data, c.want.mutates_data);
  }
}

// A record with no fields, there only to give the factory a configuration of the wrong type.
struct Other {
  static cfgmap::FieldList<Other> Fields() { return {}; }
};

TEST(PassthroughFactoryTest, TypeStabilityAndTable) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("passthrough"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);

  // Registered in the test table under its type.
  Result<component::factory::Factories> table = testcomponents::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // Fatal on failure, because at() below would throw for a missing key.
  ASSERT_EQ(table->processors.count(ComponentType()), 1u);
  EXPECT_EQ(table->processors.at(ComponentType())->Type(), ComponentType());

  // Another record is refused, not misread.
  component::CreateSettings set;
  // No meter provider is set: Create checks the record first and returns before the Passthrough
  // constructor would use one.
  set.id = component::MustNewID("passthrough");
  auto sink = consumer::NewLogs([](const Context&, tlog::Logs) { return Error(); });
  auto other = f->CreateLogs(Context::Background(), set, component::NewConfig(Other{}), *sink);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "configuration is not a passthrough configuration record");
}

// One processor of signal B with a recording sink, a meter and a log
// observer.
template <class B>
struct Harness {
  std::vector<B> got;
  std::shared_ptr<service::sdk::MeterProvider> meters = service::sdk::NewMeterProvider();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  std::shared_ptr<processor::Processor<B>> proc;

  // Failures are thrown because the fatal ASSERT macros cannot be used in a constructor;
  // GoogleTest reports the exception as a test failure.
  explicit Harness(std::string_view yaml) {
    Result<component::ConfigPtr> cfg = Configure(yaml);
    if (!cfg.ok()) throw std::runtime_error(cfg.error().Message());
    component::CreateSettings set;
    set.id = component::MustNewIDWithName("passthrough", "a");
    set.telemetry.logger = Logger(logs);
    set.telemetry.meter_provider = meters;
    // The sink captures this and writes to got, so a Harness must stay where it was built and
    // outlive any use of proc.
    auto sink = consumer::NewConsumer<B>([this](const Context&, B b) {
      got.push_back(b);
      return Error();
    });
    auto f = NewFactory();
    // The factory has a separate create method per signal. The branches return different types, so
    // if constexpr is needed to discard those that do not fit B.
    auto create = [&]() -> Result<std::shared_ptr<processor::Processor<B>>> {
      if constexpr (std::is_same_v<B, tlog::Logs>) {
        return f->CreateLogs(Context::Background(), set, *cfg, *sink);
      } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
        return f->CreateMetrics(Context::Background(), set, *cfg, *sink);
      } else if constexpr (std::is_same_v<B, ttrace::Traces>) {
        return f->CreateTraces(Context::Background(), set, *cfg, *sink);
      } else {
        return f->CreateProfiles(Context::Background(), set, *cfg, *sink);
      }
    };
    Result<std::shared_ptr<processor::Processor<B>>> made = create();
    if (!made.ok()) throw std::runtime_error(made.error().Message());
    proc = *made;
  }

  // Gives 0 when no point has the counter's name, so a test cannot tell a missing counter from one
  // that was never increased.
  int64_t Counted() const {
    for (const service::sdk::Point& p : meters->Collect()) {
      if (p.name == "tessark_passthrough_items") return std::get<int64_t>(p.value);
    }
    return 0;
  }
};

// The fixture holds nothing; it exists so that each typed test is instantiated for the four
// signals.
template <class B>
class PassthroughTest : public ::testing::Test {};
using Signals = ::testing::Types<tlog::Logs, tmetric::Metrics, ttrace::Traces, tprofile::Profiles>;
TYPED_TEST_SUITE(PassthroughTest, Signals);

TYPED_TEST(PassthroughTest, PassesTheSameBatchAndCountsItsItems) {
  // The limit equals the size of the first batch, which must still pass: 3 > 3 is false.
  Harness<TypeParam> h("max_items: 3");
  TypeParam batch = MakeBatch<TypeParam>({1, 2, 3});
  ASSERT_TRUE(h.proc->Consume(Context::Background(), batch).ok());
  ASSERT_TRUE(h.proc->Consume(Context::Background(), MakeBatch<TypeParam>({4})).ok());
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(Items(h.got[0]), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Items(h.got[1]), (std::vector<int>{4}));
  // Not a copy: the next consumer sees the caller's data.
  AppendItem(batch, 9);
  EXPECT_EQ(Items(h.got[0]), (std::vector<int>{1, 2, 3, 9}));
  // 3 items and then 1 make 4. The item appended afterwards is not included, because Consume
  // counts a batch at the moment it passes.
  EXPECT_EQ(h.Counted(), 4);
  EXPECT_TRUE(h.logs->All().empty());
  EXPECT_FALSE(h.proc->Capabilities().mutates_data);
}

TYPED_TEST(PassthroughTest, RefusesBatchesOverTheLimit) {
  // 3 > 2, so Consume returns before it reaches the counter or the next consumer; both must be
  // untouched below.
  Harness<TypeParam> h("max_items: 2");
  Error err = h.proc->Consume(Context::Background(), MakeBatch<TypeParam>({1, 2, 3}));
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ(err.Message(), "Permanent error: batch of 3 items exceeds max_items 2");
  EXPECT_TRUE(h.got.empty());
  EXPECT_EQ(h.Counted(), 0);
  auto logged = h.logs->WithMessage("Refused a batch over the item limit");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Debug);
  ASSERT_NE(logged[0].Find("items"), nullptr);
  EXPECT_EQ(logged[0].Find("items")->AsInt(), 3);
  EXPECT_EQ(logged[0].Find("max_items")->AsInt(), 2);

  // An empty batch is within any limit.
  EXPECT_TRUE(h.proc->Consume(Context::Background(), MakeBatch<TypeParam>()).ok());
  // The empty batch is still handed on: 0 > 2 is false, and Consume has no special case for zero
  // items.
  EXPECT_EQ(h.got.size(), 1u);
}

TYPED_TEST(PassthroughTest, LifecycleInAnyOrder) {
  // max_items is left out and stays 0, so the batch below meets no limit.
  Harness<TypeParam> h("mutates_data: true");
  EXPECT_TRUE(h.proc->Capabilities().mutates_data);
  // Shutdown without Start, then a full cycle, then Shutdown again.
  EXPECT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  // A null host will do, since Start ignores its arguments.
  EXPECT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  EXPECT_TRUE(h.proc->Consume(Context::Background(), MakeBatch<TypeParam>({5})).ok());
  EXPECT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  EXPECT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  // The batch arrives once although a Shutdown came before Start, so an early Shutdown does not
  // disable the processor.
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(Items(h.got[0]), (std::vector<int>{5}));
}

}  // namespace
}  // namespace quarnel::passthrough
