/*
 * Drives the API handler in process, without sockets. A fixture runs a scrape manager over a fake
 * client, waits for first scrapes and then builds the handler. A helper turns a method and a
 * target into a request, calls the handler and collects status, headers, raw body and parsed JSON
 * from an in-memory writer. The expected values derive from one small configuration and one
 * metrics page, so a change to either moves the counts in several tests. Tests build their own
 * fixtures and share no running state.
 */
#include "internal/promengine/api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/compress/compress.h"
#include "internal/grpc/pbwire.h"
#include "internal/httpserver/handler.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/manager.h"
#include "internal/promengine/scrape/testing/client.h"
#include "internal/promengine/scrape/testing/recorder.h"

namespace quarnel::promengine::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Keeps an answer in memory. A status of 0 means that the handler has sent none yet, which lets
// the first status win and later ones be ignored.
class Writer final : public nethttp::ResponseWriter {
 public:
  nethttp::HeaderFields& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::span<const uint8_t> data) override {
    // A body written without a status implies 200, as in HTTP servers of this style. After
    // WriteHeader(404) this call changes nothing, because the status is no longer 0.
    WriteHeader(200);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  nethttp::HeaderFields& Trailers() override { return trailers_; }
  int Status() const override { return status_; }
  const std::string& Body() const { return body_; }

 private:
  nethttp::HeaderFields headers_, trailers_;
  int status_ = 0;
  std::string body_;
};

// What a test sees of one request. For a body that is not JSON, such as the plain text of remote
// read, json holds a discarded value and only body is of use.
struct Answer {
  int status = 0;
  Json json;
  std::string body;
  nethttp::HeaderFields headers;
};

// Splits the target at the first '?' and leaves both halves percent-encoded:
// "/api/v1/targets?state=any" gives the path "/api/v1/targets" and the raw query "state=any".
// Without a '?', substr up to npos takes the whole target as the path and the query stays unset.
Answer Call(nethttp::Handler& h, std::string method, std::string target, std::string origin = "",
            std::string_view body = "") {
  nethttp::ServerRequest r;
  r.method = std::move(method);
  r.target = target;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // An empty origin sends no Origin header at all, which is not the same as sending an empty one.
  if (!origin.empty()) r.header.Set("Origin", origin);
  // The body reader is set even for an empty body, so a handler that reads it never meets a null
  // pointer.
  r.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
  Writer w;
  h.ServeHTTP(w, r);
  Answer a;
  // A handler that wrote neither status nor body counts as 200.
  a.status = w.Status() == 0 ? 200 : w.Status();
  a.body = w.Body();
  a.headers = w.Headers();
  // The last argument turns exceptions off: a body that does not parse gives a discarded value
  // instead of ending the test with a throw.
  a.json = Json::parse(w.Body(), nullptr, false);
  return a;
}

// Every target answers a page with metadata.
std::shared_ptr<nethttp::RoundTripper> PageClient() {
  // The counter's family is "reqs" while its sample is "reqs_total", and the metadata tests expect
  // the family name. The page lists temp first, yet the answers are expected to start with reqs,
  // so they do not follow page order.
  return scrape::testing::PageClient([](const std::string&) {
    return "# HELP temp Temperature.\n# TYPE temp gauge\ntemp 21\n# HELP reqs Requests.\n# TYPE reqs counter\n"
           "reqs_total 3\n";
  });
}

// Four addresses, of which the relabelling rule drops skip:4, so three targets are active and one
// is dropped. Of the active ones down:3 is expected to fail its scrapes, which leaves a:1 and b:2
// with metadata. The password is there for the test that looks for it in the status answer.
constexpr const char* kConfig = R"(
global:
  scrape_interval: 100ms
  scrape_timeout: 100ms
scrape_configs:
  - job_name: node
    basic_auth: {username: u, password: hunter2}
    relabel_configs:
      - {source_labels: [__address__], regex: 'skip.*', action: drop}
    static_configs:
      - targets: ['a:1', 'b:2', 'down:3', 'skip:4']
        labels: {env: prod}
)";

