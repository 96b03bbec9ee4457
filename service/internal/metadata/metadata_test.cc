#include "service/internal/metadata/metadata.h"

#include <gtest/gtest.h>

#include <set>

#include "service/internal/testutil/gate.h"

namespace quarnel::service::metadata {
namespace {

TEST(Gates, DefaultsStagesAndDescriptions) {
  RegisterGates();
  struct Case {
    const featuregate::Gate& gate;
    std::string id;
    featuregate::Stage stage;
    bool enabled;
    std::string from;
    std::string description;
  };
  const std::vector<Case> cases = {
      {AllowNoPipelinesGate(), "service.AllowNoPipelines", featuregate::Stage::Alpha, false, "v0.122.0",
       "Allow starting the Collector without starting any pipelines."},
      {PartialReloadGate(), "service.partialReload", featuregate::Stage::Alpha, false, "v0.157.0",
       "Controls whether configuration changes trigger a partial reload that rebuilds only the affected "
       "components."},
      {PartialReloadReceiversGate(), "service.partialReloadReceivers", featuregate::Stage::Beta, true, "v0.157.0",
       "Controls whether receiver-only configuration changes restart only the receivers."},
      {ProfilesSupportGate(), "service.profilesSupport", featuregate::Stage::Alpha, false, "v0.112.0",
       "Controls whether profiles support can be enabled"},
      {NewPipelineTelemetryGate(), "telemetry.newPipelineTelemetry", featuregate::Stage::Alpha, false, "v0.123.0",
       "Injects component-identifying scope attributes in internal Collector metrics"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gate.ID(), c.id);
    EXPECT_EQ(c.gate.GetStage(), c.stage) << c.id;
    EXPECT_EQ(c.gate.IsEnabled(), c.enabled) << c.id;
    EXPECT_EQ(c.gate.FromVersion(), c.from) << c.id;
    EXPECT_EQ(c.gate.ToVersion(), "") << c.id;
    EXPECT_EQ(c.gate.Description(), c.description) << c.id;
    EXPECT_FALSE(c.gate.ReferenceURL().empty()) << c.id;
  }
  // Registering again is harmless: the handles are kept, nothing is registered twice.
  EXPECT_NO_THROW(RegisterGates());
  int seen = 0;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    for (const Case& c : cases) seen += g.ID() == c.id;
  });
  EXPECT_EQ(seen, 5);
}

TEST(Gates, ReceiverPartialReloadNeedsBothGates) {
  for (bool reload : {false, true}) {
    for (bool receivers : {false, true}) {
      testutil::ScopedGate a(PartialReloadGate(), reload);
      testutil::ScopedGate b(PartialReloadReceiversGate(), receivers);
      EXPECT_EQ(ReceiverPartialReloadEnabled(), reload && receivers) << reload << receivers;
    }
  }
}

// Binds every pipeline counter once and records one measurement on each.
std::set<std::string> RecordedNames(configtelemetry::Level level) {
  auto mp = sdk::NewMeterProvider({.views = DefaultViews(level)});
  component::TelemetrySettings set;
  set.meter_provider = mp;
  auto tb = NewTelemetryBuilder(set);
  EXPECT_TRUE(tb.ok());
  for (const CounterInstrument* c :
       {&(*tb)->connector_consumed_items, &(*tb)->connector_consumed_size, &(*tb)->connector_produced_items,
        &(*tb)->connector_produced_size, &(*tb)->exporter_consumed_items, &(*tb)->exporter_consumed_size,
        &(*tb)->processor_consumed_items, &(*tb)->processor_consumed_size, &(*tb)->processor_produced_items,
        &(*tb)->processor_produced_size, &(*tb)->receiver_produced_items, &(*tb)->receiver_produced_size}) {
    auto inst = c->Bind({});
    EXPECT_EQ(inst->Enabled(), c->name.ends_with(".items") || level == configtelemetry::kLevelDetailed) << c->name;
    inst->Add(1);
  }
  // Another meter's instrument of the same name is never dropped.
  mp->GetMeter("quarnel/other")->Int64Counter("tessark.exporter.consumed.size")->Add(1);
  std::set<std::string> names;
  for (const auto& p : mp->Collect()) {
    if (p.scope_name == kScopeName) {
      EXPECT_EQ(p.unit, "{item}") << p.name;
    }
    names.insert(p.scope_name + " " + p.name);
  }
  return names;
}

