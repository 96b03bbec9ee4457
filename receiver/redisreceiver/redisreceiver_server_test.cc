// The receiver against real redis-server processes on loopback: values
// checked against redis-cli's INFO read right after the scrape, both AUTH
// forms, TLS (the right CA, a wrong one, the server name), restarts,
// a stopped server, cluster and sentinel modes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "receiver/redisreceiver/redisreceiver.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/redis.h"
#include "tests/testservers/start.h"

namespace quarnel::redisreceiver {
namespace {

using namespace std::chrono_literals;
using testservers::Redis;

// "metric{k=v}{k=v}" to value, and the points' start and time.
struct ServerPoints {
  // Integer and double points share this map, so integers are widened to double, exact up to 2^53.
  // Two points with the same name and attributes would collapse into the later one.
  std::map<std::string, double> values;
  std::map<std::string, std::string> resource;
  // Both stay 0 when the data holds no redis.uptime point.
  uint64_t start = 0, ts = 0;  // of redis.uptime
};

// Walks resources, scopes, metrics and points down to one flat map. Attributes of several
// resources would merge into the single resource map, which suits a receiver that emits one
// resource.
ServerPoints FlattenServer(const tmetric::Metrics& md) {
  ServerPoints out;
  for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(r);
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      out.resource[std::string(k)] = v.AsString();
      return true;
    });
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        // Whatever is not a gauge is read through Sum(), so this helper serves gauges and sums
        // only.
        const bool gauge = metric.Type() == tmetric::MetricTypeGauge;
        tmetric::NumberDataPointSlice dps = gauge ? metric.Gauge().DataPoints() : metric.Sum().DataPoints();
        for (int i = 0; i < dps.Len(); ++i) {
          tmetric::NumberDataPoint dp = dps.At(i);
          std::string key(metric.Name());
          // Attributes are appended in the order Range gives them, and a lookup has to spell the
          // same order: "redis.cmd.latency{cmd=set}{percentile=p50}" is found, the reverse order
          // is not.
          dp.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
            key += "{" + std::string(k) + "=" + v.AsString() + "}";
            return true;
          });
          out.values[key] = dp.ValueType() == tmetric::NumberDataPointValueTypeInt ? static_cast<double>(dp.IntValue())
                                                                                   : dp.DoubleValue();
          // One metric is enough for the times, because the scrape gives all points of a cycle the
          // same start and timestamp.
          if (metric.Name() == "redis.uptime") {
            out.start = static_cast<uint64_t>(dp.StartTimestamp());
            out.ts = static_cast<uint64_t>(dp.Timestamp());
          }
        }
      }
    }
  }
  return out;
}

// redis-cli's INFO output as key/value, parsed apart from the receiver.
std::map<std::string, std::string> CliInfo(const Redis& r) {
  std::map<std::string, std::string> out;
  const std::string text = r.Info();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text, and start moves
    // past the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon splits the line, so "a:1:2" becomes a with the value "1:2". ParseInfo would
    // drop that line, so a key with two colons can be in this map and not in the receiver's.
    const size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

struct ServerReceiver {
  // Null when creation failed. The destructor allows for that, while Scrape needs it set.
  std::shared_ptr<scraper::Metrics> scraper;
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);

  ServerReceiver(Config cfg) {
    component::CreateSettings set;
    set.id = component::MustNewID("redis");
    set.telemetry.logger = Logger::Nop().WithCore(logs);
    Result<std::shared_ptr<scraper::Metrics>> s = NewRedisScraper(cfg, set);
    // An ASSERT cannot stand in a constructor, since it returns from the function with a value, so
    // the failure is recorded with EXPECT and the object stays without a scraper.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) scraper = *s;
  }
  ~ServerReceiver() {
    if (scraper) {
      EXPECT_FALSE(scraper->Shutdown(Context::Background()));
    }
  }
  // An error discards whatever data came with it. The scraper is kept between calls, so a later
  // call sees the connection and the uptime left by the earlier one.
  Result<ServerPoints> Scrape(const Context& ctx = Context::Background()) {
    scraper::Scraped<tmetric::Metrics> got = scraper->ScrapeMetrics(ctx);
    if (got.err) return got.err;
    return FlattenServer(got.data);
  }
};

