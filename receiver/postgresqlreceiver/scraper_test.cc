/*
 * Exercises PostgreSQLScraper through its public calls, first over a fake client and factory, then
 * against PostgreSQL servers started for the test. In the fake tests a test fills FakeClient with
 * rows and failures, MakeScraper builds a scraper around FakeFactory, and the returned batch is
 * flattened into entries that are checked by resource attribute and point key. The scraper fixes
 * its gate choices when it is made, so a ScopedGate has to be set before the scraper is built. The
 * real-server tests skip themselves when no server can be had.
 */
#include "receiver/postgresqlreceiver/scraper.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "featuregate/testing/gate.h"
#include "internal/sqldb/sqldb.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tmetric/testing/flatten.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/postgres_pair.h"
#include "tests/testservers/start.h"

namespace quarnel::postgresqlreceiver {
namespace {

using Entry = tmetric::testing::FlatEntry;
using tmetric::testing::Flatten;

// A client whose results the test sets; an error set for an operation
// fails it.
class FakeClient : public Client {
 public:
  // Keyed by the short operation name that a method passes to F, such as "indexes" or "walage". An
  // operation with no entry succeeds.
  std::map<std::string, Error> fail;
  std::vector<std::string> databases{"shop"};
  // The keys here are written as database, schema and table joined by bars, with the index name as
  // a fourth part for indexes. The fake does not look at them or at the database it is asked for:
  // each database gets the same maps.
  std::map<TableKey, TableStats> tables;
  std::map<TableKey, TableIOStats> blocks;
  std::map<TableKey, IndexStat> indexes;
  std::map<TableKey, FunctionStat> functions;
  // Value-initialised, so the counters start at zero, which still yields points. A test sets a
  // counter to -1 to stand for one the server does not have, and its point is then absent.
  BgStat bg{};
  std::vector<ReplicationStats> replication;
  std::vector<VectorSearchStat> vector_search;
  std::vector<VectorInsertStat> vector_insert;
  std::vector<std::map<std::string, std::string>> text_rows;
  // Not owned: the test's vector has to outlive the scrapes that write to it. Null means that the
  // calls are not recorded.
  std::vector<std::string>* calls = nullptr;
  // Guards the append to calls and the lookup in fail, because two threads pushing into one vector
  // would race. The result fields are read outside it, so tests change them between scrapes and
  // not during one.
  std::mutex mu;

