/*
 * Drives the libmongoc client, and the scraper built on it, against MongoFake doubles, and checks
 * both the results and the commands the double recorded. A test scripts the double with SetReply,
 * SetError or SetBehaviour, makes a client through NewMongoClientFactory, runs its operations and
 * then reads the double's record. The script has to be in place before the operation that meets
 * it, and the record is read after the last operation it must show. Scraper tests go through
 * Start, Scrape and Shutdown in that order, and changing the script between two scrapes shows
 * recovery on the same scraper. The TLS tests share a fixture that owns their doubles.
 */
#include "receiver/mongodbreceiver/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "receiver/mongodbreceiver/scraper.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/mongofake.h"

namespace quarnel::mongodbreceiver {
namespace {

using namespace std::chrono_literals;
using testservers::MongoFake;

// Writes hosts[0] without adding an entry, so it relies on a default Config already holding one
// host. The direct connection keeps libmongoc on that single endpoint instead of discovering
// others. Tests change fields of the returned copy before making a client of it.
Config ConfigFor(const MongoFake& fake) {
  Config cfg;
  cfg.hosts[0].endpoint = fake.Endpoint();
  cfg.tls.insecure = true;
  cfg.timeout = 2s;
  cfg.direct_connection = true;
  return cfg;
}

// A failure is recorded here and turned into null, since gtest's ASSERT macros cannot be used in a
// function that returns a value; callers stop on the null themselves. Success says nothing about
// the server: an unreachable one shows only at the first command.
std::shared_ptr<Client> Connect(const Config& cfg) {
  Result<std::shared_ptr<Client>> c = NewMongoClientFactory(Logger::Nop())(cfg, false);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

// The result points into cmds, so callers keep the vector from Commands() in a named variable for
// as long as they use it. Only the first command of that name is found; a test that expects
// several, such as the two finds of OplogBounds, walks the vector itself.
const MongoFake::Command* Find(const std::vector<MongoFake::Command>& cmds, const std::string& name) {
  for (const MongoFake::Command& c : cmds) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs four operations on one client and only then reads the record, checking how each reply was
// decoded and what was put on the wire to get it.
TEST(MongodbClientTest, CommandsAsSent) {
  MongoFake fake;
  fake.SetReply("listDatabases", R"({"databases": [{"name": "admin"}, {"name": "app"}], "ok": 1})");
  fake.SetReply("listCollections",
                R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "app.$cmd.listCollections",
                    "firstBatch": [{"name": "users"}, {"name": "orders"}]}, "ok": 1})");
  // $indexStats in two batches: the cursor is followed with getMore.
  fake.SetReply("aggregate", R"({"cursor": {"id": {"$numberLong": "77"}, "ns": "app.users",
                                  "firstBatch": [{"name": "_id_", "accesses": {"ops": 3}}]}, "ok": 1})");
  // Id 0 ends the cursor. The first batch came with id 77, not zero, so the client asked for more;
  // one entry from each batch makes the size of 2 expected below.
  fake.SetReply("getMore", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "app.users",
                                "nextBatch": [{"name": "a_1", "accesses": {"ops": 4}}]}, "ok": 1})");
  // Both finds of OplogBounds get this same entry, so oldest and newest are each t 100, i 2. The
  // values cannot tell the two requests apart; their sort, checked further down, does.
  fake.SetReply("find", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "local.oplog.rs",
                             "firstBatch": [{"ts": {"$timestamp": {"t": 100, "i": 2}}}]}, "ok": 1})");
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  const Context ctx = Context::Background();

  Result<TextList> dbs = c->ListDatabaseNames(ctx);
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_EQ(dbs->ToVector(), (std::vector<std::string>{"admin", "app"}));
  Result<std::vector<std::string>> colls = c->ListCollectionNames(ctx, "app");
  ASSERT_TRUE(colls.ok()) << colls.error().Message();
  EXPECT_EQ(*colls, (std::vector<std::string>{"users", "orders"}));
  Result<std::vector<Document>> idx = c->IndexStats(ctx, "app", "users");
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  ASSERT_EQ(idx->size(), 2u);
  Result<OplogBoundsResult> bounds = c->OplogBounds(ctx);
  ASSERT_TRUE(bounds.ok()) << bounds.error().Message();
  EXPECT_EQ(bounds->oldest_t, 100u);
  EXPECT_EQ(bounds->newest_i, 2u);

  const std::vector<MongoFake::Command> cmds = fake.Commands();
  const MongoFake::Command* list = Find(cmds, "listDatabases");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->db, "admin");
  // The searched text must match the recorded JSON to the space: a blank on both sides of the
  // colon, and two blanks inside an empty document.
  EXPECT_NE(list->json.find(R"("nameOnly" : true)"), std::string::npos) << list->json;
  EXPECT_NE(list->json.find(R"("filter" : {  })"), std::string::npos) << list->json;
  const MongoFake::Command* lc = Find(cmds, "listCollections");
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->db, "app");
  EXPECT_NE(lc->json.find(R"("authorizedCollections" : true)"), std::string::npos) << lc->json;
  const MongoFake::Command* agg = Find(cmds, "aggregate");
  ASSERT_NE(agg, nullptr);
  // One string covers both fields, so their order is checked too. A MongoDB command is named by
  // its first key, which is why "aggregate" has to come before "pipeline".
  EXPECT_NE(agg->json.find(R"("aggregate" : "users", "pipeline" : [ { "$indexStats" : {  } } ])"), std::string::npos)
      << agg->json;
  const MongoFake::Command* more = Find(cmds, "getMore");
  ASSERT_NE(more, nullptr);
  // The cursor id 77 from the first reply comes back as the value of getMore.
  EXPECT_NE(more->json.find(R"("getMore" : 77, "collection" : "users")"), std::string::npos) << more->json;
  int finds = 0;
  for (const MongoFake::Command& f : cmds) {
    if (f.name != "find") continue;
    EXPECT_EQ(f.db, "local");
    EXPECT_NE(f.json.find(R"("find" : "oplog.rs")"), std::string::npos) << f.json;
    // The count of finds seen so far picks the expected direction: the first, with 0, must read
    // from the oldest end ($natural 1), the second from the newest ($natural -1).
    EXPECT_NE(f.json.find(finds == 0 ? R"("sort" : { "$natural" : 1 })" : R"("sort" : { "$natural" : -1 })"),
              std::string::npos)
        << f.json;
    EXPECT_NE(f.json.find(R"("projection" : { "ts" : 1 })"), std::string::npos) << f.json;
    ++finds;
  }
  EXPECT_EQ(finds, 2);
}

