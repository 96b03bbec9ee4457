/*
 * Reads a MySQL or MariaDB server's statistics over SQL and turns the rows into typed structs, and
 * prepares what a connection needs: version, credentials, TLS parameters and the server's reported
 * address. The factory copies its settings under a lock, opens one handle for statistics and a
 * second for EXPLAIN, and asks the server for its version, which later decides which statements
 * and columns a caller may use. The client's methods send a fixed or formatted statement, check
 * the column count, then convert values by position, so a SELECT list and the field list that
 * reads it must change together. Replica status and query samples are matched by column name
 * instead. Errors are returned as values, and a failed read returns no partial list.
 */
#include "receiver/mysqlreceiver/client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <regex>
#include <unordered_map>

#include "internal/common/uuid/uuid.h"
#include "internal/hash/digest.h"
#include "receiver/mysqlreceiver/queries.h"

namespace quarnel::mysqlreceiver {

namespace {

using namespace std::chrono_literals;

// Returns a reference into a table that lives as long as the program, so callers may keep it. Only
// the listed texts can be asked for: at() throws on others, so a new threshold has to be added to
// the list before a Supports method uses it.
const featuregate::Version& V(std::string_view text) {
  // The four thresholds, parsed once.
  static const std::unordered_map<std::string_view, featuregate::Version> versions = [] {
    std::unordered_map<std::string_view, featuregate::Version> m;
    // The parse result is dereferenced without a check, which holds because these literals are
    // well-formed versions. The keys are views of string literals, so they never dangle.
    for (std::string_view t : {"8.0.3", "8.0.11", "8.0.22", "8.0.30"}) m.emplace(t, *featuregate::ParseVersion(t));
    return m;
  }();
  return versions.at(text);
}

// The order of the tests matters: IsValid comes before the version is dereferenced. The product
// test keeps MariaDB out whatever its number, since 10.11.6 would otherwise pass as newer than
// 8.0.22. "Not less than" makes the threshold itself count, so 8.0.22 satisfies a minimum of
// 8.0.22.
bool ValidMySQLAtLeast(const DbVersion& v, std::string_view min) {
  return v.IsValid() && v.product == DbProduct::kMySQL && !(*v.version < V(min));
}

}  // namespace

bool DbVersion::SupportsQuerySampleText() const { return ValidMySQLAtLeast(*this, "8.0.3"); }
bool DbVersion::SupportsReplicaStatus() const { return ValidMySQLAtLeast(*this, "8.0.22"); }
bool DbVersion::SupportsProcesslist() const { return ValidMySQLAtLeast(*this, "8.0.22"); }

RedoLogSource DbVersion::InnodbRedoLogStatsSource() const {
  if (ValidMySQLAtLeast(*this, "8.0.30")) return RedoLogSource::kGlobalStatus;
  if (ValidMySQLAtLeast(*this, "8.0.11")) return RedoLogSource::kLogStatus;
  return RedoLogSource::kNone;
}

// Text without the exact word "MariaDB" is taken as MySQL, whatever server sent it. The two
// branches cut the number out differently, because a MariaDB text can carry a second version in
// front of its own.
Result<DbVersion> ParseDBVersion(std::string_view text) {
  if (text.find("MariaDB") == std::string_view::npos) {
    std::string_view head = text.substr(0, text.find('-'));
    Result<featuregate::Version> v = featuregate::ParseVersion(head);
    if (!v.ok()) return Errorf("failed to parse db version {}: {}", Quote(text), v.error());
    return DbVersion{.product = DbProduct::kMySQL, .version = *v};
  }
  std::string_view s = text;
  // MariaDB can put "5.5.5-" before its real version for the sake of old replication clients. Left
  // in place, "5.5.5-10.11.6-MariaDB" would be read as 5.5.5 instead of 10.11.6.
  if (s.size() > 5 && s.substr(0, 6) == "5.5.5-") s.remove_prefix(6);
  // Anchored at the start and needing three numbers, so "10.11.6-MariaDB-log" gives "10.11.6"
  // while "10.11-MariaDB" is an error. It is static so that the pattern is compiled once.
  static const std::regex kLeading(R"(^(\d+\.\d+\.\d+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(s.begin(), s.end(), m, kLeading)) {
    return Errorf("failed to parse MariaDB version {}: no semver found", Quote(text));
  }
  Result<featuregate::Version> v = featuregate::ParseVersion(m[1].str());
  if (!v.ok()) return Errorf("failed to parse MariaDB version {}: {}", Quote(text), v.error());
  return DbVersion{.product = DbProduct::kMariaDB, .version = *v};
}

// Column values.
namespace {

// Text columns may arrive as bytes, strings or numbers, and numbers are written in decimal. NULL
// is an error and not an empty string, so a query or caller that expects NULL has to deal with it
// beforehand, as the ifnull calls in the statements and the sample text check in GetTopQueries do.
Result<std::string> AsText(const sqldb::Value& v) {
  if (const auto* b = std::get_if<sqldb::Bytes>(&v)) return b->data;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (std::holds_alternative<std::monostate>(v)) return Error::New("converting NULL to string is unsupported");
  return Error::New("unsupported column type for a text value");
}

// Takes the whole text or fails: "42" and "-5" pass, while "42abc", " 42", "+42" and the empty
// text are invalid syntax. Also used for endpoint ports, so it sets no range beyond that of int64.
Result<int64_t> ParseInt64(std::string_view s) {
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow is tested before the syntax check so that a number that is too large gets its own
  // message; both checks would otherwise end in "invalid syntax".
  if (ec == std::errc::result_out_of_range) return Errorf("converting {} to int64: value out of range", Quote(s));
  // from_chars stops quietly at the first character it cannot use, so the end pointer is compared
  // to find trailing text.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Errorf("converting {} to int64: invalid syntax", Quote(s));
  }
  return out;
}

// Integer columns may arrive as text, in which case they go through ParseInt64 with its strict
// syntax. NULL is an error here; columns that may hold it go through AsNullableInt.
Result<int64_t> AsInt(const sqldb::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    return Errorf("converting {} to int64: value out of range", *u);
  }
  if (const auto* b = std::get_if<sqldb::Bytes>(&v)) return ParseInt64(b->data);
  if (const auto* s = std::get_if<std::string>(&v)) return ParseInt64(*s);
  if (std::holds_alternative<std::monostate>(v)) return Error::New("converting NULL to int64 is unsupported");
  return Error::New("unsupported column type for an integer value");
}

// Accepts integers as well as floating values and text, because the type a server gives a computed
// column can differ. Integers beyond 2^53 lose their lowest digits in the conversion.
Result<double> AsDouble(const sqldb::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  std::string_view s;
  if (const auto* b = std::get_if<sqldb::Bytes>(&v)) s = b->data;
  else if (const auto* t = std::get_if<std::string>(&v)) s = *t;
  else if (std::holds_alternative<std::monostate>(v)) return Error::New("converting NULL to float64 is unsupported");
  else return Error::New("unsupported column type for a float value");
  // Text needs the same full match as in ParseInt64: "1.5" and "1e3" pass, "1.5s" does not. Here
  // an out-of-range value is reported as invalid syntax too.
  double out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Errorf("converting {} to float64: invalid syntax", Quote(s));
  }
  return out;
}

// Only NULL becomes an empty optional. A value that cannot be converted remains an error, so an
// unreadable column is not mistaken for an absent one.
Result<std::optional<int64_t>> AsNullableInt(const sqldb::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::optional<int64_t>{};
  Result<int64_t> i = AsInt(v);
  if (!i.ok()) return i.error();
  return std::optional<int64_t>(*i);
}

