/*
 * Drives the scraper through Start, ScrapeMetrics and Shutdown and checks the metrics, the error
 * texts and the log warnings that come out. Most tests feed it fixed rows through Fixture, which
 * puts a real DbClient over a FakeDb, so that row reading and conversion run as in use while the
 * data stays known. MetricsOf and PointOf then reach into the returned batch. The last two tests
 * run the same path over real database servers and are skipped where none can be started; they
 * cover what fixed rows don't show, a deadline during a query and large results handed on in
 * parts.
 */
#include "internal/sqlquery/scraper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "internal/sqlquery/datasource.h"
#include "internal/sqlquery/fakedb_test.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::sqlquery {
namespace {

using namespace std::chrono_literals;
using fakedb::FakeDb;
using fakedb::FakeResult;

// A scraper over fixed rows, started.
struct Fixture {
  // Everything the scraper reaches through the lambdas, core and db above all, has to be set
  // before Start at the end of the constructor. A test can therefore scrape at once and must not
  // call Start again.
  Fixture(Query q, FakeResult r, scraperhelper::ControllerConfig scrape = {}) {
    core = std::make_shared<ObserverCore>();
    db = std::make_shared<FakeDb>(std::move(r));
    // Opening succeeds with an empty handle, since no real database is behind it; the client
    // lambda below ignores the handle it is given and uses the fake instead.
    auto dbp = [] { return Result<std::shared_ptr<sqldb::DB>>(std::shared_ptr<sqldb::DB>()); };
    // The lambda captures this and reads the member db when it is called, and the scraper keeps a
    // copy of it. A Fixture must therefore stay where it was built: in a copied or moved one the
    // lambda would still point to the old object.
    auto clientp = [this](std::shared_ptr<Db>, const std::string& sql, Logger l, TelemetryConfig t) {
      return NewDbClient(db, sql, std::move(l), t);
    };
    // Logging goes to core, so that a test can look up the warnings of a scrape by their message.
    // The scope name given here is what NoRowsGiveOneEmptyScope expects back in the batch.
    s = NewScraper(component::MustNewID("sql_query"), std::move(q), scrape, Logger(core), {}, dbp, clientp,
                   ScopeInfo{.name = "quarnel/sqlquery", .version = "1.0"});
    // An Error is true when it holds a failure, so EXPECT_FALSE means success, here and in the
    // tests below.
    EXPECT_FALSE(s->Start(Context::Background(), nullptr));
  }
  // Holds what the scraper logged; NullValueColumn searches it with WithMessage.
  std::shared_ptr<ObserverCore> core;
  // Shared with the client, so that a test can read after a scrape what was asked of it, such as
  // last_sql.
  std::shared_ptr<FakeDb> db;
  std::shared_ptr<Scraper> s;
};

// Needs a batch with at least one resource and one scope. A scrape without rows still has both,
// but a failed query returns a batch with no resource at all, so tests of failures check
// ResourceMetrics().Len() instead of calling this.
tmetric::MetricSlice MetricsOf(const tmetric::Metrics& m) {
  return m.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
}

// Treats whatever is not a sum as a gauge, the two kinds the scraper is tested for, and reads the
// first point. That is the whole content of a metric here, because one row gives one metric with
// one point; a metric without points must not be passed.
tmetric::NumberDataPoint PointOf(const tmetric::Metric& m) {
  return m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints().At(0) : m.Gauge().DataPoints().At(0);
}

// An empty result is a success with an empty scope, which sets it apart from a failed query: there
// the batch has no resource. The FakeDb's last_sql also shows that the configured statement
// reached the database unchanged.
TEST(ScraperTest, NoRowsGiveOneEmptyScope) {
  Fixture f(Query{.sql = "SELECT v", .metrics = {MetricCfg{.metric_name = "m", .value_column = "v"}}},
            FakeResult{.columns = {"v"}});
  auto got = f.s->ScrapeMetrics(Context::Background());
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.data.ResourceMetrics().Len(), 1);
  ASSERT_EQ(got.data.ResourceMetrics().At(0).ScopeMetrics().Len(), 1);
  EXPECT_EQ(got.data.ResourceMetrics().At(0).ScopeMetrics().At(0).Scope().Name(), "quarnel/sqlquery");
  EXPECT_EQ(MetricsOf(got.data).Len(), 0);
  EXPECT_EQ(f.db->last_sql, "SELECT v");
}

