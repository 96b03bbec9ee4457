/*
 * Polls one MySQL server and turns its status tables into metric data points. New resolves the
 * endpoint and the instance id, Start opens the client and notes the server version, and Scrape
 * then runs the single steps in a fixed order with one shared timestamp, so Start has to succeed
 * before Scrape can yield data. Apart from the global status step, a step skips its query when the
 * metrics it feeds are disabled. Global status values reach their metrics through a static table
 * that is sorted once and walked in parallel with the status map. Failures that count are gathered
 * as partial errors and returned beside the points already recorded.
 */
#include "receiver/mysqlreceiver/scraper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::mysqlreceiver {

namespace {

using metadata::MetricsBuilder;
using tcommon::Timestamp;

// Wall clock time as nanoseconds since the Unix epoch. Scrape calls it once and hands the value
// down, so the points of one scrape carry the same timestamp even if the queries are slow.
tcommon::Timestamp Now() {
  return tcommon::Timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
}

using Recorder = Error (*)(MetricsBuilder&, Timestamp, std::string_view);

// A variable recorded on a metric with one enumerated attribute value.
#define QN_ATTR(var, metric, type, value)                                \
  {                                                                      \
    var, [](MetricsBuilder& mb, Timestamp ts, std::string_view v) {      \
      return mb.Record##metric##DataPoint(ts, v, metadata::type::value); \
    }                                                                    \
  }
// A variable recorded on a metric without attributes.
#define QN_PLAIN(var, metric)                                                                                     \
  {                                                                                                               \
    var, [](MetricsBuilder& mb, Timestamp ts, std::string_view v) { return mb.Record##metric##DataPoint(ts, v); } \
  }

// One row of the table below. The recorder gets the value as the server's text and returns an
// error if it can't be recorded. A null recorder marks a variable that ScrapeGlobalStats handles
// itself; at present it reads such a row as a floating-point row lock time.
struct Variable {
  std::string_view name;
  Recorder record;
};

// The global status variables recorded by name. Innodb_buffer_pool_pages_misc
// and the two row lock wait times take their own paths (below).
const Variable kVariables[] = {
    QN_ATTR("Innodb_buffer_pool_read_ahead", MysqlBufferPoolOperations, AttributeBufferPoolOperations, kReadAhead),
    QN_ATTR("Innodb_buffer_pool_read_ahead_evicted", MysqlBufferPoolOperations, AttributeBufferPoolOperations,
            kReadAheadEvicted),
    QN_ATTR("Innodb_buffer_pool_read_ahead_rnd", MysqlBufferPoolOperations, AttributeBufferPoolOperations,
            kReadAheadRnd),
    QN_ATTR("Innodb_buffer_pool_read_requests", MysqlBufferPoolOperations, AttributeBufferPoolOperations,
            kReadRequests),
    QN_ATTR("Innodb_buffer_pool_reads", MysqlBufferPoolOperations, AttributeBufferPoolOperations, kReads),
    QN_ATTR("Innodb_buffer_pool_wait_free", MysqlBufferPoolOperations, AttributeBufferPoolOperations, kWaitFree),
    QN_ATTR("Innodb_buffer_pool_write_requests", MysqlBufferPoolOperations, AttributeBufferPoolOperations,
            kWriteRequests),
    QN_PLAIN("Innodb_buffer_pool_pages_flushed", MysqlBufferPoolPageFlushes),
    QN_ATTR("Innodb_buffer_pool_pages_data", MysqlBufferPoolPages, AttributeBufferPoolPages, kData),
    QN_ATTR("Innodb_buffer_pool_pages_free", MysqlBufferPoolPages, AttributeBufferPoolPages, kFree),
    QN_ATTR("Innodb_buffer_pool_pages_misc", MysqlBufferPoolPages, AttributeBufferPoolPages, kMisc),
    QN_ATTR("Innodb_buffer_pool_pages_total", MysqlBufferPoolPages, AttributeBufferPoolPages, kTotal),
    QN_ATTR("Bytes_received", MysqlClientNetworkIo, AttributeDirection, kReceived),
    QN_ATTR("Bytes_sent", MysqlClientNetworkIo, AttributeDirection, kSent),
    QN_ATTR("Com_alter_table", MysqlCommands, AttributeCommand, kAlterTable),
    QN_ATTR("Com_create_index", MysqlCommands, AttributeCommand, kCreateIndex),
    QN_ATTR("Com_create_table", MysqlCommands, AttributeCommand, kCreateTable),
    QN_ATTR("Com_delete", MysqlCommands, AttributeCommand, kDelete),
    QN_ATTR("Com_delete_multi", MysqlCommands, AttributeCommand, kDeleteMulti),
    QN_ATTR("Com_insert", MysqlCommands, AttributeCommand, kInsert),
    QN_ATTR("Com_optimize", MysqlCommands, AttributeCommand, kOptimize),
    QN_ATTR("Com_select", MysqlCommands, AttributeCommand, kSelect),
    QN_ATTR("Com_update", MysqlCommands, AttributeCommand, kUpdate),
    QN_ATTR("Com_update_multi", MysqlCommands, AttributeCommand, kUpdateMulti),
    QN_PLAIN("Connections", MysqlConnectionCount),
    QN_ATTR("Aborted_connects", MysqlConnectionErrors, AttributeConnectionError, kAborted),
    QN_ATTR("Aborted_clients", MysqlConnectionErrors, AttributeConnectionError, kAbortedClients),
    QN_ATTR("Connection_errors_accept", MysqlConnectionErrors, AttributeConnectionError, kAccept),
    QN_ATTR("Connection_errors_internal", MysqlConnectionErrors, AttributeConnectionError, kInternal),
    QN_ATTR("Locked_connects", MysqlConnectionErrors, AttributeConnectionError, kLocked),
    QN_ATTR("Connection_errors_max_connections", MysqlConnectionErrors, AttributeConnectionError, kMaxConnections),
    QN_ATTR("Connection_errors_peer_address", MysqlConnectionErrors, AttributeConnectionError, kPeerAddress),
    QN_ATTR("Connection_errors_select", MysqlConnectionErrors, AttributeConnectionError, kSelect),
    QN_ATTR("Connection_errors_tcpwrap", MysqlConnectionErrors, AttributeConnectionError, kTcpwrap),
    QN_ATTR("Innodb_dblwr_pages_written", MysqlDoubleWrites, AttributeDoubleWrites, kPagesWritten),
    QN_ATTR("Innodb_dblwr_writes", MysqlDoubleWrites, AttributeDoubleWrites, kWrites),
    QN_PLAIN("Open_files", MysqlFileOpen),
    QN_ATTR("Handler_commit", MysqlHandlers, AttributeHandler, kCommit),
    QN_ATTR("Handler_delete", MysqlHandlers, AttributeHandler, kDelete),
    QN_ATTR("Handler_discover", MysqlHandlers, AttributeHandler, kDiscover),
    QN_ATTR("Handler_external_lock", MysqlHandlers, AttributeHandler, kExternalLock),
    QN_ATTR("Handler_mrr_init", MysqlHandlers, AttributeHandler, kMrrInit),
    QN_ATTR("Handler_prepare", MysqlHandlers, AttributeHandler, kPrepare),
    QN_ATTR("Handler_read_first", MysqlHandlers, AttributeHandler, kReadFirst),
    QN_ATTR("Handler_read_key", MysqlHandlers, AttributeHandler, kReadKey),
    QN_ATTR("Handler_read_last", MysqlHandlers, AttributeHandler, kReadLast),
    QN_ATTR("Handler_read_next", MysqlHandlers, AttributeHandler, kReadNext),
    QN_ATTR("Handler_read_prev", MysqlHandlers, AttributeHandler, kReadPrev),
    QN_ATTR("Handler_read_rnd", MysqlHandlers, AttributeHandler, kReadRnd),
    QN_ATTR("Handler_read_rnd_next", MysqlHandlers, AttributeHandler, kReadRndNext),
    QN_ATTR("Handler_rollback", MysqlHandlers, AttributeHandler, kRollback),
    QN_ATTR("Handler_savepoint", MysqlHandlers, AttributeHandler, kSavepoint),
    QN_ATTR("Handler_savepoint_rollback", MysqlHandlers, AttributeHandler, kSavepointRollback),
    QN_ATTR("Handler_update", MysqlHandlers, AttributeHandler, kUpdate),
    QN_ATTR("Handler_write", MysqlHandlers, AttributeHandler, kWrite),
    QN_ATTR("Innodb_data_read", MysqlInnodbDataFileIo, AttributeDiskIoDirection, kRead),
    QN_ATTR("Innodb_data_written", MysqlInnodbDataFileIo, AttributeDiskIoDirection, kWrite),
    QN_ATTR("Innodb_data_pending_fsyncs", MysqlInnodbOperationPending, AttributeOperations, kFsyncs),
    QN_ATTR("Innodb_data_pending_reads", MysqlInnodbOperationPending, AttributeOperations, kReads),
    QN_ATTR("Innodb_data_pending_writes", MysqlInnodbOperationPending, AttributeOperations, kWrites),
    QN_PLAIN("Innodb_row_lock_current_waits", MysqlInnodbRowLockWaitCount),
    {"Innodb_row_lock_time_avg", nullptr},
    {"Innodb_row_lock_time_max", nullptr},
    QN_ATTR("Select_full_join", MysqlJoins, AttributeJoinKind, kFull),
    QN_ATTR("Select_full_range_join", MysqlJoins, AttributeJoinKind, kFullRange),
    QN_ATTR("Select_range", MysqlJoins, AttributeJoinKind, kRange),
    QN_ATTR("Select_range_check", MysqlJoins, AttributeJoinKind, kRangeCheck),
    QN_ATTR("Select_scan", MysqlJoins, AttributeJoinKind, kScan),
    QN_ATTR("Table_locks_immediate", MysqlLocks, AttributeLocks, kImmediate),
    QN_ATTR("Table_locks_waited", MysqlLocks, AttributeLocks, kWaited),
    QN_ATTR("Innodb_os_log_fsyncs", MysqlLogOperations, AttributeLogOperations, kFsyncs),
    QN_ATTR("Innodb_log_waits", MysqlLogOperations, AttributeLogOperations, kWaits),
    QN_ATTR("Innodb_log_write_requests", MysqlLogOperations, AttributeLogOperations, kWriteRequests),
    QN_ATTR("Innodb_log_writes", MysqlLogOperations, AttributeLogOperations, kWrites),
    QN_PLAIN("Max_used_connections", MysqlMaxUsedConnections),
    QN_PLAIN("Key_blocks_unused", MysqlMyisamKeyCacheBlockUnused),
    QN_PLAIN("Key_blocks_used", MysqlMyisamKeyCacheBlockUsedMax),
    QN_ATTR("Key_reads", MysqlMyisamKeyCacheDiskOperation, AttributeMysqlMyisamKeyCacheOperationType, kRead),
    QN_ATTR("Key_writes", MysqlMyisamKeyCacheDiskOperation, AttributeMysqlMyisamKeyCacheOperationType, kWrite),
    QN_ATTR("Key_read_requests", MysqlMyisamKeyCacheRequest, AttributeMysqlMyisamKeyCacheOperationType, kRead),
    QN_ATTR("Key_write_requests", MysqlMyisamKeyCacheRequest, AttributeMysqlMyisamKeyCacheOperationType, kWrite),
    QN_ATTR("Mysqlx_connections_accepted", MysqlMysqlxConnections, AttributeConnectionStatus, kAccepted),
    QN_ATTR("Mysqlx_connections_closed", MysqlMysqlxConnections, AttributeConnectionStatus, kClosed),
    QN_ATTR("Mysqlx_connections_rejected", MysqlMysqlxConnections, AttributeConnectionStatus, kRejected),
    QN_ATTR("Mysqlx_worker_threads_active", MysqlMysqlxWorkerThreads, AttributeMysqlxThreads, kActive),
    QN_ATTR("Mysqlx_worker_threads", MysqlMysqlxWorkerThreads, AttributeMysqlxThreads, kAvailable),
    QN_ATTR("Opened_files", MysqlOpenedResources, AttributeOpenedResources, kFile),
    QN_ATTR("Opened_tables", MysqlOpenedResources, AttributeOpenedResources, kTable),
    QN_ATTR("Opened_table_definitions", MysqlOpenedResources, AttributeOpenedResources, kTableDefinition),
    QN_ATTR("Innodb_data_fsyncs", MysqlOperations, AttributeOperations, kFsyncs),
    QN_ATTR("Innodb_data_reads", MysqlOperations, AttributeOperations, kReads),
    QN_ATTR("Innodb_data_writes", MysqlOperations, AttributeOperations, kWrites),
    QN_ATTR("Innodb_pages_created", MysqlPageOperations, AttributePageOperations, kCreated),
    QN_ATTR("Innodb_pages_read", MysqlPageOperations, AttributePageOperations, kRead),
    QN_ATTR("Innodb_pages_written", MysqlPageOperations, AttributePageOperations, kWritten),
    QN_PLAIN("Innodb_page_size", MysqlPageSize),
    QN_ATTR("Com_stmt_close", MysqlPreparedStatements, AttributePreparedStatementsCommand, kClose),
    QN_ATTR("Com_stmt_execute", MysqlPreparedStatements, AttributePreparedStatementsCommand, kExecute),
    QN_ATTR("Com_stmt_fetch", MysqlPreparedStatements, AttributePreparedStatementsCommand, kFetch),
    QN_ATTR("Com_stmt_prepare", MysqlPreparedStatements, AttributePreparedStatementsCommand, kPrepare),
    QN_ATTR("Com_stmt_reset", MysqlPreparedStatements, AttributePreparedStatementsCommand, kReset),
    QN_ATTR("Com_stmt_send_long_data", MysqlPreparedStatements, AttributePreparedStatementsCommand, kSendLongData),
    QN_PLAIN("Questions", MysqlQueryClientCount),
    QN_PLAIN("Queries", MysqlQueryCount),
    QN_PLAIN("Slow_queries", MysqlQuerySlowCount),
    QN_ATTR("Innodb_row_lock_time", MysqlRowLocks, AttributeRowLocks, kTime),
    QN_ATTR("Innodb_row_lock_waits", MysqlRowLocks, AttributeRowLocks, kWaits),
    QN_ATTR("Innodb_rows_deleted", MysqlRowOperations, AttributeRowOperations, kDeleted),
    QN_ATTR("Innodb_rows_inserted", MysqlRowOperations, AttributeRowOperations, kInserted),
    QN_ATTR("Innodb_rows_read", MysqlRowOperations, AttributeRowOperations, kRead),
    QN_ATTR("Innodb_rows_updated", MysqlRowOperations, AttributeRowOperations, kUpdated),
    QN_ATTR("Sort_merge_passes", MysqlSorts, AttributeSorts, kMergePasses),
    QN_ATTR("Sort_range", MysqlSorts, AttributeSorts, kRange),
    QN_ATTR("Sort_rows", MysqlSorts, AttributeSorts, kRows),
    QN_ATTR("Sort_scan", MysqlSorts, AttributeSorts, kScan),
    QN_PLAIN("Open_tables", MysqlTableOpen),
    QN_ATTR("Table_open_cache_hits", MysqlTableOpenCache, AttributeCacheStatus, kHit),
    QN_ATTR("Table_open_cache_misses", MysqlTableOpenCache, AttributeCacheStatus, kMiss),
    QN_ATTR("Table_open_cache_overflows", MysqlTableOpenCache, AttributeCacheStatus, kOverflow),
    QN_PLAIN("Slow_launch_threads", MysqlThreadSlowLaunch),
    QN_ATTR("Threads_cached", MysqlThreads, AttributeThreads, kCached),
    QN_ATTR("Threads_connected", MysqlThreads, AttributeThreads, kConnected),
    QN_ATTR("Threads_created", MysqlThreads, AttributeThreads, kCreated),
    QN_ATTR("Threads_running", MysqlThreads, AttributeThreads, kRunning),
    QN_ATTR("Created_tmp_disk_tables", MysqlTmpResources, AttributeTmpResource, kDiskTables),
    QN_ATTR("Created_tmp_files", MysqlTmpResources, AttributeTmpResource, kFiles),
    QN_ATTR("Created_tmp_tables", MysqlTmpResources, AttributeTmpResource, kTables),
    QN_PLAIN("Uptime", MysqlUptime),
};

#undef QN_ATTR
#undef QN_PLAIN

// The variables in the status map's order (byte-wise by name), so that one
// walk over both finds every recorded variable without a lookup per
// variable of the status.
const std::vector<const Variable*>& SortedVariables() {
  // Built on the first call and kept for the life of the process. The pointers stay valid because
  // kVariables has static storage and is never changed.
  static const std::vector<const Variable*> sorted = [] {
    std::vector<const Variable*> out;
    for (const Variable& v : kVariables) out.push_back(&v);
    // string_view compares bytes just as the std::map of strings orders its keys, and the walk in
    // ScrapeGlobalStats depends on both orders being the same. A locale-aware or case-insensitive
    // order here would make it skip variables. Names should also be unique: of two equal ones, the
    // walk records just the first.
    std::stable_sort(out.begin(), out.end(), [](const Variable* a, const Variable* b) { return a->name < b->name; });
    return out;
  }();
  return sorted;
}

// Counts one lost data point if a recorder failed and does nothing otherwise, so that callers can
// pass a recorder's result straight in.
void AddPartialIfError(scrapererror::ScrapeErrors& errs, Error err) {
  if (err) errs.AddPartial(1, std::move(err));
}

// Accepts the text only if the number fills it completely: "12.5" parses, while "12.5ms" and an
// empty string are errors. from_chars ignores the locale, so the decimal separator is a point on
// any host.
Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Errorf("strconv.ParseFloat: parsing {}: value out of range", Quote(s));
  // from_chars stops quietly at the first character it can't use, so the end pointer has to be
  // compared with the end of the text.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s));
  }
  return v;
}

