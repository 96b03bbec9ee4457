/*
 * Reads PostgreSQL statistics over SQL and turns the rows into typed records, maps and single
 * numbers. A factory builds the connection string, opens a pool and hands out a client on it; the
 * client runs a statement, and a row callback converts the columns by position. Depending on a
 * feature gate, a client either owns a pool of its own and must be closed by its user, or borrows
 * one that the factory keeps per database name and closes itself. The pools opened by one factory
 * share one connection limit. A credential provider has to be set before a client is requested,
 * since a pool keeps the settings it was opened with.
 */
#include "receiver/postgresqlreceiver/client.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "internal/sqldb/driver.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/postgresqlreceiver/internal/metadata/metadata.h"
#include "receiver/postgresqlreceiver/statements.h"

namespace quarnel::postgresqlreceiver {

namespace {

const Error& NullValue() {
  static const Error e = Error::New("NULL value");
  return e;
}

// Integers are accepted and printed in decimal; doubles, timestamps and other kinds are refused
// rather than formatted. On an error out keeps its old value.
Error ToText(const sqldb::Value& v, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (const auto* b = std::get_if<sqldb::Bytes>(&v)) {
    out = b->data;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (std::holds_alternative<std::monostate>(v)) {
    return NullValue();
  } else {
    return Error::New("value is not text");
  }
  return {};
}

Error ParseDouble(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be used up, so "1.5" converts while "1.5x" stops early and is an error,
  // as is empty text.
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("cannot convert {} to a number", Quote(s));
  return {};
}

// Takes numbers in native form or as text, because a column's value may arrive either way. Text
// such as "NaN" is a valid double here, so callers that need a finite value must test for it, as
// ToInt does.
Error ToDouble(const sqldb::Value& v, double& out) {
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out = static_cast<double>(*u);
  } else if (const auto* b = std::get_if<sqldb::Bytes>(&v)) {
    return ParseDouble(b->data, out);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    return ParseDouble(*s, out);
  } else if (std::holds_alternative<std::monostate>(v)) {
    return NullValue();
  } else {
    return Error::New("value is not a number");
  }
  return {};
}

// Tries exact integer forms first and goes through double only when they fail. The order matters
// for large counters: "9007199254740993" parsed as a double would come back as 9007199254740992.
Error ToInt(const sqldb::Value& v, int64_t& out) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return {};
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    out = static_cast<int64_t>(*u);
    return {};
  }
  std::string_view text;
  if (const auto* b = std::get_if<sqldb::Bytes>(&v)) text = b->data;
  if (const auto* s = std::get_if<std::string>(&v)) text = *s;
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && p == text.data() + text.size()) return {};
  }
  double d = 0;
  if (Error err = ToDouble(v, d)) return err;
  // Converting NaN or infinity to an integer is undefined in C++, so both are turned away before
  // the cast.
  if (!std::isfinite(d)) return Error::New("value is not a finite number");
  out = static_cast<int64_t>(d);
  return {};
}

// One row's columns, read in order into the targets.
using Target = std::variant<std::string*, int64_t*, double*>;

// Matches columns to targets purely by position, so the target list has to follow the SELECT list
// of the query; swapping two integer targets would mix up metrics without an error. Extra columns
// are ignored and missing ones are an error. Reading stops at the first column that fails, with
// earlier targets already written, so callers drop the record on error.
Error ReadRow(const std::vector<sqldb::Value>& row, std::initializer_list<Target> targets) {
  if (row.size() < targets.size()) return Errorf("expected {} columns, got {}", targets.size(), row.size());
  size_t i = 0;
  for (const Target& t : targets) {
    const sqldb::Value& v = row[i++];
    Error err;
    // Each target holds one pointer type, so exactly one of these three tests matches and err is
    // set once.
    if (auto* const* s = std::get_if<std::string*>(&t)) err = ToText(v, **s);
    if (auto* const* n = std::get_if<int64_t*>(&t)) err = ToInt(v, **n);
    if (auto* const* d = std::get_if<double*>(&t)) err = ToDouble(v, **d);
    if (err) return err;
  }
  return {};
}