// Metrics are grouped by setting and keep the row order within a group. With 3 rows, the metric of
// setting s and row r is at index s * 3 + r: index 1 is "a" of row r1 with value 2, and index 5 is
// "b" of row r2 with value 2.5.
TEST(ScraperTest, RowsBecomeOneMetricEachBySettingThenRow) {
  Query q{.sql = "x",
          .metrics = {MetricCfg{.metric_name = "a",
                                .value_column = "v",
                                .attribute_columns = {"k"},
                                .unit = "By",
                                .description = "first",
                                .static_attributes = {{"k", "static"}, {"s", "1"}}},
                      MetricCfg{.metric_name = "b", .value_column = "w", .value_type = {"double"}}}};
  // Setting "a" names no value_type and is read as an integer, while "b" asks for a double. Column
  // k is given both as a static attribute and as a column, to show which of the two wins.
  Fixture f(q, FakeResult{.columns = {"k", "v", "w"},
                          .rows = {{std::string("r0"), int64_t{1}, 0.5},
                                   {std::string("r1"), int64_t{2}, 1.5},
                                   {std::string("r2"), int64_t{3}, 2.5}}});
  auto got = f.s->ScrapeMetrics(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  tmetric::MetricSlice ms = MetricsOf(got.data);
  ASSERT_EQ(ms.Len(), 6);
  const char* names[] = {"a", "a", "a", "b", "b", "b"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ms.At(i).Name(), names[i]);
    EXPECT_EQ(ms.At(i).Type(), tmetric::MetricTypeGauge);
    // Asserted rather than expected, because PointOf below reads point 0 without checking that it
    // exists.
    ASSERT_EQ(ms.At(i).Gauge().DataPoints().Len(), 1);
  }
  EXPECT_EQ(ms.At(0).Unit(), "By");
  EXPECT_EQ(ms.At(0).Description(), "first");
  EXPECT_EQ(PointOf(ms.At(1)).IntValue(), 2);
  EXPECT_EQ(PointOf(ms.At(5)).DoubleValue(), 2.5);
  // The column attribute overwrites the static one of the same key.
  auto attrs = PointOf(ms.At(2)).Attributes();
  EXPECT_EQ(attrs.Get("k").first.Str(), "r2");
  EXPECT_EQ(attrs.Get("s").first.Str(), "1");
}

// The condition compares exact text, so "Up" does not match "up". A NULL state does not match
// either and drops its row without a row error, which is why the scrape has no error although five
// rows gave two metrics.
TEST(ScraperTest, RowConditionKeepsExactMatchesOnly) {
  Fixture f(Query{.sql = "x",
                  .metrics = {MetricCfg{.metric_name = "m",
                                        .value_column = "v",
                                        .row_condition = RowCondition{.column = "state", .value = "up"}}}},
            FakeResult{.columns = {"state", "v"},
                       .rows = {{std::string("up"), int64_t{1}},
                                {std::string("Up"), int64_t{2}},
                                {std::string("down"), int64_t{3}},
                                {std::monostate{}, int64_t{4}},
                                {std::string("up"), int64_t{5}}}});
  auto got = f.s->ScrapeMetrics(Context::Background());
  EXPECT_FALSE(got.err);
  tmetric::MetricSlice ms = MetricsOf(got.data);
  ASSERT_EQ(ms.Len(), 2);
  EXPECT_EQ(PointOf(ms.At(0)).IntValue(), 1);
  EXPECT_EQ(PointOf(ms.At(1)).IntValue(), 5);
}

