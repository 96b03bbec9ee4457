// The statements the receiver sends, as it sends them (a database filter is
// appended to some at run time); read by its client and its benchmark.
#pragma once

namespace quarnel::postgresqlreceiver {

// No semicolon ends the text, so a WHERE clause on datname can follow; a semicolon here would cut
// it off.
inline constexpr const char* kDatabaseStatsQuery =
    "SELECT datname, xact_commit, xact_rollback, deadlocks, temp_files, temp_bytes, tup_updated, tup_returned, "
    "tup_fetched, tup_inserted, tup_deleted, blks_hit, blks_read FROM pg_stat_database";
// pg_stat_statements counts in milliseconds, hence the division: 2500 ms becomes 2.5 s. SUM stands
// beside a bare pd.datname, so the server accepts this only with a GROUP BY on that column
// appended.
inline constexpr const char* kExecutionTimeQuery =
    "SELECT pd.datname AS datname, SUM(pss.total_exec_time) / 1000.0 AS execution_time_seconds FROM "
    "pg_stat_statements pss JOIN pg_database pd ON pss.dbid = pd.oid";
// Counts queries cancelled on a standby because they stood in the way of WAL replay, by cause; on
// a primary the counters stay 0.
inline constexpr const char* kConflictsQuery =
    "SELECT datname, confl_tablespace, confl_lock, confl_snapshot, confl_bufferpin, confl_deadlock FROM "
    "pg_stat_database_conflicts";
// Needs a GROUP BY datname appended before it can run. Server processes tied to no database come
// under a NULL datname.
inline constexpr const char* kBackendsQuery = "SELECT datname, count(*) as count from pg_stat_activity";
// The WHERE clause is already there, so an appended filter has to begin with AND.
inline constexpr const char* kDatabaseSizeQuery =
    "SELECT datname, pg_database_size(datname) FROM pg_catalog.pg_database WHERE datistemplate = false";
// pg_total_relation_size takes a lock that conflicts with AccessExclusiveLock, so asking about a
// table under VACUUM FULL would hang until that finished. The join on pg_locks finds such tables
// and WHERE l.relation IS NULL removes them: they are missing from the result while the lock is
// held. A request still waiting for the lock excludes nothing.
inline constexpr const char* kTableMetricsQuery =
    "SELECT\n    s.schemaname AS schema,\n    s.relname AS table,\n    s.n_live_tup AS live,\n    s.n_dead_tup AS "
    "dead,\n    s.n_tup_ins AS ins,\n    s.n_tup_upd AS upd,\n    s.n_tup_del AS del,\n    s.n_tup_hot_upd AS "
    "hot_upd,\n    s.seq_scan AS seq_scans,\n    pg_total_relation_size(s.relid) AS table_size,\n    "
    "s.vacuum_count\nFROM pg_stat_user_tables s\nLEFT JOIN (\n    SELECT DISTINCT relation\n    FROM pg_locks\n "
    "   WHERE locktype = 'relation'\n      AND mode = 'AccessExclusiveLock'\n      AND granted = true\n) l ON "
    "s.relid = l.relation\nWHERE l.relation IS NULL;";
// A table without indexes or without a TOAST table has NULL in the matching columns; coalesce
// makes these 0, so the reader gets plain numbers.
inline constexpr const char* kBlocksReadQuery =
    "SELECT schemaname as schema, relname AS table,\n\tcoalesce(heap_blks_read, 0) AS heap_read,\n\t"
    "coalesce(heap_blks_hit, 0) AS heap_hit,\n\tcoalesce(idx_blks_read, 0) AS idx_read,\n\tcoalesce(idx_blks_hit, "
    "0) AS idx_hit,\n\tcoalesce(toast_blks_read, 0) AS toast_read,\n\tcoalesce(toast_blks_hit, 0) AS toast_hit,\n\t"
    "coalesce(tidx_blks_read, 0) AS tidx_read,\n\tcoalesce(tidx_blks_hit, 0) AS tidx_hit\n\tFROM "
    "pg_statio_user_tables;";
// The lock filter matches the index's own id, since pg_relation_size opens the index: one being
// rebuilt by REINDEX is skipped instead of blocking the query.
inline constexpr const char* kIndexStatsQuery =
    "SELECT schemaname, relname, indexrelname,\n\tpg_relation_size(indexrelid) AS index_size,\n\tidx_scan\n\tFROM "
    "pg_stat_user_indexes s\n\tLEFT JOIN (\n\t\tSELECT DISTINCT relation\n\t\tFROM pg_locks\n\t\tWHERE locktype = "
    "'relation'\n\t\t  AND mode = 'AccessExclusiveLock'\n\t\t  AND granted = true\n\t) l ON s.indexrelid = "
    "l.relation\n\tWHERE l.relation IS NULL;";
// Functions that share a name are told apart by argument names: of two functions add, the one with
// arguments a and b is reported as add_a_b. Unnamed arguments leave proargnames NULL and so the
// plain name. Grouping ignores the schema, so one name in two schemas counts as overloaded too.
inline constexpr const char* kFunctionStatsQuery =
    "WITH overloaded_funcs AS (\n SELECT funcname\n   FROM pg_stat_user_functions s\n  GROUP BY s.funcname\n "
    "HAVING COUNT(*) > 1\n)\nSELECT s.schemaname,\n       CASE WHEN o.funcname IS NULL OR p.proargnames IS NULL "
    "THEN p.proname\n            ELSE p.proname || '_' || array_to_string(p.proargnames, '_')\n        END "
    "funcname,\n        s.calls\n  FROM pg_proc p\n  JOIN pg_stat_user_functions s\n    ON p.oid = s.funcid\n  "
    "LEFT JOIN overloaded_funcs o\n    ON o.funcname = s.funcname;";
// Locks held and locks waited for count alike, as granted is not tested. The left join keeps locks
// on no relation, such as advisory locks, with relation ''.
inline constexpr const char* kDatabaseLocksQuery =
    "SELECT COALESCE(relname, '') AS relation, mode, locktype,COUNT(*)\n\tAS locks FROM pg_locks\n\tLEFT JOIN "
    "pg_class ON pg_locks.relation = pg_class.oid\n\tWHERE pg_locks.database = (SELECT oid FROM pg_database WHERE "
    "datname = current_database())\n\tGROUP BY relname, mode, locktype;";
// Transaction id locks have a NULL database and shared objects have 0. A real database's oid is
// neither, so no lock is counted both here and in kDatabaseLocksQuery; locks of other databases
// are in neither result.
inline constexpr const char* kServerScopedLocksQuery =
    "SELECT COALESCE(relname, '') AS relation, mode, locktype,COUNT(*)\n\tAS locks FROM pg_locks\n\tLEFT JOIN "
    "pg_class ON pg_locks.relation = pg_class.oid\n\tWHERE pg_locks.database IS NULL\n\tOR (pg_locks.database = 0 "
    "AND (pg_locks.relation IS NULL OR pg_class.relisshared))\n\tGROUP BY relname, mode, locktype;";
// Temporary tables are counted, because their pg_temp schemas match none of the three exclusions.
inline constexpr const char* kTableCountQuery13 =
    "SELECT count(*) FROM pg_class\nWHERE relkind IN ('r', 'm')\nAND relnamespace NOT IN (\n    SELECT oid FROM "
    "pg_namespace\n    WHERE nspname = 'pg_catalog' OR nspname = 'information_schema' OR nspname ~ '^pg_toast'\n);";
// Adds relkind 'p', the partitioned parent: a table split into three partitions counts as 4 here
// and as 3 in kTableCountQuery13.
inline constexpr const char* kTableCountQuery14 =
    "SELECT count(*) FROM pg_class\nWHERE relkind IN ('r', 'm', 'p')\nAND relnamespace NOT IN (\n    SELECT oid FROM "
    "pg_namespace\n    WHERE nspname = 'pg_catalog' OR nspname = 'information_schema' OR nspname ~ '^pg_toast'\n);";
// The first matching WHEN wins, so a query with both <=> and <-> counts as cosine. The last AND
// repeats the patterns of the CASE and has to change with them: one missing there drops its
// queries, one missing in the CASE groups them under a NULL distance_function. The word boundaries
// \m and \M keep a name such as my_l2_distance from matching. Times stay in milliseconds.
inline constexpr const char* kVectorSearchQuery =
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
// insert_statements takes the target out of the INSERT or COPY text and folds its case as the
// server does: INSERT INTO Public."Items" gives part1 public and part2 Items. Without a schema
// part2 is NULL and part1 is compared with table names in every schema. Testing with EXISTS
// instead of a join adds a statement's rows once even if two tables match. Aggregates without
// GROUP BY return a row even for no input; HAVING COUNT(*) > 0 suppresses that row of zeros.
inline constexpr const char* kVectorInsertQuery =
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
// Both views hold one row, so the cross join yields one. The aliases are those of kBgWriterQuery,
// but in another order and without backend_writes and buffers_written_fsync, so code that reads
// both results must go by name and allow for the two being absent.
inline constexpr const char* kBgWriterQuery17 =
    "SELECT\n\t\tcp.num_requested AS checkpoint_req,\n\t\tcp.num_timed AS checkpoint_scheduled,\n\t\tcp.write_time "
    "AS checkpoint_duration_write,\n\t\tcp.sync_time AS checkpoint_duration_sync,\n\t\tcp.buffers_written AS "
    "buffers_checkpoints,\n\t\tbg.buffers_clean AS bg_writes,\n\t\tbg.buffers_alloc AS buffers_allocated,\n\t\t"
    "bg.maxwritten_clean AS maxwritten_count\n\t\tFROM pg_stat_bgwriter bg, pg_stat_checkpointer cp;";
inline constexpr const char* kBgWriterQuery =
    "SELECT\n\t\tcheckpoints_req AS checkpoint_req,\n\t\tcheckpoints_timed AS checkpoint_scheduled,\n\t\t"
    "checkpoint_write_time AS checkpoint_duration_write,\n\t\tcheckpoint_sync_time AS checkpoint_duration_sync,\n\t\t"
    "buffers_clean AS bg_writes,\n\t\tbuffers_backend AS backend_writes,\n\t\tbuffers_backend_fsync AS "
    "buffers_written_fsync,\n\t\tbuffers_checkpoint AS buffers_checkpoints,\n\t\tbuffers_alloc AS "
    "buffers_allocated,\n\t\tmaxwritten_clean AS maxwritten_count\n\t\tFROM pg_stat_bgwriter;";
// -1 means unknown: the lag columns are NULL, for one, when an idle standby has caught up. A lag
// of 250 ms reads 0.25. client_addr is NULL on a Unix socket, hence 'unix'. pg_current_wal_lsn()
// fails during recovery, so this runs on a primary only.
inline constexpr const char* kReplicationQuery =
    "SELECT\n\tcoalesce(cast(client_addr as varchar), 'unix') AS client_addr,\n\tcoalesce(pg_wal_lsn_diff("
    "pg_current_wal_lsn(), replay_lsn), -1) AS replication_bytes_pending,\n\textract('epoch' from "
    "coalesce(write_lag, '-1 seconds'))::decimal AS write_lag_fractional,\n\textract('epoch' from "
    "coalesce(flush_lag, '-1 seconds'))::decimal AS flush_lag_fractional,\n\textract('epoch' from "
    "coalesce(replay_lag, '-1 seconds'))::decimal AS replay_lag_fractional\n\tFROM pg_stat_replication;\n\t";
// The integer casts round to whole seconds: 0.4 s reads 0 and 1.6 s reads 2. The lag columns have
// no alias and get the same name, so their position alone tells write, flush and replay apart.
inline constexpr const char* kDeprecatedReplicationQuery =
    "SELECT\n\tcoalesce(cast(client_addr as varchar), 'unix') AS client_addr,\n\tcoalesce(pg_wal_lsn_diff("
    "pg_current_wal_lsn(), replay_lsn), -1) AS replication_bytes_pending,\n\textract('epoch' from "
    "coalesce(write_lag, '-1 seconds'))::integer,\n\textract('epoch' from coalesce(flush_lag, '-1 "
    "seconds'))::integer,\n\textract('epoch' from coalesce(replay_lag, '-1 seconds'))::integer\n\tFROM "
    "pg_stat_replication;\n\t";
// Until a segment has been archived last_archived_time is NULL. CURRENT_TIMESTAMP is fixed within
// a statement, so the fallback equals the second column and the age comes out as 0.
inline constexpr const char* kWalAgeQuery =
    "SELECT\n\tcoalesce(last_archived_time, CURRENT_TIMESTAMP) AS last_archived_wal,\n\tCURRENT_TIMESTAMP\n\tFROM "
    "pg_stat_archiver;\n\t";
// Databases that refuse connections are listed too, as datallowconn is not tested.
inline constexpr const char* kListDatabasesQuery = "SELECT datname FROM pg_database\n\tWHERE datistemplate = false;";

}  // namespace quarnel::postgresqlreceiver