  // The scrape's parallel retrievals call at once.
  Error F(const char* op) {
    std::lock_guard lock(mu);
    if (calls != nullptr) calls->push_back(op);
    auto it = fail.find(op);
    // The entry stays in the map, so the operation fails on each call until the test clears it.
    // That is how one failing query can count once per database.
    return it == fail.end() ? Error{} : it->second;
  }
  Error Close() override { return {}; }
  Result<BgStat> GetBGWriterStats(const Context&) override {
    if (Error e = F("bgwriter")) return e;
    return bg;
  }
  // Answers for exactly the databases it is asked about: for {"shop"} it sets out["shop"] to 3.
  // The values are written before F is consulted, so a failing call returns its error with the
  // output already filled.
  Error GetBackends(const Context&, const std::vector<std::string>& dbs, std::map<std::string, int64_t>& out) override {
    for (const auto& d : dbs) out[d] = 3;
    return F("backends");
  }
  // Replaces whatever out held and, as in GetBackends, does so even when the call is set to fail.
  // The database argument is ignored.
  Error GetBlocksReadByTable(const Context&, const std::string&, std::map<TableKey, TableIOStats>& out) override {
    out = blocks;
    return F("blocks");
  }
  Error GetDatabaseConflicts(const Context&, const std::vector<std::string>& dbs,
                             std::map<std::string, DatabaseConflictStats>& out) override {
    // Five different values, so that a mix-up between the kinds of conflict would show in the
    // points.
    for (const auto& d : dbs) out[d] = DatabaseConflictStats{1, 2, 3, 4, 5};
    return F("conflicts");
  }
  // Appends where the map getters assign, so a caller that passes the same vector twice finds the
  // row twice.
  Error GetDatabaseLocks(const Context&, std::vector<DatabaseLocks>& out) override {
    out.push_back({"orders", "AccessShareLock", "relation", 2});
    return F("locks");
  }
  Error GetDatabaseSize(const Context&, const std::vector<std::string>& dbs,
                        std::map<std::string, int64_t>& out) override {
    for (const auto& d : dbs) out[d] = 1000;
    return F("size");
  }
  Error GetDatabaseStats(const Context&, const std::vector<std::string>& dbs,
                         std::map<std::string, DatabaseStats>& out) override {
    // The designated initialisers set two counters; the other members keep their defaults.
    for (const auto& d : dbs) out[d] = DatabaseStats{.transaction_committed = 7, .transaction_rollback = 1};
    return F("stats");
  }
  Error GetDatabaseTableMetrics(const Context&, const std::string&, std::map<TableKey, TableStats>& out) override {
    // The failure is checked first here, so on error out is left as the caller passed it. The
    // index, function and replication getters follow the same order.
    if (Error e = F("tables")) return e;
    out = tables;
    return {};
  }
  Error GetExecutionTimeStats(const Context&, const std::vector<std::string>& dbs,
                              std::map<std::string, double>& out) override {
    for (const auto& d : dbs) out[d] = 1.5;
    return F("exectime");
  }
  Error GetFunctionStats(const Context&, const std::string&, std::map<TableKey, FunctionStat>& out) override {
    if (Error e = F("functions")) return e;
    out = functions;
    return {};
  }
  Error GetIndexStats(const Context&, const std::string&, std::map<TableKey, IndexStat>& out) override {
    if (Error e = F("indexes")) return e;
    out = indexes;
    return {};
  }
  // A test may set ErrNoLastArchive for "walage" to play a server that has never archived a
  // segment. The scrape treats that one error as an absent metric, while another error becomes a
  // partial one.
  Result<int64_t> GetLatestWalAgeSeconds(const Context&) override {
    if (Error e = F("walage")) return e;
    return 42;
  }
  Result<int64_t> GetMaxConnections(const Context&) override {
    if (Error e = F("maxconn")) return e;
    return 100;
  }
  Error GetReplicationStats(const Context&, std::vector<ReplicationStats>& out) override {
    if (Error e = F("replication")) return e;
    out = replication;
    return {};
  }
  Error GetServerScopedLocks(const Context&, std::vector<DatabaseLocks>& out) override {
    // The relation is empty, since a lock on a virtual transaction belongs to no table.
    out.push_back({"", "ExclusiveLock", "virtualxid", 1});
    return F("serverlocks");
  }
  // Deliberately unlike the number of rows in tables, so a test can tell where
  // postgresql.table.count came from: 9 means this statement ran, 1 means the single table row was
  // counted.
  Result<int64_t> GetTableCount(const Context&) override {
    if (Error e = F("tablecount")) return e;
    return 9;
  }
  Error GetVectorInsertStats(const Context&, std::vector<VectorInsertStat>& out) override {
    out = vector_insert;
    return F("vectorinsert");
  }
  Error GetVectorSearchStats(const Context&, std::vector<VectorSearchStat>& out) override {
    out = vector_search;
    return F("vectorsearch");
  }
  Result<std::string> GetVersion(const Context&) override {
    if (Error e = F("version")) return e;
    return std::string("16.4");
  }
  // Asked for when the configuration names no databases; with a configured list the "list"
  // operation is not called.
  Result<std::vector<std::string>> ListDatabases(const Context&) override {
    if (Error e = F("list")) return e;
    return databases;
  }
  // Returns the same rows whatever statement is sent, and leaves the Error output parameter
  // untouched. The top-query test feeds its rows through here.
  Result<std::vector<std::map<std::string, std::string>>> QueryTextRows(const Context&, const std::string&,
                                                                        Error*) override {
    if (Error e = F("textrows")) return e;
    return text_rows;
  }
};

// Hands out one shared FakeClient for each database name, so a failure set on that client hits the
// server-level queries and the per-database ones alike. Names in refused get an error in place of
// a client.
class FakeFactory : public ClientFactory {
 public:
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::set<std::string> refused;
  std::vector<std::string> asked;
  Error Close() override { return {}; }
  // The name is noted before the refusal is decided, so asked lists refused connections too, in
  // the order of the requests. The error text is compared word for word by the test that refuses
  // connect_database.
  Result<std::shared_ptr<Client>> GetClient(const Context&, const std::string& db) override {
    asked.push_back(db);
    if (refused.contains(db)) return Errorf("connection to {} refused", db);
    return std::shared_ptr<Client>(client);
  }
  void SetCredentialProvider(std::shared_ptr<dbauth::Provider>) override {}
};

Config BaseConfig() {
  Config c;
  c.username = "u";
  c.password = "p";
  c.addr.endpoint = "db.example:5432";
  return c;
}

// The factory is taken by value, so the test keeps its own pointer and can still change the fake's
// answers after the scraper is made.
std::unique_ptr<PostgreSQLScraper> MakeScraper(const Config& cfg, std::shared_ptr<FakeFactory> f,
                                               Logger logger = Logger::Nop()) {
  component::CreateSettings set;
  set.telemetry.logger = logger;
  Result<std::unique_ptr<PostgreSQLScraper>> s = PostgreSQLScraper::New(cfg, std::move(f), set);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  // EXPECT_TRUE records a failure without leaving the function, so a failed result has to be
  // turned into null here and not dereferenced.
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(PostgresqlScraperTest, GatesAndWarnings) {
  {
    // Both gates last as long as this block. They have to be back at their former values before
    // the next scraper is made, or that creation would fail as well.
    featuregate::testing::ScopedGate s(metadata::SeparateSchemaAttrGate(), true);
    featuregate::testing::ScopedGate u(metadata::UseOTelSemconvGate(), true);
    component::CreateSettings set;
    Result<std::unique_ptr<PostgreSQLScraper>> r = PostgreSQLScraper::New(BaseConfig(), std::make_shared<FakeFactory>(),
                                                                          set);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "feature gates receiver.postgresql.separateSchemaAttr and receiver.postgresql.useOTelSemconv are "
              "mutually exclusive and cannot both be enabled");
  }
  auto core = std::make_shared<ObserverCore>();
  ASSERT_NE(MakeScraper(BaseConfig(), std::make_shared<FakeFactory>(), Logger(core)), nullptr);
  // With both gates off, creation logs one warning about the separate schema attribute. In the
  // single server model, set further down, the same creation logs nothing; the second observer
  // keeps the first warning out of that check.
  ASSERT_EQ(core->All().size(), 1u);
  EXPECT_EQ(core->All()[0].entry.message,
            "Feature gate receiver.postgresql.separateSchemaAttr is not enabled. Please see the README for more "
            "information: docs/components/postgresql.md");
  featuregate::testing::ScopedGate u(metadata::UseOTelSemconvGate(), true);
  auto core2 = std::make_shared<ObserverCore>();
  auto s = MakeScraper(BaseConfig(), std::make_shared<FakeFactory>(), Logger(core2));
  EXPECT_TRUE(core2->All().empty());
  // In the single server model the instance ID is a UUID derived from host and port, so the
  // expected value is computed from the same "db.example:5432" string.
  Result<std::string> want = ServiceInstanceUUID("db.example:5432");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(s->ServiceInstanceID(), *want);
}

TEST(PostgresqlScraperTest, LegacyAttributesLeaveThePoints) {
  const metadata::MetricsBuilderConfig legacy = MetricsBuilderConfigForFeatureGate(
      false, metadata::NewDefaultMetricsBuilderConfig());
  const metadata::MetricsConfig& m = legacy.metrics;
  using V = std::vector<std::string>;
  // The database and table attributes are gone because the table's resource carries them; source
  // stays, since it tells the points of one table apart.
  EXPECT_EQ(m.postgresql_blocks_read.attributes, V{"source"});
  EXPECT_EQ(m.postgresql_operations.attributes, V{"operation"});
  EXPECT_EQ(m.postgresql_database_locks.attributes, (V{"relation", "mode", "lock_type"}));
  EXPECT_EQ(m.postgresql_query_conflicts.attributes, V{"postgresql.conflict.type"});
  EXPECT_TRUE(m.postgresql_backends.attributes.empty());
  EXPECT_TRUE(m.postgresql_index_scans.attributes.empty());
  // These two metrics keep db.namespace even in the legacy model, although the database resource
  // names the database. A change that strips the attribute from all metrics alike would break
  // their point keys.
  EXPECT_EQ(m.postgresql_query_execution_time.attributes, V{"db.namespace"});
  EXPECT_EQ(m.postgresql_vector_search_calls.attributes, (V{"postgresql.distance.function.name", "db.namespace"}));
  const metadata::MetricsBuilderConfig semconv = MetricsBuilderConfigForFeatureGate(
      true, metadata::NewDefaultMetricsBuilderConfig());
  EXPECT_EQ(semconv.metrics.postgresql_backends.attributes, V{"db.namespace"});
}

TEST(PostgresqlScraperTest, LegacyResourcesPerObject) {
  // Runs the legacy model with the schema folded into the table name ("public.orders") and then
  // with the schema as an attribute of its own ("orders" plus postgresql.schema.name). The number
  // and order of entries are the same in both.
  for (bool separate : {false, true}) {
    featuregate::testing::ScopedGate gate(metadata::SeparateSchemaAttrGate(), separate);
    auto f = std::make_shared<FakeFactory>();
    f->client->tables["shop|public|orders"] = TableStats{
        .database = "shop", .schema = "public", .table = "orders", .live = 5, .dead = 1, .inserts = 6};
    f->client->blocks["shop|public|orders"] = TableIOStats{
        .database = "shop", .schema = "public", .table = "orders", .heap_read = 4};
    f->client->indexes["shop|public|orders|orders_pkey"] = IndexStat{
        .index = "orders_pkey", .table = "orders", .schema = "public", .database = "shop", .size = 8192};
    Config cfg = BaseConfig();
    // Enabled so that the function has a metric to record and so gets a resource of its own, the
    // entry at position 3.
    cfg.metrics_builder.metrics.postgresql_function_calls.enabled = true;
    f->client->functions["shop|public|f"] = FunctionStat{.function = "f", .schema = "public", .calls = 3};
    auto s = MakeScraper(cfg, f);
    auto got = s->Scrape(Context::Background());
    EXPECT_FALSE(got.err) << got.err.Message();
    const std::vector<Entry> entries = Flatten(got.data);
    // The checks below address entries by position. They rest on the order in which a scrape
    // records: a database's tables, the database itself, its indexes, its functions, and last the
    // server. Reordering the collectors means reordering these checks.
    ASSERT_EQ(entries.size(), 5u) << separate;  // table, database, index, function, server
    const Entry& table = entries[0];
    EXPECT_EQ(table.resource.at("postgresql.database.name"), "shop");
    EXPECT_EQ(table.resource.at("postgresql.table.name"), separate ? "orders" : "public.orders");
    EXPECT_EQ(table.resource.count("postgresql.schema.name"), separate ? 1u : 0u);
    EXPECT_EQ(table.resource.at("service.instance.id"), "db.example:5432");
    EXPECT_EQ(table.resource.at("server.address"), "db.example");
    EXPECT_EQ(table.points.at("postgresql.rows{state=live}"), 5);
    EXPECT_EQ(table.points.at("postgresql.blocks_read{source=heap_read}"), 4);
    EXPECT_EQ(table.points.at("postgresql.operations{operation=ins}"), 6);
    const Entry& db = entries[1];
    EXPECT_EQ(db.resource.at("postgresql.database.name"), "shop");
    EXPECT_EQ(db.resource.count("postgresql.table.name"), 0u);
    // This is the number of table rows the scrape read. The count statement, for which the fake
    // would answer 9, is not needed when the table statistics are fetched anyway.
    EXPECT_EQ(db.points.at("postgresql.table.count"), 1);
    EXPECT_EQ(db.points.at("postgresql.backends"), 3);
    EXPECT_EQ(db.points.at("postgresql.commits"), 7);
    EXPECT_EQ(db.points.at("postgresql.db_size"), 1000);
    // Names in ascending order within the entry.
    EXPECT_TRUE(std::is_sorted(db.metric_order.begin(), db.metric_order.end()));
    const Entry& index = entries[2];
    // An index entry has the bare table name in both rounds, unlike the table entry, which has
    // "public.orders" while the schema gate is off.
    EXPECT_EQ(index.resource.at("postgresql.table.name"), "orders");
    EXPECT_EQ(index.resource.at("postgresql.index.name"), "orders_pkey");
    EXPECT_EQ(index.resource.count("postgresql.schema.name"), separate ? 1u : 0u);
    EXPECT_EQ(index.points.at("postgresql.index.size"), 8192);
    const Entry& fn = entries[3];
    EXPECT_EQ(fn.points.at("postgresql.function.calls{function=f}"), 3);
    const Entry& server = entries[4];
    EXPECT_EQ(server.resource.count("postgresql.database.name"), 0u);
    EXPECT_EQ(server.points.at("postgresql.database.count"), 1);
    EXPECT_EQ(server.points.at("postgresql.connection.max"), 100);
    EXPECT_EQ(server.points.at("postgresql.wal.age"), 42);
    // The fake's counter is zero here, and a zero still makes a point; the next test shows that -1
    // does not.
    EXPECT_EQ(server.points.count("postgresql.bgwriter.buffers.writes{source=backend}"), 1u);
  }
}

TEST(PostgresqlScraperTest, SingleServerResource) {
  featuregate::testing::ScopedGate gate(metadata::UseOTelSemconvGate(), true);
  auto f = std::make_shared<FakeFactory>();
  f->client->tables["shop|public|orders"] = TableStats{.database = "shop", .schema = "public", .table = "orders"};
  f->client->bg.buffer_backend_writes = -1;  // a server of version 17
  f->client->bg.buffer_fsync_writes = -1;
  // A value of -1 means unknown. Here the pending bytes and the replay lag are unknown while flush
  // and write lag are known, so one replica covers both outcomes.
  f->client->replication = {ReplicationStats{
      .client_addr = "10.0.0.2", .pending_bytes = -1, .flush_lag = 0.5, .replay_lag = -1, .write_lag = 0.25}};
  Config cfg = BaseConfig();
  cfg.metrics_builder.metrics.postgresql_wal_delay.enabled = true;
  cfg.metrics_builder.metrics.postgresql_vector_search_calls.enabled = true;
  f->client->vector_search = {{"cosine", 4, 0.1, 2}, {"manhattan?", 9, 0.1, 9}};
  auto s = MakeScraper(cfg, f);
  auto got = s->Scrape(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  const std::vector<Entry> entries = Flatten(got.data);
  // In this model the table, database and server metrics share one resource, so all that kept them
  // apart before has to be in the point attributes.
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.resource.at("service.instance.id"), s->ServiceInstanceID());
  EXPECT_EQ(e.resource.count("postgresql.database.name"), 0u);
  // For a table the namespace is database and schema joined by a bar, "shop|public"; for the
  // database's own metrics it is "shop" alone. The live count was never set, and its zero is
  // recorded as a point.
  EXPECT_EQ(e.points.at("postgresql.rows{db.collection.name=orders,db.namespace=shop|public,state=live}"), 0);
  EXPECT_EQ(e.points.at("postgresql.backends{db.namespace=shop}"), 3);
  EXPECT_EQ(e.points.count("postgresql.bgwriter.buffers.writes{source=backend}"), 0u);
  EXPECT_EQ(e.points.count("postgresql.bgwriter.buffers.writes{source=bgwriter}"), 1u);
  EXPECT_EQ(e.points.at("postgresql.wal.delay{operation=flush,replication_client=10.0.0.2}"), 0.5);
  // An unknown lag has to give no point at all: a point of -1 would read as a real delay.
  EXPECT_EQ(e.points.count("postgresql.wal.delay{operation=replay,replication_client=10.0.0.2}"), 0u);
  EXPECT_EQ(e.points.count("postgresql.replication.data_delay{replication_client=10.0.0.2}"), 0u);
  EXPECT_EQ(e.points.at("postgresql.vector.search.calls{db.namespace=shop,postgresql.distance.function.name=cosine}"),
            4);
  // Guards against a point with an empty function name, which could not be told apart from that of
  // another unnamed function.
  EXPECT_EQ(e.points.count("postgresql.vector.search.calls{db.namespace=shop,postgresql.distance.function.name=}"), 0u);
}

// A top-query row without its queryid is logged and left out; the rows
// around it still become records, with their own counters.
TEST(PostgresqlScraperTest, TopQueryRowWithoutQueryIdIsSkipped) {
  auto f = std::make_shared<FakeFactory>();
  // Builds a row as the text query returns it, with all values as strings. The counter columns are
  // first filled with "0" so that the row is complete apart from what the test leaves out. A null
  // queryid leaves the key out of the map altogether.
  auto row = [](const char* query, const char* calls, const char* exec_ms, const char* queryid) {
    std::map<std::string, std::string> r{{"datname", "shop"}, {"userid", "10"}, {"rolname", "app"}, {"query", query}};
    for (std::string_view c : kTopQueryCounters) r[std::string(c)] = "0";
    r["calls"] = calls;
    r["total_exec_time"] = exec_ms;
    if (queryid != nullptr) r["queryid"] = queryid;
    return r;
  };
  f->client->text_rows = {row("SELECT a FROM t WHERE id = 1", "4", "300", "101"),
                          row("SELECT b FROM t WHERE id = 2", "5", "900", nullptr),
                          row("SELECT c FROM t WHERE id = 3", "6", "200", "103")};
  Config cfg = BaseConfig();
  cfg.logs_builder.events.db_server_top_query.enabled = true;
  auto core = std::make_shared<ObserverCore>();
  auto s = MakeScraper(cfg, f, Logger(core));
  ASSERT_NE(s, nullptr);
  // This is the scraper's first collection, so no interval has to pass and there are no earlier
  // counters to subtract: the increases equal the full values. For query 101 that is 4 calls and
  // 300 ms, reported as 0.3 seconds.
  const tlog::Logs logs = s->ScrapeTopQuery(Context::Background()).data;
  const std::vector<ObserverCore::Logged> nil = core->WithMessage("queryid is nil");
  // Has to be fatal, since the next check reads the first element.
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].entry.level, Level::Error);
  // Largest execution time first: 103 after 101, the skipped row's 900 ms
  // taking no place.
  std::vector<std::tuple<std::string, int64_t, double, std::string>> got;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ScopeLogsSlice scopes = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < scopes.Len(); ++j) {
      for (int k = 0; k < scopes.At(j).LogRecords().Len(); ++k) {
        tlog::LogRecord r = scopes.At(j).LogRecords().At(k);
        ASSERT_EQ(r.EventName(), "db.server.top_query");
        auto attr = [&](std::string_view key) { return r.Attributes().Get(key).first; };
        got.emplace_back(std::string(attr("postgresql.queryid").Str()), attr("postgresql.calls").Int(),
                         attr("postgresql.total_exec_time").Double(), std::string(attr("db.query.text").Str()));
      }
    }
  }
  using Rec = std::tuple<std::string, int64_t, double, std::string>;
  // The order matters as well as the content: 0.3 s comes before 0.2 s. The literals in the
  // statements are replaced by a question mark before they are recorded.
  EXPECT_EQ(got, (std::vector<Rec>{{"101", 4, 0.3, "SELECT a FROM t WHERE id = ?"},
                                   {"103", 6, 0.2, "SELECT c FROM t WHERE id = ?"}}));
}