// A reply with ok 0 has to come out as an error that still carries the server's number, both
// through a helper such as IndexStats and through a plain RunCommand, because callers decide by
// code and not by message.
TEST(MongodbClientTest, ServerErrorsKeepTheirCode) {
  MongoFake fake;
  fake.SetError("aggregate", 40602, "Namespace app.v is a view, not a collection");
  fake.SetError("replSetGetStatus", 76, "not running with --replSet");
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  Result<std::vector<Document>> idx = c->IndexStats(Context::Background(), "app", "v");
  ASSERT_FALSE(idx.ok());
  EXPECT_TRUE(HasServerCode(idx.error(), {40602}));
  EXPECT_NE(idx.error().Message().find("is a view"), std::string::npos);
  Result<Document> rs = c->RunCommand(Context::Background(), "admin", Doc({{"replSetGetStatus", Value::Int32(1)}}));
  ASSERT_FALSE(rs.ok());
  // One match in the list is enough: the error has 76, the third of the four. The next check shows
  // that a list without the error's own code gives false.
  EXPECT_TRUE(HasServerCode(rs.error(), {26, 59, 76, 94}));
  EXPECT_FALSE(HasServerCode(rs.error(), {40602}));
}

// Covers how GetVersion and GetLog treat well-formed, odd and failing replies, with a single
// client whose double is given a new script before each call.
TEST(MongodbClientTest, LogAndVersionReplies) {
  MongoFake fake;
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  const Context ctx = Context::Background();
  struct Case {
    const char* reply;
    std::string want;  // version text, or the error
  };
  // A two-part version is filled up with a zero, 4.4 becoming 4.4.0, and a pre-release suffix is
  // kept. A version that is a number and one that is absent give the same error. With ok 0 the
  // server's "denied" is appended to the build info prefix.
  const Case versions[] = {
      {R"({"version": "4.4", "ok": 1})", "4.4.0"},
      {R"({"version": "7.0.2-rc1", "ok": 1})", "7.0.2-rc1"},
      {R"({"version": 7, "ok": 1})", "unable to parse mongo version from server"},
      {R"({"ok": 1})", "unable to parse mongo version from server"},
      {R"({"ok": 0, "code": 13, "errmsg": "denied"})", "unable to get build info: denied"},
  };
  for (const Case& v : versions) {
    // Replaces the previous buildInfo reply. The table works on one client because GetVersion asks
    // the server again on each call.
    fake.SetReply("buildInfo", v.reply);
    Result<featuregate::Version> got = c->GetVersion(ctx);
    EXPECT_EQ(got.ok() ? got->String() : got.error().Message(), v.want) << v.reply;
  }
  // A reply without a log field is an empty list and no error, whereas the next case, a log that
  // is a string, is an error naming the type found.
  fake.SetReply("getLog", R"({"ok": 1})");
  Result<std::vector<Value>> none = c->GetLog(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fake.SetReply("getLog", R"({"log": "x", "ok": 1})");
  EXPECT_EQ(c->GetLog(ctx).error().Message(), "unexpected log type: string");
  // The size of 2 comes from the array's two lines; totalLinesWritten only happens to hold the
  // same number.
  fake.SetReply("getLog", R"({"log": ["a", "b"], "totalLinesWritten": 2, "ok": 1})");
  EXPECT_EQ(c->GetLog(ctx)->size(), 2u);
  const std::vector<MongoFake::Command> cmds = fake.Commands();
  const MongoFake::Command* gl = Find(cmds, "getLog");
  ASSERT_NE(gl, nullptr);
  EXPECT_NE(gl->json.find(R"("getLog" : "global")"), std::string::npos) << gl->json;
}

// The server answers ok with an empty first batch and cursor id 0, so the failure is made by the
// client out of a successful reply. Both the aggregation behind OplogStats and the find behind
// OplogBounds must report it as the same error.
TEST(MongodbClientTest, NoOplogIsNoDocuments) {
  MongoFake fake;
  fake.SetReply("aggregate", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "local.oplog.rs", "firstBatch": []},
                                  "ok": 1})");
  fake.SetReply("find", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "local.oplog.rs", "firstBatch": []},
                             "ok": 1})");
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Is(c->OplogStats(Context::Background()).error(), ErrNoDocuments()));
  EXPECT_TRUE(Is(c->OplogBounds(Context::Background()).error(), ErrNoDocuments()));
  EXPECT_EQ(fake.CommandNames().back(), "find");  // the newest entry is not asked once the oldest is missing
  int finds = 0;
  for (const std::string& n : fake.CommandNames()) finds += n == "find";
  EXPECT_EQ(finds, 1);
}