// Reads one status variable as an integer. A missing variable and an unreadable value give
// different messages, both with the variable's name, since the caller logs them without further
// context.
Result<int64_t> GlobalStatusInt(const std::map<std::string, std::string>& status, const std::string& name) {
  auto it = status.find(name);
  if (it == status.end()) return Errorf("missing global status variable {}", Quote(name));
  Result<int64_t> v = ParseInt(it->second);
  if (!v.ok())
    return Errorf("failed to parse global status variable {} value {}: {}", Quote(name), Quote(it->second), v.error());
  return *v;
}

// Takes both log positions from a status map that has already been fetched, so this path costs no
// extra query. Both have to be present and readable; there is no partial result.
Result<InnodbRedoLogStats> RedoLogFromGlobalStatus(const std::map<std::string, std::string>& status) {
  Result<int64_t> cur = GlobalStatusInt(status, "Innodb_redo_log_current_lsn");
  if (!cur.ok()) return cur.error();
  Result<int64_t> cp = GlobalStatusInt(status, "Innodb_redo_log_checkpoint_lsn");
  if (!cp.ok()) return cp.error();
  // The age is the distance between the two positions: with the current one at 5000 and the
  // checkpoint at 4200 it is 800.
  return InnodbRedoLogStats{.current_lsn = *cur, .checkpoint_lsn = *cp, .checkpoint_age = *cur - *cp};
}

