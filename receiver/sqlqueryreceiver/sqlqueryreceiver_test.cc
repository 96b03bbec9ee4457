#include "receiver/sqlqueryreceiver/sqlqueryreceiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cfgmap/yaml.h"
#include "component/componentstatus/status.h"
#include "consumer/consumer.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::sqlqueryreceiver {
namespace {

using namespace std::chrono_literals;

TEST(SqlQueryReceiverTest, FactoryAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "sql_query");
  EXPECT_EQ(f->DeprecatedAlias().String(), "sqlquery");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Alpha);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Alpha);
  auto def = f->CreateDefaultConfig();
  const Config* c = component::RecordOf<Config>(def);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->config.controller_config.collection_interval, 10s);
  EXPECT_EQ(c->config.controller_config.initial_delay, 1s);
  EXPECT_EQ(c->config.controller_config.timeout, 0s);
  EXPECT_EQ(c->max_open_conn, 0);

  auto v = cfgmap::ParseYAML(
      "driver: postgres\nhost: h\nport: 1\ndatabase: d\nmax_open_conn: 3\n"
      "queries: [{sql: 'SELECT 1', metrics: [{metric_name: m, value_column: v}]}]\n");
  ASSERT_TRUE(v.ok());
  Config d;
  ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&d));
  EXPECT_EQ(d.max_open_conn, 3);
  EXPECT_EQ(d.config.host, "h");
  EXPECT_FALSE(cfgmap::Validate(d));
}

// Opens once for any number of callers; a failed open stores nothing.
TEST(SqlQueryReceiverTest, PoolOpensOnceAndRetriesAfterAFailure) {
  int opened = 0;
  bool fail = true;
  Pool pool(
      [&](const sqlquery::Config& c) -> Result<std::unique_ptr<sqldb::DB>> {
        ++opened;
        if (fail) return Error::New("refused");
        return sqldb::Open(c.driver, std::string(c.datasource));
      },
      sqlquery::Config{.driver = "mysql", .datasource = "u:p@tcp(127.0.0.1:1)/d"}, 2);
  auto first = pool.DB();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "refused");
  fail = false;
  auto a = pool.DB();
  auto b = pool.DB();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(opened, 2);
}

