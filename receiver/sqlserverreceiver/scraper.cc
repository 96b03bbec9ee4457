/*
 * Turns the rows that one SQL Server query returns into metrics or log events. ScrapeMetrics and
 * ScrapeLogs compare the scraper's SQL text with the known queries to pick a recorder, which reads
 * rows through the client made in Start, builds a resource from row columns and endpoint data, and
 * records points or events on the builders. DbProvider opens the shared connection pool on first
 * use and detects the server's version and edition. Cumulative counters become rates, averages or
 * deltas against state kept between scrapes, samples_ for performance counters and cache_ for
 * queries and procedures, so a value seen for the first time only sets a baseline.
 */
#include "receiver/sqlserverreceiver/scraper.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

#include "internal/base/loopback.h"
#include "internal/sqldb/datasource.h"
#include "receiver/sqlserverreceiver/queries.h"
#include "receiver/sqlserverreceiver/topquery.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::sqlserverreceiver {

namespace {

// Converts units of 1024 bytes to bytes, so Kb(3) is 3072 and Kb(-1) is -1024. The shift runs on
// the unsigned type because signed multiplication that overflows is undefined; here a huge value
// wraps instead.
int64_t Kb(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) << 10); }

// Casting a double that does not fit int64_t is undefined behaviour, so NaN becomes 0 and values
// at or beyond 2^63 in size are clamped first. The upper test is against 2^63 because INT64_MAX
// itself has no exact double. The cast drops the fraction toward zero: -2.7 gives -2.
int64_t Trunc(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Accepts the text only if the number fills all of it: "12.5" parses, while "12.5ms", " 12.5" and
// an empty string are invalid syntax. std::from_chars ignores the locale, so the decimal separator
// is a point on every host.
Result<double> ParseDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseFloat: parsing \"{}\": value out of range", s);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", s);
  }
  return v;
}

#include "receiver/sqlserverreceiver/perfcounters.inc"

// Built once, on first use. The values point into kMappings, so that table must keep its place for
// the life of the program. emplace keeps the first entry if two share a counter name.
const std::unordered_map<std::string_view, const Mapping*>& MappingIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Mapping*> m;
    for (const Mapping& e : kMappings) m.emplace(e.counter, &e);
    return m;
  }();
  return index;
}

// The base counter of each averaged counter.
const std::map<std::string, std::string, std::less<>>& AverageCounterBases() {
  // Adding a pair here makes RecordDatabasePerfCounterMetrics collect the base rows and divide by
  // them. The counter also needs an entry in kMappings before its result is recorded.
  static const std::map<std::string, std::string, std::less<>> bases{
      {"Average Wait Time (ms)", "Average Wait Time Base"}};
  return bases;
}

constexpr std::string_view kAverageType = "1073874176";

// The types are compared as text, the form in which Column returns them. A row of either type is
// turned into a per-second rate only if its mapping also asks for Step::kRate.
bool RateType(std::string_view t) { return t == "272696320" || t == "272696576"; }

// Takes both clocks together. The wall clock stamps data points and drives the collection
// intervals; the steady clock measures the time between two samples, so a change of the system
// time cannot distort a rate.
SqlServerScraper::Reading SystemReading() {
  return {
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()};
}

Result<std::string> SystemHostname() {
  char buf[256] = {};
  // POSIX does not promise a terminating zero when the name is cut short. Passing one byte less
  // than the zeroed buffer keeps the last byte zero.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return Error::New("gethostname failed");
  if (buf[0] == '\0') return Error::New("empty host name");
  return std::string(buf);
}

}  // namespace

// Reads an integer exactly where it can and goes through double otherwise, so "12.9" gives 12 and
// "1e3" gives 1000. An integer too large for int64_t, such as "9223372036854775808", also takes
// the second path and comes back as INT64_MAX. An empty column is an error, not zero.
Result<int64_t> RetrieveInt(const Row& row, std::string_view column) {
  std::string_view s = Column(row, column);
  if (s.empty()) return Errorf("no value found for column {}", column);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check matters as much as the error code: for "12.9" from_chars succeeds after "12",
  // and only the unread rest shows that the text was not an integer.
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  Result<double> d = ParseDouble(s);
  if (!d.ok()) return d.error();
  return Trunc(*d);
}

Result<double> RetrieveFloat(const Row& row, std::string_view column) {
  std::string_view s = Column(row, column);
  if (s.empty()) return Errorf("no value found for column {}", column);
  return ParseDouble(s);
}

// Writes a computed rate or average back as text without an exponent, in the shortest form that
// reads back as the same double, such as "0.1". RecordDatabasePerfCounterMetrics puts it in the
// row's value column, from which the mapping then reads it like any other.
std::string PlainDecimal(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Matches by prefix, so "Standard Edition (64-bit)" gives "standard". The engine edition is
// consulted only for "SQL Azure", a text that does not by itself tell a managed instance from a
// database. The words returned here must stay equal to those in the kEditions table of
// SetupResourceBuilder, or the edition attribute is silently left unset.
std::string EngineEditionToString(std::string_view edition, int64_t engine_edition) {
  if (edition.starts_with("Enterprise")) return "enterprise";
  if (edition.starts_with("Standard")) return "standard";
  if (edition.starts_with("Express")) return "express";
  if (edition.starts_with("SQL Azure")) return engine_edition == 8 ? "managed_instance" : "azure_sql_database";
  return "unknown";
}

// ---- connection provider ----

DbProvider::DbProvider(Opener open, ConnectionPool pool, int num_scrapers, InfoQuery info)
    : open_(std::move(open)), pool_(std::move(pool)), num_scrapers_(num_scrapers), info_(std::move(info)) {
  // An empty function selects the real query; passing another replaces detection without a server.
  if (!info_) info_ = InstanceInfoQuery;
}

// The configuration is parsed right away, but a parse error is only carried along: it surfaces
// from the first GetDB, and so from Start, not from here.
std::shared_ptr<DbProvider> DbProvider::ForConfig(const Config& cfg, int num_scrapers) {
  Result<sqldb::ConnParts> parts = ConnectionParts(cfg);
  // parts is captured by value because the opener runs later, when the local variable is gone.
  Opener open = [parts]() -> Result<std::unique_ptr<sqldb::DB>> {
    if (!parts.ok()) return parts.error();
    return sqldb::OpenParts("sqlserver", *parts);
  };
  return std::make_shared<DbProvider>(std::move(open), cfg.connection_pool, num_scrapers);
}

// The first call opens the pool and every later one gets the same pointer or the same error; a
// failed open is not tried again. The provider keeps ownership, so the pointer must not be used
// after the provider is destroyed.
Result<sqldb::DB*> DbProvider::GetDB() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("connection pool is closed");
  if (!opened_) {
    // Set before the attempt, so that a failure counts as the one attempt too.
    opened_ = true;
    Result<std::unique_ptr<sqldb::DB>> db = open_();
    if (!db.ok()) {
      open_err_ = db.error();
    } else {
      db_ = std::move(*db);
      // Without configured limits the pool gets one connection per scraper and at least one: five
      // scrapers give a limit of 5, and zero scrapers give 1.
      const int n = num_scrapers_ < 1 ? 1 : num_scrapers_;
      db_->SetMaxOpenConns(pool_.max_open ? static_cast<int>(*pool_.max_open) : n);
      db_->SetMaxIdleConns(pool_.max_idle ? static_cast<int>(*pool_.max_idle) : n);
      if (pool_.max_lifetime) db_->SetConnMaxLifetime(*pool_.max_lifetime);
      if (pool_.max_idle_time) db_->SetConnMaxIdleTime(*pool_.max_idle_time);
    }
  }
  if (open_err_) return open_err_;
  return db_.get();
}

// Can be called repeatedly: the first call closes the pool and later ones return its result. db_
// is not reset, so pointers handed out earlier still refer to an existing, though closed, object.
// Closing before the first GetDB means that the pool is never opened.
Error DbProvider::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  if (db_) close_err_ = db_->Close();
  return close_err_;
}