// Runs the statements for one pool. Most readers pass a callback to Each, which owns the row loop
// and the error collection, and the callback fills the caller's container. The containers are not
// cleared first, so new rows add to or replace what is already there.
class SqlClient : public Client {
 public:
  SqlClient(std::shared_ptr<sqldb::DB> db, bool owns) : db_(std::move(db)), owns_(owns) {}

  // Closing a client on a borrowed pool does nothing, because other clients may still be using
  // that pool.
  Error Close() override { return owns_ ? db_->Close() : Error{}; }

  // Returns each row as column name to text. A NULL column is left out of its row's map, so a
  // missing key means NULL and not empty text. When nulls is given, it receives one joined error
  // naming those columns, while the rows themselves are still returned. Unlike Each, a row that
  // fails to scan ends the whole call.
  Result<std::vector<std::map<std::string, std::string>>> QueryTextRows(const Context& ctx, const std::string& sql,
                                                                        Error* nulls) override {
    Result<std::unique_ptr<sqldb::Rows>> rows = db_->Query(ctx, sql);
    if (!rows.ok()) return rows.error();
    std::vector<std::map<std::string, std::string>> out;
    std::vector<sqldb::Value> row;
    std::vector<Error> null_errs;
    const std::vector<sqldb::ColumnType>& cols = (*rows)->ColumnTypes();
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      std::map<std::string, std::string>& m = out.emplace_back();
      for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
        if (std::holds_alternative<std::monostate>(row[i])) {
          if (nulls != nullptr) null_errs.push_back(Errorf("column \"{}\": NULL value", cols[i].name));
          continue;
        }
        m[cols[i].name] = sqldb::detail::ValueText(row[i]);
      }
    }
    // Next returns false both at the normal end and after a failure, so Err has to be asked before
    // the rows count as complete.
    Error err = (*rows)->Err();
    (void)(*rows)->Close();
    if (err) return err;
    if (nulls != nullptr) *nulls = Join(null_errs);
    return out;
  }

  // The pointer is borrowed: it stays valid only while this client or another holder keeps the
  // pool alive.
  sqldb::DB* Database() override { return db_.get(); }

  // Runs sql; each row goes to fn, whose errors are collected. The error
  // that ends the rows early is added when with_end_error.
  // A failure of the statement itself is wrapped as "<what>: %w" when what
  // is given.
  template <class Fn>
  Error Each(const Context& ctx, const std::string& sql, Fn fn, bool with_end_error = true,
             std::string_view what = {}) {
    // A failed statement returns here before fn has run, so the caller's output is untouched in
    // that case.
    Result<std::unique_ptr<sqldb::Rows>> rows = db_->Query(ctx, sql);
    if (!rows.ok()) return what.empty() ? rows.error() : Errorf("{}: {}", what, rows.error());
    std::vector<Error> errs;
    std::vector<sqldb::Value> row;
    while ((*rows)->Next()) {
      // A bad row is recorded and skipped while later rows are still read. A caller can therefore
      // receive an error together with usable partial results.
      if (Error err = (*rows)->Scan(row)) {
        errs.push_back(std::move(err));
        continue;
      }
      if (Error err = fn(row)) errs.push_back(std::move(err));
    }
    if (Error err = (*rows)->Err(); err && with_end_error) errs.push_back(std::move(err));
    (void)(*rows)->Close();
    return Join(errs);
  }

  // Asks the server on every call; nothing is cached, so a method that depends on the version
  // costs one extra statement.
  Result<int> MajorVersion(const Context& ctx) {
    Result<std::string> v = GetVersion(ctx);
    if (!v.ok()) return v.error();
    return ParseMajorVersion(*v);
  }

  // Fills one entry per database name; if a name comes twice, the later row wins. An empty dbs
  // list means no filter, so the query's full result is used.
  Error GetDatabaseStats(const Context& ctx, const std::vector<std::string>& dbs,
                         std::map<std::string, DatabaseStats>& out) override {
    return Each(ctx, FilterQueryByDatabases(kDatabaseStatsQuery, dbs, false), [&](const auto& row) -> Error {
      std::string name;
      DatabaseStats s;
      if (Error err = ReadRow(row, {&name, &s.transaction_committed, &s.transaction_rollback, &s.deadlocks,
                                    &s.temp_files, &s.temp_io, &s.tup_updated, &s.tup_returned, &s.tup_fetched,
                                    &s.tup_inserted, &s.tup_deleted, &s.blks_hit, &s.blks_read})) {
        return err;
      }
      // A row without a database name has no key to be stored under and is dropped quietly. A NULL
      // name differs: ReadRow has already failed on it.
      if (!name.empty()) out[name] = s;
      return {};
    });
  }

  Error GetExecutionTimeStats(const Context& ctx, const std::vector<std::string>& dbs,
                              std::map<std::string, double>& out) override {
    // The true asks the filter to append GROUP BY after the name condition, so the query constant
    // must not bring its own grouping or closing semicolon.
    return Each(ctx, FilterQueryByDatabases(kExecutionTimeQuery, dbs, true), [&](const auto& row) -> Error {
      std::string name;
      double secs = 0;
      if (Error err = ReadRow(row, {&name, &secs})) return err;
      if (!name.empty()) out[name] = secs;
      return {};
    });
  }

  Error GetDatabaseConflicts(const Context& ctx, const std::vector<std::string>& dbs,
                             std::map<std::string, DatabaseConflictStats>& out) override {
    return Each(ctx, FilterQueryByDatabases(kConflictsQuery, dbs, false), [&](const auto& row) -> Error {
      std::string name;
      DatabaseConflictStats s;
      if (Error err = ReadRow(row, {&name, &s.confl_tablespace, &s.confl_lock, &s.confl_snapshot, &s.confl_bufferpin,
                                    &s.confl_deadlock})) {
        return err;
      }
      if (!name.empty()) out[name] = s;
      return {};
    });
  }

  Error GetBackends(const Context& ctx, const std::vector<std::string>& dbs,
                    std::map<std::string, int64_t>& out) override {
    return NameCounts(ctx, FilterQueryByDatabases(kBackendsQuery, dbs, true), out);
  }

  Error GetDatabaseSize(const Context& ctx, const std::vector<std::string>& dbs,
                        std::map<std::string, int64_t>& out) override {
    return NameCounts(ctx, FilterQueryByDatabases(kDatabaseSizeQuery, dbs, false), out);
  }

  // Shared reader for queries that return a name and a number. The false passed to Each keeps an
  // early end of the rows out of the returned error, so out then holds the rows read up to that
  // point.
  Error NameCounts(const Context& ctx, const std::string& sql, std::map<std::string, int64_t>& out) {
    return Each(
        ctx, sql,
        [&](const auto& row) -> Error {
          std::string name;
          int64_t n = 0;
          if (Error err = ReadRow(row, {&name, &n})) return err;
          if (!name.empty()) out[name] = n;
          return {};
        },
        false);
  }

  // The db argument only labels the records and starts their keys; the query runs on whatever
  // database this client is connected to. Pass the same name the client was opened with, or the
  // rows are filed under the wrong database.
  Error GetDatabaseTableMetrics(const Context& ctx, const std::string& db,
                                std::map<TableKey, TableStats>& out) override {
    return Each(
        ctx, kTableMetricsQuery,
        [&](const auto& row) -> Error {
          TableStats s;
          s.database = db;
          if (Error err = ReadRow(row, {&s.schema, &s.table, &s.live, &s.dead, &s.inserts, &s.upd, &s.del, &s.hot_upd,
                                        &s.seq_scans, &s.size, &s.vacuum_count})) {
            return err;
          }
          // The key has the form database|schema|table. std::move is only a cast, so the key is
          // still built from intact strings before the assignment moves the record.
          out[db + "|" + s.schema + "|" + s.table] = std::move(s);
          return {};
        },
        false);
  }

  Error GetBlocksReadByTable(const Context& ctx, const std::string& db,
                             std::map<TableKey, TableIOStats>& out) override {
    return Each(
        ctx, kBlocksReadQuery,
        [&](const auto& row) -> Error {
          TableIOStats s;
          s.database = db;
          if (Error err = ReadRow(row, {&s.schema, &s.table, &s.heap_read, &s.heap_hit, &s.idx_read, &s.idx_hit,
                                        &s.toast_read, &s.toast_hit, &s.tidx_read, &s.tidx_hit})) {
            return err;
          }
          out[db + "|" + s.schema + "|" + s.table] = std::move(s);
          return {};
        },
        false);
  }

  // The query text depends on the server version: 13 and below use one statement, 14 and up the
  // other.
  Result<int64_t> GetTableCount(const Context& ctx) override {
    Result<int> major = MajorVersion(ctx);
    if (!major.ok()) return major.error();
    return SingleInt(ctx, *major < 14 ? kTableCountQuery13 : kTableCountQuery14);
  }

  // Takes the first column of the first row. Later rows are still read but ignored.
  Result<int64_t> SingleInt(const Context& ctx, const std::string& sql) {
    int64_t n = 0;
    // Tells an empty result from a real value of 0, which n alone could not do.
    bool got = false;
    Error err = Each(ctx, sql, [&](const auto& row) -> Error {
      if (got) return {};
      got = true;
      return ReadRow(row, {&n});
    });
    if (err) return err;
    if (!got) return Error::New("sql: no rows in result set");
    return n;
  }

  Error GetIndexStats(const Context& ctx, const std::string& db, std::map<TableKey, IndexStat>& out) override {
    return Each(
        ctx, kIndexStatsQuery,
        [&](const auto& row) -> Error {
          IndexStat s;
          s.database = db;
          if (Error err = ReadRow(row, {&s.schema, &s.table, &s.index, &s.size, &s.scans})) return err;
          // The index name is a fourth part of the key, so several indexes on one table stay
          // separate entries.
          out[db + "|" + s.schema + "|" + s.table + "|" + s.index] = std::move(s);
          return {};
        },
        false);
  }

  Error GetFunctionStats(const Context& ctx, const std::string& db, std::map<TableKey, FunctionStat>& out) override {
    return Each(
        ctx, kFunctionStatsQuery,
        [&](const auto& row) -> Error {
          FunctionStat s;
          s.database = db;
          if (Error err = ReadRow(row, {&s.schema, &s.function, &s.calls})) return err;
          // Rows that agree in schema and function name share a key, and the last one read is
          // kept.
          out[db + "|" + s.schema + "|" + s.function] = std::move(s);
          return {};
        },
        false);
  }

  // Appends to out, so results from both lock queries can be gathered in one vector. The prefix
  // text is put only on a failure of the statement itself, not on errors from single rows.
  Error QueryLocks(const Context& ctx, const char* sql, std::vector<DatabaseLocks>& out) {
    return Each(
        ctx, sql,
        [&](const auto& row) -> Error {
          DatabaseLocks l;
          if (Error e = ReadRow(row, {&l.relation, &l.mode, &l.lock_type, &l.locks})) return e;
          out.push_back(std::move(l));
          return {};
        },
        false, "unable to query pg_locks");
  }
  Error GetDatabaseLocks(const Context& ctx, std::vector<DatabaseLocks>& out) override {
    return QueryLocks(ctx, kDatabaseLocksQuery, out);
  }
  Error GetServerScopedLocks(const Context& ctx, std::vector<DatabaseLocks>& out) override {
    return QueryLocks(ctx, kServerScopedLocksQuery, out);
  }

  Error GetVectorSearchStats(const Context& ctx, std::vector<VectorSearchStat>& out) override {
    return Each(ctx, kVectorSearchQuery, [&](const auto& row) -> Error {
      VectorSearchStat s;
      double ms = 0;
      if (Error err = ReadRow(row, {&s.distance_function, &s.calls, &ms, &s.rows_returned})) return err;
      // The column value is divided by 1000 before it is stored, so 1500 becomes 1.5.
      s.total_exec_time = ms / 1000;
      out.push_back(std::move(s));
      return {};
    });
  }

  Error GetVectorInsertStats(const Context& ctx, std::vector<VectorInsertStat>& out) override {
    return Each(ctx, kVectorInsertQuery, [&](const auto& row) -> Error {
      VectorInsertStat s;
      double ms = 0;
      if (Error err = ReadRow(row, {&s.rows, &ms})) return err;
      s.total_exec_time = ms / 1000;
      out.push_back(s);
      return {};
    });
  }

  // Reads one row in one of two layouts chosen by the server's major version.
  Result<BgStat> GetBGWriterStats(const Context& ctx) override {
    Result<int> major = MajorVersion(ctx);
    if (!major.ok()) return major.error();
    BgStat s;
    bool got = false;
    // One flag picks both the query and the target list, which must stay in step: the two layouts
    // differ in length and in the position of buffer_checkpoints.
    const bool v17 = *major >= 17;
    Error err = Each(ctx, v17 ? kBgWriterQuery17 : kBgWriterQuery, [&](const auto& row) -> Error {
      if (got) return {};
      got = true;
      if (v17) {
        // The layout for 17 and later has eight columns and supplies neither of these two
        // counters. The -1 keeps them apart from a real count of 0.
        s.buffer_backend_writes = -1;
        s.buffer_fsync_writes = -1;
        return ReadRow(row,
                       {&s.checkpoints_req, &s.checkpoints_scheduled, &s.checkpoint_write_time, &s.checkpoint_sync_time,
                        &s.buffer_checkpoints, &s.bg_writes, &s.buffers_allocated, &s.max_written});
      }
      return ReadRow(row, {&s.checkpoints_req, &s.checkpoints_scheduled, &s.checkpoint_write_time,
                           &s.checkpoint_sync_time, &s.bg_writes, &s.buffer_backend_writes, &s.buffer_fsync_writes,
                           &s.buffer_checkpoints, &s.buffers_allocated, &s.max_written});
    });
    if (err) return err;
    if (!got) return Error::New("sql: no rows in result set");
    return s;
  }

  Result<int64_t> GetMaxConnections(const Context& ctx) override { return SingleInt(ctx, "SHOW max_connections;"); }

  Error GetReplicationStats(const Context& ctx, std::vector<ReplicationStats>& out) override {
    // Read once and reused for each row, so the query and the lag fields it fills cannot disagree
    // if the gate changes during the call. Precise mode fills write_lag, flush_lag and replay_lag;
    // the other mode fills the fields ending in _int.
    const bool precise = metadata::PreciseLagMetricsGate().IsEnabled();
    return Each(
        ctx, precise ? kReplicationQuery : kDeprecatedReplicationQuery,
        [&](const auto& row) -> Error {
          ReplicationStats s;
          Error err = precise
                          ? ReadRow(row, {&s.client_addr, &s.pending_bytes, &s.write_lag, &s.flush_lag, &s.replay_lag})
                          : ReadRow(row, {&s.client_addr, &s.pending_bytes, &s.write_lag_int, &s.flush_lag_int,
                                          &s.replay_lag_int});
          if (err) return err;
          out.push_back(std::move(s));
          return {};
        },
        false, "unable to query pg_stat_replication");
  }

  // Expects the last archive time first and the current time second, both as timestamps; text or
  // NULL in either place is an error.
  Result<int64_t> GetLatestWalAgeSeconds(const Context& ctx) override {
    sqldb::Timestamp last, now;
    bool got = false;
    Error err = Each(ctx, kWalAgeQuery, [&](const auto& row) -> Error {
      if (got) return {};
      got = true;
      if (row.size() < 2) return Error::New("expected 2 columns");
      const auto* a = std::get_if<sqldb::Timestamp>(&row[0]);
      const auto* b = std::get_if<sqldb::Timestamp>(&row[1]);
      if (a == nullptr || b == nullptr) return Error::New("expected two timestamps");
      last = *a;
      now = *b;
      return {};
    });
    if (err) return err;
    if (!got) return Error::New("sql: no rows in result set");
    // Equal timestamps are taken as the sign that nothing has been archived, so an age of exactly
    // zero is reported as this error.
    if (last.unix_nanos == now.unix_nanos) return ErrNoLastArchive();
    // Nanoseconds to whole seconds by integer division, which drops the fraction: 2900000000 gives
    // 2.
    return (now.unix_nanos - last.unix_nanos) / 1000000000;
  }

  // A partial list is not returned: one unreadable name fails the call.
  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    std::vector<std::string> names;
    Error first;
    Error err = Each(ctx, kListDatabasesQuery, [&](const auto& row) -> Error {
      // Each goes on after an error, so the remaining rows are skipped here. Keeping the first
      // error also lets it be returned as it was, not joined with others.
      if (first) return {};
      std::string n;
      if (Error e = ReadRow(row, {&n})) {
        first = e;
        return e;
      }
      names.push_back(std::move(n));
      return {};
    });
    if (first) return first;
    if (err) return err;
    return names;
  }

  // Returns the first word of the server's answer, so "16.3 (Debian 16.3-1)" becomes "16.3".
  // ParseMajorVersion relies on this, as it accepts only digits before the first dot.
  Result<std::string> GetVersion(const Context& ctx) override {
    std::string text;
    bool got = false;
    Error err = Each(ctx, "SHOW server_version;", [&](const auto& row) -> Error {
      if (got) return {};
      got = true;
      return ReadRow(row, {&text});
    });
    if (err) return err;
    const size_t b = text.find_first_not_of(" \t\n\r\v\f");
    if (!got || b == std::string::npos) return Error::New("empty server version");
    const size_t e = text.find_first_of(" \t\n\r\v\f", b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
  }

 private:
  std::shared_ptr<sqldb::DB> db_;
  bool owns_;
};

}  // namespace