// A deadline on the context has to travel to the server as maxTimeMS, so the server can stop
// working on the command too. Only the field's presence is checked, since its value depends on how
// much of the 30 seconds is left when the command is built.
TEST(MongodbClientTest, DeadlineBoundsEveryCommand) {
  MongoFake fake;
  fake.SetReply("dbStats", R"({"ok": 1})");
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = Context::Background().WithTimeout(30s);
  ASSERT_TRUE(c->DBStats(ctx, "app").ok());
  const std::vector<MongoFake::Command> cmds = fake.Commands();
  const MongoFake::Command* s = Find(cmds, "dbStats");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->json.find("\"maxTimeMS\""), std::string::npos) << s->json;
}

// The background context has no deadline, so the client's own timeout is the one thing that can
// end the wait for a reply that does not come.
TEST(MongodbClientTest, SilentServerEndsWithAnError) {
  MongoFake fake;
  fake.SetBehaviour("serverStatus", MongoFake::Behaviour::Silent);
  Config cfg = ConfigFor(fake);
  // Set before Connect, because the factory reads the configuration when it makes the client.
  cfg.timeout = 300ms;  // the socket limit
  std::shared_ptr<Client> c = Connect(cfg);
  ASSERT_NE(c, nullptr);
  Result<Document> r = c->ServerStatus(Context::Background(), "admin");
  EXPECT_FALSE(r.ok());
  // The next command reconnects and is answered.
  fake.SetBehaviour("serverStatus", MongoFake::Behaviour::Answer);
  fake.SetReply("serverStatus", R"({"host": "db1:27017", "ok": 1})");
  // This is the client that just timed out, not a new one: a failed command must not leave it
  // unusable or hand it a stale reply.
  Result<Document> again = c->ServerStatus(Context::Background(), "admin");
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

// The reply is scripted as well as the behaviour, so that there is something to cut: the client
// gets the start of a message and then the end of the stream, and must not treat that as a
// document.
TEST(MongodbClientTest, ClosedMidReplyIsAnError) {
  MongoFake fake;
  fake.SetBehaviour("top", MongoFake::Behaviour::CloseMidReply);
  fake.SetReply("top", R"({"totals": {"note": "x"}, "ok": 1})");
  std::shared_ptr<Client> c = Connect(ConfigFor(fake));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->TopStats(Context::Background()).ok());
}

