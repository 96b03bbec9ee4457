/*
 * Pins down the parts of the MySQL client that work on plain values: version text to capabilities,
 * TLS settings names, endpoint to server identity, configuration to connection parts, limits to
 * statement text, and replica status rows to structs. No test here builds a client; a scripted
 * credential provider and an in-memory row set take the place of the outside world. Most tests
 * walk a table of cases, with ASSERT guarding a result before it is dereferenced and EXPECT for
 * the rest. Several tests change one configuration object step by step, so the order of their
 * checks matters.
 */
#include "receiver/mysqlreceiver/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqldb/datasource.h"

namespace quarnel::mysqlreceiver {
namespace {

using ::testing::HasSubstr;

// Walks the version thresholds from both sides, since the scrape picks its statements by these
// answers: 8.0.2 against 8.0.3 for the sample text, 8.0.21 against 8.0.22 for replica status and
// processlist, 8.0.10 against 8.0.11 and 8.0.29 against 8.0.30 for the redo log source.
TEST(MysqlVersionTest, ParseAndCapabilities) {
  struct Case {
    const char* text;
    DbProduct product;
    const char* version;
    bool sample_text, replica_status, processlist;
    RedoLogSource redo;
  };
  // The MariaDB rows keep the product check honest: 10.11.6 and 11.4.2 are above 8.0.30 by number,
  // yet each capability must stay off. A comparison that looks at numbers alone would turn them
  // all on.
  const Case cases[] = {
      {"8.0.36-0ubuntu0.22.04.1", DbProduct::kMySQL, "8.0.36", true, true, true, RedoLogSource::kGlobalStatus},
      {"8.0.30", DbProduct::kMySQL, "8.0.30", true, true, true, RedoLogSource::kGlobalStatus},
      {"8.0.29", DbProduct::kMySQL, "8.0.29", true, true, true, RedoLogSource::kLogStatus},
      {"8.0.22", DbProduct::kMySQL, "8.0.22", true, true, true, RedoLogSource::kLogStatus},
      {"8.0.21", DbProduct::kMySQL, "8.0.21", true, false, false, RedoLogSource::kLogStatus},
      {"8.0.11", DbProduct::kMySQL, "8.0.11", true, false, false, RedoLogSource::kLogStatus},
      {"8.0.10", DbProduct::kMySQL, "8.0.10", true, false, false, RedoLogSource::kNone},
      {"8.0.3", DbProduct::kMySQL, "8.0.3", true, false, false, RedoLogSource::kNone},
      {"8.0.2", DbProduct::kMySQL, "8.0.2", false, false, false, RedoLogSource::kNone},
      // 8.0.100 is past 8.0.30 by numbers, not by text.
      {"8.0.100", DbProduct::kMySQL, "8.0.100", true, true, true, RedoLogSource::kGlobalStatus},
      {"5.7.44-log", DbProduct::kMySQL, "5.7.44", false, false, false, RedoLogSource::kNone},
      {"5.5.5-10.11.6-MariaDB-log", DbProduct::kMariaDB, "10.11.6", false, false, false, RedoLogSource::kNone},
      {"10.11.6-MariaDB", DbProduct::kMariaDB, "10.11.6", false, false, false, RedoLogSource::kNone},
      {"11.4.2-MariaDB-ubu2404", DbProduct::kMariaDB, "11.4.2", false, false, false, RedoLogSource::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<DbVersion> v = ParseDBVersion(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->product, c.product);
    // Stops the case here when no version was found, because the next line dereferences the
    // optional.
    ASSERT_TRUE(v->IsValid());
    EXPECT_EQ(v->version->String(), c.version);
    EXPECT_EQ(v->SupportsQuerySampleText(), c.sample_text);
    EXPECT_EQ(v->SupportsReplicaStatus(), c.replica_status);
    EXPECT_EQ(v->SupportsProcesslist(), c.processlist);
    EXPECT_EQ(v->InnodbRedoLogStatsSource(), c.redo);
    // The backup privilege is needed just for the log status source, so the expected value is
    // derived from the redo column and has no column of its own.
    EXPECT_EQ(v->RequiresBackupAdminForInnodbRedoLogStats(), c.redo == RedoLogSource::kLogStatus);
    EXPECT_EQ(v->SystemName(), c.product == DbProduct::kMariaDB ? "mariadb" : "mysql");
  }
  // A default DbVersion says kMySQL but holds no version. The capability checks must then answer
  // no instead of reading the empty optional.
  DbVersion none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.SupportsReplicaStatus());
  EXPECT_EQ(none.InnodbRedoLogStatsSource(), RedoLogSource::kNone);
}

// Text that mentions MariaDB gets its own message. In "5.5.5-MariaDB" the leading 5.5.5 does not
// count as the server version, and nothing is left after it; "MariaDB-10.11" has two numbers where
// three are needed.
TEST(MysqlVersionTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"MariaDB-10.11", "failed to parse MariaDB version \"MariaDB-10.11\": no semver found"},
      {"5.5.5-MariaDB", "failed to parse MariaDB version \"5.5.5-MariaDB\": no semver found"},
      {"garbage", "failed to parse db version \"garbage\": "},
      {"", "failed to parse db version \"\": "},
  };
  for (const Case& c : cases) {
    Result<DbVersion> v = ParseDBVersion(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    // A substring match, because the last two cases give just the start of the message and leave
    // its ending open.
    EXPECT_THAT(v.error().Message(), HasSubstr(c.want));
  }
}

// The name is "otel_" plus a key made from the identity. These cases fix which characters are
// replaced, what stands in for an empty identity, and the length at which a digest takes over.
TEST(MysqlTlsNameTest, Names) {
  const component::Type mysql = component::MustNewType("mysql");
  EXPECT_EQ(MysqlTLSConfigName(component::ID(mysql, "primary"), "db:3306"), "otel_mysql_primary");
  EXPECT_EQ(MysqlTLSConfigName(component::ID(mysql), "db:3306"), "otel_mysql");
  // The slash, the space and the colon each become an underscore, so different identities can
  // share a short name: "a b:c" and "a_b_c" give the same one.
  EXPECT_EQ(MysqlTLSConfigName(component::ID(mysql, "a b:c"), "db:3306"), "otel_mysql_a_b_c");
  // An empty identity takes the endpoint.
  EXPECT_EQ(MysqlTLSConfigName(component::ID(), "db.example:3306"), "otel_db.example_3306");
  // 59 characters of key fit (5 + 59 = 64); one more takes the digest.
  const std::string fit(53, 'n');  // "mysql/" + 53 = 59
  EXPECT_EQ(MysqlTLSConfigName(component::ID(mysql, fit), ""), "otel_mysql_" + fit);
  const std::string longer(54, 'n');
  const std::string hashed = MysqlTLSConfigName(component::ID(mysql, longer), "");
  // 5 characters of prefix and 16 hex digits, which is 8 bytes of digest at two digits each.
  ASSERT_EQ(hashed.size(), 5u + 16u);
  EXPECT_EQ(hashed.substr(0, 5), "otel_");
  // The search starts at 5 to pass over the prefix, whose letters are not hex digits.
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // The digest is of the key before replacement: a name with "/" and one
  // with "_" in its place differ.
  EXPECT_NE(MysqlTLSConfigName(component::ID(mysql, longer + "/x"), ""),
            MysqlTLSConfigName(component::ID(mysql, longer + "_x"), ""));
  // The first 8 bytes of the SHA-256 digest of "mysql/" and 54 n.
  EXPECT_EQ(hashed, "otel_cd670ee434005620");
}

// Covers what is reported as the server's address and which seed the instance ID is made from. A
// loopback address means nothing to a reader on another machine, so the host name replaces it:
// localhost:3306 becomes db-host-1:3306.
TEST(MysqlEndpointTest, Resolve) {
  // A fixed host name, so the results do not depend on the machine that runs the test.
  HostnameFunc host = [] { return Result<std::string>(std::string("db-host-1")); };
  struct Case {
    const char* endpoint;
    const char* transport;
    const char* address;
    int64_t port;
    bool has_port;
    const char* seed;
    const char* warning;  // empty: none
  };
  // When the port cannot be read or is missing, address and port are left out, but the seed is
  // still the raw endpoint, so an instance ID can be made. A socket path has no port either, yet
  // that is normal and gives no warning. LOCALHOST in capitals is kept as written.
  const Case cases[] = {
      {"localhost:3306", "tcp", "db-host-1", 3306, true, "db-host-1:3306", ""},
      {"127.0.0.1:3306", "tcp", "db-host-1", 3306, true, "db-host-1:3306", ""},
      {"[::1]:3306", "tcp", "db-host-1", 3306, true, "db-host-1:3306", ""},
      {"10.0.0.5:3306", "tcp", "10.0.0.5", 3306, true, "10.0.0.5:3306", ""},
      {"LOCALHOST:3306", "tcp", "LOCALHOST", 3306, true, "LOCALHOST:3306", ""},
      {"db:abc", "tcp", "", 0, false, "db:abc",
       "Failed to parse endpoint port; server.address and server.port will not be reported"},
      {"db", "tcp", "", 0, false, "db",
       "Failed to parse endpoint; server.address and server.port will not be reported and the raw endpoint is used "
       "as the service.instance.id UUID seed"},
      {"/run/mysqld/mysqld.sock", "unix", "/run/mysqld/mysqld.sock", 0, false, "/run/mysqld/mysqld.sock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Config cfg;
    cfg.addr.endpoint = c.endpoint;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the transport was
    // accepted.
    ASSERT_FALSE(cfg.addr.transport.UnmarshalText(c.transport));
    // A new core for each case, so that the count of log entries below belongs to this endpoint
    // alone.
    auto core = std::make_shared<ObserverCore>();
    const ResolvedEndpoint e = ResolveServerEndpoint(cfg, Logger(core), host);
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(e.has_port, c.has_port);
    // The port has meaning only with has_port set, so it is not compared otherwise.
    if (c.has_port) {
      EXPECT_EQ(e.port, c.port);
    }
    EXPECT_EQ(e.instance_id_seed, c.seed);
    const auto logged = core->All();
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].entry.message, c.warning);
    }
  }
  // A host name with a colon is bracketed in the seed.
  Config cfg;
  cfg.addr.endpoint = "localhost:3306";
  const ResolvedEndpoint e = ResolveServerEndpoint(cfg, Logger(std::make_shared<ObserverCore>()),
                                                   [] { return Result<std::string>("fe80::1"); });
  // Without the brackets the last part of the IPv6 address and the port could not be told apart.
  EXPECT_EQ(e.instance_id_seed, "[fe80::1]:3306");
  // No host name: the configured host and endpoint stay, with a warning.
  auto core = std::make_shared<ObserverCore>();
  const ResolvedEndpoint f = ResolveServerEndpoint(cfg, Logger(core),
                                                   [] { return Result<std::string>(Error::New("no name")); });
  EXPECT_EQ(f.address, "localhost");
  EXPECT_EQ(f.instance_id_seed, "localhost:3306");
  EXPECT_EQ(core->All().size(), 1u);
}