// Runs the engine for one test. The configuration is applied and the target groups are queued
// before the thread starts, and the handler is built last, once there are scrape results to show.
// The handler and the thread point into this object, so it must stay in place while they live.
struct Fixture {
  Fixture() {
    Result<config::Config> c = config::Load(kConfig);
    // A constructor can only use the EXPECT macros, since the fatal ASSERT ones return from a void
    // function.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    manager = std::make_unique<scrape::Manager>(
        scrape::ManagerOptions{.discovery_reload_on_startup = true,
                               .skip_offsetting = true,
                               .client_factory = [](const config::ScrapeConfig&) { return Result(PageClient()); }},
        recorder);
    EXPECT_FALSE(manager->ApplyConfig(cfg));
    // The key must equal the job_name in the configuration for the groups to reach its pool. The
    // queue has room for one entry, so this push fits before anything reads from it.
    EXPECT_TRUE(ch.Push({{"node", cfg.scrape_configs[0].static_configs}}));
    run = std::thread([this] { (void)manager->Run(ch); });
    // Until every target has been scraped once.
    for (int i = 0; i < 500; ++i) {
      auto active = manager->TargetsActive()["node"];
      // The count matters: before the groups are synced the list is empty, and the loop below
      // would then find nothing unscraped. The wait is at most 500 rounds of 10 ms, about 5
      // seconds, and running out of it is not reported here.
      bool all = active.size() == 3;
      for (const auto& t : active) all = all && t->Status().health != scrape::Health::Unknown;
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
    // The flags are left out, so their route has an empty map to show. The dot in the origin
    // expression is escaped to match only a literal dot.
    Result<std::shared_ptr<nethttp::Handler>> h = NewHandler({.scrape = manager.get(),
                                                              .config = [this] { return cfg; },
                                                              .build = {.version = "1.2.3", .revision = "abc"},
                                                              .cors_origin = R"(https://a\.example)"});
    EXPECT_TRUE(h.ok());
    handler = *h;
  }
  // Stop makes Run return, so the join can finish. Both must happen before the members go away:
  // the thread uses manager and ch, and destroying a std::thread that is still joinable terminates
  // the process.
  ~Fixture() {
    manager->Stop();
    run.join();
  }

  config::Config cfg;
  std::shared_ptr<scrape::testing::Recorder> recorder = std::make_shared<scrape::testing::Recorder>();
  std::unique_ptr<scrape::Manager> manager;
  BoundedQueue<scrape::JobGroups> ch{1};
  std::thread run;
  std::shared_ptr<nethttp::Handler> handler;
};

std::set<std::string> Keys(const Json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

TEST(APITest, Targets) {
  Fixture f;
  Answer a = Call(*f.handler, "GET", "/api/v1/targets");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "success");
  const Json& active = a.json["data"]["activeTargets"];
  ASSERT_EQ(active.size(), 3u);
  std::map<std::string, Json> by_instance;
  // Indexed by instance, so that the checks do not depend on the order of the targets. References
  // into a std::map stay valid when later lookups insert entries.
  for (const Json& t : active) by_instance[t["labels"]["instance"]] = t;
  const Json& up = by_instance["a:1"];
  // Compares the whole key set, so an added field fails the test just as a missing one does.
  EXPECT_EQ(Keys(up),
            (std::set<std::string>{"discoveredLabels", "labels", "scrapePool", "scrapeUrl", "globalUrl", "lastError",
                                   "lastScrape", "lastScrapeDuration", "health", "scrapeInterval", "scrapeTimeout"}));
  // The labels after relabelling: env comes from the static group, job from job_name and instance
  // from the address. The labels starting with "__" are gone here and show only under
  // discoveredLabels.
  EXPECT_EQ(up["labels"], (Json{{"env", "prod"}, {"instance", "a:1"}, {"job", "node"}}));
  EXPECT_EQ(up["discoveredLabels"]["__address__"], "a:1");
  EXPECT_EQ(up["discoveredLabels"]["__scrape_interval__"], "100ms");
  EXPECT_EQ(up["scrapeUrl"], "http://a:1/metrics");
  EXPECT_EQ(up["health"], "up");
  EXPECT_EQ(up["lastError"], "");
  EXPECT_EQ(up["scrapeInterval"], "100ms");
  EXPECT_TRUE(up["lastScrapeDuration"].is_number());
  EXPECT_EQ(up["lastScrape"].get<std::string>().back(), 'Z');
  const Json& down = by_instance["down:3"];
  EXPECT_EQ(down["health"], "down");
  EXPECT_EQ(down["lastError"], "Get \"http://down:3/metrics\": connection refused");
  const Json& dropped = a.json["data"]["droppedTargets"];
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["discoveredLabels"]["__address__"], "skip:4");

  // The state picks which lists are filled, while the other stays present but empty. An unknown
  // pool is no error: it answers 200 with two empty lists.
  struct Case {
    std::string query;
    size_t active, dropped;
  } cases[] = {{"?state=active", 3, 0}, {"?state=dropped", 0, 1}, {"?state=any", 3, 1}, {"?scrapePool=other", 0, 0}};
  for (const Case& c : cases) {
    Answer b = Call(*f.handler, "GET", "/api/v1/targets" + c.query);
    ASSERT_EQ(b.status, 200) << c.query;
    EXPECT_EQ(b.json["data"]["activeTargets"].size(), c.active) << c.query;
    EXPECT_EQ(b.json["data"]["droppedTargets"].size(), c.dropped) << c.query;
  }

  Answer pools = Call(*f.handler, "GET", "/api/v1/scrape_pools");
  // In nlohmann initializer lists, pairs that start with a string make an object and other lists
  // make an array, so this stands for {"scrapePools":["node"]}.
  EXPECT_EQ(pools.json["data"], (Json{{"scrapePools", {"node"}}}));
}

