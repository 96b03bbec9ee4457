/*
 * Runs the detector against local HTTP servers that stand in for the metadata server and the
 * Compute Engine API, and checks the attributes, errors, log lines and request counts that result.
 * The Detect helper joins the pieces: it builds real clients aimed at the local servers, replaces
 * the process environment with a map, creates a detector and runs it once. Most tests start from
 * GCEItems and add or remove entries to reach a platform or a failure. Other tests check the
 * parsing helpers, the configuration section and the choice of metadata address directly.
 */
#include "processor/resourcedetectionprocessor/internal/gcp/gcp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <mutex>

#include "cfgmap/testing/conf.h"
#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/gcp/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::gcp {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
namespace mp = metadataproviders::gcp;
using Items = std::map<std::string, std::string>;
using Attrs = std::map<std::string, std::string>;

// Keys in Items are the part of the request path after this prefix.
constexpr std::string_view kPrefix = "/computeMetadata/v1/";

// A Compute Engine instance's items as the metadata server gives them.
Items GCEItems() {
  // The newline after the project and the space after the ID are deliberate: the tests expect both
  // values without them. The group's region, europe-west1, differs from the instance's,
  // us-central1, so mixing up the two would show.
  return {{"project/project-id", "my-project\n"},
          {"instance/zone", "projects/123456789/zones/us-central1-a"},
          {"instance/region", "projects/123456789/regions/us-central1"},
          {"instance/machine-type", "projects/123456789/machineTypes/e2-medium"},
          {"instance/id", "4520031799277581759 "},
          {"instance/name", "web-1"},
          {"instance/hostname", "web-1.us-central1-a.c.my-project.internal"},
          {"instance/attributes/created-by", "projects/123456789/regions/europe-west1/instanceGroupManagers/web"},
          {"instance/service-accounts/default/token",
           R"({"access_token":"ya29.secret-token","expires_in":3599,"token_type":"Bearer"})"}};
}

// The metadata server: the root answers with the flavor header, items from
// the map, 404 for the rest.
struct MetadataServer {
  // The handler captures this, so the object has to stay where it was built for as long as the
  // server runs.
  explicit MetadataServer(Items items, bool flavor = true)
      : items(std::move(items)), server({.handler = [this, flavor](const Recorded& r) { return Answer(r, flavor); }}) {}
  Reply Answer(const Recorded& r, bool flavor) {
    if (r.target == "/") {
      // Without the flavor header on the root answer the detector must conclude that it is not on
      // Google Cloud.
      if (!flavor) return Reply{.status = 404};
      return Reply{.headers = {{"Metadata-Flavor", "Google"}}, .body = "computeMetadata/\n"};
    }
    // Item requests without the flavor header are refused, so a client that forgets to send it
    // fails the tests.
    if (!r.target.starts_with(kPrefix) || r.header.Get("Metadata-Flavor") != "Google") return Reply{.status = 403};
    auto it = items.find(r.target.substr(kPrefix.size()));
    if (it == items.end()) return Reply{.status = 404, .body = "not found"};
    return Reply{.body = it->second};
  }
  // Declared before server, so the items exist before the handler can be called and are destroyed
  // after the server is gone.
  Items items;
  TestServer server;
};

// instances.get of the Compute Engine API.
struct ComputeServer {
  // Answers for one instance, and just when the request carries the token handed out by the local
  // metadata server. A wrong project, zone, name or token therefore shows up as a failed lookup.
  ComputeServer()
      : server({.handler = [](const Recorded& r) {
          if (r.header.Get("Authorization") != "Bearer ya29.secret-token") return Reply{.status = 401};
          if (r.target != "/compute/v1/projects/my-project/zones/us-central1-a/instances/web-1") {
            return Reply{.status = 404};
          }
          // The machine type is n2-standard-4 here but e2-medium in GCEItems, so a test can tell
          // which server a host type came from.
          return Reply{.body = R"({"kind":"compute#instance","name":"web-1",
            "machineType":"https://www.googleapis.com/compute/v1/projects/my-project/zones/us-central1-a/machineTypes/n2-standard-4",
            "labels":{"env":"prod","team":"core"}})"};
        }}) {}
  TestServer server;
};

std::shared_ptr<confighttp::Client> Client() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// The lambda owns the map, so the lookup stays valid after the caller's copy is gone. An absent
// name gives no value, while a name set to "" gives an empty string; the detector's callers rely
// on that difference being representable.
LookupEnv From(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Flattens the resource to a plain map so that tests can compare it whole, which catches
// unexpected attributes as well as missing ones.
Attrs Of(const internal::Detected& d) {
  Attrs out;
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out[std::string(k)] = std::string(v.Str());
    return true;
  });
  return out;
}

