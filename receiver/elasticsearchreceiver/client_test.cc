#include "receiver/elasticsearchreceiver/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <thread>

#include "internal/base/base64.h"
#include "internal/base/testing/resident_peak.h"
#include "receiver/elasticsearchreceiver/fixture_test.h"

namespace quarnel::elasticsearchreceiver {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;

Config ConfigFor(std::string endpoint) {
  Config cfg;
  cfg.client.endpoint = std::move(endpoint);
  return cfg;
}

std::unique_ptr<DefaultElasticsearchClient> MustClient(const Config& cfg, Logger logger = Logger()) {
  component::TelemetrySettings set;
  set.logger = std::move(logger);
  Result<std::unique_ptr<DefaultElasticsearchClient>> c = NewElasticsearchClient(
      Context::Background(), Context::Background(), nullptr, set, cfg);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Runs fn in a child process whose address space may grow by only `room`
// bytes past its size at the start: fn's exit code, or -1 when a signal
// ended the child (std::bad_alloc thrown out of fn ends it so).
int RunWithAddressSpaceRoom(size_t room, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ifstream in("/proc/self/status");
    long vm_kb = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
    }
    const rlim_t cap = static_cast<rlim_t>(vm_kb) * 1024 + room;
    const rlimit lim{cap, cap};
    if (vm_kb < 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kNodeMetrics =
    "breaker,indices,process,jvm,thread_pool,transport,http,fs,ingest,indices,adaptive_selection,discovery,script,os";
const std::string kIndexMetrics =
    "store,docs,indexing,get,search,merge,refresh,flush,warmer,query_cache,fielddata,translog";

// Every operation's path, under endpoints with and without a path; the
// root document comes first, read when the client is made.
TEST(ElasticsearchClientTest, RequestPaths) {
  const struct {
    std::string prefix;  // the endpoint's path
    std::string sent;    // what the requests' paths begin with
  } endpoints[] = {{"", "/"}, {"/es/", "/es/"}, {"/es", "/"}};
  for (const auto& e : endpoints) {
    SCOPED_TRACE("endpoint path " + e.prefix);
    FakeNode node("8", e.prefix);
    std::unique_ptr<DefaultElasticsearchClient> c = MustClient(ConfigFor(node.Endpoint()));
    ASSERT_NE(c, nullptr);
    const Context ctx = Context::Background();
    EXPECT_TRUE(c->Nodes(ctx, {}).ok());
    EXPECT_TRUE(c->Nodes(ctx, {"es-hot-1", "es-hot-2"}).ok());
    EXPECT_TRUE(c->NodeStats(ctx, {}).ok());
    EXPECT_TRUE(c->ClusterHealth(ctx).ok());
    EXPECT_TRUE(c->ClusterStats(ctx, {"_local"}).ok());
    EXPECT_TRUE(c->IndexStats(ctx, {"logs-a", ".kibana"}).ok());
    EXPECT_TRUE(c->IndexStats(ctx, {}).ok());
    EXPECT_TRUE(c->MasterNode(ctx).ok());
    const std::string root = e.prefix.empty() ? "/" : e.prefix;  // the endpoint itself
    const std::vector<std::string> want = {
        root,
        e.sent + "_nodes/_all/",
        e.sent + "_nodes/es-hot-1,es-hot-2/",
        e.sent + "_nodes/_all/stats/" + kNodeMetrics + ",indexing_pressure/" + kIndexMetrics,
        e.sent + "_cluster/health",
        e.sent + "_cluster/stats/nodes/_local",
        e.sent + "logs-a,.kibana/_stats/_all",
        e.sent + "_all/_stats/_all",
        e.sent + "_cluster/state/master_node",
    };
    EXPECT_EQ(node.Paths(), want);
    for (const auto& r : node.Requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header.Get("Accept"), "application/vnd.elasticsearch+json; compatible-with=8");
    }
  }
}

// indexing_pressure is asked for from 7.9 on; an unreadable root document
// leaves it out until a later read gives the version.
TEST(ElasticsearchClientTest, NodeStatisticsFollowTheVersion) {
  const struct {
    std::string shape;
    bool pressure;
  } cases[] = {{"7.8", false}, {"7.13", true}, {"8", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.shape);
    FakeNode node(tc.shape);
    std::unique_ptr<DefaultElasticsearchClient> c = MustClient(ConfigFor(node.Endpoint()));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->NodeStats(Context::Background(), {"_all"}).ok());
    const std::string path = node.Paths().back();
    EXPECT_EQ(path.find("indexing_pressure") != std::string::npos, tc.pressure) << path;
  }
  FakeNode node("8");
  node.Override("/", {.status = 503, .body = "starting"});
  std::unique_ptr<DefaultElasticsearchClient> c = MustClient(ConfigFor(node.Endpoint()));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Version().has_value());
  ASSERT_TRUE(c->NodeStats(Context::Background(), {"_all"}).ok());
  EXPECT_EQ(node.Paths().back().find("indexing_pressure"), std::string::npos);
  node.ClearOverrides();
  ASSERT_TRUE(c->ClusterMetadata(Context::Background()).ok());
  ASSERT_TRUE(c->NodeStats(Context::Background(), {"_all"}).ok());
  EXPECT_NE(node.Paths().back().find("indexing_pressure"), std::string::npos);
}

