/*
 * Assembles the two query-level statements from fixed SQL pieces and the caller's limit, start
 * time and excluded databases. Each head stops inside its WHERE clause, so the optional exclusion
 * clause can be put in before the rest follows. The values are written into the text itself, not
 * bound as parameters, so names have to pass through QuoteDatabaseList and the start time through
 * StatementNumber.
 */
#include "receiver/postgresqlreceiver/templates.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "receiver/postgresqlreceiver/client.h"

namespace quarnel::postgresqlreceiver {

namespace {

// The lateral join picks at most one ungranted lock per session, the longest waiting, so a session
// gives one row; the left join keeps sessions that wait for nothing. For an active session
// duration_ms runs up to now, for an idle one up to the state change. _query_start_timestamp is in
// Unix seconds, the unit TO_TIMESTAMP takes in the tail.
constexpr std::string_view kQuerySampleHead = R"sql(SELECT
    COALESCE(sa.datname, '') AS datname,
    COALESCE(sa.usename, '') AS usename,
    COALESCE(sa.client_addr::TEXT, '') AS client_addr,
    COALESCE(sa.client_hostname, '') AS client_hostname,
    COALESCE(sa.client_port::TEXT, '') AS client_port,
    COALESCE(sa.query_start::TEXT, '') AS query_start,
    CASE WHEN sa.backend_start IS NOT NULL
         THEN to_char(sa.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
         ELSE '' END AS backend_start,
    COALESCE(sa.wait_event_type, '') AS wait_event_type,
    COALESCE(sa.wait_event, '') AS wait_event,
    COALESCE(sa.query_id::TEXT, '') AS query_id,
    COALESCE(sa.pid::TEXT, '') AS pid,
    COALESCE(sa.application_name::TEXT, '') AS application_name,
    EXTRACT(EPOCH FROM sa.query_start) AS _query_start_timestamp,
    sa.state,
    sa.query,
    CASE
    WHEN sa.state = 'active' THEN
      EXTRACT(EPOCH FROM (clock_timestamp() - sa.query_start)) * 1e3
    WHEN sa.state IN ('idle','idle in transaction','idle in transaction (aborted)')
         AND sa.state_change IS NOT NULL THEN
      EXTRACT(EPOCH FROM (sa.state_change - sa.query_start)) * 1e3
    ELSE
      NULL
    END AS duration_ms,
    -- Blocking info
    COALESCE(pg_blocking_pids(sa.pid)::TEXT, '{}') AS blocking_pids,
    CASE WHEN bl.waitstart IS NOT NULL
         THEN to_char(bl.waitstart AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
         ELSE '' END AS blocking_start_time,
    COALESCE(EXTRACT(EPOCH FROM (clock_timestamp() - bl.waitstart))::BIGINT, 0) AS blocking_wait_duration,
    COALESCE(bl.mode, '') AS blocking_lock_mode,
    COALESCE(bl.locktype, '') AS blocking_lock_type,
    COALESCE(c.relname, '') AS blocking_lock_relation,
    CASE WHEN sa.xact_start IS NOT NULL
         THEN to_char(sa.xact_start AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
         ELSE '' END AS blocking_transaction_start
FROM pg_stat_activity sa
LEFT JOIN LATERAL (
  SELECT mode, locktype, relation, waitstart
  FROM pg_locks
  WHERE pid = sa.pid AND NOT granted
  ORDER BY waitstart ASC NULLS LAST
  LIMIT 1
) bl ON TRUE
LEFT JOIN pg_class c
  ON  c.oid = bl.relation
WHERE
    coalesce(
      TRIM(sa.query),
      ''
    ) != ''
    
    AND sa.pid != pg_backend_pid()
    
    AND sa.query_start IS NOT NULL)sql";
// Ends inside the parentheses of TO_TIMESTAMP, which kQuerySampleLimit closes after the number.
constexpr std::string_view kQuerySampleTail = R"sql(
    AND NOT (
    
      sa.query_start < TO_TIMESTAMP()sql";
// Tests for 'idle' exactly, so a session that is idle in transaction passes this filter whatever
// its age.
constexpr std::string_view kQuerySampleLimit = R"sql()
      AND sa.state = 'idle'
      -- Keep idle-in-transaction sessions that are blocking others
      AND sa.pid NOT IN (
        SELECT unnest(pg_blocking_pids(pid))
        FROM   pg_stat_activity
        WHERE  cardinality(pg_blocking_pids(pid)) > 0
      )
    )
LIMIT )sql";

// The left join keeps statements whose role has been dropped, with rolname ''; the inner join
// discards those whose database is gone.
constexpr std::string_view kTopQueryHead = R"sql(SELECT
  calls,
  datname,
  shared_blks_dirtied, 
  shared_blks_hit,
  shared_blks_read,
  shared_blks_written,
  temp_blks_read,
  temp_blks_written,
  query,
  queryid::TEXT,
  userid::TEXT,
  COALESCE(rolname, '') AS rolname,
  rows::TEXT,
  total_exec_time,
  total_plan_time
FROM
  pg_stat_statements as pg_stat_statements
  LEFT JOIN pg_roles ON pg_stat_statements.userid = pg_roles.oid
  INNER JOIN pg_database ON pg_stat_statements.dbid = pg_database.oid
WHERE
  datname IS NOT NULL
  AND query != '<insufficient privilege>'
  AND query NOT LIKE '/* tessark-ignore */%')sql";

}  // namespace

// std::to_chars ignores the locale, so no decimal comma can get into the SQL. Zero is tested
// apart, since its magnitude is below 1e-4 and it would print as 0e+00.
std::string StatementNumber(double v) {
  char buf[64];
  const double mag = std::fabs(v);
  // Fixed notation from 1e-4 below one million, exponent notation outside.
  const std::chars_format fmt = v != 0 && (mag < 1e-4 || mag >= 1e6) ? std::chars_format::scientific
                                                                     : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, fmt);
  // Either notation fits well within 64 characters; the fallback still leaves a valid number in
  // the statement.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The limit is not checked: 0 returns no rows, and the server rejects a negative one. A
// newest_query_start of 0 means 1970, which filters out no idle session.
std::string QuerySampleStatement(int64_t limit, double newest_query_start, const std::vector<std::string>& excluded) {
  std::string s(kQuerySampleHead);
  // NOT IN () is a syntax error, so an empty list must add no clause at all.
  if (!excluded.empty()) {
    // NULL NOT IN (...) is NULL, which would drop sessions without a database; COALESCE keeps
    // them.
    s += "\n    \n    AND COALESCE(sa.datname, '') NOT IN (";
    s += QuoteDatabaseList(excluded);
    s += ")";
  }
  s += kQuerySampleTail;
  s += StatementNumber(newest_query_start);
  s += kQuerySampleLimit;
  s += std::to_string(limit);
  s += ";\n";
  return s;
}

std::string TopQueryStatement(int64_t limit, const std::vector<std::string>& excluded) {
  std::string s(kTopQueryHead);
  if (!excluded.empty()) {
    // Needs no COALESCE, as the head already requires a datname.
    s += "\n  AND datname NOT IN (";
    s += QuoteDatabaseList(excluded);
    s += ")";
  }
  // The order has to come before LIMIT, or the server would return arbitrary statements instead of
  // the most called.
  s += "\nORDER BY calls DESC\nLIMIT ";
  s += std::to_string(limit);
  s += ";";
  return s;
}

}  // namespace quarnel::postgresqlreceiver
