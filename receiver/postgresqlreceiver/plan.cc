#include "receiver/postgresqlreceiver/plan.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <memory>

#include "internal/sqldb/sqldb.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::postgresqlreceiver {

namespace {

// Ends in a space so that a statement can be appended directly.
constexpr std::string_view kIgnore = "/* tessark-ignore */ ";

// Finds "EXTRACT($1 FROM ", which is what remains of EXTRACT(YEAR FROM ts) once the field name has
// been replaced by a parameter. Group 1 is the parameter. The pattern is compiled once, at the
// first call.
const RE2& ExtractPattern() {
  static const RE2 re(R"((?i)\bEXTRACT\s*\(\s*(\$\d+)\s+FROM\s+)");
  return re;
}

// Finds a type name followed by a parameter, as in "date $1", left over from a literal such as
// date '...'. Group 1 is the type, group 2 the parameter, and group 3 the interval field with its
// leading space, or empty: "interval $1 day to second" gives " day to second".
const RE2& TypedLiteralPattern() {
  static const RE2 re(
      R"((?i)\b(timestamptz|timestamp\s+with\s+time\s+zone|timestamp\s+without\s+time\s+zone|timestamp|timetz|time\s+with\s+time\s+zone|time\s+without\s+time\s+zone|time|interval|date|double\s+precision|numeric|decimal|real|smallint|integer|bigint|boolean|uuid|jsonb|json|xml|bytea|inet|cidr|macaddr|money|bit\s+varying|bit|character\s+varying|character|varchar|text)\s+(\$\d+)\b((?:\s+(?:YEAR|MONTH|DAY|HOUR|MINUTE|SECOND)(?:\s+TO\s+(?:MONTH|DAY|HOUR|MINUTE|SECOND))?)?))");
  return re;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Tells whether the quote opens an E'...' text, in which a backslash escapes the next byte. The E
// must stand alone: in "type'" the e ends a longer word and does not count.
bool EscapesWithBackslash(std::string_view t, size_t quote) {
  if (quote == 0) return false;
  const char e = t[quote - 1];
  if (e != 'E' && e != 'e') return false;
  return quote == 1 || !IsIdentifierByte(t[quote - 2]);
}

// The end of a quoted text or identifier opened at i by q.
size_t EndOfQuoted(std::string_view t, size_t i, char q, bool backslash) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    // Steps over the escaped byte, so the middle quote in E'a\'b' does not end the text.
    if (backslash && t[j] == '\\') {
      ++j;
      continue;
    }
    if (t[j] == q) {
      // A doubled quote stands for one quote inside the text: 'it''s' is a single span.
      if (j + 1 < t.size() && t[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  // An unclosed quote protects the rest of the text.
  return t.size();
}

size_t EndOfBlockComment(std::string_view t, size_t i) {
  int depth = 0;
  size_t j = i;
  while (j < t.size()) {
    if (t.compare(j, 2, "/*") == 0) {
      ++depth;
      j += 2;
    } else if (t.compare(j, 2, "*/") == 0) {
      --depth;
      j += 2;
      if (depth == 0) return j;
    } else {
      ++j;
    }
  }
  return t.size();
}

// The tag ("$x$", "$$") that starts at i, or empty.
std::string_view DollarQuoteTag(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    const char c = t[j];
    if (c == '$') return t.substr(i, j - i + 1);
    // A tag cannot begin with a digit, which keeps a parameter such as $1 from being taken for the
    // start of a dollar quote.
    if (!IsIdentifierByte(c) || (j == i + 1 && c >= '0' && c <= '9')) return {};
  }
  return {};
}

// The end of the protected span that starts at i, or npos.
size_t ProtectedSpanAt(std::string_view t, size_t i) {
  const char c = t[i];
  if (c == '\'') return EndOfQuoted(t, i, '\'', EscapesWithBackslash(t, i));
  if (c == '"') return EndOfQuoted(t, i, '"', false);
  if (t.compare(i, 2, "--") == 0) {
    // The newline itself stays outside the span.
    const size_t nl = t.find('\n', i);
    return nl == std::string_view::npos ? t.size() : nl;
  }
  if (t.compare(i, 2, "/*") == 0) return EndOfBlockComment(t, i);
  if (c == '$') {
    const std::string_view tag = DollarQuoteTag(t, i);
    if (tag.empty()) return std::string_view::npos;
    // Only the same tag closes the text, so inside $a$ a $b$ or a quote has no meaning. A missing
    // close protects everything up to the end.
    const size_t close = t.find(tag, i + tag.size());
    return close == std::string_view::npos ? t.size() : close + tag.size();
  }
  return std::string_view::npos;
}

// Fills ${1} to ${3} from the match groups and copies all other bytes as they are. groups[0], the
// whole match, cannot be named.
std::string Expand(std::string_view tmpl, const std::array<std::string_view, 4>& groups) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.compare(i, 2, "${") == 0 && i + 3 < tmpl.size() && tmpl[i + 3] == '}' && tmpl[i + 2] >= '1' &&
        tmpl[i + 2] <= '3') {
      out += groups[static_cast<size_t>(tmpl[i + 2] - '0')];
      // Together with the loop's own step this passes the four bytes of "${1}".
      i += 3;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

// Replaces each match of re that starts outside quoted text and comments. Matches inside them are
// left as they stand, since 'date $1' within a literal is data and not syntax.
std::string ReplaceOutsideProtected(std::string_view text, const RE2& re, std::string_view tmpl) {
  std::vector<std::pair<size_t, size_t>> spans;
  bool spans_listed = false;
  std::string out;
  size_t last = 0;  // end of the last replaced match
  bool replaced = false;
  size_t pos = 0;
  std::array<re2::StringPiece, 4> m;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, m.data(), 4)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    // Listed at the first match only, so a text without a match is not scanned for spans.
    if (!spans_listed) {
      spans = ProtectedSpans(text);
      spans_listed = true;
    }
    bool inside = false;
    // The start of the match decides; its end is not looked at.
    for (const auto& [b, e] : spans) inside = inside || (start >= b && start < e);
    if (!inside) {
      std::array<std::string_view, 4> g;
      for (size_t i = 0; i < 4; ++i)
        g[i] = m[i].data() == nullptr ? std::string_view() : std::string_view(m[i].data(), m[i].size());
      // last moves only on a replacement, so this also copies any protected match skipped since
      // then.
      out.append(text.substr(last, start - last));
      out += Expand(tmpl, g);
      last = end;
      replaced = true;
    }
    // Goes on behind the match whether it was replaced or not. An empty match moves one byte on,
    // or the loop would never end.
    pos = end > start ? end : start + 1;
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(last));
  return out;
}

// The whole text must be an int64, with a minus sign allowed: "-42" passes, while "", "42;" and
// numbers out of range do not. ExplainQuery builds SQL from the id, so nothing else may get
// through.
bool ValidQueryID(std::string_view id) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  return !id.empty() && ec == std::errc() && p == id.data() + id.size();
}

