/*
 * Checks the PostgreSQL clients at two levels: pure functions that build connection strings,
 * filter statements and parse versions, then clients talking to real test servers. The first level
 * is table driven, each case holding its input and the exact text or number wanted. The server
 * tests go through the same path as the receiver: a config makes a factory, the factory hands out
 * a client for a database name, and the client fills maps, vectors or results. Tests on the shared
 * fixture use one server process, so a database made by one test is still there for the next, and
 * each test creates its own names. Where no server can be had, these tests skip.
 */
#include "receiver/postgresqlreceiver/client.h"

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "internal/sqldb/sqldb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/postgres_pair.h"
#include "tests/testservers/start.h"

namespace quarnel::postgresqlreceiver {
namespace {

// The wanted strings are compared whole, so the order of the parts is fixed as well as their
// quoting: port, host, user, password, dbname, then the TLS part. An unset password still appears
// as password='', and an unset database becomes postgres.
TEST(PostgresqlClientTest, ConnectionStrings) {
  struct Case {
    const char* name;
    ConnectionConfig cfg;
    std::string want;
  };
  configtls::ClientConfig insecure;
  insecure.insecure = true;
  // A copy of the insecure settings plus a CA file. The wanted string ends at sslmode='disable'
  // with no sslrootcert, so the file setting has no effect once insecure is set.
  configtls::ClientConfig insecure_with_ca = insecure;
  insecure_with_ca.config.ca_file = "/ca.pem";
  configtls::ClientConfig skip;
  skip.insecure_skip_verify = true;
  skip.config.ca_file = "/ca.pem";
  skip.config.cert_file = "/c.pem";
  // The quote in the key path shows that file names are escaped like the other values: /k'.pem
  // comes out as '/k\'.pem' in the connection string.
  skip.config.key_file = "/k'.pem";
  // Endpoints are split into host and port before they are written: [::1]:5432 gives host='::1'
  // without the brackets, and under the unix transport tmp:5432 gives host='/tmp'. C++ escapes
  // double the backslashes here, so a\\'b\\\\c in the source is a\'b\\c in the string compared.
  const Case cases[] = {
      {"example",
       {.username = "it's", .endpoint = "localhost:5432", .transport = "tcp", .tls = insecure},
       "port='5432' host='localhost' user='it\\'s' password='' dbname='postgres' sslmode='disable'"},
      {"quotes and backslashes",
       {.username = "u", .password = "a'b\\c", .database = "o'hara", .endpoint = "db:6432", .tls = insecure},
       "port='6432' host='db' user='u' password='a\\'b\\\\c' dbname='o\\'hara' sslmode='disable'"},
      {"unix socket directory",
       {.username = "u", .endpoint = "tmp:5432", .transport = "unix", .tls = insecure},
       "port='5432' host='/tmp' user='u' password='' dbname='postgres' sslmode='disable'"},
      {"insecure wins over files",
       {.username = "u", .endpoint = "h:1", .tls = insecure_with_ca},
       "port='1' host='h' user='u' password='' dbname='postgres' sslmode='disable'"},
      {"default verifies",
       {.username = "u", .endpoint = "[::1]:5432"},
       "port='5432' host='::1' user='u' password='' dbname='postgres' sslmode='verify-full'"},
      {"skip verify and files",
       {.username = "u", .endpoint = "h:1", .tls = skip},
       "port='1' host='h' user='u' password='' dbname='postgres' sslmode='require' sslrootcert='/ca.pem' "
       "sslkey='/k\\'.pem' sslcert='/c.pem'"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ConnectionString(Context::Background(), c.cfg);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An endpoint without a port yields an error instead of falling back to a default port.
  Result<std::string> bad = ConnectionString(Context::Background(), {.username = "u", .endpoint = "localhost"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "address localhost: missing port in address");
}

// A provider that returns whatever credential the test has set, or an error while fail is true. It
// keeps the latest request and a count, so a test can check both what was asked and how often.
class FixedProvider : public dbauth::Provider {
 public:
  Result<dbauth::Credential> GetCredential(const Context&, const dbauth::Request& req) override {
    last = req;
    // Counted before the failure check, so a refused request counts too.
    ++calls;
    if (fail) return Error::New("vault sealed");
    return cred;
  }
  dbauth::Credential cred;
  dbauth::Request last;
  bool fail = false;
  int calls = 0;
};

TEST(PostgresqlClientTest, CredentialsFromAProvider) {
  auto p = std::make_shared<FixedProvider>();
  ConnectionConfig cfg{.username = "cfg", .password = "ignored", .endpoint = "db:5432", .credential_provider = p};
  cfg.tls.insecure = true;
  // The credential carries a secret but no user name yet: the secret replaces the configured
  // password, while the user stays cfg.
  p->cred.secret = "s3";
  Result<std::string> got = ConnectionString(Context::Background(), cfg);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "port='5432' host='db' user='cfg' password='s3' dbname='postgres' sslmode='disable'");
  EXPECT_EQ(p->last.endpoint, "db:5432");
  EXPECT_EQ(p->last.username, "cfg");
  // A user name in the credential takes precedence over the configured one. The string is built
  // anew on each call, so the change shows at once.
  p->cred.username = "vaultuser";
  got = ConnectionString(Context::Background(), cfg);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "port='5432' host='db' user='vaultuser' password='s3' dbname='postgres' sslmode='disable'");
  p->fail = true;
  got = ConnectionString(Context::Background(), cfg);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "resolve credential: vault sealed");
}

// The filter is added with WHERE, or with AND when the query already has a WHERE clause, and GROUP
// BY datname comes after it. An empty list adds no filter, so the query covers all databases, and
// each result ends in a semicolon.
TEST(PostgresqlClientTest, DatabaseFilters) {
  struct Case {
    std::string query;
    std::vector<std::string> dbs;
    bool group;
    std::string want;
  };
  // Names become SQL literals, with rules unlike those of the connection string: a quote is
  // doubled, so o'hara becomes 'o''hara'. A backslash switches to the E'' form with the backslash
  // doubled, so a\b'c becomes E'a\\b''c', preceded by a space.
  const Case cases[] = {
      {"SELECT a FROM t", {}, false, "SELECT a FROM t;"},
      {"SELECT a FROM t", {}, true, "SELECT a FROM t GROUP BY datname;"},
      {"SELECT datname, count(*) as count from pg_stat_activity",
       {"app"},
       true,
       "SELECT datname, count(*) as count from pg_stat_activity WHERE datname IN ('app') GROUP BY datname;"},
      {"SELECT x FROM d WHERE datistemplate = false",
       {"app", "o'hara"},
       false,
       "SELECT x FROM d WHERE datistemplate = false AND datname IN ('app','o''hara');"},
      {"SELECT x FROM d", {"a\\b'c"}, false, "SELECT x FROM d WHERE datname IN ( E'a\\\\b''c');"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterQueryByDatabases(c.query, c.dbs, c.group), c.want) << c.want;
}

// The major version is the number before the first dot: 9.6.24 gives 9. Text without a dot, such
// as 17beta1 or the empty string, is an error, and so is a non-numeric part before the dot, which
// gets a different message.
TEST(PostgresqlClientTest, MajorVersions) {
  struct Case {
    const char* text;
    int want;  // -1: an error
    const char* error;
  };
  const Case cases[] = {
      {"16.4", 16, ""},
      {"9.6.24", 9, ""},
      {"13.9", 13, ""},
      {"17beta1", -1, "unexpected version string: 17beta1"},
      {"x.1", -1, "invalid major version \"x\" in \"x.1\""},
      {"", -1, "unexpected version string: "},
  };
  for (const Case& c : cases) {
    Result<int> got = ParseMajorVersion(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Starts one server for the whole suite and deletes it after the last test. The pointer is static
// because gtest builds a new fixture object for each test.
class PostgresqlServerTest : public ::testing::Test {
 protected:
  // The fixture takes ownership through release() and gives it up in TearDownTestSuite. A null
  // result is kept as it is and makes SetUp skip.
  static void SetUpTestSuite() { server_ = testservers::StartOrFail<testservers::Postgres>().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A skip in SetUp keeps the test body from running, which matters because ServerConfig and Exec
  // dereference server_.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << testservers::Postgres::SkipReason();
  }
  static Config ServerConfig() {
    Config c;
    c.username = testservers::Postgres::kUser;
    c.addr.endpoint = "127.0.0.1:" + std::to_string(server_->Port());
    c.tls.insecure = true;
    return c;
  }
  // Runs one statement over a handle of its own, apart from the factory under test. Separate calls
  // are needed because CREATE DATABASE cannot run inside a transaction block and a table must be
  // created from a connection to its own database. A failed ASSERT here returns from Exec only;
  // the calling test goes on.
  static void Exec(const std::string& db, const std::string& sql) {
    auto h = sqldb::Open("postgres", server_->ConnString() + " dbname=" + db);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    auto rows = (*h)->Query(Context::Background(), sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    (void)(*rows)->Close();
    (void)(*h)->Close();
  }
  static testservers::Postgres* server_;
};
testservers::Postgres* PostgresqlServerTest::server_ = nullptr;

// The database name holds a quote on purpose: it has to survive the connection string, the SQL
// filter and the map keys.
TEST_F(PostgresqlServerTest, StatisticsFromARealServer) {
  Exec("postgres", "CREATE DATABASE \"o'shop\"");
  Exec("o'shop", "CREATE TABLE orders (id int primary key, v text)");
  Exec("o'shop", "INSERT INTO orders SELECT g, 'x' FROM generate_series(1, 10) g");
  Exec("o'shop", "CREATE FUNCTION f(a int) RETURNS int AS 'SELECT a' LANGUAGE sql");
  auto factory = NewClientFactory(ServerConfig());
  const Context ctx = Context::Background();
  // The empty name stands for the postgres database, which serves the server-wide statistics
  // below.
  auto main = factory->GetClient(ctx, "");
  ASSERT_TRUE(main.ok()) << main.error().Message();
  Result<std::vector<std::string>> dbs = (*main)->ListDatabases(ctx);
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "o'shop"), dbs->end());
  EXPECT_EQ(std::find(dbs->begin(), dbs->end(), "template1"), dbs->end());
  Result<std::string> version = (*main)->GetVersion(ctx);
  ASSERT_TRUE(version.ok());
  // Ties the test to a server of major version 15.
  EXPECT_EQ(version->substr(0, 3), "15.");

  std::map<std::string, int64_t> sizes;
  // An Error is true when it holds one, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE((*main)->GetDatabaseSize(ctx, {"o'shop"}, sizes));
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_GT(sizes["o'shop"], 0);
  std::map<std::string, DatabaseStats> stats;
  // Unfiltered, the row of the shared objects (no database name) fails to
  // read; the others still come back.
  Error stats_err = (*main)->GetDatabaseStats(ctx, {}, stats);
  ASSERT_TRUE(stats_err);
  EXPECT_EQ(stats_err.Message(), "NULL value");
  // operator[] would add a zeroed entry for a missing database, so the value above 0 also proves
  // that the row was read despite the error.
  EXPECT_GT(stats["o'shop"].transaction_committed, 0);
  std::map<std::string, int64_t> backends;
  ASSERT_FALSE((*main)->GetBackends(ctx, {"postgres"}, backends));
  EXPECT_GE(backends["postgres"], 1);
  std::map<std::string, DatabaseConflictStats> conflicts;
  EXPECT_FALSE((*main)->GetDatabaseConflicts(ctx, {"postgres"}, conflicts));
  EXPECT_EQ(conflicts.count("postgres"), 1u);
  Result<int64_t> max = (*main)->GetMaxConnections(ctx);
  ASSERT_TRUE(max.ok());
  // The limit the test server is expected to run with, not PostgreSQL's default of 100.
  EXPECT_EQ(*max, 50);
  Result<BgStat> bg = (*main)->GetBGWriterStats(ctx);
  ASSERT_TRUE(bg.ok()) << bg.error().Message();
  EXPECT_GE(bg->buffer_backend_writes, 0);
  // Never archived: the fixed error.
  Result<int64_t> age = (*main)->GetLatestWalAgeSeconds(ctx);
  ASSERT_FALSE(age.ok());
  EXPECT_TRUE(Is(age.error(), ErrNoLastArchive()));
  std::vector<ReplicationStats> repl;
  EXPECT_FALSE((*main)->GetReplicationStats(ctx, repl));
  EXPECT_TRUE(repl.empty());
  std::vector<DatabaseLocks> locks;
  EXPECT_FALSE((*main)->GetServerScopedLocks(ctx, locks));

  // PostgreSQL's per-table and per-index views cover just the database connected to, so the table
  // statistics need a second client.
  auto shop = factory->GetClient(ctx, "o'shop");
  ASSERT_TRUE(shop.ok());
  std::map<TableKey, TableStats> tables;
  ASSERT_FALSE((*shop)->GetDatabaseTableMetrics(ctx, "o'shop", tables));
  ASSERT_EQ(tables.count("o'shop|public|orders"), 1u);
  EXPECT_EQ(tables["o'shop|public|orders"].inserts, 10);
  EXPECT_GT(tables["o'shop|public|orders"].size, 0);
  std::map<TableKey, TableIOStats> io;
  ASSERT_FALSE((*shop)->GetBlocksReadByTable(ctx, "o'shop", io));
  EXPECT_EQ(io.count("o'shop|public|orders"), 1u);
  std::map<TableKey, IndexStat> idx;
  ASSERT_FALSE((*shop)->GetIndexStats(ctx, "o'shop", idx));
  // orders_pkey is the name PostgreSQL gives the index behind the primary key of orders.
  ASSERT_EQ(idx.count("o'shop|public|orders|orders_pkey"), 1u);
  EXPECT_GT(idx["o'shop|public|orders|orders_pkey"].size, 0);
  Result<int64_t> count = (*shop)->GetTableCount(ctx);
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 1);
  ASSERT_FALSE((*shop)->GetDatabaseLocks(ctx, locks));
  // The test server has no statement statistics view: the vector query
  // fails and reads nothing.
  std::vector<VectorSearchStat> vs;
  Error vs_err = (*shop)->GetVectorSearchStats(ctx, vs);
  EXPECT_TRUE(vs.empty());
  EXPECT_TRUE(vs_err);
  EXPECT_FALSE((*main)->Close());
  // Closing the factory a second time is no error.
  EXPECT_FALSE(factory->Close());
  EXPECT_FALSE(factory->Close());
}

// Rows land under db|schema|table (and |index for indexes), whatever the
// lengths of the names in the rows before; an entry the map already holds
// under a key read is replaced, the others are kept.
TEST_F(PostgresqlServerTest, KeyedStatisticsReplaceAndKeepEntries) {
  Exec("postgres", "CREATE DATABASE keyed");
  Exec("keyed", "CREATE SCHEMA a_rather_long_schema_name");
  Exec("keyed", "CREATE TABLE a_rather_long_schema_name.a_table_with_a_long_name (id int primary key)");
  Exec("keyed", "CREATE TABLE public.t (id int primary key)");
  Exec("keyed", "CREATE TABLE public.u (id int)");
  Exec("keyed", "INSERT INTO public.t SELECT generate_series(1, 3)");
  auto factory = NewClientFactory(ServerConfig());
  const Context ctx = Context::Background();
  auto c = factory->GetClient(ctx, "keyed");
  ASSERT_TRUE(c.ok()) << c.error().Message();

  const std::string long_table = "keyed|a_rather_long_schema_name|a_table_with_a_long_name";
  std::map<TableKey, TableStats> tables;
  tables["keyed|public|t"].inserts = -1;  // stale: replaced by the row read
  tables["other|public|t"].inserts = -2;  // not read: kept
  ASSERT_FALSE((*c)->GetDatabaseTableMetrics(ctx, "keyed", tables));
  std::vector<std::string> keys;
  // A std::map iterates in key order, so the wanted list is sorted, and comparing it whole also
  // rules out extra entries.
  for (const auto& [k, v] : tables) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{long_table, "keyed|public|t", "keyed|public|u", "other|public|t"}));
  // The three rows inserted. Had the row been added to the stale entry instead of replacing it,
  // this would be -1 + 3 = 2.
  EXPECT_EQ(tables["keyed|public|t"].inserts, 3);
  EXPECT_EQ(tables["keyed|public|t"].table, "t");
  EXPECT_EQ(tables["keyed|public|t"].database, "keyed");
  EXPECT_EQ(tables[long_table].schema, "a_rather_long_schema_name");
  EXPECT_EQ(tables["other|public|t"].inserts, -2);

  std::map<TableKey, TableIOStats> io;
  // Block counters do not go below zero, so a value of at least 0 afterwards shows that this entry
  // was replaced.
  io["keyed|public|u"].heap_hit = -1;
  ASSERT_FALSE((*c)->GetBlocksReadByTable(ctx, "keyed", io));
  keys.clear();
  for (const auto& [k, v] : io) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{long_table, "keyed|public|t", "keyed|public|u"}));
  EXPECT_GE(io["keyed|public|u"].heap_hit, 0);
  EXPECT_EQ(io["keyed|public|u"].table, "u");