// Compares ASCII letters in either case and needs exactly three of them. Another thread state,
// such as "No" or "Connecting", counts as not running.
bool EqualFoldYes(std::string_view s) {
  return s.size() == 3 && (s[0] == 'y' || s[0] == 'Y') && (s[1] == 'e' || s[1] == 'E') && (s[2] == 's' || s[2] == 'S');
}

}  // namespace

// Parses a whole decimal text into 64 bits. Blanks and trailing characters are not tolerated: "42"
// and "+42" give 42, while " 42", "42x" and "" are syntax errors. A number above
// 9223372036854775807 is reported as out of range, not wrapped or clamped.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  // from_chars takes a minus sign but no plus sign, so one plus is removed first. The error
  // messages quote the text as it was given, with the sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty() || s.front() == '+') return Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(text));
  // As in ParseFloat, a stop before the end of the text means there was something other than
  // digits.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  }
  return v;
}

// Counts the rows of the table, including the two that have no recorder.
size_t GlobalStatusVariableCount() { return std::size(kVariables); }

// Copies the configuration and hands its builder sections to the metrics and logs builders. The
// endpoint and the instance id are still unset here; New fills them in, so an object should be
// made through New.
MySQLScraper::MySQLScraper(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                           const component::CreateSettings& set, LogsParts logs)
    : logger_(set.telemetry.logger),
      config_(cfg),
      factory_(std::move(factory)),
      mb_(cfg.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      lb_(cfg.logs_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      counters_(logs.counter_capacity),
      plans_(logs.plans != nullptr ? std::move(logs.plans) : NewPlanCache(1, {})) {}

// Creates a scraper that is ready for Start. Connecting is left to Start; errors here come from
// the configuration or from deriving the instance id, and no object is returned with them.
Result<std::unique_ptr<MySQLScraper>> MySQLScraper::New(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                                                        const component::CreateSettings& set,
                                                        const HostnameFunc& hostname, LogsParts logs) {
  // A factory passed in by the caller replaces the default one, and then the connection settings
  // are not built or checked here at all.
  if (factory == nullptr) {
    Result<MySQLConfig> base = BuildMySQLConfig(cfg, set.id);
    if (!base.ok()) return base.error();
    factory = NewClientFactory(std::move(*base), cfg.statement_events);
  }
  std::unique_ptr<MySQLScraper> s(new MySQLScraper(cfg, std::move(factory), set, std::move(logs)));
  // The endpoint has to be resolved before the next step, because the instance id is computed from
  // the seed it carries.
  s->endpoint_ = ResolveServerEndpoint(cfg, s->logger_, hostname);
  Result<std::string> id = ServiceInstanceUUID(s->endpoint_.instance_id_seed);
  if (!id.ok()) return id.error();
  s->service_instance_id_ = *id;
  return s;
}

// Connects and remembers what kind of server answered. If a step fails, the error is returned and
// the client is not replaced, so after a failed first Start Scrape keeps reporting that there is
// no connection.
Error MySQLScraper::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // The provider has to be in the factory before Connect is called below. Without a host there are
  // no extensions to search, so the lookup runs on an empty set.
  if (!config_.db_auth.IsEmpty()) {
    Result<std::shared_ptr<dbauth::Provider>> p = config_.db_auth.GetProvider(
        host != nullptr ? host->GetExtensions() : component::Extensions{});
    if (!p.ok()) return p.error();
    factory_->SetCredentialProvider(*p);
  }
  // The warning needs all three conditions: no TLS, a password that could leak, and TCP as the
  // transport. It is advice only, and the start goes on.
  if (config_.tls.insecure && !static_cast<std::string>(config_.password).empty() &&
      config_.addr.transport.String() == "tcp") {
    // Cuts at the last colon, because an IPv6 address has colons of its own: "[::1]:3306" gives
    // "[::1]", and the brackets are then taken off to leave "::1". With no colon in the endpoint
    // the whole text is the host.
    std::string host_part = config_.addr.endpoint.substr(0, config_.addr.endpoint.rfind(':'));
    if (!host_part.empty() && host_part.front() == '[' && host_part.back() == ']') {
      host_part = host_part.substr(1, host_part.size() - 2);
    }
    if (!IsLoopbackHost(host_part)) {
      logger_.Warn(
          "the connection has no tls section: the password and every statement go in plain text to a "
          "non-loopback host; add a tls section to encrypt them",
          {{"endpoint", config_.addr.endpoint}});
    }
  }
  Result<std::shared_ptr<Client>> c = factory_->Connect(ctx);
  if (!c.ok()) return c.error();
  client_ = std::move(*c);
  // Kept for later scrapes, where it selects the source of the redo log figures, the form of the
  // replica query and the version attributes. It is not read again during scrapes, so a server
  // upgraded in the meantime keeps its old version here until the next Start.
  detected_version_ = client_->GetDBVersion();
  resource_.reset();  // the version is among its attributes
  LogDetectedVersion(detected_version_);
  return {};
}

// Writes the outcome of the detection to the log once per Start, together with the features that
// depend on it, so that an absent metric can be explained from the log.
void MySQLScraper::LogDetectedVersion(const DbVersion& v) const {
  // Has to come first: the lines below dereference the version, which is there only for a valid
  // result.
  if (!v.IsValid()) {
    logger_.Warn(
        "database version could not be detected at startup; receiver will use MySQL <8/MariaDB fallback behavior "
        "for its entire lifetime",
        {{"supports_query_sample_text", "false"},
         {"supports_innodb_redo_log_stats", "false"},
         {"requires_backup_admin_for_innodb_redo_log_stats", "false"}});
    return;
  }
  auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  logger_.Info("detected database version",
               {{"product", v.ProductString()},
                {"version", v.version->String()},
                {"supports_query_sample_text", b(v.SupportsQuerySampleText())},
                {"supports_innodb_redo_log_stats", b(v.SupportsInnodbRedoLogStats())},
                {"requires_backup_admin_for_innodb_redo_log_stats", b(v.RequiresBackupAdminForInnodbRedoLogStats())}});
  // Applies to MySQL alone, since other products number their releases differently. 5.7.44
  // triggers the warning, 8.0.0 does not.
  if (v.product == DbProduct::kMySQL && *v.version < *featuregate::ParseVersion("8.0.0")) {
    logger_.Warn(
        "detected MySQL version is past end-of-life and may not be supported by this receiver in a future "
        "release",
        {{"version", v.version->String()}});
  }
}

// May be called without a successful Start; then there is nothing to close and no error.
Error MySQLScraper::Shutdown() {
  if (client_ == nullptr) return {};
  return client_->Close();
}

// Runs the steps one after another on the same client. A failing step does not stop the following
// ones, so the result can hold both metrics and an error.
scraper::Scraped<tmetric::Metrics> MySQLScraper::Scrape(const Context& ctx) {
  if (client_ == nullptr) return {tmetric::NewMetrics(), Error::New("failed to connect to MySQL client")};
  // Comes before the first data point is recorded; the points gathered from here on leave the
  // builder with Emit at the end.
  mb_.BeginScrape();
  const Timestamp ts = Now();
  scrapererror::ScrapeErrors errs;
  ScrapeHealth(ctx, ts);
  ScrapeInnodbStats(ctx, ts, errs);
  ScrapeInnodbTransactionStats(ctx, ts, errs);
  ScrapeTableIoWaitsStats(ctx, ts, errs);
  ScrapeIndexIoWaitsStats(ctx, ts, errs);
  ScrapeTableStats(ctx, ts, errs);
  ScrapeStatementEventsStats(ctx, ts, errs);
  ScrapeQueryExecutionTime(ctx, ts, errs);
  ScrapeActiveSessionCount(ctx, ts, errs);
  ScrapeTableLockWaitEventStats(ctx, ts, errs);
  ScrapeGlobalStats(ctx, ts, errs);
  ScrapeReplicaStatusStats(ctx, ts);
  // Every attribute of the resource is fixed once the server is known
  // (after Start): it is made at the first scrape and copied into each batch.
  if (!resource_) {
    // Start clears the cached resource, because a new connection may bring another version; the
    // next scrape then builds it again here.
    metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
    SetResourceAttributes(rb);
    resource_.emplace(rb.Emit());
  }
  mb_.EmitForResource({metadata::WithResource(**resource_)});
  // The recorded points are returned even if errs holds failures. Combine folds these into a
  // single error for the caller.
  return {mb_.Emit(), errs.Combine()};
}

// Describes the server the points belong to. The instance endpoint is the text from the
// configuration, while the address and port come from the endpoint resolved in New.
void MySQLScraper::SetResourceAttributes(metadata::ResourceBuilder& rb) const {
  rb.SetMysqlInstanceEndpoint(config_.addr.endpoint);
  // An unknown address or port is left out instead of being sent as an empty text or a zero.
  if (!endpoint_.address.empty()) rb.SetServerAddress(endpoint_.address);
  if (endpoint_.has_port) rb.SetServerPort(endpoint_.port);
  rb.SetServiceInstanceID(service_instance_id_);
  rb.SetServiceName("unknown_service:mysql");
  rb.SetServiceNamespace("");
  // The guard also protects the dereference of the version. For an undetected server both database
  // attributes are missing.
  if (detected_version_.IsValid()) {
    rb.SetDbSystemName(detected_version_.SystemName());
    rb.SetDbSystemVersion(detected_version_.version->String());
  }
}

// Reports availability as a number, so an unreachable server shows up as a data point with value
// 0. The failure is not added to the partial errors, which this step does not receive.
void MySQLScraper::ScrapeHealth(const Context& ctx, Timestamp ts) {
  if (!config_.metrics_builder.metrics.mysql_server_healthy.enabled) return;
  mb_.RecordMysqlServerHealthyDataPoint(ts, client_->CheckDBAvailability(ctx) ? 0 : 1);
}

// Feeds a single metric from the InnoDB settings. When the query fails it is logged and the step
// ends without a partial error.
void MySQLScraper::ScrapeInnodbStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  if (!config_.metrics_builder.metrics.mysql_buffer_pool_limit.enabled) return;
  Result<std::map<std::string, std::string>> stats = client_->GetInnodbStats(ctx);
  if (!stats.ok()) {
    logger_.Error("Failed to fetch InnoDB stats", {ErrorField(stats.error())});
    return;
  }
  for (const auto& [name, value] : *stats) {
    // The value is still text here, and the recorder does the parsing; a bad number costs one
    // partial error. Other names in the map are passed over.
    if (name == "buffer_pool_size") AddPartialIfError(errs, mb_.RecordMysqlBufferPoolLimitDataPoint(ts, value));
  }
}

