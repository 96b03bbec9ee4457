/*
 * Checks the feature gates, what the default views let through at each level, and how a builder
 * registers and removes its callbacks. Most of the metric tests make a meter provider, record or
 * observe through it and compare what Collect returns, so they test the effect of the views and
 * not just their list. The gate tests read the process-wide registry, so they depend on no other
 * test leaving a gate switched. One test also needs the build tree: it looks for a manifest in the
 * directories above the running program.
 */
#include "service/internal/metadata/metadata.h"
#include "featuregate/testing/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "internal/docgen/servicepage.h"

namespace quarnel::service::metadata {
namespace {

// Pins what the gates declare. A changed stage, default, version or description in the
// declarations has to be changed in this table too.
TEST(Gates, DefaultsStagesAndDescriptions) {
  RegisterGates();
  struct Case {
    // Held by reference, so the checks below read the live gate and not a copy.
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
       "Controls whether receiver-only configuration changes restart only the receivers. On alone it does nothing: "
       "the receivers alone restart only while service.partialReload is on too."},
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
    // Each match adds 1. Five gates registered once give 5; a second entry under one of these IDs
    // would give 6, a lost gate 4.
    for (const Case& c : cases) seen += g.ID() == c.id;
  });
  EXPECT_EQ(seen, 5);
}

TEST(Gates, ReceiverPartialReloadNeedsBothGates) {
  for (bool reload : {false, true}) {
    for (bool receivers : {false, true}) {
      // Both guards live to the end of the inner loop body, so the two settings hold together
      // while the check runs. Only the last of the four combinations expects true.
      featuregate::testing::ScopedGate a(PartialReloadGate(), reload);
      featuregate::testing::ScopedGate b(PartialReloadReceiversGate(), receivers);
      EXPECT_EQ(ReceiverPartialReloadEnabled(), reload && receivers) << reload << receivers;
    }
  }
}