TEST(TelemetryBuilder, DefaultViewsDropSizeCountersBelowDetailed) {
  const std::set<std::string> items = {
      "quarnel/service tessark.connector.consumed.items", "quarnel/service tessark.connector.produced.items",
      "quarnel/service tessark.exporter.consumed.items",  "quarnel/service tessark.processor.consumed.items",
      "quarnel/service tessark.processor.produced.items", "quarnel/service tessark.receiver.produced.items",
  };
  for (auto level : {configtelemetry::kLevelNone, configtelemetry::kLevelBasic, configtelemetry::kLevelNormal}) {
    std::set<std::string> want = items;
    want.insert("quarnel/other tessark.exporter.consumed.size");
    EXPECT_EQ(RecordedNames(level), want) << level.String();
    EXPECT_EQ(DefaultViews(level).size(), 2u);
  }
  std::set<std::string> detailed = RecordedNames(configtelemetry::kLevelDetailed);
  EXPECT_EQ(detailed.size(), 13u);
  EXPECT_TRUE(detailed.count("quarnel/service tessark.receiver.produced.size"));
  EXPECT_TRUE(DefaultViews(configtelemetry::kLevelDetailed).empty());
}

TEST(TelemetryBuilder, WorksOverANoopProvider) {
  component::TelemetrySettings set;
  set.meter_provider = telemetry::NoopMeterProvider();
  auto tb = NewTelemetryBuilder(set);
  ASSERT_TRUE(tb.ok());
  auto c = (*tb)->receiver_produced_items.Bind({});
  ASSERT_NE(c, nullptr);
  c->Add(3);
  EXPECT_FALSE(c->Enabled());
  EXPECT_EQ((*tb)->receiver_produced_items.description, "Number of items emitted from the receiver. [Development]");
  EXPECT_FALSE((*tb)->RegisterProcessUptimeCallback([](const Context&, ObserverFloat64&) { return Error(); }));
  EXPECT_FALSE((*tb)->Shutdown());
}

TEST(TelemetryBuilder, ShutdownUnregistersOnlyItsOwnCallbacks) {
  auto mp = sdk::NewMeterProvider();
  component::TelemetrySettings set;
  set.meter_provider = mp;
  auto tb = NewTelemetryBuilder(set);
  ASSERT_TRUE(tb.ok());
  int rss_calls = 0, uptime_calls = 0, other_calls = 0;
  ASSERT_FALSE((*tb)->RegisterProcessMemoryRssCallback([&](const Context&, ObserverInt64& o) {
    ++rss_calls;
    o.Observe(100);
    return Error();
  }));
  ASSERT_FALSE((*tb)->RegisterProcessUptimeCallback([&](const Context&, ObserverFloat64& o) {
    ++uptime_calls;
    o.Observe(1.5);
    return Error();
  }));
  // A callback registered on the same meter by someone else.
  auto gauge = (*tb)->meter->Int64ObservableGauge("other");
  auto other = (*tb)->meter->RegisterCallback(
      [&](const Context&, telemetry::MultiObserver& o) {
        ++other_calls;
        o.ObserveInt64(*gauge, 1);
        return Error();
      },
      {gauge});
  ASSERT_TRUE(other.ok());

  auto names = [&] {
    std::set<std::string> out;
    for (const sdk::Point& p : mp->Collect()) out.insert(p.name);
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"other", "tessark_process_memory_rss", "tessark_process_uptime"}));
  EXPECT_FALSE((*tb)->Shutdown());
  EXPECT_EQ(names(), std::set<std::string>{"other"});
  EXPECT_EQ(rss_calls, 1);
  EXPECT_EQ(uptime_calls, 1);
  EXPECT_EQ(other_calls, 2);
  EXPECT_FALSE((*tb)->Shutdown()) << "a second call has nothing left to do";

  // The builder stays usable: a callback registered afterwards observes.
  ASSERT_FALSE((*tb)->RegisterProcessMemoryRssCallback([&](const Context&, ObserverInt64& o) {
    o.Observe(7);
    return Error();
  }));
  EXPECT_EQ(names(), (std::set<std::string>{"other", "tessark_process_memory_rss"}));
  EXPECT_EQ(rss_calls, 1);
  EXPECT_FALSE((*tb)->Shutdown());
  EXPECT_EQ(names(), std::set<std::string>{"other"});
}

}  // namespace
}  // namespace quarnel::service::metadata
