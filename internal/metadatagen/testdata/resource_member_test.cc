// The generated code of resource-attributes-only members: the section's
// keys and defaults, `enabled` as the only key of an attribute, and a
// builder that puts enabled attributes with their types.
#include <gtest/gtest.h>

#include "internal/metadatagen/testdata/probe/resource_attributes.inc"
#include "internal/metadatagen/testdata/probeoff/resource_attributes.inc"

namespace quarnel {
namespace {

TEST(GeneratedResourceMember, ASectionChangesOnlyWhatItNames) {
  testprobe::ResourceAttributesConfig cfg;
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"host.name", cfgmap::Value::Map{{"enabled", false}}}, {"host.id", cfgmap::Value::Map{{"enabled", true}}}});
  ASSERT_FALSE(conf.Unmarshal(&cfg));
  EXPECT_FALSE(cfg.host_name.enabled);
  EXPECT_TRUE(cfg.host_name.enabled_set_by_user);
  EXPECT_TRUE(cfg.host_id.enabled);
  EXPECT_TRUE(cfg.host_id.enabled_set_by_user);
  EXPECT_TRUE(cfg.host_ip.enabled);
  EXPECT_FALSE(cfg.host_ip.enabled_set_by_user);
  EXPECT_TRUE(cfg.probe_core_count.enabled);
}

TEST(GeneratedResourceMember, UnknownKeysFail) {
  struct Case {
    const char* name;
    cfgmap::Value::Map section;
    const char* in_message;
  };
  const Case cases[] = {
      {"an attribute not in the table", {{"host.type", cfgmap::Value::Map{{"enabled", true}}}}, "host.type"},
      {"a metrics filter of the scrapers' record",
       {{"host.name", cfgmap::Value::Map{{"metrics_include", cfgmap::Value::List{}}}}},
       "metrics_include"},
  };
  for (const Case& c : cases) {
    testprobe::ResourceAttributesConfig cfg;
    Error err = cfgmap::Conf::NewFromStringMap(c.section).Unmarshal(&cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.in_message), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(GeneratedResourceMember, ThePlainRecordFollowsTheTablesChoice) {
  const testprobe::ResourceAttributesConfig plain;
  const testprobe::ResourceAttributesConfig defaults = testprobe::DefaultResourceAttributesConfig();
  EXPECT_FALSE(plain.host_id.enabled);
  EXPECT_TRUE(plain.host_name.enabled);
  EXPECT_EQ(defaults.host_id.enabled, plain.host_id.enabled);
  EXPECT_EQ(defaults.probe_virtual.enabled, plain.probe_virtual.enabled);

  const testprobeoff::ResourceAttributesConfig off;
  EXPECT_FALSE(off.cloud_provider.enabled);
  EXPECT_FALSE(off.cloud_region.enabled);
  const testprobeoff::ResourceAttributesConfig table = testprobeoff::DefaultResourceAttributesConfig();
  EXPECT_TRUE(table.cloud_provider.enabled);
  EXPECT_FALSE(table.cloud_region.enabled);

  // The same table in a second namespace, whose plain record holds the defaults.
  const testprobeshared::ResourceAttributesConfig shared;
  EXPECT_TRUE(shared.cloud_provider.enabled);
  EXPECT_FALSE(shared.cloud_region.enabled);
  testprobeshared::ResourceBuilder rb(shared);
  rb.SetCloudProvider("probe");
  rb.SetCloudRegion("off-by-default");
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  EXPECT_EQ(res->Attributes().Len(), 1);
  EXPECT_EQ(res->Attributes().Get("cloud.provider").first.Str(), "probe");
}

TEST(GeneratedResourceMember, TheBuilderPutsEnabledAttributesWithTheirTypes) {
  testprobe::ResourceBuilder rb(testprobe::DefaultResourceAttributesConfig());
  rb.SetHostID("off-by-default");
  rb.SetHostIP({"10.0.0.1", "fe80::1"});
  rb.SetHostName("node-1");
  rb.SetProbeCoreCount(12);
  rb.SetProbeVirtual(true);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  const tcommon::Map attrs = res->Attributes();
  EXPECT_EQ(attrs.Len(), 4);
  EXPECT_FALSE(attrs.Get("host.id").second);
  auto [ips, has_ips] = attrs.Get("host.ip");
  ASSERT_TRUE(has_ips);
  ASSERT_EQ(ips.Slice().Len(), 2);
  EXPECT_EQ(ips.Slice().At(0).Str(), "10.0.0.1");
  EXPECT_EQ(ips.Slice().At(1).Str(), "fe80::1");
  EXPECT_EQ(attrs.Get("host.name").first.Str(), "node-1");
  EXPECT_EQ(attrs.Get("probe.core_count").first.Int(), 12);
  EXPECT_TRUE(attrs.Get("probe.virtual").first.Bool());
  // Emit starts an empty resource.
  EXPECT_EQ(rb.Emit()->Attributes().Len(), 0);
}

}  // namespace
}  // namespace quarnel