const Error& ErrNoLastArchive() {
  static const Error e = Error::New("no last archive found, not able to calculate oldest WAL age");
  return e;
}

// Wraps a value for a key=value connection string, putting a backslash before quotes and
// backslashes: it's becomes 'it\'s'. Without this, a space or quote in a password would end the
// value early and the rest would be read as further settings.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Plain insecure wins over the other settings and drops the certificate files. Otherwise the
// connection is encrypted, and the server's certificate and host name are checked unless
// insecure_skip_verify is set.
std::string SslConnectionString(const configtls::ClientConfig& tls) {
  if (tls.insecure) return "sslmode='disable'";
  std::string out = tls.insecure_skip_verify ? "sslmode='require'" : "sslmode='verify-full'";
  if (!tls.config.ca_file.empty()) out += " sslrootcert=" + QuoteConnValue(tls.config.ca_file);
  if (!tls.config.key_file.empty()) out += " sslkey=" + QuoteConnValue(tls.config.key_file);
  if (!tls.config.cert_file.empty()) out += " sslcert=" + QuoteConnValue(tls.config.cert_file);
  return out;
}

Result<std::string> ConnectionString(const Context& ctx, const ConnectionConfig& cfg) {
  std::string host, port;
  if (Error err = SplitHostPort(cfg.endpoint, host, port)) return err;
  // A host that starts with a slash is read as a socket directory, so "tmp" becomes "/tmp".
  if (cfg.transport == "unix") host = "/" + host;
  std::string user = cfg.username;
  std::string password = cfg.password;
  if (cfg.credential_provider != nullptr) {
    Result<dbauth::Credential> cred = cfg.credential_provider->GetCredential(
        ctx, dbauth::Request{.endpoint = cfg.endpoint, .username = cfg.username});
    if (!cred.ok()) return Errorf("resolve credential: {}", cred.error());
    // The provider's secret replaces the configured password, while the user name changes only if
    // the provider supplies one.
    if (cred->username) user = *cred->username;
    password = cred->secret;
  }
  const std::string db = cfg.database.empty() ? "postgres" : cfg.database;
  return "port=" + QuoteConnValue(port) + " host=" + QuoteConnValue(host) + " user=" + QuoteConnValue(user) +
         " password=" + QuoteConnValue(password) + " dbname=" + QuoteConnValue(db) + " " + SslConnectionString(cfg.tls);
}