// Port 1 on the local host stands for a server that cannot be reached. The client is still made,
// as that contacts nobody; the failure comes with the first command, and its message must not
// quote the configured password.
TEST(MongodbClientTest, UnreachableServerErrorHoldsNoPassword) {
  Config cfg;
  cfg.hosts[0].endpoint = "127.0.0.1:1";
  cfg.tls.insecure = true;
  cfg.timeout = 200ms;
  cfg.username = "agent";
  cfg.password = configopaque::String("pw-9f8e7d");
  std::shared_ptr<Client> c = Connect(cfg);
  ASSERT_NE(c, nullptr);
  Result<Document> r = c->ServerStatus(Context::Background(), "admin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("pw-9f8e7d"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// One scrape through libmongoc against a standalone 7.0 double.
TEST(MongodbClientTest, ScrapeOfAStandaloneServer) {
  MongoFake fake;
  fake.SetStandalone70();
  Config cfg = ConfigFor(fake);
  // Overrides the helper's setting, so that this scrape also goes through libmongoc's ordinary
  // discovery of the server.
  cfg.direct_connection = false;
  // Keeps the log entries from Debug upwards in memory. The same logger goes to the client factory
  // and to the scraper, so the counts below cover both.
  auto logs = std::make_shared<ObserverCore>(Level::Debug);
  scraper::Settings set;
  set.telemetry.logger = Logger::Nop().WithCore(logs);
  MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
  // An Error is true when it holds a failure, so this asserts that Start succeeded. The missing
  // replica set of a standalone server is logged and does not stop the scraper, as the next line
  // confirms.
  ASSERT_FALSE(s.Start(Context::Background()));
  EXPECT_EQ(logs->WithMessage("Failed to get replica set status").size(), 1u);
  scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.data.ResourceMetrics().Len(), 1);
  EXPECT_GT(got.data.MetricCount(), 10);
  // The view among the scripted collections costs one log entry and leaves the scrape without an
  // error.
  EXPECT_EQ(logs->WithMessage("skipping unsupported index stats for view").size(), 1u);
  const std::vector<std::string> names = fake.CommandNames();
  // Index statistics for app.users and admin.system.version, none for local's collections or the view's.
  int aggregates = 0;
  for (const MongoFake::Command& c : fake.Commands()) {
    if (c.name != "aggregate") continue;
    ++aggregates;
    EXPECT_NE(c.db, "local") << c.json;
  }
  // The record was not cleared after Start, so the count takes in the aggregations of Start and
  // Scrape together.
  EXPECT_EQ(aggregates, 3);
  EXPECT_FALSE(s.Shutdown());
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// The -1 marks an error that is not a PartialScrapeError, which keeps it apart from a partial
// error that counted no failed metrics.
int64_t FailedCount(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

// A server error for each command in turn: the scrape reports it with its
// message and count, and the next scrape, answered, has no error.
TEST(MongodbReliabilityTest, AnErrorForEachCommand) {
  struct Case {
    const char* command;
    std::string want;  // prefix of the scrape's error
    int64_t failed;    // -1: a plain error
  };
  // Each command is refused with the same code and message, so the differences in prefix and count
  // come from the step of the scrape that failed. A failed serverStatus is the one plain error
  // here; the others are partial and carry a count.
  const Case cases[] = {
      {"listDatabases", "failed to fetch database names: ", 1},
      {"serverStatus", "failed to fetch server status: ", -1},
      {"dbStats", "failed to fetch database stats metrics: ", 3},
      {"top", "failed to fetch top stats metrics: ", 1},
      {"listCollections", "failed to fetch collection names: ", 3},
  };
  for (const Case& c : cases) {
    MongoFake fake;
    fake.SetStandalone70();
    // Comes after SetStandalone70, which scripts the whole server; this then replaces the answer
    // of a single command.
    fake.SetError(c.command, 13, "not authorized on admin to execute command");
    Config cfg = ConfigFor(fake);
    scraper::Settings set;
    MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
    ASSERT_FALSE(s.Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    ASSERT_TRUE(got.err) << c.command;
    // Searching backwards from position 0 can match only at position 0, so this is a test for a
    // prefix. It leaves the rest of the message free, and the next line looks there for the
    // server's own words.
    EXPECT_EQ(got.err.Message().rfind(c.want, 0), 0u) << c.command << ": " << got.err.Message();
    EXPECT_NE(got.err.Message().find("not authorized"), std::string::npos) << got.err.Message();
    EXPECT_EQ(FailedCount(got.err), c.failed) << c.command;
    // Scripts the whole server anew, which puts a good reply back in place of the error. The
    // scraper is not restarted, so the next scrape shows that the failure left nothing behind.
    fake.SetStandalone70();
    scraper::Scraped<tmetric::Metrics> next = s.Scrape(Context::Background());
    EXPECT_FALSE(next.err) << c.command << ": " << next.err.Message();
    EXPECT_FALSE(s.Shutdown());
  }
}

// Connections dropped, a reply cut in half, garbage: the scrape fails and
// the next one reconnects.
TEST(MongodbReliabilityTest, BrokenConnectionsThenRecovery) {
  MongoFake fake;
  fake.SetStandalone70();
  Config cfg = ConfigFor(fake);
  cfg.timeout = 500ms;
  scraper::Settings set;
  MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
  ASSERT_FALSE(s.Start(Context::Background()));
  // A full scrape first, so that there is a working connection to drop and the count taken next
  // includes it.
  ASSERT_FALSE(s.Scrape(Context::Background()).err);
  const int before = fake.Connections();
  fake.DropConnections();
  // The dropped connection alone might be hidden by a reconnect; cutting the first reply as well
  // makes sure that this scrape fails, and at a known step.
  fake.SetBehaviour("listDatabases", MongoFake::Behaviour::CloseMidReply);
  scraper::Scraped<tmetric::Metrics> cut = s.Scrape(Context::Background());
  ASSERT_TRUE(cut.err);
  EXPECT_EQ(cut.err.Message().rfind("failed to fetch database names: ", 0), 0u) << cut.err.Message();
  fake.SetBehaviour("listDatabases", MongoFake::Behaviour::Garbage);
  EXPECT_TRUE(s.Scrape(Context::Background()).err);
  fake.SetBehaviour("listDatabases", MongoFake::Behaviour::Answer);
  scraper::Scraped<tmetric::Metrics> again = s.Scrape(Context::Background());
  EXPECT_FALSE(again.err) << again.err.Message();
  EXPECT_GT(again.data.MetricCount(), 10);
  // A higher count than before the drop proves that the recovery came over a new connection.
  EXPECT_GT(fake.Connections(), before);
  EXPECT_FALSE(s.Shutdown());
}

// A reply larger than the client takes (48 MB): an error, not a crash.
TEST(MongodbReliabilityTest, OversizedReply) {
  MongoFake fake;
  fake.SetStandalone70();
  // The padding alone is 48 * 1024 * 1024 = 50,331,648 bytes, already more than 48,000,000, so the
  // limit is passed whichever way 48 MB is counted.
  fake.SetReply("dbStats", "{\"pad\": \"" + std::string(48 * 1024 * 1024, 'x') + "\", \"ok\": 1}");
  Config cfg = ConfigFor(fake);
  scraper::Settings set;
  MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  // The refusal has to surface as a failure of dbStats, the command whose reply was too large.
  EXPECT_EQ(got.err.Message().rfind("failed to fetch database stats metrics: ", 0), 0u) << got.err.Message();
  EXPECT_FALSE(s.Shutdown());
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// The second number in statm is the resident size in pages, and the factor of 4 holds for pages of
// 4 KiB: 2500 pages give 10000 KiB. The result is 0 when the file cannot be opened or does not
// start with two numbers.
long ResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Scrapes with the double's connections dropped every tenth time: each
// scrape succeeds or fails with its error and the next reconnects. A small
// count here; QUARNEL_MONGODB_SOAK=<n> runs n by hand and prints the
// resident memory before and after.
TEST(MongodbReliabilityTest, RepeatedScrapesWithDroppedConnections) {
  const char* env = std::getenv("QUARNEL_MONGODB_SOAK");
  // Without the variable 20 scrapes run, enough for two drops, at i = 9 and i = 19.
  const int n = env != nullptr ? std::atoi(env) : 20;
  MongoFake fake;
  fake.SetStandalone70();
  Config cfg = ConfigFor(fake);
  scraper::Settings set;
  MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
  ASSERT_FALSE(s.Start(Context::Background()));
  long warm = 0;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) fake.DropConnections();
    fake.ClearCommands();  // the double's record, not the receiver's memory
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    if (got.err) {
      ++failed;
      // A scrape asks for the database names first, so a dropped connection shows at that step; an
      // error with another prefix would mean that it broke somewhere else.
      EXPECT_EQ(got.err.Message().rfind("failed to fetch database names: ", 0), 0u) << got.err.Message();
    } else {
      EXPECT_EQ(got.data.ResourceMetrics().Len(), 1);
    }
    // Read after the tenth scrape, when first-use allocations have been made, so that growth from
    // here on is what the final figure shows. It stays 0 when fewer than ten scrapes are run.
    if (i == 9) warm = ResidentKiB();
  }
  // Allows one failed scrape for each drop and one to spare: with n = 20 there are two drops and
  // the limit is 3. More would mean that a drop also spoiled the scrape after it.
  EXPECT_LE(failed, n / 10 + 1);
  if (env != nullptr)
    std::printf("scrapes %d failed %d rss after 10: %ld KiB, at end: %ld KiB\n", n, failed, warm, ResidentKiB());
  EXPECT_FALSE(s.Shutdown());
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// The credential reaches the server through SCRAM-SHA-256, and a wrong
// password fails without showing it.
TEST(MongodbClientTest, LoginWithScram) {
  MongoFake fake;
  fake.SetStandalone70();
  // The password holds a colon, an at sign and a slash, which separate the parts of a connection
  // URI. Login works only if the client hands them over unchanged in meaning instead of letting
  // them split the string.
  fake.RequireLogin("agent", "pa:ss@w/rd");
  struct Case {
    const char* password;
    bool ok;
  };
  // The library's own lines (a failed login is one) never reach the standard streams.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const Case& c : {Case{"pa:ss@w/rd", true}, Case{"wrong-9f8e", false}}) {
    Config cfg = ConfigFor(fake);
    cfg.username = "agent";
    cfg.password = configopaque::String(c.password);
    cfg.auth_source = "admin";
    // Succeeds with the wrong password too, because the login takes place when the first command
    // opens a connection.
    std::shared_ptr<Client> client = Connect(cfg);
    ASSERT_NE(client, nullptr);
    Result<Document> r = client->ServerStatus(Context::Background(), "admin");
    EXPECT_EQ(r.ok(), c.ok) << c.password << ": " << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().find(c.password), std::string::npos) << r.error().Message();
    }
  }
  // Capturing ends only after both clients have finished. A check that fails inside the loop
  // prints to the captured output as well, so its text then shows up in the comparison below.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err + out, "");
  // Lower bounds, as the library may open more than one connection or try a login again.
  EXPECT_GE(fake.Logins(), 1);
  EXPECT_GE(fake.FailedLogins(), 1);
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// Flattens the metrics into a map from a text key to a number: the name, then {key=value} for each
// attribute in stored order, as in mongodb.extent.count{db.namespace=app}. Expected keys must list
// the attributes in that same order. Resource attributes are not part of the key, so of two points
// alike in name and attributes under different resources the later one stays.
std::map<std::string, double> Points(const tmetric::Metrics& md) {
  std::map<std::string, double> out;
  for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(r);
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        // Whatever is not a gauge is read as a sum, so this fits only metrics of those two types.
        tmetric::NumberDataPointSlice dps = metric.Type() == tmetric::MetricTypeGauge ? metric.Gauge().DataPoints()
                                                                                      : metric.Sum().DataPoints();
        for (int i = 0; i < dps.Len(); ++i) {
          tmetric::NumberDataPoint dp = dps.At(i);
          std::string key(metric.Name());
          dp.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
            // Returning true asks Range to go on to the next attribute; false would cut the key
            // short.
            key += "{" + std::string(k) + "=" + v.AsString() + "}";
            return true;
          });
          out[key] = dp.ValueType() == tmetric::NumberDataPointValueTypeInt ? static_cast<double>(dp.IntValue())
                                                                            : dp.DoubleValue();
        }
      }
    }
  }
  return out;
}

