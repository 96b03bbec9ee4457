/*
 * Tests the target allocator client against a loopback HTTP server that plays the allocator.
 * FakeAllocator holds the answers a test sets, and AllocatorFixture owns the scrape and discovery
 * engines, the shared configuration and the manager under test. A typical test sets the answer,
 * builds the manager with Make, calls Start or Sync, then reads the outcome from the shared
 * configuration, the scrape pools and the observed log. URL classification, job list parsing,
 * hashing and the TLS mapping are tested by direct calls without a server. The retry test replaces
 * the clock, so fifteen minutes of waiting take no real time.
 */
#include "receiver/prometheusreceiver/allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "component/settings.h"
#include "config/confighttp/client_transport.h"
#include "internal/base/testing/ports.h"
#include "internal/httpserver/server.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/scrape/manager.h"
#include "internal/promengine/scrape/testing/recorder.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace promcfg = promengine::config;

// The FNV-1a start value. With no jobs nothing is mixed in, so the hash of an empty job list is
// exactly this number.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;

// A target allocator on loopback: the job list it answers and the paths it
// was asked for.
class FakeAllocator {
 public:
  FakeAllocator() {
    // The handler captures this and runs on the server's workers while the test thread changes the
    // answers, so mu_ guards the state both sides touch. Body and status are copied under the lock
    // and written after it is released, so a slow client can't block Answer or Requests.
    server_ = httpserver::Server::New(
        {.handler = nethttp::MakeHandler([this](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
           std::string body;
           int status = 200;
           {
             std::lock_guard lock(mu_);
             requests_.push_back(r.target);
             if (r.path == "/scrape_configs") {
               body = jobs_, status = status_;
             } else {
               // Any path other than the job list gets the targets, with status 200: a failure set
               // through Answer hits the job list alone and leaves target discovery working.
               body = targets_;
             }
           }
           w.Headers().Set("Content-Type", r.path == "/scrape_configs" ? "application/yaml" : "application/json");
           w.WriteHeader(status);
           (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
         }),
         .io_threads = 1,
         .workers = 2});
    // Port 0 lets the system pick a free port. It has to be read before the listener is moved into
    // Serve.
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    port_ = l->Port();
    (void)server_->Serve(std::move(*l));
  }
  // Stops the server while the mutex and answers that its handler reaches through this still
  // exist.
  ~FakeAllocator() { server_->Shutdown(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body and status change under one lock, so no request sees a new body with an old status.
  // Leaving out the status sets it back to 200, which ends an earlier failure.
  void Answer(std::string jobs, int status = 200) {
    std::lock_guard lock(mu_);
    jobs_ = std::move(jobs), status_ = status;
  }
  void Targets(std::string t) {
    std::lock_guard lock(mu_);
    targets_ = std::move(t);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  // Until a test sets something, the allocator answers validly with no jobs and no targets.
  std::string jobs_ = "{}";
  int status_ = 200;
  std::string targets_ = "[]";
  std::vector<std::string> requests_;
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
};

// The engines the manager applies to, a log observer and the shared holder.
struct AllocatorFixture {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  std::shared_ptr<promengine::scrape::testing::Recorder> recorder =
      std::make_shared<promengine::scrape::testing::Recorder>();
  // Must stay below recorder, which its initialiser uses: members are initialised in the order
  // they are declared.
  promengine::scrape::Manager scrape{{.discovery_reload_interval = 50ms}, recorder};
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::unique_ptr<promengine::discovery::Manager> discovery;
  std::shared_ptr<SharedPromConfig> holder;
  // Declared last and so destroyed first, as Start gives it plain pointers to the engines above.
  std::unique_ptr<TargetAllocatorManager> manager;

  AllocatorFixture() {
    set.telemetry.logger = Logger(logs);
    // The cancellable context has to replace the background one before discovery is built from
    // ctx; otherwise cancel in the destructor would not reach discovery.
    auto [c, stop] = Context::Background().WithCancel();
    ctx = c, cancel = stop;
    auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
    discovery = std::make_unique<promengine::discovery::Manager>(
        ctx, promengine::discovery::Manager::Options{.http = promengine::discovery::RoundTripperFetcher(transport)});
  }
  ~AllocatorFixture() {
    // The order matters: the synchronisation task applies jobs to both engines, so it ends before
    // scrape stops and the discovery context is cancelled. Tests may have called Shutdown already,
    // so it must accept a second call. The manager is null if Make was never called.
    if (manager) manager->Shutdown();
    scrape.Stop();
    cancel();
  }
  TargetAllocatorManager& Make(std::optional<TargetAllocatorConfig> ta, std::vector<promcfg::ScrapeConfig> initial = {},
                               AllocatorClock clock = {}) {
    // The initial jobs go in twice: into the shared configuration, as the state before Start, and
    // to the manager, which puts them ahead of the allocated jobs at each change.
    promcfg::Config cfg;
    cfg.scrape_configs = initial;
    holder = std::make_shared<SharedPromConfig>(cfg);
    manager = std::make_unique<TargetAllocatorManager>(set, std::move(ta), holder, initial, std::move(clock));
    return *manager;
  }
  static TargetAllocatorConfig TA(const std::string& endpoint) {
    TargetAllocatorConfig c = TargetAllocatorConfig::Default();
    c.client.endpoint = endpoint;
    // An hour keeps the ticker from firing during a test, so the only synchronisations are the one
    // in Start and the test's own Sync calls. The periodic test shortens it.
    c.interval = 1h;
    c.collector_id = "col-1";
    return c;
  }
  // Reads the shared configuration rather than the engines. The order counts in comparisons:
  // configured jobs first, then the allocated ones by name.
  std::vector<std::string> Jobs() const {
    std::vector<std::string> out;
    for (const promcfg::ScrapeConfig& j : holder->Get().scrape_configs) out.push_back(j.job_name);
    return out;
  }
  // Counts added jobs, not synchronisations: applying a list of two jobs raises it by more than
  // one. An unchanged count means nothing was applied.
  size_t Applied() const { return logs->WithMessage("Scrape job added").size(); }
};

// The job is built directly and not parsed, so no global defaults are filled in and the interval,
// timeout and protocols have to be set here.
promcfg::ScrapeConfig Job(std::string name) {
  promcfg::ScrapeConfig j;
  j.job_name = std::move(name);
  j.scrape_interval = 1min;
  j.scrape_timeout = 10s;
  j.scrape_protocols = promcfg::GlobalConfig{}.scrape_protocols;
  j.fallback_scrape_protocol = "PrometheusText0.0.4";
  return j;
}

TEST(TargetAllocator, PlainHTTPOffLoopbackDecision) {
  struct Case {
    std::string_view endpoint;
    bool warn;
  };
  const Case cases[] = {
      {"http://ta.example:80", true},
      {"HTTP://ta.example", true},
      {"http://10.0.0.1:8080/path", true},
      {"http://127.example.com", true},  // a name, not a loopback address
      {"http://127.0.0.1.example", true},
      {"http://user@127.0.0.1:80@ta.example/", true},
      {"http://[2001:db8::1]:80", true},
      {"http://[::ffff:10.0.0.1]", true},
      {"http://", true},
      {"https://ta.example", false},
      {"http://localhost:8080", false},
      {"http://LocalHost.:8080", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.255.3.4", false},
      {"http://[::1]:80", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://[::ffff:127.0.0.1]:9", false},
      {"http://user:pw@localhost/x", false},
      {"ta.example:80", false},  // no scheme: not a URL the client takes as plain HTTP
  };
  for (const Case& c : cases) EXPECT_EQ(PlainHTTPOffLoopback(c.endpoint), c.warn) << c.endpoint;
}

TEST(TargetAllocator, JobListParsingAndHash) {
  promcfg::GlobalConfig global;
  global.scrape_interval = 7s;
  global.scrape_timeout = 5s;
  // Shard "3" turns "h-$(SHARD):1" into "h-3:1". Job b sets no interval, so the 7s checked below
  // can only come from the global settings.
  Result<std::map<std::string, promcfg::ScrapeConfig>> a = ParseJobList(
      "b: {metrics_path: /m}\na: {static_configs: [{targets: ['h-$(SHARD):1']}]}\n", "3", global);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at("a").static_configs.at(0).targets.at(0).Get("__address__"), "h-3:1");
  EXPECT_EQ(a->at("b").scrape_interval, 7s);  // the global settings fill in
  // The same jobs in the other order, with the shard already written out. The hashes must match,
  // because the hash is taken over the parsed jobs in name order and not over the text received.
  Result<std::map<std::string, promcfg::ScrapeConfig>> b = ParseJobList(
      "a: {static_configs: [{targets: ['h-3:1']}]}\nb: {metrics_path: /m}\n", "0", global);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*HashJobList(*a), *HashJobList(*b));
  (*b)["b"].metrics_path = "/other";
  EXPECT_NE(*HashJobList(*a), *HashJobList(*b));
  EXPECT_EQ(*HashJobList({}), kFnvOffsetBasis);
  EXPECT_TRUE(ParseJobList("{}", "0", global)->empty());
  // Three ways to fail: a sequence where a map is needed, a duration that can't be read, and
  // broken YAML. An empty map, by contrast, is a valid list.
  EXPECT_FALSE(ParseJobList("- a\n- b\n", "0", global).ok());
  EXPECT_FALSE(ParseJobList("a: {scrape_interval: often}", "0", global).ok());
  EXPECT_FALSE(ParseJobList("{{{", "0", global).ok());
}

TEST(TargetAllocator, WithoutSectionAppliesConfiguredJobsOnly) {
  AllocatorFixture f;
  TargetAllocatorManager& m = f.Make(std::nullopt, {Job("own")});
  // An Error is true when it holds a failure, so ASSERT_FALSE means Start succeeded. The tests
  // pass no host.
  ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
  EXPECT_EQ(f.scrape.ScrapePools(), std::vector<std::string>{"own"});
  EXPECT_EQ(f.Applied(), 1u);
  m.Shutdown();
  EXPECT_TRUE(f.logs->WithMessage("Starting target allocator discovery").empty());
}

TEST(TargetAllocator, AllocatedJobsGetTheAllocatorsDiscovery) {
  FakeAllocator ta;
  // The space in "my job" tests the escaping in the discovery URL, and its static target must give
  // way to the allocator's discovery. The empty job "plain" shows what is filled in when a job
  // says nothing.
  ta.Answer(R"(
"my job":
  fallback_scrape_protocol: OpenMetricsText1.0.0
  static_configs: [{targets: ["elsewhere:1"]}]
  authorization: {credentials_file: /etc/secret-token}
  tls_config: {cert_file: /etc/c.pem, key_file: /etc/k.pem}
plain: {}
)");
  AllocatorFixture f;
  TargetAllocatorManager& m = f.Make(AllocatorFixture::TA(ta.Endpoint()), {Job("own")});
  ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
  EXPECT_EQ(f.Jobs(), (std::vector<std::string>{"own", "my job", "plain"}));
  promcfg::Config cfg = f.holder->Get();
  const promcfg::ScrapeConfig& mine = cfg.scrape_configs[1];
  EXPECT_TRUE(mine.static_configs.empty());
  ASSERT_EQ(mine.http_sd_configs.size(), 1u);
  // The job name is escaped in query style, so the space becomes "+" and not "%20".
  EXPECT_EQ(mine.http_sd_configs[0].url, ta.Endpoint() + "/jobs/my+job/targets?collector_id=col-1");
  EXPECT_EQ(mine.http_sd_configs[0].refresh_interval, 30s);
  EXPECT_FALSE(mine.http_sd_configs[0].http_client.follow_redirects);
  // A fallback protocol named by the job is kept; the job without one gets the text format.
  EXPECT_EQ(mine.fallback_scrape_protocol, "OpenMetricsText1.0.0");
  EXPECT_EQ(cfg.scrape_configs[2].fallback_scrape_protocol, "PrometheusText0.0.4");
  // Local credential files are not handed to jobs the allocator points.
  EXPECT_FALSE(mine.http_client.authorization);
  EXPECT_EQ(mine.http_client.tls_config.cert_file, "");
  EXPECT_EQ(mine.http_client.tls_config.key_file, "");
  auto dropped = f.logs->WithMessage(
      "Dropped the local credential files of a target allocator job: set http_scrape_config to give allocated jobs "
      "credentials");
  // One warning for each affected job, naming all its files in a single field; "plain" has no
  // files and causes none.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Find("job")->AsString(), "my job");
  EXPECT_EQ(dropped[0].Find("files")->AsString(),
            "credentials_file /etc/secret-token, cert_file /etc/c.pem, key_file /etc/k.pem");
  EXPECT_EQ(f.scrape.ScrapePools().size(), 3u);
}

TEST(TargetAllocator, HTTPScrapeConfigReplacesEachJobsClient) {
  FakeAllocator ta;
  ta.Answer("a: {tls_config: {cert_file: /etc/c.pem, key_file: /etc/k.pem}}\n");
  AllocatorFixture f;
  TargetAllocatorConfig c = AllocatorFixture::TA(ta.Endpoint());
  // The optional must hold a value before the next line reaches into it.
  c.http_scrape_config = PromHTTPClientConfig{};
  c.http_scrape_config->client.basic_auth = promcfg::BasicAuth{.username = "u", .password = promcfg::Secret("p")};
  TargetAllocatorManager& m = f.Make(c);
  ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
  promcfg::ScrapeConfig job = f.holder->Get().scrape_configs.at(0);
  ASSERT_TRUE(job.http_client.basic_auth);
  EXPECT_EQ(job.http_client.basic_auth->password.Value(), "p");
  // The certificate went because the whole client was replaced, not through the dropping of
  // credential files, hence no warning below.
  EXPECT_EQ(job.http_client.tls_config.cert_file, "");
  EXPECT_TRUE(f.logs
                  ->WithMessage("Dropped the local credential files of a target allocator job: set "
                                "http_scrape_config to give allocated jobs credentials")
                  .empty());
}

TEST(TargetAllocator, ChangingListsBadAnswersAndUnchangedHashes) {
  FakeAllocator ta;
  ta.Answer("a: {}\n");
  AllocatorFixture f;
  TargetAllocatorManager& m = f.Make(AllocatorFixture::TA(ta.Endpoint()), {Job("own")});
  ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
  const size_t after_start = f.Applied();
  // Start has applied this list already, but last_hash 0 differs from its hash, so Sync applies it
  // again and returns the hash the later calls compare with.
  Result<uint64_t> h1 = m.Sync(Context::Background(), 0);
  ASSERT_TRUE(h1.ok());
  const size_t applied = f.Applied();
  EXPECT_GT(applied, after_start);
  // The same list again changes nothing.
  Result<uint64_t> same = m.Sync(Context::Background(), *h1);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *h1);
  EXPECT_EQ(f.Applied(), applied);
  struct Bad {
    std::string name, body;
    int status;
    std::string err;
  };
  // The 500 answer carries a valid list with a new job b, so only the status can cause its
  // rejection. The huge body is valid YAML too: 19 bytes before and 2 after the 16777216 filler
  // bytes put it 21 over the limit. For garbage just the failure is checked, not the parser's
  // text.
  const Bad bad[] = {
      {"server error", "a: {}\nb: {}\n", 500, "with status 500"},
      {"not found page", "<html>not found</html>", 404, "with status 404"},
      {"garbage", "{{{ not yaml", 200, ""},
      {"huge", "x: {metrics_path: /" + std::string(kMaxJobListBytes, 'a') + "}\n", 200, "read limit exceeded"},
  };
  for (const Bad& b : bad) {
    ta.Answer(b.body, b.status);
    Result<uint64_t> h = m.Sync(Context::Background(), *h1);
    ASSERT_FALSE(h.ok()) << b.name;
    if (!b.err.empty()) {
      EXPECT_THAT(h.error().Message(), HasSubstr(b.err)) << b.name;
    }
    EXPECT_EQ(f.Jobs(), (std::vector<std::string>{"own", "a"})) << b.name;
    EXPECT_EQ(f.logs->WithMessage("Failed to retrieve job list").empty(), false);
  }
  // A changed list is applied once; an empty one leaves the configured jobs.
  ta.Answer("b: {}\nc: {}\n");
  // The failed calls gave no hash, so h1 is still the last good one to compare with.
  Result<uint64_t> h2 = m.Sync(Context::Background(), *h1);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(f.Jobs(), (std::vector<std::string>{"own", "b", "c"}));
  ta.Answer("{}");
  Result<uint64_t> h3 = m.Sync(Context::Background(), *h2);
  ASSERT_TRUE(h3.ok());
  // An empty list is a valid answer, unlike a failed one: it removes the allocated jobs and leaves
  // the configured ones.
  EXPECT_EQ(*h3, kFnvOffsetBasis);
  EXPECT_EQ(f.Jobs(), std::vector<std::string>{"own"});
}

TEST(TargetAllocator, ShardFromTheEnvironment) {
  FakeAllocator ta;
  ta.Answer("a: {metrics_path: /shard-$(SHARD)}\n");
  // The cast gives both list elements the type const char*; a bare nullptr has its own type and
  // the list would not compile. Null stands for an unset variable, where the shard is "0".
  for (const char* shard : {static_cast<const char*>(nullptr), "3"}) {
    if (shard != nullptr) {
      ::setenv("SHARD", shard, 1);
    } else {
      ::unsetenv("SHARD");
    }
    // A new fixture each round, made after the environment is set, so no configuration from the
    // round before can satisfy the check.
    AllocatorFixture f;
    TargetAllocatorManager& m = f.Make(AllocatorFixture::TA(ta.Endpoint()));
    ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
    EXPECT_EQ(f.holder->Get().scrape_configs.at(0).metrics_path, std::string("/shard-") + (shard ? shard : "0"));
  }
  ::unsetenv("SHARD");
}

TEST(TargetAllocator, TLSAndProxySettingsOfTheDiscovery) {
  struct Case {
    std::string name, min_version, max_version, ca_pem, key_pem, proxy, err;
    std::string want_min{}, want_max{};
  };
  // "1.2" becomes "TLS12", and an empty version stays empty. Error cases leave out the wanted
  // values, as the loop goes on to the next case once the message matches.
  const Case cases[] = {
      {"1.2", "1.2", "", "", "", "", "", "TLS12"},
      {"1.0 to 1.3", "1.0", "1.3", "", "", "", "", "TLS10", "TLS13"},
      {"1.4", "1.4", "", "", "", "", "unsupported TLS version: 1.4"},
      {"max 2", "", "2", "", "", "", "unsupported TLS version: 2"},
      {"bad CA", "", "", "not base64!", "", "", "failed to decode CA: illegal base64 data"},
      {"bad key", "", "", "", "@@@@", "", "failed to decode Key: illegal base64 data"},
      {"bad proxy", "", "", "", "", "proxy:3128", "invalid proxy URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetAllocatorConfig ta = AllocatorFixture::TA("http://127.0.0.1:1");
    ta.client.tls.config.min_version = c.min_version;
    ta.client.tls.config.max_version = c.max_version;
    ta.client.tls.config.ca_pem = configopaque::String(c.ca_pem);
    ta.client.tls.config.key_pem = configopaque::String(c.key_pem);
    ta.client.proxy_url = c.proxy;
    promcfg::HTTPClientConfig hc;
    Error err = ConfigureSDHTTPClientConfigFromTA(ta, hc);
    if (!c.err.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(hc.tls_config.min_version, c.want_min);
    EXPECT_EQ(hc.tls_config.max_version, c.want_max);
  }
  TargetAllocatorConfig ta = AllocatorFixture::TA("http://127.0.0.1:1");
  ta.client.tls.server_name = "ta.example";
  ta.client.tls.insecure_skip_verify = true;
  ta.client.tls.config.ca_file = "/etc/ca.pem";
  ta.client.tls.config.ca_pem = configopaque::String("Q0EgVEVYVA==");   // "CA TEXT"
  ta.client.tls.config.cert_pem = configopaque::String("Q0VSVA==");     // "CERT"
  ta.client.tls.config.key_pem = configopaque::String("S0VZIFRFWFQ=");  // "KEY TEXT"
  ta.client.proxy_url = "http://proxy:3128";
  promcfg::HTTPClientConfig hc;
  // Both values are set beforehand to show they don't survive: the TLS settings are replaced as a
  // whole, and following redirects is switched off even where it was on.
  hc.tls_config.ca_file = "/replaced/whole";
  hc.follow_redirects = true;
  ASSERT_FALSE(ConfigureSDHTTPClientConfigFromTA(ta, hc));
  EXPECT_FALSE(hc.follow_redirects);
  EXPECT_EQ(hc.tls_config.server_name, "ta.example");
  EXPECT_TRUE(hc.tls_config.insecure_skip_verify);
  // The CA file and the decoded CA text are both carried over; the function doesn't choose between
  // them.
  EXPECT_EQ(hc.tls_config.ca_file, "/etc/ca.pem");
  EXPECT_EQ(hc.tls_config.ca, "CA TEXT");
  EXPECT_EQ(hc.tls_config.cert, "CERT");
  EXPECT_EQ(hc.tls_config.key.Value(), "KEY TEXT");
  EXPECT_EQ(hc.proxy_url, "http://proxy:3128");
}

TEST(TargetAllocator, RefusedAtStartRetriesEverySecondUntilFifteenMinutes) {
  // A fake clock: each wait advances it.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  AllocatorClock clock{.now = [now] { return *now; },
                       .sleep =
                           [now, waits](const Context&, std::chrono::nanoseconds d) {
                             waits->push_back(d);
                             *now += d;
                             // True reports a completed wait, so only the time limit can end the
                             // retries.
                             return true;
                           }};
  AllocatorFixture f;
  // Nothing listens on the free port, so each attempt is refused at once.
  TargetAllocatorManager& m = f.Make(
      AllocatorFixture::TA("http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort())), {}, clock);
  Error err = m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("connection refused"));
  ASSERT_FALSE(waits->empty());
  for (auto w : *waits) {
    EXPECT_EQ(w, 1s);
  }
  // Only the waits move the clock, so the count is exact: 15 minutes are 900 seconds, at 1 s a
  // wait. Growing waits would give fewer.
  EXPECT_EQ(waits->size(), 900u);
}

TEST(TargetAllocator, StartEndsWithItsContext) {
  FakeAllocator ta;
  ta.Answer("", 503);
  AllocatorFixture f;
  TargetAllocatorManager& m = f.Make(AllocatorFixture::TA(ta.Endpoint()));
  // Long enough for the first answer on a loaded machine (retries are a
  // second apart): Start ends with that answer's error once the context ends.
  auto [ctx, cancel] = Context::Background().WithTimeout(2500ms);
  Error err = m.Start(ctx, nullptr, &f.scrape, f.discovery.get());
  ASSERT_TRUE(err);
  // The caller gets the allocator's last answer, which says more than a plain timeout would.
  EXPECT_THAT(err.Message(), HasSubstr("with status 503"));
  EXPECT_GE(ta.Requests().size(), 1u);
}

TEST(TargetAllocator, PeriodicSyncFollowsTheList) {
  FakeAllocator ta;
  ta.Answer("a: {}\n");
  AllocatorFixture f;
  TargetAllocatorConfig c = AllocatorFixture::TA(ta.Endpoint());
  c.interval = 50ms;
  TargetAllocatorManager& m = f.Make(c);
  ASSERT_FALSE(m.Start(Context::Background(), nullptr, &f.scrape, f.discovery.get()));
  ta.Answer("b: {}\n");
  // Polls for up to 100 x 20 ms, about 2 s, and leaves as soon as the new list shows, since the
  // moment of the next synchronisation isn't fixed.
  for (int i = 0; i < 100 && f.Jobs() != std::vector<std::string>{"b"}; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Jobs(), std::vector<std::string>{"b"});
  ta.Answer("", 500);
  // About four intervals of 50 ms, enough for failing synchronisations to have run before the jobs
  // are compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.Jobs(), std::vector<std::string>{"b"});  // the last jobs stay
  // Shutdown waits for the task to end, so the log can be counted right after it.
  m.Shutdown();
  EXPECT_EQ(f.logs->WithMessage("Stopping target allocator").size(), 1u);
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