// Answers from the stored result if there is one and otherwise queries the server. The lock covers
// only the reads and writes of shared fields, not the query, so a slow server does not hold up
// GetDB or Close. Two scrapers may therefore query at the same time, and each stores its result.
InstanceInfo DbProvider::DetectInstanceInfo(const Context& ctx, const Logger& logger) {
  sqldb::DB* db = nullptr;
  bool reported = false;
  {
    std::lock_guard lock(mu_);
    // Both fields are set together after a successful query. They may hold empty strings, which
    // still count as detected.
    if (version_ && edition_) return {*version_, *edition_, true};
    db = db_.get();
    reported = info_err_reported_;
  }
  // Detection does not open the pool itself; with no pool there is nothing to ask.
  if (db == nullptr) return {};
  Result<std::pair<std::string, std::string>> info = info_(ctx, db);
  if (!info.ok()) {
    // The first failure is a warning and later ones are debug messages, so a server that stays
    // unreachable does not fill the log at each interval.
    if (!reported) {
      logger.Warn(
          "failed to detect SQL Server instance info; db.system.version and sqlserver.db.edition will not be "
          "set; will retry",
          {ErrorField(info.error())});
      std::lock_guard lock(mu_);
      info_err_reported_ = true;
    } else {
      logger.Debug("failed to detect SQL Server instance info; retrying next interval", {ErrorField(info.error())});
    }
    return {};
  }
  if (info->first.empty()) {
    logger.Warn("failed to detect SQL Server version: SERVERPROPERTY returned NULL; db.system.version will not be set");
  }
  if (info->second.empty()) {
    logger.Warn(
        "failed to detect SQL Server edition: SERVERPROPERTY returned NULL; sqlserver.db.edition will not be set");
  }
  // Empty values are stored as well: a property that the server reports as NULL is taken as final,
  // warned about once by this call and not asked for again.
  std::lock_guard lock(mu_);
  version_ = info->first;
  edition_ = info->second;
  return {info->first, info->second, true};
}

Result<std::pair<std::string, std::string>> InstanceInfoQuery(const Context& ctx, sqldb::DB* db) {
  if (db == nullptr) return std::pair<std::string, std::string>{};
  // A limit of five seconds keeps detection from stalling the scrape that triggered it. The
  // Release object calls cancel on each way out, including the early error returns.
  auto [limited, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } const release{cancel};
  Result<std::unique_ptr<sqldb::Rows>> rows = db->Query(
      limited,
      "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
      "nvarchar(128)), CAST(SERVERPROPERTY('EngineEdition') AS int)");
  if (!rows.ok()) return rows.error();
  std::vector<sqldb::Value> vals;
  // Next returns false both at the end of the rows and on a failure; Err tells the two apart.
  if (!(*rows)->Next()) {
    if (Error err = (*rows)->Err()) return err;
    return Error::New("sql: no rows in result set");
  }
  if (Error err = (*rows)->Scan(vals)) return err;
  (void)(*rows)->Close();
  std::string version, edition;
  // A NULL does not arrive as a string, so the version stays empty and the caller reports it. The
  // same holds for the edition below.
  if (vals.size() > 0 && std::holds_alternative<std::string>(vals[0])) version = std::get<std::string>(vals[0]);
  if (vals.size() > 1 && std::holds_alternative<std::string>(vals[1])) {
    // Zero stands for an engine edition that was not delivered as an integer. It matters only for
    // "SQL Azure", which then becomes "azure_sql_database".
    int64_t engine = 0;
    if (vals.size() > 2 && std::holds_alternative<int64_t>(vals[2])) engine = std::get<int64_t>(vals[2]);
    edition = EngineEditionToString(std::get<std::string>(vals[1]), engine);
  }
  return std::pair{version, edition};
}

// ---- identity ----

bool IsLocalhost(std::string_view host) {
  // Nine is the length of "localhost", so other names skip the copy and the lower-casing.
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  // Beyond the loopback check, the host may hold only characters that occur in a literal address.
  // A host with any other letter is not treated as local here, even if IsLoopbackHost accepts it.
  return IsLoopbackHost(host) && host.find_first_not_of("0123456789.:abcdefABCDEF[]") == std::string_view::npos;
}

// Chooses the first source that is set: datasource, then server, then computer_name, then this
// machine's name. A local address is replaced by the machine's name, because "localhost" would
// look the same from every host: server "localhost" with port 1444 gives the machine's name and
// 1444. The port may come back as 0, and callers turn that into 1433.
Result<Endpoint> ResolveEndpoint(const Config& cfg) {
  Endpoint ep;
  ep.port = 1433;
  const std::string ds(cfg.datasource);
  if (!ds.empty()) {
    Result<sqldb::ConnParts> parts = sqldb::ParseSqlServerDataSource(ds);
    if (!parts.ok()) return Errorf("failed to parse datasource: {}", parts.error());
    ep.host = parts->host;
    ep.port = parts->port;
    ep.instance = parts->instance;
  } else if (!cfg.server.empty()) {
    ep.host = cfg.server;
    ep.port = static_cast<int64_t>(cfg.port);
  } else if (!cfg.computer_name.empty()) {
    // The configured port is not read on this branch; the default of 1433 set above stays.
    ep.host = cfg.computer_name;
  } else {
    Result<std::string> h = SystemHostname();
    if (!h.ok()) return h.error();
    ep.host = *h;
  }
  // A datasource can parse without naming a host, hence the test for an empty one as well.
  if (ep.host.empty() || IsLocalhost(ep.host)) {
    Result<std::string> h = SystemHostname();
    if (!h.ok()) return h.error();
    ep.host = *h;
  }
  return ep;
}

// A named instance is identified by host and instance name, and its port is left out, as in
// db1\SALES. Otherwise the id is host and port, as in db1:1433.
Result<std::string> ComputeServiceInstanceID(const Config& cfg) {
  Result<Endpoint> ep = ResolveEndpoint(cfg);
  if (!ep.ok()) return ep.error();
  if (!ep->instance.empty()) return ep->host + "\\" + ep->instance;
  return ep->host + ":" + std::to_string(ep->port == 0 ? 1433 : ep->port);
}

// ---- scraper ----

metadata::LogsBuilderConfig LogsConfig(const Config& cfg) {
  // Starts from the defaults and copies only the resource attributes and the event switches. An
  // event type added later needs its own line here to follow the user's configuration.
  metadata::LogsBuilderConfig l = metadata::DefaultLogsBuilderConfig();
  l.resource_attributes = cfg.metrics_builder.resource_attributes;
  l.events.db_server_query_plan.enabled = cfg.events.db_server_query_plan.enabled;
  l.events.db_server_query_sample.enabled = cfg.events.db_server_query_sample.enabled;
  l.events.db_server_top_procedure.enabled = cfg.events.db_server_top_procedure.enabled;
  l.events.db_server_top_query.enabled = cfg.events.db_server_top_query.enabled;
  return l;
}

