#include "internal/promengine/scrape/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "config/confighttp/client_test_server.h"
#include "internal/base/testing/tempdir.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/client.h"
#include "internal/promengine/scrape/testing/client.h"
#include "internal/promengine/scrape/testing/recorder.h"
#include "internal/promengine/scrape/testing/servers.h"

namespace quarnel::promengine::scrape {
namespace {

using namespace std::chrono_literals;
using testing::Batch;
using testing::Recorder;

// Every target answers a page naming its own URL.
std::shared_ptr<nethttp::RoundTripper> PageClient() {
  return testing::PageClient([](const std::string& url) { return "page{url=\"" + url + "\"} 1\ndrop_me 2\n"; });
}

config::Config MustLoad(const std::string& yaml) {
  Result<config::Config> cfg = config::Load(yaml);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : config::Config{};
}

config::TargetGroup Group(std::vector<std::string> addresses, std::string source = "0") {
  config::TargetGroup g{.labels = labels::Labels{{"env", "prod"}}, .source = std::move(source)};
  for (const std::string& a : addresses) g.targets.push_back(labels::Labels{{"__address__", a}});
  return g;
}

constexpr const char* kConfig = R"(
global:
  scrape_interval: 100ms
  scrape_timeout: 100ms
scrape_configs:
  - job_name: node
    relabel_configs:
      - source_labels: [__address__]
        regex: skip.*
        action: drop
)";

// Runs the manager's Run on a thread; a failed assertion that returns early
// stops and joins it, so the test reports instead of aborting.
class Running {
 public:
  Running(Manager& m, BoundedQueue<JobGroups>& ch) : m_(m), t_([&m, &ch] { EXPECT_FALSE(m.Run(ch)); }) {}
  ~Running() { Join(); }
  void Join() {
    if (!t_.joinable()) return;
    m_.Stop();
    t_.join();
  }

 private:
  Manager& m_;
  std::thread t_;
};

struct ManagerFixture {
  explicit ManagerFixture(ManagerOptions extra = {}) {
    extra.skip_offsetting = true;
    extra.discovery_reload_interval = 20ms;
    extra.client_factory = [](const config::ScrapeConfig&) { return Result(PageClient()); };
    manager = std::make_unique<Manager>(std::move(extra), recorder);
  }
  // Waits until pred holds for the committed batches.
  // Up to 10 s: a loaded machine (CI builds beside the tests) delays the
  // restarted loops' first scrapes well past their 100 ms interval.
  bool WaitFor(const std::function<bool(const std::vector<Batch>&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(recorder->Committed())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred(recorder->Committed());
  }
  static bool Scraped(const std::vector<Batch>& all, std::string_view instance) {
    for (const Batch& b : all) {
      for (const testing::Sample& s : b.samples) {
        if (s.labels.Get("instance") == instance && s.labels.Get("__name__") == "up" && s.value == 1) return true;
      }
    }
    return false;
  }
  static size_t StaleFor(const std::vector<Batch>& all, std::string_view instance) {
    size_t n = 0;
    for (const Batch& b : all) {
      for (const testing::Sample& s : b.samples) {
        n += s.labels.Get("instance") == instance && textparse::IsStaleNaN(s.value) ? 1 : 0;
      }
    }
    return n;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Manager> manager;
};

TEST(ManagerTest, TargetsFromGroupsKeptChangedAndGone) {
  ManagerFixture f;
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kConfig)));
  ASSERT_EQ(f.manager->ScrapePools(), std::vector<std::string>{"node"});
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group({"a:1", "b:2", "skip:3"})}}}));
  // Run applies its updates; push the first before it starts and let it run.
  Running run(*f.manager, ch);
  for (int i = 0; i < 1000 && f.manager->TargetsActive()["node"].size() < 2; ++i) std::this_thread::sleep_for(10ms);

  auto active = f.manager->TargetsActive()["node"];
  ASSERT_EQ(active.size(), 2u);
  auto dropped = f.manager->TargetsDropped()["node"];
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Get("__address__"), "skip:3");
  EXPECT_EQ(dropped[0].Get("env"), "prod");
  for (const auto& t : active) {
    EXPECT_EQ(t->Labels().Get("job"), "node");
    EXPECT_EQ(t->Labels().Get("env"), "prod");
    EXPECT_EQ(t->Interval(), 100ms);
  }
  ASSERT_TRUE(f.WaitFor(
      [](const auto& all) { return ManagerFixture::Scraped(all, "a:1") && ManagerFixture::Scraped(all, "b:2"); }));
  std::shared_ptr<Target> a = active[0]->Labels().Get("instance") == "a:1" ? active[0] : active[1];

  // a stays (same object, its status kept), b goes, c comes.
  ASSERT_TRUE(ch.Push({{"node", {Group({"a:1", "c:3"})}}}));
  for (int i = 0; i < 1000 && f.manager->TargetsActive()["node"].size() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.WaitFor([](const auto& all) { return ManagerFixture::Scraped(all, "c:3"); }));
  active = f.manager->TargetsActive()["node"];
  ASSERT_EQ(active.size(), 2u);
  EXPECT_TRUE(active[0] == a || active[1] == a);
  EXPECT_EQ(a->Status().health, Health::Up);
  // b's page series, its drop_me and its five report series.
  EXPECT_EQ(ManagerFixture::StaleFor(f.recorder->Committed(), "b:2"), 7u);
  EXPECT_EQ(ManagerFixture::StaleFor(f.recorder->Committed(), "a:1"), 0u);

  run.Join();
  EXPECT_TRUE(f.manager->TargetsActive().empty());
}

