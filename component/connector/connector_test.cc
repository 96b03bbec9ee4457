/*
 * Checks that a factory built by NewFactory serves the signal pairs set in its options record and
 * refuses the others. The first test follows one pair through the order of checks in a create
 * call: support for the pair, then the component type of the ID, then the create function. The
 * second expands QUARNEL_CONNECTOR_PAIRS so that the same checks run for each pair in that list,
 * with NopConnector as the component to be handed back.
 */
#include "component/connector/connector.h"

#include <gtest/gtest.h>

#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::connector {
namespace {

using Cfg = component::TypedConfig<component::NoSettings>;

// Uses EXPECT rather than ASSERT because ASSERT macros return void and cannot stand in a function
// that returns a value. A text that does not parse therefore marks the test failed, yet the
// settings are still returned and the test runs on.
Settings SettingsFor(const char* text) {
  Settings set;
  EXPECT_TRUE(set.id.UnmarshalText(text).ok()) << text;
  return set;
}

TEST(ConnectorFactoryTest, PairsTypesAndAlias) {
  int calls = 0;
  auto f = NewFactory(
      component::MustNewType("count"), {[] { return std::make_shared<Cfg>(); }},
      {.logs_to_metrics = {[&](const Context&, const Settings&, component::ConfigPtr,
                               consumer::ConsumerPtr<tmetric::Metrics>) -> Result<std::shared_ptr<Logs>> {
                             // Captured by reference, so the count shows which create calls got
                             // past the factory's own checks.
                             ++calls;
                             return std::shared_ptr<Logs>();
                           },
                           component::StabilityLevel::Alpha},
       .deprecated_type_alias = component::MustNewType("counter")});
  EXPECT_EQ(f->LogsToMetricsStability(), component::StabilityLevel::Alpha);
  // Pairs that were not set in the options record read Undefined.
  EXPECT_EQ(f->TracesToTracesStability(), component::StabilityLevel::Undefined);
  EXPECT_EQ(f->ProfilesToLogsStability(), component::StabilityLevel::Undefined);

  // Unsupported pair first, even for a foreign type.
  EXPECT_EQ(f->CreateLogsToLogs(Context::Background(), SettingsFor("otlp"), nullptr, nullptr).error(),
            pipeline::ErrUnsupportedSignal());
  // The create function returns a null pointer inside a successful Result, so ok() tells that the
  // call went through, not that a connector exists. The name after the slash plays no part in the
  // type check: "count/a" has type "count".
  EXPECT_TRUE(f->CreateLogsToMetrics(Context::Background(), SettingsFor("count/a"), nullptr, nullptr).ok());
  EXPECT_TRUE(f->CreateLogsToMetrics(Context::Background(), SettingsFor("counter"), nullptr, nullptr).ok());
  EXPECT_EQ(f->CreateLogsToMetrics(Context::Background(), SettingsFor("otlp"), nullptr, nullptr).error().Message(),
            "component type mismatch: component ID \"otlp\" does not have type \"count\" or deprecated alias type "
            "\"counter\"");
  // "count/a" and the alias "counter" reached the create function; "otlp" was stopped by the type
  // check, so the count is 2 and not 3.
  EXPECT_EQ(calls, 2);
}

// Implements the component and consumer operations with empty results, so it can be instantiated
// for whatever input batch type a pair has.
template <class B>
class NopConnector final : public Connector<B> {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, B) override { return {}; }
};

// The number of pairs a factory offers.
int PairsOffered(const Factory& f) {
  int n = 0;
// Each comparison adds 0 or 1. The count goes by stability level, so a pair given a create
// function but left at Undefined would not be counted.
#define QUARNEL_COUNT_PAIR(Name, field, In, Out) n += f.Name##Stability() != component::StabilityLevel::Undefined;
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_COUNT_PAIR)
#undef QUARNEL_COUNT_PAIR
  return n;
}

// Each field of the options record feeds its own pair's operations and no
// other pair.
TEST(ConnectorFactoryTest, EachFieldServesItsPair) {
#define QUARNEL_CHECK_PAIR(Name, field, In, Out)                                                                  \
  {                                                                                                               \
    SCOPED_TRACE(#Name);                                                                                          \
    std::shared_ptr<Connector<In>> made = std::make_shared<NopConnector<In>>();                                   \
    auto f = NewFactory(                                                                                          \
        component::MustNewType("count"), {[] { return std::make_shared<Cfg>(); }},                                \
        {.field = {[made](const Context&, const Settings&, component::ConfigPtr,                                  \
                          consumer::ConsumerPtr<Out>) -> Result<std::shared_ptr<Connector<In>>> { return made; }, \
                   component::StabilityLevel::Beta}});                                                            \
    EXPECT_EQ(f->Name##Stability(), component::StabilityLevel::Beta);                                             \
    EXPECT_EQ(PairsOffered(*f), 1);                                                                               \
    auto r = f->Create##Name(Context::Background(), SettingsFor("count"), nullptr, nullptr);                      \
    ASSERT_TRUE(r.ok());                                                                                          \
    EXPECT_EQ(*r, made);                                                                                          \
  }
  // Each expansion sets one field to Beta and expects a count of 1, which would fail if a field
  // fed two pairs or the wrong one. Comparing the result with made by pointer shows that the
  // factory hands back the very connector its create function returned.
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CHECK_PAIR)
#undef QUARNEL_CHECK_PAIR
}

}  // namespace
}  // namespace quarnel::connector