// Builds the inside of an IN list from SQL string literals. A quote is doubled, so a'b becomes
// 'a''b'.
std::string QuoteDatabaseList(const std::vector<std::string>& dbs) {
  std::string out;
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (i > 0) out += ",";
    const std::string& n = dbs[i];
    // A name with a backslash is written in the E'' form with each backslash doubled, which reads
    // the same whatever standard_conforming_strings is set to. The space before E keeps it from
    // joining onto a preceding word.
    const bool backslash = n.find('\\') != std::string::npos;
    std::string lit;
    for (char c : n) {
      if (c == '\'') lit += '\'';
      if (c == '\\' && backslash) lit += '\\';
      lit += c;
    }
    out += backslash ? " E'" + lit + "'" : "'" + lit + "'";
  }
  return out;
}

// Finishes a query that must arrive without GROUP BY and semicolon. With names a and b, a query
// that already has a condition gains " AND datname IN ('a','b');".
std::string FilterQueryByDatabases(std::string query, const std::vector<std::string>& dbs, bool group) {
  if (!dbs.empty()) {
    // The search is case-sensitive and covers the whole text, so query constants need to write
    // WHERE in capitals.
    query += query.find("WHERE") != std::string::npos ? " AND" : " WHERE";
    query += " datname IN (" + QuoteDatabaseList(dbs) + ")";
  }
  if (group) query += " GROUP BY datname";
  query += ";";
  return query;
}