// Binds every pipeline counter once and records one measurement on each.
std::set<std::string> RecordedNames(configtelemetry::Level level) {
  // The views go in when the provider is made, so each level tested needs a provider of its own.
  auto mp = sdk::NewMeterProvider({.views = DefaultViews(level)});
  component::TelemetrySettings set;
  set.meter_provider = mp;
  auto tb = NewTelemetryBuilder(set);
  EXPECT_TRUE(tb.ok());
  // The list is written by hand and holds all twelve counters of the builder. A counter added
  // there must be added here, and the expected names and totals below change with it.
  for (const CounterInstrument* c :
       {&(*tb)->connector_consumed_items, &(*tb)->connector_consumed_size, &(*tb)->connector_produced_items,
        &(*tb)->connector_produced_size, &(*tb)->exporter_consumed_items, &(*tb)->exporter_consumed_size,
        &(*tb)->processor_consumed_items, &(*tb)->processor_consumed_size, &(*tb)->processor_produced_items,
        &(*tb)->processor_produced_size, &(*tb)->receiver_produced_items, &(*tb)->receiver_produced_size}) {
    auto inst = c->Bind({});
    // A counter that a view drops reports itself as not enabled. At Normal, for instance,
    // tessark.exporter.consumed.size does not end in .items and the level is not Detailed, so
    // false is expected. Add is still called on it and must leave no trace in the result.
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
    // The scope is part of the key because one counter name is used on two meters; by name alone
    // they would merge into one entry.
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
  // The three lower levels must give the same seven names: the six item counters and the one from
  // the other meter.
  for (auto level : {configtelemetry::kLevelNone, configtelemetry::kLevelBasic, configtelemetry::kLevelNormal}) {
    std::set<std::string> want = items;
    want.insert("quarnel/other tessark.exporter.consumed.size");
    EXPECT_EQ(RecordedNames(level), want) << level.String();
  }
  std::set<std::string> detailed = RecordedNames(configtelemetry::kLevelDetailed);
  // Twelve counters of the service plus the one of quarnel/other.
  EXPECT_EQ(detailed.size(), 13u);
  EXPECT_TRUE(detailed.count("quarnel/service tessark.receiver.produced.size"));
  EXPECT_TRUE(DefaultViews(configtelemetry::kLevelDetailed).empty());
}

TEST(DefaultViews, WhatEachLevelReports) {
  struct Case {
    std::string_view meter;
    std::string instrument;
    // Per level None, Basic, Normal, Detailed: '-' dropped, 'r' reported
    // with every attribute, 'x' reported without the error attributes.
    std::string by_level;
  };
  // Rows marked "rrrr" are controls that no view may touch. The batch size in bytes shows how rows
  // combine: None and Basic lose it with its whole meter, Normal loses it through its own row, and
  // only Detailed reports it, hence "---r". Its sibling without _bytes returns at Normal already,
  // hence "--rr".
  const std::vector<Case> cases = {
      {kGRPCInstrumentationScope, "rpc.server.call.duration", "---r"},
      {kHTTPInstrumentationScope, "http.client.request.duration", "---r"},
      {kProcessorHelperScope, "tessark_processor_internal_duration", "---r"},
      {kProcessorHelperScope, "tessark_processor_incoming_items", "rrrr"},
      {kArrowRecordScope, "arrow_schema_resets", "--rr"},
      {kArrowNetstatsScope, "tessark_exporter_compressed_size", "---r"},
      {kExporterHelperScope, "tessark_exporter_enqueue_size", "---r"},
      {kExporterHelperScope, "tessark_exporter_send_failed_log_records", "xxxr"},
      {kExporterHelperScope, "tessark_exporter_sent_log_records", "rrrr"},
      {kBatchProcessorScope, "tessark_processor_batch_batch_send_size", "--rr"},
      {kBatchProcessorScope, "tessark_processor_batch_batch_send_size_bytes", "---r"},
      {kScopeName, "tessark.processor.consumed.items", "rrrr"},
      {kScopeName, "tessark.processor.consumed.size", "---r"},
      {"quarnel/other", "tessark.processor.consumed.size", "rrrr"},
  };
  // Three attributes, two of which are the keys that a trimming view removes, so a count of 3
  // means untouched and 1 means only exporter is left.
  const telemetry::AttributeSet attrs = {{"exporter", std::string("otlp")},
                                         {"error.type", std::string("Unavailable")},
                                         {"error.permanent", std::string("false")}};
  // The order must follow the characters of by_level, since li indexes both.
  const configtelemetry::Level levels[] = {configtelemetry::kLevelNone, configtelemetry::kLevelBasic,
                                           configtelemetry::kLevelNormal, configtelemetry::kLevelDetailed};
  for (size_t li = 0; li < 4; ++li) {
    auto mp = sdk::NewMeterProvider({.views = DefaultViews(levels[li])});
    for (const Case& c : cases) mp->GetMeter(c.meter)->Int64Counter(c.instrument, {.attributes = attrs})->Add(1);
    std::map<std::string, size_t> reported;  // "<meter> <name>" → number of attributes
    // A dropped counter yields no point and so no key, which is how the checks below tell '-' from
    // the rest.
    for (const auto& p : mp->Collect()) reported[p.scope_name + " " + p.name] = p.attributes.size();
    for (const Case& c : cases) {
      const std::string key = std::string(c.meter) + " " + c.instrument;
      SCOPED_TRACE(key + " at " + levels[li].String());
      const char want = c.by_level[li];
      auto it = reported.find(key);
      // This has to be an ASSERT: it ends the test before it->second could be read from a missing
      // entry.
      ASSERT_EQ(it != reported.end(), want != '-');
      if (want != '-') {
        // The send-failure counter at Normal has 'x' and must show 1 attribute; at Detailed it has
        // 'r' and must show all 3.
        EXPECT_EQ(it->second, want == 'r' ? 3u : 1u);
      }
    }
  }
  // Each call builds its own list.
  auto a = DefaultViews(configtelemetry::kLevelNormal);
  auto b = DefaultViews(configtelemetry::kLevelNormal);
  ASSERT_FALSE(a.empty());
  a.front().meter_name = "changed";
  EXPECT_NE(b.front().meter_name, "changed");
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers cannot
// tell the two apart.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The name of every instrument the component tables declare, read through
// the build tree's manifest (found above this program); empty when there is
// none.
std::vector<std::string> DeclaredInstruments() {
  std::error_code ec;
  // With ec given, a failed lookup yields an empty path instead of an exception, and the loop
  // below is then skipped.
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!dir.empty() && !std::filesystem::exists(dir / "telemetry-tables.txt")) {
    // The root directory is its own parent, so without this test the climb would never end.
    if (dir == dir.parent_path()) return {};
    dir = dir.parent_path();
  }
  std::vector<std::pair<std::string, std::string>> tables;
  std::istringstream listed(ReadFile(dir / "telemetry-tables.txt"));
  for (std::string line; std::getline(listed, line);) {
    if (line.empty()) continue;
    // Each manifest line is a path relative to the manifest's own directory, not to the working
    // directory.
    const std::string text = ReadFile(dir / line);
    EXPECT_FALSE(text.empty()) << (dir / line).string() << " is missing or empty";
    tables.emplace_back(line, text);
  }
  Result<docgen::Catalogue> catalogue = docgen::ParseCatalogues(tables);
  EXPECT_TRUE(catalogue.ok()) << catalogue.error().Message();
  std::vector<std::string> names;
  // The EXPECT above records the failure but does not stop, so this return keeps the loop from
  // reading a catalogue that is not there.
  if (!catalogue.ok()) return names;
  for (const docgen::InstrumentGroup& g : catalogue->groups) {
    for (const docgen::Instrument& i : g.instruments) names.push_back(i.name);
  }
  return names;
}

// A view that names an instrument (or a pattern of names) drops or trims
// something a component of the agent declares: a misspelt or renamed name
// would quietly leave it reported. The two Arrow meters are of OpenTelemetry
// Arrow components, which the agent does not have; their views wait for one.
TEST(DefaultViews, EveryNamedInstrumentIsDeclared) {
  const std::vector<std::string> declared = DeclaredInstruments();
  ASSERT_FALSE(declared.empty()) << "no telemetry-tables.txt above the test program, or no instrument in its tables";
  // A set, because a view that applies below Detailed turns up at all three levels and needs
  // checking once.
  std::set<std::pair<std::string, std::string>> views;  // meter, pattern
  // Detailed is left out since its list is empty.
  for (auto level : {configtelemetry::kLevelNone, configtelemetry::kLevelBasic, configtelemetry::kLevelNormal}) {
    for (const sdk::View& v : DefaultViews(level)) views.emplace(v.meter_name, v.instrument_pattern);
  }
  size_t checked = 0;
  for (const auto& [meter, pattern] : views) {
    // An empty pattern selects a whole meter and so has no name to look up.
    if (pattern.empty() || meter == kArrowRecordScope || meter == kArrowNetstatsScope) continue;
    ++checked;
    const std::string& p = pattern;  // a structured binding is not captured before C++20 everywhere
    // Only the name is compared, against the instruments of every table; the meter serves for the
    // message.
    EXPECT_TRUE(std::any_of(declared.begin(), declared.end(),
                            [&p](const std::string& name) { return sdk::MatchPattern(p, name); }))
        << "the view of " << meter << " names \"" << pattern << "\", which no component declares";
  }
  // Fails if the filter above ever skips every view, which would otherwise let the test pass
  // without checking a thing.
  EXPECT_GT(checked, 0u);
}

// With a provider that records nothing, the builder must still work in full: Bind gives a usable
// counter, and registering and shutting down report no error. The description is there because it
// comes from the declaration, not from the meter.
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
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means the registration
  // succeeded.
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
  // Registered directly on the meter, so the builder's list does not hold it and Shutdown must
  // leave it alone.
  auto other = (*tb)->meter->RegisterCallback(
      [&](const Context&, telemetry::MultiObserver& o) {
        ++other_calls;
        o.ObserveInt64(*gauge, 1);
        return Error();
      },
      {gauge});
  ASSERT_TRUE(other.ok());

  // Every call runs one collection, which calls each registered callback once. The call counts
  // below therefore depend on how often names() has run.
  auto names = [&] {
    std::set<std::string> out;
    for (const sdk::Point& p : mp->Collect()) out.insert(p.name);
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"other", "tessark_process_memory_rss", "tessark_process_uptime"}));
  EXPECT_FALSE((*tb)->Shutdown());
  EXPECT_EQ(names(), std::set<std::string>{"other"});
  // Two collections have run by now, one on each side of Shutdown: the builder's callbacks saw
  // only the first, the foreign one saw both.
  EXPECT_EQ(rss_calls, 1);
  EXPECT_EQ(uptime_calls, 1);
  EXPECT_EQ(other_calls, 2);
  EXPECT_FALSE((*tb)->Shutdown()) << "a second call has nothing left to do";

  // The builder stays usable: a callback registered afterwards observes.
  ASSERT_FALSE((*tb)->RegisterProcessMemoryRssCallback([&](const Context&, ObserverInt64& o) {
    // This callback leaves rss_calls alone, so the count staying at 1 shows that the earlier one
    // did not come back.
    o.Observe(7);
    return Error();
  }));
  EXPECT_EQ(names(), (std::set<std::string>{"other", "tessark_process_memory_rss"}));
  EXPECT_EQ(rss_calls, 1);
  // Shutdown works again for what was registered since the last one.
  EXPECT_FALSE((*tb)->Shutdown());
  EXPECT_EQ(names(), std::set<std::string>{"other"});
}

}  // namespace
}  // namespace quarnel::service::metadata