TEST(APITest, Metadata) {
  Fixture f;
  // The decoded selector is {instance="a:1"}. One target with two families gives two items.
  Answer a = Call(*f.handler, "GET", "/api/v1/targets/metadata?match_target=%7Binstance%3D%22a%3A1%22%7D");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["data"].size(), 2u) << a.body;
  EXPECT_EQ(a.json["data"][0], (Json{{"target", {{"env", "prod"}, {"instance", "a:1"}, {"job", "node"}}},
                                     {"metric", "reqs"},
                                     {"type", "counter"},
                                     {"help", "Requests."},
                                     {"unit", ""}}));
  // With a metric named, the items leave it out.
  Answer one = Call(*f.handler, "GET", "/api/v1/targets/metadata?metric=temp");
  ASSERT_EQ(one.json["data"].size(), 2u) << one.body;  // a:1 and b:2
  EXPECT_FALSE(one.json["data"][0].contains("metric"));
  // Unlimited, the answer would have four items, two targets with two families each; the limit
  // counts items across targets.
  EXPECT_EQ(Call(*f.handler, "GET", "/api/v1/targets/metadata?limit=1").json["data"].size(), 1u);
  // Decoded {instance=~"b.*"}, which leaves the two families of b:2.
  Answer regex = Call(*f.handler, "GET", "/api/v1/targets/metadata?match_target=%7Binstance%3D~%22b.*%22%7D");
  ASSERT_EQ(regex.json["data"].size(), 2u) << regex.body;
  EXPECT_EQ(regex.json["data"][0]["target"]["instance"], "b:2");

  // Two targets with the same metadata give one entry per family.
  Answer m = Call(*f.handler, "GET", "/api/v1/metadata");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json["data"], (Json{{"reqs", {{{"type", "counter"}, {"help", "Requests."}, {"unit", ""}}}},
                                  {"temp", {{{"type", "gauge"}, {"help", "Temperature."}, {"unit", ""}}}}}));
  EXPECT_EQ(Call(*f.handler, "GET", "/api/v1/metadata?metric=temp").json["data"].size(), 1u);
  // Here the limit counts metric names: one of reqs and temp remains.
  EXPECT_EQ(Call(*f.handler, "GET", "/api/v1/metadata?limit=1").json["data"].size(), 1u);

  // Input that must be refused as bad_data: a selector without braces, the matcher {a=~"("} whose
  // expression does not compile, and two limits that are not numbers.
  struct Bad {
    std::string target;
  } bad[] = {{"/api/v1/targets/metadata?match_target=instance"},
             {"/api/v1/targets/metadata?match_target=%7Ba%3D~%22(%22%7D"},
             {"/api/v1/targets/metadata?limit=x"},
             {"/api/v1/metadata?limit_per_metric=x"}};
  for (const Bad& b : bad) {
    Answer e = Call(*f.handler, "GET", b.target);
    EXPECT_EQ(e.status, 400) << b.target;
    EXPECT_EQ(e.json["errorType"], "bad_data") << b.target;
  }
}