TEST(PostgresqlScraperTest, PlainAndPartialErrors) {
  struct Case {
    const char* name;
    std::set<std::string> refused;
    std::map<std::string, Error> fail;
    bool want_error;
    bool want_partial;
    // Failed queries are counted, refused connections are not. With b refused and the index query
    // failing, a and c each add one, which makes 2. The backends query runs once for all three
    // databases, so its failure counts 1.
    int64_t failed;
  };
  const Case cases[] = {
      {"clean", {}, {}, false, false, 0},
      {"one database refuses", {"b"}, {}, true, false, 0},
      {"refused and a failed query", {"b"}, {{"indexes", Error::New("boom")}}, true, true, 2},
      {"backends fail", {}, {{"backends", Error::New("x")}}, true, true, 1},
      {"never archived is no error", {}, {{"walage", ErrNoLastArchive()}}, false, false, 0},
      {"wal age fails", {}, {{"walage", Error::New("y")}}, true, true, 1},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<FakeFactory>();
    f->client->databases = {"a", "b", "c"};
    f->refused = c.refused;
    f->client->fail = c.fail;
    f->client->indexes["i"] = IndexStat{.index = "i", .table = "t", .database = "x"};
    auto s = MakeScraper(BaseConfig(), f);
    auto got = s->Scrape(Context::Background());
    EXPECT_EQ(static_cast<bool>(got.err), c.want_error) << c.name << ": " << got.err.Message();
    // A refused database alone gives an error that is not partial. As soon as one query has failed
    // too, the combined error is partial, and the refusal adds nothing to its count.
    EXPECT_EQ(scrapererror::IsPartialScrapeError(got.err), c.want_partial) << c.name;
    if (c.want_partial) {
      const auto* p = As<scrapererror::PartialScrapeError>(got.err);
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->Failed(), c.failed) << c.name;
    }
    if (std::string(c.name) == "wal age fails") {
      EXPECT_EQ(got.err.Message(), "unable to determine latest WAL age: y");
    }
    // The database count includes the refused database.
    bool counted = false;
    for (const Entry& e : Flatten(got.data)) {
      if (e.points.count("postgresql.database.count") == 1) {
        counted = true;
        EXPECT_EQ(e.points.at("postgresql.database.count"), 3) << c.name;
      }
      // Nothing of a refused database, not even what the retrievals found.
      if (c.refused.contains("b") && e.resource.count("postgresql.database.name") == 1) {
        EXPECT_NE(e.resource.at("postgresql.database.name"), "b") << c.name;
      }
    }
    // The loop checks the value where it finds the metric, so without this flag a batch that lacks
    // the metric would pass.
    EXPECT_TRUE(counted) << c.name;
  }
}