// The ID must be the same for the same seed, so that a server keeps its identity when the receiver
// restarts, and must differ when just the port differs.
TEST(MysqlEndpointTest, InstanceIDIsNameBasedUUID) {
  Result<std::string> a = ServiceInstanceUUID("db-host-1:3306");
  Result<std::string> b = ServiceInstanceUUID("db-host-1:3307");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version.
  EXPECT_EQ((*a)[14], '5');  // version 5
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *ServiceInstanceUUID("db-host-1:3306"));
}

// One configuration is changed in steps from plain TCP to verified TLS, to a socket without
// verification, and back to TCP. Fields set in an earlier step stay set in the later ones.
TEST(MysqlConnectionPartsTest, EndpointAndTls) {
  MySQLConfig cfg{
      .username = "u@x:(y)", .password = "p:a/s?s&w(", .database = "a/b?c", .endpoint = "db:3307", .transport = "tcp"};
  Result<sqldb::ConnParts> plain = ConnectionParts(Context::Background(), cfg);
  ASSERT_TRUE(plain.ok());
  // Credentials and database of any bytes reach the driver unchanged.
  EXPECT_EQ(plain->user, "u@x:(y)");
  EXPECT_EQ(plain->password, "p:a/s?s&w(");
  EXPECT_EQ(plain->database, "a/b?c");
  EXPECT_EQ(plain->host, "db");
  EXPECT_EQ(plain->port, 3307);
  // The whole map is compared, so an extra parameter fails the test too. Native passwords are
  // allowed by default and add no entry.
  EXPECT_EQ(plain->params, (std::map<std::string, std::string>{{"tls", "false"}}));
  // CheckMysqlParams returns an Error, and false means that it found nothing to reject. It ties
  // the parameters made here to those that the access layer accepts.
  EXPECT_FALSE(sqldb::CheckMysqlParams(plain->params));
  cfg.tls = true;
  cfg.tls_ca_file = "/etc/ca.pem";
  Result<sqldb::ConnParts> verified = ConnectionParts(Context::Background(), cfg);
  EXPECT_EQ(verified->params, (std::map<std::string, std::string>{{"tls", "true"}, {"tlsCA", "/etc/ca.pem"}}));
  EXPECT_FALSE(sqldb::CheckMysqlParams(verified->params));
  cfg.tls_skip_verify = true;
  cfg.transport = "unix";
  cfg.endpoint = "/run/m.sock";
  Result<sqldb::ConnParts> sock = ConnectionParts(Context::Background(), cfg);
  // A socket path travels in the host field, wrapped in unix(...), and is not split at a colon.
  EXPECT_EQ(sock->host, "unix(/run/m.sock)");
  EXPECT_EQ(sock->params.at("tls"), "skip-verify");
  // The CA file is still set in cfg but is left out, as there is no verification for it to serve.
  EXPECT_FALSE(sock->params.contains("tlsCA"));
  cfg.transport = "tcp";
  // TCP needs a numeric port within range: the first has none, the second is not a number, and
  // 70000 is above 65535.
  for (const char* bad : {"db", "db:port", "db:70000"}) {
    cfg.endpoint = bad;
    EXPECT_FALSE(ConnectionParts(Context::Background(), cfg).ok()) << bad;
  }
  cfg.endpoint = "[::1]:3306";
  // The brackets only separate address and port, so the host is handed on without them.
  EXPECT_EQ(ConnectionParts(Context::Background(), cfg)->host, "::1");
}

