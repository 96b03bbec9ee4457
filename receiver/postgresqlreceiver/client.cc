#include "receiver/postgresqlreceiver/client.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "internal/sqldb/driver.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/postgresqlreceiver/internal/metadata/metadata.h"

namespace quarnel::postgresqlreceiver {

namespace {

constexpr const char* kDatabaseStatsQuery =
    "SELECT datname, xact_commit, xact_rollback, deadlocks, temp_files, temp_bytes, tup_updated, tup_returned, "
    "tup_fetched, tup_inserted, tup_deleted, blks_hit, blks_read FROM pg_stat_database";
constexpr const char* kExecutionTimeQuery =
    "SELECT pd.datname AS datname, SUM(pss.total_exec_time) / 1000.0 AS execution_time_seconds FROM "
    "pg_stat_statements pss JOIN pg_database pd ON pss.dbid = pd.oid";
constexpr const char* kConflictsQuery =
    "SELECT datname, confl_tablespace, confl_lock, confl_snapshot, confl_bufferpin, confl_deadlock FROM "
    "pg_stat_database_conflicts";
constexpr const char* kBackendsQuery = "SELECT datname, count(*) as count from pg_stat_activity";
constexpr const char* kDatabaseSizeQuery =
    "SELECT datname, pg_database_size(datname) FROM pg_catalog.pg_database WHERE datistemplate = false";
constexpr const char* kTableMetricsQuery =
    "SELECT\n    s.schemaname AS schema,\n    s.relname AS table,\n    s.n_live_tup AS live,\n    s.n_dead_tup AS "
    "dead,\n    s.n_tup_ins AS ins,\n    s.n_tup_upd AS upd,\n    s.n_tup_del AS del,\n    s.n_tup_hot_upd AS "
    "hot_upd,\n    s.seq_scan AS seq_scans,\n    pg_total_relation_size(s.relid) AS table_size,\n    "
    "s.vacuum_count\nFROM pg_stat_user_tables s\nLEFT JOIN (\n    SELECT DISTINCT relation\n    FROM pg_locks\n "
    "   WHERE locktype = 'relation'\n      AND mode = 'AccessExclusiveLock'\n      AND granted = true\n) l ON "
    "s.relid = l.relation\nWHERE l.relation IS NULL;";
constexpr const char* kBlocksReadQuery =
    "SELECT schemaname as schema, relname AS table,\n\tcoalesce(heap_blks_read, 0) AS heap_read,\n\t"
    "coalesce(heap_blks_hit, 0) AS heap_hit,\n\tcoalesce(idx_blks_read, 0) AS idx_read,\n\tcoalesce(idx_blks_hit, "
    "0) AS idx_hit,\n\tcoalesce(toast_blks_read, 0) AS toast_read,\n\tcoalesce(toast_blks_hit, 0) AS toast_hit,\n\t"
    "coalesce(tidx_blks_read, 0) AS tidx_read,\n\tcoalesce(tidx_blks_hit, 0) AS tidx_hit\n\tFROM "
    "pg_statio_user_tables;";
constexpr const char* kIndexStatsQuery =
    "SELECT schemaname, relname, indexrelname,\n\tpg_relation_size(indexrelid) AS index_size,\n\tidx_scan\n\tFROM "
    "pg_stat_user_indexes s\n\tLEFT JOIN (\n\t\tSELECT DISTINCT relation\n\t\tFROM pg_locks\n\t\tWHERE locktype = "
    "'relation'\n\t\t  AND mode = 'AccessExclusiveLock'\n\t\t  AND granted = true\n\t) l ON s.indexrelid = "
    "l.relation\n\tWHERE l.relation IS NULL;";
constexpr const char* kFunctionStatsQuery =
    "WITH overloaded_funcs AS (\n SELECT funcname\n   FROM pg_stat_user_functions s\n  GROUP BY s.funcname\n "
    "HAVING COUNT(*) > 1\n)\nSELECT s.schemaname,\n       CASE WHEN o.funcname IS NULL OR p.proargnames IS NULL "
    "THEN p.proname\n            ELSE p.proname || '_' || array_to_string(p.proargnames, '_')\n        END "
    "funcname,\n        s.calls\n  FROM pg_proc p\n  JOIN pg_stat_user_functions s\n    ON p.oid = s.funcid\n  "
    "LEFT JOIN overloaded_funcs o\n    ON o.funcname = s.funcname;";
constexpr const char* kDatabaseLocksQuery =
    "SELECT COALESCE(relname, '') AS relation, mode, locktype,COUNT(*)\n\tAS locks FROM pg_locks\n\tLEFT JOIN "
    "pg_class ON pg_locks.relation = pg_class.oid\n\tWHERE pg_locks.database = (SELECT oid FROM pg_database WHERE "
    "datname = current_database())\n\tGROUP BY relname, mode, locktype;";
constexpr const char* kServerScopedLocksQuery =
    "SELECT COALESCE(relname, '') AS relation, mode, locktype,COUNT(*)\n\tAS locks FROM pg_locks\n\tLEFT JOIN "
    "pg_class ON pg_locks.relation = pg_class.oid\n\tWHERE pg_locks.database IS NULL\n\tOR (pg_locks.database = 0 "
    "AND (pg_locks.relation IS NULL OR pg_class.relisshared))\n\tGROUP BY relname, mode, locktype;";
constexpr const char* kTableCountQuery13 =
    "SELECT count(*) FROM pg_class\nWHERE relkind IN ('r', 'm')\nAND relnamespace NOT IN (\n    SELECT oid FROM "
    "pg_namespace\n    WHERE nspname = 'pg_catalog' OR nspname = 'information_schema' OR nspname ~ '^pg_toast'\n);";
constexpr const char* kTableCountQuery14 =
    "SELECT count(*) FROM pg_class\nWHERE relkind IN ('r', 'm', 'p')\nAND relnamespace NOT IN (\n    SELECT oid FROM "
    "pg_namespace\n    WHERE nspname = 'pg_catalog' OR nspname = 'information_schema' OR nspname ~ '^pg_toast'\n);";
constexpr const char* kVectorSearchQuery =
    "-- Distance-function classification is purely text based; it cannot resolve which operator\n-- implementation "
    "a query actually invokes. The `(^|[^<])<->(?!>)` pattern excludes pg_trgm's\n-- word-similarity variants "
    "(<<->, <->>, <<->>), but pg_trgm also overloads the plain `<->`\n-- operator for text similarity. When both "
    "pg_trgm and pgvector are installed, a query such as\n-- `ORDER BY text_col <-> 'abc'` is indistinguishable "
    "from a pgvector L2 search and is counted as\n-- `l2`. This limitation is documented in the metric "
    "documentation.\nSELECT\n  CASE\n    WHEN query ~ '<=>'            OR query ~* '\\mcosine_distance\\M'  THEN "
    "'cosine'\n    WHEN query ~ '(^|[^<])<->(?!>)' OR query ~* '\\ml2_distance\\M'    THEN 'l2'\n    WHEN query ~ "
    "'<#>'            OR query ~* '\\minner_product\\M'    THEN 'inner_product'\n    WHEN query ~ '<\\+>' OR query "
    "~* '\\ml1_distance\\M'      THEN 'l1'\n    WHEN query ~ '<~>'  OR query ~* '\\mhamming_distance\\M' THEN "
    "'hamming'\n    WHEN query ~ '<%>'  OR query ~* '\\mjaccard_distance\\M' THEN 'jaccard'\n  END AS "
    "distance_function,\n  SUM(calls) AS calls,\n  SUM(total_exec_time) AS total_exec_time,\n  SUM(rows) AS "
    "rows_returned\nFROM\n  pg_stat_statements AS pg_stat_statements\n  LEFT JOIN pg_database ON "
    "pg_stat_statements.dbid = pg_database.oid\nWHERE\n  datname = current_database()\n  AND query != "
    "'<insufficient privilege>'\n  AND query NOT LIKE '/* tessark-ignore */%'\n  AND EXISTS (SELECT 1 FROM "
    "pg_extension WHERE extname = 'vector')\n  AND (\n    query ~ '<=>|<#>|<\\+>|<~>|<%>'\n    OR query ~ "
    "'(^|[^<])<->(?!>)'\n    OR query ~* '\\m(l2|cosine|l1|hamming|jaccard)_distance\\M|\\minner_product\\M'\n  "
    ")\nGROUP BY distance_function;\n";
constexpr const char* kVectorInsertQuery =
    "-- Performance note: the insert_statements CTE evaluates two regexp_match calls per row in\n-- "
    "pg_stat_statements. On instances with a very large statement cache (a high\n-- pg_stat_statements.max, e.g. "
    "tens of thousands of entries) this scan can become costly.\n-- It only runs when the opt-in vector insert "
    "metrics are enabled and pgvector is present;\n-- tune pg_stat_statements.max accordingly if the statement "
    "cache is unusually large.\nWITH vector_tables AS (\n    SELECT DISTINCT\n        n.nspname AS schema_name,\n "
    "       c.relname AS table_name\n    FROM pg_class c\n    JOIN pg_namespace n ON n.oid = c.relnamespace\n    "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped\n    JOIN pg_type t ON t.oid "
    "= a.atttypid\n    WHERE t.typname IN ('vector', 'halfvec', 'sparsevec')\n        AND c.relkind IN ('r', "
    "'p')\n),\ninsert_statements AS (\n    SELECT\n        pg_stat_statements.rows AS rows,\n        "
    "pg_stat_statements.total_exec_time AS total_exec_time,\n        CASE WHEN extracted.target[1] LIKE '\"%'\n    "
    "         THEN replace(extracted.target[1], '\"', '')\n             ELSE lower(extracted.target[1]) END AS "
    "part1,\n        CASE WHEN extracted.target[2] LIKE '\"%'\n             THEN replace(extracted.target[2], "
    "'\"', '')\n             ELSE lower(extracted.target[2]) END AS part2\n    FROM pg_stat_statements\n    JOIN "
    "pg_database ON pg_stat_statements.dbid = pg_database.oid\n    CROSS JOIN LATERAL (\n        SELECT COALESCE(\n "
    "           regexp_match(pg_stat_statements.query, "
    "'(?i)^\\s*INSERT\\s+INTO\\s+(?:ONLY\\s+)?(\"[^\"]+\"|[^\\s(.]+)(?:\\.(\"[^\"]+\"|[^\\s(.]+))?'),\n          "
    "  regexp_match(pg_stat_statements.query, "
    "'(?i)^\\s*COPY\\s+(\"[^\"]+\"|[^\\s(.]+)(?:\\.(\"[^\"]+\"|[^\\s(.]+))?(?:\\s*\\([^)]*\\))?\\s+FROM\\M')\n     "
    "   ) AS target\n    ) AS extracted\n    WHERE pg_database.datname = current_database()\n        AND "
    "pg_stat_statements.query != '<insufficient privilege>'\n        AND pg_stat_statements.query NOT LIKE '/* "
    "tessark-ignore */%'\n        AND EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'vector')\n        AND "
    "extracted.target IS NOT NULL\n)\nSELECT\n    COALESCE(SUM(insert_statements.rows), 0) AS rows,\n    "
    "COALESCE(SUM(insert_statements.total_exec_time), 0) AS total_exec_time\nFROM insert_statements\nWHERE EXISTS "
    "(\n    SELECT 1 FROM vector_tables\n    WHERE (insert_statements.part2 IS NOT NULL\n              AND "
    "vector_tables.schema_name = insert_statements.part1\n              AND vector_tables.table_name = "
    "insert_statements.part2)\n       OR (insert_statements.part2 IS NULL\n              AND "
    "vector_tables.table_name = insert_statements.part1)\n)\nHAVING COUNT(*) > 0;\n";
constexpr const char* kBgWriterQuery17 =
    "SELECT\n\t\tcp.num_requested AS checkpoint_req,\n\t\tcp.num_timed AS checkpoint_scheduled,\n\t\tcp.write_time "
    "AS checkpoint_duration_write,\n\t\tcp.sync_time AS checkpoint_duration_sync,\n\t\tcp.buffers_written AS "
    "buffers_checkpoints,\n\t\tbg.buffers_clean AS bg_writes,\n\t\tbg.buffers_alloc AS buffers_allocated,\n\t\t"
    "bg.maxwritten_clean AS maxwritten_count\n\t\tFROM pg_stat_bgwriter bg, pg_stat_checkpointer cp;";
constexpr const char* kBgWriterQuery =
    "SELECT\n\t\tcheckpoints_req AS checkpoint_req,\n\t\tcheckpoints_timed AS checkpoint_scheduled,\n\t\t"
    "checkpoint_write_time AS checkpoint_duration_write,\n\t\tcheckpoint_sync_time AS checkpoint_duration_sync,\n\t\t"
    "buffers_clean AS bg_writes,\n\t\tbuffers_backend AS backend_writes,\n\t\tbuffers_backend_fsync AS "
    "buffers_written_fsync,\n\t\tbuffers_checkpoint AS buffers_checkpoints,\n\t\tbuffers_alloc AS "
    "buffers_allocated,\n\t\tmaxwritten_clean AS maxwritten_count\n\t\tFROM pg_stat_bgwriter;";
constexpr const char* kReplicationQuery =
    "SELECT\n\tcoalesce(cast(client_addr as varchar), 'unix') AS client_addr,\n\tcoalesce(pg_wal_lsn_diff("
    "pg_current_wal_lsn(), replay_lsn), -1) AS replication_bytes_pending,\n\textract('epoch' from "
    "coalesce(write_lag, '-1 seconds'))::decimal AS write_lag_fractional,\n\textract('epoch' from "
    "coalesce(flush_lag, '-1 seconds'))::decimal AS flush_lag_fractional,\n\textract('epoch' from "
    "coalesce(replay_lag, '-1 seconds'))::decimal AS replay_lag_fractional\n\tFROM pg_stat_replication;\n\t";
constexpr const char* kDeprecatedReplicationQuery =
    "SELECT\n\tcoalesce(cast(client_addr as varchar), 'unix') AS client_addr,\n\tcoalesce(pg_wal_lsn_diff("
    "pg_current_wal_lsn(), replay_lsn), -1) AS replication_bytes_pending,\n\textract('epoch' from "
    "coalesce(write_lag, '-1 seconds'))::integer,\n\textract('epoch' from coalesce(flush_lag, '-1 "
    "seconds'))::integer,\n\textract('epoch' from coalesce(replay_lag, '-1 seconds'))::integer\n\tFROM "
    "pg_stat_replication;\n\t";
constexpr const char* kWalAgeQuery =
    "SELECT\n\tcoalesce(last_archived_time, CURRENT_TIMESTAMP) AS last_archived_wal,\n\tCURRENT_TIMESTAMP\n\tFROM "
    "pg_stat_archiver;\n\t";
constexpr const char* kListDatabasesQuery = "SELECT datname FROM pg_database\n\tWHERE datistemplate = false;";

const Error& NullValue() {
  static const Error e = Error::New("NULL value");
  return e;
}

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
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("cannot convert {} to a number", Quote(s));
  return {};
}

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
  if (!std::isfinite(d)) return Error::New("value is not a finite number");
  out = static_cast<int64_t>(d);
  return {};
}