// rb_ is created from mb_, and members are initialised in the order of their declaration, so mb_
// must stay declared before rb_. The cache is given room for at least one entry. No connection is
// made here; that waits for Start.
SqlServerScraper::SqlServerScraper(std::string name, std::string sql, const Config& cfg, DbProviderFunc db,
                                   ClientProviderFunc client, const component::CreateSettings& set, size_t cache_size)
    : name_(std::move(name)),
      sql_(std::move(sql)),
      config_(cfg),
      db_provider_(std::move(db)),
      client_provider_(std::move(client)),
      logger_(set.telemetry.logger),
      mb_(cfg.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      rb_(mb_.NewResourceBuilder()),
      lb_(LogsConfig(cfg), scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      cache_(cache_size < 1 ? 1 : cache_size),
      now_(SystemReading) {
  // A failure to work out the identity is logged and replaced by a placeholder, so the scraper
  // still runs, though its instance id then no longer tells servers apart.
  Result<std::string> id = ComputeServiceInstanceID(cfg);
  if (!id.ok()) {
    logger_.Warn("Failed to compute service.instance.id", {ErrorField(id.error())});
    service_instance_id_ = "unknown:1433";
  } else {
    service_instance_id_ = *id;
  }
  // The address and port are kept apart from the instance id because the id drops the port for a
  // named instance, while server.port is still reported.
  Result<Endpoint> ep = ResolveEndpoint(cfg);
  if (!ep.ok()) {
    logger_.Warn("Failed to resolve server.address and server.port, using the configured values",
                 {ErrorField(ep.error())});
    server_address_ = cfg.server;
    server_port_ = cfg.port == 0 ? 1433 : static_cast<int64_t>(cfg.port);
  } else {
    server_address_ = ep->host;
    server_port_ = ep->port == 0 ? 1433 : ep->port;
  }
}

// Must succeed before rows can be read: client_ is made here and tied to this scraper's one query,
// and both scrape methods return an error while it is missing.
Error SqlServerScraper::Start(const Context&) {
  Result<sqldb::DB*> db = db_provider_();
  if (!db.ok()) return Errorf("failed to open Db connection: {}", db.error());
  db_ = *db;
  started_ = true;
  client_ = client_provider_(db_, sql_);
  return {};
}

// Called at the start of each scrape until detection reports that it is done; then the function is
// dropped and the stored values stay. Until that point each attempt overwrites the version and
// edition with what it returned.
void SqlServerScraper::EnsureInstanceInfo(const Context& ctx) {
  if (!instance_info_) return;
  InstanceInfo info = instance_info_(ctx, logger_);
  db_version_ = info.version;
  db_edition_ = info.edition;
  // Cleared only after the call has returned, since assigning nullptr destroys the callable.
  if (info.done) instance_info_ = nullptr;
}

// Fills the attributes that metrics and logs share. Recorders add what is particular to a row,
// such as the database name, afterwards, and the caller is the one to emit the builder.
metadata::ResourceBuilder& SqlServerScraper::SetupResourceBuilder(metadata::ResourceBuilder& rb, const Row& row) {
  rb.SetSqlserverComputerName(Column(row, "computer_name"));
  rb.SetSqlserverInstanceName(Column(row, "sql_instance"));
  // host.name follows the configuration as written, whereas server.address holds the resolved
  // endpoint. With server set to "localhost" the first stays "localhost" and the second is the
  // machine's name.
  std::string host = config_.server;
  const std::string ds(config_.datasource);
  if (!ds.empty()) {
    Result<sqldb::ConnParts> parts = sqldb::ParseSqlServerDataSource(ds);
    if (parts.ok()) {
      host = parts->host;
    } else {
      logger_.Warn("Failed to parse datasource for host.name attribute, using fallback",
                   {ErrorField(Errorf("failed to parse datasource: {}", parts.error()))});
    }
  }
  rb.SetHostName(host);
  rb.SetServiceInstanceID(service_instance_id_);
  rb.SetServiceName("unknown_service:microsoft.sql_server");
  rb.SetServiceNamespace("");
  rb.SetServerAddress(server_address_);
  rb.SetServerPort(server_port_);
  using Setter = void (metadata::ResourceBuilder::*)();
  static const std::pair<std::string_view, Setter> kEditions[] = {
      {"express", &metadata::ResourceBuilder::SetSqlserverDbEditionExpress},
      {"unknown", &metadata::ResourceBuilder::SetSqlserverDbEditionUnknown},
      {"standard", &metadata::ResourceBuilder::SetSqlserverDbEditionStandard},
      {"enterprise", &metadata::ResourceBuilder::SetSqlserverDbEditionEnterprise},
      {"managed_instance", &metadata::ResourceBuilder::SetSqlserverDbEditionManagedInstance},
      {"azure_sql_database", &metadata::ResourceBuilder::SetSqlserverDbEditionAzureSQLDatabase}};
  // While the edition is still empty no entry matches, so the attribute is left out and not
  // reported as "unknown".
  for (const auto& [word, set] : kEditions) {
    if (db_edition_ == word) (rb.*set)();
  }
  if (!db_version_.empty()) rb.SetDbSystemVersion(db_version_);
  return rb;
}

// Called after a row's points have been recorded, so that those points leave under the resource
// made from the same row. Calling it late would group points of different rows together.
void SqlServerScraper::EmitResource(metadata::ResourceBuilder& rb) {
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  mb_.EmitForResource({metadata::WithResource(*res)});
}

// A warning about NULL columns does not invalidate the rows: it is logged and the rows are used.
// Every other error discards them. The debug flag lowers the log level for queries in which NULLs
// are ordinary.
Result<std::vector<Row>> SqlServerScraper::Rows(const Context& ctx, std::string_view problems, bool debug) {
  sqlquery::QueryResult res = client_->QueryRows(ctx);
  if (res.err) {
    if (!Is(res.err, sqlquery::NullColumnWarning())) return res.err;
    if (debug) {
      logger_.Debug(problems, {ErrorField(res.err)});
    } else {
      logger_.Warn(problems, {ErrorField(res.err)});
    }
  }
  return std::move(res.rows);
}

namespace {

tcommon::Timestamp Stamp(const SqlServerScraper::Reading& r) {
  return tcommon::Timestamp(static_cast<uint64_t>(r.wall));
}

}  // namespace

// Runs the loop shared by the simple recorders. The callback records the points of one row,
// appends its errors and returns false to leave out the row's resource. All rows get one
// timestamp, taken after the query. Errors do not stop the loop, but ScrapeMetrics returns no
// metrics for a scrape whose joined error is set.
Error SqlServerScraper::RecordRows(const Context& ctx, const RowLoop& loop, const RowRecorder& record) {
  Result<std::vector<Row>> rows = Rows(ctx, loop.problems, loop.problems_at_debug);
  if (!rows.ok()) return Errorf("{}: {}", loop.failure, rows.error());
  const tcommon::Timestamp ts = Stamp(now_());
  std::vector<Error> errs;
  for (size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    // rb_ is reused for every row, which is why both branches below call Emit; without it on the
    // second branch, the attributes of a skipped row would remain in the builder.
    SetupResourceBuilder(rb_, row);
    if (record(i, row, rb_, ts, errs)) {
      EmitResource(rb_);
    } else {
      (void)rb_.Emit();  // the row's resource is left out
    }
  }
  if (rows->empty() && !loop.no_rows.empty()) logger_.Info(loop.no_rows);
  return Join(errs);
}

namespace {

constexpr std::string_view kNoRows = "SQLServerScraperHelper: No rows found by query";

}  // namespace

Error SqlServerScraper::RecordAvailabilityGroupMetrics(const Context& ctx) {
  using QT = metadata::AttributeSqlserverAvailabilityGroupQueueType;
  // size selects between the queue size and the queue rate metric; type tells the log send queue
  // from the redo queue.
  struct Queue {
    std::string_view column;
    bool size;
    QT type;
  };
  static constexpr Queue kQueues[] = {{"log_send_queue_size", true, QT::kLogSend},
                                      {"log_send_rate", false, QT::kLogSend},
                                      {"redo_queue_size", true, QT::kRedo},
                                      {"redo_rate", false, QT::kRedo}};
  const RowLoop loop{.problems_at_debug = true, .no_rows = kNoRows};
  return RecordRows(
      ctx, loop,
      [this](size_t i, const Row& row, metadata::ResourceBuilder& rb, tcommon::Timestamp ts, std::vector<Error>& errs) {
        rb.SetSqlserverDatabaseName(Column(row, "database_name"));
        std::string_view group = Column(row, "availability_group_name"), replica = Column(row, "replica_name");
        for (const Queue& q : kQueues) {
          // A replica may lack some of these figures, so an empty column is passed over. Without
          // the test RetrieveInt would report it as an error.
          if (Column(row, q.column).empty()) continue;
          Result<int64_t> v = RetrieveInt(row, q.column);
          if (!v.ok()) {
            errs.push_back(Errorf("row {}: {}", i, v.error()));
            continue;
          }
          if (q.size) {
            // The query delivers kilobytes: a log_send_queue_size of "12" is recorded as 12288.
            mb_.RecordSqlserverAvailabilityGroupDatabaseReplicaQueueSizeDataPoint(ts, Kb(*v), group, replica, q.type);
          } else {
            mb_.RecordSqlserverAvailabilityGroupDatabaseReplicaQueueRateDataPoint(ts, Kb(*v), group, replica, q.type);
          }
        }
        if (!Column(row, "secondary_lag").empty()) {
          Result<double> lag = RetrieveFloat(row, "secondary_lag");
          if (!lag.ok()) {
            errs.push_back(Errorf("row {}: {}", i, lag.error()));
          } else {
            mb_.RecordSqlserverAvailabilityGroupDatabaseReplicaSecondaryLagDataPoint(ts, *lag, group, replica);
          }
        }
        return true;
      });
}

// Latencies are parsed here because they need a change of unit. Operations and bytes go to the
// builder as text, and the builder returns the error if it cannot use them. Those results are
// pushed unchecked, so errs may hold empty errors.
Error SqlServerScraper::RecordDatabaseIOMetrics(const Context& ctx) {
  using D = metadata::AttributeDirection;
  return RecordRows(
      ctx, {.no_rows = kNoRows},
      [this](size_t i, const Row& row, metadata::ResourceBuilder& rb, tcommon::Timestamp ts, std::vector<Error>& errs) {
        rb.SetSqlserverDatabaseName(Column(row, "database_name"));
        std::string_view phys = Column(row, "physical_filename"), logical = Column(row, "logical_filename"),
                         type = Column(row, "file_type");
        for (auto [column, dir] : {std::pair{"read_latency_ms", D::kRead}, std::pair{"write_latency_ms", D::kWrite}}) {
          Result<double> v = RetrieveFloat(row, column);
          if (!v.ok()) {
            errs.push_back(Errorf("row {}: {}", i, v.error()));
            continue;
          }
          // Milliseconds become seconds: 1500 gives 1.5. The value is a double, so the division
          // keeps the fraction.
          mb_.RecordSqlserverDatabaseLatencyDataPoint(ts, *v / 1000, phys, logical, type, dir);
        }
        errs.push_back(
            mb_.RecordSqlserverDatabaseOperationsDataPoint(ts, Column(row, "reads"), phys, logical, type, D::kRead));
        errs.push_back(
            mb_.RecordSqlserverDatabaseOperationsDataPoint(ts, Column(row, "writes"), phys, logical, type, D::kWrite));
        errs.push_back(
            mb_.RecordSqlserverDatabaseIoDataPoint(ts, Column(row, "read_bytes"), phys, logical, type, D::kRead));
        errs.push_back(
            mb_.RecordSqlserverDatabaseIoDataPoint(ts, Column(row, "write_bytes"), phys, logical, type, D::kWrite));
        return true;
      });
}

Error SqlServerScraper::RecordDatabaseStatusMetrics(const Context& ctx) {
  using S = metadata::AttributeDatabaseStatus;
  return RecordRows(
      ctx, {.failure = "sqlServerScraperHelper failed getting metric rows"},
      [this](size_t, const Row& row, metadata::ResourceBuilder&, tcommon::Timestamp ts, std::vector<Error>& errs) {
        // One row carries all the states as separate columns, and each becomes a point of the same
        // metric that differs only in its status attribute.
        for (auto [column, status] :
             {std::pair{"db_online", S::kOnline}, std::pair{"db_restoring", S::kRestoring},
              std::pair{"db_recovering", S::kRecovering}, std::pair{"db_recoveryPending", S::kPendingRecovery},
              std::pair{"db_suspect", S::kSuspect}, std::pair{"db_offline", S::kOffline}}) {
          errs.push_back(mb_.RecordSqlserverDatabaseCountDataPoint(ts, Column(row, column), status));
        }
        errs.push_back(mb_.RecordSqlserverCPUCountDataPoint(ts, Column(row, "cpu_count")));
        errs.push_back(mb_.RecordSqlserverComputerUptimeDataPoint(ts, Column(row, "computer_uptime")));
        return true;
      });
}

Error SqlServerScraper::RecordDatabaseWaitMetrics(const Context& ctx) {
  return RecordRows(
      ctx, {},
      [this](size_t i, const Row& row, metadata::ResourceBuilder& rb, tcommon::Timestamp ts, std::vector<Error>& errs) {
        rb.SetSqlserverDatabaseName(Column(row, "database_name"));
        // The time arrives in milliseconds and is recorded in seconds, so 250 becomes 0.25. If it
        // cannot be parsed, the row adds an error and no point.
        Result<double> v = RetrieveFloat(row, "wait_time_ms");
        if (!v.ok()) {
          errs.push_back(Errorf("failed to parse valueKey for row {}: {} in wait_time_ms", i, v.error()));
        } else {
          mb_.RecordSqlserverOsWaitDurationDataPoint(ts, *v / 1000, Column(row, "wait_category"),
                                                     Column(row, "wait_type"));
        }
        return true;
      });
}

Error SqlServerScraper::RecordWorkerThreadMetrics(const Context& ctx) {
  using W = metadata::AttributeWorkerState;
  return RecordRows(
      ctx, {},
      [this](size_t i, const Row& row, metadata::ResourceBuilder&, tcommon::Timestamp ts, std::vector<Error>& errs) {
        // Each column is read on its own here and in the loop below, so one bad value does not
        // keep the others from being recorded.
        if (Result<int64_t> v = RetrieveInt(row, "requests_waiting_for_threads"); v.ok()) {
          mb_.RecordSqlserverWorkerRequestCountDataPoint(ts, *v, metadata::AttributeRequestState::kWaiting);
        } else {
          errs.push_back(Errorf("failed to parse {} for row {}: {}", "requests_waiting_for_threads", i, v.error()));
        }
        for (auto [column, state] :
             {std::pair{"active_threads", W::kActive}, std::pair{"available_threads", W::kAvailable},
              std::pair{"total_threads", W::kMaximum}, std::pair{"waiting_for_cpu_threads", W::kWaitingForCPU}}) {
          Result<int64_t> v = RetrieveInt(row, column);
          if (!v.ok()) {
            errs.push_back(Errorf("failed to parse {} for row {}: {}", column, i, v.error()));
            continue;
          }
          mb_.RecordSqlserverWorkerThreadCountDataPoint(ts, *v, state);
        }
        return true;
      });
}

Error SqlServerScraper::RecordIndexPhysicalMetrics(const Context& ctx) {
  const RowLoop loop{.problems = "problems encountered getting index physical stats rows",
                     .no_rows = "SQLServerScraperHelper: No rows found by index physical stats query"};
  return RecordRows(
      ctx, loop,
      [this](size_t i, const Row& row, metadata::ResourceBuilder& rb, tcommon::Timestamp ts, std::vector<Error>& errs) {
        // Every point of this recorder carries the index id, so without it nothing in the row can
        // be recorded. Returning false leaves out the row's resource as well.
        Result<int64_t> id = RetrieveInt(row, "index_id");
        if (!id.ok()) {
          errs.push_back(Errorf("row {}: failed to parse {}: {}", i, "index_id", id.error()));
          return false;
        }
        rb.SetSqlserverDatabaseName(Column(row, "database_name"));
        std::string_view db = Column(row, "database_name"), object = Column(row, "object_name"),
                         schema = Column(row, "schema_name");
        if (Result<double> v = RetrieveFloat(row, "avg_fragmentation_in_percent"); v.ok()) {
          mb_.RecordSqlserverIndexFragmentationDataPoint(ts, *v, db, *id, object, schema);
        } else {
          errs.push_back(Errorf("row {}: failed to parse {}: {}", i, "avg_fragmentation_in_percent", v.error()));
        }
        if (Result<int64_t> pages = RetrieveInt(row, "page_count"); pages.ok()) {
          errs.push_back(
              mb_.RecordSqlserverIndexPageCountDataPoint(ts, Column(row, "page_count"), db, *id, object, schema));
          // A SQL Server page holds 8192 bytes, so 10 pages are recorded as 81920. The size
          // depends on the page count, which is why a failed page_count drops both points.
          errs.push_back(
              mb_.RecordSqlserverIndexSizeDataPoint(ts, std::to_string(*pages * 8192), db, *id, object, schema));
        } else {
          errs.push_back(Errorf("row {}: failed to parse {}: {}", i, "page_count", pages.error()));
        }
        if (Result<double> v = RetrieveFloat(row, "avg_page_space_used_in_percent"); v.ok()) {
          mb_.RecordSqlserverIndexPageUtilizationDataPoint(ts, *v, db, *id, object, schema);
        } else {
          errs.push_back(Errorf("row {}: failed to parse {}: {}", i, "avg_page_space_used_in_percent", v.error()));
        }
        errs.push_back(
            mb_.RecordSqlserverIndexRecordCountDataPoint(ts, Column(row, "record_count"), db, *id, object, schema));
        return true;
      });
}

Error SqlServerScraper::RecordCPUMemoryMetrics(const Context& ctx) {
  using M = metadata::AttributeSystemMemoryState;
  return RecordRows(
      ctx, {},
      [this](size_t i, const Row& row, metadata::ResourceBuilder&, tcommon::Timestamp ts, std::vector<Error>& errs) {
        // Only adds to errs and does not end the row, so the remaining columns are still read.
        auto failed = [&](std::string_view column, const Error& err) {
          errs.push_back(Errorf("failed to parse {} for row {}: {}", column, i, err));
        };
        if (Result<double> v = RetrieveFloat(row, "cpu_utilization"); v.ok()) {
          mb_.RecordSqlserverCPUUtilizationDataPoint(ts, *v);
        } else {
          failed("cpu_utilization", v.error());
        }
        if (Result<int64_t> v = RetrieveInt(row, "memory_limit_bytes"); v.ok()) {
          mb_.RecordSqlserverHostMemoryLimitDataPoint(ts, *v);
        } else {
          failed("memory_limit_bytes", v.error());
        }
        for (auto [column, state] :
             {std::pair{"memory_used_bytes", M::kUsed}, std::pair{"memory_free_bytes", M::kFree}}) {
          if (Result<int64_t> v = RetrieveInt(row, column); v.ok()) {
            mb_.RecordSqlserverHostMemoryUsageDataPoint(ts, *v, state);
          } else {
            failed(column, v.error());
          }
        }
        return true;
      });
}

Error SqlServerScraper::RecordDiskIOMetrics(const Context& ctx) {
  using D = metadata::AttributeDiskIoDirection;
  return RecordRows(
      ctx, {},
      [this](size_t i, const Row& row, metadata::ResourceBuilder&, tcommon::Timestamp ts, std::vector<Error>& errs) {
        std::string_view drive = Column(row, "disk_drive");
        // The flag in each entry chooses the metric: false records a number of operations, true a
        // number of bytes. Both carry the direction and the drive.
        for (auto [column, dir, bytes] :
             {std::tuple{"read_ops", D::kRead, false}, std::tuple{"write_ops", D::kWrite, false},
              std::tuple{"read_bytes", D::kRead, true}, std::tuple{"write_bytes", D::kWrite, true}}) {
          Result<int64_t> v = RetrieveInt(row, column);
          if (!v.ok()) {
            errs.push_back(Errorf("failed to parse {} for row {}: {}", column, i, v.error()));
            continue;
          }
          if (bytes) {
            mb_.RecordSqlserverDiskIoDataPoint(ts, *v, dir, drive);
          } else {
            mb_.RecordSqlserverDiskOperationsDataPoint(ts, *v, dir, drive);
          }
        }
        return true;
      });
}

// ---- performance counters ----

SqlServerScraper::CounterKey SqlServerScraper::KeyOf(const Row& row) {
  // Identifies one counter instance between scrapes. The raw instance name is preferred, so that
  // two instances shown under one display name would not share a sample and mix their deltas. The
  // display name serves when the raw one is empty.
  std::string_view raw = Column(row, "instance_raw");
  return {std::string(Column(row, "object")), std::string(Column(row, "counter")),
          std::string(raw.empty() ? Column(row, "instance") : raw)};
}

// Divides the growth of a counter by the growth of its base since the last scrape: raw 1000 to
// 1600 with base 10 to 30 gives 600 / 20 = 30. The result is not valid on first sight, after a
// reset, or when the base did not grow. key.counter must be in AverageCounterBases, because the
// lookup is not checked here; the caller tests it first.
Result<SqlServerScraper::Outcome> SqlServerScraper::PerformanceCounterAverage(const Row& row, const CounterKey& key,
                                                                              const BaseValues& bases, Reading now) {
  Result<int64_t> raw = RetrieveInt(row, "raw_value");
  if (!raw.ok()) return raw.error();
  CounterKey base_key = key;
  base_key.counter = AverageCounterBases().find(key.counter)->second;
  auto base = bases.find(base_key);
  // Without a base from this scrape neither sample is replaced, so the earlier pair stays
  // consistent.
  if (base == bases.end()) return Outcome{};
  // The old samples are copied out because both are overwritten before the comparison. Storing
  // first means that a counter that went backwards still leaves a fresh baseline for the next
  // scrape.
  std::optional<Sample> prev, prev_base;
  if (auto it = samples_.find(key); it != samples_.end()) prev = it->second;
  if (auto it = samples_.find(base_key); it != samples_.end()) prev_base = it->second;
  samples_[key] = {*raw, now};
  samples_[base_key] = {base->second, now};
  // Requiring the base to have grown also keeps the division below away from zero.
  if (!prev || !prev_base || *raw < prev->value || base->second <= prev_base->value) return Outcome{};
  const int64_t dv = *raw - prev->value, db = base->second - prev_base->value;
  return Outcome{static_cast<double>(dv) / static_cast<double>(db), true};
}

// Gives the growth per second since the stored sample: 500 to 800 over 10 seconds gives 30. A
// first sighting or a value below the stored one, as after a server restart, stores a new baseline
// and yields nothing.
Result<SqlServerScraper::Outcome> SqlServerScraper::PerformanceCounterRate(const Row& row, const CounterKey& key,
                                                                           Reading now) {
  Result<int64_t> raw = RetrieveInt(row, "raw_value");
  if (!raw.ok()) return raw.error();
  auto it = samples_.find(key);
  if (it != samples_.end() && *raw >= it->second.value) {
    const double elapsed = static_cast<double>(now.mono - it->second.at.mono) / 1e9;
    // With no time passed the old sample stays in place, so the growth seen now is counted by the
    // next scrape.
    if (elapsed <= 0) return Outcome{};
    const int64_t diff = *raw - it->second.value;
    it->second = {*raw, now};
    return Outcome{static_cast<double>(diff) / elapsed, true};
  }
  samples_[key] = {*raw, now};
  return Outcome{};
}

// Works in two passes over the rows, because the row of a base counter may come after the average
// that needs it. The second pass computes averages and rates, writes them into the row, and
// records each row through its mapping. Samples not met in this run are removed at the end.
Error SqlServerScraper::RecordDatabasePerfCounterMetrics(const Context& ctx) {
  Result<std::vector<Row>> rows = Rows(ctx, "problems encountered getting metric rows", false);
  if (!rows.ok()) return Errorf("sqlServerScraperHelper: {}", rows.error());
  const Reading now = now_();
  const tcommon::Timestamp ts = Stamp(now);
  BaseValues bases;
  for (const Row& row : *rows) {
    std::string_view counter = Column(row, "counter");
    bool is_base = false;
    for (const auto& [avg, base] : AverageCounterBases()) is_base = is_base || counter == base;
    if (!is_base) continue;
    // A base value that cannot be parsed is left out without an error; the average that depends on
    // it is then not valid and is skipped.
    if (Result<int64_t> v = RetrieveInt(row, "raw_value"); v.ok()) bases[KeyOf(row)] = *v;
  }
  // Numbers this pass, so that samples still in use can be told from stale ones. mark must run
  // after the calculation, which replaces the sample and with it the run number.
  ++run_;
  auto mark = [this](const CounterKey& key) {
    if (auto it = samples_.find(key); it != samples_.end()) it->second.run = run_;
  };
  std::vector<Error> errs;
  std::optional<double> compilations, recompilations;
  const Row* compilations_row = nullptr;
  const auto& index = MappingIndex();
  for (size_t i = 0; i < rows->size(); ++i) {
    // Not const, because a computed average or rate replaces the row's value column.
    Row& row = (*rows)[i];
    metadata::ResourceBuilder& rb = rb_;
    std::string_view counter = Column(row, "counter"), type = Column(row, "counter_type");
    auto found = index.find(counter);
    const Mapping* m = found == index.end() ? nullptr : found->second;
    if (type == kAverageType && AverageCounterBases().contains(counter)) {
      CounterKey key = KeyOf(row);
      Result<Outcome> avg = PerformanceCounterAverage(row, key, bases, now);
      // A row whose raw value cannot be parsed ends here before mark, so unless another row has
      // the same key its sample is removed at the end and the next readable value starts a new
      // baseline.
      if (!avg.ok()) {
        errs.push_back(Errorf("failed to calculate performance counter average for row {}: {}", i, avg.error()));
        continue;
      }
      mark(key);
      key.counter = AverageCounterBases().find(key.counter)->second;
      mark(key);
      if (!avg->valid) continue;
      row["value"] = PlainDecimal(avg->value);
    }
    // Both conditions are needed: a counter of a rate type whose mapping does not ask for a rate
    // keeps the value that the query returned.
    if (RateType(type) && m != nullptr && m->step == Step::kRate) {
      const CounterKey key = KeyOf(row);
      Result<Outcome> rate = PerformanceCounterRate(row, key, now);
      if (!rate.ok()) {
        errs.push_back(Errorf("failed to calculate performance counter rate for row {}: {}", i, rate.error()));
        continue;
      }
      mark(key);
      // The sample has been marked by now, so a first sighting records nothing but remains as the
      // baseline.
      if (!rate->valid) continue;
      row["value"] = PlainDecimal(rate->value);
    }
    // The resource is built once the row is past the steps that end it.
    const bool database_row = Column(row, "object").ends_with(":Databases");
    // The total repeats what the rows of the single databases already hold, and recording it would
    // add a database named "_Total". Only the end of the object name is compared because its first
    // part varies with the instance, as in SQLServer:Databases and MSSQL$SALES:Databases.
    if (database_row && Column(row, "instance_raw") == "_Total") continue;
    SetupResourceBuilder(rb, row);
    if (database_row) {
      if (std::string_view inst = Column(row, "instance"); !inst.empty()) rb.SetSqlserverDatabaseName(inst);
    }
    if (m != nullptr) {
      // "Errors/sec" has its own metric, with the category taken from the instance. An instance
      // outside the four listed leaves category empty, and its value is not recorded at all.
      std::optional<metadata::AttributeSqlserverErrorCategory> category;
      if (counter == "Errors/sec") {
        using C = metadata::AttributeSqlserverErrorCategory;
        std::string_view inst = Column(row, "instance");
        if (inst == "DB Offline Errors") category = C::kDbOffline;
        if (inst == "Info Errors") category = C::kInfo;
        if (inst == "Kill Connection Errors") category = C::kKillConnection;
        if (inst == "User Errors") category = C::kUser;
      }
      if (counter != "Errors/sec" || category) {
        Value v;
        Error read;
        // The mapping decides which field of v is filled, and its record function must read the
        // same one. "Errors/sec" and the two compilation counters need Read::kDouble, since the
        // code below uses v.d for them.
        if (m->read == Read::kInt) {
          Result<int64_t> r = RetrieveInt(row, "value");
          if (r.ok()) v.i = *r;
          read = r.ok() ? Error() : r.error();
        } else if (m->read == Read::kDouble) {
          Result<double> r = RetrieveFloat(row, "value");
          if (r.ok()) v.d = *r;
          read = r.ok() ? Error() : r.error();
        } else {
          v.text = Column(row, "value");
        }
        if (read) {
          errs.push_back(Errorf("failed to parse valueKey for row {}: {} in {}", i, read, counter));
        } else if (category) {
          mb_.RecordSqlserverErrorRateDataPoint(ts, v.d, *category);
        } else {
          errs.push_back(m->record(mb_, ts, v, row));
          if (counter == "SQL Compilations/sec") {
            // Both rates are kept for the ratio after the loop. The pointer to the row stays valid
            // because the vector is not resized meanwhile.
            compilations = v.d;
            compilations_row = &row;
          } else if (counter == "SQL Re-Compilations/sec") {
            recompilations = v.d;
          }
        }
      }
    }
    EmitResource(rb);
  }
  // Removes samples whose counter or instance has gone, such as those of a dropped database. The
  // map does not grow without bound, and an instance that returns later does not get a rate spread
  // over its absence. erase returns the next iterator, so the loop does not advance by itself.
  for (auto it = samples_.begin(); it != samples_.end();) {
    it = it->second.run == run_ ? std::next(it) : samples_.erase(it);
  }
  // The ratio needs both counters from this scrape, and a compilation rate above zero to divide
  // by. With 200 compilations and 5 recompilations per second it is 2.5 percent.
  if (compilations && recompilations && *compilations > 0) {
    metadata::ResourceBuilder& rb = rb_;
    SetupResourceBuilder(rb, *compilations_row);
    mb_.RecordSqlserverRecompilationRatioDataPoint(ts, *recompilations / *compilations * 100);
    EmitResource(rb);
  }
  return Join(errs);
}

// ---- dispatch ----

scraper::Scraped<tmetric::Metrics> SqlServerScraper::ScrapeMetrics(const Context& ctx) {
  // A failed scrape's points leave with the next one at most: older ones
  // are dropped, so failures never grow the builder.
  mb_.BeginScrape();
  // Comes before any recorder, since the resources take the version and edition from it.
  EnsureInstanceInfo(ctx);
  using Recorder = Error (SqlServerScraper::*)(const Context&);
  // The query text itself is the key, so a scraper must be built with exactly the text that one of
  // these functions returns. A new query needs an entry here and a recorder.
  const std::pair<const std::string*, Recorder> table[] = {
      {&AvailabilityReplicaQuery(), &SqlServerScraper::RecordAvailabilityGroupMetrics},
      {&DatabaseFileIOQuery(), &SqlServerScraper::RecordDatabaseIOMetrics},
      {&PerfCounterQuery(), &SqlServerScraper::RecordDatabasePerfCounterMetrics},
      {&ServerPropertiesQuery(), &SqlServerScraper::RecordDatabaseStatusMetrics},
      {&WaitStatsQuery(), &SqlServerScraper::RecordDatabaseWaitMetrics},
      {&WorkerThreadsQuery(), &SqlServerScraper::RecordWorkerThreadMetrics},
      {&IndexStatsQuery(), &SqlServerScraper::RecordIndexPhysicalMetrics},
      {&CPUMemoryQuery(), &SqlServerScraper::RecordCPUMemoryMetrics},
      {&DiskDriveIOQuery(), &SqlServerScraper::RecordDiskIOMetrics},
  };
  for (const auto& [text, recorder] : table) {
    if (*text != sql_) continue;
    if (!client_) return {tmetric::NewMetrics(), Error::New("sqlServerScraperHelper: the scraper has not started")};
    // On an error the points recorded so far are not emitted with this result, only the error is
    // returned.
    if (Error err = (this->*recorder)(ctx)) return {tmetric::NewMetrics(), err};
    return {mb_.Emit(), {}};
  }
  return {tmetric::NewMetrics(), Errorf("Attempted to get metrics from unsupported query: {}", sql_)};
}

// ---- top queries ----

std::pair<tdata::Owned<tcommon::Resource>, Error> SqlServerScraper::RecordDatabaseQueryTextAndPlan(const Context& ctx) {
  // Ranks the rows by how much elapsed time each gained since it was last seen, then reports the
  // highest. The first pass therefore diffs total_elapsed_time for every row, while the other
  // counters are diffed in the second pass, for the top rows only.
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  const auto lookback = std::chrono::duration_cast<std::chrono::seconds>(config_.EffectiveLookbackTime());
  // The lookback is passed as a negative number of seconds, an offset from the present: one minute
  // becomes -60.
  sqlquery::QueryResult res = client_->QueryRows(
      ctx, {sqldb::Named("lookbackTime", -static_cast<int64_t>(lookback.count())),
            sqldb::Named("maxSampleCount", static_cast<int64_t>(config_.top_query_collection.max_query_sample_count))});
  if (res.err) {
    if (!Is(res.err, sqlquery::NullColumnWarning())) {
      return {std::move(resource), Errorf("sqlServerScraperHelper failed getting rows: {}", res.err)};
    }
    logger_.Warn("problems encountered getting log rows", {ErrorField(res.err)});
  }
  std::vector<Row>& rows = res.rows;
  std::vector<Error> errs;
  // Runs parallel to rows. A row whose elapsed time cannot be parsed keeps priority 0 and is not
  // reported.
  std::vector<int64_t> priorities(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view text = Column(rows[i], "total_elapsed_time");
    int64_t total = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      Error err = Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
      logger_.Warn(fmt::format("sqlServerScraperHelper failed getting rows: {}", err.Message()));
      errs.push_back(std::move(err));
      continue;
    }
    Delta d = CacheAndDiff(cache_, Column(rows[i], "query_hash"), Column(rows[i], "query_plan_hash"),
                           Column(rows[i], "procedure_id"), "total_elapsed_time", total);
    // A first sighting has no earlier value, and a counter that fell after a restart has a
    // negative delta. Both rank as 0.
    priorities[i] = d.cached && d.value > 0 ? d.value : 0;
  }
  // Sorted in the same descending order as SortRows has to give the rows, so that sorted[k] is the
  // elapsed delta of top[k]: priorities 5, 0, 9 become 9, 5, 0. Changing the order in one place
  // breaks the pairing.
  std::vector<int64_t> sorted = priorities;
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  std::vector<Row> top = SortRows(std::move(rows), priorities, config_.top_query_collection.top_query_count);
  const Reading now = now_();
  // Set only once the query has succeeded. After a failure GateOpen still measures from the
  // previous run, so the next scrape can try again at once.
  last_execution_wall_ = now.wall;
  const tcommon::Timestamp ts = Stamp(now);
  bool first = true;
  // Reads a column with the given reader. A failure is logged and added to errs, and the result is
  // a zero of the reader's type, so the row is still processed.
  auto value = [&](const Row& row, std::string_view column, auto reader) {
    auto r = reader(row, column);
    if (!r.ok()) {
      logger_.Error(fmt::format("sqlServerScraperHelper failed parsing {}. original value: {}, err: {}", column,
                                Column(row, column), r.error().Message()));
      errs.push_back(r.error());
      return std::remove_cvref_t<decltype(*r)>{};
    }
    return *r;
  };
  for (size_t k = 0; k < top.size(); ++k) {
    const Row& row = top[k];
    std::string_view raw_text = Column(row, "query_text");
    std::string_view trimmed = raw_text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    if (trimmed.empty() || trimmed.starts_with("--")) {
      logger_.Debug("skipping empty or comment-only SQL statement", {{"length", std::to_string(raw_text.size())}});
      continue;
    }
    Result<std::string> text = ObfuscateSQLString(raw_text);
    if (!text.ok()) {
      // The text holds literals (passwords too): only its length and hash.
      logger_.With(FailedTextFields(raw_text, text.error())).Error("failed to obfuscate SQL statement, skipping event");
      continue;
    }
    if (text->empty()) continue;
    const std::string_view qh = Column(row, "query_hash"), ph = Column(row, "query_plan_hash"),
                           proc = Column(row, "procedure_id");
    // Each call also stores the current value as the next baseline, so these calls have an effect
    // even when their result is not used. A counter not seen before counts as 0.
    auto counter = [&](std::string_view column) {
      const int64_t v = value(row, column, RetrieveInt);
      Delta d = CacheAndDiff(cache_, qh, ph, proc, column, v);
      return d.cached ? d.value : int64_t{0};
    };
    const int64_t executions = counter("execution_count");
    const int64_t logical_reads = counter("total_logical_reads");
    const int64_t logical_writes = counter("total_logical_writes");
    const int64_t physical_reads = counter("total_physical_reads");
    std::string plan;
    if (Result<std::string> p = ObfuscateXMLPlan(Column(row, "query_plan"), logger_); p.ok()) {
      plan = std::move(*p);
    } else {
      // Logs the size of the plan and not its content. The event is still sent, with an empty
      // plan.
      logger_.Error(fmt::format("sqlServerScraperHelper failed parsing {}. original value: <{} bytes>, err: {}",
                                "query_plan", Column(row, "query_plan").size(), p.error().Message()));
      errs.push_back(p.error());
    }
    const int64_t rows_delta = counter("total_rows");
    const int64_t grant = counter("total_grant_kb");
    // Server times are in microseconds and are reported in seconds: 2500000 becomes 2.5.
    const double worker = static_cast<double>(counter("total_worker_time")) / 1e6;
    const int64_t proc_executions = counter("procedure_execution_count");
    const double elapsed = static_cast<double>(k < sorted.size() ? sorted[k] : 0) / 1e6;
    // Placed after all the counter calls, so that a skipped row still has its baselines updated. A
    // row that reaches the top for the first time has no earlier execution_count, gives 0
    // executions and is skipped in this run.
    if (executions == 0 || elapsed == 0) continue;
    const std::string qhex = HexBytes(qh), phex = HexBytes(ph);
    logger_.Debug("reporting top query", {{"query_hash", qhex}, {"plan_hash", phex}});
    // All events of a scrape share one resource, built from the first row that is reported. If
    // none is, the empty resource from the start is returned.
    if (first) {
      first = false;
      metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
      SetupResourceBuilder(rb, row);
      resource = rb.Emit();
    }
    const std::string_view db = Column(row, "database_name");
    lb_.RecordDbServerTopQueryEvent(Context::Background(), ts, worker, *text, db, executions, logical_reads,
                                    logical_writes, physical_reads, qhex, plan, phex, rows_delta, elapsed, grant,
                                    "microsoft.sql_server", proc_executions, proc, Column(row, "procedure_name"),
                                    Column(row, "last_execution_time"), Column(row, "plan_creation_time"));
    // The plan goes into both events here; ScrapeLogs takes it out of the top query event when
    // plan events are enabled.
    lb_.RecordDbServerQueryPlanEvent(Context::Background(), ts, db, "microsoft.sql_server", qhex, plan, phex);
  }
  return {std::move(resource), Join(errs)};
}

// Tells whether the interval has passed since the last successful query. Elapsed time is rounded
// up to whole seconds, so with an interval of 60 a scrape 59.2 seconds later is let through and
// does not wait for the next one. A clock set back counts as no time passed.
bool SqlServerScraper::GateOpen(std::chrono::nanoseconds interval) const {
  const int64_t since = now_().wall - last_execution_wall_;
  const int64_t elapsed = since <= 0 ? 0 : (since + 999'999'999) / 1'000'000'000;  // rounded up
  const int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return !(whole > elapsed);
}

// The plan already travels in its own event, so keeping it here would send a large text twice.
// Other events are left alone.
void RemoveQueryPlanFromTopQuery(tlog::Logs& logs) {
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto recs = sls.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        if (recs.At(k).EventName() == "db.server.top_query")
          (void)recs.At(k).Attributes().Remove("sqlserver.query_plan");
      }
    }
  }
}