// A changed job restarts its loops: targets that stay keep their state,
// the new settings take effect.
TEST(ManagerTest, ReloadWithChangedJob) {
  ManagerFixture f;
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kConfig)));
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group({"a:1"})}}}));
  Running run(*f.manager, ch);
  ASSERT_TRUE(f.WaitFor([](const auto& all) { return ManagerFixture::Scraped(all, "a:1"); }));
  std::shared_ptr<Target> before = f.manager->TargetsActive()["node"].at(0);
  // Counted before the reload: the restarted loop scrapes at once and may
  // commit its stale marker before ApplyConfig returns.
  const size_t seen = f.recorder->Committed().size();

  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(std::string(kConfig) + R"(
    metric_relabel_configs:
      - source_labels: [__name__]
        regex: drop_me
        action: drop
)")));
  auto after = f.manager->TargetsActive()["node"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], before);
  // drop_me leaves the pages and, once, goes stale.
  ASSERT_TRUE(f.WaitFor([&](const std::vector<Batch>& all) {
    for (size_t i = seen; i < all.size(); ++i) {
      if (all[i].Find(R"({__name__="drop_me", env="prod", instance="a:1", job="node"})") != nullptr &&
          textparse::IsStaleNaN(all[i].Value("drop_me"))) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(f.manager->TargetsActive()["node"].at(0), before);
  run.Join();
}

TEST(ManagerTest, GoneJobAndShutdownScrape) {
  ManagerFixture f({.scrape_on_shutdown = true});
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(std::string(kConfig) + R"(
  - job_name: other
    static_configs:
      - targets: [x:1]
)")));
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group({"a:1"})}}, {"other", {Group({"x:1"})}}}));
  Running run(*f.manager, ch);
  ASSERT_TRUE(f.WaitFor(
      [](const auto& all) { return ManagerFixture::Scraped(all, "a:1") && ManagerFixture::Scraped(all, "x:1"); }));

  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kConfig)));
  EXPECT_EQ(f.manager->ScrapePools(), std::vector<std::string>{"node"});
  EXPECT_EQ(ManagerFixture::StaleFor(f.recorder->Committed(), "x:1"), 7u);

  const size_t before = f.recorder->Committed().size();
  run.Join();
  // The last scrape of a:1 on shutdown, and no stale markers for it.
  std::vector<Batch> all = f.recorder->Committed();
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all.back().Value("up"), 1);
  EXPECT_EQ(ManagerFixture::StaleFor(all, "a:1"), 0u);
}