// A sink that keeps the batches it gets.
class Sink final : public consumer::Consumer<tmetric::Metrics> {
 public:
  Error Consume(const Context&, tmetric::Metrics m) override {
    std::lock_guard lock(mu_);
    tmetric::Metrics copy = tmetric::NewMetrics();
    m.CopyTo(copy);
    got_.push_back(copy);
    cv_.notify_all();
    return {};
  }
  consumer::Capabilities Capabilities() const override { return {}; }
  // The first batch holding at least `points` points. A cycle is bounded by
  // the collection interval, so on a loaded machine a cycle may end before
  // its queries and hand on an empty batch.
  tmetric::Metrics WaitForPoints(int points) {
    std::unique_lock lock(mu_);
    tmetric::Metrics found = tmetric::NewMetrics();
    cv_.wait_for(lock, 30s, [&] {
      for (auto& m : got_) {
        if (m.DataPointCount() >= points) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tmetric::Metrics> got_;
};

struct StatusHost final : public component::Host, public componentstatus::Reporter {
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& e) override {
    {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
    cv.notify_all();
  }
  // Whether a recoverable error naming `text` was reported within 30 s.
  bool WaitForError(std::string_view text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] {
      for (const auto& e : events) {
        if (e.Status() == componentstatus::Status::StatusRecoverableError &&
            e.Err().Message().find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<componentstatus::Event> events;
};

TEST(SqlQueryReceiverTest, MetricsFromRealServers) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  struct Server {
    const char* name;
    sqlquery::Config cfg;
  };
  std::vector<Server> servers;
  if (pg) {
    servers.push_back({"postgres",
                       {.driver = "postgres",
                        .host = "127.0.0.1",
                        .port = pg->Port(),
                        .database = "postgres",
                        .username = testservers::Postgres::kUser}});
  }
  if (my) {
    servers.push_back({"mariadb",
                       {.driver = "mysql",
                        .host = "127.0.0.1",
                        .port = my->Port(),
                        .database = testservers::MariaDb::kDatabase,
                        .username = testservers::MariaDb::kUser,
                        .password = testservers::MariaDb::kPassword}});
  }
  for (Server& s : servers) {
    SCOPED_TRACE(s.name);
    auto f = NewFactory();
    Config c;
    c.config.driver = s.cfg.driver;
    c.config.host = s.cfg.host;
    c.config.port = s.cfg.port;
    c.config.database = s.cfg.database;
    c.config.username = s.cfg.username;
    c.config.password = s.cfg.password;
    c.config.controller_config.initial_delay = cfgmap::Duration{0};
    c.config.controller_config.collection_interval = 200ms;
    c.max_open_conn = 1;
    c.config.queries = {
        sqlquery::Query{.sql = "SELECT 1 AS only_logs", .logs = {sqlquery::LogsCfg{.body_column = "only_logs"}}},
        sqlquery::Query{
            .sql = "SELECT 'up' AS state, 5 AS n, NULL AS unused UNION ALL SELECT 'down', 7, NULL",
            .metrics = {sqlquery::MetricCfg{.metric_name = "total",
                                            .value_column = "n",
                                            .attribute_columns = {"state"},
                                            .data_type = {"sum"},
                                            .aggregation = {"cumulative"}},
                        sqlquery::MetricCfg{.metric_name = "up",
                                            .value_column = "n",
                                            .row_condition = sqlquery::RowCondition{.column = "state", .value = "up"}}},
            .ignore_null_values = true},
        sqlquery::Query{.sql = "SELECT NULL AS v",
                        .metrics = {sqlquery::MetricCfg{.metric_name = "null", .value_column = "v"}}},
    };
    ASSERT_FALSE(cfgmap::Validate(c));
    auto cfgp = component::NewConfig(c);
    auto sink = std::make_shared<Sink>();
    component::CreateSettings set;
    set.id = component::MustNewID("sql_query");
    auto r = f->CreateMetrics(Context::Background(), set, cfgp, sink);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto host = std::make_shared<StatusHost>();
    ASSERT_FALSE((*r)->Start(Context::Background(), host));
    tmetric::Metrics got = sink->WaitForPoints(3);  // total (2) and up (1)
    constexpr std::string_view kNullError = "rowToMetric: value_column 'v' not found in result set";
    EXPECT_TRUE(host->WaitForError(kNullError));
    EXPECT_FALSE((*r)->Shutdown(Context::Background()));

    // Two scrapers, each with its own resource; the logs-only query keeps
    // its position in the scraper names but makes no scraper.
    std::map<std::string, std::vector<tmetric::NumberDataPoint>> points;
    for (int i = 0; i < got.ResourceMetrics().Len(); ++i) {
      auto sms = got.ResourceMetrics().At(i).ScopeMetrics();
      for (int j = 0; j < sms.Len(); ++j) {
        EXPECT_EQ(sms.At(j).Scope().Name(), kScopeName);
        for (int k = 0; k < sms.At(j).Metrics().Len(); ++k) {
          auto m = sms.At(j).Metrics().At(k);
          points[std::string(m.Name())].push_back(m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints().At(0)
                                                                                     : m.Gauge().DataPoints().At(0));
        }
      }
    }
    ASSERT_EQ(points["total"].size(), 2u);
    EXPECT_EQ(points["total"][0].IntValue(), 5);
    EXPECT_EQ(points["total"][1].Attributes().Get("state").first.Str(), "down");
    EXPECT_NE(static_cast<uint64_t>(points["total"][0].StartTimestamp()), 0u);
    ASSERT_EQ(points["up"].size(), 1u);
    EXPECT_EQ(points["up"][0].IntValue(), 5);
    EXPECT_EQ(points["null"].size(), 0u);  // left out (never a point without a value), its error reported

    std::lock_guard lock(host->mu);
    // Besides the NULL value's error, a cycle the collection interval ended
    // on a loaded machine reports its deadline, and one the shutdown ended
    // its cancellation.
    bool ok = false;
    for (const auto& e : host->events) {
      if (e.Status() == componentstatus::Status::StatusOK) ok = true;
      if (e.Status() != componentstatus::Status::StatusRecoverableError) continue;
      const std::string msg(e.Err().Message());
      const bool known = msg.find(kNullError) != std::string::npos ||
                         msg.find("deadline exceeded") != std::string::npos ||
                         msg.find("context canceled") != std::string::npos;
      EXPECT_TRUE(known) << msg;
    }
    EXPECT_TRUE(ok);
  }
}

TEST(SqlQueryReceiverTest, CreationAndStartFailures) {
  auto f = NewFactory();
  Config c;
  c.config.driver = "sqlite";
  component::CreateSettings set;
  set.id = component::MustNewID("sql_query");
  auto bad = f->CreateMetrics(Context::Background(), set, component::NewConfig(c), std::make_shared<Sink>());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported driver: sqlite");

  c.config.driver = "oracle";
  c.config.host = "h";
  c.config.port = 1521;
  c.config.database = "d";
  c.config.queries = {sqlquery::Query{.sql = "SELECT 1 FROM dual",
                                      .metrics = {sqlquery::MetricCfg{.metric_name = "m", .value_column = "v"}}}};
  auto r = f->CreateMetrics(Context::Background(), set, component::NewConfig(c), std::make_shared<Sink>());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Error err = (*r)->Start(Context::Background(), std::make_shared<StatusHost>());
  EXPECT_EQ(err.Message(), "failed to open Db connection: driver \"oracle\" is not available on this platform");
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace quarnel::sqlqueryreceiver