// Reads every row of a statement through fill(row) -> error.
template <typename Fill>
Error ForEachRow(const Context& ctx, sqldb::DB& db, const std::string& sql, Fill fill) {
  // An Error tests true when it holds a failure, which is what the "if (Error err = ...)" form
  // here and below relies on.
  Result<std::unique_ptr<sqldb::Rows>> rows = db.Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  // One row buffer serves the whole loop, so fill must copy or convert what it wants to keep
  // before it returns.
  std::vector<sqldb::Value> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (Error err = fill(row)) return err;
  }
  // Next returns false both at the end and when reading breaks off, and only Err tells the two
  // apart. Without it a connection lost halfway would look like a short but complete result.
  return (*rows)->Err();
}

// Must come before Ints, Texts or a direct row[i], none of which check the index. The message
// names the row's own size first and the size the code wanted second.
Error NeedColumns(const std::vector<sqldb::Value>& row, size_t n) {
  if (row.size() != n) return Errorf("sql: expected {} destination arguments in Scan, not {}", row.size(), n);
  return {};
}

// Converts the columns from `first` into the integer fields, in order.
Error Ints(const std::vector<sqldb::Value>& row, size_t first, std::initializer_list<int64_t*> fields) {
  size_t i = first;
  for (int64_t* f : fields) {
    // The target is written only after a successful conversion. Fields before the failing one are
    // already filled, so the callers drop the struct when an error comes back.
    Result<int64_t> v = AsInt(row[i]);
    if (!v.ok()) return Errorf("sql: Scan error on column index {}: {}", i, v.error());
    *f = *v;
    ++i;
  }
  return {};
}

// The text counterpart of Ints, with the same rule: the order of the pointers is the order of the
// columns from first on, and the caller has checked that the row is long enough.
Error Texts(const std::vector<sqldb::Value>& row, size_t first, std::initializer_list<std::string*> fields) {
  size_t i = first;
  for (std::string* f : fields) {
    Result<std::string> v = AsText(row[i]);
    if (!v.ok()) return Errorf("sql: Scan error on column index {}: {}", i, v.error());
    *f = std::move(*v);
    ++i;
  }
  return {};
}

// The first row of a statement.
Result<std::vector<sqldb::Value>> FirstRow(const Context& ctx, sqldb::DB& db, const std::string& sql) {
  Result<std::unique_ptr<sqldb::Rows>> rows = db.Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  std::vector<sqldb::Value> row;
  if (!(*rows)->Next()) {
    // A failed read also ends in no row, so its error is returned in preference to the "no rows"
    // text, which is kept for a statement that ran and gave nothing.
    if (Error err = (*rows)->Err()) return err;
    return Error::New("sql: no rows in result set");
  }
  if (Error err = (*rows)->Scan(row)) return err;
  (void)(*rows)->Close();
  return row;
}

// The replica status columns: the field's key, its kind and every name it
// is reported under.
struct ReplicaField {
  std::string_view key;
  ReplicaColumn::Kind kind;
  std::string_view alias;  // the newer vocabulary's name, or empty
};

// Short names for the table below, where they pick the conversion. kN belongs on columns that may
// be NULL, since kT and kI turn a NULL into an error for the whole read.
constexpr ReplicaColumn::Kind kT = ReplicaColumn::kText;
constexpr ReplicaColumn::Kind kI = ReplicaColumn::kInt;
constexpr ReplicaColumn::Kind kN = ReplicaColumn::kNullableInt;

// The key is the older name in lower case and is what the results are stored under, whichever name
// the server used. A column missing from this table makes ReadReplicaStatus fail, so names that a
// new server adds need a row here, with the alias left empty if there is just one name.
constexpr ReplicaField kReplicaFields[] = {
    {"slave_io_state", kT, "replica_io_state"},
    {"master_host", kT, "source_host"},
    {"master_user", kT, "source_user"},
    {"master_port", kI, "source_port"},
    {"connect_retry", kI, ""},
    {"master_log_file", kT, "source_log_file"},
    {"read_master_log_pos", kI, "read_source_log_pos"},
    {"relay_log_file", kT, ""},
    {"relay_log_pos", kI, ""},
    {"relay_master_log_file", kT, "relay_source_log_file"},
    {"slave_io_running", kT, "replica_io_running"},
    {"slave_sql_running", kT, "replica_sql_running"},
    {"replicate_do_db", kT, ""},
    {"replicate_ignore_db", kT, ""},
    {"replicate_do_table", kT, ""},
    {"replicate_ignore_table", kT, ""},
    {"replicate_wild_do_table", kT, ""},
    {"replicate_wild_ignore_table", kT, ""},
    {"last_errno", kI, ""},
    {"last_error", kT, ""},
    {"skip_counter", kI, ""},
    {"exec_master_log_pos", kI, "exec_source_log_pos"},
    {"relay_log_space", kI, ""},
    {"until_condition", kT, ""},
    {"until_log_file", kT, ""},
    {"until_log_pos", kT, ""},
    {"master_ssl_allowed", kT, "source_ssl_allowed"},
    {"master_ssl_ca_file", kT, "source_ssl_ca_file"},
    {"master_ssl_ca_path", kT, "source_ssl_ca_path"},
    {"master_ssl_cert", kT, "source_ssl_cert"},
    {"master_ssl_cipher", kT, "source_ssl_cipher"},
    {"master_ssl_key", kT, "source_ssl_key"},
    {"seconds_behind_master", kN, "seconds_behind_source"},
    {"master_ssl_verify_server_cert", kT, "source_ssl_verify_server_cert"},
    {"last_io_errno", kI, ""},
    {"last_io_error", kT, ""},
    {"last_sql_errno", kI, ""},
    {"last_sql_error", kT, ""},
    {"replicate_ignore_server_ids", kT, ""},
    {"master_server_id", kI, "source_server_id"},
    {"master_uuid", kT, "source_uuid"},
    {"master_info_file", kT, "source_info_file"},
    {"sql_delay", kI, ""},
    {"sql_remaining_delay", kN, ""},
    {"slave_sql_running_state", kT, "replica_sql_running_state"},
    {"master_retry_count", kI, "source_retry_count"},
    {"master_bind", kT, "source_bind"},
    {"last_io_error_timestamp", kT, ""},
    {"last_sql_error_timestamp", kT, ""},
    {"master_ssl_crl", kT, "source_ssl_crl"},
    {"master_ssl_crlpath", kT, "source_ssl_crlpath"},
    {"retrieved_gtid_set", kT, ""},
    {"executed_gtid_set", kT, ""},
    {"auto_position", kT, ""},
    {"replicate_rewrite_db", kT, ""},
    {"channel_name", kT, ""},
    {"master_tls_version", kT, "source_tls_version"},
    {"master_public_key_path", kT, "source_public_key_path"},
    {"get_master_public_key", kI, "get_source_public_key"},
    {"network_namespace", kT, ""},
    {"using_gtid", kT, ""},
    {"gtid_io_pos", kT, ""},
    {"slave_ddl_groups", kI, ""},
    {"slave_non_transactional_groups", kI, ""},
    {"slave_transactional_groups", kI, ""},
    {"retried_transactions", kI, ""},
    {"max_relay_log_size", kI, ""},
    {"executed_log_entries", kI, ""},
    {"slave_received_heartbeats", kI, ""},
    {"slave_heartbeat_period", kI, ""},
    {"gtid_slave_pos", kT, ""},
    {"master_last_event_time", kT, ""},
    {"slave_last_event_time", kT, ""},
    {"master_slave_time_diff", kT, ""},
    {"parallel_mode", kT, ""},
    {"replicate_do_domain_ids", kT, ""},
    {"replicate_ignore_domain_ids", kT, ""},
};