TEST(PostgresqlScraperTest, DatabaseListAndExclusions) {
  auto f = std::make_shared<FakeFactory>();
  std::vector<std::string> calls;
  f->client->calls = &calls;
  Config cfg = BaseConfig();
  cfg.databases = {"a", "b"};
  // Excluding all the configured databases leaves nothing to visit per database, yet the
  // server-level collectors still run: the database count is 0 and the connection limit is
  // reported.
  cfg.exclude_databases = {"a", "b"};
  cfg.metrics_builder.metrics.postgresql_table_size.enabled = false;
  auto s = MakeScraper(cfg, f);
  auto got = s->Scrape(Context::Background());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list"), 0);
  // One connection request in all: the server-level queries are served by the client of
  // connect_database.
  EXPECT_EQ(f->asked, (std::vector<std::string>{"postgres"}));
  const std::vector<Entry> entries = Flatten(got.data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].points.at("postgresql.database.count"), 0);
  EXPECT_EQ(entries[0].points.at("postgresql.connection.max"), 100);

  // Only the table count among the table metrics: the count statement runs.
  auto f2 = std::make_shared<FakeFactory>();
  std::vector<std::string> calls2;
  f2->client->calls = &calls2;
  Config only_count = BaseConfig();
  auto& m = only_count.metrics_builder.metrics;
  // These four metrics need the table statistics statement. With them off and the table count
  // still on, the scrape can use the cheaper count statement, so "tables" is not called and
  // "tablecount" is called once.
  m.postgresql_rows.enabled = m.postgresql_operations.enabled = m.postgresql_table_size.enabled =
      m.postgresql_table_vacuum_count.enabled = false;
  auto s2 = MakeScraper(only_count, f2);
  auto got2 = s2->Scrape(Context::Background());
  EXPECT_EQ(std::count(calls2.begin(), calls2.end(), "tables"), 0);
  EXPECT_EQ(std::count(calls2.begin(), calls2.end(), "tablecount"), 1);
  // With no table metrics recorded the database's entry comes first, and 9 is the fake's answer to
  // the count statement.
  EXPECT_EQ(Flatten(got2.data)[0].points.at("postgresql.table.count"), 9);

  // A failed connection to connect_database: an empty batch, the plain error.
  auto f3 = std::make_shared<FakeFactory>();
  // Without this first client there is nothing to query, so the scrape ends with the factory's
  // error unchanged and not as a partial one.
  f3->refused = {"postgres"};
  auto s3 = MakeScraper(BaseConfig(), f3);
  auto got3 = s3->Scrape(Context::Background());
  EXPECT_EQ(got3.err.Message(), "connection to postgres refused");
  EXPECT_EQ(got3.data.ResourceMetrics().Len(), 0);
}