  std::map<TableKey, IndexStat> idx;
  ASSERT_FALSE((*c)->GetIndexStats(ctx, "keyed", idx));
  keys.clear();
  for (const auto& [k, v] : idx) keys.push_back(k);
  // Table u has no primary key and so no index, which is why it is absent here.
  EXPECT_EQ(keys, (std::vector<std::string>{long_table + "|a_table_with_a_long_name_pkey", "keyed|public|t|t_pkey"}));
  EXPECT_EQ(idx["keyed|public|t|t_pkey"].index, "t_pkey");
  EXPECT_GT(idx["keyed|public|t|t_pkey"].size, 0);
  EXPECT_FALSE(factory->Close());
}

// Runs the same steps under both factories to show who owns a pool: the factory when pooling, the
// client otherwise.
TEST_F(PostgresqlServerTest, PoolingFactoryKeepsOnePoolPerName) {
  for (bool pooled : {true, false}) {
    featuregate::testing::ScopedGate gate(metadata::ConnectionPoolGate(), pooled);
    // The gate must be set before NewClientFactory, which picks the kind of factory from it.
    Config cfg = ServerConfig();
    // With a bound of one connection, each query has to give its connection back before the next
    // can run.
    cfg.connection_pool.max_open = 1;
    auto factory = NewClientFactory(cfg);
    const Context ctx = Context::Background();
    auto a = factory->GetClient(ctx, "postgres");
    auto b = factory->GetClient(ctx, "postgres");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE((*a)->GetVersion(ctx).ok());
    EXPECT_FALSE((*a)->Close());
    // Pooled: a's close leaves the shared pool open; unpooled: b has its own.
    EXPECT_TRUE((*b)->GetVersion(ctx).ok()) << pooled;
    // A pooled client still works after its own Close, since that leaves the pool alone; an
    // unpooled one has closed its pool and fails.
    Result<std::string> after = (*a)->GetVersion(ctx);
    EXPECT_EQ(after.ok(), pooled);
    EXPECT_FALSE(factory->Close());
    // Closing the factory closes the shared pool, so b, which was never closed itself, now fails.
    if (pooled) {
      Result<std::string> closed = (*b)->GetVersion(ctx);
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().Message(), "sql: database is closed");
    }
  }
}