// Builds the lookup on first use. The views in it point at the literals of kReplicaFields, which
// outlive it.
const std::unordered_map<std::string_view, ReplicaColumn>& ReplicaColumns() {
  static const std::unordered_map<std::string_view, ReplicaColumn> m = [] {
    std::unordered_map<std::string_view, ReplicaColumn> out;
    for (const ReplicaField& f : kReplicaFields) {
      out.emplace(f.key, ReplicaColumn{f.key, f.kind});
      // Both names lead to the same field: "source_host" and "master_host" both give the field
      // "master_host". An empty alias is skipped, or the empty name would become a known column.
      if (!f.alias.empty()) out.emplace(f.alias, ReplicaColumn{f.key, f.kind});
    }
    return out;
  }();
  return m;
}

// Changes ASCII letters only and ignores the locale, so column names compare the same way wherever
// the process runs.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The name must already be in lower case: "Master_Host" finds nothing, while "master_host" and
// "source_host" find the same field. The pointer stays valid, because the map is static and is not
// changed after it is built.
const ReplicaColumn* FindReplicaColumn(std::string_view lower_name) {
  const auto& m = ReplicaColumns();
  auto it = m.find(lower_name);
  return it == m.end() ? nullptr : &it->second;
}

// Gives one entry per row, so a server with several replication channels yields several, and an
// empty vector when the statement returns no rows. An unknown column or a value that does not
// convert ends the read with an error.
Result<std::vector<ReplicaStatusStats>> ReadReplicaStatus(sqldb::Rows& rows) {
  std::vector<ReplicaStatusStats> out;
  std::vector<sqldb::Value> row;
  while (rows.Next()) {
    const std::vector<sqldb::ColumnType>& cols = rows.ColumnTypes();
    // Names are resolved for the whole row before it is scanned, so an unknown column is reported
    // by name and not as a conversion error. This happens inside the loop, so a result without
    // rows is accepted whatever its columns are.
    std::vector<const ReplicaColumn*> targets;
    targets.reserve(cols.size());
    for (const sqldb::ColumnType& c : cols) {
      const ReplicaColumn* t = FindReplicaColumn(Lower(c.name));
      if (t == nullptr) return Errorf("unknown column name {} for replica status", c.name);
      targets.push_back(t);
    }
    if (Error err = rows.Scan(row)) return err;
    // The loop below indexes row by the position of its target, so the two sizes have to agree
    // first.
    if (row.size() != targets.size()) return Error::New("replica status: column count differs from its names");
    ReplicaStatusStats r;
    for (size_t i = 0; i < targets.size(); ++i) {
      const ReplicaColumn& t = *targets[i];
      // The older name, even when the server sent the newer one. The comparisons below therefore
      // test just "slave_" and "master_" spellings, yet fill the fields for both vocabularies.
      const std::string key(t.field);
      switch (t.kind) {
        case ReplicaColumn::kText: {
          Result<std::string> v = AsText(row[i]);
          if (!v.ok())
            return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(cols[i].name), v.error());
          // Values with a field of their own are copied there before the move into the map below;
          // after the move the string can no longer be relied on.
          if (key == "slave_io_running") r.replica_io_running = *v;
          if (key == "slave_sql_running") r.replica_sql_running = *v;
          if (key == "channel_name") r.channel_name = *v;
          r.text[key] = std::move(*v);
          break;
        }
        case ReplicaColumn::kInt: {
          Result<int64_t> v = AsInt(row[i]);
          if (!v.ok())
            return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(cols[i].name), v.error());
          if (key == "sql_delay") r.sql_delay = *v;
          r.numbers[key] = *v;
          break;
        }
        case ReplicaColumn::kNullableInt: {
          Result<std::optional<int64_t>> v = AsNullableInt(row[i]);
          if (!v.ok())
            return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(cols[i].name), v.error());
          // Stays an optional so that NULL and zero remain apart: a NULL lag is unknown, while 0
          // means the replica has caught up.
          if (key == "seconds_behind_master") r.seconds_behind_source = *v;
          if (key == "sql_remaining_delay") r.sql_remaining_delay = *v;
          // A NULL leaves no entry in numbers, so a reader of the map has to look the key up and
          // not take a missing one as 0.
          if (v->has_value()) r.numbers[key] = **v;
          break;
        }
      }
    }
    out.push_back(std::move(r));
  }
  if (Error err = rows.Err()) return err;
  return out;
}

namespace {

// The query sample columns by name and the field each fills.
enum class SampleField {
  kSessionID,
  kThreadID,
  kUser,
  kHost,
  kPort,
  kDB,
  kCommand,
  kState,
  kDigestText,
  kSQLText,
  kDigest,
  kEventID,
  kSessionStatus,
  kWaitType,
  kWaitTime,
  kStatementTimerWait,
  kTraceparent
};

// Keys are in lower case, since ReadQuerySamples lowers the reported names before it looks them
// up. They have to match the aliases that the sample statement gives its columns.
const std::unordered_map<std::string_view, SampleField>& SampleColumns() {
  static const std::unordered_map<std::string_view, SampleField> m = {
      {"session_id", SampleField::kSessionID},
      {"internal_thread_id", SampleField::kThreadID},
      {"session_user", SampleField::kUser},
      {"client_address", SampleField::kHost},
      {"client_port", SampleField::kPort},
      {"current_database", SampleField::kDB},
      {"session_command", SampleField::kCommand},
      {"session_state", SampleField::kState},
      {"digest_text", SampleField::kDigestText},
      {"sql_text", SampleField::kSQLText},
      {"fingerprint", SampleField::kDigest},
      {"activity_event_id", SampleField::kEventID},
      {"session_status", SampleField::kSessionStatus},
      {"wait_type", SampleField::kWaitType},
      {"wait_time_seconds", SampleField::kWaitTime},
      {"statement_timer_wait_seconds", SampleField::kStatementTimerWait},
      {"traceparent", SampleField::kTraceparent},
  };
  return m;
}

// Converts one value into the field that f names. The three helpers write only after a successful
// conversion and return a plain conversion error; ReadQuerySamples adds the column's index and
// name to it.
Error FillSample(QuerySample& s, SampleField f, const sqldb::Value& v) {
  auto text = [&](std::string& out) -> Error {
    Result<std::string> t = AsText(v);
    if (!t.ok()) return t.error();
    out = std::move(*t);
    return {};
  };
  auto integer = [&](int64_t& out) -> Error {
    Result<int64_t> i = AsInt(v);
    if (!i.ok()) return i.error();
    out = *i;
    return {};
  };
  auto real = [&](double& out) -> Error {
    Result<double> d = AsDouble(v);
    if (!d.ok()) return d.error();
    out = *d;
    return {};
  };
  switch (f) {
    case SampleField::kSessionID: return integer(s.session_id);
    case SampleField::kThreadID: return integer(s.thread_id);
    case SampleField::kUser: return text(s.user);
    case SampleField::kHost: return text(s.host);
    case SampleField::kPort: {
      int64_t p = 0;
      if (Error err = integer(p)) return err;
      // The port is read as a signed integer but stored unsigned, so a negative value is refused
      // here; the cast would turn -1 into 18446744073709551615.
      if (p < 0) return Errorf("converting {} to uint64: invalid syntax", p);
      s.port = static_cast<uint64_t>(p);
      return {};
    }
    case SampleField::kDB: return text(s.db);
    case SampleField::kCommand: return text(s.command);
    case SampleField::kState: return text(s.state);
    case SampleField::kDigestText: return text(s.digest_text);
    case SampleField::kSQLText: return text(s.sql_text);
    case SampleField::kDigest: return text(s.digest);
    case SampleField::kEventID: return integer(s.event_id);
    case SampleField::kSessionStatus: return text(s.session_status);
    case SampleField::kWaitType: return text(s.wait_type);
    case SampleField::kWaitTime: return real(s.wait_time);
    case SampleField::kStatementTimerWait: return real(s.statement_timer_wait);
    case SampleField::kTraceparent: return text(s.traceparent);
  }
  return {};
}

}  // namespace