TEST(PostgresqlScraperTest, VersionOnDemand) {
  auto f = std::make_shared<FakeFactory>();
  std::vector<std::string> calls;
  f->client->calls = &calls;
  // A version query that fails does not fail Start; the version stays empty and the next scrape
  // asks again. Clearing the failure below lets that second attempt succeed, and its result
  // reaches the resource of the same scrape.
  f->client->fail["version"] = Error::New("not yet");
  Config cfg = BaseConfig();
  cfg.metrics_builder.resource_attributes.db_system_version.enabled = true;
  auto s = MakeScraper(cfg, f);
  EXPECT_FALSE(s->Start(Context::Background(), nullptr));
  EXPECT_EQ(s->DbVersion(), "");
  f->client->fail.clear();
  auto got = s->Scrape(Context::Background());
  EXPECT_EQ(s->DbVersion(), "16.4");
  EXPECT_EQ(Flatten(got.data).back().resource.at("db.system.version"), "16.4");
  // Off in the settings: never asked.
  auto f2 = std::make_shared<FakeFactory>();
  std::vector<std::string> calls2;
  f2->client->calls = &calls2;
  auto s2 = MakeScraper(BaseConfig(), f2);
  EXPECT_FALSE(s2->Start(Context::Background(), nullptr));
  (void)s2->Scrape(Context::Background());
  EXPECT_EQ(std::count(calls2.begin(), calls2.end(), "version"), 0);
}