// "16.3" gives 16 and "9.6.24" gives 9. Text without a dot is an error, as is anything but a
// number before it.
Result<int> ParseMajorVersion(std::string_view version) {
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return Errorf("unexpected version string: {}", version);
  const std::string_view first = version.substr(0, dot);
  int major = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), major);
  if (ec != std::errc() || p != first.data() + first.size()) {
    return Errorf("invalid major version {} in {}", Quote(first), Quote(version));
  }
  return major;
}

namespace {

// Without a provider the connection string is built once, so a bad endpoint shows up here. With
// one, the string is built inside the hook for each new connection, which lets changed credentials
// take effect in a running pool.
Result<std::shared_ptr<sqldb::DB>> OpenDB(const Context& ctx, const ConnectionConfig& base,
                                          const std::string& database) {
  // An empty database name keeps the one in base; if that is empty too, ConnectionString falls
  // back to postgres.
  ConnectionConfig cfg = base;
  if (!database.empty()) cfg.database = database;
  if (cfg.credential_provider != nullptr) {
    // The provider is asked again for every new connection.
    Result<std::unique_ptr<sqldb::DB>> db = sqldb::OpenWithConnectHook(
        "postgres", [cfg](const Context& c) { return ConnectionString(c, cfg); });
    if (!db.ok()) return db.error();
    return std::shared_ptr<sqldb::DB>(std::move(*db));
  }
  Result<std::string> conn = ConnectionString(ctx, cfg);
  if (!conn.ok()) return conn.error();
  Result<std::unique_ptr<sqldb::DB>> db = sqldb::Open("postgres", *conn);
  if (!db.ok()) return db.error();
  return std::shared_ptr<sqldb::DB>(std::move(*db));
}

// A pool on the database whose connections count against the receiver's
// bound.
Result<std::shared_ptr<sqldb::DB>> GetDB(const Context& ctx, const ConnectionConfig& base, const std::string& database,
                                         const std::shared_ptr<sqldb::ConnLimit>& limit) {
  Result<std::shared_ptr<sqldb::DB>> db = OpenDB(ctx, base, database);
  if (db.ok()) (*db)->ShareLimit(limit);
  return db;
}

// Opens a new pool on each request and gives it to the client, so the caller has to close every
// client it gets.
class DefaultClientFactory : public ClientFactory {
 public:
  DefaultClientFactory(ConnectionConfig base, std::shared_ptr<sqldb::ConnLimit> limit)
      : base_(std::move(base)), limit_(std::move(limit)) {}
  Error Close() override { return {}; }
  Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const std::string& database) override {
    // Only the copy is made under the lock. Opening may be slow, and this way it does not hold up
    // other callers or SetCredentialProvider.
    ConnectionConfig base;
    {
      std::lock_guard lock(mu_);
      base = base_;
    }
    Result<std::shared_ptr<sqldb::DB>> db = GetDB(ctx, base, database, limit_);
    if (!db.ok()) return db.error();
    return NewSqlClient(std::move(*db), true);
  }
  void SetCredentialProvider(std::shared_ptr<dbauth::Provider> p) override {
    std::lock_guard lock(mu_);
    base_.credential_provider = std::move(p);
  }