// One query supplies three metrics, so it is skipped only if all three are disabled. With one of
// them enabled, all three values are handed to the builder. The other steps that share a query
// follow the same pattern.
void MySQLScraper::ScrapeInnodbTransactionStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_innodb_history_list_length.enabled && !m.mysql_innodb_transaction_active_count.enabled &&
      !m.mysql_innodb_transaction_active_duration_max.enabled) {
    return;
  }
  Result<InnodbTransactionStats> s = client_->GetInnodbTransactionStats(ctx);
  if (!s.ok()) {
    logger_.Error("Failed to fetch InnoDB transaction stats", {ErrorField(s.error())});
    errs.AddPartial(1, s.error());
    return;
  }
  mb_.RecordMysqlInnodbHistoryListLengthDataPoint(ts, s->history_list_length);
  mb_.RecordMysqlInnodbTransactionActiveCountDataPoint(ts, s->active_transactions);
  mb_.RecordMysqlInnodbTransactionActiveDurationMaxDataPoint(ts, s->max_active_transaction_duration);
}

namespace {

// The order is tied to the counts and times arrays in the two I/O wait steps: delete, fetch,
// insert, update. Index 1, for example, pairs count_fetch with kFetch. Changing the order in one
// place only would label the values with the wrong operation.
constexpr metadata::AttributeIoWaitsOperations kIoOps[] = {
    metadata::AttributeIoWaitsOperations::kDelete, metadata::AttributeIoWaitsOperations::kFetch,
    metadata::AttributeIoWaitsOperations::kInsert, metadata::AttributeIoWaitsOperations::kUpdate};

}  // namespace

