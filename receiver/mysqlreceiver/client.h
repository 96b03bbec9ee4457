// The MySQL receiver's database client: the statements of the metric
// scrape over one pooled handle of the SQL access layer ("mysql" driver),
// the server version with its capability checks, and the factory that opens
// a handle per scraper.
//
// Every statement runs under the caller's context (the scrape's): a server
// that stops answering cannot hold a scrape past its deadline. The
// availability probe and the version query have at most 5 s of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/identity.h"
#include "config/configtls/configtls.h"
#include "extension/dbauth/dbauth.h"
#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/mysqlreceiver/config.h"

namespace quarnel::mysqlreceiver {

// Statements whose text begins with this comment are the receiver's own:
// its query events and session counts leave them out.
inline constexpr std::string_view kIgnoreMarker = "/* tessark-ignore */";

enum class DbProduct { kMySQL = 0, kMariaDB = 1 };
enum class RedoLogSource { kNone = 0, kGlobalStatus = 1, kLogStatus = 2 };

// The server product and version detected once per client.
struct DbVersion {
  DbProduct product = DbProduct::kMySQL;
  std::optional<featuregate::Version> version{};

  bool IsValid() const { return version.has_value(); }
  std::string ProductString() const { return product == DbProduct::kMariaDB ? "MariaDB" : "MySQL"; }
  std::string SystemName() const { return product == DbProduct::kMariaDB ? "mariadb" : "mysql"; }
  bool SupportsQuerySampleText() const;
  bool SupportsReplicaStatus() const;
  bool SupportsProcesslist() const;
  RedoLogSource InnodbRedoLogStatsSource() const;
  bool SupportsInnodbRedoLogStats() const { return InnodbRedoLogStatsSource() != RedoLogSource::kNone; }
  bool RequiresBackupAdminForInnodbRedoLogStats() const {
    return InnodbRedoLogStatsSource() == RedoLogSource::kLogStatus;
  }
};

// "8.0.36-0ubuntu0.22.04.1" is MySQL 8.0.36; "5.5.5-10.11.6-MariaDB-log" is
// MariaDB 10.11.6.
Result<DbVersion> ParseDBVersion(std::string_view text);

struct InnodbTransactionStats {
  int64_t history_list_length = 0, active_transactions = 0, max_active_transaction_duration = 0;
};

struct InnodbRedoLogStats {
  int64_t current_lsn = 0, checkpoint_lsn = 0, checkpoint_age = 0;
};

struct TableStats {
  std::string schema{}, name{};
  int64_t rows = 0, average_row_length = 0, data_length = 0, index_length = 0;
};

struct IoWaitsStats {
  std::string schema{}, name{};
  int64_t count_delete = 0, count_fetch = 0, count_insert = 0, count_update = 0;
  int64_t time_delete = 0, time_fetch = 0, time_insert = 0, time_update = 0;
};

struct IndexIoWaitsStats {
  IoWaitsStats io{};
  std::string index{};
};

struct StatementEventStats {
  std::string schema{}, digest{}, digest_text{};
  int64_t sum_timer_wait = 0, count_errors = 0, count_warnings = 0, count_rows_affected = 0, count_rows_sent = 0,
          count_rows_examined = 0, count_created_tmp_disk_tables = 0, count_created_tmp_tables = 0,
          count_sort_merge_passes = 0, count_sort_rows = 0, count_no_index_used = 0;
};

struct TableLockWaitEventStats {
  std::string schema{}, name{};
  // Read: normal, with shared locks, high priority, no insert, external;
  // write: allow write, concurrent insert, low priority, normal, external.
  int64_t count_read[5] = {}, count_write[5] = {};
  int64_t sum_timer_read[5] = {}, sum_timer_write[5] = {};
};

// One row of the replica status, the fields that feed metrics and the rest
// by lower-cased column name.
struct ReplicaStatusStats {
  std::string replica_io_running{}, replica_sql_running{}, channel_name{};
  std::optional<int64_t> seconds_behind_source{};
  int64_t sql_delay = 0;
  std::optional<int64_t> sql_remaining_delay{};
  std::map<std::string, std::string> text{};  // every text field by its first accepted column name
  std::map<std::string, int64_t> numbers{};   // every integer field likewise
};

// Fills rows from a replica status result: column names matched without
// letter case against the accepted names of both vocabularies; an unknown
// column fails with "unknown column name %s for replica status".
Result<std::vector<ReplicaStatusStats>> ReadReplicaStatus(sqldb::Rows& rows);
// The field a replica status column fills (by its lower-cased name), or
// none.
struct ReplicaColumn {
  std::string_view field;  // the field's first accepted column name
  enum Kind { kText, kInt, kNullableInt } kind;
};
const ReplicaColumn* FindReplicaColumn(std::string_view lower_name);

// One row of the digest summary (top queries).
struct TopQuery {
  std::string schema_name{}, digest{}, digest_text{};
  int64_t count_star = 0;
  int64_t sum_timer_wait_ps = 0;    // picoseconds
  std::string query_sample_text{};  // only where the server keeps it
  int64_t sum_rows_examined = 0, sum_rows_sent = 0;
};

// One client connection running a statement (query samples).
struct QuerySample {
  int64_t session_id = 0, thread_id = 0;
  std::string user{}, host{};
  uint64_t port = 0;
  std::string db{}, command{}, state{}, digest_text{}, sql_text{}, digest{};
  int64_t event_id = 0;
  std::string session_status{}, wait_type{};
  double wait_time = 0, statement_timer_wait = 0;  // seconds
  std::string traceparent{};
};

// Fills samples from a query sample result by column name (without letter
// case); an unknown column fails with "unknown column name %q for query
// samples". A client address "host:port" ("[v6]:port") is split into the
// host and the port; any other address stays whole with port 0.
Result<std::vector<QuerySample>> ReadQuerySamples(sqldb::Rows& rows);
void SplitClientAddress(QuerySample& s);

class Client {
 public:
  virtual ~Client() = default;
  virtual Error Close() = 0;
  virtual Error CheckDBAvailability(const Context& ctx) = 0;
  virtual DbVersion GetDBVersion() const = 0;
  virtual Result<std::map<std::string, std::string>> GetGlobalStats(const Context& ctx) = 0;
  virtual Result<std::vector<IndexIoWaitsStats>> GetIndexIoWaitsStats(const Context& ctx) = 0;
  virtual Result<InnodbRedoLogStats> GetInnodbRedoLogStatsFromLogStatus(const Context& ctx) = 0;
  virtual Result<std::map<std::string, std::string>> GetInnodbStats(const Context& ctx) = 0;
  virtual Result<InnodbTransactionStats> GetInnodbTransactionStats(const Context& ctx) = 0;
  virtual Result<double> GetQueryExecutionTime(const Context& ctx) = 0;
  virtual Result<int64_t> GetActiveSessionCount(const Context& ctx) = 0;
  virtual Result<std::vector<ReplicaStatusStats>> GetReplicaStatusStats(const Context& ctx,
                                                                        bool replica_vocabulary) = 0;
  virtual Result<std::vector<StatementEventStats>> GetStatementEventsStats(const Context& ctx) = 0;
  virtual Result<std::vector<IoWaitsStats>> GetTableIoWaitsStats(const Context& ctx) = 0;
  virtual Result<std::vector<TableLockWaitEventStats>> GetTableLockWaitEventStats(const Context& ctx) = 0;
  virtual Result<std::vector<TableStats>> GetTableStats(const Context& ctx) = 0;
  // The digest summary: at most top_n rows seen within lookback seconds,
  // with the sample text where the server keeps it.
  virtual Result<std::vector<TopQuery>> GetTopQueries(const Context& ctx, uint64_t top_n, uint64_t lookback,
                                                      bool with_sample_text) = 0;
  // The statements running now on the other sessions (at most limit).
  virtual Result<std::vector<QuerySample>> GetQuerySamples(const Context& ctx, uint64_t limit,
                                                           bool with_processlist) = 0;
  // The JSON plan of another session's statement, or empty (queries.h,
  // ExplainQuery: read-only, bounded at the server and at the client).
  virtual std::string ExplainQuery(const Context& ctx, std::string_view digest_text, std::string_view statement_text,
                                   std::string_view schema, std::string_view digest, const Logger& logger) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual Result<std::shared_ptr<Client>> Connect(const Context& ctx) = 0;
  virtual void SetCredentialProvider(std::shared_ptr<dbauth::Provider> provider) = 0;
};

// What the connections are made from.
struct MySQLConfig {
  std::string username{}, password{}, database{};
  bool allow_native_passwords = true;
  std::string endpoint{}, transport{};
  bool tls = false;              // TLS required
  bool tls_skip_verify = false;  // any server certificate accepted
  std::string tls_ca_file{}, tls_cert_file{}, tls_key_file{};
  std::string tls_config_name{};  // the name of the TLS settings; empty for plain text
  std::shared_ptr<dbauth::Provider> credential_provider{};
};

// The name of a receiver's TLS settings: "otel_" and the identity
// (mysql/primary: otel_mysql_primary), or a digest when that is too long.
std::string MysqlTLSConfigName(const component::ID& id, std::string_view endpoint);
Result<MySQLConfig> BuildMySQLConfig(const Config& cfg, const component::ID& id);
// host:port or [host]:port, the port after the last colon.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::string& port);
// The parts of one connection (asks the provider when set).
Result<sqldb::ConnParts> ConnectionParts(const Context& ctx, const MySQLConfig& cfg);

std::shared_ptr<ClientFactory> NewClientFactory(MySQLConfig base, StatementEventsConfig stmt_events);
// A client over a handle (tests give their own). EXPLAIN runs on
// explain_db, a handle of its own whose connections time out their reads
// (ExplainConnectionParts); on db when none is given.
std::shared_ptr<Client> NewSqlClient(std::shared_ptr<sqldb::DB> db, StatementEventsConfig stmt_events,
                                     DbVersion version, std::shared_ptr<sqldb::DB> explain_db = nullptr);

// The server-side limit of one EXPLAIN, and the client's read timeout on
// the EXPLAIN connections: a server that does not honour the limit (or
// stops answering) cannot hold a collection longer.
inline constexpr std::chrono::milliseconds kExplainLimit{5000};
inline constexpr std::chrono::seconds kExplainReadTimeout{10};
// The parts of an EXPLAIN connection: those of the pool with the read
// timeout above.
sqldb::ConnParts ExplainConnectionParts(sqldb::ConnParts parts);
// The statement-events statement for the limits.
std::string StatementEventsQuery(const StatementEventsConfig& cfg);

// Server identity.
struct ResolvedEndpoint {
  std::string address{};
  int64_t port = 0;
  bool has_port = false;
  std::string instance_id_seed{};
};
using HostnameFunc = std::function<Result<std::string>()>;
HostnameFunc SystemHostname();
bool IsLoopbackHost(const std::string& host);
ResolvedEndpoint ResolveServerEndpoint(const Config& cfg, const Logger& logger, const HostnameFunc& hostname);
Result<std::string> ServiceInstanceUUID(const std::string& seed);

}  // namespace quarnel::mysqlreceiver
