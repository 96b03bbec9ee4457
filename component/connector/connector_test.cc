#include "component/connector/connector.h"

#include <gtest/gtest.h>

namespace quarnel::connector {
namespace {

using Cfg = component::TypedConfig<component::NoSettings>;

Settings SettingsFor(const char* text) {
  Settings set;
  EXPECT_TRUE(set.id.UnmarshalText(text).ok()) << text;
  return set;
}

TEST(ConnectorFactoryTest, PairsTypesAndAlias) {
  int calls = 0;
  auto f = NewFactory(
      component::MustNewType("count"), {[] { return std::make_shared<Cfg>(); }},
      {WithPair<tlog::Logs, tmetric::Metrics>(
          [&](const Context&, const Settings&, component::ConfigPtr,
              consumer::ConsumerPtr<tmetric::Metrics>) -> Result<std::shared_ptr<Logs>> {
            ++calls;
            return std::shared_ptr<Logs>();
          },
          component::StabilityLevel::Alpha)},
      component::MustNewType("counter"));
  EXPECT_EQ(f->LogsToMetricsStability(), component::StabilityLevel::Alpha);
  EXPECT_EQ(f->TracesToTracesStability(), component::StabilityLevel::Undefined);
  EXPECT_EQ(f->ProfilesToLogsStability(), component::StabilityLevel::Undefined);

  // Unsupported pair first, even for a foreign type.
  EXPECT_EQ(f->CreateLogsToLogs(Context::Background(), SettingsFor("otlp"), nullptr, nullptr).error(),
            pipeline::ErrUnsupportedSignal());
  EXPECT_TRUE(f->CreateLogsToMetrics(Context::Background(), SettingsFor("count/a"), nullptr, nullptr).ok());
  EXPECT_TRUE(f->CreateLogsToMetrics(Context::Background(), SettingsFor("counter"), nullptr, nullptr).ok());
  EXPECT_EQ(f->CreateLogsToMetrics(Context::Background(), SettingsFor("otlp"), nullptr, nullptr).error().Message(),
            "component type mismatch: component ID \"otlp\" does not have type \"count\" or deprecated alias type "
            "\"counter\"");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quarnel::connector