// Runs one statement and reads its rows' first columns as text.
Result<std::vector<std::string>> Run(const Context& ctx, sqldb::Conn& conn, const std::string& sql) {
  Result<std::unique_ptr<sqldb::Rows>> rows = conn.Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  std::vector<sqldb::Value> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (row.empty()) continue;
    if (const auto* s = std::get_if<std::string>(&row[0])) {
      out.push_back(*s);
    } else if (const auto* i = std::get_if<int64_t>(&row[0])) {
      out.push_back(std::to_string(*i));
    } else if (const auto* b = std::get_if<sqldb::Bytes>(&row[0])) {
      out.push_back(b->data);
    } else {
      // A value of another kind gives empty text rather than no entry, so the result still tells
      // that there was a row.
      out.emplace_back();
    }
  }
  // Reading may also stop because of a failure; without this check a broken result would pass for
  // a short one.
  if (Error err = (*rows)->Err()) return err;
  return out;
}

}  // namespace

bool IsExplainableQuery(std::string_view query) {
  std::string_view q = Trim(query);
  for (;;) {
    if (q.starts_with("--")) {
      const size_t nl = q.find('\n');
      // The comment runs to the end of the text, so no statement follows.
      if (nl == std::string_view::npos) return false;
      q = Trim(q.substr(nl + 1));
    } else if (q.starts_with("/*")) {
      const size_t close = q.find("*/");
      if (close == std::string_view::npos) return false;
      q = Trim(q.substr(close + 2));
    } else {
      break;
    }
  }
  if (q.empty()) return false;
  // The parenthesis is among the delimiters so that "VALUES(1)" gives the word VALUES. When no
  // delimiter is found, the whole text is the word.
  const size_t end = q.find_first_of(" \t\n(");
  std::string word(q.substr(0, end));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view k : {"SELECT", "TABLE", "DELETE", "INSERT", "UPDATE", "WITH", "MERGE", "VALUES"}) {
    if (word == k) return true;
  }
  return false;
}

