/*
 * Feeds made-up environment maps to the Azure detectors and compares the attributes, schema URL,
 * debug lines and errors that come back. From turns a map into the lookup function a detector is
 * built with, so the variables of the test process play no part. App Service and Functions cases
 * start from one site, kAppService, which With varies. The AKS tests check the cluster name parser
 * alone, then the whole detection against a loopback metadata server whose requests are counted.
 */
#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/azure/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/azure/aks/aks.h"
#include "processor/resourcedetectionprocessor/internal/azure/appservice/appservice.h"
#include "processor/resourcedetectionprocessor/internal/azure/containerapps/containerapps.h"
#include "processor/resourcedetectionprocessor/internal/azure/functions/functions.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::azureplatforms {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Env = std::map<std::string, std::string>;
using Attributes = std::map<std::string, std::string>;

// The map is moved into the closure, so the lookup does not depend on the caller's map. An absent
// name gives nullopt but a name stored as "" gives an empty text, and the tables use both forms.
LookupEnv From(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The owner name carries the subscription ID before its "+", and that part is what
// cloud.account.id must become. Adding FUNCTIONS_WORKER_RUNTIME makes the same site a Functions
// app.
const Env kAppService = {{"WEBSITE_SITE_NAME", "shop"},
                         {"WEBSITE_RESOURCE_GROUP", "rg-shop"},
                         {"WEBSITE_OWNER_NAME", "8d10da13-8125-4ba9-a717-bf7490507b3d+rg-shop-WestEuropewebspace"},
                         {"WEBSITE_INSTANCE_ID", "0a1b2c3d"},
                         {"REGION_NAME", "West Europe"},
                         {"WEBSITE_SLOT_NAME", "staging"}};
// Built from the subscription, resource group and site name of kAppService; a case that changes
// one of them needs an ID of its own.
constexpr std::string_view kSiteID =
    "/subscriptions/8d10da13-8125-4ba9-a717-bf7490507b3d/resourceGroups/rg-shop/providers/Microsoft.Web/sites/shop";

// Takes base by value, so the shared constant stays as it is. A change can add or overwrite but
// not remove, so a case that wants a variable gone sets it to "", which the detectors are expected
// to treat as unset.
Env With(Env base, Env changes) {
  for (auto& [k, v] : changes) base[k] = v;
  return base;
}

// The detectors are built with fail_on_missing_metadata on, so being off the platform shows as an
// error and cannot be mistaken for an empty resource.
TEST(AzurePlatformDetectorTest, PlatformsFromTheEnvironment) {
  struct Case {
    std::string name;
    std::string detector;
    Env env;
    Attributes want;  // empty: not on the platform
  };
  const Attributes app_service = {{"azure.app_service.instance.id", "0a1b2c3d"},
                                  {"azure.resource_group.name", "rg-shop"},
                                  {"cloud.account.id", "8d10da13-8125-4ba9-a717-bf7490507b3d"},
                                  {"cloud.platform", "azure.app_service"},
                                  {"cloud.provider", "azure"},
                                  {"cloud.region", "West Europe"},
                                  {"cloud.resource_id", std::string(kSiteID)},
                                  {"deployment.environment.name", "staging"},
                                  {"service.name", "shop"}};
  // A missing instance ID costs only its own attribute: detection must still succeed, even under
  // the fail flag.
  Attributes partial = app_service;
  partial.erase("azure.app_service.instance.id");
  // Both site platforms read the same variables, so the rows also pin what tells them apart: a
  // Functions variable rules App Service out, and the slot "staging" is reported for App Service
  // but not for Functions by default. In the pod row WEBSITE_POD_NAME wins over CONTAINER_NAME,
  // and attributes without a source variable are left out, not set empty.
  const std::vector<Case> cases = {
      {"app service", "azureappservice", kAppService, app_service},
      {"app service without instance: partial", "azureappservice", With(kAppService, {{"WEBSITE_INSTANCE_ID", ""}}),
       partial},
      {"owner without a plus", "azureappservice", With(kAppService, {{"WEBSITE_OWNER_NAME", "sub-1"}}),
       [&] {
         // With no "+" to cut at, the whole owner name is the subscription, so "sub-1" goes into
         // both the account and the resource ID.
         Attributes a = app_service;
         a["cloud.account.id"] = "sub-1";
         a["cloud.resource_id"] = "/subscriptions/sub-1/resourceGroups/rg-shop/providers/Microsoft.Web/sites/shop";
         return a;
       }()},
      {"a functions app is no app service",
       "azureappservice",
       With(kAppService, {{"FUNCTIONS_WORKER_RUNTIME", "node"}}),
       {}},
      {"no owner: no app service", "azureappservice", With(kAppService, {{"WEBSITE_OWNER_NAME", ""}}), {}},
      {"functions, slot off by default",
       "azurefunctions",
       With(kAppService, {{"FUNCTIONS_WORKER_RUNTIME", "node"}}),
       {{"azure.resource_group.name", "rg-shop"},
        {"cloud.account.id", "8d10da13-8125-4ba9-a717-bf7490507b3d"},
        {"cloud.platform", "azure.functions"},
        {"cloud.provider", "azure"},
        {"cloud.region", "West Europe"},
        {"cloud.resource_id", std::string(kSiteID)},
        {"faas.instance", "0a1b2c3d"},
        {"service.name", "shop"}}},
      {"functions on the extension version only, pod as instance",
       "azurefunctions",
       {{"FUNCTIONS_EXTENSION_VERSION", "~4"}, {"WEBSITE_POD_NAME", "pod-7"}, {"CONTAINER_NAME", "c-1"}},
       {{"cloud.platform", "azure.functions"}, {"cloud.provider", "azure"}, {"faas.instance", "pod-7"}}},
      {"functions variable empty: off", "azurefunctions", {{"FUNCTIONS_WORKER_RUNTIME", ""}}, {}},
      {"container app",
       "azurecontainerapps",
       {{"CONTAINER_APP_NAME", "api"}, {"CONTAINER_APP_REPLICA_NAME", "api-7d"}},
       {{"azure.container_app.instance.id", "api-7d"},
        {"cloud.platform", "azure.container_apps"},
        {"cloud.provider", "azure"},
        {"service.name", "api"}}},
      {"container app without replica: partial",
       "azurecontainerapps",
       {{"CONTAINER_APP_NAME", "api"}},
       {{"cloud.platform", "azure.container_apps"}, {"cloud.provider", "azure"}, {"service.name", "api"}}},
      {"no container app", "azurecontainerapps", {{"CONTAINER_APP_REPLICA_NAME", "api-7d"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<internal::Detector> d;
    // The names in the table must match one of these three, or d stays null at the Detect call.
    // The {} stands for a section left at its defaults.
    if (c.detector == "azureappservice") d = appservice::NewDetectorWithEnv(Logger::Nop(), {}, true, From(c.env));
    if (c.detector == "azurefunctions") d = functions::NewDetectorWithEnv(Logger::Nop(), {}, true, From(c.env));
    if (c.detector == "azurecontainerapps") {
      d = containerapps::NewDetectorWithEnv(Logger::Nop(), {}, true, From(c.env));
    }
    Result<internal::Detected> got = d->Detect(Context::Background());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), c.want);
    // Holds for the partial rows too: a resource that lacks an attribute still names its schema.
    EXPECT_EQ(got->schema_url, kSDKSchemaURL);
  }
}

// From({}) is an environment with no variables. The debug line must be the same whether or not the
// flag is set; only the result differs.
TEST(AzurePlatformDetectorTest, OffThePlatform) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<internal::Detector>(Logger, bool)> make;
    std::string log;  // "" when none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"app service", [](Logger l, bool f) { return appservice::NewDetectorWithEnv(std::move(l), {}, f, From({})); },
       "Azure App Service detector: not running on Azure App Service", "azure app service metadata unavailable"},
      {"functions", [](Logger l, bool f) { return functions::NewDetectorWithEnv(std::move(l), {}, f, From({})); },
       "Azure Functions detector: not running on Azure Functions", "azure functions metadata unavailable"},
      {"container apps",
       [](Logger l, bool f) { return containerapps::NewDetectorWithEnv(std::move(l), {}, f, From({})); }, "",
       "azure container apps metadata unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fail : {false, true}) {
      Logs logs;
      Result<internal::Detected> got = c.make(logs.logger, fail)->Detect(Context::Background());
      // The total is checked besides the text, so an extra line of other wording fails as well,
      // and Container Apps must log nothing.
      EXPECT_EQ(logs.core->All().size(), c.log.empty() ? 0u : 1u);
      if (!c.log.empty()) {
        EXPECT_EQ(logs.Count(c.log), 1);
      }
      if (fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), c.error);
      } else {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->resource->Attributes().Len(), 0);
        EXPECT_EQ(got->schema_url, "");
      }
    }
  }
}