// A provider that gives the same scripted result on each call, a credential or an error. It counts
// the calls and keeps the last request, so a test can check how often it was asked and for what.
class FixedProvider : public dbauth::Provider {
 public:
  explicit FixedProvider(Result<dbauth::Credential> r) : r_(std::move(r)) {}
  Result<dbauth::Credential> GetCredential(const Context&, const dbauth::Request& req) override {
    ++calls;
    last = req;
    return r_;
  }
  int calls = 0;
  dbauth::Request last{};

 private:
  Result<dbauth::Credential> r_;
};

// With a provider set, the login comes from its answer and not from the configuration: "svc" is
// what the provider is asked about, "rotated" is what reaches the driver.
TEST(MysqlConnectionPartsTest, CredentialProvider) {
  MySQLConfig cfg{.username = "svc", .endpoint = "db:3306", .transport = "tcp", .tls = true};
  auto ok = std::make_shared<FixedProvider>(
      dbauth::Credential{.username = "rotated", .secret = "s3", .not_after = std::nullopt});
  cfg.credential_provider = ok;
  Result<sqldb::ConnParts> parts = ConnectionParts(Context::Background(), cfg);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->user, "rotated");
  EXPECT_EQ(parts->password, "s3");
  // The provider's secret may have to be sent as clear text, which the driver must be told to
  // allow. The configuration in this test has TLS on.
  EXPECT_EQ(parts->params.at("allowCleartextPasswords"), "true");
  EXPECT_FALSE(sqldb::CheckMysqlParams(parts->params));
  EXPECT_EQ(ok->last.endpoint, "db:3306");
  EXPECT_EQ(ok->last.username, "svc");
  // Every connection asks again.
  (void)ConnectionParts(Context::Background(), cfg);
  EXPECT_EQ(ok->calls, 2);
  cfg.credential_provider = std::make_shared<FixedProvider>(Error::New("vault sealed"));
  Result<sqldb::ConnParts> bad = ConnectionParts(Context::Background(), cfg);
  ASSERT_FALSE(bad.ok());
  // A provider failure ends the attempt with its own message behind a prefix; there is no fallback
  // to the configured login.
  EXPECT_EQ(bad.error().Message(), "resolve credential: vault sealed");
}