void SplitClientAddress(QuerySample& s) {
  std::string host, port;
  if (!SplitHostPort(s.host, host, port)) return;
  uint64_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Tested before either field is assigned, so host and port change together or not at all.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return;
  s.host = std::move(host);
  s.port = p;
}

Result<std::vector<QuerySample>> ReadQuerySamples(sqldb::Rows& rows) {
  std::vector<QuerySample> out;
  std::vector<sqldb::Value> row;
  std::vector<SampleField> fields;
  const auto& columns = SampleColumns();
  // Columns are resolved once, before the first row, so an unknown name fails even when the result
  // is empty. ReadReplicaStatus differs there, as it looks at names only when it has a row.
  for (const sqldb::ColumnType& c : rows.ColumnTypes()) {
    auto it = columns.find(Lower(c.name));
    if (it == columns.end()) return Errorf("unknown column name {} for query samples", Quote(c.name));
    fields.push_back(it->second);
  }
  while (rows.Next()) {
    if (Error err = rows.Scan(row)) return err;
    if (row.size() != fields.size()) return Error::New("query samples: column count differs from its names");
    QuerySample s;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (Error err = FillSample(s, fields[i], row[i])) {
        return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(rows.ColumnTypes()[i].name), err);
      }
    }
    // Runs after the whole row is filled, because the port column may come after the address. Done
    // earlier, that column would overwrite the port found in the address.
    SplitClientAddress(s);
    out.push_back(std::move(s));
  }
  if (Error err = rows.Err()) return err;
  return out;
}

// The selected columns are read by position in GetStatementEventsStats: three texts, then eleven
// integers. The timer is divided by 1000 because performance_schema counts picoseconds, which
// gives nanoseconds.
std::string StatementEventsQuery(const StatementEventsConfig& cfg) {
  // Rounds down to whole seconds, the unit of the INTERVAL: a limit of 1500ms becomes 1 second,
  // and one below a second becomes 0.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(cfg.time_limit).count();
  return fmt::format(
      "SELECT ifnull(SCHEMA_NAME, 'NONE') as SCHEMA_NAME, DIGEST,LEFT(DIGEST_TEXT, {}) as DIGEST_TEXT, "
      "FLOOR(SUM_TIMER_WAIT/1000), SUM_ERRORS,SUM_WARNINGS, SUM_ROWS_AFFECTED, SUM_ROWS_SENT, "
      "SUM_ROWS_EXAMINED,SUM_CREATED_TMP_DISK_TABLES, SUM_CREATED_TMP_TABLES, SUM_SORT_MERGE_PASSES,SUM_SORT_ROWS, "
      "SUM_NO_INDEX_USED FROM performance_schema.events_statements_summary_by_digest WHERE SCHEMA_NAME NOT IN "
      "('mysql', 'performance_schema', 'information_schema') AND last_seen > DATE_SUB(NOW(), INTERVAL {} SECOND) "
      "ORDER BY SUM_TIMER_WAIT DESC LIMIT {}",
      cfg.digest_text_limit, secs, cfg.limit);
}

namespace {

// The sizes can be NULL in information_schema, for views for instance. COALESCE turns them into 0,
// since one NULL would make Ints fail and with it the whole table list.
constexpr const char* kTableStatsQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COALESCE(TABLE_ROWS, 0) as TABLE_ROWS, COALESCE(AVG_ROW_LENGTH, 0) as "
    "AVG_ROW_LENGTH, COALESCE(DATA_LENGTH, 0) as DATA_LENGTH, COALESCE(INDEX_LENGTH, 0) as  INDEX_LENGTH FROM "
    "information_schema.TABLES WHERE TABLE_SCHEMA NOT in ('information_schema', 'sys');";
// Two names, then four counts and four times in the order delete, fetch, insert, update, which is
// the order IoInts fills. FLOOR keeps the divided timers whole, because AsInt does not accept text
// with a fraction.
constexpr const char* kTableIoWaitsQuery =
    "SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_DELETE, COUNT_FETCH, COUNT_INSERT, COUNT_UPDATE,"
    "FLOOR(SUM_TIMER_DELETE/1000), FLOOR(SUM_TIMER_FETCH/1000), FLOOR(SUM_TIMER_INSERT/1000), "
    "FLOOR(SUM_TIMER_UPDATE/1000) FROM performance_schema.table_io_waits_summary_by_table WHERE OBJECT_SCHEMA NOT "
    "IN ('mysql', 'performance_schema');";
// Same counters as for tables, with the index name as a third text, so the integers begin at
// column 3. Waits that used no index have a NULL name, which becomes 'NONE' so that Texts can read
// it.
constexpr const char* kIndexIoWaitsQuery =
    "SELECT OBJECT_SCHEMA, OBJECT_NAME, ifnull(INDEX_NAME, 'NONE') as INDEX_NAME,COUNT_DELETE, COUNT_FETCH, "
    "COUNT_INSERT, COUNT_UPDATE,FLOOR(SUM_TIMER_DELETE/1000), FLOOR(SUM_TIMER_FETCH/1000), "
    "FLOOR(SUM_TIMER_INSERT/1000), FLOOR(SUM_TIMER_UPDATE/1000) FROM "
    "performance_schema.table_io_waits_summary_by_index_usage WHERE OBJECT_SCHEMA NOT IN ('mysql', "
    "'performance_schema');";
// Ten counts followed by ten timers, each ten being five kinds of read and then five of write.
// GetTableLockWaitEventStats maps them to array slots by this order, so reordering the columns
// would swap figures without an error.
constexpr const char* kTableLockWaitsQuery =
    "SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_READ_NORMAL, COUNT_READ_WITH_SHARED_LOCKS,COUNT_READ_HIGH_PRIORITY, "
    "COUNT_READ_NO_INSERT, COUNT_READ_EXTERNAL, COUNT_WRITE_ALLOW_WRITE,COUNT_WRITE_CONCURRENT_INSERT, "
    "COUNT_WRITE_LOW_PRIORITY, COUNT_WRITE_NORMAL,COUNT_WRITE_EXTERNAL, FLOOR(SUM_TIMER_READ_NORMAL/1000), "
    "FLOOR(SUM_TIMER_READ_WITH_SHARED_LOCKS/1000),FLOOR(SUM_TIMER_READ_HIGH_PRIORITY/1000), "
    "FLOOR(SUM_TIMER_READ_NO_INSERT/1000), FLOOR(SUM_TIMER_READ_EXTERNAL/1000),"
    "FLOOR(SUM_TIMER_WRITE_ALLOW_WRITE/1000), FLOOR(SUM_TIMER_WRITE_CONCURRENT_INSERT/1000), "
    "FLOOR(SUM_TIMER_WRITE_LOW_PRIORITY/1000),FLOOR(SUM_TIMER_WRITE_NORMAL/1000), "
    "FLOOR(SUM_TIMER_WRITE_EXTERNAL/1000) FROM performance_schema.table_lock_waits_summary_by_table WHERE "
    "OBJECT_SCHEMA NOT IN ('mysql', 'performance_schema', 'information_schema')";
// Picoseconds divided by 10^12 give seconds: a sum of 2500000000000 is 2.5. COALESCE covers an
// empty table, where SUM is NULL and AsDouble would refuse it.
constexpr const char* kQueryExecutionTimeQuery =
    "SELECT COALESCE(SUM(SUM_TIMER_WAIT), 0) / 1000000000000.0 FROM "
    "performance_schema.events_statements_summary_by_digest";
// Counts sessions that are running a statement. The session asking is left out by its connection
// id, and other statements that begin with the same tag by the NOT LIKE test, so the tag's text
// must be the same in both places and in the statements that carry it.
constexpr const char* kActiveSessionQuery =
    "/* tessark-ignore */ SELECT COUNT(*) FROM performance_schema.threads WHERE PROCESSLIST_STATE IS NOT NULL AND "
    "TRIM(PROCESSLIST_STATE) != '' AND PROCESSLIST_COMMAND NOT IN ('Sleep', 'Daemon') AND PROCESSLIST_ID != "
    "CONNECTION_ID() AND COALESCE(PROCESSLIST_INFO, '') != '' AND COALESCE(PROCESSLIST_INFO, '') NOT LIKE '/* "
    "tessark-ignore */%'";
// The buffer pool's size in bytes from the server variable: the InnoDB
// counter of that name holds bytes on MySQL but pages on MariaDB.
constexpr const char* kInnodbStatsQuery = "SELECT 'buffer_pool_size', CAST(@@GLOBAL.innodb_buffer_pool_size AS CHAR);";
// Aggregates without GROUP BY give exactly one row even when no transaction is open. Each COALESCE
// then supplies 0, for a missing metric as well as for the age of a transaction that does not
// exist.
constexpr const char* kInnodbTransactionQuery =
    "SELECT COALESCE((SELECT count FROM information_schema.innodb_metrics WHERE name = 'trx_rseg_history_len'), 0), "
    "COUNT(*), COALESCE(MAX(TIMESTAMPDIFF(SECOND, trx_started, NOW())), 0) FROM information_schema.innodb_trx";
// The two numbers are taken out of a JSON document, where a missing path gives NULL. The casts to
// SIGNED make them fit int64, and the reader checks for NULL itself to name the one that is
// missing.
constexpr const char* kLogStatusQuery =
    "SELECT CAST(JSON_UNQUOTE(JSON_EXTRACT(STORAGE_ENGINES, '$.InnoDB.LSN')) AS SIGNED), "
    "CAST(JSON_UNQUOTE(JSON_EXTRACT(STORAGE_ENGINES, '$.InnoDB.LSN_checkpoint')) AS SIGNED) FROM "
    "performance_schema.log_status";

// At most `limit` of the caller's context.
std::pair<Context, Context::CancelFunc> Bounded(const Context& ctx, std::chrono::nanoseconds limit) {
  return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(limit));
}