// Starts as an error so that a run which never happened cannot pass for a success. The log
// observer is shared with the detector's logger and can be read after the detector is gone.
struct Outcome {
  Result<internal::Detected> got = Error::New("not run");
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
};

// Creates a detector and runs it once. With no compute server given, the API address is port 1 on
// loopback, which keeps the tests away from the real service. The token source reads from the
// local metadata server alone, so credentials configured on the test machine play no part.
Outcome Detect(MetadataServer& md, const std::map<std::string, std::string>& env, Config cfg = {}, bool fail = false,
               ComputeServer* compute = nullptr) {
  Outcome r;
  std::shared_ptr<confighttp::Client> client = Client();
  auto metadata = mp::NewMetadataClient(md.server.URL("/"), client);
  std::string compute_url = compute != nullptr ? compute->server.URL("/compute/v1") : "http://127.0.0.1:1/compute/v1";
  auto d = NewDetectorWithSources(
      Logger(r.logs), cfg, fail,
      {.metadata = metadata,
       .env = From(env),
       .instances = mp::NewRESTInstancesBuilder(compute_url, mp::NewMetadataTokenSource(metadata), client)});
  // A creation error lands in the same field as a detection error, which lets tests of bad
  // patterns use this helper too.
  if (!d.ok()) {
    r.got = d.error();
    return r;
  }
  r.got = (*d)->Detect(Context::Background());
  return r;
}

TEST(GCPSplitTest, ZonesAndLocations) {
  struct Zone {
    std::string zone, want_region, want_error;
  };
  // The region is the first two dash-separated parts and the zone is kept whole: "us-central1-a-x"
  // gives the region "us-central1". Two parts are too few for a zone, and an empty zone has an
  // error of its own.
  for (const Zone& c : std::vector<Zone>{
           {"us-central1-a", "us-central1", ""},
           {"us-central1-a-x", "us-central1", ""},
           {"", "", "no zone detected from GCE metadata server"},
           {"uscentral1-a", "", "zone was not in the expected format: country-region-zone.  Got uscentral1-a"},
       }) {
    SCOPED_TRACE(c.zone);
    Result<ZoneAndRegion> z = SplitZone(c.zone);
    if (c.want_error.empty()) {
      ASSERT_TRUE(z.ok());
      EXPECT_EQ(z->region, c.want_region);
      EXPECT_EQ(z->zone, c.zone);
    } else {
      ASSERT_FALSE(z.ok());
      EXPECT_EQ(z.error().Message(), c.want_error);
    }
  }
  struct Loc {
    std::string location;
    LocationType want;
  };
  // The number of dash-separated parts decides: two make a region, three a zone, and one or four
  // are rejected.
  for (const Loc& c : std::vector<Loc>{{"us-central1", LocationType::kRegion},
                                       {"us-central1-c", LocationType::kZone},
                                       {"a-b-c-d", LocationType::kUndefined},
                                       {"local", LocationType::kUndefined}}) {
    SCOPED_TRACE(c.location);
    Result<Location> l = ParseClusterLocation(c.location);
    if (c.want == LocationType::kUndefined) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().Message(), "unrecognized format for cluster location: " + c.location);
    } else {
      ASSERT_TRUE(l.ok());
      EXPECT_EQ(l->type, c.want);
    }
  }
  auto g = ParseCreatedBy("projects/1/zones/us-east1-b/instanceGroupManagers/pool");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, "pool");
  EXPECT_EQ(g->location, "us-east1-b");
  EXPECT_EQ(g->type, LocationType::kZone);
  // The whole path has to fit: a trailing segment is refused, and so is a location kind other than
  // zones or regions.
  EXPECT_FALSE(ParseCreatedBy("projects/1/zones/us-east1-b/instanceGroupManagers/pool/extra").has_value());
  EXPECT_FALSE(ParseCreatedBy("projects/1/locations/x/instanceGroupManagers/pool").has_value());
}

