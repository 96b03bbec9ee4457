// The PostgreSQL receiver's clients: a client is a handle on the
// connections to one database of the server, its operations the
// statistics statements. Clients come from a client factory: the pooling
// one (gate receiver.postgresql.connectionPool, on by default) keeps one
// pool per database name until it is closed and applies `connection_pool`;
// the other opens a pool per request, which the client closes. Either way
// the pools of one factory share one bound, `connection_pool.max_open_total`
// (5 by default): a server with hundreds of databases sees at most that
// many of the receiver's connections, a database's query at the bound
// closing the longest idle connection of another (or waiting for one).
//
// Connection string: port='..' host='..' user='..' password='..'
// dbname='..' and the TLS part: sslmode='disable' (`insecure`), else
// sslmode='require' (`insecure_skip_verify`) or 'verify-full', then
// sslrootcert, sslkey and sslcert when set. Values are quoted with \ before
// each \ and '. With transport unix the host is "/" and the endpoint's host
// (the socket's directory).
//
// Errors: "unable to query pg_locks: %w", "unable to query
// pg_stat_replication: %w", "no last archive found, not able to calculate
// oldest WAL age" (ErrNoLastArchive), "empty server version", "unexpected
// version string: %s", "resolve credential: %w".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/configtls/configtls.h"
#include "extension/dbauth/dbauth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/postgresqlreceiver/config.h"

namespace quarnel::sqldb {
class DB;
}

