/*
 * Drives the factory as a collector would: default configuration, decoding, validation, then
 * creation. Bad sections must fail in one of the first steps with a message about the setting, and
 * good ones must get as far as creation and fail there with the platform error. The defaults are
 * checked last.
 */
#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/iisreceiver/config.h"
#include "receiver/iisreceiver/factory.h"

namespace quarnel::iisreceiver {
namespace {

using namespace std::chrono_literals;

TEST(IISReceiverTest, ValidatesButIsNeverCreated) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "iis");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  struct Case {
    std::string yaml, err;  // err empty: valid
  };
  // The three attribute cases use names that are close to valid or valid for another metric:
  // direction belongs to iis.network.io but not to iis.request.count, which takes request.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"collection_interval: 30s\nmetrics:\n  iis.network.io: {attributes: []}\n  iis.uptime: {enabled: false}\n"
       "resource_attributes:\n  iis.site: {enabled: false}\n",
       ""},
      {"metrics:\n  iis.network.io: {attributes: [state]}",
       "metric iis.network.io doesn't have an attribute state, valid attributes: [direction]"},
      {"metrics:\n  iis.network.file.count: {attributes: [request]}",
       "metric iis.network.file.count doesn't have an attribute request, valid attributes: [direction]"},
      {"metrics:\n  iis.request.count: {attributes: [direction]}",
       "metric iis.request.count doesn't have an attribute direction, valid attributes: [request]"},
      {"metrics:\n  iis.request.count: {aggregation_strategy: ''}",
       "invalid aggregation strategy \"\", valid strategies: [sum, avg, min, max]"},
  };
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("iis").ok());
  auto sink = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error{}; });
  ASSERT_TRUE(sink.ok());
  for (const Case& c : cases) {
    // A fresh default for each case keeps one section's settings from leaking into the next.
    component::ConfigPtr cfg = f->CreateDefaultConfig();
    Error err = cfgmap::testing::ConfFromYAML(c.yaml).Unmarshal(cfg.get());
    // Validation runs only after a clean decode, so err holds whichever step failed first.
    if (!err) err = cfgmap::Validate(*component::RecordOf<Config>(cfg));
    if (!c.err.empty()) {
      ASSERT_TRUE(err) << c.yaml;
      // A substring match, so that text put around the message, such as a key path, does not
      // matter.
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.yaml << ": " << err.Message();
    auto made = f->CreateMetrics(Context::Background(), set, cfg, *sink);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), "the iis receiver is only supported on Windows");
  }
  // Read from an untouched configuration, since the ones above had sections decoded into them.
  component::ConfigPtr def_cfg = f->CreateDefaultConfig();
  const Config* def = component::RecordOf<Config>(def_cfg);
  EXPECT_EQ(def->controller.collection_interval, 60s);
  EXPECT_EQ(def->metrics_builder.metrics.iis_request_count.attributes, std::vector<std::string>{"request"});
  EXPECT_TRUE(def->metrics_builder.resource_attributes.iis_application_pool.enabled);
}

}  // namespace
}  // namespace quarnel::iisreceiver