// Crosses the metric kind with the aggregation. The start time follows the aggregation setting and
// not the kind: a gauge with an aggregation set gets a start, and a sum without one gets none,
// although its temporality is cumulative.
TEST(ScraperTest, KindsAndTimestamps) {
  scraperhelper::ControllerConfig scrape;
  // The interval is what a delta point's start is derived from: it lies one interval, here 10 s,
  // before the point's own time.
  scrape.collection_interval = 10s;
  struct Case {
    const char* name;
    MetricCfg cfg;
    tmetric::MetricType type;
    // Expected start: 0 none, 1 the scraper's start, 2 the point's time minus 10 s.
    int start;
  };
  const Case cases[] = {
      {"gauge", {.data_type = {"gauge"}}, tmetric::MetricTypeGauge, 0},
      {"sum, cumulative by default", {.data_type = {"sum"}}, tmetric::MetricTypeSum, 0},
      {"sum, cumulative", {.data_type = {"sum"}, .aggregation = {"cumulative"}}, tmetric::MetricTypeSum, 1},
      {"sum, delta", {.data_type = {"sum"}, .aggregation = {"delta"}}, tmetric::MetricTypeSum, 2},
      {"empty kind, cumulative: a gauge with a start", {.aggregation = {"cumulative"}}, tmetric::MetricTypeGauge, 1},
      {"empty kind, delta", {.aggregation = {"delta"}}, tmetric::MetricTypeGauge, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricCfg cfg = c.cfg;
    cfg.metric_name = "m";
    cfg.value_column = "v";
    // Set for the gauges too, where it has nowhere to show; the check below is made for sums.
    cfg.monotonic = true;
    Fixture f(Query{.sql = "x", .metrics = {cfg}}, FakeResult{.columns = {"v"}, .rows = {{int64_t{1}}}}, scrape);
    auto got = f.s->ScrapeMetrics(Context::Background());
    EXPECT_FALSE(got.err);
    tmetric::Metric m = MetricsOf(got.data).At(0);
    ASSERT_EQ(m.Type(), c.type);
    if (c.type == tmetric::MetricTypeSum) {
      EXPECT_TRUE(m.Sum().IsMonotonic());
      // An unset aggregation falls into the cumulative branch here, which is the expectation for
      // the case "sum, cumulative by default".
      EXPECT_EQ(m.Sum().AggregationTemporality(), c.cfg.aggregation == "delta"
                                                      ? tmetric::AggregationTemporalityDelta
                                                      : tmetric::AggregationTemporalityCumulative);
    }
    const auto p = PointOf(m);
    const auto t = static_cast<uint64_t>(p.Timestamp());
    const auto st = static_cast<uint64_t>(p.StartTimestamp());
    // Without a ts_column the point is stamped with the time of the scrape. The check also guards
    // the unsigned subtraction below, which would wrap around for a time of 0.
    EXPECT_NE(t, 0u);
    // Indexed by Case::start. The delta entry is in nanoseconds, 10 s being 10'000'000'000, and is
    // computed from the point's own timestamp, so the test needs no clock of its own.
    const uint64_t want[] = {0, f.s->StartTime(), t - 10'000'000'000ULL};
    EXPECT_EQ(st, want[c.start]);
  }
}

// A bad time column is an error of its row but does not cost the row its metric, unlike a bad
// value. The text "soon" leaves the timestamp of row 1 at 0, while row 0 keeps the times 100 and
// 200 from its columns.
TEST(ScraperTest, TimeColumns) {
  MetricCfg cfg{.metric_name = "m",
                .value_column = "v",
                .data_type = {"sum"},
                .aggregation = {"cumulative"},
                .start_ts_column = "st",
                .ts_column = "t"};
  Fixture f(Query{.sql = "x", .metrics = {cfg}}, FakeResult{.columns = {"v", "st", "t"},
                                                            .rows = {{int64_t{1}, int64_t{100}, int64_t{200}},
                                                                     {int64_t{2}, int64_t{100}, std::string("soon")}}});
  auto got = f.s->ScrapeMetrics(Context::Background());
  ASSERT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.err.Message(),
            "row 1: failed to parse uint64 for \"t\", value was \"soon\": parsing \"soon\": invalid syntax");
  tmetric::MetricSlice ms = MetricsOf(got.data);
  ASSERT_EQ(ms.Len(), 2);
  EXPECT_EQ(static_cast<uint64_t>(PointOf(ms.At(0)).StartTimestamp()), 100u);
  EXPECT_EQ(static_cast<uint64_t>(PointOf(ms.At(0)).Timestamp()), 200u);
  EXPECT_EQ(static_cast<uint64_t>(PointOf(ms.At(1)).Timestamp()), 0u);

  // With both time columns absent the two errors are joined by a newline under a single "row 0:"
  // prefix, the start column's first. The start then falls back to the scraper's own start time,
  // as it would for a cumulative metric without a start_ts_column.
  Fixture missing(Query{.sql = "x", .metrics = {cfg}}, FakeResult{.columns = {"v"}, .rows = {{int64_t{1}}}});
  auto m = missing.s->ScrapeMetrics(Context::Background());
  EXPECT_EQ(m.err.Message(), "row 0: rowToMetric: start_ts_column not found\nrowToMetric: ts_column not found");
  EXPECT_EQ(static_cast<uint64_t>(PointOf(MetricsOf(m.data).At(0)).StartTimestamp()), missing.s->StartTime());
}

// A row whose value column is NULL gives its error and no metric: never a
// point without a value.
TEST(ScraperTest, NullValueColumn) {
  // The setting decides about the warning alone. In both runs the NULL row gives the same error
  // and no metric, and the row after it is still converted.
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignored" : "warned");
    Fixture f(Query{.sql = "x",
                    .metrics = {MetricCfg{.metric_name = "m", .value_column = "v", .attribute_columns = {"a"}}},
                    .ignore_null_values = ignore},
              FakeResult{.columns = {"v", "a"},
                         .rows = {{std::monostate{}, std::string("x")}, {int64_t{4}, std::string("y")}}});
    auto got = f.s->ScrapeMetrics(Context::Background());
    ASSERT_TRUE(scrapererror::IsPartialScrapeError(got.err));
    // The count is of rows and not of messages: row 0 gives two lines of error text and counts
    // once.
    EXPECT_EQ(As<scrapererror::PartialScrapeError>(got.err)->Failed(), 1);
    // The NULL column is missing from the row, which is the first line; its value is then
    // converted as empty text, which is the second.
    EXPECT_EQ(got.err.Message(),
              "row 0: rowToMetric: value_column 'v' not found in result set\n"
              "rowToMetric: setDataPointValue: col \"v\": error converting to integer: parsing \"\": invalid syntax");
    tmetric::MetricSlice ms = MetricsOf(got.data);
    ASSERT_EQ(ms.Len(), 1);
    // The one metric left comes from row 1, so a dropped row leaves no gap or placeholder in the
    // slice.
    EXPECT_EQ(PointOf(ms.At(0)).IntValue(), 4);
    EXPECT_EQ(PointOf(ms.At(0)).Attributes().Get("a").first.Str(), "y");
    auto warned = f.core->WithMessage("problems encountered getting metric rows");
    ASSERT_EQ(warned.size(), ignore ? 0u : 1u);
    if (!ignore) {
      EXPECT_EQ(warned[0].Find("error")->AsString(), "column \"v\": NULL value");
    }
  }
}

