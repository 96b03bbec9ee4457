/*
 * Checks the resource processor from YAML text to processed batch. Configure runs text through a
 * new factory, giving either a configuration or the validation error. One plain test covers those
 * errors and the factory's type and stability levels; one typed test, repeated for the four
 * signals, creates a processor, feeds it a Batch and examines what a collecting consumer received.
 */
#include "processor/resourceprocessor/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgmap/yaml.h"
#include "components/components.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "service/internal/testutil/configure.h"

namespace quarnel::resourceprocessor {
namespace {

Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

TEST(ResourceProcessorConfigTest, ValidationAndFactory) {
  // No text leaves attributes empty, and that must fail: a configuration without actions is not
  // accepted.
  Result<component::ConfigPtr> empty = Configure("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "missing required field \"attributes\"");

  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("resource"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);
  Result<component::factory::Factories> table = components::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // Registration is separate from the factory: the table of components must list this type as
  // well.
  EXPECT_EQ(table->processors.count(ComponentType()), 1u);

  // Faults in the actions are the configuration's, named by the action's key.
  Result<component::ConfigPtr> bad = Configure("attributes: [{key: k, action: rename}]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "attributes::0: error with key \"k\" (0-th action): error creating AttrProc due to unsupported action "
            "\"rename\" (accepted: insert, update, upsert, delete, hash, extract, convert)");
}

using tdatabatch::Resources;

// Three resources ("env" set only on the second, a secret on each) with one
// scope and one item each.
template <class B>
B Batch() {
  B b = consumer::BatchTraits<B>::New();
  for (int i = 0; i < 3; ++i) {
    auto r = Resources(b).AppendEmpty();
    r.Resource().Attributes().PutStr("secret.token", "abc");
    // Only the middle resource has env beforehand, so an insert can be told from an overwrite: it
    // must add the key to resources 0 and 2 and leave 1 alone.
    if (i == 1) r.Resource().Attributes().PutStr("env", "dev");
    if constexpr (std::is_same_v<B, tlog::Logs>) {
      r.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Attributes().PutStr("env", "untouched");
    } else if constexpr (std::is_same_v<B, ttrace::Traces>) {
      r.ScopeSpans().AppendEmpty().Spans().AppendEmpty().Attributes().PutStr("env", "untouched");
    } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
      r.ScopeMetrics()
          .AppendEmpty()
          .Metrics()
          .AppendEmpty()
          .SetEmptyGauge()
          .DataPoints()
          .AppendEmpty()
          .Attributes()
          .PutStr("env", "untouched");
    } else {
      // A profile's sample is appended without an env attribute, unlike the items of the other
      // signals.
      r.ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
    }
  }
  return b;
}

template <class B>
class ResourceProcessorTest : public ::testing::Test {};
using Signals = ::testing::Types<tlog::Logs, tmetric::Metrics, ttrace::Traces, tprofile::Profiles>;
TYPED_TEST_SUITE(ResourceProcessorTest, Signals);

TYPED_TEST(ResourceProcessorTest, ActionsApplyToEveryResourceOnly) {
  // The action name is written HASH here to show that case does not matter. The pattern picks
  // secret.token by its prefix, with the dot escaped so that it matches a literal dot.
  Result<component::ConfigPtr> cfg = Configure(
      "attributes:\n"
      "  - {key: env, value: prod, action: insert}\n"
      "  - {pattern: ^secret\\., action: HASH}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  std::vector<TypeParam> got;
  // The sink keeps each batch it receives; got is captured by reference and must outlive the
  // processor's calls.
  auto sink = consumer::NewConsumer<TypeParam>([&](const Context&, TypeParam b) {
    got.push_back(b);
    return Error();
  });
  component::CreateSettings set;
  set.id = component::MustNewID("resource");
  auto f = NewFactory();
  // The create methods return different types, so if constexpr compiles just the branch that fits
  // TypeParam, and the lambda gives all branches one result type.
  Result<std::shared_ptr<processor::Processor<TypeParam>>> made =
      [&]() -> Result<std::shared_ptr<processor::Processor<TypeParam>>> {
    if constexpr (std::is_same_v<TypeParam, tlog::Logs>) {
      return f->CreateLogs(Context::Background(), set, *cfg, *sink);
    } else if constexpr (std::is_same_v<TypeParam, tmetric::Metrics>) {
      return f->CreateMetrics(Context::Background(), set, *cfg, *sink);
    } else if constexpr (std::is_same_v<TypeParam, ttrace::Traces>) {
      return f->CreateTraces(Context::Background(), set, *cfg, *sink);
    } else {
      return f->CreateProfiles(Context::Background(), set, *cfg, *sink);
    }
  }();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE((*made)->Capabilities().mutates_data);
  ASSERT_TRUE((*made)->Consume(Context::Background(), Batch<TypeParam>()).ok());
  ASSERT_EQ(got.size(), 1u);
  auto rs = Resources(got[0]);
  ASSERT_EQ(rs.Len(), 3);
  // insert writes only where the key is missing: resources 0 and 2 gain prod, resource 1 keeps
  // dev.
  const char* want_env[] = {"prod", "dev", "prod"};
  for (int i = 0; i < 3; ++i) {
    auto attrs = rs.At(i).Resource().Attributes();
    EXPECT_EQ(attrs.Get("env").first.Str(), want_env[i]) << i;
    EXPECT_EQ(attrs.Get("secret.token").first.Str(), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212")
        << i;
  }
  // The log record also has an env key, and its value must survive, which shows that the actions
  // stop at the resource.
  if constexpr (std::is_same_v<TypeParam, tlog::Logs>) {
    EXPECT_EQ(rs.At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes().Get("env").first.Str(), "untouched");
  }
}

}  // namespace
}  // namespace quarnel::resourceprocessor