// Records eight points for each table: a count and a time for each of the four operations. The
// table and its schema go along as attributes.
void MySQLScraper::ScrapeTableIoWaitsStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_table_io_wait_count.enabled && !m.mysql_table_io_wait_time.enabled) return;
  Result<std::vector<IoWaitsStats>> rows = client_->GetTableIoWaitsStats(ctx);
  if (!rows.ok()) {
    logger_.Error("Failed to fetch table io_waits stats", {ErrorField(rows.error())});
    errs.AddPartial(8, rows.error());
    return;
  }
  for (const IoWaitsStats& s : *rows) {
    const int64_t counts[] = {s.count_delete, s.count_fetch, s.count_insert, s.count_update};
    const int64_t times[] = {s.time_delete, s.time_fetch, s.time_insert, s.time_update};
    // The name comes before the schema in this call, whereas the lock wait recorders take the
    // schema first. Both are plain strings, so the compiler may not notice a swap.
    for (size_t i = 0; i < 4; ++i) mb_.RecordMysqlTableIoWaitCountDataPoint(ts, counts[i], kIoOps[i], s.name, s.schema);
    for (size_t i = 0; i < 4; ++i) mb_.RecordMysqlTableIoWaitTimeDataPoint(ts, times[i], kIoOps[i], s.name, s.schema);
  }
}