// An integer is read from the text of the value, so the double 1e6 fails: it is written "1e+06",
// which is not a decimal integer. 9223372036854775808 is one above the largest int64 and is
// reported as out of range, not as bad syntax. An empty err stands for a scrape without an error,
// whose message is empty.
TEST(ScraperTest, ValueConversionFailures) {
  struct Case {
    const char* name;
    MetricCfg cfg;
    sqldb::Value v;
    const char* err;
  };
  const Case cases[] = {
      {"one million read as an integer",
       {.value_type = {"int"}},
       1e6,
       "row 0: rowToMetric: setDataPointValue: col \"v\": error converting to integer: parsing \"1e+06\": invalid "
       "syntax"},
      {"text read as a double",
       {.value_type = {"double"}},
       std::string("abc"),
       "row 0: rowToMetric: setDataPointValue: col \"v\": error converting to double: parsing \"abc\": invalid "
       "syntax"},
      {"out of range",
       {},
       std::string("9223372036854775808"),
       "row 0: rowToMetric: setDataPointValue: col \"v\": error converting to integer: parsing "
       "\"9223372036854775808\": value out of range"},
      {"missing attribute column",
       {.attribute_columns = {"nope"}},
       int64_t{1},
       "row 0: rowToMetric: attribute_column 'nope' not found in result set"},
      {"a double in exponent form", {.value_type = {"double"}}, std::string("1e+06"), ""},
      {"a signed integer", {}, std::string("+12"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricCfg cfg = c.cfg;
    cfg.metric_name = "m";
    cfg.value_column = "v";
    Fixture f(Query{.sql = "x", .metrics = {cfg}}, FakeResult{.columns = {"v"}, .rows = {{c.v}}});
    auto got = f.s->ScrapeMetrics(Context::Background());
    EXPECT_EQ(got.err.Message(), c.err);
    // A value that does not convert leaves its row out; a missing attribute
    // does not.
    const bool has_value = std::string_view(c.err).find("setDataPointValue") == std::string_view::npos;
    EXPECT_EQ(MetricsOf(got.data).Len(), has_value ? 1 : 0);
  }
}

// Numbers the driver typed are set without their text; every point and
// error must be what the number's text gives (the same row with the text
// in its place).
TEST(ScraperTest, TypedNumbersMatchTheirTexts) {
  // The values sit at the edges where a typed shortcut and a parse of the text could differ.
  // 9007199254740993 is 2^53 + 1 and has no exact double; 18446744073709551615 fits uint64 but not
  // int64; -0.0, NaN and the infinities have special texts; true and the bytes are not numbers by
  // type.
  const sqldb::Value values[] = {int64_t{0},
                                 int64_t{-42},
                                 int64_t{std::numeric_limits<int64_t>::min()},
                                 int64_t{std::numeric_limits<int64_t>::max()},
                                 int64_t{9007199254740993},  // not a double: rounds
                                 uint64_t{18446744073709551615ULL},
                                 0.1,
                                 -0.0,
                                 1e6,
                                 1.5e300,
                                 -2.5e-300,
                                 5e-324,  // subnormal
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::nan(""),
                                 -std::nan(""),  // written "NaN": reads back without its sign
                                 true,
                                 sqldb::Bytes{"4.1"}};
  // The first row has a good timestamp, so it tests the value alone. The second uses v as the
  // timestamp too and so takes it through the uint64 conversion: 18446744073709551615 is out of
  // range as an integer value but is a possible timestamp.
  auto scrape = [](const MetricCfg& cfg, const sqldb::Value& v) {
    Fixture f(Query{.sql = "x", .metrics = {cfg}},
              FakeResult{.columns = {"v", "t"}, .rows = {{v, int64_t{1000}}, {v, v}}});
    return f.s->ScrapeMetrics(Context::Background());
  };
  for (const char* type : {"int", "double"}) {
    for (const sqldb::Value& v : values) {
      // The text comes from the same function for both sides of the comparison, so the test fixes
      // that typed values and texts agree, not what a particular text looks like.
      auto text = ValueToText(v);
      ASSERT_TRUE(text.ok());
      SCOPED_TRACE(std::string(type) + " from " + *text);
      const MetricCfg cfg{.metric_name = "m", .value_column = "v", .value_type = {type}, .ts_column = "t"};
      auto typed = scrape(cfg, v);
      auto texts = scrape(cfg, sqldb::Value(*text));
      // Error texts quote the value, so the typed path has to report the very text that the parse
      // would have seen.
      EXPECT_EQ(typed.err.Message(), texts.err.Message());
      tmetric::MetricSlice a = MetricsOf(typed.data);
      tmetric::MetricSlice b = MetricsOf(texts.data);
      // A value that does not convert leaves its row out of both.
      ASSERT_EQ(a.Len(), b.Len());
      for (int i = 0; i < a.Len(); ++i) {
        tmetric::NumberDataPoint pa = PointOf(a.At(i));
        tmetric::NumberDataPoint pb = PointOf(b.At(i));
        EXPECT_EQ(static_cast<uint64_t>(pa.Timestamp()), static_cast<uint64_t>(pb.Timestamp()));
        // Asserted before the values are read, since IntValue and DoubleValue each fit one value
        // type.
        ASSERT_EQ(pa.ValueType(), pb.ValueType());
        if (pa.ValueType() == tmetric::NumberDataPointValueTypeInt) {
          EXPECT_EQ(pa.IntValue(), pb.IntValue());
        }
        if (pa.ValueType() == tmetric::NumberDataPointValueTypeDouble) {
          const double da = pa.DoubleValue();
          const double db = pb.DoubleValue();
          // Compares bits, because == would fail for two equal NaNs and would take -0.0 for 0.0,
          // hiding a lost sign.
          EXPECT_EQ(std::memcmp(&da, &db, sizeof da), 0) << da << " " << db;
        }
      }
    }
  }
}

// Three failures at different depths: opening the database, running the query, and reading a row
// after others were converted. The last two end as plain errors with an empty batch, not as
// partial scrape errors.
TEST(ScraperTest, StartAndQueryFailures) {
  auto failing = NewScraper(
      component::MustNewID("sql_query"), Query{.sql = "x"}, {}, Logger::Nop(), {},
      [] { return Result<std::shared_ptr<sqldb::DB>>(Error::New("no route")); },
      [](std::shared_ptr<Db> db, const std::string& sql, Logger l, TelemetryConfig t) {
        return NewDbClient(std::move(db), sql, std::move(l), t);
      },
      {});
  EXPECT_EQ(failing->Start(Context::Background(), nullptr).Message(), "failed to open Db connection: no route");
  // Shutdown has to succeed even after a Start that never got a database.
  EXPECT_FALSE(failing->Shutdown(Context::Background()));

  // The query error carries the "scraper:" prefix and no row number. The batch has no resource,
  // where a query without rows would give one.
  Fixture f(Query{.sql = "x", .metrics = {MetricCfg{.metric_name = "m", .value_column = "v"}}},
            FakeResult{.query_error = Error::New("relation does not exist")});
  auto got = f.s->ScrapeMetrics(Context::Background());
  EXPECT_EQ(got.err.Message(), "scraper: relation does not exist");
  EXPECT_FALSE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);

  // Rows converted before a failing scan are dropped with the batch.
  Fixture late(Query{.sql = "x",
                     .metrics = {MetricCfg{.metric_name = "a", .value_column = "v"},
                                 MetricCfg{.metric_name = "b", .value_column = "v"}}},
               FakeResult{.columns = {"v"}, .rows = {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}}, .scan_error_at = 2});
  // No emit function is set, so no metrics can have left the scraper before the failure; the count
  // of 0 covers both settings.
  got = late.s->ScrapeMetrics(Context::Background());
  EXPECT_EQ(got.err.Message(), "scraper: scan failed");
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  EXPECT_EQ(got.data.DataPointCount(), 0);
}