TEST(ElasticsearchClientTest, BasicCredentials) {
  const struct {
    std::string user, password;
    bool sent;
  } cases[] = {{"monitor", "s3cr:t", true}, {"monitor", "", false}, {"", "s3cr:t", false}, {"", "", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user + "/" + tc.password);
    FakeNode node("8");
    Config cfg = ConfigFor(node.Endpoint());
    cfg.username = tc.user;
    cfg.password = configopaque::String(tc.password);
    std::unique_ptr<DefaultElasticsearchClient> c = MustClient(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->ClusterHealth(Context::Background()).ok());
    ASSERT_EQ(node.Requests().size(), 2u);  // the root document, then the health
    for (const auto& r : node.Requests()) {
      EXPECT_EQ(r.header.Get("Authorization"), tc.sent ? "Basic " + Base64Encode(tc.user + ":" + tc.password) : "");
    }
  }
}

TEST(ElasticsearchClientTest, FailedAnswers) {
  const std::string long_body(6000, 'x');
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":"missing authentication credentials"})", "status 401, unauthenticated"},
      {403, R"({"error":"action is unauthorized"})", "status 403, unauthorized"},
      {500, long_body, "got non 200 status code 500"},
      {404, "", "got non 200 status code 404"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    FakeNode node("8");
    node.Override("/_cluster/health", {.status = tc.status, .body = tc.body});
    auto core = std::make_shared<ObserverCore>();
    std::unique_ptr<DefaultElasticsearchClient> c = MustClient(ConfigFor(node.Endpoint()), Logger(core));
    ASSERT_NE(c, nullptr);
    Result<model::ClusterHealth> h = c->ClusterHealth(Context::Background());
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), tc.want);
    auto logged = core->WithMessage("Failed to make request to Elasticsearch");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, Level::Debug);
    EXPECT_EQ(logged[0].Find("path")->AsString(), "_cluster/health");
    EXPECT_EQ(logged[0].Find("status_code")->AsInt(), tc.status);
    EXPECT_EQ(logged[0].Find("body")->AsString(), tc.body.substr(0, kLoggedBodyBytes));
    EXPECT_EQ(logged[0].Find("body_read_error"), nullptr);
  }
}

TEST(ElasticsearchClientTest, BodiesOverTheLimitAndBadJSON) {
  FakeNode node("8");
  std::unique_ptr<DefaultElasticsearchClient> c = MustClient(ConfigFor(node.Endpoint()));
  ASSERT_NE(c, nullptr);
  c->SetMaxBodyBytes(1 << 16);
  node.Override("/_cluster/health", {.status = 200, .body = std::string((1 << 16) + 1, ' ')});
  Result<model::ClusterHealth> h = c->ClusterHealth(Context::Background());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "response body larger than 65536 bytes");
  node.Override("/_cluster/health", {.status = 200, .body = std::string(1 << 16, ' ')});
  h = c->ClusterHealth(Context::Background());
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().Message().find("invalid cluster health response"), std::string::npos) << h.error().Message();
  node.Override("/_cluster/health", {.status = 200, .body = R"({"status": 3})"});
  h = c->ClusterHealth(Context::Background());
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().Message().find("at \"status\""), std::string::npos) << h.error().Message();
}

