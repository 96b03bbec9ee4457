/*
 * Tests the configuration's validation messages and the factory's refusal to create a receiver.
 * The validation cases run YAML through the same two steps, decoding and then `Validate`, and
 * compare the whole joined text, so the order and the number of messages matter as well as their
 * wording. The factory test decodes into a default configuration and reads the result back before
 * trying to create anything.
 */
#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/windowsperfcountersreceiver/config.h"
#include "receiver/windowsperfcountersreceiver/factory.h"

namespace quarnel::windowsperfcountersreceiver {
namespace {

using namespace std::chrono_literals;

// Gives the decoding error if there is one; `Validate` runs only on a configuration that decoded.
Error Check(std::string_view yaml) {
  Config cfg;
  if (Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&cfg)) return err;
  return cfg.Validate();
}

TEST(WindowsPerfCountersTest, Validation) {
  struct Case {
    std::string yaml;
    std::string err;  // the whole joined text; empty: valid
  };
  // In the fourth case `m` sets `monotonic` without an aggregation and fails, while `d` with
  // `delta` passes. In the fifth, two nameless objects give one message, and the second one's
  // missing counters go unreported. In the last, object `o` has two unknown metrics and so two
  // lines, but two empty instances give one; the nameless object's message comes after that of
  // `p`.
  const std::vector<Case> cases = {
      {"{}", "must specify at least one perf counter"},
      {"perfcounters: [{object: Memory, counters: [{name: Committed Bytes}]}]", ""},
      {"metrics:\n  m: {gauge: {}}\nperfcounters: [{object: Memory, counters: [{name: c, metric: m}]}]", ""},
      {"collection_interval: 0s\nmetrics:\n  m: {sum: {monotonic: true}}\n  d: {sum: {aggregation: delta}}\n"
       "perfcounters: [{object: Memory, counters: [{name: c, metric: m}]}]",
       "collection_interval must be a positive duration\nsum metric \"m\" includes an invalid aggregation"},
      {"perfcounters: [{counters: [{name: a}]}, {object: ''}]", "must specify object name for all perf counters"},
      {"perfcounters:\n  - {object: o, instances: ['', ''], counters: [{name: a, metric: x}, {name: b, metric: y}]}\n"
       "  - {object: p}\n  - {counters: [{name: c}]}\n",
       "perf counter for object \"o\" includes an undefined metric\n"
       "perf counter for object \"o\" includes an undefined metric\n"
       "perf counter for object \"o\" includes an empty instance\n"
       "perf counter for object \"p\" does not specify any counters\n"
       "must specify object name for all perf counters"},
  };
  for (const Case& c : cases) {
    Error err = Check(c.yaml);
    if (c.err.empty()) {
      // An `Error` converts to true when it holds a failure, so false means the configuration is
      // valid.
      EXPECT_FALSE(err) << c.yaml << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.yaml;
    }
  }
}

TEST(WindowsPerfCountersTest, DecodesButIsNeverCreated) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "windows_perf_counters");
  EXPECT_EQ(f->DeprecatedAlias().String(), "windowsperfcounters");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  // Points at the record inside `cfg`, so the same pointer shows the defaults now and the decoded
  // values after `Unmarshal`.
  const Config* def = component::RecordOf<Config>(cfg);
  EXPECT_EQ(def->controller.collection_interval, 60s);
  EXPECT_EQ(def->controller.initial_delay, 1s);
  // Passes when decoding gives no error. The keys cover each level: object, counter, squashed
  // metric reference and sum.
  ASSERT_FALSE(cfgmap::testing::ConfFromYAML(
                   "perfcounters:\n  - object: Memory\n    aggregation_name: _Total\n    counters:\n"
                   "      - {name: Committed Bytes, metric: bytes, attributes: {a: b}, recreate_query: true}\n"
                   "metrics:\n  bytes: {unit: By, description: d, sum: {aggregation: cumulative, monotonic: true}}\n")
                   .Unmarshal(cfg.get()));
  EXPECT_EQ(def->perfcounters.at(0).counters.at(0).rep.metric, "bytes");
  EXPECT_EQ(def->perfcounters.at(0).counters.at(0).rep.attributes.at("a"), "b");
  EXPECT_TRUE(def->perfcounters.at(0).counters.at(0).recreate_query);
  EXPECT_TRUE(def->metrics.at("bytes").sum.monotonic);
  auto sink = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error{}; });
  // Checked first because `*sink` is handed to `CreateMetrics` below.
  ASSERT_TRUE(sink.ok());
  // Both the current type and the deprecated alias must reach the create function and bring back
  // its message.
  for (const char* id : {"windows_perf_counters", "windowsperfcounters/legacy"}) {
    component::CreateSettings set;
    ASSERT_TRUE(set.id.UnmarshalText(id).ok());
    auto made = f->CreateMetrics(Context::Background(), set, cfg, *sink);
    ASSERT_FALSE(made.ok()) << id;
    EXPECT_EQ(made.error().Message(), "the windows perf counters receiver is only supported on Windows");
  }
}

}  // namespace
}  // namespace quarnel::windowsperfcountersreceiver