std::pair<tdata::Owned<tcommon::Resource>, Error> SqlServerScraper::RecordDatabaseTopProcedure(const Context& ctx) {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  const TopProcedureCollection& tp = config_.top_procedure_collection;
  int64_t lookback = std::chrono::duration_cast<std::chrono::seconds>(tp.collection_interval).count();
  // The first run looks back one collection interval. Later ones cover the time since the last
  // run, rounded up, plus 10 seconds of overlap: 61.3 seconds give 62 + 10 = 72. The overlap does
  // not count work twice, because the reported figures are differences against cached totals.
  if (last_execution_wall_ != 0) {
    const int64_t since = now_().wall - last_execution_wall_;
    lookback = (since <= 0 ? 0 : (since + 999'999'999) / 1'000'000'000) + 10;
  }
  sqlquery::QueryResult res = client_->QueryRows(
      ctx, {sqldb::Named("lookbackTime", -lookback),
            sqldb::Named("maxSampleCount", static_cast<int64_t>(tp.max_procedure_sample_count))});
  if (res.err) {
    if (!Is(res.err, sqlquery::NullColumnWarning())) {
      return {std::move(resource), Errorf("sqlServerScraperHelper failed getting rows: {}", res.err)};
    }
    logger_.Warn("problems encountered getting log rows", {ErrorField(res.err)});
  }
  static constexpr std::string_view kCounters[] = {
      "execution_count",     "total_worker_time",    "total_elapsed_time", "total_physical_reads",
      "total_logical_reads", "total_logical_writes", "total_spills"};
  // row points into res.rows, which must stay unchanged until the events are recorded. The keys of
  // deltas are views of the constant names in kCounters.
  struct Candidate {
    const Row* row;
    std::map<std::string_view, int64_t> deltas;
  };
  std::vector<Error> errs;
  std::vector<Candidate> candidates;
  for (const Row& row : res.rows) {
    const std::string_view proc = Column(row, "procedure_id"), db = Column(row, "database_id");
    Candidate c{&row, {}};
    bool is_new = false, failed = false;
    for (std::string_view counter : kCounters) {
      Result<int64_t> v = RetrieveInt(row, counter);
      if (!v.ok()) {
        errs.push_back(Errorf("failed to parse {} for procedure {}: {}", counter, proc, v.error()));
        failed = true;
        break;
      }
      // The key joins database, procedure and counter, as in 5-1234-total_spills, because an
      // object id is unique only within its database.
      Delta d = CacheAndDiffKey(cache_, std::string(db) + "-" + std::string(proc) + "-" + std::string(counter), *v);
      c.deltas[counter] = d.value;
      // The loop goes on after a new counter, so that all seven get a baseline in the same run and
      // the procedure can be reported in the next.
      if (!d.cached) is_new = true;
    }
    // A candidate therefore has a delta for every counter, which the at calls in the sort below
    // rely on. Procedures that did not run since the last time are dropped.
    if (!failed && !is_new && c.deltas["execution_count"] != 0) candidates.push_back(std::move(c));
  }
  // The stable sort keeps procedures with equal elapsed time in the order of the query, so the cut
  // after it is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.deltas.at("total_elapsed_time") > b.deltas.at("total_elapsed_time");
  });
  if (candidates.size() > tp.top_procedure_count) candidates.resize(tp.top_procedure_count);
  const Reading now = now_();
  last_execution_wall_ = now.wall;
  const tcommon::Timestamp ts = Stamp(now);
  for (size_t k = 0; k < candidates.size(); ++k) {
    const Row& row = *candidates[k].row;
    auto& d = candidates[k].deltas;
    const std::string_view proc = Column(row, "procedure_id");
    // The minimum and maximum are not running totals, so they are reported as read and not
    // differenced. A value that cannot be parsed adds an error and is reported as 0.
    int64_t bounds[2] = {0, 0};
    const std::string_view columns[2] = {"min_elapsed_time", "max_elapsed_time"};
    for (int b = 0; b < 2; ++b) {
      Result<int64_t> v = RetrieveInt(row, columns[b]);
      if (v.ok()) {
        bounds[b] = *v;
      } else {
        errs.push_back(Errorf("failed to parse {} for procedure {}: {}", columns[b], proc, v.error()));
      }
    }
    if (k == 0) {
      metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
      SetupResourceBuilder(rb, row);
      resource = rb.Emit();
    }
    // Times are converted from microseconds to seconds. The maximum, bounds[1], is passed before
    // the minimum, bounds[0].
    lb_.RecordDbServerTopProcedureEvent(
        Context::Background(), ts, "microsoft.sql_server", Column(row, "database_name"), proc,
        Column(row, "procedure_name"), Column(row, "schema_name"), d["execution_count"],
        static_cast<double>(d["total_worker_time"]) / 1e6, static_cast<double>(d["total_elapsed_time"]) / 1e6,
        d["total_logical_reads"], d["total_logical_writes"], d["total_physical_reads"], d["total_spills"],
        static_cast<double>(bounds[1]) / 1e6, static_cast<double>(bounds[0]) / 1e6, Column(row, "last_execution_time"));
  }
  return {std::move(resource), Join(errs)};
}