// Runs its statements on db_ and keeps EXPLAIN on explain_db_ when there is one. Its own fields
// are set in the constructor and not reassigned afterwards, so the methods share no changing state
// of this class and may be called in whatever order before Close.
class SqlClient final : public Client {
 public:
  SqlClient(std::shared_ptr<sqldb::DB> db, StatementEventsConfig stmt, DbVersion version,
            std::shared_ptr<sqldb::DB> explain_db)
      : db_(std::move(db)), explain_db_(std::move(explain_db)), stmt_(stmt), version_(std::move(version)) {}

  Error Close() override {
    // Both handles are closed even if the first fails, and the errors are joined so that neither
    // hides the other. A null handle counts as closed.
    Error err = db_ != nullptr ? db_->Close() : Error{};
    if (explain_db_ != nullptr) err = Join({err, explain_db_->Close()}, kErrorListSeparator);
    return err;
  }

  Result<std::vector<TopQuery>> GetTopQueries(const Context& ctx, uint64_t top_n, uint64_t lookback,
                                              bool with_sample_text) override {
    std::vector<TopQuery> out;
    // Must agree with what TopQueriesStatement selects for the same flag: three texts, four
    // integers and, with the flag, the sample text as the eighth column.
    const size_t columns = with_sample_text ? 8 : 7;
    Error err = ForEachRow(
        ctx, *db_, TopQueriesStatement(top_n, lookback, with_sample_text),
        [&](const std::vector<sqldb::Value>& row) -> Error {
          if (Error e = NeedColumns(row, columns)) return e;
          TopQuery q;
          if (Error e = Texts(row, 0, {&q.schema_name, &q.digest, &q.digest_text})) return e;
          if (Error e = Ints(row, 3, {&q.count_star, &q.sum_timer_wait_ps, &q.sum_rows_examined, &q.sum_rows_sent})) {
            return e;
          }
          // The sample text may be NULL, which Texts would refuse. Such a row is kept with an
          // empty query_sample_text.
          if (with_sample_text && !std::holds_alternative<std::monostate>(row[7])) {
            if (Error e = Texts(row, 7, {&q.query_sample_text})) return e;
          }
          out.push_back(std::move(q));
          return {};
        });
    // Rows read before a failure are dropped with out, so a caller sees the full list or the
    // error.
    if (err) return err;
    return out;
  }

  Result<std::vector<QuerySample>> GetQuerySamples(const Context& ctx, uint64_t limit, bool with_processlist) override {
    Result<std::unique_ptr<sqldb::Rows>> rows = db_->Query(ctx, QuerySampleStatement(limit, with_processlist));
    if (!rows.ok()) return rows.error();
    // The rows are read out completely before Close, and the result owns its strings, so nothing
    // in it refers to the closed rows.
    Result<std::vector<QuerySample>> out = ReadQuerySamples(**rows);
    (void)(*rows)->Close();  // read to the end or given up: nothing more to learn from it
    return out;
  }

  std::string ExplainQuery(const Context& ctx, std::string_view digest_text, std::string_view statement_text,
                           std::string_view schema, std::string_view digest, const Logger& logger) override {
    // The namespace is spelled out because the member of the same name hides the free function.
    // Without an EXPLAIN handle the statement shares the main one, and then no separate read
    // timeout applies to it.
    return mysqlreceiver::ExplainQuery(ctx, explain_db_ != nullptr ? *explain_db_ : *db_, version_, digest_text,
                                       statement_text, schema, digest, kExplainLimit, logger);
  }

  Error CheckDBAvailability(const Context& ctx) override {
    // The check gets at most 5 seconds, or less if the caller's context ends sooner. FirstRow has
    // fetched the row by the time cancel is called, which frees the timer without waiting for it
    // to run out.
    auto [pctx, cancel] = Bounded(ctx, 5s);
    Result<std::vector<sqldb::Value>> row = FirstRow(pctx, *db_, "/* tessark-ignore */ SELECT 1 FROM DUAL");
    cancel();
    if (!row.ok()) return row.error();
    if (Error err = NeedColumns(*row, 1)) return err;
    Result<int64_t> v = AsInt((*row)[0]);
    // An answer is not enough: it must be the integer 1, so a reply with other content is reported
    // as an error.
    if (!v.ok()) return v.error();
    if (*v != 1) return Errorf("unexpected database availability query result: {}", *v);
    return {};
  }