// Goes through the processor's own decoding, so it also checks that a section arrives as the
// Config type of its detector; std::any_cast throws on another type.
TEST(AzurePlatformDetectorTest, SectionsSwitchAttributesOff) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "azurecontainerapps:\n  resource_attributes:\n    service.name: {enabled: false}\n"
      "azureappservice:\n  resource_attributes:\n    cloud.region: {enabled: false}\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  auto apps = containerapps::NewDetectorWithEnv(
      Logger::Nop(), std::any_cast<containerapps::Config>(pc.detector_config.GetConfigFromType("azurecontainerapps")),
      false, From({{"CONTAINER_APP_NAME", "api"}, {"CONTAINER_APP_REPLICA_NAME", "r"}}));
  Result<internal::Detected> got = apps->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Attrs(*got->resource), (Attributes{{"azure.container_app.instance.id", "r"},
                                               {"cloud.platform", "azure.container_apps"},
                                               {"cloud.provider", "azure"}}));
  auto site = appservice::NewDetectorWithEnv(
      Logger::Nop(), std::any_cast<appservice::Config>(pc.detector_config.GetConfigFromType("azureappservice")), false,
      From(kAppService));
  got = site->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  // kAppService does have a region, so its absence here comes from the section. service.name is
  // still there, which shows that the switch in the Container Apps section does not reach this
  // one.
  EXPECT_EQ(Attrs(*got->resource).count("cloud.region"), 0u);
  EXPECT_EQ(Attrs(*got->resource).count("service.name"), 1u);
}