// Gives half-open byte ranges in rising order that do not overlap, because the scan goes on at the
// end of each span. A quote inside a comment, or a comment mark inside quotes, therefore opens
// nothing.
std::vector<std::pair<size_t, size_t>> ProtectedSpans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = ProtectedSpanAt(text, i);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    out.emplace_back(i, end);
    i = end > i ? end : i + 1;
  }
  return out;
}

// "EXTRACT($1 FROM ts)" becomes "pg_catalog.extract($1, ts)", the function form, which does take a
// parameter as the field; the closing parenthesis is the one already there. "interval $2 day"
// becomes "CAST($2 AS interval day)". The second pass works on the result of the first and lists
// the spans anew, because the offsets have shifted.
std::string RepairNormalizedQuery(std::string_view query) {
  const std::string once = ReplaceOutsideProtected(query, ExtractPattern(), "pg_catalog.extract(${1}, ");
  return ReplaceOutsideProtected(once, TypedLiteralPattern(), "CAST(${2} AS ${1}${3})");
}

// The options are built once and shared by later calls. A plan key that should stay readable has
// to be in keep_keys, and one whose value is an SQL expression in sql_keys.
Result<std::string> ObfuscatePlan(std::string_view json) {
  static const sqlobfuscate::PlanOptions opts = [] {
    sqlobfuscate::PlanOptions o;
    o.keep_keys = {"Plan Rows",
                   "Plan Width",
                   "Startup Cost",
                   "Total Cost",
                   "Actual Loops",
                   "Actual Rows",
                   "Actual Startup Time",
                   "Actual Total Time",
                   "Alias",
                   "Async Capable",
                   "Average Sort Space Used",
                   "Cache Evictions",
                   "Cache Hits",
                   "Cache Misses",
                   "Cache Overflows",
                   "Calls",
                   "Command",
                   "Conflict Arbiter Indexes",
                   "Conflict Resolution",
                   "Conflicting Tuples",
                   "Constraint Name",
                   "CTE Name",
                   "Custom Plan Provider",
                   "Deforming",
                   "Emission",
                   "Exact Heap Blocks",
                   "Execution Time",
                   "Expressions",
                   "Foreign Delete",
                   "Foreign Insert",
                   "Foreign Update",
                   "Full-sort Group",
                   "Function Name",
                   "Generation",
                   "Group Count",
                   "Grouping Sets",
                   "Group Key",
                   "HashAgg Batches",
                   "Hash Batches",
                   "Hash Buckets",
                   "Heap Fetches",
                   "I/O Read Time",
                   "I/O Write Time",
                   "Index Name",
                   "Inlining",
                   "Join Type",
                   "Local Dirtied Blocks",
                   "Local Hit Blocks",
                   "Local Read Blocks",
                   "Local Written Blocks",
                   "Lossy Heap Blocks",
                   "Node Type",
                   "Optimization",
                   "Original Hash Batches",
                   "Original Hash Buckets",
                   "Parallel Aware",
                   "Parent Relationship",
                   "Partial Mode",
                   "Peak Memory Usage",
                   "Peak Sort Space Used",
                   "Planned Partitions",
                   "Planning Time",
                   "Pre-sorted Groups",
                   "Presorted Key",
                   "Query Identifier",
                   "Relation Name",
                   "Rows Removed by Conflict Filter",
                   "Rows Removed by Filter",
                   "Rows Removed by Index Recheck",
                   "Rows Removed by Join Filter",
                   "Sampling Method",
                   "Scan Direction",
                   "Schema",
                   "Settings",
                   "Shared Dirtied Blocks",
                   "Shared Hit Blocks",
                   "Shared Read Blocks",
                   "Shared Written Blocks",
                   "Single Copy",
                   "Sort Key",
                   "Sort Method",
                   "Sort Methods Used",
                   "Sort Space Type",
                   "Sort Space Used",
                   "Strategy",
                   "Subplan Name",
                   "Subplans Removed",
                   "Target Tables",
                   "Temp Read Blocks",
                   "Temp Written Blocks",
                   "Time",
                   "Timing",
                   "Total",
                   "Trigger",
                   "Trigger Name",
                   "Triggers",
                   "Tuples Inserted",
                   "Tuplestore Name",
                   "WAL Bytes",
                   "WAL FPI",
                   "WAL Records",
                   "Worker",
                   "Worker Number",
                   "Workers",
                   "Workers Launched",
                   "Workers Planned"};
    // These values are conditions and expressions that can hold literals of the statement, so they
    // are treated as SQL and not kept as they are.
    o.sql_keys = {"attached_condition", "Cache Key",       "Conflict Filter",     "Function Call", "Filter",
                  "Hash Cond",          "Index Cond",      "Join Filter",         "Merge Cond",    "Output",
                  "Recheck Cond",       "Repeatable Seed", "Sampling Parameters", "TID Cond"};
    o.sql = sqlobfuscate::Options{.dialect = sqlobfuscate::Dialect::kPostgreSQL,
                                  .mode = sqlobfuscate::Mode::kObfuscateAndNormalize,
                                  .keep_null = true,
                                  .keep_booleans = true};
    return o;
  }();
  // No plan in gives no plan out, without an attempt to read empty text as JSON.
  if (json.empty()) return std::string();
  return sqlobfuscate::ObfuscatePlan(json, opts);
}