TEST(ManagerTest, TargetLimitAndKeptDroppedTargets) {
  ManagerFixture f;
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(std::string(kConfig) + R"(
    target_limit: 1
    keep_dropped_targets: 2
)")));
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group({"a:1", "b:2", "skip:1", "skip:2", "skip:3"})}}}));
  Running run(*f.manager, ch);
  ASSERT_TRUE(f.WaitFor([](const std::vector<Batch>& all) { return all.size() >= 2; }));
  const auto active = f.manager->TargetsActive()["node"];
  ASSERT_EQ(active.size(), 2u);
  for (const auto& t : active) {
    for (int i = 0; i < 100 && t->Status().health == Health::Unknown; ++i) std::this_thread::sleep_for(10ms);
    ScrapeStatus st = t->Status();
    EXPECT_EQ(st.health, Health::Down);
    EXPECT_EQ(st.last_error.Message(), "target_limit exceeded (number of targets: 2, limit: 1)");
  }
  EXPECT_EQ(f.manager->TargetsDropped()["node"].size(), 2u);
  EXPECT_EQ(f.manager->TargetsDroppedCounts()["node"], 3u);
  run.Join();
}

size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

constexpr const char* kSecondConfig = R"(
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: node
)";

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("t" + std::to_string(i) + ":9100");
  return out;
}

// Waits (up to 60 s) until the job has n targets, each scraped; the most
// threads the process had meanwhile.
size_t WaitAllUp(Manager& m, size_t n) {
  size_t most = ThreadsNow();
  for (int i = 0; i < 6000; ++i) {
    most = std::max(most, ThreadsNow());
    const auto active = m.TargetsActive()["node"];
    if (active.size() == n &&
        std::all_of(active.begin(), active.end(), [](const auto& t) { return t->Status().health == Health::Up; })) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::max(most, ThreadsNow());
}

size_t UpTargets(Manager& m) {
  const auto active = m.TargetsActive()["node"];
  return static_cast<size_t>(
      std::count_if(active.begin(), active.end(), [](const auto& t) { return t->Status().health == Health::Up; }));
}

// Thousands of targets are scraped by the manager's few workers, not by a
// thread each.
TEST(ManagerTest, ManyTargetsRunOnAFewThreads) {
  constexpr int kTargets = 2000;
  ManagerFixture f;  // every target's first scrape at once
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kSecondConfig)));
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group(Addresses(kTargets))}}}));
  const size_t before = ThreadsNow();
  Running run(*f.manager, ch);
  const size_t most = WaitAllUp(*f.manager, kTargets);
  EXPECT_EQ(UpTargets(*f.manager), static_cast<size_t>(kTargets));
  // Run's thread, the timer and the workers.
  EXPECT_LE(most, before + 2 + kDefaultScrapeWorkers);
  run.Join();
}

std::jthread NoThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A thread that cannot be made: with none at all the manager does not run
// and says why; with a timer and one worker, that worker scrapes every
// target and the shortage is logged once.
TEST(ManagerTest, ThreadsThatCannotStartAreErrors) {
  {
    ManagerFixture f({.start_thread = NoThread});
    ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kSecondConfig)));
    BoundedQueue<JobGroups> ch(1);
    ASSERT_TRUE(ch.Push({{"node", {Group(Addresses(3))}}}));
    Error err = f.manager->Run(ch);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("cannot start scrape thread: ", 0), 0u) << err.Message();
    EXPECT_TRUE(f.manager->TargetsActive()["node"].empty());
  }
  auto logs = std::make_shared<ObserverCore>();
  std::atomic<int> allowed{2};
  ManagerFixture f({.logger = Logger(logs), .start_thread = [&](std::function<void()> fn) {
                      if (allowed.fetch_sub(1) <= 0) return NoThread(std::move(fn));
                      return std::jthread(std::move(fn));
                    }});
  ASSERT_FALSE(f.manager->ApplyConfig(MustLoad(kSecondConfig)));
  BoundedQueue<JobGroups> ch(1);
  ASSERT_TRUE(ch.Push({{"node", {Group(Addresses(50))}}}));
  Running run(*f.manager, ch);
  (void)WaitAllUp(*f.manager, 50);
  EXPECT_EQ(UpTargets(*f.manager), 50u);
  std::this_thread::sleep_for(1500ms);  // more scrapes wait for the one worker
  run.Join();
  size_t warnings = 0;
  for (const ObserverCore::Logged& l : logs->All()) {
    if (l.entry.message.find("no further one could start") == std::string::npos) continue;
    ++warnings;
    const auto* e = l.Find("error");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->AsString().rfind("cannot start scrape thread: ", 0), 0u) << e->AsString();
  }
  EXPECT_EQ(warnings, 1u);
}

