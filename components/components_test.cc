#include "components/components.h"

#include <gtest/gtest.h>

#include "lumbra/operator/operator.h"

namespace quarnel::components {
namespace {

// Every entry stands under its factory's type or deprecated alias: a
// factory listed twice, or under a type another factory claims, fails the
// table before anything else reads it.
template <class F>
void ExpectKeyedByTypeOrAlias(const component::factory::FactoryMap<F>& m) {
  for (const auto& [key, f] : m) {
    ASSERT_NE(f, nullptr) << key.String();
    EXPECT_TRUE(key == f->Type() || key == f->DeprecatedAlias()) << key.String();
  }
}

TEST(ComponentsTest, TableBuildsAndIsKeyedByType) {
  Result<component::factory::Factories> t = Components();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ExpectKeyedByTypeOrAlias(t->receivers);
  ExpectKeyedByTypeOrAlias(t->processors);
  ExpectKeyedByTypeOrAlias(t->exporters);
  ExpectKeyedByTypeOrAlias(t->extensions);
  ExpectKeyedByTypeOrAlias(t->connectors);
  EXPECT_EQ(t->extensions.count(component::MustNewType("file_storage")), 1u);
  EXPECT_EQ(t->extensions.count(component::MustNewType("health_check")), 1u);
  EXPECT_EQ(t->extensions.count(component::MustNewType("opamp")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("memory_limiter")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("batch")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("resource")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("attributes")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("k8s_attributes")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("filter")), 1u);
  // No connector is part of this distribution.
  EXPECT_TRUE(t->connectors.empty());
}

// The log operator types are registered when a configuration first looks
// one up, after the table is made.
TEST(ComponentsTest, OperatorTypesResolveAfterTheTable) {
  ASSERT_TRUE(Components().ok());
  for (const char* type : {"json_parser", "regex_parser", "router", "syslog_input", "file_input"}) {
    EXPECT_NE(operators::DefaultRegistry().Lookup(type), nullptr) << type;
  }
}

// The table the command line and the collector take: the service's
// telemetry factory and a module for every type, an alias answering with
// its type's module.
TEST(ComponentsTest, DistributionCarriesTelemetryAndModules) {
  Result<tessark::Factories> d = Distribution();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_NE(d->telemetry, nullptr);
  EXPECT_NE(d->telemetry->CreateDefaultConfig(), nullptr);
  EXPECT_EQ(d->processor_modules.at(component::MustNewType("memory_limiter")),
            "quarnel-agent/processor/memory_limiter v0.163.0");
  EXPECT_EQ(d->extension_modules.at(component::MustNewType("file_storage")),
            "quarnel-agent/extension/file_storage v0.163.0");
  auto check = [](const auto& factories, const tessark::ModuleMap& modules) {
    for (const auto& [key, f] : factories) {
      ASSERT_EQ(modules.count(key), 1u) << key.String();
      EXPECT_EQ(modules.at(key), modules.at(f->Type())) << key.String();
    }
  };
  check(d->receivers, d->receiver_modules);
  check(d->processors, d->processor_modules);
  check(d->exporters, d->exporter_modules);
  check(d->extensions, d->extension_modules);
}

}  // namespace
}  // namespace quarnel::components