TEST(GCPDetectorTest, ComputeEngine) {
  MetadataServer md(GCEItems());
  Config cfg;
  // Off by default, so it is switched on to be seen. The instance hostname stays off and is
  // therefore absent from the expected map, although the server offers it.
  cfg.resource_attributes.gcp_gce_instance_name.enabled = true;
  Outcome r = Detect(md, {}, cfg);
  ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
  EXPECT_EQ(r.got->schema_url, kSchemaURL);
  // The machine type appears with its full path, as the metadata server gave it. On Kubernetes
  // Engine the host type comes from the Compute Engine API and is the short name instead.
  EXPECT_EQ(Of(*r.got), (Attrs{{"cloud.provider", "gcp"},
                               {"cloud.account.id", "my-project"},
                               {"cloud.platform", "gcp_compute_engine"},
                               {"cloud.availability_zone", "us-central1-a"},
                               {"cloud.region", "us-central1"},
                               {"host.type", "projects/123456789/machineTypes/e2-medium"},
                               {"host.id", "4520031799277581759"},
                               {"host.name", "web-1"},
                               {"gcp.gce.instance.name", "web-1"},
                               {"gcp.gce.instance_group_manager.name", "web"},
                               {"gcp.gce.instance_group_manager.region", "europe-west1"}}));
  for (const Recorded& req : md.server.Requests()) EXPECT_EQ(req.header.Get("Metadata-Flavor"), "Google");
}