// The scraper over a real server: values, and a statement past the
// scrape's deadline stopped in time.
TEST(ScraperTest, AgainstPostgres) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  // A machine without the server skips the test instead of failing it.
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  Config cfg{.driver = "postgres",
             .host = "127.0.0.1",
             .port = pg->Port(),
             .database = "postgres",
             .username = testservers::Postgres::kUser};
  // Opens a new database on each call, so the two scrapers below don't share one and the Shutdown
  // of the first does not touch the second. It holds cfg by reference, and cfg outlives both
  // scrapers.
  auto provider = [&]() -> Result<std::shared_ptr<sqldb::DB>> {
    auto db = OpenDB(cfg);
    if (!db.ok()) return db.error();
    return std::shared_ptr<sqldb::DB>(std::move(*db));
  };
  auto client = [](std::shared_ptr<Db> db, const std::string& sql, Logger l, TelemetryConfig t) {
    return NewDbClient(std::move(db), sql, std::move(l), t);
  };
  // The int8 cast gives v as a 64-bit integer, and the literal in the second half of the union
  // takes the same type.
  Query q{.sql = "SELECT 'a' AS k, 3::int8 AS v UNION ALL SELECT 'b', 4",
          .metrics = {MetricCfg{.metric_name = "rows",
                                .value_column = "v",
                                .attribute_columns = {"k"},
                                .data_type = {"sum"},
                                .aggregation = {"cumulative"}}}};
  auto s = NewScraper(component::MustNewID("sql_query"), q, {}, Logger::Nop(), {}, provider, client, {});
  ASSERT_FALSE(s->Start(Context::Background(), nullptr));
  auto got = s->ScrapeMetrics(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  tmetric::MetricSlice ms = MetricsOf(got.data);
  ASSERT_EQ(ms.Len(), 2);
  EXPECT_EQ(PointOf(ms.At(1)).IntValue(), 4);
  EXPECT_EQ(PointOf(ms.At(1)).Attributes().Get("k").first.Str(), "b");
  EXPECT_FALSE(s->Shutdown(Context::Background()));

  // The first scraper was given its own copy of q, so changing the statement here affects the slow
  // one alone. The cast turns the empty result of pg_sleep into a text column, though the scrape
  // is meant to end before any row arrives.
  q.sql = "SELECT pg_sleep(30)::text AS v";
  auto slow = NewScraper(component::MustNewID("sql_query"), q, {}, Logger::Nop(), {}, provider, client, {});
  ASSERT_FALSE(slow->Start(Context::Background(), nullptr));
  // The deadline is on the context of the scrape, not on that of Start, so connecting is not what
  // runs out of time.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto late = slow->ScrapeMetrics(ctx);
  EXPECT_EQ(late.err.Message(), "scraper: context deadline exceeded");
  // The bound is ten times the deadline, to allow for a slow machine, and a tenth of the 30 s
  // sleep, so a scrape that waited for the statement to finish could not meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Shutdown has to work after an interrupted statement as well.
  EXPECT_FALSE(slow->Shutdown(Context::Background()));
}