// Shapes by server version, through libmongoc: a 4.0 server (wire version
// 7) reports extents and has tickets under wiredTiger.concurrentTransactions
// and no newer lock sections; 7.0 reads tickets from queues.execution and
// no extents.
TEST(MongodbClientTest, ShapesByServerVersion) {
  struct Case {
    int wire;
    const char* version;
    bool extents;
  };
  for (const Case& c : {Case{7, "4.0.28", true}, Case{9, "4.4.29", false}, Case{21, "7.0.14", false}}) {
    MongoFake fake(c.wire);
    fake.SetStandalone70();
    // The version is spliced between two raw strings; for the first case the reply reads
    // {"version": "4.0.28", "ok": 1}.
    fake.SetReply("buildInfo", std::string(R"({"version": ")") + c.version + R"(", "ok": 1})");
    // Every version gets numExtents in its reply, so when the metric is absent for 4.4 and 7.0 it
    // is the version that left it out and not a missing field.
    fake.SetReply("dbStats", R"({"db": "app", "collections": 2, "objects": 1, "dataSize": 1, "storageSize": 1,
                                 "numExtents": 0, "indexes": 1, "indexSize": 1, "ok": 1})");
    // Only the 4.0 case replaces serverStatus; the others keep the reply scripted by
    // SetStandalone70. It has 2 read tickets and 1 write ticket out, so mixing up the two would be
    // noticed below.
    if (c.wire == 7) {
      fake.SetReply("serverStatus", R"({"host": "db1:27017", "ok": 1, "storageEngine": {"name": "wiredTiger"},
        "locks": {"Global": {"acquireCount": {"r": 3}}, "ParallelBatchWriterMode": {"acquireCount": {"r": 9}}},
        "wiredTiger": {"concurrentTransactions": {"read": {"out": 2}, "write": {"out": 1}}}})");
    }
    Config cfg = ConfigFor(fake);
    // These three metrics are switched on explicitly, so the keys looked up below do not depend on
    // the defaults.
    cfg.metrics_builder.metrics.mongodb_extent_count.enabled = true;
    cfg.metrics_builder.metrics.mongodb_lock_acquire_count.enabled = true;
    cfg.metrics_builder.metrics.mongodb_wt_concurrent_transaction_ticket_in_use.enabled = true;
    scraper::Settings set;
    MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
    ASSERT_FALSE(s.Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    std::map<std::string, double> p = Points(got.data);
    // Uses count and not the subscript, since a subscript would insert the key and blur the
    // difference between a missing point and one with the value 0, which is what numExtents gives
    // here.
    EXPECT_EQ(p.count("mongodb.extent.count{db.namespace=app}"), c.extents ? 1u : 0u) << c.version;
    EXPECT_EQ(p.count("mongodb.lock.acquire.count{lock_type=global}{lock_mode=intent_shared}{db.namespace=app}"), 1u)
        << c.version;
    if (c.wire == 7) {  // the section is in the reply, skipped below 4.2
      EXPECT_EQ(p.count("mongodb.lock.acquire.count{lock_type=parallel_batch_write_mode}{lock_mode=intent_shared}{db."
                        "namespace=app}"),
                0u);
    }
    // A missing point is inserted as 0 by the subscript and so fails against either expected
    // value, 2 for the 4.0 reply or 1 for the standard script.
    EXPECT_EQ(p["mongodb.wt.concurrent_transaction.ticket.in_use{mongodb.wt.concurrent_transaction.ticket.type=read}"],
              c.wire == 7 ? 2 : 1)
        << c.version;
    EXPECT_FALSE(s.Shutdown());
  }
}

}  // namespace
}  // namespace quarnel::mongodbreceiver