// Each case starts from the same instance items and differs in the environment, which is what
// steers the detector to a platform. Kubernetes Engine cases also add cluster items.
TEST(GCPDetectorTest, PlatformsByEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    Items extra;  // added to the Compute Engine items
    Attrs want;   // beside cloud.provider and cloud.account.id
  };
  // The two Kubernetes Engine cases differ in the cluster location: "us-central1-c" yields a zone
  // and a region derived from it, while "us-central1" yields a region and no zone. The job case
  // expects no faas.version.
  const std::vector<Case> cases = {
      {"kubernetes engine zone",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       {{"instance/attributes/cluster-location", "us-central1-c"}, {"instance/attributes/cluster-name", "prod"}},
       {{"cloud.platform", "gcp_kubernetes_engine"},
        {"cloud.availability_zone", "us-central1-c"},
        {"cloud.region", "us-central1"},
        {"k8s.cluster.name", "prod"},
        {"host.id", "4520031799277581759"},
        {"host.name", "web-1"}}},
      {"kubernetes engine region",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       {{"instance/attributes/cluster-location", "us-central1"}, {"instance/attributes/cluster-name", "prod"}},
       {{"cloud.platform", "gcp_kubernetes_engine"},
        {"cloud.region", "us-central1"},
        {"k8s.cluster.name", "prod"},
        {"host.id", "4520031799277581759"},
        {"host.name", "web-1"}}},
      {"cloud run service",
       {{"K_CONFIGURATION", "svc"}, {"K_SERVICE", "svc"}, {"K_REVISION", "svc-00001"}},
       {},
       {{"cloud.platform", "gcp_cloud_run"},
        {"faas.name", "svc"},
        {"faas.version", "svc-00001"},
        {"faas.instance", "4520031799277581759"},
        {"cloud.region", "us-central1"}}},
      {"cloud run worker pool",
       {{"CLOUD_RUN_WORKER_POOL", "pool"}, {"CLOUD_RUN_REVISION", "pool-1"}},
       {},
       {{"cloud.platform", "gcp_cloud_run"},
        {"faas.name", "pool"},
        {"faas.version", "pool-1"},
        {"faas.instance", "4520031799277581759"},
        {"cloud.region", "us-central1"}}},
      {"cloud run job",
       {{"CLOUD_RUN_JOB", "job"}, {"CLOUD_RUN_EXECUTION", "job-abc"}, {"CLOUD_RUN_TASK_INDEX", "3"}},
       {},
       {{"cloud.platform", "gcp_cloud_run"},
        {"faas.name", "job"},
        {"cloud.region", "us-central1"},
        {"faas.instance", "4520031799277581759"},
        {"gcp.cloud_run.job.execution", "job-abc"},
        {"gcp.cloud_run.job.task_index", "3"}}},
      {"cloud functions",
       {{"FUNCTION_TARGET", "Handle"}, {"K_SERVICE", "fn"}, {"K_REVISION", "fn-2"}},
       {},
       {{"cloud.platform", "gcp_cloud_functions"},
        {"faas.name", "fn"},
        {"faas.version", "fn-2"},
        {"faas.instance", "4520031799277581759"},
        {"cloud.region", "us-central1"}}},
      {"app engine standard",
       {{"GAE_ENV", "standard"}, {"GAE_SERVICE", "default"}, {"GAE_VERSION", "v1"}, {"GAE_INSTANCE", "i-1"}},
       {},
       {{"cloud.platform", "gcp_app_engine"},
        {"faas.name", "default"},
        {"faas.version", "v1"},
        {"faas.instance", "i-1"},
        {"cloud.availability_zone", "us-central1-a"},
        {"cloud.region", "us-central1"}}},
      {"app engine flexible",
       {{"GAE_SERVICE", "default"}, {"GAE_VERSION", "v1"}, {"GAE_INSTANCE", "i-1"}},
       {},
       {{"cloud.platform", "gcp_app_engine"},
        {"cloud.availability_zone", "us-central1-a"},
        {"cloud.region", "us-central1"},
        {"faas.name", "default"},
        {"faas.version", "v1"},
        {"faas.instance", "i-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items = GCEItems();
    // insert keeps existing entries, so extra can add items but not replace those from GCEItems.
    items.insert(c.extra.begin(), c.extra.end());
    MetadataServer md(items);
    Config cfg;
    cfg.resource_attributes.host_type.enabled = false;  // no Compute Engine API on Kubernetes Engine
    // Run under the fail flag, so a single unreadable item on the chosen branch would fail the
    // case instead of quietly dropping an attribute.
    Outcome r = Detect(md, c.env, cfg, true);
    ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
    Attrs want = c.want;
    want["cloud.provider"] = "gcp";
    want["cloud.account.id"] = "my-project";
    // The comparison is exact. The items still include the instance group, so this also shows that
    // other platforms do not report it.
    EXPECT_EQ(Of(*r.got), want);
  }
}

TEST(GCPDetectorTest, BareMetalAndOffCloud) {
  const std::map<std::string, std::string> bms = {
      {"BMS_PROJECT_ID", "p"}, {"BMS_REGION", "europe-west3"}, {"BMS_INSTANCE_ID", "bms-1"}};
  {
    // The server offers a complete Compute Engine instance, so the result shows that the Bare
    // Metal Solution variables take precedence.
    MetadataServer md(GCEItems());
    Outcome r = Detect(md, bms);
    ASSERT_TRUE(r.got.ok());
    EXPECT_EQ(Of(*r.got), (Attrs{{"cloud.provider", "gcp"},
                                 {"cloud.account.id", "p"},
                                 {"cloud.platform", "gcp_bare_metal_solution"},
                                 {"host.name", "bms-1"},
                                 {"cloud.region", "europe-west3"}}));
    // Detection from the variables must finish without asking the metadata server anything.
    EXPECT_TRUE(md.server.Requests().empty());
  }
  {
    // One empty: on to the metadata server, which is no Google server.
    std::map<std::string, std::string> partial = bms;
    partial["BMS_REGION"] = "";
    MetadataServer md(GCEItems(), /*flavor=*/false);
    // The fail flag is on to show that being off Google Cloud is an empty result and not a
    // missing-metadata error.
    Outcome r = Detect(md, partial, Config{}, true);
    ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
    EXPECT_EQ(r.got->resource->Attributes().Len(), 0);
    EXPECT_EQ(r.got->schema_url, "");
    // One request is the probe of the root; no item is read once the flavor header is missing.
    EXPECT_EQ(md.server.Requests().size(), 1u);
  }
}

TEST(GCPDetectorTest, FailuresUnderTheFlag) {
  struct Case {
    std::string name;
    std::vector<std::string> missing;  // items removed
    std::map<std::string, std::string> env;
    Items extra;
    std::string want_error;  // under the flag; without it the detection succeeds
  };
  // Errors appear in the order of the readings. With the ID and the name removed, the host ID
  // fails first, then the host name and the instance name both fail on "instance/name", which
  // makes three messages. The hostname case fails although that attribute is off by default,
  // because the value is read before the setting matters.
  const std::vector<Case> cases = {
      {"project id", {"project/project-id"}, {}, {}, "metadata: item \"project/project-id\" not defined"},
      {"disabled hostname still read",
       {"instance/hostname"},
       {},
       {},
       "metadata: item \"instance/hostname\" not defined"},
      {"two failures joined",
       {"instance/id", "instance/name"},
       {},
       {},
       "metadata: item \"instance/id\" not defined; metadata: item \"instance/name\" not defined; metadata: item "
       "\"instance/name\" not defined"},
      {"bad cluster location",
       {},
       {{"KUBERNETES_SERVICE_HOST", "h"}},
       {{"instance/attributes/cluster-location", "a-b-c-d"}, {"instance/attributes/cluster-name", "c"}},
       "unrecognized format for cluster location: a-b-c-d"},
      {"missing created-by is no failure", {"instance/attributes/created-by"}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items = GCEItems();
    // Removal comes before insertion, so a case could also swap an item for another value by
    // listing it in both.
    for (const std::string& m : c.missing) items.erase(m);
    items.insert(c.extra.begin(), c.extra.end());
    MetadataServer md(items);
    Config cfg;
    cfg.resource_attributes.host_type.enabled = false;
    // Both runs use the same server and items, so the flag alone accounts for the different
    // outcome.
    Outcome strict = Detect(md, c.env, cfg, true);
    if (c.want_error.empty()) {
      ASSERT_TRUE(strict.got.ok()) << strict.got.error().Message();
      // A missing created-by item means there is no group to report, even under the flag.
      EXPECT_FALSE(Of(*strict.got).contains("gcp.gce.instance_group_manager.name"));
      continue;
    }
    ASSERT_FALSE(strict.got.ok());
    EXPECT_EQ(strict.got.error().Message(), c.want_error);
    Outcome lenient = Detect(md, c.env, cfg, false);
    ASSERT_TRUE(lenient.got.ok());
    // Without the flag the failed readings cost their own attributes and the rest of the resource
    // survives.
    EXPECT_EQ(Of(*lenient.got).at("cloud.provider"), "gcp");
  }
}

// Host type and host name are optional on Kubernetes Engine. The three blocks cover the lookup
// working, the lookup switched off and both values failing, each time under the fail flag.
TEST(GCPDetectorTest, KubernetesEngineHostTypeAndFallibleName) {
  Items items = GCEItems();
  items["instance/attributes/cluster-location"] = "us-central1-a";
  items["instance/attributes/cluster-name"] = "prod";
  const std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}};
  {
    MetadataServer md(items);
    ComputeServer compute;
    Outcome r = Detect(md, env, Config{}, true, &compute);
    ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
    // This value exists on the compute server alone; metadata would have given e2-medium.
    EXPECT_EQ(Of(*r.got).at("host.type"), "n2-standard-4");
    ASSERT_EQ(compute.server.Requests().size(), 1u);
  }
  {
    Config cfg;
    cfg.resource_attributes.host_type.enabled = false;
    MetadataServer md(items);
    ComputeServer compute;
    Outcome r = Detect(md, env, cfg, true, &compute);
    ASSERT_TRUE(r.got.ok());
    // Switching the attribute off has to save the request itself, not merely hide the answer.
    EXPECT_TRUE(compute.server.Requests().empty());
  }
  {
    // The name and the machine type fail: logged, never an error.
    items.erase("instance/name");
    // One missing item breaks both attributes, because the instance name is also needed to ask the
    // Compute Engine API for the machine type.
    MetadataServer md(items);
    ComputeServer compute;
    Outcome r = Detect(md, env, Config{}, true, &compute);
    ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
    EXPECT_FALSE(Of(*r.got).contains("host.name"));
    EXPECT_FALSE(Of(*r.got).contains("host.type"));
    auto logged = r.logs->WithMessage("Fallible detector failed. This attribute will not be available.");
    // One line for host.name and one for host.type.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].entry.level, Level::Info);
    for (const auto& l : logged) {
      ASSERT_NE(l.Find("error"), nullptr);
      // The access token must not leak into the logged error text.
      EXPECT_EQ(l.Find("error")->AsString().find("secret-token"), std::string::npos);
    }
  }
}

TEST(GCPDetectorTest, Labels) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    bool all_disabled = false;
    std::vector<std::string> missing;
    bool fail = false;
    Attrs want_labels;
    size_t want_compute_requests;
    std::string want_warning;
  };
  // The server's second label, team, matches none of these patterns and so must never appear. A
  // zero request count pins down where a run stops: with no patterns, at a detection error under
  // the flag, at missing metadata, or when no token can be had and the client is not built.
  const std::vector<Case> cases = {
      {"env only", {"^env$"}, false, {}, false, {{"gcp.gce.instance.labels.env", "prod"}}, 1, ""},
      {"no patterns, no client", {}, false, {}, false, {}, 0, ""},
      {"every attribute off", {"^e"}, true, {}, false, {{"gcp.gce.instance.labels.env", "prod"}}, 1, ""},
      {"detection failed under the flag", {"env"}, false, {"instance/hostname"}, true, {}, 0, ""},
      {"metadata for labels missing",
       {"env"},
       false,
       {"instance/name"},
       false,
       {},
       0,
       "failed reading GCE metadata for labels"},
      {"no token",
       {"env"},
       false,
       {"instance/service-accounts/default/token"},
       false,
       {},
       0,
       "failed to build GCE instances client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items = GCEItems();
    for (const std::string& m : c.missing) items.erase(m);
    MetadataServer md(items);
    ComputeServer compute;
    Config cfg;
    cfg.labels = c.labels;
    // A default-constructed ResourceAttributesConfig has every attribute off, unlike the one
    // inside a default Config.
    if (c.all_disabled) cfg.resource_attributes = ResourceAttributesConfig{};
    Outcome r = Detect(md, {}, cfg, c.fail, &compute);
    // Checked before the failure branch below, so that cases which end in an error also prove that
    // no label request was sent.
    EXPECT_EQ(compute.server.Requests().size(), c.want_compute_requests);
    if (!c.want_warning.empty()) {
      // Exactly one warning is expected, even though the detection itself goes on to succeed.
      EXPECT_EQ(r.logs->WithMessage(c.want_warning).size(), 1u);
    }
    if (c.fail) {
      EXPECT_FALSE(r.got.ok());
      continue;
    }
    ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
    Attrs labels;
    for (const auto& [k, v] : Of(*r.got)) {
      if (k.starts_with("gcp.gce.instance.labels.")) labels[k] = v;
    }
    EXPECT_EQ(labels, c.want_labels);
    if (c.all_disabled) {
      // With every attribute off, the labels are all that is left, which shows that they bypass
      // the attribute settings.
      EXPECT_EQ(Of(*r.got).size(), c.want_labels.size());
    }
  }
}