// EXPLAIN without ANALYZE plans the statement but does not run it. Empty text without an error
// means there is no plan to report, as for a statement that cannot be explained; failures are
// logged here and also returned.
Result<std::string> ExplainQuery(const Context& ctx, sqldb::DB& db, const std::string& query,
                                 const std::string& query_id, const Logger& logger, std::chrono::milliseconds timeout) {
  if (!IsExplainableQuery(query)) {
    logger.Debug("skipping EXPLAIN for non-explainable query", {{"queryID", query_id}});
    return std::string();
  }
  const std::string prepared = RepairNormalizedQuery(query);
  if (prepared != query) {
    logger.Debug("repaired normalized query before EXPLAIN",
                 {{"queryID", query_id}, {"normalizedQuery", query}, {"preparedQuery", prepared}});
  }
  // The id names a statement at the server: only a number may do that.
  if (!ValidQueryID(query_id)) return Errorf("invalid query id {}", Quote(query_id));
  // A minus sign cannot stand in an unquoted name. The id -42 gives otel__42 and 42 gives otel_42,
  // so the two stay apart.
  std::string part = query_id;
  for (char& c : part) {
    if (c == '-') c = '_';
  }
  const std::string name = "otel_" + part;
  // Transaction, local settings and prepared statement all belong to one session, so the steps
  // below must share this connection and not take one from the pool each time.
  Result<std::unique_ptr<sqldb::Conn>> conn = db.Connection(ctx);
  if (!conn.ok()) {
    logger.Error("failed to obtain a dedicated connection for EXPLAIN",
                 {ErrorField(conn.error()), {"queryID", query_id}});
    return conn.error();
  }
  sqldb::Conn& c = **conn;
  // Whatever happens: the transaction ends, the statement goes, under a
  // bound of its own, and the connection goes back to the pool.
  struct Cleanup {
    sqldb::Conn& c;
    // Refers to a local declared before cleanup, so it is still alive when the destructor runs.
    const std::string& name;
    // Set only after Prepare has succeeded, so that no DEALLOCATE is sent for a name the server
    // does not know.
    bool prepared = false;
    ~Cleanup() {
      // Does not use the caller's context, which may have expired by now and would then stop the
      // cleanup as well.
      auto [cctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
      (void)c.Query(cctx, std::string(kIgnore) + "ROLLBACK");
      // Has to follow the ROLLBACK: a failed transaction refuses other commands until it ends, and
      // ending it does not remove a prepared statement. If the name stayed, the next PREPARE of
      // this id on the same pooled session would fail.
      if (prepared) (void)c.Query(cctx, std::string(kIgnore) + "DEALLOCATE PREPARE " + name);
      cancel();
      (void)c.Close();
    }
  } cleanup{c, name};
  const auto prepare_failed = [&](const Error& err) {
    logger.Error("failed to prepare statement for EXPLAIN",
                 {ErrorField(err), {"queryID", query_id}, {"preparedQuery", prepared}});
    return err;
  };
  // BEGIN comes first because SET LOCAL has an effect only inside a transaction; the settings then
  // vanish with the ROLLBACK and do not reach the next user of the connection. statement_timeout
  // takes a bare number as milliseconds. The generic plan is forced because the arguments below
  // are just nulls, and a plan made for them could reduce a condition such as "id = null" to
  // nothing.
  for (const std::string& sql :
       {std::string(kIgnore) + "BEGIN READ ONLY",
        std::string(kIgnore) + "SET LOCAL statement_timeout = " + std::to_string(timeout.count()),
        std::string(kIgnore) + "SET LOCAL plan_cache_mode = force_generic_plan"}) {
    Result<std::vector<std::string>> r = Run(ctx, c, sql);
    if (!r.ok()) return prepare_failed(r.error());
  }
  if (Error err = c.Prepare(ctx, name, std::string(kIgnore) + prepared)) return prepare_failed(err);
  cleanup.prepared = true;
  // Asks the server how many parameters it found instead of counting $n in the text. array_length
  // gives NULL for an empty array, which COALESCE turns into 0. The name is made of "otel_",
  // digits and underscores, so it can stand between the quotes.
  Result<std::vector<std::string>> count = Run(
      ctx, c,
      std::string(kIgnore) +
          "SELECT COALESCE(array_length(parameter_types, 1), 0) AS param_count FROM pg_prepared_statements WHERE "
          "name = '" +
          name + "';");
  if (!count.ok()) {
    logger.Error("failed to look up prepared statement parameter count",
                 {ErrorField(count.error()), {"queryID", query_id}});
    return count.error();
  }
  if (count->empty()) {
    logger.Error("prepared statement not found in pg_prepared_statements after PREPARE succeeded",
                 {{"queryID", query_id}});
    return Errorf("prepared statement {} not found in pg_prepared_statements", name);
  }
  int64_t n = 0;
  const std::string& text = count->front();
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number; empty text fails here too.
  if (ec != std::errc() || p != text.data() + text.size()) {
    Error err = Errorf("invalid parameter count {}", Quote(text));
    logger.Error("failed to parse prepared statement parameter count", {ErrorField(err), {"queryID", query_id}});
    return err;
  }
  std::string args;
  // Two parameters give "(null, null)". Without parameters args stays empty, because EXECUTE does
  // not accept an empty pair of parentheses.
  if (n >= 1) {
    args = "(";
    for (int64_t i = 0; i < n; ++i) args += i == 0 ? "null" : ", null";
    args += ")";
  }
  Result<std::vector<std::string>> plan = Run(ctx, c, "EXPLAIN(FORMAT JSON) EXECUTE " + name + args + ";");
  if (!plan.ok()) {
    logger.Error("failed to explain statement", {ErrorField(plan.error())});
    return plan.error();
  }
  if (plan->empty()) return std::string();
  // In JSON format the server returns the plan as one row, so the first entry is all of it.
  Result<std::string> out = ObfuscatePlan(plan->front());
  if (!out.ok()) {
    // On failure only the error and the query id are logged, not the plan, which may still hold
    // literals.
    logger.Error("failed to obfuscate explain plan", {ErrorField(out.error()), {"queryID", query_id}});
    return out.error();
  }
  return *out;
}

}  // namespace quarnel::postgresqlreceiver