// Credentials are resolved when a connection is opened, not when the client is made, so a changed
// credential reaches the next connection.
TEST_F(PostgresqlServerTest, ProviderIsAskedForEveryNewConnection) {
  auto p = std::make_shared<FixedProvider>();
  p->cred.username = std::string(testservers::Postgres::kUser);
  Config cfg = ServerConfig();
  // This name goes into the request to the provider; the login uses the name the provider returns.
  cfg.username = "nobody-configured";
  cfg.connection_pool.max_idle = 0;  // every query opens a connection
  featuregate::testing::ScopedGate gate(metadata::ConnectionPoolGate(), true);
  auto factory = NewClientFactory(cfg);
  factory->SetCredentialProvider(p);
  auto c = factory->GetClient(Context::Background(), "postgres");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // GetClient has not connected yet, so nothing has been asked.
  EXPECT_EQ(p->calls, 0);
  ASSERT_TRUE((*c)->GetVersion(Context::Background()).ok());
  ASSERT_TRUE((*c)->GetVersion(Context::Background()).ok());
  EXPECT_EQ(p->calls, 2);
  EXPECT_EQ(p->last.username, "nobody-configured");
  // The failure shows on the very next query because no idle connection was kept; a kept one could
  // have served the query without asking the provider.
  p->fail = true;
  Result<std::string> v = (*c)->GetVersion(Context::Background());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "resolve credential: vault sealed");
  EXPECT_FALSE(factory->Close());
}