// A db_auth naming no running extension fails the start with its reason.
TEST(PostgresqlScraperTest, StartResolvesTheCredentialProvider) {
  Config cfg = BaseConfig();
  cfg.password = configopaque::String();
  ASSERT_FALSE(cfg.db_auth.UnmarshalText("vault/primary"));
  auto s = MakeScraper(cfg, std::make_shared<FakeFactory>());
  // The host is null here, so there is no extension to find, and Start has to report that and not
  // go on without credentials. In the test above a null host does no harm, because no db_auth is
  // set.
  Error err = s->Start(Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "db_auth: requested credential provider is not present: \"vault/primary\"");
}

// The whole scrape against a real server, with the default settings.
TEST(PostgresqlScraperTest, RealServerScrape) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  {
    auto h = sqldb::Open("postgres", pg->ConnString());
    ASSERT_TRUE(h.ok());
    for (const char* sql : {"CREATE DATABASE shop"}) ASSERT_TRUE((*h)->Query(Context::Background(), sql).ok());
    // A second handle is needed because a PostgreSQL session is bound to one database: the table
    // has to be created from inside shop, and shop has to exist before it can be opened.
    auto shop = sqldb::Open("postgres", pg->ConnString() + " dbname=shop");
    ASSERT_TRUE(shop.ok());
    for (const char* sql : {"CREATE TABLE orders (id int primary key)", "INSERT INTO orders VALUES (1), (2)"}) {
      ASSERT_TRUE((*shop)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  Config cfg = BaseConfig();
  cfg.username = testservers::Postgres::kUser;
  cfg.addr.endpoint = "127.0.0.1:" + std::to_string(pg->Port());
  cfg.tls.insecure = true;
  component::CreateSettings set;
  auto s = PostgreSQLScraper::New(cfg, NewClientFactory(cfg), set);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Context::Background(), nullptr));
  auto got = (*s)->Scrape(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  std::set<std::string> names;
  const std::vector<Entry> entries = Flatten(got.data);
  for (const Entry& e : entries) names.insert(e.metric_order.begin(), e.metric_order.end());
  // The default metrics a primary without replicas or archive gives.
  for (const char* want :
       {"postgresql.backends", "postgresql.bgwriter.buffers.allocated", "postgresql.bgwriter.buffers.writes",
        "postgresql.bgwriter.checkpoint.count", "postgresql.bgwriter.duration", "postgresql.bgwriter.maxwritten",
        "postgresql.blocks_read", "postgresql.commits", "postgresql.connection.max", "postgresql.database.count",
        "postgresql.db_size", "postgresql.index.scans", "postgresql.index.size", "postgresql.operations",
        "postgresql.rollbacks", "postgresql.rows", "postgresql.table.count", "postgresql.table.size",
        "postgresql.table.vacuum.count"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  // The server has archived nothing and has no replica, so these two metrics are absent without an
  // error.
  EXPECT_EQ(names.count("postgresql.wal.age"), 0u);
  EXPECT_EQ(names.count("postgresql.wal.lag"), 0u);
  // Index entries carry a table name as well, but a database's tables are recorded before its
  // indexes, so the first match is the table.
  auto table = std::find_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.resource.count("postgresql.table.name") == 1; });
  ASSERT_NE(table, entries.end());
  EXPECT_EQ(table->resource.at("postgresql.table.name"), "public.orders");
  EXPECT_EQ(table->resource.at("postgresql.database.name"), "shop");
  EXPECT_EQ(table->points.at("postgresql.operations{operation=ins}"), 2);
  // The two are postgres and shop; the template databases of a new cluster are not counted.
  EXPECT_EQ(entries.back().points.at("postgresql.database.count"), 2);
  EXPECT_FALSE((*s)->Shutdown());
}

// The pooled connections outlive what happens to the server between
// scrapes: sessions terminated, a database dropped, the server killed and
// started again. The scrape after each is whole.
TEST(PostgresqlScraperTest, PooledConnectionsSurviveTheServer) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  // Opens a handle of its own for each statement, so it does not depend on a connection that an
  // earlier step has broken. The assertions return from the lambda alone; the test goes on after a
  // failure.
  auto exec = [&](const std::string& sql) {
    auto h = sqldb::Open("postgres", pg->ConnString());
    ASSERT_TRUE(h.ok());
    auto rows = (*h)->Query(Context::Background(), sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  };
  exec("CREATE DATABASE gone");
  exec("CREATE DATABASE kept");
  featuregate::testing::ScopedGate pooled(metadata::ConnectionPoolGate(), true);
  Config cfg = BaseConfig();
  cfg.username = testservers::Postgres::kUser;
  cfg.addr.endpoint = "127.0.0.1:" + std::to_string(pg->Port());
  cfg.tls.insecure = true;
  component::CreateSettings set;
  auto s = PostgreSQLScraper::New(cfg, NewClientFactory(cfg), set);
  ASSERT_TRUE(s.ok());
  // Uses EXPECT because the fatal assertions cannot be used in a function that returns a value.
  // The -1 stands for a batch without the metric and can match no expected count.
  auto database_count = [&]() -> double {
    auto got = (*s)->Scrape(Context::Background());
    EXPECT_FALSE(got.err) << got.err.Message();
    const std::vector<Entry> entries = Flatten(got.data);
    if (entries.empty() || entries.back().points.count("postgresql.database.count") == 0) return -1;
    return entries.back().points.at("postgresql.database.count");
  };
  // Counts postgres, gone and kept. This scrape also opens the connections that the steps below
  // then break.
  EXPECT_EQ(database_count(), 3);
  struct Step {
    const char* name;
    std::function<void()> act;
    double databases;
  };
  // The steps build on one another: the count stays at 3 after the sessions end, falls to 2 when
  // gone is dropped and stays there over the restart. FORCE is needed because the pool may still
  // hold a session on gone, and PostgreSQL refuses to drop a database that is in use.
  const Step steps[] = {
      {"sessions terminated",
       [&] {
         exec(
             // Waits for each session to end: a session told to end
             // answers a statement sent in the meantime with its FATAL.
             "SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
             "backend_type = 'client backend'");
       },
       3},
      {"database dropped", [&] { exec("DROP DATABASE gone WITH (FORCE)"); }, 2},
      {"server restarted", [&] { ASSERT_TRUE(pg->Restart()); }, 2},
  };
  for (const Step& st : steps) {
    st.act();
    EXPECT_EQ(database_count(), st.databases) << st.name;
  }
  EXPECT_FALSE((*s)->Shutdown());
}

// A table whose lock is queued behind a long transaction stalls the size
// query; the scrape ends at its deadline with the statement cancelled.
TEST(PostgresqlScraperTest, StalledStatementEndsAtTheDeadline) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  auto db = sqldb::Open("postgres", pg->ConnString());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Query(Context::Background(), "CREATE TABLE stall (a int)").ok());
  // Reserves one connection, so that BEGIN, SELECT and the later ROLLBACK run in the same session.
  // Through the handle they might be spread over several.
  auto holder = (*db)->Connection(Context::Background());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Query(Context::Background(), "BEGIN").ok());
  // The read lock taken here lasts until the transaction ends. The ALTER needs an exclusive lock
  // and queues behind it, and PostgreSQL then makes later requests for the table, such as that of
  // the size query, wait behind the ALTER.
  ASSERT_TRUE((*holder)->Query(Context::Background(), "SELECT * FROM stall").ok());
  auto [alter_ctx, cancel_alter] = Context::Background().WithCancel();
  // The ALTER blocks whoever runs it, so it gets a thread of its own and a context by which it can
  // be cancelled.
  std::jthread alter([&, actx = alter_ctx] {
    (void)(*db)->Query(actx, "ALTER TABLE stall ADD COLUMN b int");  // waits for the holder
  });
  // The ALTER is queued once it waits for its lock.
  for (int i = 0; i < 200; ++i) {
    auto rows = (*db)->Query(Context::Background(), "SELECT count(*) FROM pg_locks WHERE NOT granted");
    std::vector<sqldb::Value> row;
    if (rows.ok() && (*rows)->Next() && !(*rows)->Scan(row) && row[0] != sqldb::Value(int64_t{0})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Config cfg = BaseConfig();
  cfg.username = testservers::Postgres::kUser;
  cfg.addr.endpoint = "127.0.0.1:" + std::to_string(pg->Port());
  cfg.tls.insecure = true;
  cfg.databases = {"postgres"};
  component::CreateSettings set;
  auto s = PostgreSQLScraper::New(cfg, NewClientFactory(cfg), set);
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(800));
  auto got = (*s)->Scrape(ctx);
  cancel();
  ASSERT_TRUE(got.err);
  // The deadline hits a single query, so it is reported like another failed query, as a partial
  // error.
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_NE(got.err.Message().find("context deadline exceeded"), std::string::npos) << got.err.Message();
  // The order matters: the ALTER is cancelled and the holder's lock released before the join.
  // Joining first would wait on a statement that itself waits for the holder.
  cancel_alter();
  ASSERT_TRUE((*holder)->Query(Context::Background(), "ROLLBACK").ok());
  alter.join();
  EXPECT_FALSE((*s)->Shutdown());
}