// The limits are written into the statement text itself. The time limit is cut to whole seconds,
// not rounded: 1500 ms gives 1 and 999 ms gives 0.
TEST(MysqlStatementEventsTest, LimitsGoIntoTheStatement) {
  struct Case {
    std::chrono::nanoseconds time_limit;
    int64_t limit, text;
    const char* want_interval;
    const char* want_limit;
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {90s, 250, 120, "INTERVAL 90 SECOND", "LIMIT 250"},
      {1500ms, 0, 10, "INTERVAL 1 SECOND", "LIMIT 0"},
      {999ms, -3, 120, "INTERVAL 0 SECOND", "LIMIT -3"},
  };
  for (const Case& c : cases) {
    const std::string q = StatementEventsQuery(
        {.digest_text_limit = c.text, .limit = c.limit, .time_limit = c.time_limit});
    EXPECT_THAT(q, HasSubstr(c.want_interval));
    // Matching "DESC " right before the limit also checks that the rows are sorted before they are
    // cut, so the largest are the ones kept.
    EXPECT_THAT(q, HasSubstr(std::string("DESC ") + c.want_limit));
    EXPECT_THAT(q, HasSubstr("LEFT(DIGEST_TEXT, " + std::to_string(c.text) + ")"));
  }
}

// Rows of a replica status result.
class FakeRows : public sqldb::Rows {
 public:
  // Each column is given the type VARCHAR, whatever value its cells hold.
  FakeRows(std::vector<std::string> names, std::vector<std::vector<sqldb::Value>> rows) : rows_(std::move(rows)) {
    for (std::string& n : names) cols_.push_back({.name = std::move(n), .database_type = "VARCHAR"});
  }
  const std::vector<sqldb::ColumnType>& ColumnTypes() const override { return cols_; }
  // The position starts at -1, so the first call moves to row 0. With no rows 0 < 0 is false at
  // once. Scan must follow a Next that returned true, as it indexes with the position unchecked.
  bool Next() override { return ++at_ < static_cast<int>(rows_.size()); }
  Error Scan(std::vector<sqldb::Value>& dest) override {
    dest = rows_[static_cast<size_t>(at_)];
    return {};
  }