  DbVersion GetDBVersion() const override { return version_; }

  Result<std::map<std::string, std::string>> GetGlobalStats(const Context& ctx) override {
    return QueryMap(ctx, "SHOW GLOBAL STATUS;");
  }
  // The statement returns its single figure as a name and value pair, so it can go through
  // QueryMap like the global status and give the map one entry, "buffer_pool_size".
  Result<std::map<std::string, std::string>> GetInnodbStats(const Context& ctx) override {
    return QueryMap(ctx, kInnodbStatsQuery);
  }

  Result<InnodbTransactionStats> GetInnodbTransactionStats(const Context& ctx) override {
    Result<std::vector<sqldb::Value>> row = FirstRow(ctx, *db_, kInnodbTransactionQuery);
    if (!row.ok()) return row.error();
    if (Error err = NeedColumns(*row, 3)) return err;
    InnodbTransactionStats s;
    if (Error err = Ints(*row, 0,
                         {&s.history_list_length, &s.active_transactions, &s.max_active_transaction_duration})) {
      return err;
    }
    return s;
  }

  // Meant for servers where InnodbRedoLogStatsSource answers kLogStatus; the version is not
  // checked here. The age is the distance between the two positions: 5000 written and 4200
  // checkpointed give 800.
  Result<InnodbRedoLogStats> GetInnodbRedoLogStatsFromLogStatus(const Context& ctx) override {
    Result<std::vector<sqldb::Value>> row = FirstRow(ctx, *db_, kLogStatusQuery);
    if (!row.ok()) return row.error();
    if (Error err = NeedColumns(*row, 2)) return err;
    Result<std::optional<int64_t>> cur = AsNullableInt((*row)[0]);
    if (!cur.ok()) return cur.error();
    Result<std::optional<int64_t>> cp = AsNullableInt((*row)[1]);
    if (!cp.ok()) return cp.error();
    // A missing position is an error and not 0, because a zero checkpoint would make the age as
    // large as the whole log position.
    if (!cur->has_value()) return Error::New("missing InnoDB redo log current LSN in performance_schema.log_status");
    if (!cp->has_value()) return Error::New("missing InnoDB redo log checkpoint LSN in performance_schema.log_status");
    return InnodbRedoLogStats{.current_lsn = **cur, .checkpoint_lsn = **cp, .checkpoint_age = **cur - **cp};
  }