// A 1 GiB body, made as the server sends it: the read stops at the cap with
// its error, the memory grows by the cap's order and not the body's, and the
// same client reads the next answer.
TEST(ElasticsearchClientTest, AGibibyteBodyStopsAtTheCap) {
  constexpr size_t kGiB = size_t{1} << 30;
  const std::string over = "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
  const int64_t capped = memtest::CappedReadGrowthBound(kMaxBodyBytes);
  const struct {
    std::string name;
    confighttp::testing::Reply reply;
    std::string want;
    int64_t growth;  // the resident peak's rise allowed
  } cases[] = {
      {"200, Content-Length", {.body = "{", .padding = kGiB}, over, capped},
      {"200, chunked", {.body = "{", .padding = kGiB, .chunked = true}, over, capped},
      // Of an error page only what is logged is read.
      {"500, chunked",
       {.status = 500, .body = "{", .padding = kGiB, .chunked = true},
       "got non 200 status code 500",
       int64_t{32} << 20},
  };
  FakeNode node("8");
  Config cfg = ConfigFor(node.Endpoint());
  // Reading 256 MiB takes seconds under the sanitizers on a loaded machine:
  // the default 10 s would end it before the cap does.
  cfg.client.timeout = std::chrono::seconds(60);
  std::unique_ptr<DefaultElasticsearchClient> c = MustClient(cfg);
  ASSERT_NE(c, nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node.Override("/_cluster/health", tc.reply);
    memtest::ResidentPeak peak;
    ASSERT_TRUE(peak.ok());
    Result<model::ClusterHealth> h = c->ClusterHealth(Context::Background());
    const int64_t growth = peak.Growth();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), tc.want);
    EXPECT_LT(growth, tc.growth) << "resident peak grew by " << (growth >> 20) << " MiB";
    node.ClearOverrides();
    h = c->ClusterHealth(Context::Background());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->number_of_nodes, 2172);  // testdata/8/health.json
  }
}

// A redirect is followed; the credentials go along only to the same host.
TEST(ElasticsearchClientTest, RedirectsKeepCredentialsAtHome) {
  confighttp::testing::TestServer other;
  FakeNode node("8");
  Config cfg = ConfigFor(node.Endpoint());
  cfg.username = "monitor";
  cfg.password = "pw";
  std::unique_ptr<DefaultElasticsearchClient> c = MustClient(cfg);
  ASSERT_NE(c, nullptr);
  node.Override("/_cluster/health", {.status = 307, .headers = {{"Location", "/_cluster/health/moved"}}});
  node.Override("/_cluster/health/moved", {.status = 302, .headers = {{"Location", other.URL("/elsewhere")}}});
  Result<std::string> body = c->DoRequest(Context::Background(), "_cluster/health");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  std::vector<confighttp::testing::Recorded> home = node.Requests();
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home[2].target, "/_cluster/health/moved");
  EXPECT_EQ(home[2].header.Get("Authorization"), "Basic " + Base64Encode("monitor:pw"));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].target, "/elsewhere");
  EXPECT_FALSE(other.Requests()[0].header.Has("Authorization"));
}

// Credentials over plain HTTP to another machine are worth a warning at
// start; over TLS or on loopback they are not.
TEST(ElasticsearchClientTest, WarnsOfCredentialsInTheClear) {
  const struct {
    std::string endpoint;
    bool warned;
  } cases[] = {{"http://192.0.2.1:9", true}, {"https://192.0.2.1:9", false}, {"http://127.0.0.1:9", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    Config cfg = ConfigFor(tc.endpoint);
    cfg.username = "monitor";
    cfg.password = "pw";
    cfg.client.timeout = 50ms;
    auto core = std::make_shared<ObserverCore>();
    // Ended before the client is made: its first read of the root document
    // fails at once, so no test sends anything to a host off the machine.
    auto [ended, cancel] = Context::Background().WithCancel();
    cancel();
    component::TelemetrySettings set;
    set.logger = Logger(core);
    Result<std::unique_ptr<DefaultElasticsearchClient>> c = NewElasticsearchClient(ended, ended, nullptr, set, cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto warned = core->WithMessage("Basic credentials are sent without TLS to another host");
    EXPECT_EQ(warned.size(), tc.warned ? 1u : 0u);
  }
}

// Memory refused while an answer is read fails that request with an error;
// the process goes on. The index statistics declare 128 MiB (within the
// body cap) and the client may take only 48 MiB more.
TEST(ElasticsearchClientTest, MemoryRefusedFailsTheRequestNotTheProcess) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow: no address-space cap fits";
#endif
  FakeNode node("8");
  node.Override("/_all/_stats/_all", {.status = 200, .body = "{", .padding = size_t{128} << 20});
  Config cfg;
  cfg.client.endpoint = node.Endpoint();
  // The client is made in the child: its transport's threads do not cross a fork.
  const int code = RunWithAddressSpaceRoom(size_t{48} << 20, [&] {
    Result<std::unique_ptr<DefaultElasticsearchClient>> c = NewElasticsearchClient(
        Context::Background(), Context::Background(), nullptr, component::TelemetrySettings{}, cfg);
    if (!c.ok()) return 3;
    Result<model::IndexStats> s = (*c)->IndexStats(Context::Background(), {});
    if (s.ok()) return 1;
    if (s.error().Message().find("out of memory") != std::string::npos) return 0;
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 2;
  });
  EXPECT_EQ(code, 0) << "1: read in full, 2: another error, 3: no client, -1: the process ended";
}

}  // namespace
}  // namespace quarnel::elasticsearchreceiver