// Chooses the recorder by the query text, as ScrapeMetrics does, but applies the collection
// interval first for the top queries and procedures. A closed gate returns empty logs without an
// error.
scraper::Scraped<tlog::Logs> SqlServerScraper::ScrapeLogs(const Context& ctx) {
  EnsureInstanceInfo(ctx);
  const bool samples = sql_ == QuerySamplesQuery(), queries = sql_ == TopQueriesQuery(),
             procedures = sql_ == TopProceduresQuery();
  if (!samples && !queries && !procedures) {
    return {tlog::NewLogs(), Errorf("Attempted to get logs from unsupported query: {}", sql_)};
  }
  // Samples are taken at every scrape; the top collections have intervals
  // of their own.
  if (!samples && !GateOpen(queries ? config_.top_query_collection.collection_interval
                                    : config_.top_procedure_collection.collection_interval)) {
    logger_.Debug(queries ? "Skipping the collection of top queries because the current time has not yet exceeded "
                            "the last execution time plus the specified collection interval"
                          : "Skipping the collection of top procedures because the current time has not yet "
                            "exceeded the last execution time plus the specified collection interval");
    return {tlog::NewLogs(), {}};
  }
  if (!client_) return {tlog::NewLogs(), Error::New("sqlServerScraperHelper: the scraper has not started")};
  auto [resource, err] = samples   ? RecordDatabaseSampleQuery(ctx)
                         : queries ? RecordDatabaseQueryTextAndPlan(ctx)
                                   : RecordDatabaseTopProcedure(ctx);
  // Emitted even if err is set, so events recorded before or beside an error are delivered
  // together with it. A failed metrics scrape, by contrast, returns no points.
  tlog::Logs logs = lb_.Emit({metadata::WithLogsResource(*resource)});
  if (samples) SanitizeQuerySampleOptionalAttributes(logs);
  // Runs on the finished logs, after both kinds of event have been recorded with the plan. With
  // plan events disabled the top query event keeps its plan, since nothing else would carry it.
  if (config_.events.db_server_query_plan.enabled) RemoveQueryPlanFromTopQuery(logs);
  return {std::move(logs), std::move(err)};
}

}  // namespace quarnel::sqlserverreceiver