// One row's columns, read in order into the targets.
using Target = std::variant<std::string*, int64_t*, double*>;

Error ReadRow(const std::vector<sqldb::Value>& row, std::initializer_list<Target> targets) {
  if (row.size() < targets.size()) return Errorf("expected {} columns, got {}", targets.size(), row.size());
  size_t i = 0;
  for (const Target& t : targets) {
    const sqldb::Value& v = row[i++];
    Error err;
    if (auto* const* s = std::get_if<std::string*>(&t)) err = ToText(v, **s);
    if (auto* const* n = std::get_if<int64_t*>(&t)) err = ToInt(v, **n);
    if (auto* const* d = std::get_if<double*>(&t)) err = ToDouble(v, **d);
    if (err) return err;
  }
  return {};
}

class SqlClient : public Client {
 public:
  SqlClient(std::shared_ptr<sqldb::DB> db, bool owns) : db_(std::move(db)), owns_(owns) {}

  Error Close() override { return owns_ ? db_->Close() : Error{}; }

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
    Error err = (*rows)->Err();
    (void)(*rows)->Close();
    if (err) return err;
    if (nulls != nullptr) *nulls = Join(null_errs);
    return out;
  }

  sqldb::DB* Database() override { return db_.get(); }

  // Runs sql; each row goes to fn, whose errors are collected. The error
  // that ends the rows early is added when with_end_error.
  // A failure of the statement itself is wrapped as "<what>: %w" when what
  // is given.
  template <class Fn>
  Error Each(const Context& ctx, const std::string& sql, Fn fn, bool with_end_error = true,
             std::string_view what = {}) {
    Result<std::unique_ptr<sqldb::Rows>> rows = db_->Query(ctx, sql);
    if (!rows.ok()) return what.empty() ? rows.error() : Errorf("{}: {}", what, rows.error());
    std::vector<Error> errs;
    std::vector<sqldb::Value> row;
    while ((*rows)->Next()) {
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

  Result<int> MajorVersion(const Context& ctx) {
    Result<std::string> v = GetVersion(ctx);
    if (!v.ok()) return v.error();
    return ParseMajorVersion(*v);
  }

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
      if (!name.empty()) out[name] = s;
      return {};
    });
  }

  Error GetExecutionTimeStats(const Context& ctx, const std::vector<std::string>& dbs,
                              std::map<std::string, double>& out) override {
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

  Result<int64_t> GetTableCount(const Context& ctx) override {
    Result<int> major = MajorVersion(ctx);
    if (!major.ok()) return major.error();
    return SingleInt(ctx, *major < 14 ? kTableCountQuery13 : kTableCountQuery14);
  }

  Result<int64_t> SingleInt(const Context& ctx, const std::string& sql) {
    int64_t n = 0;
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
          out[db + "|" + s.schema + "|" + s.function] = std::move(s);
          return {};
        },
        false);
  }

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

  Result<BgStat> GetBGWriterStats(const Context& ctx) override {
    Result<int> major = MajorVersion(ctx);
    if (!major.ok()) return major.error();
    BgStat s;
    bool got = false;
    const bool v17 = *major >= 17;
    Error err = Each(ctx, v17 ? kBgWriterQuery17 : kBgWriterQuery, [&](const auto& row) -> Error {
      if (got) return {};
      got = true;
      if (v17) {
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
    if (last.unix_nanos == now.unix_nanos) return ErrNoLastArchive();
    return (now.unix_nanos - last.unix_nanos) / 1000000000;
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    std::vector<std::string> names;
    Error first;
    Error err = Each(ctx, kListDatabasesQuery, [&](const auto& row) -> Error {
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

std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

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
  if (cfg.transport == "unix") host = "/" + host;
  std::string user = cfg.username;
  std::string password = cfg.password;
  if (cfg.credential_provider != nullptr) {
    Result<dbauth::Credential> cred = cfg.credential_provider->GetCredential(
        ctx, dbauth::Request{.endpoint = cfg.endpoint, .username = cfg.username});
    if (!cred.ok()) return Errorf("resolve credential: {}", cred.error());
    if (cred->username) user = *cred->username;
    password = cred->secret;
  }
  const std::string db = cfg.database.empty() ? "postgres" : cfg.database;
  return "port=" + QuoteConnValue(port) + " host=" + QuoteConnValue(host) + " user=" + QuoteConnValue(user) +
         " password=" + QuoteConnValue(password) + " dbname=" + QuoteConnValue(db) + " " + SslConnectionString(cfg.tls);
}

std::string QuoteDatabaseList(const std::vector<std::string>& dbs) {
  std::string out;
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (i > 0) out += ",";
    const std::string& n = dbs[i];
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

std::string FilterQueryByDatabases(std::string query, const std::vector<std::string>& dbs, bool group) {
  if (!dbs.empty()) {
    query += query.find("WHERE") != std::string::npos ? " AND" : " WHERE";
    query += " datname IN (" + QuoteDatabaseList(dbs) + ")";
  }
  if (group) query += " GROUP BY datname";
  query += ";";
  return query;
}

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

Result<std::shared_ptr<sqldb::DB>> GetDB(const Context& ctx, const ConnectionConfig& base,
                                         const std::string& database) {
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

class DefaultClientFactory : public ClientFactory {
 public:
  explicit DefaultClientFactory(ConnectionConfig base) : base_(std::move(base)) {}
  Error Close() override { return {}; }
  Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const std::string& database) override {
    ConnectionConfig base;
    {
      std::lock_guard lock(mu_);
      base = base_;
    }
    Result<std::shared_ptr<sqldb::DB>> db = GetDB(ctx, base, database);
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
};

class PoolClientFactory : public ClientFactory {
 public:
  PoolClientFactory(ConnectionConfig base, ConnectionPool pool) : base_(std::move(base)), pool_cfg_(pool) {}

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    std::vector<Error> errs;
    for (auto& [name, db] : pools_) {
      if (Error err = db->Close()) errs.push_back(std::move(err));
    }
    if (errs.empty()) closed_ = true;
    return Join(errs);
  }

  Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const std::string& database) override {
    std::lock_guard lock(mu_);
    auto it = pools_.find(database);
    if (it == pools_.end()) {
      Result<std::shared_ptr<sqldb::DB>> db = GetDB(ctx, base_, database);
      if (!db.ok()) return db.error();
      SetPoolSettings(**db);
      it = pools_.emplace(database, std::move(*db)).first;
    }
    return NewSqlClient(it->second, false);
  }

  void SetCredentialProvider(std::shared_ptr<dbauth::Provider> p) override {
    std::lock_guard lock(mu_);
    base_.credential_provider = std::move(p);
  }

 private:
  void SetPoolSettings(sqldb::DB& db) const {
    if (pool_cfg_.max_idle_time) db.SetConnMaxIdleTime(*pool_cfg_.max_idle_time);
    if (pool_cfg_.max_lifetime) db.SetConnMaxLifetime(*pool_cfg_.max_lifetime);
    if (pool_cfg_.max_idle) db.SetMaxIdleConns(*pool_cfg_.max_idle);
    if (pool_cfg_.max_open) db.SetMaxOpenConns(*pool_cfg_.max_open);
  }

  std::mutex mu_;
  ConnectionConfig base_;
  ConnectionPool pool_cfg_;
  std::map<std::string, std::shared_ptr<sqldb::DB>> pools_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ClientFactory> NewClientFactory(const Config& cfg) {
  ConnectionConfig base{.username = cfg.username,
                        .password = static_cast<std::string>(cfg.password),
                        .database = "",
                        .endpoint = cfg.addr.endpoint,
                        .transport = cfg.addr.transport.String(),
                        .tls = cfg.tls,
                        .credential_provider = nullptr};
  if (metadata::ConnectionPoolGate().IsEnabled()) {
    return std::make_shared<PoolClientFactory>(std::move(base), cfg.connection_pool);
  }
  return std::make_shared<DefaultClientFactory>(std::move(base));
}

std::shared_ptr<Client> NewSqlClient(std::shared_ptr<sqldb::DB> db, bool owns_pool) {
  return std::make_shared<SqlClient>(std::move(db), owns_pool);
}

}  // namespace quarnel::postgresqlreceiver