// The values of the points of a batch, appended to seen.
void Values(const tmetric::Metrics& m, std::vector<int64_t>& seen) {
  // Walks every resource and scope, so it also takes an empty batch, which MetricsOf does not.
  // Points are appended in batch order, which the caller relies on, and have to hold integers.
  for (int r = 0; r < m.ResourceMetrics().Len(); ++r) {
    tmetric::ScopeMetricsSlice sms = m.ResourceMetrics().At(r).ScopeMetrics();
    for (int k = 0; k < sms.Len(); ++k) {
      tmetric::MetricSlice ms = sms.At(k).Metrics();
      for (int i = 0; i < ms.Len(); ++i) seen.push_back(PointOf(ms.At(i)).IntValue());
    }
  }
}

// With an emit function, a scrape hands its points on every kRowsPerBatch
// rows as the server sends them, never more at once; what the scrape
// returns is the rest. A server error after some parts ends the scrape with
// that error and no batch; the parts already handed on stay.
TEST(ScraperTest, LargeResultsGoOnInBoundedParts) {
  // One server is enough to run the test; it is skipped when neither starts.
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  // Chosen to give two full parts and a rest: 10000 = 2 * 4096 + 1808. The statements below repeat
  // the number as text and have to change with it.
  constexpr int64_t kRows = 10000;
  struct Server {
    const char* name;
    Config cfg;
    std::string rows;     // the numbers 1 to kRows as v
    std::string failing;  // the same, failing at the last row
    std::string error;
  };
  std::vector<Server> servers;
  if (pg) {
    // In the failing statement, 1 / (10000 - g) divides by zero at g = 10000, the last row, so the
    // server has sent many good rows by then. No metric setting uses z; it is there to raise the
    // error.
    servers.push_back({"postgres",
                       Config{.driver = "postgres",
                              .host = "127.0.0.1",
                              .port = pg->Port(),
                              .database = "postgres",
                              .username = testservers::Postgres::kUser},
                       "SELECT g::int8 AS v FROM generate_series(1, 10000) g",
                       "SELECT g::int8 AS v, 1 / (10000 - g) AS z FROM generate_series(1, 10000) g",
                       "scraper: postgres: ERROR:  division by zero"});
  }
  if (my) {
    // The subquery gives no row, and so NULL, until seq is 10000; there it gives two rows, which
    // is an error for a scalar subquery. The cast makes the sequence number signed, to be read as
    // an int64.
    servers.push_back({"mysql", Config{.driver = "mysql", .datasource = configopaque::String(my->DataSource())},
                       "SELECT CAST(seq AS SIGNED) AS v FROM seq_1_to_10000",
                       "SELECT CAST(s.seq AS SIGNED) AS v, (SELECT 1 FROM seq_1_to_2 t WHERE s.seq = 10000) AS z "
                       "FROM seq_1_to_10000 s",
                       "scraper: mysql: Error 1242: Subquery returns more than 1 row"});
  }
  auto client = [](std::shared_ptr<Db> db, const std::string& sql, Logger l, TelemetryConfig t) {
    return NewDbClient(std::move(db), sql, std::move(l), t);
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    auto provider = [&]() -> Result<std::shared_ptr<sqldb::DB>> {
      auto db = OpenDB(server.cfg);
      if (!db.ok()) return db.error();
      return std::shared_ptr<sqldb::DB>(std::move(*db));
    };
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "failing at the last row" : "whole");
      Query q{.sql = fail ? server.failing : server.rows,
              .metrics = {MetricCfg{.metric_name = "n", .value_column = "v"}}};
      auto s = NewScraper(component::MustNewID("sql_query"), q, {}, Logger::Nop(), {}, provider, client, {});
      std::vector<int> parts;
      std::vector<int64_t> seen;
      // The function is set before Start and records the size and the values of each part in order
      // of arrival. It returns an empty Error, which means that the part was accepted. Both
      // vectors are new for each run and outlive the scrape.
      s->SetEmit([&](const Context&, tmetric::Metrics m) {
        parts.push_back(m.DataPointCount());
        Values(m, seen);
        return Error();
      });
      ASSERT_FALSE(s->Start(Context::Background(), nullptr));
      auto got = s->ScrapeMetrics(Context::Background());
      const int per = static_cast<int>(kRowsPerBatch);
      // The same two parts are expected in both runs: the failing row is number 10000, while the
      // second part is complete at row 8192. With one metric setting, a part of 4096 rows has 4096
      // points.
      EXPECT_EQ(parts, (std::vector<int>{per, per}));
      if (fail) {
        EXPECT_EQ(got.err.Message(), server.error);
        // The rows read after the second part are lost with the error, though they had been
        // converted without one.
        EXPECT_EQ(got.data.DataPointCount(), 0);
      } else {
        EXPECT_FALSE(got.err) << got.err.Message();
        // The rest is 10000 - 8192 = 1808 points and comes back as the result of the scrape, not
        // through the emit function.
        EXPECT_EQ(got.data.DataPointCount(), kRows - 2 * per);
        // Appended after the two parts, so seen should now hold 1 to 10000 in order. The loop
        // below checks that index i holds i + 1, which shows a lost, repeated or reordered row at
        // any border between parts.
        Values(got.data, seen);
        ASSERT_EQ(seen.size(), static_cast<size_t>(kRows));
        for (int64_t i = 0; i < kRows; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i + 1);
      }
      EXPECT_FALSE(s->Shutdown(Context::Background()));
    }
  }
}

}  // namespace
}  // namespace quarnel::sqlquery