  Result<std::vector<TableStats>> GetTableStats(const Context& ctx) override {
    std::vector<TableStats> out;
    Error err = ForEachRow(ctx, *db_, kTableStatsQuery, [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 6)) return e;
      TableStats s;
      if (Error e = Texts(row, 0, {&s.schema, &s.name})) return e;
      if (Error e = Ints(row, 2, {&s.rows, &s.average_row_length, &s.data_length, &s.index_length})) return e;
      out.push_back(std::move(s));
      return {};
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<IoWaitsStats>> GetTableIoWaitsStats(const Context& ctx) override {
    std::vector<IoWaitsStats> out;
    Error err = ForEachRow(ctx, *db_, kTableIoWaitsQuery, [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 10)) return e;
      IoWaitsStats s;
      if (Error e = Texts(row, 0, {&s.schema, &s.name})) return e;
      // Column 2 follows the two names; the index variant below starts at 3 because of its extra
      // text. The counts 10 and 11 are those texts plus the eight integers that IoInts reads.
      if (Error e = IoInts(row, 2, s)) return e;
      out.push_back(std::move(s));
      return {};
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<IndexIoWaitsStats>> GetIndexIoWaitsStats(const Context& ctx) override {
    std::vector<IndexIoWaitsStats> out;
    Error err = ForEachRow(ctx, *db_, kIndexIoWaitsQuery, [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 11)) return e;
      IndexIoWaitsStats s;
      if (Error e = Texts(row, 0, {&s.io.schema, &s.io.name, &s.index})) return e;
      if (Error e = IoInts(row, 3, s.io)) return e;
      out.push_back(std::move(s));
      return {};
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<StatementEventStats>> GetStatementEventsStats(const Context& ctx) override {
    std::vector<StatementEventStats> out;
    Error err = ForEachRow(ctx, *db_, StatementEventsQuery(stmt_), [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 14)) return e;
      StatementEventStats s;
      if (Error e = Texts(row, 0, {&s.schema, &s.digest, &s.digest_text})) return e;
      if (Error e = Ints(
              row, 3,
              {&s.sum_timer_wait, &s.count_errors, &s.count_warnings, &s.count_rows_affected, &s.count_rows_sent,
               &s.count_rows_examined, &s.count_created_tmp_disk_tables, &s.count_created_tmp_tables,
               &s.count_sort_merge_passes, &s.count_sort_rows, &s.count_no_index_used})) {
        return e;
      }
      out.push_back(std::move(s));
      return {};
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<TableLockWaitEventStats>> GetTableLockWaitEventStats(const Context& ctx) override {
    std::vector<TableLockWaitEventStats> out;
    Error err = ForEachRow(ctx, *db_, kTableLockWaitsQuery, [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 22)) return e;
      TableLockWaitEventStats s;
      if (Error e = Texts(row, 0, {&s.schema, &s.name})) return e;
      // Slots 0 to 4 of the read arrays are normal, with shared locks, high priority, no insert
      // and external. Those of the write arrays are allow write, concurrent insert, low priority,
      // normal and external. The timers use the same slots, so a count and its time share an
      // index.
      if (Error e = Ints(
              row, 2, {&s.count_read[0],      &s.count_read[1],      &s.count_read[2],      &s.count_read[3],
                       &s.count_read[4],      &s.count_write[0],     &s.count_write[1],     &s.count_write[2],
                       &s.count_write[3],     &s.count_write[4],     &s.sum_timer_read[0],  &s.sum_timer_read[1],
                       &s.sum_timer_read[2],  &s.sum_timer_read[3],  &s.sum_timer_read[4],  &s.sum_timer_write[0],
                       &s.sum_timer_write[1], &s.sum_timer_write[2], &s.sum_timer_write[3], &s.sum_timer_write[4]})) {
        return e;
      }
      out.push_back(std::move(s));
      return {};
    });
    if (err) return err;
    return out;
  }

  Result<double> GetQueryExecutionTime(const Context& ctx) override {
    Result<std::vector<sqldb::Value>> row = FirstRow(ctx, *db_, kQueryExecutionTimeQuery);
    if (!row.ok()) return row.error();
    if (Error err = NeedColumns(*row, 1)) return err;
    return AsDouble((*row)[0]);
  }

  Result<int64_t> GetActiveSessionCount(const Context& ctx) override {
    Result<std::vector<sqldb::Value>> row = FirstRow(ctx, *db_, kActiveSessionQuery);
    if (!row.ok()) return row.error();
    if (Error err = NeedColumns(*row, 1)) return err;
    return AsInt((*row)[0]);
  }

  // The caller chooses the statement, normally from SupportsReplicaStatus, because older servers
  // know only the SLAVE form. ReadReplicaStatus stores both under the same keys, so the choice
  // does not show in the result.
  Result<std::vector<ReplicaStatusStats>> GetReplicaStatusStats(const Context& ctx, bool replica_vocabulary) override {
    Result<std::unique_ptr<sqldb::Rows>> rows = db_->Query(
        ctx, replica_vocabulary ? "SHOW REPLICA STATUS" : "SHOW SLAVE STATUS");
    if (!rows.ok()) return rows.error();
    return ReadReplicaStatus(**rows);
  }

 private:
  // Shared by the table and index readers. It reads eight columns from first on and relies on the
  // NeedColumns call made by them.
  static Error IoInts(const std::vector<sqldb::Value>& row, size_t first, IoWaitsStats& s) {
    return Ints(row, first,
                {&s.count_delete, &s.count_fetch, &s.count_insert, &s.count_update, &s.time_delete, &s.time_fetch,
                 &s.time_insert, &s.time_update});
  }

  // For statements that return name and value pairs. Values stay text, to be parsed by whoever
  // uses them; a repeated name keeps its last value, and a NULL value fails the whole map.
  Result<std::map<std::string, std::string>> QueryMap(const Context& ctx, const std::string& sql) {
    std::map<std::string, std::string> out;
    Error err = ForEachRow(ctx, *db_, sql, [&](const std::vector<sqldb::Value>& row) -> Error {
      if (Error e = NeedColumns(row, 2)) return e;
      std::string k, v;
      if (Error e = Texts(row, 0, {&k, &v})) return e;
      out[std::move(k)] = std::move(v);
      return {};
    });
    if (err) return err;
    return out;
  }

  std::shared_ptr<sqldb::DB> db_;
  // May be null: ExplainQuery then falls back to db_, and Close skips it.
  std::shared_ptr<sqldb::DB> explain_db_;
  StatementEventsConfig stmt_;
  DbVersion version_;
};

// Limited to 5 seconds, so a server that accepts connections but does not answer cannot hold up
// Connect for longer on this query.
Result<DbVersion> FetchDBVersion(const Context& ctx, sqldb::DB& db) {
  auto [vctx, cancel] = Bounded(ctx, 5s);
  Result<std::vector<sqldb::Value>> row = FirstRow(vctx, db, "SELECT VERSION();");
  cancel();
  if (!row.ok()) return row.error();
  if (Error err = NeedColumns(*row, 1)) return err;
  Result<std::string> text = AsText((*row)[0]);
  if (!text.ok()) return text.error();
  return ParseDBVersion(*text);
}

// Makes clients from one set of settings whose credential provider can be replaced while the
// factory is in use. mu_ covers base_ for that reason; stmt_ is not changed after construction and
// is read without it.
class DefaultClientFactory final : public ClientFactory {
 public:
  DefaultClientFactory(MySQLConfig base, StatementEventsConfig stmt) : base_(std::move(base)), stmt_(stmt) {}

  Result<std::shared_ptr<Client>> Connect(const Context& ctx) override {
    MySQLConfig cfg;
    {
      // The lock is held just for the copy and not during the network work below, so
      // SetCredentialProvider does not have to wait for a slow server.
      std::lock_guard lock(mu_);
      cfg = base_;
    }
    Result<std::unique_ptr<sqldb::DB>> db = sqldb::OpenPartsWithConnectHook(
        "mysql", [cfg](const Context& c) { return ConnectionParts(c, cfg); });
    if (!db.ok()) return db.error();
    std::shared_ptr<sqldb::DB> handle = std::move(*db);
    DbVersion version;
    // A failed version query does not fail the connection. The client then carries a default
    // DbVersion, and the cause of the failure is not passed on.
    if (Result<DbVersion> v = FetchDBVersion(ctx, *handle); v.ok()) version = *v;
    // EXPLAIN on connections of their own (opened when first needed), whose
    // reads time out.
    Result<std::unique_ptr<sqldb::DB>> explain = sqldb::OpenPartsWithConnectHook(
        "mysql", [cfg](const Context& c) -> Result<sqldb::ConnParts> {
          Result<sqldb::ConnParts> parts = ConnectionParts(c, cfg);
          if (!parts.ok()) return parts.error();
          return ExplainConnectionParts(std::move(*parts));
        });
    // The first handle is closed before leaving, as no client exists yet that would do it.
    if (!explain.ok()) {
      (void)handle->Close();
      return explain.error();
    }
    std::shared_ptr<sqldb::DB> explain_db = std::move(*explain);
    // One connection at most, so EXPLAIN statements run one after another and put little load on
    // the server. Keeping it idle saves a new connection, and a new credential lookup, for the
    // next one.
    explain_db->SetMaxOpenConns(1);
    explain_db->SetMaxIdleConns(1);
    return NewSqlClient(std::move(handle), stmt_, version, std::move(explain_db));
  }

  void SetCredentialProvider(std::shared_ptr<dbauth::Provider> provider) override {
    // Takes the same lock as the copy in Connect, so a client is set up with the old provider or
    // the new one, never a half-written pointer.
    std::lock_guard lock(mu_);
    base_.credential_provider = std::move(provider);
  }

 private:
  std::mutex mu_;
  MySQLConfig base_;
  StatementEventsConfig stmt_;
};

}  // namespace

// explain_db may be null, in which case EXPLAIN runs on db. The client shares ownership of both
// handles, but its Close closes them for other holders too.
std::shared_ptr<Client> NewSqlClient(std::shared_ptr<sqldb::DB> db, StatementEventsConfig stmt_events,
                                     DbVersion version, std::shared_ptr<sqldb::DB> explain_db) {
  return std::make_shared<SqlClient>(std::move(db), stmt_events, std::move(version), std::move(explain_db));
}

sqldb::ConnParts ExplainConnectionParts(sqldb::ConnParts parts) {
  // Replaces a readTimeout that is already set and leaves the other parameters alone. The library
  // takes the value as text with a unit, hence the "s".
  parts.params["readTimeout"] = std::to_string(kExplainReadTimeout.count()) + "s";
  return parts;
}

std::shared_ptr<ClientFactory> NewClientFactory(MySQLConfig base, StatementEventsConfig stmt_events) {
  return std::make_shared<DefaultClientFactory>(std::move(base), stmt_events);
}

// Derives a stable name from the component: type "mysql" with name "prod" gives "otel_mysql_prod",
// and without a name "otel_mysql". The endpoint is used only when the id is entirely empty.
std::string MysqlTLSConfigName(const component::ID& id, std::string_view endpoint) {
  std::string key(id.Type().String());
  if (!id.Name().empty()) key += "/" + id.Name();
  if (key.empty()) key = std::string(endpoint);
  std::string name = "otel_" + key;
  for (char& c : name) {
    if (c == ':' || c == '/' || c == ' ') c = '_';
  }
  if (name.size() <= 64) return name;
  // Names over 64 characters are replaced by the prefix and 16 hex digits, 21 characters in all.
  // The hash covers the key before its characters were replaced and before any cut, so long names
  // that differ only at the end still get different results.
  return "otel_" + hash::CryptoDigestHex(hash::CryptoDigest::kSha256, key).substr(0, 16);
}

Result<MySQLConfig> BuildMySQLConfig(const Config& cfg, const component::ID& id) {
  MySQLConfig out{.username = cfg.username,
                  .password = static_cast<std::string>(cfg.password),
                  .database = cfg.database,
                  .allow_native_passwords = cfg.allow_native_passwords,
                  .endpoint = cfg.addr.endpoint,
                  .transport = cfg.addr.transport.String()};
  // Loading here makes unusable TLS settings fail while the configuration is built and not at the
  // first connection. The context itself is not kept: a null one means no TLS, and otherwise the
  // file paths are copied for ConnectionParts.
  Result<std::shared_ptr<configtls::TLSContext>> tls = cfg.tls.LoadTLSConfig();
  if (!tls.ok()) return tls.error();
  if (*tls == nullptr) return out;
  out.tls = true;
  out.tls_skip_verify = cfg.tls.insecure_skip_verify;
  out.tls_ca_file = cfg.tls.config.ca_file;
  out.tls_cert_file = cfg.tls.config.cert_file;
  out.tls_key_file = cfg.tls.config.key_file;
  out.tls_config_name = MysqlTLSConfigName(id, cfg.addr.endpoint);
  return out;
}

// Builds the parameters for one connection and may block in the credential provider, which is
// given ctx. Without a provider the configured user and password are used as they are.
Result<sqldb::ConnParts> ConnectionParts(const Context& ctx, const MySQLConfig& cfg) {
  sqldb::ConnParts parts;
  parts.user = cfg.username;
  parts.password = cfg.password;
  parts.database = cfg.database;
  if (cfg.credential_provider != nullptr) {
    Result<dbauth::Credential> cred = cfg.credential_provider->GetCredential(
        ctx, dbauth::Request{.endpoint = cfg.endpoint, .username = cfg.username});
    if (!cred.ok()) return Error::New("resolve credential: " + cred.error().Message());
    // The secret always replaces the configured password, but the user changes only if the
    // credential names one.
    if (cred->username) parts.user = *cred->username;
    parts.password = cred->secret;
    // Set only on this path, so a configured password does not turn on the cleartext plugin. Some
    // credential schemes need it because the server has to see the token itself and not a hash of
    // it.
    parts.params["allowCleartextPasswords"] = "true";
  }
  // For a socket the endpoint is a path, which is wrapped as it stands. It is not split into host
  // and port, and parts.port keeps its default.
  if (cfg.transport == "unix") {
    parts.host = "unix(" + cfg.endpoint + ")";
  } else {
    std::string host, port;
    if (!SplitHostPort(cfg.endpoint, host, port)) return Errorf("invalid endpoint {}", Quote(cfg.endpoint));
    Result<int64_t> p = ParseInt64(port);
    // The range check comes before the cast to int, which could otherwise change a large value.
    // "db:70000" and "db:" are both refused here, the latter because ParseInt64 takes no empty
    // text.
    if (!p.ok() || *p < 0 || *p > 65535) return Errorf("invalid port in endpoint {}", Quote(cfg.endpoint));
    // An endpoint like ":3306" names no host and means this machine. The address is written out
    // because MySQL client libraries may take "localhost" as a request for the local socket.
    parts.host = host.empty() ? "127.0.0.1" : host;
    parts.port = static_cast<int>(*p);
  }
  if (cfg.tls) {
    parts.params["tls"] = cfg.tls_skip_verify ? "skip-verify" : "true";
    // The library checks the chain against a CA it is given, asked to or
    // not: skip-verify gives none.
    if (!cfg.tls_ca_file.empty() && !cfg.tls_skip_verify) parts.params["tlsCA"] = cfg.tls_ca_file;
    // The client certificate and key are passed with skip-verify as well: that setting concerns
    // the server's certificate, while these identify the client to it.
    if (!cfg.tls_cert_file.empty()) parts.params["tlsCert"] = cfg.tls_cert_file;
    if (!cfg.tls_key_file.empty()) parts.params["tlsKey"] = cfg.tls_key_file;
  } else {
    // Stated outright so that the library does not apply a default of its own.
    parts.params["tls"] = "false";
  }
  return parts;
}

HostnameFunc SystemHostname() {
  return []() -> Result<std::string> {
    char buf[256] = {};
    // One byte is held back, and the buffer starts zeroed, because gethostname need not end a
    // truncated name with a zero.
    if (gethostname(buf, sizeof(buf) - 1) != 0) return Error::New("gethostname failed");
    if (buf[0] == '\0') return Error::New("empty host name");
    return std::string(buf);
  };
}

// Judges the text alone and makes no name lookup, so another name that resolves to loopback is not
// recognised. Brackets have to be gone already, which SplitHostPort sees to.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Splits at the last colon: "db:3306" gives "db" and "3306", and "[::1]:3306" gives "::1" without
// brackets. Host and port may come back empty, and the port is not checked to be a number. On
// false neither output has been written.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::string& port) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = endpoint.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // A host with colons has to be in brackets. In "::1:3306" nothing tells whether the last group
    // is a port or part of the address.
    return false;
  }
  // Catches brackets left over inside the host, such as "a]b:1" or "[[::1]]:1".
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(endpoint.substr(colon + 1));
  return true;
}