// The name is split at "_". Four parts with a first part of MC, in either case, give the third:
// "Mc_rg_c_x" gives "c". Three parts, five parts or another first part give the whole text back.
// "MC___" does have four parts, the last three empty, so its cluster name is "".
TEST(AksDetectorTest, ClusterNameFromTheResourceGroup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MC_rg_cluster1_westeurope", "cluster1"},
      {"mc_rg_cluster1_westeurope", "cluster1"},
      {"Mc_rg_c_x", "c"},
      {"MC_rg_cluster1", "MC_rg_cluster1"},
      {"XX_rg_cluster1_westeurope", "XX_rg_cluster1_westeurope"},
      {"MC_a_b_c_d", "MC_a_b_c_d"},
      {"MCX_rg_c_w", "MCX_rg_c_w"},
      {"", ""},
      {"MC___", ""},
  };
  for (const auto& [group, want] : cases) EXPECT_EQ(aks::ParseClusterName(group), want) << group;
}

TEST(AksDetectorTest, Detection) {
  struct Case {
    std::string name;
    Env env;
    Reply reply;
    bool cluster_name, fail;
    Attributes want;
    // Only the start of the message: the cause that follows it is not pinned here.
    std::string want_error;
    int requests;
  };
  const Env k8s = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}};
  const Reply imds{.body = R"({"location":"westeurope","resourceGroupName":"MC_rg_prod-aks_westeurope"})"};
  // Outside Kubernetes the fail flag has no effect and the expected 0 requests show that the
  // metadata service is not asked. The body "null" counts as an answer without a resource group,
  // so the platform is reported and the cluster name is left out although it is switched on.
  const std::vector<Case> cases = {
      {"defaults", k8s, imds, false, false, {{"cloud.platform", "azure.aks"}, {"cloud.provider", "azure"}}, "", 1},
      {"cluster name on",
       k8s,
       imds,
       true,
       false,
       {{"cloud.platform", "azure.aks"}, {"cloud.provider", "azure"}, {"k8s.cluster.name", "prod-aks"}},
       "",
       1},
      {"outside kubernetes never fails", {}, imds, true, true, {}, "", 0},
      {"imds down, quiet", k8s, Reply{.status = 500}, false, false, {}, "", 1},
      {"imds down under the flag", k8s, Reply{.status = 500}, false, true, {}, "aks metadata unavailable: ", 1},
      {"null reply",
       k8s,
       Reply{.body = "null"},
       true,
       false,
       {{"cloud.platform", "azure.aks"}, {"cloud.provider", "azure"}},
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    // Counts before looking at the header, so a refused request counts too. The Azure metadata
    // service wants "Metadata: true"; answering 400 without it makes the successful rows fail if
    // the client stops sending it.
    TestServer s({.handler = [&](const Recorded& r) {
      ++requests;
      if (r.header.Get("Metadata") != "true") return Reply{.status = 400};
      return c.reply;
    }});
    aks::Config cfg;
    cfg.resource_attributes.k8s_cluster_name.enabled = c.cluster_name;
    component::TelemetrySettings set;
    auto d = aks::NewDetectorWithProvider(
        cfg,
        metadataproviders::azure::NewProvider(s.URL("/metadata/instance/compute"),
                                              *metadataproviders::metadatahttp::NewDefaultClient(set)),
        c.fail, From(c.env));
    Result<internal::Detected> got = d->Detect(Context::Background());
    // Checked ahead of the error branch, whose continue would skip it.
    EXPECT_EQ(requests.load(), c.requests);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, c.want.empty() ? "" : aks::kSchemaURL);
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::azureplatforms