// A primary that archives its log and streams to a replica, reached over
// its Unix socket: WAL age, replication and statement statistics.
TEST(PostgresqlScraperTest, ReplicatedServerOverTheSocket) {
  auto pair = testservers::StartOrFail<testservers::PostgresPair>();
  if (!pair) GTEST_SKIP() << testservers::PostgresPair::SkipReason();
  // Until the replica streams, the primary has no replication row to report, and the data delay
  // checked below would be missing.
  ASSERT_TRUE(pair->WaitStreaming());
  {
    auto h = sqldb::Open("postgres", pair->ConnString());
    ASSERT_TRUE(h.ok());
    // The extension supplies the statement statistics for the execution time metric. The insert
    // writes to the log before the switch, so that there is a segment to close and hand to the
    // archiver, which gives the WAL age a starting point.
    for (const char* sql : {"CREATE EXTENSION pg_stat_statements", "CREATE TABLE w (a int)",
                            "INSERT INTO w SELECT generate_series(1, 1000)", "SELECT pg_switch_wal()"}) {
      ASSERT_TRUE((*h)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  Config cfg = BaseConfig();
  cfg.username = testservers::PostgresPair::kUser;
  cfg.addr.transport = "unix";
  // For a Unix socket the endpoint is the directory without its leading slash, then a colon and
  // the port. The scraper rebuilds the socket's path from it: "tmp/pg:5432" would become
  // "/tmp/pg/.s.PGSQL.5432".
  cfg.addr.endpoint = pair->SocketDir().substr(1) + ":" + std::to_string(pair->PrimaryPort());
  cfg.tls.insecure = true;
  cfg.databases = {"postgres"};
  cfg.metrics_builder.metrics.postgresql_wal_delay.enabled = true;
  cfg.metrics_builder.metrics.postgresql_query_execution_time.enabled = true;
  for (bool precise : {true, false}) {
    featuregate::testing::ScopedGate gate(metadata::PreciseLagMetricsGate(), precise);
    component::CreateSettings set;
    auto s = PostgreSQLScraper::New(cfg, NewClientFactory(cfg), set);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Endpoint().address, pair->SocketDir() + "/.s.PGSQL." + std::to_string(pair->PrimaryPort()));
    std::map<std::string, double> server, db;
    // The archiver reports the switched segment shortly after.
    for (int i = 0; i < 100 && server.count("postgresql.wal.age") == 0; ++i) {
      auto got = (*s)->Scrape(Context::Background());
      ASSERT_FALSE(got.err) << got.err.Message();
      const std::vector<Entry> entries = Flatten(got.data);
      server = entries.back().points;
      for (const Entry& e : entries) {
        // Picks the database's own entry: table and index entries name a database too, but they
        // also have a table name.
        if (e.resource.count("postgresql.database.name") == 1 && e.resource.count("postgresql.table.name") == 0) {
          db = e.points;
        }
      }
      if (server.count("postgresql.wal.age") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(server["postgresql.wal.age"], 0);
    EXPECT_EQ(server.count("postgresql.wal.age"), 1u) << precise;
    // The server writes the client's address as an inet text, with its mask.
    EXPECT_EQ(server.count("postgresql.replication.data_delay{replication_client=127.0.0.1/32}"), 1u) << precise;
    // An idle replica reports no lag (NULL, read as -1), so lag points may
    // be absent; the metric of the other gate setting never appears.
    for (const auto& [k, v] : server) {
      EXPECT_FALSE(k.starts_with(precise ? "postgresql.wal.lag{" : "postgresql.wal.delay{")) << k;
    }
    // The one metric of the database resource that keeps its namespace.
    EXPECT_GT(db.at("postgresql.query.execution.time{db.namespace=postgres}"), 0);
    EXPECT_FALSE((*s)->Shutdown());
  }
}

// Every point of the entries under its resource, and how many there were.
std::map<std::string, double> PointsByResource(const std::vector<Entry>& entries, size_t& count) {
  std::map<std::string, double> out;
  for (const Entry& e : entries) {
    std::string res;
    for (const auto& [k, v] : e.resource) res += k + "=" + v + ",";
    for (const auto& [key, v] : e.points) out[res + " " + key] = v;
    count += e.points.size();
  }
  return out;
}

// With an emit function a scrape hands on the batch recorded so far every
// kEntriesPerPart tables (and indexes, functions, databases), in both
// resource models: the parts and the batch the scrape returns hold every
// point of the same scrape without one, once. A refused part is not sent
// again, and the scrape goes on.
TEST(PostgresqlScraperTest, ManyTablesGoOnInParts) {
  for (bool single : {false, true}) {
    featuregate::testing::ScopedGate gate(metadata::UseOTelSemconvGate(), single);
    auto f = std::make_shared<FakeFactory>();
    // Two full parts and a remainder: 2 * 1024 + 10 = 2058 tables.
    const size_t tables = 2 * kEntriesPerPart + 10;
    for (size_t i = 0; i < tables; ++i) {
      const std::string t = "t" + std::to_string(i);
      f->client->tables["shop|public|" + t] = TableStats{
          .database = "shop", .schema = "public", .table = t, .live = static_cast<int64_t>(i)};
    }
    auto s = MakeScraper(BaseConfig(), f);
    // Scraped before an emit function is set, so the whole batch comes back at once and serves as
    // the reference for the rounds below.
    auto whole = s->Scrape(Context::Background());
    ASSERT_FALSE(whole.err) << whole.err.Message();
    size_t whole_count = 0;
    const std::map<std::string, double> all = PointsByResource(Flatten(whole.data), whole_count);
    // A floor of 8 points a table, 16464 in all, so that the comparison cannot pass on nearly
    // empty batches.
    ASSERT_GE(whole_count, tables * 8);
    for (bool refuse_first : {false, true}) {
      SCOPED_TRACE(std::string(single ? "one server resource" : "a resource per table") +
                   (refuse_first ? ", the first part refused" : ""));
      std::vector<std::vector<Entry>> parts;
      // Set anew in each round, because the lambda refers to that round's parts. A part is stored
      // before the refusal is returned, so a refused part counts as handed on; if the scraper sent
      // it again, the part and point counts would be too high.
      s->SetEmit([&](const Context&, tmetric::Metrics m) {
        parts.push_back(Flatten(m));
        return refuse_first && parts.size() == 1 ? Error::New("refused downstream") : Error{};
      });
      auto r = s->Scrape(Context::Background());
      ASSERT_FALSE(r.err) << r.err.Message();
      // The tables and the database make 2059 recorded entries, so parts go out at 1024 and 2048.
      // The last 11 stay with the server's metrics in the returned batch. The count also has to
      // start from zero in each scrape, as the same scraper runs several.
      ASSERT_EQ(parts.size(), 2u);  // 2058 tables and the database
      size_t count = 0;
      std::map<std::string, double> joined;
      for (const std::vector<Entry>& p : parts) {
        if (!single) {
          // Holds in the legacy model, where each table is an entry of its own; in the other model
          // a part's tables share the server resource.
          EXPECT_EQ(p.size(), kEntriesPerPart);
        }
        joined.merge(PointsByResource(p, count));
      }
      joined.merge(PointsByResource(Flatten(r.data), count));
      // Needed beside the map comparison, since merge silently drops a key that is already there:
      // a point sent twice shows up here alone.
      EXPECT_EQ(count, whole_count);
      EXPECT_TRUE(joined == all);
    }
  }
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