 private:
  std::vector<sqldb::ColumnType> cols_;
  std::vector<std::vector<sqldb::Value>> rows_;
  int at_ = -1;
};

// A cell as text bytes. An int64_t cell stands for a number, and an empty Value for NULL.
sqldb::Value T(const char* s) { return sqldb::Bytes{s}; }

// The column names mix old and new vocabulary and letter case within one result, and SQL_Delay
// comes once as a number and once as text. All of these must land in the same fields.
TEST(MysqlReplicaStatusTest, ColumnsOfBothVocabularies) {
  FakeRows rows({"Slave_IO_Running", "SOURCE_HOST", "Replica_SQL_Running", "Seconds_Behind_Master", "SQL_Delay",
                 "Channel_Name", "Gtid_IO_Pos"},
                {{T("Yes"), T("db1"), T("No"), sqldb::Value{}, int64_t{30}, T("east"), T("0-1-5")},
                 {T("yes"), T("db2"), T("Yes"), int64_t{12}, T("0"), T(""), T("")}});
  Result<std::vector<ReplicaStatusStats>> r = ReadReplicaStatus(rows);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].replica_io_running, "Yes");
  EXPECT_EQ((*r)[0].replica_sql_running, "No");
  // NULL stays apart from 0: no known delay must not read as a replica that has caught up.
  EXPECT_FALSE((*r)[0].seconds_behind_source.has_value());
  EXPECT_EQ((*r)[0].sql_delay, 30);
  EXPECT_EQ((*r)[0].channel_name, "east");
  // The column came as SOURCE_HOST, but the map key is the field's first accepted name, so readers
  // need to look under one key only.
  EXPECT_EQ((*r)[0].text.at("master_host"), "db1");
  EXPECT_EQ((*r)[0].text.at("gtid_io_pos"), "0-1-5");
  EXPECT_EQ((*r)[1].seconds_behind_source, 12);
}

