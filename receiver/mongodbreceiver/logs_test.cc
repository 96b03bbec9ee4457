/*
 * Runs the scraper and the logs receiver against MongoFake, a server that answers with prepared
 * replies and keeps the commands it was sent. Each test sets replies and configuration on a
 * harness, builds the scraper with Make and then checks three things: the records that come out,
 * the commands that went in, and the messages caught by the log observer. The fake server's clock
 * is fixed at 08:00:00, so the time windows and the dates in the replies fit together exactly. The
 * last test goes through the factory instead, to see which scrapers are created and in what order
 * they run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "receiver/mongodbreceiver/client.h"
#include "receiver/mongodbreceiver/factory.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "receiver/testutil/logs_test.h"
#include "tdata/tlog/logs.h"
#include "tests/testservers/mongofake.h"

namespace quarnel::mongodbreceiver {
namespace {
namespace events_test {

using namespace std::chrono_literals;
using testservers::MongoFake;

// Fields are destroyed in reverse order, so the scraper s goes before the server, configuration
// and log observer that it was built with. Keep it last.
struct Harness {
  MongoFake fake;
  Config cfg;
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);
  std::unique_ptr<MongodbScraper> s;

  // Enables one of the two events and leaves the scraper unbuilt, so a test can still change cfg
  // and the replies before it calls Make.
  explicit Harness(bool top) {
    cfg.hosts[0].endpoint = fake.Endpoint();
    cfg.tls.insecure = true;
    cfg.timeout = 5s;
    cfg.direct_connection = true;
    (top ? cfg.logs_builder.events.db_server_top_query : cfg.logs_builder.events.db_server_query_sample).enabled = true;
    // The address becomes the resource attributes db1 and 27017. The localTime is the end of the
    // top query window, which makes the expected window independent of the machine's clock.
    fake.SetReply("serverStatus", R"({"host": "db1:27017", "localTime": {"$date": "2024-05-01T08:00:00Z"}, "ok": 1})");
  }
  // Kept apart from the constructor because the ASSERT macros need a function that returns void.
  // Changes to cfg belong before this call, as both the scraper and the plan cache are built from
  // it here.
  void Make() {
    scraper::Settings set;
    set.telemetry.logger = Logger::Nop().WithCore(logs);
    s = std::make_unique<MongodbScraper>(cfg, NewMongoClientFactory(set.telemetry.logger), set);
    // The cache is set before Start and only when top queries are enabled. With a cache size below
    // 1, BuildPlanCache returns null and each plan is asked for anew.
    if (cfg.logs_builder.events.db_server_top_query.enabled) s->SetPlanCache(BuildPlanCache(cfg, set.telemetry.logger));
    ASSERT_FALSE(s->Start(Context::Background()));
  }
  // The matching commands in the order in which the fake lists them, so tests can compare
  // positions as well as counts.
  std::vector<MongoFake::Command> Named(const std::string& name) const {
    std::vector<MongoFake::Command> out;
    for (const MongoFake::Command& c : fake.Commands()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
};

// A missing attribute fails the test and names the key, but the test runs on, since a function
// with a return value can't use ASSERT.
tcommon::Value Attr(const tlog::LogRecord& r, std::string_view key) {
  auto [v, found] = r.Attributes().Get(key);
  EXPECT_TRUE(found) << key;
  return v;
}

// Flattens the records of all resources into one list. It reads the first scope of each resource
// and so expects that there is one.
std::vector<tlog::LogRecord> Records(const tlog::Logs& logs) {
  std::vector<tlog::LogRecord> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::LogRecordSlice recs = logs.ResourceLogs().At(i).ScopeLogs().At(0).LogRecords();
    for (int j = 0; j < recs.Len(); ++j) out.push_back(recs.At(j));
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Four operations, each for one path through ProcessCurrentOp: 101 is active and has nearly every
// field filled, 102 has an empty command, 103 is neither active nor waiting, and 104 is inactive
// but waits for a lock. So two of the four become events. Tests that need more operations copy the
// list first.
const std::vector<std::string>& RunningOps() {
  static const std::vector<std::string> ops = {
      R"({"opid": 101, "active": true, "op": "query", "ns": "shop.orders", "client": "10.1.2.3:50123",
          "appName": "billing", "effectiveUsers": [{"user": "ana", "db": "admin"}],
          "lsid": {"id": {"$binary": {"base64": "AAECAwQFBgcICQoLDA0ODw==", "subType": "04"}}},
          "command": {"find": "orders", "filter": {"card": "4111-1111"}, "comment": ["nightly", "batch"],
                      "lsid": {"id": 1}, "$db": "shop"},
          "cursor": {"cursorId": {"$numberLong": "881"}, "tailable": false, "awaitData": true, "nBatchesReturned": 3,
                     "nDocsReturned": {"$numberLong": "250"}, "noCursorTimeout": true,
                     "originatingCommand": {"aggregate": "orders", "pipeline": [{"$match": {"pin": 1234}}]}},
          "planSummary": "COLLSCAN", "queryFramework": "classic", "microsecs_running": 1500000,
          "numYields": 4, "writeConflicts": 1, "prepareReadConflicts": 2})",
      R"({"opid": 102, "active": true, "op": "command", "ns": "shop.x", "command": {}})",
      R"({"opid": 103, "active": false, "op": "update", "ns": "shop.users",
          "command": {"update": "users", "updates": [{"q": {"ssn": "123-45-6789"}}]}})",
      R"({"opid": 104, "active": false, "op": "update", "ns": "shop.users", "client": "appserver",
          "waitingForLock": true, "waitingForLatch": {},
          "command": {"update": "users", "updates": [{"q": {"ssn": "987"}}]}})",
  };
  return ops;
}

TEST(MongodbQuerySamplesTest, RunningOperationsBecomeEvents) {
  Harness h(false);
  // With 2 as the last argument the four operations don't fit in the first reply, so the client
  // has to send a getMore for the rest.
  h.fake.SetAggregateCursor("$currentOp", RunningOps(), 2);
  h.Make();
  scraper::Scraped<tlog::Logs> got = h.s->ScrapeLogs(Context::Background());
  ASSERT_FALSE(got.err);

  // What was asked: the aggregation on admin, followed to its end.
  const std::vector<MongoFake::Command> aggs = h.Named("aggregate");
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(aggs[0].db, "admin");
  const std::string& p = aggs[0].json;
  // Compares the pipeline as the server received it. The filter already drops admin, local and
  // some monitoring commands on the server, before the checks in ProcessCurrentOp.
  EXPECT_TRUE(Has(p, R"("aggregate" : 1, "pipeline" : [ { "$currentOp" : { "allUsers" : true, "idleConnections" : )"
                     R"(false, "idleCursors" : false, "idleSessions" : false, "localOps" : true } }, { "$match" : )"
                     R"x({ "ns" : { "$exists" : true, "$ne" : "", "$not" : { "$regex" : "^(?:admin|local)(?:\\.|$)" )x"
                     R"(} }, "command" : { "$exists" : true }, "command.hello" : { "$exists" : false }, )"
                     R"("command.ping" : { "$exists" : false }, "command.isMaster" : { "$exists" : false } } } ])"))
      << p;
  EXPECT_EQ(h.Named("getMore").size(), 1u);
  // Reading to the end must leave no cursor open on the server.
  EXPECT_EQ(h.fake.OpenCursors(), 0);

  ASSERT_EQ(got.data.ResourceLogs().Len(), 1);
  tcommon::Map res = got.data.ResourceLogs().At(0).Resource().Attributes();
  EXPECT_EQ(res.Get("server.address").first.Str(), "db1");
  EXPECT_EQ(res.Get("server.port").first.Int(), 27017);
  EXPECT_FALSE(res.Get("db.system.version").second);
  const std::vector<tlog::LogRecord> recs = Records(got.data);
  ASSERT_EQ(recs.size(), 2u) << "the empty command and the idle operation are skipped";
  const tlog::LogRecord& a = recs[0];
  EXPECT_EQ(a.EventName(), "db.server.query_sample");
  EXPECT_EQ(Attr(a, "client.address").Str(), "10.1.2.3");
  EXPECT_EQ(Attr(a, "client.port").Int(), 50123);
  EXPECT_EQ(Attr(a, "db.system.name").Str(), "mongodb");
  EXPECT_EQ(Attr(a, "db.namespace").Str(), "shop");
  EXPECT_EQ(Attr(a, "db.collection.name").Str(), "orders");
  EXPECT_EQ(Attr(a, "db.operation.name").Str(), "find");
  // The comment and the session id are gone from the text and the card number is masked, while the
  // collection and $db stay readable.
  EXPECT_EQ(Attr(a, "db.query.text").Str(), R"({"find":"orders","filter":{"card":"?"},"$db":"shop"})");
  EXPECT_EQ(Attr(a, "user.name").Str(), "ana");
  EXPECT_EQ(Attr(a, "mongodb.client.app.name").Str(), "billing");
  EXPECT_TRUE(Attr(a, "mongodb.cursor.await_data").Bool());
  EXPECT_EQ(Attr(a, "mongodb.cursor.id").Str(), "881");
  EXPECT_TRUE(Attr(a, "mongodb.cursor.no_timeout").Bool());
  EXPECT_EQ(Attr(a, "mongodb.cursor.originating_command").Str(),
            R"({"aggregate":"orders","pipeline":[{"$match":{"pin":"?"}}]})");
  EXPECT_EQ(Attr(a, "mongodb.cursor.returned_batches").Int(), 3);
  EXPECT_EQ(Attr(a, "mongodb.cursor.returned_documents").Int(), 250);
  EXPECT_FALSE(Attr(a, "mongodb.cursor.tailable").Bool());
  // Binary subtype 04 is a UUID in BSON, so the 16 bytes are written as hex in groups of 8, 4, 4,
  // 4 and 12 digits.
  EXPECT_EQ(Attr(a, "mongodb.lsid.id").Str(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(Attr(a, "mongodb.operation.id").Str(), "101");
  EXPECT_EQ(Attr(a, "mongodb.operation.state").Str(), "active");
  EXPECT_EQ(Attr(a, "mongodb.operation.comment").AsString(), R"(["nightly","batch"])");
  // 1500000 microseconds divided by 1e6.
  EXPECT_EQ(Attr(a, "mongodb.operation.duration").Double(), 1.5);
  EXPECT_EQ(Attr(a, "mongodb.operation.yield.count").Int(), 4);
  EXPECT_EQ(Attr(a, "mongodb.operation.prepared_read_conflict.count").Int(), 2);
  EXPECT_EQ(Attr(a, "mongodb.operation.wait.type").AsString(), "[]");
  // One attribute for each value that ProcessCurrentOp passes after the timestamp, including the
  // empty and zero ones. A new attribute on the event changes this number.
  EXPECT_EQ(a.Attributes().Len(), 30);
  const tlog::LogRecord& w = recs[1];
  // Operation 104 is not active, yet it is kept because waitingForLock is enough for the waiting
  // state.
  EXPECT_EQ(Attr(w, "mongodb.operation.state").Str(), "waiting");
  EXPECT_EQ(Attr(w, "mongodb.operation.wait.type").AsString(), R"(["lock"])");
  EXPECT_EQ(Attr(w, "mongodb.operation.wait.details").Str(), "") << "an empty latch document is no latch";
  EXPECT_EQ(Attr(w, "client.address").Str(), "appserver");
  // The client was given as a bare name, so the whole text is the host and the port is 0.
  EXPECT_EQ(Attr(w, "client.port").Int(), 0);

  // The skipped operations are named by opid and namespace; their commands,
  // literals and all, stay out of the log.
  for (const char* msg : {"Skipping operation with empty command", "Skipping operation without supported state"}) {
    const auto lines = h.logs->WithMessage(msg);
    ASSERT_EQ(lines.size(), 1u) << msg;
    ASSERT_NE(lines[0].Find("opid"), nullptr);
    EXPECT_NE(lines[0].Find("ns"), nullptr);
    EXPECT_EQ(lines[0].Find("operation"), nullptr);
  }
  EXPECT_EQ(h.logs->WithMessage("Skipping operation without supported state")[0].Find("opid")->AsString(), "103");
  // Searches the text fields of every log line, not just the two skip messages. The literal
  // belongs to operation 103, whose command is dropped before it could be masked.
  for (const ObserverCore::Logged& l : h.logs->All()) {
    for (const Field& f : l.fields) {
      if (f.value.kind() == Plain::Kind::String) {
        EXPECT_FALSE(Has(f.value.AsString(), "123-45-6789")) << l.entry.message;
      }
    }
  }
  const auto total = h.logs->WithMessage("Processed MongoDB current operations");
  ASSERT_EQ(total.size(), 1u);
  // The total counts the operations received, so it is 4 although two became events.
  EXPECT_EQ(total[0].Find("total_operations")->AsInt(), 4);
  EXPECT_FALSE(h.s->Shutdown());
}

TEST(MongodbQuerySamplesTest, ACursorBrokenOffIsClosed) {
  Harness h(false);
  // A first batch of one operation forces a getMore, which is set up to fail below. The cursor is
  // therefore open on the server when the error arrives.
  h.fake.SetAggregateCursor("$currentOp", RunningOps(), 1);
  h.fake.SetError("getMore", 91, "interrupted at shutdown");
  h.Make();
  scraper::Scraped<tlog::Logs> got = h.s->ScrapeLogs(Context::Background());
  EXPECT_FALSE(got.err);
  // The operation from the first batch is thrown away with the rest: CurrentOp returns either the
  // full list or an error. ScrapeLogs logs that error and reports none itself.
  EXPECT_EQ(got.data.ResourceLogs().Len(), 0) << "a server whose operations cannot be read is skipped";
  EXPECT_EQ(h.logs->WithMessage("Failed to get current operations").size(), 1u);
  // The client has to close the cursor itself, since a failed getMore doesn't show that the server
  // has dropped it.
  EXPECT_EQ(h.Named("killCursors").size(), 1u);
  EXPECT_EQ(h.fake.KilledCursors(), 1);
  EXPECT_EQ(h.fake.OpenCursors(), 0);
}

TEST(MongodbQuerySamplesTest, OnlyRecordedOperationsUseTheLimit) {
  Harness h(false);
  // With a limit of 2, operations 102 and 103 lie between the two that count. If skipped
  // operations used up the limit, 104 would be missing from the result.
  h.cfg.query_sample_collection.max_rows_per_query = 2;
  std::vector<std::string> ops = RunningOps();
  // This one would qualify too, but by then two events are recorded and the loop stops before it.
  ops.push_back(R"({"opid": 105, "active": true, "op": "query", "ns": "a.b", "command": {"find": "b"}})");
  h.fake.SetAggregateCursor("$currentOp", ops);
  h.Make();
  const std::vector<tlog::LogRecord> recs = Records(h.s->ScrapeLogs(Context::Background()).data);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Attr(recs[0], "mongodb.operation.id").Str(), "101");
  EXPECT_EQ(Attr(recs[1], "mongodb.operation.id").Str(), "104");
}

TEST(MongodbQuerySamplesTest, AFailingServerIsSkipped) {
  Harness h(false);
  // Here the aggregation itself is refused, so there is no cursor to close, unlike in the test of
  // the broken cursor. The outcome for the caller is the same.
  h.fake.SetError("aggregate", 13, "not authorized on admin to execute command");
  h.Make();
  scraper::Scraped<tlog::Logs> got = h.s->ScrapeLogs(Context::Background());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.ResourceLogs().Len(), 0);
  EXPECT_EQ(h.logs->WithMessage("Failed to get current operations").size(), 1u);
}

// Slow operations: app is profiled, logsdb is not (its lines come from the
// global log), admin and config are never read.
struct TopHarness : Harness {
  TopHarness() : Harness(true) {
    fake.SetReply("listDatabases",
                  R"({"databases": [{"name": "admin"}, {"name": "app"}, {"name": "logsdb"}, {"name": "config"}],
                      "ok": 1})");
    // The level is 1 for app and 0.0 for logsdb. The second is a double, so the test also passes
    // through that branch of GetProfilingLevel.
    fake.SetReplyFn("profile", [](const std::string& db, const std::string&) {
      return std::string(R"({"was": )") + (db == "app" ? "1" : "0.0") + R"(, "slowms": 100, "ok": 1})";
    });
    // Four profiler entries: the first two are finds that differ in literals and read concern
    // level, and so share one signature. The third is an insert, which is reported without a plan.
    // The fourth has an empty command and is dropped by ScrapeTopQueryFromProfiler.
    fake.SetAggregateCursor(
        "system.profile",
        {R"({"ts": {"$date": "2024-05-01T07:59:10Z"}, "ns": "app.users", "op": "query", "millis": 1500,
             "cpuNanos": 2000000, "keysExamined": 1, "docsExamined": 900, "nreturned": 1, "responseLength": 120,
             "planSummary": "COLLSCAN", "cursorid": 0,
             "command": {"find": "users", "filter": {"email": "a@b.c"}, "comment": "lookup",
                         "lsid": {"id": 1}, "readConcern": {"level": "local"}, "$db": "app"}})",
         R"({"ts": {"$date": "2024-05-01T07:59:20Z"}, "ns": "app.users", "op": "query", "millis": 700,
             "command": {"find": "users", "filter": {"email": "x@y.z"}, "readConcern": {"level": "majority"},
                         "$db": "app"}})",
         R"({"ts": {"$date": "2024-05-01T07:59:25Z"}, "ns": "app.users", "op": "insert", "millis": 600,
             "command": {"insert": "users", "documents": [{"email": "n@m.o"}], "$db": "app"}})",
         R"({"ts": {"$date": "2024-05-01T07:59:26Z"}, "ns": "app.users", "op": "command", "millis": 10,
             "command": {}})"});
    // The lines are read from the last to the first. The one at 08:00:30 is past the window, the
    // next is not JSON, and the one at 07:59:40 belongs to app, which has its profiler. The one at
    // 07:59:30 is kept. The one at 07:58:00 lies before the window and ends the search, so the
    // first line is never reached, although its time and database would fit.
    fake.SetReplyFn("getLog", [](const std::string&, const std::string&) {
      auto line = [](const char* t, const char* ns, int ms) {
        return std::string(R"({"t": {"$date": ")") + t +
               R"("}, "msg": "Slow query", "attr": {"type": "command", "ns": ")" + ns + R"(", "durationMillis": )" +
               std::to_string(ms) +
               R"(, "command": {"aggregate": "events", "pipeline": [{"$match": {"kind": "login"}}]}}})";
      };
      std::string lines = "[";
      for (const std::string& l :
           {line("2024-05-01T07:59:45Z", "logsdb.events", 9000), line("2024-05-01T07:58:00Z", "logsdb.events", 8000),
            line("2024-05-01T07:59:30Z", "logsdb.events", 1000), line("2024-05-01T07:59:40Z", "app.users", 7000),
            std::string("not json at all"), line("2024-05-01T08:00:30Z", "logsdb.events", 6000)}) {
        if (lines.size() > 1) lines += ", ";
        // Each line as a JSON string.
        std::string q = "\"";
        // The log entries are JSON themselves, so their quotes and backslashes need escaping
        // inside the outer string.
        for (const char c : l) {
          if (c == '"' || c == '\\') q.push_back('\\');
          q.push_back(c);
        }
        lines += q + "\"";
      }
      return R"({"totalLinesWritten": 6, "log": )" + lines + R"(], "ok": 1})";
    });
    // The explain for logsdb fails, while the one for app succeeds. Its reply carries literals
    // that must be masked and the fields serverInfo, command and ok that must not reach the plan.
    fake.SetReplyFn("explain", [](const std::string& db, const std::string&) {
      if (db == "logsdb") return std::string(R"({"ok": 0, "code": 2, "errmsg": "bad pipeline"})");
      return std::string(
          R"({"queryPlanner": {"namespace": "app.users", "parsedQuery": {"email": {"$eq": "a@b.c"}},
              "winningPlan": {"stage": "COLLSCAN", "filter": {"email": {"$eq": "a@b.c"}}, "direction": "forward"}},
              "serverInfo": {"host": "db1"}, "command": {"find": "users"}, "ok": 1})");
    });
  }
};

// Follows one full collection from the commands sent to the records made, then a second call that
// falls within the interval.
TEST(MongodbTopQueriesTest, SlowestOperationsWithTheirPlans) {
  TopHarness h;
  h.Make();
  scraper::Scraped<tlog::Logs> got = h.s->ScrapeTopQueryLogs(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();

  // The profiler of app only, over the first window (one interval up to
  // the server's clock), slowest first.
  const std::vector<MongoFake::Command> profile = h.Named("profile");
  // The profiling level is asked for app and logsdb, in the order of the database list. The names
  // admin and config are skipped before that.
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(profile[0].db, "app");
  EXPECT_EQ(profile[1].db, "logsdb");
  const std::vector<MongoFake::Command> aggs = h.Named("aggregate");
  // A single aggregation, on app: the level 0 of logsdb keeps its system.profile from being read.
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(aggs[0].db, "app");
  // The window runs from 08:00:00 minus the 60 seconds of the interval, without the start itself,
  // up to and including 08:00:00. The slowest entries come first, so the limit cuts off the
  // fastest.
  EXPECT_TRUE(Has(aggs[0].json, R"("aggregate" : "system.profile", "pipeline" : [ { "$match" : { "ts" : { "$gt" : )"
                                R"({ "$date" : "2024-05-01T07:59:00Z" }, "$lte" : { "$date" : )"
                                R"("2024-05-01T08:00:00Z" } } } }, { "$sort" : { "millis" : -1 } }, )"
                                R"({ "$limit" : 1000 } ])"))
      << aggs[0].json;

  // Two explains, app's and logsdb's (which fails): the second find has
  // the same shape (a cache hit), the insert is not explainable. The
  // explain drops the session, the comment and the read concern, and
  // carries the server-side time limit.
  const std::vector<MongoFake::Command> explains = h.Named("explain");
  ASSERT_EQ(explains.size(), 2u);
  EXPECT_EQ(explains[1].db, "logsdb");
  const std::string& ex = explains[0].json;
  EXPECT_EQ(explains[0].db, "app");
  EXPECT_TRUE(Has(ex, R"("explain" : { "find" : "users", "filter" : { "email" : "a@b.c" } }, )"
                      R"("verbosity" : "queryPlanner", "maxTimeMS" : )"))
      << ex;

  const std::vector<tlog::LogRecord> recs = Records(got.data);
  std::vector<std::pair<std::string, double>> seen;
  // Pairs of database and duration identify each record and, as a list, also check the order
  // across both sources.
  for (const tlog::LogRecord& r : recs) {
    seen.emplace_back(std::string(Attr(r, "db.namespace").Str()), Attr(r, "mongodb.operation.duration").Double());
  }
  // app from the profiler; logsdb's one line in the window (the line of
  // app, the one after the window's end and everything from the first line
  // at or before its start on are left out).
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, double>>{{"app", 1.5}, {"logsdb", 1.0}, {"app", 0.7}, {"app", 0.6}}));
  const tlog::LogRecord& first = recs[0];
  EXPECT_EQ(first.EventName(), "db.server.top_query");
  // The read concern stays in the text with its level masked, so "local" and "majority" give the
  // same text. That is what lets the second find reuse the plan of the first.
  EXPECT_EQ(Attr(first, "db.query.text").Str(),
            R"({"find":"users","filter":{"email":"?"},"readConcern":{"level":"?"},"$db":"app"})");
  const std::string plan(Attr(first, "mongodb.explain_plan.text").Str());
  EXPECT_EQ(plan, R"({"queryPlanner":{"namespace":"app.users","parsedQuery":{"email":{"$eq":"?"}},)"
                  R"("winningPlan":{"direction":"forward","filter":{"email":{"$eq":"?"}},"stage":"COLLSCAN"}}})");
  // The hash is taken from the masked plan, so it can be recomputed from the text in the record.
  EXPECT_EQ(Attr(first, "mongodb.explain_plan.hash").Str(), QuerySignature(plan));
  // 2000000 nanoseconds divided by 1e9.
  EXPECT_EQ(Attr(first, "mongodb.operation.cpu.time").Double(), 0.002);
  EXPECT_EQ(Attr(first, "mongodb.cursor.id").Str(), "0");
  EXPECT_EQ(Attr(first, "mongodb.operation.comment").AsString(), R"(["lookup"])");
  EXPECT_EQ(Attr(first, "mongodb.operation.docs_examined").Int(), 900);
  // The 700 ms find has another email in its filter but shows the same plan, and there was no
  // further explain for it.
  EXPECT_EQ(Attr(recs[2], "mongodb.explain_plan.text").Str(), plan) << "from the cache";
  EXPECT_EQ(Attr(recs[3], "mongodb.explain_plan.text").Str(), "");
  EXPECT_EQ(Attr(recs[1], "mongodb.explain_plan.text").Str(), "") << "its explain failed";

  // Within the interval nothing is asked.
  h.fake.ClearCommands();
  scraper::Scraped<tlog::Logs> again = h.s->ScrapeTopQueryLogs(Context::Background());
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.data.ResourceLogs().Len(), 0);
  // Not even serverStatus is sent, because the interval is tested before the server is contacted.
  EXPECT_TRUE(h.fake.Commands().empty());
  EXPECT_FALSE(h.s->Shutdown());
}

// Covers the path where each database that is read has its profiler off, so everything depends on
// the global log.
TEST(MongodbTopQueriesTest, AStandaloneServerWithoutProfiling) {
  Harness h(true);
  h.fake.SetStandalone70();
  h.Make();
  scraper::Scraped<tlog::Logs> got = h.s->ScrapeTopQueryLogs(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data.ResourceLogs().Len(), 0) << "nothing slow, no entry";
  const std::vector<MongoFake::Command> profile = h.Named("profile");
  ASSERT_EQ(profile.size(), 1u) << "admin and local are never read";
  EXPECT_EQ(profile[0].db, "app");
  // The log is global to the server, so it is read once for the whole fallback list.
  EXPECT_EQ(h.Named("getLog").size(), 1u);
  EXPECT_TRUE(h.Named("aggregate").empty()) << "the profiler is off";
  const auto off = h.logs->WithMessage("profiler disabled, will use getLog fallback");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Find("db")->AsString(), "app");
}

// Checks that the second window starts at the end of the first instead of one interval before its
// own end.
TEST(MongodbTopQueriesTest, TheNextWindowStartsWhereTheLastEnded) {
  TopHarness h;
  // One nanosecond has passed by the second call, so the interval check doesn't hold it back and
  // the test needs no sleep.
  h.cfg.top_query_collection.collection_interval = cfgmap::Duration(1ns);
  h.Make();
  ASSERT_FALSE(h.s->ScrapeTopQueryLogs(Context::Background()).err);
  // Moves the server's clock five minutes on. The second window must then run from 08:00:00 to
  // 08:05:00; counting back one interval would give a start just before 08:05:00.
  h.fake.SetReply("serverStatus", R"({"host": "db1:27017", "localTime": {"$date": "2024-05-01T08:05:00Z"}, "ok": 1})");
  ASSERT_FALSE(h.s->ScrapeTopQueryLogs(Context::Background()).err);
  const std::vector<MongoFake::Command> aggs = h.Named("aggregate");
  ASSERT_EQ(aggs.size(), 2u);
  EXPECT_TRUE(Has(aggs[1].json, R"({ "$gt" : { "$date" : "2024-05-01T08:00:00Z" }, "$lte" : { "$date" : )"
                                R"("2024-05-01T08:05:00Z" } })"))
      << aggs[1].json;
  // A failed collection leaves the window where it was.
  h.fake.SetError("listDatabases", 13, "not authorized");
  // Without the database list there is nothing to collect, so this failure is returned to the
  // caller, unlike those of the profiler and the log, which only produce warnings.
  scraper::Scraped<tlog::Logs> failed = h.s->ScrapeTopQueryLogs(Context::Background());
  ASSERT_TRUE(failed.err);
  // The position 0 means that the message begins with this text; what the server said follows
  // after it.
  EXPECT_EQ(failed.err.Message().rfind("failed to list databases: ", 0), 0u) << failed.err.Message();
}

// Calls RetrieveQueryPlan and ProcessTopQueryEntries directly with handmade entries, so that the
// budget and the deadline can be set to exact values.
TEST(MongodbTopQueriesTest, ExplainsStayWithinTheBudgetAndTheDeadline) {
  TopHarness h;
  h.cfg.top_query_collection.max_explain_each_interval = 1;
  // Switches the plan cache off. With it, the repeated entry further down could be answered from
  // the cache and would not show that the budget is used up.
  h.cfg.top_query_collection.query_plan_cache_size = 0;
  h.fake.SetReplyFn("getLog", [](const std::string&, const std::string&) { return std::string(R"({"ok": 1})"); });
  h.Make();
  // Two explainable shapes, a budget of one: one explain, and the other
  // query is not marked unexplainable.
  SlowQueryEntry a;
  a.ns = "app.users";
  a.op = "query";
  a.command = Doc({{"find", Value::Text("users")}, {"filter", Value::Doc(Doc({{"a", Value::Int32(1)}}))}});
  SlowQueryEntry b = a;
  // The aggregation has no cursor field on purpose, so that RetrieveQueryPlan has to add one.
  b.command = Doc({{"aggregate", Value::Text("users")}, {"pipeline", Value::Arr({})}});
  // Shorter than the 5 seconds in cfg, so the time limit sent to the server shows which of the two
  // deadlines won.
  auto [ctx, cancel] = Context::Background().WithTimeout(3s);
  int64_t budget = 2;
  EXPECT_NE(h.s->RetrieveQueryPlan(ctx, b, "sig-b", budget).first, "");
  // One explain takes one from the caller's variable, which is passed by reference.
  EXPECT_EQ(budget, 1);
  const std::vector<MongoFake::Command> explains = h.Named("explain");
  ASSERT_EQ(explains.size(), 1u);
  // An aggregation is explained with a cursor document, under what is left
  // of the caller's deadline.
  EXPECT_TRUE(Has(explains[0].json, R"("explain" : { "aggregate" : "users", "pipeline" : [  ], "cursor" : {  } })"))
      << explains[0].json;
  const size_t at = explains[0].json.find("\"maxTimeMS\" : ");
  ASSERT_NE(at, std::string::npos) << explains[0].json;
  // The searched text, from the opening quote to the space after the colon, is 14 characters long,
  // so the number starts at offset 14. The conversion stops at the first character that isn't a
  // digit.
  const int64_t max_ms = std::strtoll(explains[0].json.c_str() + at + 14, nullptr, 10);
  EXPECT_GT(max_ms, 0);
  EXPECT_LE(max_ms, 3000) << "the caller's deadline, not the client's 5 s";
  cancel();

  h.fake.ClearCommands();
  // Three entries and a budget of 1: the first explain uses it up, and the other two are reported
  // without a plan, each with its own debug message. That gives the one explain and the two
  // messages checked below.
  h.s->ProcessTopQueryEntries(Context::Background(), {a, b, a}, tcommon::Timestamp(1), 1);
  EXPECT_EQ(h.Named("explain").size(), 1u) << "a budget of one";
  EXPECT_EQ(h.logs->WithMessage("explain budget exhausted for this scrape, skipping explain").size(), 2u);

  // A failed explain is not asked again while cached.
  Harness plain(true);
  plain.fake.SetError("explain", 2, "bad query");
  // This harness keeps the default cache size, so the failed explain can be remembered.
  plain.Make();
  int64_t many = 10;
  EXPECT_EQ(plain.s->RetrieveQueryPlan(Context::Background(), a, "s", many).first, "");
  EXPECT_EQ(plain.s->RetrieveQueryPlan(Context::Background(), a, "s", many).first, "");
  EXPECT_EQ(plain.Named("explain").size(), 1u);
  // The first call pays for its explain even though that fails. The second is answered from the
  // cache and pays nothing, so 10 drops to 9.
  EXPECT_EQ(many, 9);
  EXPECT_EQ(plain.logs->WithMessage("Failed to run explain").size(), 1u);
}

// The logs receiver of the factory: one scraper per enabled event, each
// with its own connection, query samples first on each tick.
struct RunResult {
  int connections = 0;
  // Names in the order in which the fake lists them, which the test of the first tick depends on.
  std::vector<std::string> commands;
  std::vector<std::string> events;
};

// Builds the receiver from YAML as a user would configure it, lets it run for a while and shuts it
// down. The events text is appended as further top-level YAML, so it must be complete lines or
// empty.
RunResult RunLogsReceiver(MongoFake& fake, const std::string& events, bool wait_for_events) {
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  const std::string yaml = "hosts: [{endpoint: '" + fake.Endpoint() +
                           "'}]\ntls: {insecure: true}\ndirect_connection: true\ncollection_interval: 50ms\n"
                           "initial_delay: 0s\ntimeout: 5s\n" +
                           events;
  EXPECT_TRUE(receivertest::ConfOf(yaml).Unmarshal(cfg.get()).ok());
  receivertest::LogSink sink;
  component::CreateSettings set;
  EXPECT_TRUE(set.id.UnmarshalText("mongodb").ok());
  auto made = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
  EXPECT_TRUE(made.ok()) << made.error().Message();
  RunResult out;
  // EXPECT only notes the failure, so this return keeps the code below from using a receiver that
  // doesn't exist.
  if (!made.ok()) return out;
  EXPECT_TRUE((*made)->Start(Context::Background(), std::make_shared<receivertest::EmptyHost>()).ok());
  // Sleeps 20 ms a round, for at most 200 rounds or about 4 seconds. When waiting for events it
  // stops at the first record seen. Otherwise it stops in the eleventh round, after about 220 ms,
  // which leaves time for several ticks of 50 ms in which nothing should happen.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    if (!wait_for_events ? i >= 10 : sink.Records() > 0) break;
  }
  // The receiver is shut down before the results are read, so they describe a finished run.
  EXPECT_TRUE((*made)->Shutdown(Context::Background()).ok());
  out.connections = fake.Connections();
  out.commands = fake.CommandNames();
  // The sink is filled from the receiver's side, so its list is read under its own mutex.
  std::lock_guard lock(sink.mu);
  for (const tlog::Logs& l : sink.got) {
    for (const tlog::LogRecord& r : Records(l)) out.events.emplace_back(r.EventName());
  }
  return out;
}

// Runs the receiver with no event, with both and with top queries alone. Each block has its own
// fake server, so connections and commands of one case don't count in another.
TEST(MongodbLogsReceiverTest, ScrapersFollowTheEvents) {
  EXPECT_EQ(NewFactory()->LogsStability(), component::StabilityLevel::Development);
  {
    MongoFake fake;
    const RunResult off = RunLogsReceiver(fake, "", false);
    EXPECT_EQ(off.connections, 0) << "no scraper, no server";
    EXPECT_TRUE(off.events.empty());
  }
  {
    TopHarness h;  // the replies of both events
    h.fake.SetAggregateCursor("$currentOp", RunningOps());
    const RunResult both = RunLogsReceiver(
        h.fake, "events: {db.server.query_sample: {enabled: true}, db.server.top_query: {enabled: true}}\n", true);
    EXPECT_GE(both.connections, 2) << "each scraper has its own client";
    ASSERT_FALSE(both.commands.empty());
    // Both kinds of scrape ask for serverStatus before anything else, so it comes first whichever
    // of them runs first.
    EXPECT_EQ(both.commands.front(), "serverStatus");
    // The first tick: the samples' aggregation before the top queries' profiler.
    const auto sample = std::find(both.commands.begin(), both.commands.end(), "aggregate");
    const auto profile = std::find(both.commands.begin(), both.commands.end(), "profile");
    // The profiler is read with an aggregate as well, but after its profile command. An aggregate
    // that comes before the first profile therefore belongs to the query samples.
    EXPECT_LT(sample, profile);
    EXPECT_NE(std::find(both.events.begin(), both.events.end(), "db.server.query_sample"), both.events.end());
    EXPECT_NE(std::find(both.events.begin(), both.events.end(), "db.server.top_query"), both.events.end());
  }
  {
    TopHarness h;
    // The reply for running operations is set although it must not be asked for: if the sample
    // scraper ran by mistake, its events would show up in the check below.
    h.fake.SetAggregateCursor("$currentOp", RunningOps());
    const RunResult top = RunLogsReceiver(h.fake, "events: {db.server.top_query: {enabled: true}}\n", true);
    for (const std::string& e : top.events) EXPECT_EQ(e, "db.server.top_query");
    // Looks at the commands too, since a scraper could query the server without producing an
    // event.
    for (const MongoFake::Command& c : h.fake.Commands()) EXPECT_EQ(c.json.find("$currentOp"), std::string::npos);
  }
}

}  // namespace events_test
}  // namespace
}  // namespace quarnel::mongodbreceiver