namespace quarnel::mongodbreceiver {
namespace {

// TLS through configtls against doubles that speak TLS only.
class MongodbTLSTest : public ::testing::Test {
 protected:
  // A double with its own certificates, made with opts, that answers
  // serverStatus; it lives as long as the test.
  MongoFake& Server(const MongoFake::TLSOptions& opts = {}) {
    // Held by pointer so that a reference returned earlier stays valid when a later call makes the
    // vector grow, as in tests that keep two servers.
    servers_.push_back(std::make_unique<MongoFake>(opts));
    servers_.back()->SetReply("serverStatus", R"({"host": "db1:27017", "ok": 1})");
    return *servers_.back();
  }

  // A client of fake that verifies its certificate against the double's CA.
  static Config TLSConfigFor(const MongoFake& fake) {
    Config cfg = ConfigFor(fake);
    cfg.tls.insecure = false;
    cfg.tls.config.ca_file = fake.CAFile();
    return cfg;
  }

 private:
  // Destroyed with the fixture, after the test body and the clients and scrapers local to it are
  // gone.
  std::vector<std::unique_ptr<MongoFake>> servers_;
};

// Copies the file byte for byte. A file that cannot be opened gives an empty string and no error,
// which would show only later as a PEM that is not set.
std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The error of a server status through cfg: empty when it was answered.
std::string ErrorOf(const Config& cfg) {
  // Makes a new client on each call, so each one goes through its own connection and handshake and
  // nothing carries over from an earlier configuration.
  Result<std::shared_ptr<Client>> c = NewMongoClientFactory(Logger::Nop())(cfg, false);
  // The prefix sets a client that could not be made apart from a command that failed.
  if (!c.ok()) return "client: " + c.error().Message();
  Result<Document> r = (*c)->ServerStatus(Context::Background(), "admin");
  return r.ok() ? "" : r.error().Message();
}

// A whole scrape, and replies and commands of many TLS records each (read
// and written in pieces on the non-blocking socket).
TEST_F(MongodbTLSTest, ScrapeOverTLS) {
  MongoFake& fake = Server();
  fake.SetStandalone70();
  // A TLS record carries at most 16384 bytes of data, so 300000 bytes take at least 19 records.
  const std::string pad(300000, 'p');
  fake.SetReply("echo", R"({"pad": ")" + pad + R"(", "ok": 1})");
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {"CA file", [](Config&) {}},
      {"CA PEM",
       [&](Config& c) {
         // The file is cleared so that the PEM text is the only source of the CA; otherwise the
         // case could pass on the file.
         c.tls.config.ca_file.clear();
         c.tls.config.ca_pem = configopaque::String(FileText(fake.CAFile()));
       }},
      {"a CA turns TLS on even when insecure", [](Config& c) { c.tls.insecure = true; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = TLSConfigFor(fake);
    // Applied on top of a configuration that already works, so each case states only what it
    // changes.
    tc.set(cfg);
    scraper::Settings set;
    MongodbScraper s(cfg, NewMongoClientFactory(set.telemetry.logger), set);
    ASSERT_FALSE(s.Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_GT(got.data.MetricCount(), 10);
    EXPECT_FALSE(s.Shutdown());

    std::shared_ptr<Client> c = Connect(cfg);
    ASSERT_NE(c, nullptr);
    // The double serves all the cases; without this, Find would return the echo of an earlier
    // case.
    fake.ClearCommands();
    // Sends the padding as a field and gets it back from the scripted reply, so one call covers a
    // long write and a long read. The reply is compared in full, and the recorded command is
    // searched for the whole text.
    Result<Document> echo = c->RunCommand(Context::Background(), "admin",
                                          Doc({{"echo", Value::Int32(1)}, {"note", Value::Text(pad)}}));
    ASSERT_TRUE(echo.ok()) << echo.error().Message();
    const Value* got_pad = echo->Find("pad");
    ASSERT_NE(got_pad, nullptr);
    ASSERT_NE(got_pad->AsText(), nullptr);
    EXPECT_EQ(*got_pad->AsText(), pad);
    const std::vector<MongoFake::Command> cmds = fake.Commands();
    const MongoFake::Command* sent = Find(cmds, "echo");
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(sent->json.find(pad), std::string::npos);
  }
}

// What the server shows and what the client accepts: its CA, its name (the
// endpoint's host, or server_name_override), skipping verification, the
// versions both allow.
TEST_F(MongodbTLSTest, ServerVerification) {
  // This certificate is made out to a DNS name only, while the client connects to an IP address,
  // so verification fails unless the name is overridden or verification is skipped.
  MongoFake& named = Server({.server_names = "DNS:db.test"});
  MongoFake& tls12 = Server({.tls12_only = true});
  struct Case {
    const char* name;
    const MongoFake* fake;
    std::function<void(Config&)> set;
    std::string want;  // a part of the error; empty: answered
  };
  // Each case starts from a configuration that trusts the double's own CA and then changes it. In
  // the certificate cases it is the client that refuses; for TLS 1.3 only it is the server, whose
  // alert is quoted in the error. Skipping verification accepts both a foreign CA and a wrong
  // name.
  const Case cases[] = {
      {"unknown CA", &tls12, [&](Config& c) { c.tls.config.ca_file = tls12.OtherCAFile(); },
       "TLS handshake with " + tls12.Endpoint() +
           " failed: certificate verify failed: unable to get local issuer "
           "certificate"},
      {"unknown CA, not verified", &tls12,
       [&](Config& c) {
         c.tls.config.ca_file = tls12.OtherCAFile();
         c.tls.insecure_skip_verify = true;
       },
       ""},
      {"certificate for another name", &named, [](Config&) {},
       "TLS handshake with " + named.Endpoint() + " failed: certificate verify failed: IP address mismatch"},
      {"another name, not verified", &named, [](Config& c) { c.tls.insecure_skip_verify = true; }, ""},
      {"the name it has, by override", &named, [](Config& c) { c.tls.server_name = "db.test"; }, ""},
      {"a wrong override", &tls12, [](Config& c) { c.tls.server_name = "db.test"; },
       "certificate verify failed: hostname mismatch"},
      {"TLS 1.3 only against a TLS 1.2 server", &tls12, [](Config& c) { c.tls.config.min_version = "1.3"; },
       "TLS handshake with " + tls12.Endpoint() + " failed: tlsv1 alert protocol version"},
      {"TLS 1.2 against a TLS 1.2 server", &tls12,
       [](Config& c) {
         // Equal lower and upper limits pin the version, which shows that the upper limit is
         // accepted along with the lower.
         c.tls.config.min_version = "1.2";
         c.tls.config.max_version = "1.2";
       },
       ""},
  };
  for (const Case& tc : cases) {
    Config cfg = TLSConfigFor(*tc.fake);
    tc.set(cfg);
    const std::string err = ErrorOf(cfg);
    // An expected success needs its own branch: searching for an empty string finds it in any
    // text, so the other check would pass on every error.
    if (tc.want.empty()) {
      EXPECT_EQ(err, "") << tc.name;
    } else {
      EXPECT_NE(err.find(tc.want), std::string::npos) << tc.name << ": " << err;
    }
  }
}

// A server that requires a client certificate gets the configured one, from
// files or PEM; MONGODB-X509 without a username logs in as its subject.
TEST_F(MongodbTLSTest, ClientCertificate) {
  MongoFake& fake = Server({.require_client_cert = true});
  fake.SetReply("authenticate", R"({"dbname": "$external", "user": "CN=quarnel-client", "ok": 1})");
  // Checked first, because the successes below prove that a certificate was sent only if the
  // double really turns away a client without one.
  EXPECT_NE(ErrorOf(TLSConfigFor(fake)), "") << "the double must refuse a client without a certificate";
  Config files = TLSConfigFor(fake);
  files.tls.config.cert_file = fake.ClientCertFile();
  files.tls.config.key_file = fake.ClientKeyFile();
  EXPECT_EQ(ErrorOf(files), "");
  // Starts from the base configuration and not from the one with files, so the certificate and key
  // can come only from the PEM text.
  Config pems = TLSConfigFor(fake);
  pems.tls.config.cert_pem = configopaque::String(FileText(fake.ClientCertFile()));
  pems.tls.config.key_pem = configopaque::String(FileText(fake.ClientKeyFile()));
  EXPECT_EQ(ErrorOf(pems), "");

  fake.ClearCommands();
  // Copies the configuration with the certificate files, as the certificate is itself the
  // credential for this mechanism.
  Config x509 = files;
  x509.auth_mechanism = "mongodb-x509";  // mechanisms are matched ignoring case
  EXPECT_EQ(ErrorOf(x509), "");
  const std::vector<MongoFake::Command> cmds = fake.Commands();
  const MongoFake::Command* auth = Find(cmds, "authenticate");
  ASSERT_NE(auth, nullptr);
  // X.509 users live in the $external database, so the login must go there. The user name was not
  // configured; the client takes it from the certificate's subject.
  EXPECT_EQ(auth->db, "$external");
  EXPECT_NE(auth->json.find(R"("user" : "CN=quarnel-client")"), std::string::npos) << auth->json;
}

// Every step is bounded by the client's timeout: a peer that never answers
// the handshake, and one that stops answering once connected.
TEST_F(MongodbTLSTest, SilentPeersEndAtTheTimeout) {
  // This double accepts the connection but leaves the handshake unanswered, so the limit must hold
  // before any command is sent. The error names the endpoint and the configured 300ms.
  const MongoFake& stalled = Server({.stall = true});
  Config cfg = TLSConfigFor(stalled);
  cfg.timeout = 300ms;
  const std::string err = ErrorOf(cfg);
  EXPECT_NE(err.find("TLS handshake with " + stalled.Endpoint() + " timed out after 300ms"), std::string::npos) << err;

  MongoFake& fake = Server();
  // Here the handshake completes and only the command goes unanswered, which tests the limit on
  // reads over an established TLS connection.
  fake.SetBehaviour("serverStatus", MongoFake::Behaviour::Silent);
  Config silent = TLSConfigFor(fake);
  silent.timeout = 300ms;
  std::shared_ptr<Client> c = Connect(silent);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->ServerStatus(Context::Background(), "admin").ok());
  // The reply scripted by Server is still in place, so restoring the behaviour is enough, and the
  // same client must recover.
  fake.SetBehaviour("serverStatus", MongoFake::Behaviour::Answer);
  Result<Document> again = c->ServerStatus(Context::Background(), "admin");
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

// A TLS configuration that no longer loads when the client is made (a file
// gone since validation) fails the client; it never connects in plain text.
TEST_F(MongodbTLSTest, UnloadableTLSFailsTheClient) {
  // A double that speaks plain text: a client that fell back from TLS would be able to reach it,
  // and its connection would be counted.
  MongoFake fake;
  Config cfg = ConfigFor(fake);
  cfg.tls.insecure = false;
  cfg.tls.config.ca_file = "/nonexistent/ca.pem";
  // Calls the factory directly, since Connect would record the expected failure as a failed check.
  Result<std::shared_ptr<Client>> c = NewMongoClientFactory(Logger::Nop())(cfg, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("failed to load TLS config: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(fake.Connections(), 0);
}

}  // namespace
}  // namespace quarnel::mongodbreceiver