 private:
  std::mutex mu_;
  ConnectionConfig base_;
  std::shared_ptr<sqldb::ConnLimit> limit_;
};

// Keeps one pool per requested database name and lends it to any number of clients.
class PoolClientFactory : public ClientFactory {
 public:
  PoolClientFactory(ConnectionConfig base, ConnectionPool pool, std::shared_ptr<sqldb::ConnLimit> limit)
      : base_(std::move(base)), pool_cfg_(pool), limit_(std::move(limit)) {}

  Error Close() override {
    std::lock_guard lock(mu_);
    // A second Close after a successful one does nothing. If a pool failed to close, closed_ stays
    // false and a later call goes through the pools again.
    if (closed_) return {};
    std::vector<Error> errs;
    for (auto& [name, db] : pools_) {
      if (Error err = db->Close()) errs.push_back(std::move(err));
    }
    if (errs.empty()) closed_ = true;
    return Join(errs);
  }

  Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const std::string& database) override {
    // Held across lookup and opening, so two callers asking for the same new database cannot both
    // open a pool for it.
    std::lock_guard lock(mu_);
    auto it = pools_.find(database);
    if (it == pools_.end()) {
      Result<std::shared_ptr<sqldb::DB>> db = GetDB(ctx, base_, database, limit_);
      // Nothing is stored on failure, so the next request for this database tries again.
      if (!db.ok()) return db.error();
      SetPoolSettings(**db);
      it = pools_.emplace(database, std::move(*db)).first;
    }
    return NewSqlClient(it->second, false);
  }

  void SetCredentialProvider(std::shared_ptr<dbauth::Provider> p) override {
    std::lock_guard lock(mu_);
    // Affects only pools opened from now on; existing ones hold their own copy of the settings.
    base_.credential_provider = std::move(p);
  }

 private:
  // Settings left unset keep the pool's own defaults. The test is for presence, not value, so a
  // configured 0 is still applied.
  void SetPoolSettings(sqldb::DB& db) const {
    if (pool_cfg_.max_idle_time) db.SetConnMaxIdleTime(*pool_cfg_.max_idle_time);
    if (pool_cfg_.max_lifetime) db.SetConnMaxLifetime(*pool_cfg_.max_lifetime);
    if (pool_cfg_.max_idle) db.SetMaxIdleConns(*pool_cfg_.max_idle);
    if (pool_cfg_.max_open) db.SetMaxOpenConns(*pool_cfg_.max_open);
  }

  // Guards base_, pools_ and closed_; the pool settings and the limit are not changed after
  // construction.
  std::mutex mu_;
  ConnectionConfig base_;
  ConnectionPool pool_cfg_;
  std::shared_ptr<sqldb::ConnLimit> limit_;
  std::map<std::string, std::shared_ptr<sqldb::DB>> pools_;
  bool closed_ = false;
};

}  // namespace