namespace quarnel::postgresqlreceiver {

struct DatabaseStats {
  int64_t transaction_committed = 0, transaction_rollback = 0, deadlocks = 0, temp_io = 0, temp_files = 0,
          tup_updated = 0, tup_returned = 0, tup_fetched = 0, tup_inserted = 0, tup_deleted = 0, blks_hit = 0,
          blks_read = 0;
};
struct DatabaseConflictStats {
  int64_t confl_tablespace = 0, confl_lock = 0, confl_snapshot = 0, confl_bufferpin = 0, confl_deadlock = 0;
};
struct DatabaseLocks {
  std::string relation{}, mode{}, lock_type{};
  int64_t locks = 0;
};
struct TableStats {
  std::string database{}, schema{}, table{};
  int64_t live = 0, dead = 0, inserts = 0, upd = 0, del = 0, hot_upd = 0, seq_scans = 0, size = 0, vacuum_count = 0;
};
struct TableIOStats {
  std::string database{}, schema{}, table{};
  int64_t heap_read = 0, heap_hit = 0, idx_read = 0, idx_hit = 0, toast_read = 0, toast_hit = 0, tidx_read = 0,
          tidx_hit = 0;
};
struct IndexStat {
  std::string index{}, table{}, schema{}, database{};
  int64_t size = 0, scans = 0;
};
struct FunctionStat {
  std::string function{}, schema{}, database{};
  int64_t calls = 0;
};
struct VectorSearchStat {
  std::string distance_function{};
  int64_t calls = 0;
  double total_exec_time = 0;  // seconds
  int64_t rows_returned = 0;
};
struct VectorInsertStat {
  int64_t rows = 0;
  double total_exec_time = 0;  // seconds
};
struct BgStat {
  int64_t checkpoints_req = 0, checkpoints_scheduled = 0;
  double checkpoint_write_time = 0, checkpoint_sync_time = 0;
  int64_t bg_writes = 0, buffer_backend_writes = 0, buffer_fsync_writes = 0, buffer_checkpoints = 0,
          buffers_allocated = 0, max_written = 0;
};
struct ReplicationStats {
  std::string client_addr{};
  int64_t pending_bytes = 0, flush_lag_int = 0, replay_lag_int = 0, write_lag_int = 0;
  double flush_lag = 0, replay_lag = 0, write_lag = 0;
};

// Keys: database|schema|table, database|schema|table|index,
// database|schema|function.
using TableKey = std::string;

// The fixed error of a server that has never archived WAL.
const Error& ErrNoLastArchive();

// The operations through which the scrapers reach the server. Operations
// that read many rows return what they read beside the joined errors of the
// rows that did not.
class Client {
 public:
  virtual ~Client() = default;
  virtual Error Close() = 0;
  virtual Result<BgStat> GetBGWriterStats(const Context& ctx) = 0;
  virtual Error GetBackends(const Context& ctx, const std::vector<std::string>& dbs,
                            std::map<std::string, int64_t>& out) = 0;
  virtual Error GetBlocksReadByTable(const Context& ctx, const std::string& db,
                                     std::map<TableKey, TableIOStats>& out) = 0;
  virtual Error GetDatabaseConflicts(const Context& ctx, const std::vector<std::string>& dbs,
                                     std::map<std::string, DatabaseConflictStats>& out) = 0;
  virtual Error GetDatabaseLocks(const Context& ctx, std::vector<DatabaseLocks>& out) = 0;
  virtual Error GetDatabaseSize(const Context& ctx, const std::vector<std::string>& dbs,
                                std::map<std::string, int64_t>& out) = 0;
  virtual Error GetDatabaseStats(const Context& ctx, const std::vector<std::string>& dbs,
                                 std::map<std::string, DatabaseStats>& out) = 0;
  virtual Error GetDatabaseTableMetrics(const Context& ctx, const std::string& db,
                                        std::map<TableKey, TableStats>& out) = 0;
  virtual Error GetExecutionTimeStats(const Context& ctx, const std::vector<std::string>& dbs,
                                      std::map<std::string, double>& out) = 0;
  virtual Error GetFunctionStats(const Context& ctx, const std::string& db, std::map<TableKey, FunctionStat>& out) = 0;
  virtual Error GetIndexStats(const Context& ctx, const std::string& db, std::map<TableKey, IndexStat>& out) = 0;
  virtual Result<int64_t> GetLatestWalAgeSeconds(const Context& ctx) = 0;
  virtual Result<int64_t> GetMaxConnections(const Context& ctx) = 0;
  virtual Error GetReplicationStats(const Context& ctx, std::vector<ReplicationStats>& out) = 0;
  virtual Error GetServerScopedLocks(const Context& ctx, std::vector<DatabaseLocks>& out) = 0;
  virtual Result<int64_t> GetTableCount(const Context& ctx) = 0;
  virtual Error GetVectorInsertStats(const Context& ctx, std::vector<VectorInsertStat>& out) = 0;
  virtual Error GetVectorSearchStats(const Context& ctx, std::vector<VectorSearchStat>& out) = 0;
  virtual Result<std::string> GetVersion(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListDatabases(const Context& ctx) = 0;
  // The rows of sql as column texts; a NULL column is absent from its row
  // and, when nulls is given, named there: "column \"<name>\": NULL value",
  // one for each, joined.
  virtual Result<std::vector<std::map<std::string, std::string>>> QueryTextRows(const Context& ctx,
                                                                                const std::string& sql,
                                                                                Error* nulls = nullptr) {
    (void)ctx;
    (void)sql;
    (void)nulls;
    return Error::New("text rows not supported");
  }
  // The pool of the client's database, for the plans; null when none.
  virtual sqldb::DB* Database() { return nullptr; }
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual Error Close() = 0;
  virtual Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const std::string& database) = 0;
  virtual void SetCredentialProvider(std::shared_ptr<dbauth::Provider> provider) = 0;
};

// The parameters of one connection.
struct ConnectionConfig {
  std::string username{};
  std::string password{};
  std::string database{};  // empty: postgres
  std::string endpoint{};
  std::string transport{};
  configtls::ClientConfig tls{};
  std::shared_ptr<dbauth::Provider> credential_provider{};
};

// The connection string of a configuration (asks the provider when one is
// set).
Result<std::string> ConnectionString(const Context& ctx, const ConnectionConfig& cfg);
// The TLS part of the connection string.
std::string SslConnectionString(const configtls::ClientConfig& tls);
// 'text' with \ before every \ and '.
std::string QuoteConnValue(std::string_view v);

// The pooling factory under the gate, else the one that opens a pool per
// request.
std::shared_ptr<ClientFactory> NewClientFactory(const Config& cfg);

// Statement building, exposed for tests.
std::string FilterQueryByDatabases(std::string query, const std::vector<std::string>& dbs, bool group);
std::string QuoteDatabaseList(const std::vector<std::string>& dbs);
Result<int> ParseMajorVersion(std::string_view version);

// A client over a pool; closes the pool on Close when owns_pool.
std::shared_ptr<Client> NewSqlClient(std::shared_ptr<sqldb::DB> db, bool owns_pool);

}  // namespace quarnel::postgresqlreceiver