// Leaves the rest at its defaults, so the connection is plain TCP without credentials until the
// test changes it.
Config ConfigFor(const Redis& r) {
  Config cfg;
  cfg.addr.endpoint = r.Endpoint();
  return cfg;
}

// A client that subscribes to a channel and a pattern and stays.
class Subscriber {
 public:
  // The connection has to live as long as the object, because Redis drops a client's subscriptions
  // when its connection closes.
  explicit Subscriber(int port, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is not reported here. It shows later, when the wait for pubsub_channels
    // runs out and the expected count of 1 is not there.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // Redis accepts commands as plain text lines, so all three go out in one send. AUTH with a
    // password alone logs in the default user.
    std::string cmd = "AUTH " + password + "\r\nSUBSCRIBE news\r\nPSUBSCRIBE ne*\r\n";
    (void)::send(fd_, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    // One read waits for the first bytes of the answer, which may hold no more than the reply to
    // AUTH. That is why the test polls INFO before it relies on the subscriptions.
    char buf[512];
    (void)::recv(fd_, buf, sizeof buf, 0);
  }
  ~Subscriber() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(ServerTest, ValuesMatchTheServersOwnInfo) {
  auto redis = testservers::StartRedisOrFail(
      Redis::Options{.requirepass = "first-secret", .user = "agent", .user_password = "agent-secret"});
  if (!redis) GTEST_SKIP() << Redis::SkipReason();
  // Keys k0 to k19. Together with ttl1 and ttl2 database 0 ends up with 22 keys, 2 of them with an
  // expiry, and the exact checks below rest on that.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(redis->Cli({"SET", "k" + std::to_string(i), "v"}), "OK\n");
  ASSERT_EQ(redis->Cli({"SET", "ttl1", "v", "EX", "3600"}), "OK\n");
  ASSERT_EQ(redis->Cli({"SET", "ttl2", "v", "PX", "7200000"}), "OK\n");
  // This key lives 60 seconds. Both rounds of the loop below must be over by then, or the db3 line
  // disappears from INFO.
  ASSERT_EQ(redis->Cli({"-n", "3", "SET", "k", "v", "EX", "60"}), "OK\n");
  ASSERT_EQ(redis->Cli({"GET", "k1"}), "v\n");
  // redis-cli prints an empty line for a nil reply when its output is not a terminal. This GET is
  // the miss and the one before it the hit.
  ASSERT_EQ(redis->Cli({"GET", "missing"}), "\n");
  Subscriber sub(redis->Port(), "first-secret");
  // Commands are counted once they ran: wait for the subscriptions.
  for (int i = 0; i < 100 && CliInfo(*redis)["pubsub_channels"] != "1"; ++i) std::this_thread::sleep_for(20ms);

  Config cfg = ConfigFor(*redis);
  cfg.metrics_builder.metrics.redis_cmd_calls.enabled = true;
  cfg.metrics_builder.metrics.redis_cmd_latency.enabled = true;
  cfg.metrics_builder.metrics.redis_pubsub_channel_status.enabled = true;
  cfg.metrics_builder.metrics.redis_pubsub_pattern_status.enabled = true;
  cfg.metrics_builder.metrics.redis_maxmemory.enabled = true;
  cfg.metrics_builder.metrics.redis_role.enabled = true;
  cfg.metrics_builder.metrics.redis_mode.enabled = true;
  // Both AUTH forms: the default user's password, and an ACL user.
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"", "first-secret"}, {"agent", "agent-secret"}}) {
    cfg.username = user;
    cfg.password = configopaque::String(password);
    // A new receiver for each login, so each round authenticates on a new connection and its first
    // scrape sets the start time afresh.
    ServerReceiver r(cfg);
    Result<ServerPoints> got = r.Scrape();
    // Read after the scrape, so the counters can only have moved on by what ran in between. The
    // tolerances below cover that drift.
    std::map<std::string, std::string> info = CliInfo(*redis);
    ASSERT_TRUE(got.ok()) << user << ": " << got.error().Message();
    const std::map<std::string, double>& v = got->values;
    EXPECT_EQ(got->resource.at("redis.version"), info.at("redis_version"));
    struct Check {
      std::string metric, key;
      double tolerance;
    };
    // The tolerance is absolute, in the metric's own unit: 0 where nothing acts between the two
    // reads, one second for the uptime, 65536 bytes for memory that the connections themselves
    // use, half a second for CPU time.
    const std::vector<Check> checks = {
        {"redis.uptime", "uptime_in_seconds", 1},
        {"redis.clients.connected", "connected_clients", 1},  // redis-cli's own connection
        {"redis.clients.blocked", "blocked_clients", 0},
        {"redis.commands.processed", "total_commands_processed", 3},
        {"redis.connections.received", "total_connections_received", 1},
        {"redis.connections.rejected", "rejected_connections", 0},
        {"redis.keyspace.hits", "keyspace_hits", 0},
        {"redis.keyspace.misses", "keyspace_misses", 0},
        {"redis.keys.expired", "expired_keys", 0},
        {"redis.keys.evicted", "evicted_keys", 0},
        {"redis.maxmemory", "maxmemory", 0},
        {"redis.memory.lua", "used_memory_lua", 0},
        {"redis.memory.used", "used_memory", 65536},
        {"redis.memory.peak", "used_memory_peak", 65536},
        {"redis.rdb.changes_since_last_save", "rdb_changes_since_last_save", 0},
        {"redis.replication.offset", "master_repl_offset", 0},
        {"redis.slaves.connected", "connected_slaves", 0},
        {"redis.cpu.time{state=sys}", "used_cpu_sys", 0.5},
        {"redis.cpu.time{state=user}", "used_cpu_user", 0.5},
        {"redis.pubsub.channel.status{redis.pubsub.channel.state=active}", "pubsub_channels", 0},
        {"redis.pubsub.pattern.status{redis.pubsub.pattern.state=active}", "pubsub_patterns", 0},
    };
    for (const Check& c : checks) {
      // Presence is asserted first so that a gap names its metric; at() would throw instead.
      ASSERT_EQ(v.count(c.metric), 1u) << c.metric;
      ASSERT_EQ(info.count(c.key), 1u) << c.key;
      EXPECT_NEAR(v.at(c.metric), std::stod(info.at(c.key)), c.tolerance) << c.metric;
    }
    EXPECT_EQ(v.at("redis.db.keys{db=0}"), 22);
    EXPECT_EQ(v.at("redis.db.expires{db=0}"), 2);
    // The server's running estimate (0 until its expiry cycle sampled the
    // keys), below the longest TTL.
    EXPECT_GE(v.at("redis.db.avg_ttl{db=0}"), 0);
    // 7200000 ms is the PX of ttl2, the longest expiry in database 0.
    EXPECT_LE(v.at("redis.db.avg_ttl{db=0}"), 7200000);
    EXPECT_EQ(v.at("redis.db.keys{db=3}"), 1);
    EXPECT_EQ(v.at("redis.db.expires{db=3}"), 1);
    EXPECT_EQ(v.at("redis.role{role=primary}"), 1);
    EXPECT_EQ(v.at("redis.mode{mode=standalone}"), 1);
    EXPECT_EQ(v.at("redis.pubsub.channel.status{redis.pubsub.channel.state=active}"), 1);
    // 20 from the loop, 2 with an expiry in database 0 and 1 in database 3 make 23. Nothing sends
    // a SET between the rounds, so the count holds for both logins.
    EXPECT_EQ(v.at("redis.cmd.calls{cmd=set}"), 23);
    EXPECT_EQ(v.at("redis.cmd.calls{cmd=get}"), 2);
    // The latency lines as the server printed them, in seconds.
    const std::string lat = info.at("latency_percentiles_usec_set");
    // The text after "p50=" still carries the other percentiles; stod stops at the comma, so
    // "1.003,p99=..." reads as 1.003.
    const double p50 = std::stod(lat.substr(lat.find("p50=") + 4));
    // INFO gives microseconds and the metric seconds: 1.003 becomes 0.000001003, hence a tolerance
    // far below a microsecond.
    EXPECT_NEAR(v.at("redis.cmd.latency{cmd=set}{percentile=p50}"), p50 / 1e6, 1e-12);
    EXPECT_EQ(v.count("redis.cmd.latency{cmd=set}{percentile=p99.9}"), 1u);
    // The start time is the server's: the cycle's time less the uptime.
    EXPECT_EQ(got->ts - got->start, static_cast<uint64_t>(v.at("redis.uptime")) * 1'000'000'000u);
    // No warning at all means that the known fields of a real server's reply all parse as the type
    // their table entry expects.
    EXPECT_TRUE(r.logs->WithMessage("failed to parse info int val").empty());
    EXPECT_TRUE(r.logs->WithMessage("failed to parse info float val").empty());
  }

  // A wrong password: the server's own words, never the password.
  cfg.username = "agent";
  cfg.password = configopaque::String("not-the-password");
  ServerReceiver wrong(cfg);
  Result<ServerPoints> got = wrong.Scrape();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "redis: authentication failed: WRONGPASS invalid username-password pair or user is disabled.");
  // Without a password the server refuses INFO itself.
  cfg.username.clear();
  cfg.password = configopaque::String("");
  ServerReceiver none(cfg);
  got = none.Scrape();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "NOAUTH Authentication required.");
}