// A scrape over TLS offers HTTP/2 only when the job enables it, with TLS
// settings of its own or with the defaults (the CA from the environment).
TEST(ClientTest, EnableHTTP2) {
  confighttp::testing::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    std::string yaml;
    std::string offered;
  } cases[] = {
      {"tls_config: {ca_file: " + certs.CAFile() + "}", "h2,http/1.1"},
      {"enable_http2: true\n    tls_config: {ca_file: " + certs.CAFile() + "}", "h2,http/1.1"},
      {"enable_http2: false\n    tls_config: {ca_file: " + certs.CAFile() + "}", "http/1.1"},
      {"enable_http2: false", "http/1.1"},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("SSL_CERT_FILE", certs.CAFile().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    confighttp::testing::TestServer server({.tls = certs.ServerContext(), .handler = [](const auto&) {
                                              return confighttp::testing::Reply{
                                                  .headers = {{"Content-Type", "text/plain; version=0.0.4"}},
                                                  .body = "up_here 1\n"};
                                            }});
    config::Config cfg = MustLoad("scrape_configs:\n  - job_name: j\n    " + c.yaml + "\n");
    ASSERT_EQ(cfg.scrape_configs.size(), 1u);
    Result<std::shared_ptr<nethttp::RoundTripper>> client = NewClient(cfg.scrape_configs[0].http_client);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto recorder = std::make_shared<testing::Recorder>();
    auto target = std::make_shared<Target>(labels::Labels{{"job", "j"}, {"instance", "i"}}, labels::Labels{},
                                           server.URL("/metrics"), 15s, 5s);
    Loop loop(target, {.client = *client,
                       .appendable = recorder,
                       .job = std::make_shared<config::ScrapeConfig>(cfg.scrape_configs[0])});
    ScrapeResult r = loop.ScrapeOnce(std::chrono::system_clock::now());
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(recorder->Batches().back().Value("up_here"), 1);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].alpn_offered, c.offered);
  }
  if (saved != nullptr) ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  if (saved == nullptr) ::unsetenv("SSL_CERT_FILE");
}