// Does the same as the table version for each index, with the index name as an additional
// attribute. The counters sit in the nested io member, which has the same layout as a table row.
void MySQLScraper::ScrapeIndexIoWaitsStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_index_io_wait_count.enabled && !m.mysql_index_io_wait_time.enabled) return;
  Result<std::vector<IndexIoWaitsStats>> rows = client_->GetIndexIoWaitsStats(ctx);
  if (!rows.ok()) {
    logger_.Error("Failed to fetch index io_waits stats", {ErrorField(rows.error())});
    errs.AddPartial(8, rows.error());
    return;
  }
  for (const IndexIoWaitsStats& r : *rows) {
    const IoWaitsStats& s = r.io;
    const int64_t counts[] = {s.count_delete, s.count_fetch, s.count_insert, s.count_update};
    const int64_t times[] = {s.time_delete, s.time_fetch, s.time_insert, s.time_update};
    for (size_t i = 0; i < 4; ++i) {
      mb_.RecordMysqlIndexIoWaitCountDataPoint(ts, counts[i], kIoOps[i], s.name, s.schema, r.index);
    }
    for (size_t i = 0; i < 4; ++i) {
      mb_.RecordMysqlIndexIoWaitTimeDataPoint(ts, times[i], kIoOps[i], s.name, s.schema, r.index);
    }
  }
}

// Records four points for each table: the row count, the average row length and two sizes.
void MySQLScraper::ScrapeTableStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_table_rows.enabled && !m.mysql_table_average_row_length.enabled && !m.mysql_table_size.enabled) {
    return;
  }
  Result<std::vector<TableStats>> rows = client_->GetTableStats(ctx);
  if (!rows.ok()) {
    logger_.Error("Failed to fetch table size stats", {ErrorField(rows.error())});
    errs.AddPartial(8, rows.error());
    return;
  }
  for (const TableStats& s : *rows) {
    mb_.RecordMysqlTableRowsDataPoint(ts, s.rows, s.name, s.schema);
    mb_.RecordMysqlTableAverageRowLengthDataPoint(ts, s.average_row_length, s.name, s.schema);
    // Data and index sizes share one metric and differ only in the type attribute, so their sum
    // over that attribute is the size of the table with its indexes.
    mb_.RecordMysqlTableSizeDataPoint(ts, s.data_length, s.name, s.schema, metadata::AttributeTableSizeType::kData);
    mb_.RecordMysqlTableSizeDataPoint(ts, s.index_length, s.name, s.schema, metadata::AttributeTableSizeType::kIndex);
  }
}

// Turns each statement digest into ten event counts and one wait time. The digest and its text are
// attributes of the points, so the number of series grows with the number of digests the client
// returns.
void MySQLScraper::ScrapeStatementEventsStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_statement_event_count.enabled && !m.mysql_statement_event_wait_time.enabled) return;
  Result<std::vector<StatementEventStats>> rows = client_->GetStatementEventsStats(ctx);
  if (!rows.ok()) {
    logger_.Error("Failed to fetch statement events stats", {ErrorField(rows.error())});
    errs.AddPartial(8, rows.error());
    return;
  }
  using E = metadata::AttributeEventState;
  for (const StatementEventStats& s : *rows) {
    // Pairs each attribute value with its field in one place. To add an event kind, extend this
    // list; the loop below needs no change.
    const std::pair<E, int64_t> counts[] = {
        {E::kCreatedTmpDiskTables, s.count_created_tmp_disk_tables},
        {E::kCreatedTmpTables, s.count_created_tmp_tables},
        {E::kErrors, s.count_errors},
        {E::kNoIndexUsed, s.count_no_index_used},
        {E::kRowsAffected, s.count_rows_affected},
        {E::kRowsExamined, s.count_rows_examined},
        {E::kRowsSent, s.count_rows_sent},
        {E::kSortMergePasses, s.count_sort_merge_passes},
        {E::kSortRows, s.count_sort_rows},
        {E::kWarnings, s.count_warnings},
    };
    for (const auto& [kind, v] : counts) {
      mb_.RecordMysqlStatementEventCountDataPoint(ts, v, s.schema, s.digest, s.digest_text, kind);
    }
    // Stands outside the loop because the wait time belongs to the digest as a whole and has no
    // event kind.
    mb_.RecordMysqlStatementEventWaitTimeDataPoint(ts, s.sum_timer_wait, s.schema, s.digest, s.digest_text);
  }
}

// Records one value for the whole server. A failed query is logged and counted as one lost point,
// and nothing is recorded in its place, so the failure can't be mistaken for a zero.
void MySQLScraper::ScrapeQueryExecutionTime(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  if (!config_.metrics_builder.metrics.mysql_query_execution_time.enabled) return;
  Result<double> v = client_->GetQueryExecutionTime(ctx);
  if (!v.ok()) {
    logger_.Error("Failed to fetch query execution time", {ErrorField(v.error())});
    errs.AddPartial(1, v.error());
    return;
  }
  mb_.RecordMysqlQueryExecutionTimeDataPoint(ts, *v);
}

// Works like the query time step: one number for the server, and no point at all if the query
// fails.
void MySQLScraper::ScrapeActiveSessionCount(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  if (!config_.metrics_builder.metrics.mysql_session_active_count.enabled) return;
  Result<int64_t> v = client_->GetActiveSessionCount(ctx);
  if (!v.ok()) {
    logger_.Error("Failed to fetch active session count", {ErrorField(v.error())});
    errs.AddPartial(1, v.error());
    return;
  }
  mb_.RecordMysqlSessionActiveCountDataPoint(ts, *v);
}