// The TLS modes against a server whose certificate a test CA signed.
TEST(PostgresqlTlsTest, ModesAgainstARealServer) {
  auto pair = testservers::StartOrFail<testservers::PostgresPair>();
  if (!pair) GTEST_SKIP() << testservers::PostgresPair::SkipReason();
  struct Case {
    const char* name;
    bool insecure;
    bool skip_verify;
    std::string ca_file;
    std::string error_part;  // empty: connects
  };
  const Case cases[] = {
      {"verify-full with the CA", false, false, pair->CaFile(), ""},
      {"verify-full with another CA", false, false, pair->OtherCaFile(), "certificate verify failed"},
      {"require without verifying", false, true, "", ""},
      {"insecure", true, false, pair->OtherCaFile(), ""},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.username = testservers::PostgresPair::kUser;
    cfg.addr.endpoint = "127.0.0.1:" + std::to_string(pair->PrimaryPort());
    cfg.tls.insecure = c.insecure;
    cfg.tls.insecure_skip_verify = c.skip_verify;
    cfg.tls.config.ca_file = c.ca_file;
    auto factory = NewClientFactory(cfg);
    auto client = factory->GetClient(Context::Background(), "postgres");
    // Getting a client succeeds even in the failing case; the TLS error comes with the first
    // query.
    ASSERT_TRUE(client.ok()) << c.name;
    Result<std::string> v = (*client)->GetVersion(Context::Background());
    if (c.error_part.empty()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_NE(v.error().Message().find(c.error_part), std::string::npos) << c.name << ": " << v.error().Message();
    }
    EXPECT_FALSE(factory->Close());
  }
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