// Sends req through the client of a job with the settings in yaml; the
// answer's status, 0 when there is none.
int GetWithJobClient(const std::string& yaml, nethttp::Request& req) {
  config::Config cfg = MustLoad("scrape_configs:\n  - job_name: j\n    " + yaml + "\n");
  if (cfg.scrape_configs.size() != 1) return 0;
  Result<std::shared_ptr<nethttp::RoundTripper>> client = NewClient(cfg.scrape_configs[0].http_client);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  if (!client.ok()) return 0;
  Result<std::unique_ptr<nethttp::Response>> resp = (*client)->RoundTrip(req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  if (!resp.ok()) return 0;
  (void)(*resp)->body->Close();  // the answer's body is not needed
  return (*resp)->status_code;
}

// The job's client: authentication and headers on every request.
TEST(ClientTest, AuthenticationAndHeaders) {
  fstest::TempDir dir("scrape-client");
  const std::string token = dir.Path() + "/token";
  std::ofstream(token) << "from-file\n";
  struct Case {
    std::string yaml;
    std::string header;
    std::string value;
  } cases[] = {
      {"basic_auth: {username: user, password: pass}", "Authorization", "Basic dXNlcjpwYXNz"},
      {"authorization: {credentials_file: " + token + "}", "Authorization", "Bearer from-file"},
      {"bearer_token: abc", "Authorization", "Bearer abc"},
      {"http_headers: {X-Team: {values: [core]}}", "X-Team", "core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::HeaderServer server;
    nethttp::Request req{.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics"};
    ASSERT_NE(GetWithJobClient(c.yaml, req), 0);
    EXPECT_EQ(server.Header(c.header), c.value);
  }
}

TEST(ClientTest, Redirects) {
  struct Case {
    std::string yaml;
    int status;
  } cases[] = {{"basic_auth: {username: user, password: pass}", 200}, {"follow_redirects: false", 302}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::HeaderServer server("/moved/metrics");
    nethttp::Request req{.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics"};
    EXPECT_EQ(GetWithJobClient(c.yaml, req), c.status);
    if (c.status == 200) {
      EXPECT_EQ(req.url, "http://127.0.0.1:" + std::to_string(server.Port()) + "/moved/metrics");
      // The same host: the credentials went along.
      EXPECT_EQ(server.Header("Authorization"), "Basic dXNlcjpwYXNz");
    }
  }
}

// oauth2: the client-credentials grant, the token kept until shortly before
// it expires, and a failed fetch failing the request.
TEST(ClientTest, OAuth2ClientCredentials) {
  fstest::TempDir dir("scrape-oauth2");
  const std::string secret = dir.Path() + "/secret";
  std::ofstream(secret) << "s3cr&t\n";
  struct Case {
    std::string expires_in;  // JSON value, empty for none
    int token_requests;      // after two scrapes
    std::string header;      // at the second scrape
  } cases[] = {
      {"3600", 1, "Bearer tok-1"},
      {"", 1, "Bearer tok-1"},
      {"\"5\"", 2, "Bearer tok-2"},  // within the renewal margin at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    testing::TokenServer tokens([&](int n) {
      std::string body = "{\"access_token\":\"tok-" + std::to_string(n) + "\",\"token_type\":\"bearer\"";
      if (!c.expires_in.empty()) body += ",\"expires_in\":" + c.expires_in;
      return std::pair{200, body + "}"};
    });
    testing::HeaderServer target;
    config::Config cfg = MustLoad(
        "scrape_configs:\n  - job_name: j\n    oauth2:\n      client_id: my id\n      client_secret_file: " + secret +
        "\n      scopes: [read, write]\n      endpoint_params: {audience: 'a&b'}\n      token_url: " + tokens.URL() +
        "\n");
    ASSERT_EQ(cfg.scrape_configs.size(), 1u);
    Result<std::shared_ptr<nethttp::RoundTripper>> client = NewClient(cfg.scrape_configs[0].http_client);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    for (int i = 0; i < 2; ++i) {
      nethttp::Request req{.url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/metrics"};
      Result<std::unique_ptr<nethttp::Response>> resp = (*client)->RoundTrip(req);
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      (void)(*resp)->body->Close();
      if (i == 0) {
        EXPECT_EQ(target.Header("Authorization"), "Bearer tok-1");
      }
    }
    EXPECT_EQ(target.Header("Authorization"), c.header);
    EXPECT_EQ(tokens.Requests(), c.token_requests);
    const std::string sent = tokens.LastRequest();
    EXPECT_EQ(sent.rfind("POST /token ", 0), 0u) << sent;
    // "my id:s3cr&t" form-encoded, then base64.
    EXPECT_NE(sent.find("Authorization: Basic bXkraWQ6czNjciUyNnQ="), std::string::npos) << sent;
    EXPECT_NE(sent.find("application/x-www-form-urlencoded"), std::string::npos);
    EXPECT_NE(sent.find("\r\n\r\ngrant_type=client_credentials&scope=read+write&audience=a%26b"), std::string::npos)
        << sent;
  }
}

TEST(ClientTest, OAuth2FetchFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "{\"error\":\"invalid_client\"}", "oauth2: cannot fetch token: 401: {\"error\":\"invalid_client\"}"},
      {200, "{\"token_type\":\"bearer\"}", "oauth2: server response missing access_token"},
      {200, "<html>", "oauth2: cannot parse token answer: <html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::TokenServer tokens([&](int) { return std::pair{c.status, c.body}; });
    testing::HeaderServer target;
    config::Config cfg = MustLoad(
        "scrape_configs:\n  - job_name: j\n    oauth2:\n      client_id: id\n"
        "      client_secret: s\n      token_url: " +
        tokens.URL() + "\n");
    Result<std::shared_ptr<nethttp::RoundTripper>> client = NewClient(cfg.scrape_configs[0].http_client);
    ASSERT_TRUE(client.ok());
    nethttp::Request req{.url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/metrics"};
    Result<std::unique_ptr<nethttp::Response>> resp = (*client)->RoundTrip(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), c.error);
    EXPECT_EQ(target.Header("Authorization"), "");  // the target was never asked
  }
}

}  // namespace
}  // namespace quarnel::promengine::scrape