TEST(APITest, StatusRoutes) {
  Fixture f;
  Answer cfg = Call(*f.handler, "GET", "/api/v1/status/config");
  ASSERT_EQ(cfg.status, 200);
  const std::string yaml = cfg.json["data"]["yaml"];
  // The password may not appear anywhere in the text, while the placeholder proves that the field
  // itself is still shown.
  EXPECT_EQ(yaml.find("hunter2"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("<secret>"), std::string::npos) << yaml;
  // The YAML reads back to the same jobs.
  Result<config::Config> back = config::Load(yaml);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << yaml;
  ASSERT_EQ(back->scrape_configs.size(), 1u);
  EXPECT_EQ(back->scrape_configs[0].job_name, "node");
  EXPECT_EQ(back->scrape_configs[0].scrape_interval, 100ms);
  EXPECT_EQ(back->scrape_configs[0].static_configs, f.cfg.scrape_configs[0].static_configs);
  // The placeholder loads as an ordinary password, so the shown document parses again but no
  // longer carries the real credentials.
  EXPECT_EQ(back->scrape_configs[0].http_client.basic_auth->password.Value(), "<secret>");

  // No flags give an empty object, not null.
  EXPECT_EQ(Call(*f.handler, "GET", "/api/v1/status/flags").json["data"], Json::object());
  Answer rt = Call(*f.handler, "GET", "/api/v1/status/runtimeinfo");
  // These values depend on the machine and the moment, so only a lower bound is checked.
  EXPECT_GE(rt.json["data"]["goroutineCount"].get<int64_t>(), 1);
  EXPECT_GE(rt.json["data"]["GOMAXPROCS"].get<int64_t>(), 1);
  Answer bi = Call(*f.handler, "GET", "/api/v1/status/buildinfo");
  EXPECT_EQ(bi.json["data"]["version"], "1.2.3");
  EXPECT_EQ(bi.json["data"]["revision"], "abc");
}

// What agent mode answers outside targets, metadata and status.
TEST(APITest, AgentModeRoutes) {
  Fixture f;
  // The statuses tell the cases apart: 422 for routes that agent mode knows but cannot serve, 404
  // for paths that are off or unknown, 405 for a known path with the wrong method. OPTIONS gets
  // 200 even on a route that otherwise answers 422.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/query?query=up", 422},
      {"POST", "/api/v1/query", 422},
      {"GET", "/api/v1/query_range", 422},
      {"GET", "/api/v1/series", 422},
      {"GET", "/api/v1/labels", 422},
      {"GET", "/api/v1/label/job/values", 422},
      {"GET", "/api/v1/rules", 422},
      {"GET", "/api/v1/alerts", 422},
      {"POST", "/api/v1/admin/tsdb/snapshot", 422},
      {"POST", "/api/v1/write", 404},
      {"POST", "/api/v1/otlp/v1/metrics", 404},
      {"GET", "/api/v1/nothing", 404},
      {"GET", "/metrics", 404},
      {"DELETE", "/api/v1/targets", 405},
      {"OPTIONS", "/api/v1/query", 200},
  };
  for (const Case& c : cases) {
    Answer a = Call(*f.handler, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    if (c.status == 422) {
      EXPECT_EQ(a.json["errorType"], "execution") << c.target;
      EXPECT_EQ(a.json["error"], "unavailable with Prometheus Agent") << c.target;
    }
  }
}

// A read request as a snappy block: `queries` empty queries and the
// accepted response types, packed or one field each.
std::string ReadRequest(size_t queries, std::vector<uint64_t> types, bool packed) {
  std::string msg;
  // The queries carry the same few bytes each, since the tests only depend on how many there are.
  for (size_t i = 0; i < queries; ++i) grpc::pbwire::AppendBytesField(msg, 1, "\x08\x01\x10\x64");
  std::string list;
  for (uint64_t t : types) {
    // The types {1, 0} packed become one field 2 holding both varints; unpacked they become two
    // fields 2, in the same order. A protobuf reader has to accept either form.
    if (packed) grpc::pbwire::AppendVarint(list, t);
    if (!packed) grpc::pbwire::AppendVarintField(msg, 2, t);
  }
  // Without types no field is written, so zero queries and no types encode an empty message.
  if (packed && !types.empty()) grpc::pbwire::AppendBytesField(msg, 2, list);
  std::vector<uint8_t> block = compress::SnappyEncodeBlock(
      std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  return std::string(block.begin(), block.end());
}

TEST(APITest, WALReplayAndRemoteRead) {
  Fixture f;
  Answer wal = Call(*f.handler, "GET", "/api/v1/status/walreplay");
  ASSERT_EQ(wal.status, 200);
  // Zeros stand for no replay, and the route still answers with success.
  EXPECT_EQ(wal.json["data"], (Json{{"min", 0}, {"max", 0}, {"current", 0}}));
  EXPECT_EQ(Call(*f.handler, "POST", "/api/v1/status/walreplay").status, 405);

  const std::string samples_type = "application/x-protobuf";
  const std::string streamed_type = "application/x-streamed-protobuf; proto=prometheus.ChunkedReadResponse";
  const std::string plain = "text/plain; charset=utf-8";
  const std::string refused = "unsupported operation with WAL-only storage\n";
  // The first accepted type that is known decides the format: {7, 1} skips 7 and streams, {0, 1}
  // answers samples, and an empty list falls back to samples. The expected Content-Encoding
  // follows that choice for refused queries too. Zero queries as samples give an empty message,
  // whose snappy block is the single length byte 0; a plain "\0" literal would make an empty
  // string instead.
  struct Case {
    std::string name, body;
    int status;
    std::string content_type, encoding, body_out;
  } cases[] = {
      {"no queries", ReadRequest(0, {}, true), 200, samples_type, "snappy", std::string(1, '\0')},
      {"streamed, packed", ReadRequest(0, {1, 0}, true), 200, streamed_type, "", ""},
      {"unknown type first", ReadRequest(0, {7, 1}, false), 200, streamed_type, "", ""},
      {"samples first", ReadRequest(0, {0, 1}, false), 200, samples_type, "snappy", std::string(1, '\0')},
      {"a query", ReadRequest(1, {}, true), 500, plain, "snappy", refused},
      {"streamed query", ReadRequest(2, {1}, true), 500, plain, "", refused},
      {"not snappy", "garbage", 400, plain, "", "snappy: corrupt input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(*f.handler, "POST", "/api/v1/read", "", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body_out);
    EXPECT_EQ(a.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(a.headers.Get("Content-Encoding"), c.encoding);
  }
  // A snappy block whose message breaks off inside a field.
  const std::vector<uint8_t> broken = compress::SnappyEncodeBlock(std::vector<uint8_t>{0x0a, 0x05, 0x08});
  // This block decompresses, so the 400 has to come from decoding the message, whereas "garbage"
  // above already fails in snappy.
  EXPECT_EQ(Call(*f.handler, "POST", "/api/v1/read", "", std::string(broken.begin(), broken.end())).status, 400);
  EXPECT_EQ(Call(*f.handler, "GET", "/api/v1/read").status, 405);
}

TEST(APITest, CORS) {
  Fixture f;
  // The second origin begins with a match of the expression and must still be refused, because the
  // whole origin has to match.
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {{"https://a.example", true}, {"https://a.example.evil", false}, {"https://b.example", false}};
  for (const Case& c : cases) {
    Answer a = Call(*f.handler, "GET", "/api/v1/scrape_pools", c.origin);
    EXPECT_EQ(a.headers.Has("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    if (c.allowed) {
      EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.origin);
    }
    // Vary is expected for refused origins as well: the answer depends on the Origin header, and a
    // shared cache must not hand one origin's answer to another.
    EXPECT_EQ(a.headers.Get("Vary"), "Origin");
  }
  // Without an origin expression, no CORS headers at all.
  Result<std::shared_ptr<nethttp::Handler>> plain = NewHandler({.scrape = f.manager.get()});
  ASSERT_TRUE(plain.ok());
  Answer a = Call(**plain, "GET", "/api/v1/scrape_pools", "https://a.example");
  EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(a.headers.Has("Vary"));
  // A bad expression is reported when the handler is built, not at the first request.
  EXPECT_FALSE(NewHandler({.cors_origin = "(unclosed"}).ok());
}

}  // namespace
}  // namespace quarnel::promengine::api