TEST(GCPDetectorTest, ConfigAndCreation) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  const ResourceAttributesConfig& defaults = pc.detector_config.gcp_config.resource_attributes;
  EXPECT_FALSE(defaults.gcp_gce_instance_hostname.enabled);
  EXPECT_FALSE(defaults.gcp_gce_instance_name.enabled);
  EXPECT_TRUE(defaults.k8s_cluster_name.enabled);
  // The YAML is laid over the defaults: it sets labels, the metadata address and one attribute,
  // and the checks below confirm that the compute endpoint it leaves out keeps its default.
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
gcp:
  labels: ["^env$", "team"]
  metadata_endpoint: http://127.0.0.1:9
  resource_attributes:
    host.type: {enabled: false}
)");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  // Kept in a variable because the pointer from any_cast points into it.
  const std::any section = pc.detector_config.GetConfigFromType("gcp");
  const Config* c = std::any_cast<Config>(&section);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->labels, (std::vector<std::string>{"^env$", "team"}));
  EXPECT_EQ(c->metadata_endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(c->compute_endpoint, mp::kDefaultComputeEndpoint);
  EXPECT_FALSE(c->resource_attributes.host_type.enabled);

  Config bad;
  // The first pattern compiles and the second is a reversed character range, so one bad entry is
  // enough to refuse the whole configuration.
  bad.labels = {"ok", "[z-a]"};
  MetadataServer md(GCEItems());
  Outcome r = Detect(md, {}, bad);
  ASSERT_FALSE(r.got.ok());
  // Looks for the pattern inside the message instead of comparing the full text, which includes
  // RE2's own wording.
  EXPECT_NE(r.got.error().Message().find("[z-a]"), std::string::npos) << r.got.error().Message();
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::gcp

namespace quarnel::resourcedetectionprocessor::gcp {
namespace {

// Covers the choice between section, variable and default. An empty variable counts as unset, and
// a section address that differs from the default beats the variable.
TEST(GCPDetectorTest, MetadataHostFromTheEnvironment) {
  struct Case {
    std::string name, endpoint;
    std::optional<std::string> env;
    std::string want;
  };
  // Taken from a fresh Config because MetadataEndpoint compares against that same value to tell
  // whether the section chose an address.
  const std::string def = Config{}.metadata_endpoint;
  const std::vector<Case> cases = {
      {"default", def, std::nullopt, "http://169.254.169.254"},
      {"variable names the host", def, "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"empty variable", def, "", "http://169.254.169.254"},
      {"the section wins", "http://10.0.0.5", "127.0.0.1:8080", "http://10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.metadata_endpoint = c.endpoint;
    EXPECT_EQ(MetadataEndpoint(cfg,
                               [&c](const char* name) -> std::optional<std::string> {
                                 // Answers to one name alone, so reading a different variable
                                 // would fail the second case.
                                 if (std::string_view(name) != "GCE_METADATA_HOST") return std::nullopt;
                                 return c.env;
                               }),
              c.want);
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::gcp