// Records twenty points for each table: counts and times for five kinds of read lock and five
// kinds of write lock. A single query feeds all four metrics.
void MySQLScraper::ScrapeTableLockWaitEventStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_table_lock_wait_read_count.enabled && !m.mysql_table_lock_wait_read_time.enabled &&
      !m.mysql_table_lock_wait_write_count.enabled && !m.mysql_table_lock_wait_write_time.enabled) {
    return;
  }
  Result<std::vector<TableLockWaitEventStats>> rows = client_->GetTableLockWaitEventStats(ctx);
  if (!rows.ok()) {
    logger_.Error("Failed to fetch table lock wait stats", {ErrorField(rows.error())});
    errs.AddPartial(8, rows.error());
    return;
  }
  using R = metadata::AttributeReadLockType;
  using W = metadata::AttributeWriteLockType;
  // Position i names the lock kind of slot i in the row's read arrays, and kWrite does so for the
  // write arrays. The orders therefore have to match the one in which the client fills the slots.
  // Normal sits at index 0 for reads but at index 3 for writes.
  constexpr R kRead[] = {R::kNormal, R::kWithSharedLocks, R::kHighPriority, R::kNoInsert, R::kExternal};
  constexpr W kWrite[] = {W::kAllowWrite, W::kConcurrentInsert, W::kLowPriority, W::kNormal, W::kExternal};
  for (const TableLockWaitEventStats& s : *rows) {
    for (size_t i = 0; i < 5; ++i)
      mb_.RecordMysqlTableLockWaitReadCountDataPoint(ts, s.count_read[i], s.schema, s.name, kRead[i]);
    for (size_t i = 0; i < 5; ++i) {
      mb_.RecordMysqlTableLockWaitReadTimeDataPoint(ts, s.sum_timer_read[i], s.schema, s.name, kRead[i]);
    }
    for (size_t i = 0; i < 5; ++i) {
      mb_.RecordMysqlTableLockWaitWriteCountDataPoint(ts, s.count_write[i], s.schema, s.name, kWrite[i]);
    }
    for (size_t i = 0; i < 5; ++i) {
      mb_.RecordMysqlTableLockWaitWriteTimeDataPoint(ts, s.sum_timer_write[i], s.schema, s.name, kWrite[i]);
    }
  }
}

// Fetches the global status once and shares the map among the redo log, buffer pool, replica and
// table-driven metrics. No check for enabled metrics guards the query, because so many metrics
// depend on it.
void MySQLScraper::ScrapeGlobalStats(const Context& ctx, Timestamp ts, scrapererror::ScrapeErrors& errs) {
  Result<std::map<std::string, std::string>> status = client_->GetGlobalStats(ctx);
  if (!status.ok()) {
    logger_.Error("Failed to fetch global stats", {ErrorField(status.error())});
    errs.AddPartial(66, status.error());
    // Still called without a status map, because on some server versions the redo log figures come
    // from a query of their own and don't need it.
    ScrapeInnodbRedoLogStats(ctx, ts, nullptr, errs);
    return;
  }
  ScrapeInnodbRedoLogStats(ctx, ts, &*status, errs);
  // Pages and bytes are handled the same way but go to different metrics, so the recorder is
  // passed in as a lambda.
  RecordDirtyClean(
      *status, "Innodb_buffer_pool_pages_dirty", "Innodb_buffer_pool_pages_data", errs,
      [&](int64_t v, metadata::AttributeBufferPoolData a) { mb_.RecordMysqlBufferPoolDataPagesDataPoint(ts, v, a); });
  RecordDirtyClean(
      *status, "Innodb_buffer_pool_bytes_dirty", "Innodb_buffer_pool_bytes_data", errs,
      [&](int64_t v, metadata::AttributeBufferPoolData a) { mb_.RecordMysqlBufferPoolUsageDataPoint(ts, v, a); });
  RecordReplicaOpenTempTables(ts, *status, errs);
  // Both in ascending order of name: the next variable of the table is the
  // only one a status entry can be.
  const std::vector<const Variable*>& sorted = SortedVariables();
  // Advances through the sorted table and never goes back, so the two loops together take one pass
  // over each list.
  size_t next = 0;
  for (const auto& [name, value] : *status) {
    int order = 0;
    while (next < sorted.size() && (order = sorted[next]->name.compare(name)) < 0) ++next;
    // The table is used up, and since later status names are greater still, none of them can
    // match.
    if (next == sorted.size()) break;
    // The next table name is greater than this status name, so the server reports something that
    // is not recorded. The position stays: "Binlog_cache_use" is passed over while the table waits
    // at "Bytes_received". A table name the server lacks is skipped by the loop above in the same
    // way, without an error.
    if (order != 0) continue;
    const Variable& var = *sorted[next++];
    // These rows are chosen by the null recorder, and only the average is told apart by name.
    // Another null row would thus be recorded as the maximum.
    if (var.record == nullptr) {
      Result<double> f = ParseFloat(value);
      const bool avg = name == "Innodb_row_lock_time_avg";
      if (!f.ok()) {
        errs.AddPartial(1, Errorf("failed to parse float64 for {}, value was {}: {}",
                                  avg ? "MysqlInnodbRowLockWaitDurationAvg" : "MysqlInnodbRowLockWaitDurationMax",
                                  value, f.error()));
        continue;
      }
      if (avg) {
        // MySQL reports both row lock times in milliseconds, and the division turns them into
        // seconds: "250" is recorded as 0.25.
        mb_.RecordMysqlInnodbRowLockWaitDurationAvgDataPoint(ts, *f / 1000);
      } else {
        mb_.RecordMysqlInnodbRowLockWaitDurationMaxDataPoint(ts, *f / 1000);
      }
      continue;
    }
    // Checked before the recorder runs, so that an unreadable value ends in a warning and not in a
    // partial error. 18446744073709551615, for example, exceeds the signed 64-bit range. A
    // readable value falls through and is recorded like the others.
    if (name == "Innodb_buffer_pool_pages_misc" && !ParseInt(value).ok()) {
      logger_.Warn(
          "Innodb_buffer_pool_pages_misc reports an out-of-bounds value and will be ignored. See "
          "https://bugs.mysql.com/bug.php?id=59550.");
      continue;
    }
    // A value that the recorder rejects costs one partial error, and the walk goes on with the
    // next variable.
    AddPartialIfError(errs, var.record(mb_, ts, value));
  }
}