TEST(ServerTest, TLS) {
  auto redis = testservers::StartRedisOrFail(Redis::Options{.tls = true});
  if (!redis) GTEST_SKIP() << Redis::SkipReason();
  struct Case {
    std::string name, ca, server_name, err;  // err: contained; empty: the scrape succeeds
  };
  const std::vector<Case> cases = {
      {"the server's CA", redis->CAFile(), "", ""},
      {"another CA", redis->OtherCAFile(), "", "certificate verify failed"},
      {"the name in the certificate", redis->CAFile(), "redis.test", ""},
      {"a name not in the certificate", redis->CAFile(), "elsewhere.test", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    Config cfg = ConfigFor(*redis);
    // The default is plain TCP, so TLS has to be switched on before the CA and the server name
    // matter.
    cfg.tls.insecure = false;
    cfg.tls.config.ca_file = c.ca;
    cfg.tls.server_name = c.server_name;
    ServerReceiver r(cfg);
    Result<ServerPoints> got = r.Scrape();
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      // Pinned to the version of the redis-server used for these tests; changing that server means
      // changing this text.
      EXPECT_EQ(got->resource.at("redis.version"), "7.0.15") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.name << ": " << got.error().Message();
      EXPECT_NE(got.error().Message().find("redis: TLS handshake with"), std::string::npos) << c.name;
    }
  }
  // Plain text to a TLS port: a clear failure, not a hang.
  ServerReceiver plain(ConfigFor(*redis));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(plain.Scrape().ok());
  // A generous bound: it tells a refusal from a hang and does not measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(ServerTest, RestartsAndHangs) {
  auto redis = testservers::StartOrFail<Redis>();
  if (!redis) GTEST_SKIP() << Redis::SkipReason();
  // The same receiver serves the whole test. Telling a restart needs the uptime remembered from
  // the scrape before it.
  ServerReceiver r(ConfigFor(*redis));
  // Wait until the server has been up three seconds, so that a restart
  // shows as a smaller uptime even when the restart and the next scrape
  // take seconds on a loaded machine (up one second, the restarted server
  // was seen up one second too, and no restart was told).
  for (int i = 0; i < 100 && std::atoi(CliInfo(*redis)["uptime_in_seconds"].c_str()) < 3; ++i) {
    // 100 rounds of 50 ms give at least 5 seconds, enough to reach an uptime of 3.
    std::this_thread::sleep_for(50ms);
  }
  Result<ServerPoints> first = r.Scrape();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Stops the test here if the wait ran out, because the restart checks mean nothing with a
  // smaller uptime.
  ASSERT_GE(first->values.at("redis.uptime"), 3);

  // Killed: the scrape fails; restarted: the next one reconnects, and the
  // start time moves to the new server's start.
  redis->Kill();
  // A failed cycle leaves the remembered uptime alone, so the scrape after the restart is still
  // compared with the first one.
  Result<ServerPoints> failed = r.Scrape();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("redis: "), std::string::npos) << failed.error().Message();
  ASSERT_TRUE(redis->Restart());
  Result<ServerPoints> again = r.Scrape();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_LT(again->values.at("redis.uptime"), first->values.at("redis.uptime"));
  EXPECT_GT(again->start, first->start);
  EXPECT_EQ(again->ts - again->start, static_cast<uint64_t>(again->values.at("redis.uptime")) * 1'000'000'000u);

  // Stopped (SIGSTOP): the connection stays open and nothing answers. The
  // scrape's deadline ends the request; after SIGCONT the next one works.
  redis->Pause();
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Result<ServerPoints> hung = r.Scrape(ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Resumed before the first assertion, since a failing ASSERT leaves the test at once and the
  // server would stay stopped.
  redis->Resume();
  ASSERT_FALSE(hung.ok());
  // Is() is used rather than a comparison of texts, so the deadline may be wrapped in a longer
  // message.
  EXPECT_TRUE(Is(hung.error(), Context::DeadlineExceeded())) << hung.error().Message();
  EXPECT_LT(took, 2s);  // well before the 3 s read time-out
  Result<ServerPoints> resumed = r.Scrape();
  EXPECT_TRUE(resumed.ok()) << resumed.error().Message();
}

TEST(ServerTest, ClusterAndSentinelModes) {
  {
    auto redis = testservers::StartRedisOrFail(Redis::Options{.cluster = true});
    if (!redis) GTEST_SKIP() << Redis::SkipReason();
    Config cfg = ConfigFor(*redis);
    auto& m = cfg.metrics_builder.metrics;
    // The flags are collected as pointers, because a loop over the values would switch on copies
    // and leave the configuration as it was.
    for (auto* e : {&m.redis_mode.enabled, &m.redis_cluster_state.enabled, &m.redis_cluster_slots_assigned.enabled,
                    &m.redis_cluster_slots_ok.enabled, &m.redis_cluster_known_nodes.enabled,
                    &m.redis_cluster_cluster_enabled.enabled, &m.redis_cluster_node_count.enabled}) {
      *e = true;
    }
    ServerReceiver r(cfg);
    Result<ServerPoints> got = r.Scrape();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::map<std::string, double>& v = got->values;
    EXPECT_EQ(v.at("redis.mode{mode=cluster}"), 1);
    // INFO tells only whether cluster mode is on; the cluster's state and
    // slots are CLUSTER INFO's, which the receiver does not ask for.
    EXPECT_EQ(v.count("redis.cluster.slots_assigned"), 0u);
    EXPECT_EQ(v.count("redis.cluster.state{cluster_state=ok}"), 0u);
    EXPECT_EQ(v.at("redis.cluster.cluster_enabled"), 1);
  }
  {
    auto redis = testservers::StartRedisOrFail(Redis::Options{.sentinel = true});
    if (!redis) GTEST_SKIP() << Redis::SkipReason();
    Config cfg = ConfigFor(*redis);
    auto& m = cfg.metrics_builder.metrics;
    for (auto* e : {&m.redis_mode.enabled, &m.redis_sentinel_masters.enabled, &m.redis_sentinel_total_tilt.enabled,
                    &m.redis_sentinel_running_scripts.enabled, &m.redis_sentinel_scripts_queue_length.enabled,
                    &m.redis_sentinel_simulate_failure_flags.enabled, &m.redis_sentinel_tilt_since_seconds.enabled}) {
      *e = true;
    }
    ServerReceiver r(cfg);
    Result<ServerPoints> got = r.Scrape();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::map<std::string, std::string> info = CliInfo(*redis);
    EXPECT_EQ(got->values.at("redis.mode{mode=sentinel}"), 1);
    EXPECT_EQ(got->values.at("redis.sentinel.masters"), std::stod(info.at("sentinel_masters")));
    EXPECT_EQ(got->values.at("redis.sentinel.masters"), 1);
    // Each sentinel figure the server reports (the tilt ones only from 7.2).
    for (const auto& [metric, key] : std::vector<std::pair<std::string, std::string>>{
             {"redis.sentinel.running_scripts", "sentinel_running_scripts"},
             {"redis.sentinel.scripts_queue_length", "sentinel_scripts_queue_length"},
             {"redis.sentinel.simulate_failure_flags", "sentinel_simulate_failure_flags"},
             {"redis.sentinel.total_tilt", "sentinel_total_tilt"},
             {"redis.sentinel.tilt_since_seconds", "sentinel_tilt_since_seconds"}}) {
      // The metric has to be there exactly when the server prints the key, so the check holds for
      // servers with and without the tilt lines.
      ASSERT_EQ(got->values.count(metric), info.count(key)) << metric;
      if (info.count(key) > 0) {
        EXPECT_EQ(got->values.at(metric), std::stod(info.at(key))) << metric;
      }
    }
    // Keeps the loop above from passing on nothing: if neither side had any of these keys, each
    // comparison would be 0 with 0.
    EXPECT_EQ(got->values.count("redis.sentinel.running_scripts"), 1u);
  }
}

}  // namespace
}  // namespace quarnel::redisreceiver