// Inputs that must fail the whole read, and one that must not. The message shows the column name
// in its original spelling, not lower-cased.
TEST(MysqlReplicaStatusTest, Failures) {
  {
    FakeRows rows({"Slave_IO_Running", "Replica_Fancy_Column"}, {{T("Yes"), T("x")}});
    Result<std::vector<ReplicaStatusStats>> r = ReadReplicaStatus(rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unknown column name Replica_Fancy_Column for replica status");
  }
  {
    // No rows: the names are not looked at.
    FakeRows rows({"Replica_Fancy_Column"}, {});
    Result<std::vector<ReplicaStatusStats>> r = ReadReplicaStatus(rows);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  {
    FakeRows rows({"Master_Port"}, {{T("abc")}});
    // Text in an integer column must parse as a number; it is not taken as 0.
    EXPECT_FALSE(ReadReplicaStatus(rows).ok());
  }
  {
    FakeRows rows({"Master_Host"}, {{sqldb::Value{}}});
    // NULL is refused in a text column, unlike in Seconds_Behind_Master, which is nullable.
    EXPECT_FALSE(ReadReplicaStatus(rows).ok());
  }
}

TEST(MysqlReplicaStatusTest, EveryAcceptedName) {
  // 77 fields under 106 names; both spellings reach one field.
  const char* pairs[][2] = {{"slave_io_state", "replica_io_state"},
                            {"master_host", "source_host"},
                            {"seconds_behind_master", "seconds_behind_source"},
                            {"get_master_public_key", "get_source_public_key"},
                            {"relay_master_log_file", "relay_source_log_file"}};
  for (const auto& p : pairs) {
    const ReplicaColumn* a = FindReplicaColumn(p[0]);
    const ReplicaColumn* b = FindReplicaColumn(p[1]);
    ASSERT_NE(a, nullptr) << p[0];
    ASSERT_NE(b, nullptr) << p[1];
    EXPECT_EQ(a->field, b->field);
  }
  EXPECT_EQ(FindReplicaColumn("Master_Host"), nullptr);  // callers lower-case first
  // Columns of MariaDB's replica status. Each must be known, because a single unknown name makes
  // ReadReplicaStatus fail for the server.
  for (const char* mariadb :
       {"using_gtid", "gtid_io_pos", "slave_ddl_groups", "slave_non_transactional_groups", "slave_transactional_groups",
        "retried_transactions", "max_relay_log_size", "executed_log_entries", "slave_received_heartbeats",
        "slave_heartbeat_period", "gtid_slave_pos", "master_last_event_time", "slave_last_event_time",
        "master_slave_time_diff", "parallel_mode", "replicate_do_domain_ids", "replicate_ignore_domain_ids"}) {
    EXPECT_NE(FindReplicaColumn(mariadb), nullptr) << mariadb;
  }
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