// Gets the figures from the place that suits the detected version: the status map, a separate
// query, or nowhere. The status pointer may be null, meaning that the global status could not be
// fetched.
void MySQLScraper::ScrapeInnodbRedoLogStats(const Context& ctx, Timestamp ts,
                                            const std::map<std::string, std::string>* status,
                                            scrapererror::ScrapeErrors& errs) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_innodb_redo_log_lsn_current.enabled && !m.mysql_innodb_redo_log_lsn_checkpoint.enabled &&
      !m.mysql_innodb_redo_log_checkpoint_age.enabled) {
    return;
  }
  // Only a starting value: each case below either returns or replaces it.
  Result<InnodbRedoLogStats> s = InnodbRedoLogStats{};
  switch (detected_version_.InnodbRedoLogStatsSource()) {
    case RedoLogSource::kNone: return;
    case RedoLogSource::kGlobalStatus:
      // The failed status query has already been logged and counted by the caller, so it is not
      // reported a second time.
      if (status == nullptr) return;
      s = RedoLogFromGlobalStatus(*status);
      break;
    case RedoLogSource::kLogStatus: s = client_->GetInnodbRedoLogStatsFromLogStatus(ctx); break;
  }
  // Covers both sources, so a variable missing from the status map is treated like a failed query.
  if (!s.ok()) {
    logger_.Error("Failed to fetch InnoDB redo log stats", {ErrorField(s.error())});
    errs.AddPartial(1, s.error());
    return;
  }
  mb_.RecordMysqlInnodbRedoLogLsnCurrentDataPoint(ts, s->current_lsn);
  mb_.RecordMysqlInnodbRedoLogLsnCheckpointDataPoint(ts, s->checkpoint_lsn);
  mb_.RecordMysqlInnodbRedoLogCheckpointAgeDataPoint(ts, s->checkpoint_age);
}

namespace {

// Returns an empty text for a missing name. ParseInt rejects that, so a missing variable ends up
// as a parse error in RecordDirtyClean and never as a zero.
std::string Lookup(const std::map<std::string, std::string>& status, const std::string& name) {
  auto it = status.find(name);
  return it == status.end() ? std::string() : it->second;
}

}  // namespace

// Splits a pool figure into a dirty and a clean part. It is a template so that the callers'
// lambdas can be passed directly; with its body in this source file it can be used only from here.
template <typename Record>
void MySQLScraper::RecordDirtyClean(const std::map<std::string, std::string>& status, const std::string& dirty_name,
                                    const std::string& total_name, scrapererror::ScrapeErrors& errs, Record record) {
  Result<int64_t> dirty = ParseInt(Lookup(status, dirty_name));
  if (!dirty.ok()) {
    // Neither part can be worked out without the dirty figure, so two points are counted as lost.
    errs.AddPartial(2, dirty.error());
    return;
  }
  record(*dirty, metadata::AttributeBufferPoolData::kDirty);
  Result<int64_t> total = ParseInt(Lookup(status, total_name));
  if (!total.ok()) {
    // The dirty point has been recorded by now, and only the clean one is lost.
    errs.AddPartial(1, total.error());
    return;
  }
  // Clean is not read from the server but derived: 100 data pages of which 30 are dirty leave 70
  // clean.
  record(*total - *dirty, metadata::AttributeBufferPoolData::kClean);
}

// Handles this variable outside the table because it goes by two names, depending on the server,
// and the two must not be recorded twice.
void MySQLScraper::RecordReplicaOpenTempTables(Timestamp ts, const std::map<std::string, std::string>& status,
                                               scrapererror::ScrapeErrors& errs) {
  if (!config_.metrics_builder.metrics.mysql_replica_temp_table_open.enabled) return;
  auto it = status.find("Replica_open_temp_tables");
  // The newer name wins if both are present; the older one is a fallback for servers that don't
  // know the newer. If neither exists, the step ends quietly, since there is no value to lose.
  if (it == status.end()) it = status.find("Slave_open_temp_tables");
  if (it == status.end()) return;
  Result<int64_t> v = ParseInt(it->second);
  if (!v.ok()) {
    // Logs the key that was actually found, so that the message shows which of the two names held
    // the bad value.
    logger_.Warn("Replica open temporary tables global status is not an integer",
                 {{"key", it->first}, {"value", it->second}, ErrorField(v.error())});
    errs.AddPartial(1, v.error());
    return;
  }
  mb_.RecordMysqlReplicaTempTableOpenDataPoint(ts, *v);
}

// Records the state of each replication channel. It takes no error list: a failed query is logged
// at info level and does not mark the scrape as partial. A server that returns no rows simply
// yields no points.
void MySQLScraper::ScrapeReplicaStatusStats(const Context& ctx, Timestamp ts) {
  const metadata::MetricsConfig& m = config_.metrics_builder.metrics;
  if (!m.mysql_replica_time_behind_source.enabled && !m.mysql_replica_sql_delay.enabled &&
      !m.mysql_replica_thread_running.enabled) {
    return;
  }
  // The version found at Start decides what the client is told about replica status support; it is
  // not probed here.
  Result<std::vector<ReplicaStatusStats>> rows = client_->GetReplicaStatusStats(
      ctx, detected_version_.SupportsReplicaStatus());
  if (!rows.ok()) {
    logger_.Info("Failed to fetch replica status stats", {ErrorField(rows.error())});
    return;
  }
  for (const ReplicaStatusStats& r : *rows) {
    // The lag can be absent, as MySQL reports NULL when it has no value for it. No point is
    // recorded then, because a zero would claim that the replica has caught up.
    if (r.seconds_behind_source) mb_.RecordMysqlReplicaTimeBehindSourceDataPoint(ts, *r.seconds_behind_source);
    mb_.RecordMysqlReplicaSQLDelayDataPoint(ts, r.sql_delay);
    // The I/O and SQL threads share one metric and are told apart by the thread attribute. The
    // channel name is needed as well, since a replica with several sources returns one row per
    // channel.
    mb_.RecordMysqlReplicaThreadRunningDataPoint(ts, EqualFoldYes(r.replica_io_running) ? 1 : 0,
                                                 metadata::AttributeMysqlReplicaThreadType::kIo, r.channel_name);
    mb_.RecordMysqlReplicaThreadRunningDataPoint(ts, EqualFoldYes(r.replica_sql_running) ? 1 : 0,
                                                 metadata::AttributeMysqlReplicaThreadType::kSQL, r.channel_name);
  }
}

}  // namespace quarnel::mysqlreceiver