// The gate is read once, so a factory keeps its pooling mode for life. The provider starts as
// null, which means the configured password is used until SetCredentialProvider is called.
std::shared_ptr<ClientFactory> NewClientFactory(const Config& cfg) {
  ConnectionConfig base{.username = cfg.username,
                        .password = static_cast<std::string>(cfg.password),
                        .database = "",
                        .endpoint = cfg.addr.endpoint,
                        .transport = cfg.addr.transport.String(),
                        .tls = cfg.tls,
                        .credential_provider = nullptr};
  // Created once per factory and handed to each pool it opens, so the bound covers all databases
  // together and not each one separately.
  auto limit = std::make_shared<sqldb::ConnLimit>(cfg.connection_pool.max_open_total);
  if (metadata::ConnectionPoolGate().IsEnabled()) {
    return std::make_shared<PoolClientFactory>(std::move(base), cfg.connection_pool, std::move(limit));
  }
  return std::make_shared<DefaultClientFactory>(std::move(base), std::move(limit));
}

// Pass true only when nothing else will close the pool; with false, the caller must see to its
// closing.
std::shared_ptr<Client> NewSqlClient(std::shared_ptr<sqldb::DB> db, bool owns_pool) {
  return std::make_shared<SqlClient>(std::move(db), owns_pool);
}

}  // namespace quarnel::postgresqlreceiver