// Works out the address and port to report and the seed for ServiceInstanceUUID. Failures are
// logged and do not stop the caller: the address or port is then left out, while the seed is set
// on every path so that an instance id can still be made.
ResolvedEndpoint ResolveServerEndpoint(const Config& cfg, const Logger& logger, const HostnameFunc& hostname) {
  const std::string& endpoint = cfg.addr.endpoint;
  ResolvedEndpoint out;
  // A socket path serves as both address and seed, and has_port keeps its default because there is
  // no port to report.
  if (cfg.addr.transport.String() == "unix") {
    out.address = endpoint;
    out.instance_id_seed = endpoint;
    return out;
  }
  std::string host, port;
  if (!SplitHostPort(endpoint, host, port)) {
    logger.Warn(
        "Failed to parse endpoint; server.address and server.port will not be reported and the raw endpoint is used "
        "as the service.instance.id UUID seed",
        {{"endpoint", endpoint}, ErrorField(Errorf("address {}: missing port in address", endpoint))});
    out.instance_id_seed = endpoint;
    return out;
  }
  out.address = host;
  out.instance_id_seed = endpoint;
  // Collectors on different machines that each watch "localhost:3306" would otherwise report the
  // same address and seed. With the host name in its place, machine "web1" gives the seed
  // "web1:3306". If the name cannot be had, the loopback address stays.
  if (IsLoopbackHost(host)) {
    Result<std::string> name = hostname();
    if (!name.ok()) {
      logger.Warn(
          "Failed to resolve the collector host name for a loopback endpoint; server.address and "
          "service.instance.id may not be unique across machines",
          {{"endpoint", endpoint}, ErrorField(name.error())});
    } else {
      out.address = *name;
      // A name containing colons is put in brackets so that the seed has the same host and port
      // form as a written endpoint.
      out.instance_id_seed = name->find(':') != std::string::npos ? "[" + *name + "]:" + port : *name + ":" + port;
    }
  }
  Result<int64_t> p = ParseInt64(port);
  if (!p.ok()) {
    logger.Warn("Failed to parse endpoint port; server.address and server.port will not be reported",
                {{"endpoint", endpoint}, ErrorField(p.error())});
    // Address and port are reported together or not at all, so a bad port clears the address
    // again. The seed set above is kept.
    out.address.clear();
    return out;
  }
  out.port = *p;
  out.has_port = true;
  return out;
}

// A version 5 UUID is computed from the namespace and the seed, so the same seed gives the same id
// after a restart and on other machines. Changing the namespace, or how the seed is put together,
// would give existing instances new ids.
Result<std::string> ServiceInstanceUUID(const std::string& seed) {
  // Parsed once, on the first call. The Result is kept as it is, so a parse failure would be
  // returned by each later call as well.
  static const Result<uuid::Bytes> ns = uuid::Parse("4d63009a-8d0f-11ee-aad7-4c796ed8e320");
  if (!ns.ok()) return ns.error();
  return uuid::V5(*ns, seed);
}

}  // namespace quarnel::mysqlreceiver
