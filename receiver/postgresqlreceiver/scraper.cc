/*
 * Turns the statistics of a PostgreSQL server into metrics, one scrape at a time. Scrape settles
 * the list of databases, fetches the per-database maps over the main client, visits each database
 * on a client of its own and ends with the server-wide readings. A reading that fails is noted in
 * ErrsMux and the scrape goes on; just a failed main connection or database listing ends it early.
 * Points gather in mb_, where the legacy mode moves them under a resource per database, table,
 * index or function through EmitLegacy, while the semantic convention mode puts them under one
 * server resource. When emit_ is set, Recorded hands over parts of the batch during the scrape,
 * and Scrape returns the rest.
 */
#include "receiver/postgresqlreceiver/scraper.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/reference_page.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::postgresqlreceiver {

namespace {

tcommon::Timestamp Now() {
  return tcommon::Timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
}

}  // namespace

// The lock is needed because the tasks of RetrieveDBMetrics report into the same object as the
// scrape itself.
void ErrsMux::Add(Error err) {
  std::lock_guard lock(mu_);
  errs_.Add(std::move(err));
}

// Passes a count of 1 for each failed reading, however many points that reading would have given.
void ErrsMux::AddPartial(Error err) {
  std::lock_guard lock(mu_);
  errs_.AddPartial(1, std::move(err));
}

Error ErrsMux::Combine() const {
  std::lock_guard lock(mu_);
  return errs_.Combine();
}

// Drops the three attributes whose content the legacy mode carries on the resource instead, and
// keeps the others in order: {"db.namespace", "state"} becomes {"state"}.
std::vector<std::string> LegacyMetricAttributes(const std::vector<std::string>& attrs) {
  std::vector<std::string> out;
  for (const std::string& a : attrs) {
    if (a != "db.namespace" && a != "db.collection.name" && a != "postgresql.index.name") out.push_back(a);
  }
  return out;
}

// Works on its own copy of the configuration, so the caller's stays as it was. With the semantic
// conventions on, the copy is returned unchanged. Otherwise the listed metrics lose the attributes
// that EmitLegacy expresses as resource attributes; a metric outside the list keeps its attributes
// as configured, so a new one that carries a namespace, table or index has to be considered here.
metadata::MetricsBuilderConfig MetricsBuilderConfigForFeatureGate(bool use_otel_semconv,
                                                                  metadata::MetricsBuilderConfig cfg) {
  if (use_otel_semconv) return cfg;
  metadata::MetricsConfig& m = cfg.metrics;
  for (metadatagen::AttributeMetricConfig* c : {&m.postgresql_backends,
                                                &m.postgresql_blks_hit,
                                                &m.postgresql_blks_read,
                                                &m.postgresql_blocks_read,
                                                &m.postgresql_commits,
                                                &m.postgresql_database_locks,
                                                &m.postgresql_db_size,
                                                &m.postgresql_deadlocks,
                                                &m.postgresql_function_calls,
                                                &m.postgresql_index_scans,
                                                &m.postgresql_index_size,
                                                &m.postgresql_operations,
                                                &m.postgresql_query_conflicts,
                                                &m.postgresql_rollbacks,
                                                &m.postgresql_rows,
                                                &m.postgresql_sequential_scans,
                                                &m.postgresql_table_count,
                                                &m.postgresql_table_size,
                                                &m.postgresql_table_vacuum_count,
                                                &m.postgresql_temp_io,
                                                &m.postgresql_temp_files,
                                                &m.postgresql_tup_deleted,
                                                &m.postgresql_tup_fetched,
                                                &m.postgresql_tup_inserted,
                                                &m.postgresql_tup_returned,
                                                &m.postgresql_tup_updated}) {
    c->attributes = LegacyMetricAttributes(c->attributes);
  }
  return cfg;
}

// The plan cache holds at least one entry even when the configured size is zero or negative. A
// time to live of zero or less is replaced by 315360000 seconds, which is 3650 days of 86400
// seconds, so in practice entries do not expire by age; as nanoseconds that still fits a signed
// 64-bit number.
PostgreSQLScraper::PostgreSQLScraper(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                                     const component::CreateSettings& set)
    : logger_(set.telemetry.logger),
      config_(cfg),
      factory_(std::move(factory)),
      mb_(MetricsBuilderConfigForFeatureGate(metadata::UseOTelSemconvGate().IsEnabled(), cfg.metrics_builder),
          scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      lb_(cfg.logs_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      excludes_(cfg.exclude_databases.begin(), cfg.exclude_databases.end()),
      separate_schema_attr_(metadata::SeparateSchemaAttrGate().IsEnabled()),
      use_otel_semconv_(metadata::UseOTelSemconvGate().IsEnabled()),
      counters_(cfg.top_query_collection.max_rows_per_query),
      plans_(static_cast<size_t>(std::max(1, cfg.top_query_collection.query_plan_cache_size)),
             cfg.top_query_collection.query_plan_cache_ttl > std::chrono::nanoseconds::zero()
                 ? cfg.top_query_collection.query_plan_cache_ttl
                 : std::chrono::nanoseconds(std::chrono::seconds(315360000))) {}

// Refuses the one combination of gates that has no meaning here, as one gate puts the schema on
// the resource and the other puts it into the namespace attribute. The gate values are read once
// and written over those the constructor took, so the check and the scraper's behaviour rest on
// the same reading.
Result<std::unique_ptr<PostgreSQLScraper>> PostgreSQLScraper::New(const Config& cfg,
                                                                  std::shared_ptr<ClientFactory> factory,
                                                                  const component::CreateSettings& set,
                                                                  HostnameFunc hostname) {
  const bool s = metadata::SeparateSchemaAttrGate().IsEnabled();
  const bool u = metadata::UseOTelSemconvGate().IsEnabled();
  if (s && u) {
    return Errorf("feature gates {} and {} are mutually exclusive and cannot both be enabled",
                  metadata::kSeparateSchemaAttrGateID, metadata::kUseOTelSemconvGateID);
  }
  const Logger& logger = set.telemetry.logger;
  // With both gates off, the schema has no attribute of its own and CollectTables folds it into
  // the table name, hence the warning. It does not stop the scraper from being built.
  if (!s && !u) {
    logger.Warn(fmt::format("Feature gate {} is not enabled. Please see the README for more information: {}",
                            metadata::kSeparateSchemaAttrGateID, ReferencePage("postgresql.md")));
  }
  std::unique_ptr<PostgreSQLScraper> p(new PostgreSQLScraper(cfg, std::move(factory), set));
  p->separate_schema_attr_ = s;
  p->use_otel_semconv_ = u;
  // The instance id depends on the mode: a UUID derived from a seed, which can fail and then fails
  // New, or an id taken from the endpoint, which has no error path.
  if (u) {
    Result<std::string> id = ServiceInstanceUUID(ResolveServiceInstanceSeed(cfg, logger, hostname));
    if (!id.ok()) return id.error();
    p->service_instance_id_ = *id;
  } else {
    p->service_instance_id_ = GetInstanceID(cfg.addr.endpoint, logger, hostname);
  }
  p->endpoint_ = NewServerEndpoint(cfg, logger, hostname);
  return p;
}

bool PostgreSQLScraper::VersionEnabled() const { return mb_.Config().resource_attributes.db_system_version.enabled; }

// Fails only when the credential provider cannot be obtained. The provider is set before the first
// GetClient, since the version lookup below already opens a connection. Trouble with that lookup
// is logged and Start still succeeds, leaving EnsureDBVersion to try again during a scrape.
Error PostgreSQLScraper::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (!config_.db_auth.IsEmpty()) {
    // A null host counts as a host without extensions, so the lookup reports the absent provider
    // instead of dereferencing null.
    Result<std::shared_ptr<dbauth::Provider>> p = config_.db_auth.GetProvider(
        host != nullptr ? host->GetExtensions() : component::Extensions{});
    if (!p.ok()) return p.error();
    factory_->SetCredentialProvider(*p);
  }
  if (!VersionEnabled()) return {};
  // One limit of five seconds covers both connecting and asking for the version, so an
  // unresponsive server cannot hold up the start for longer through a call that honours the
  // context.
  auto [vctx, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
  Result<std::shared_ptr<Client>> c = factory_->GetClient(vctx, "postgres");
  if (!c.ok()) {
    logger_.Warn("failed to connect for version detection. db.system.version will not be set", {ErrorField(c.error())});
  } else {
    Result<std::string> v = (*c)->GetVersion(vctx);
    if (!v.ok()) {
      logger_.Warn("failed to detect PostgreSQL version. db.system.version will not be set", {ErrorField(v.error())});
    } else {
      db_version_ = *v;
    }
    (void)(*c)->Close();
  }
  // None of the branches above returns, so the timeout's context is released whether or not the
  // lookup worked.
  cancel();
  return {};
}

// Accepts a null factory and drops the error of closing it, so shutting down reports success in
// each case.
Error PostgreSQLScraper::Shutdown() {
  if (factory_ != nullptr) (void)factory_->Close();
  return {};
}

// Fills in the version when Start could not. It does nothing once a version is known or when the
// resource attribute is disabled. Until it succeeds the lookup is repeated at each scrape, which
// is why a failure is logged at debug level here and as a warning in Start.
void PostgreSQLScraper::EnsureDBVersion(const Context& ctx, Client& client) {
  if (!db_version_.empty() || !VersionEnabled()) return;
  Result<std::string> v = client.GetVersion(ctx);
  if (!v.ok()) {
    logger_.Debug("failed to detect PostgreSQL version. db.system.version will not be set", {ErrorField(v.error())});
    return;
  }
  db_version_ = *v;
}

// Holds what RetrieveDBMetrics fetched for all databases at once, keyed by database name. The
// mutex covers the writes of the tasks; RecordDatabase reads without it, so the tasks must have
// finished by then. A name absent from a map means that the metric was disabled, the query failed
// or the server returned nothing for it.
struct PostgreSQLScraper::Retrieval {
  std::mutex mu;
  std::map<std::string, int64_t> backends;
  std::map<std::string, int64_t> sizes;
  std::map<std::string, DatabaseStats> stats;
  std::map<std::string, DatabaseConflictStats> conflicts;
  std::map<std::string, double> execution_time;
};

scraper::Scraped<tmetric::Metrics> PostgreSQLScraper::Scrape(const Context& ctx) {
  mb_.BeginScrape();
  // Restarts the count, so that the parts of each scrape are cut from its own first entry.
  recorded_ = 0;
  // Without this client there is neither a database list nor a server-wide reading, so the scrape
  // returns an empty batch with the error itself rather than a partial one.
  Result<std::shared_ptr<Client>> main = factory_->GetClient(ctx, config_.connect_database);
  if (!main.ok()) {
    logger_.Error("Failed to initialize connection to configured connect_database",
                  {{"connect_database", config_.connect_database}, ErrorField(main.error())});
    return {tmetric::NewMetrics(), main.error()};
  }
  std::vector<std::shared_ptr<Client>> open{*main};
  // Closes the clients on each way out, including the early return when listing fails. It refers
  // to the vector, not to a copy, so clients added in the loop below are covered too, and it must
  // be declared after the vector so that it is destroyed first.
  struct Closer {
    std::vector<std::shared_ptr<Client>>& clients;
    ~Closer() {
      for (auto& c : clients) (void)c->Close();
    }
  } closer{open};
  Client& client = **main;
  EnsureDBVersion(ctx, client);

  std::vector<std::string> dbs = config_.databases;
  if (dbs.empty()) {
    Result<std::vector<std::string>> listed = client.ListDatabases(ctx);
    if (!listed.ok()) {
      logger_.Error("Failed to request list of databases from configured connect_database",
                    {{"connect_database", config_.connect_database}, ErrorField(listed.error())});
      return {tmetric::NewMetrics(), listed.error()};
    }
    dbs = std::move(*listed);
  }
  // The exclusions apply to a configured list as well as to a listed one: with databases {a, b}
  // and b excluded, just a is visited.
  std::erase_if(dbs, [&](const std::string& d) { return excludes_.contains(d); });

  // One timestamp serves all points of the scrape, however long the queries take.
  const tcommon::Timestamp now = Now();
  ErrsMux errs;
  Retrieval r;
  // Must come before the loop, because RecordDatabase looks each database up in these maps.
  RetrieveDBMetrics(ctx, client, dbs, r, errs);

  for (const std::string& db : dbs) {
    Result<std::shared_ptr<Client>> dc = factory_->GetClient(ctx, db);
    // A database that cannot be reached is left out completely, including the values already
    // fetched for it over the main client. The remaining databases are still visited.
    if (!dc.ok()) {
      errs.Add(dc.error());
      logger_.Error("Failed to initialize connection to postgres", {{"database", db}, ErrorField(dc.error())});
      continue;
    }
    open.push_back(*dc);
    Client& c = **dc;
    // The order of these calls matters in legacy mode, where EmitLegacy takes whatever points are
    // pending. CollectTables goes first because each table closes its own resource and because
    // RecordDatabase needs its count. The locks carry no resource of their own and have to be
    // recorded before RecordDatabase, whose final EmitLegacy places them under the database.
    // Indexes and functions then start with nothing pending.
    const int64_t tables = CollectTables(ctx, now, c, db, errs);
    CollectDatabaseLocks(ctx, now, c, db, errs);
    RecordDatabase(now, db, r, tables);
    Recorded(ctx);
    CollectIndexes(ctx, now, c, db, errs);
    CollectFunctions(ctx, now, c, db, errs);
    CollectVectorStats(ctx, now, c, db, errs);
  }
  // Counts the databases left after the exclusions, whether or not a connection to them succeeded.
  mb_.RecordPostgresqlDatabaseCountDataPoint(now, static_cast<int64_t>(dbs.size()));

  CollectBGWriterStats(ctx, now, client, errs);
  CollectWalAge(ctx, now, client, errs);
  CollectReplicationStats(ctx, now, client, errs);
  CollectMaxConnections(ctx, now, client, errs);
  CollectServerScopedLocks(ctx, now, client, errs);

  // The points recorded since the loop belong to no database, so they take the server's resource
  // in both modes. No call to Recorded follows the loop, which keeps these points from being cut
  // into a part without a resource.
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  SetServerResourceAttributes(rb);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  // The batch is returned together with the collected errors, so a failed reading does not cost
  // the points of the others.
  return {mb_.Emit({metadata::WithResource(*res)}), errs.Combine()};
}

// Builds one task for each enabled group of metrics and runs them through tasks_. Each task
// queries into a map of its own and moves it into the shared result under the lock after success,
// so a failed query leaves that result empty instead of half filled, and the lock is not held
// during a query.
void PostgreSQLScraper::RetrieveDBMetrics(const Context& ctx, Client& client, const std::vector<std::string>& dbs,
                                          Retrieval& r, ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  std::vector<std::function<void()>> tasks;
  if (m.postgresql_backends.enabled) {
    tasks.emplace_back([&] {
      std::map<std::string, int64_t> out;
      if (Error err = client.GetBackends(ctx, dbs, out)) {
        errs.AddPartial(err);
        return;
      }
      std::lock_guard lock(r.mu);
      r.backends = std::move(out);
    });
  }
  if (m.postgresql_db_size.enabled) {
    tasks.emplace_back([&] {
      std::map<std::string, int64_t> out;
      if (Error err = client.GetDatabaseSize(ctx, dbs, out)) {
        logger_.Error("Errors encountered while fetching database size", {ErrorField(err)});
        errs.AddPartial(err);
        return;
      }
      std::lock_guard lock(r.mu);
      r.sizes = std::move(out);
    });
  }
  // One query serves these twelve metrics, so it runs when at least one is enabled. A further
  // metric read from DatabaseStats has to join this condition, or it would get no data when
  // enabled alone.
  if (m.postgresql_commits.enabled || m.postgresql_rollbacks.enabled || m.postgresql_deadlocks.enabled ||
      m.postgresql_temp_files.enabled || m.postgresql_temp_io.enabled || m.postgresql_tup_updated.enabled ||
      m.postgresql_tup_returned.enabled || m.postgresql_tup_fetched.enabled || m.postgresql_tup_inserted.enabled ||
      m.postgresql_tup_deleted.enabled || m.postgresql_blks_hit.enabled || m.postgresql_blks_read.enabled) {
    tasks.emplace_back([&] {
      std::map<std::string, DatabaseStats> out;
      if (Error err = client.GetDatabaseStats(ctx, dbs, out)) {
        logger_.Error("Errors encountered while fetching commits and rollbacks", {ErrorField(err)});
        errs.AddPartial(err);
        return;
      }
      std::lock_guard lock(r.mu);
      r.stats = std::move(out);
    });
  }
  if (m.postgresql_query_conflicts.enabled) {
    tasks.emplace_back([&] {
      std::map<std::string, DatabaseConflictStats> out;
      if (Error err = client.GetDatabaseConflicts(ctx, dbs, out)) {
        logger_.Error("Errors encountered while fetching database recovery conflicts", {ErrorField(err)});
        errs.AddPartial(err);
        return;
      }
      std::lock_guard lock(r.mu);
      r.conflicts = std::move(out);
    });
  }
  if (m.postgresql_query_execution_time.enabled) {
    tasks.emplace_back([&] {
      std::map<std::string, double> out;
      if (Error err = client.GetExecutionTimeStats(ctx, dbs, out)) {
        logger_.Error("Errors encountered while fetching execution time", {ErrorField(err)});
        errs.AddPartial(err);
        return;
      }
      std::lock_guard lock(r.mu);
      r.execution_time = std::move(out);
    });
  }
  // The tasks hold references to locals of this call and of Scrape, so Run must not return before
  // the last of them has ended.
  tasks_.Run(std::move(tasks));
}

// Records the values fetched earlier for one database. A database absent from a map gets no point
// for that group, which keeps an unknown value apart from a real zero. The calls are not guarded
// by metric, so leaving out the disabled ones is up to mb_.
void PostgreSQLScraper::RecordDatabase(tcommon::Timestamp ts, const std::string& db, const Retrieval& r,
                                       int64_t table_count) {
  mb_.RecordPostgresqlTableCountDataPoint(ts, table_count, db);
  if (auto it = r.backends.find(db); it != r.backends.end()) mb_.RecordPostgresqlBackendsDataPoint(ts, it->second, db);
  if (auto it = r.sizes.find(db); it != r.sizes.end()) mb_.RecordPostgresqlDbSizeDataPoint(ts, it->second, db);
  if (auto it = r.stats.find(db); it != r.stats.end()) {
    const DatabaseStats& s = it->second;
    mb_.RecordPostgresqlCommitsDataPoint(ts, s.transaction_committed, db);
    mb_.RecordPostgresqlRollbacksDataPoint(ts, s.transaction_rollback, db);
    mb_.RecordPostgresqlDeadlocksDataPoint(ts, s.deadlocks, db);
    mb_.RecordPostgresqlTempFilesDataPoint(ts, s.temp_files, db);
    mb_.RecordPostgresqlTempIoDataPoint(ts, s.temp_io, db);
    mb_.RecordPostgresqlTupUpdatedDataPoint(ts, s.tup_updated, db);
    mb_.RecordPostgresqlTupReturnedDataPoint(ts, s.tup_returned, db);
    mb_.RecordPostgresqlTupFetchedDataPoint(ts, s.tup_fetched, db);
    mb_.RecordPostgresqlTupInsertedDataPoint(ts, s.tup_inserted, db);
    mb_.RecordPostgresqlTupDeletedDataPoint(ts, s.tup_deleted, db);
    mb_.RecordPostgresqlBlksHitDataPoint(ts, s.blks_hit, db);
    mb_.RecordPostgresqlBlksReadDataPoint(ts, s.blks_read, db);
  }
  if (auto it = r.execution_time.find(db); it != r.execution_time.end()) {
    mb_.RecordPostgresqlQueryExecutionTimeDataPoint(ts, it->second, db);
  }
  if (auto it = r.conflicts.find(db); it != r.conflicts.end()) {
    using T = metadata::AttributePostgresqlConflictType;
    const DatabaseConflictStats& c = it->second;
    mb_.RecordPostgresqlQueryConflictsDataPoint(ts, c.confl_tablespace, T::kTablespace, db);
    mb_.RecordPostgresqlQueryConflictsDataPoint(ts, c.confl_lock, T::kLock, db);
    mb_.RecordPostgresqlQueryConflictsDataPoint(ts, c.confl_snapshot, T::kSnapshot, db);
    mb_.RecordPostgresqlQueryConflictsDataPoint(ts, c.confl_bufferpin, T::kBufferpin, db);
    mb_.RecordPostgresqlQueryConflictsDataPoint(ts, c.confl_deadlock, T::kDeadlock, db);
  }
  // Closes the database's resource, taking along the lock points that CollectDatabaseLocks left
  // pending.
  if (!use_otel_semconv_) EmitLegacy(db, "", "", "");
}

// Joins database and schema into one namespace value: "shop" and "public" give "shop|public", and
// an empty schema gives just "shop".
std::string PostgreSQLScraper::Namespace(const std::string& db, const std::string& schema) const {
  return schema.empty() ? db : db + "|" + schema;
}

// Records the points of each table and returns the number of tables, which Scrape passes on to
// RecordDatabase.
int64_t PostgreSQLScraper::CollectTables(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db,
                                         ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  std::map<TableKey, TableIOStats> blocks;
  if (m.postgresql_blocks_read.enabled) {
    if (Error err = c.GetBlocksReadByTable(ctx, db, blocks)) errs.AddPartial(err);
  }
  // When a per-table metric is enabled, the count is simply the size of the fetched map. When the
  // table count alone is wanted, a single count query replaces the per-table one, and when neither
  // is, the count stays 0.
  const bool per_table = m.postgresql_rows.enabled || m.postgresql_operations.enabled ||
                         m.postgresql_table_size.enabled || m.postgresql_table_vacuum_count.enabled ||
                         m.postgresql_sequential_scans.enabled;
  std::map<TableKey, TableStats> tables;
  int64_t count = 0;
  if (per_table) {
    // A failure is noted without returning, so the loop below runs over whatever the map holds,
    // which may be nothing.
    if (Error err = c.GetDatabaseTableMetrics(ctx, db, tables)) errs.AddPartial(err);
    count = static_cast<int64_t>(tables.size());
  } else if (m.postgresql_table_count.enabled) {
    Result<int64_t> n = c.GetTableCount(ctx);
    if (!n.ok()) {
      errs.AddPartial(n.error());
    } else {
      count = *n;
    }
  }
  using St = metadata::AttributeState;
  using Op = metadata::AttributeOperation;
  using Src = metadata::AttributeSource;
  for (const auto& [key, t] : tables) {
    const std::string ns = Namespace(db, t.schema);
    const std::string& name = t.table;
    mb_.RecordPostgresqlRowsDataPoint(ts, t.dead, St::kDead, ns, name);
    mb_.RecordPostgresqlRowsDataPoint(ts, t.live, St::kLive, ns, name);
    mb_.RecordPostgresqlOperationsDataPoint(ts, t.inserts, Op::kIns, ns, name);
    mb_.RecordPostgresqlOperationsDataPoint(ts, t.del, Op::kDel, ns, name);
    mb_.RecordPostgresqlOperationsDataPoint(ts, t.upd, Op::kUpd, ns, name);
    mb_.RecordPostgresqlOperationsDataPoint(ts, t.hot_upd, Op::kHotUpd, ns, name);
    mb_.RecordPostgresqlTableSizeDataPoint(ts, t.size, ns, name);
    mb_.RecordPostgresqlTableVacuumCountDataPoint(ts, t.vacuum_count, ns, name);
    mb_.RecordPostgresqlSequentialScansDataPoint(ts, t.seq_scans, ns, name);
    // Block counters come from a separate query and are matched by key. A table without an entry
    // there still gets its other points.
    if (auto it = blocks.find(key); it != blocks.end()) {
      const TableIOStats& b = it->second;
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.heap_read, Src::kHeapRead, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.heap_hit, Src::kHeapHit, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.idx_read, Src::kIdxRead, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.idx_hit, Src::kIdxHit, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.toast_hit, Src::kToastHit, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.toast_read, Src::kToastRead, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.tidx_read, Src::kTidxRead, ns, name);
      mb_.RecordPostgresqlBlocksReadDataPoint(ts, b.tidx_hit, Src::kTidxHit, ns, name);
    }
    // Each table closes its own resource before the next one records, or their points would mix.
    // For table orders in schema public, the separate schema gate gives schema "public" and table
    // "orders"; without it the table is "public.orders" and no schema is set.
    if (!use_otel_semconv_) {
      if (separate_schema_attr_) {
        EmitLegacy(db, t.schema, name, "");
      } else {
        EmitLegacy(db, "", t.schema + "." + name, "");
      }
    }
    // Comes after EmitLegacy, because a part cut in legacy mode is emitted without a resource for
    // pending points.
    Recorded(ctx);
  }
  return count;
}

// Leaves its points pending on purpose of the call order in Scrape: there is no EmitLegacy here,
// and the one at the end of RecordDatabase assigns them to the database.
void PostgreSQLScraper::CollectDatabaseLocks(const Context& ctx, tcommon::Timestamp ts, Client& c,
                                             const std::string& db, ErrsMux& errs) {
  if (!mb_.Config().metrics.postgresql_database_locks.enabled) return;
  std::vector<DatabaseLocks> locks;
  if (Error err = c.GetDatabaseLocks(ctx, locks)) {
    logger_.Error("Errors encountered while fetching database locks", {{"database", db}, ErrorField(err)});
    errs.AddPartial(err);
    return;
  }
  for (const DatabaseLocks& l : locks) {
    mb_.RecordPostgresqlDatabaseLocksDataPoint(ts, l.locks, l.relation, l.mode, l.lock_type, db);
  }
}

// One query feeds both index metrics, so it is skipped only when both are disabled. In legacy mode
// each index closes a resource of its own. The table name is the bare one here, "orders", also
// where CollectTables would write "public.orders".
void PostgreSQLScraper::CollectIndexes(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db,
                                       ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  if (!m.postgresql_index_scans.enabled && !m.postgresql_index_size.enabled) return;
  std::map<TableKey, IndexStat> idx;
  if (Error err = c.GetIndexStats(ctx, db, idx)) {
    errs.AddPartial(err);
    return;
  }
  for (const auto& [key, s] : idx) {
    const std::string ns = Namespace(db, s.schema);
    mb_.RecordPostgresqlIndexScansDataPoint(ts, s.scans, ns, s.table, s.index);
    mb_.RecordPostgresqlIndexSizeDataPoint(ts, s.size, ns, s.table, s.index);
    if (!use_otel_semconv_) EmitLegacy(db, separate_schema_attr_ ? s.schema : "", s.table, s.index);
    Recorded(ctx);
  }
}

// The function's name travels on the data point, not on the resource. In legacy mode each row
// still closes a resource, so two functions of the same schema give two resources with equal
// attributes.
void PostgreSQLScraper::CollectFunctions(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db,
                                         ErrsMux& errs) {
  if (!mb_.Config().metrics.postgresql_function_calls.enabled) return;
  std::map<TableKey, FunctionStat> fns;
  if (Error err = c.GetFunctionStats(ctx, db, fns)) {
    errs.AddPartial(err);
    return;
  }
  for (const auto& [key, f] : fns) {
    mb_.RecordPostgresqlFunctionCallsDataPoint(ts, f.calls, f.function, Namespace(db, f.schema));
    if (!use_otel_semconv_) EmitLegacy(db, separate_schema_attr_ ? f.schema : "", "", "");
    Recorded(ctx);
  }
}

// Reads searches and inserts independently: an error in one group is noted and the other is still
// recorded. The flag remembers whether a point was recorded at all, so that one EmitLegacy at the
// end covers both groups and is left out when there is nothing to place.
void PostgreSQLScraper::CollectVectorStats(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db,
                                           ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  bool recorded = false;
  if (m.postgresql_vector_search_calls.enabled || m.postgresql_vector_search_duration.enabled ||
      m.postgresql_vector_search_rows_returned.enabled) {
    std::vector<VectorSearchStat> rows;
    if (Error err = c.GetVectorSearchStats(ctx, rows)) {
      errs.AddPartial(err);
    } else {
      for (const VectorSearchStat& s : rows) {
        const metadata::AttributePostgresqlDistanceFunctionName fn =
            metadata::AttributePostgresqlDistanceFunctionNameFromText(s.distance_function);
        // Zero is the enum value for a text that names no known distance function. Such a row is
        // skipped with a debug message, since its points could not carry a valid attribute value,
        // and it does not count as an error.
        if (static_cast<int>(fn) == 0) {
          logger_.Debug("skipping unclassified vector distance function",
                        {{"postgresql.distance.function.name", s.distance_function}});
          continue;
        }
        mb_.RecordPostgresqlVectorSearchCallsDataPoint(ts, s.calls, fn, db);
        mb_.RecordPostgresqlVectorSearchDurationDataPoint(ts, s.total_exec_time, fn, db);
        mb_.RecordPostgresqlVectorSearchRowsReturnedDataPoint(ts, s.rows_returned, fn, db);
        recorded = true;
      }
    }
  }
  if (m.postgresql_vector_insert_rows.enabled || m.postgresql_vector_insert_duration.enabled) {
    std::vector<VectorInsertStat> rows;
    if (Error err = c.GetVectorInsertStats(ctx, rows)) {
      errs.AddPartial(err);
    } else {
      for (const VectorInsertStat& s : rows) {
        mb_.RecordPostgresqlVectorInsertRowsDataPoint(ts, s.rows, db);
        mb_.RecordPostgresqlVectorInsertDurationDataPoint(ts, s.total_exec_time, db);
        recorded = true;
      }
    }
  }
  if (recorded && !use_otel_semconv_) EmitLegacy(db, "", "", "");
}

// A single query feeds the five background writer metrics and is skipped when all of them are
// disabled. The points get no resource here; the closing Emit of Scrape gives them the server's.
void PostgreSQLScraper::CollectBGWriterStats(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  if (!m.postgresql_bgwriter_buffers_allocated.enabled && !m.postgresql_bgwriter_buffers_writes.enabled &&
      !m.postgresql_bgwriter_checkpoint_count.enabled && !m.postgresql_bgwriter_duration.enabled &&
      !m.postgresql_bgwriter_maxwritten.enabled) {
    return;
  }
  Result<BgStat> r = c.GetBGWriterStats(ctx);
  if (!r.ok()) {
    errs.AddPartial(r.error());
    return;
  }
  using Src = metadata::AttributeBgBufferSource;
  const BgStat& s = *r;
  mb_.RecordPostgresqlBgwriterBuffersAllocatedDataPoint(ts, s.buffers_allocated);
  mb_.RecordPostgresqlBgwriterBuffersWritesDataPoint(ts, s.bg_writes, Src::kBgwriter);
  // A negative count stands for no reading and yields no point, while zero is a real value and is
  // recorded. The fsync count below follows the same rule.
  if (s.buffer_backend_writes >= 0) {
    mb_.RecordPostgresqlBgwriterBuffersWritesDataPoint(ts, s.buffer_backend_writes, Src::kBackend);
  }
  mb_.RecordPostgresqlBgwriterBuffersWritesDataPoint(ts, s.buffer_checkpoints, Src::kCheckpoints);
  if (s.buffer_fsync_writes >= 0) {
    mb_.RecordPostgresqlBgwriterBuffersWritesDataPoint(ts, s.buffer_fsync_writes, Src::kBackendFsync);
  }
  using Cp = metadata::AttributeBgCheckpointType;
  mb_.RecordPostgresqlBgwriterCheckpointCountDataPoint(ts, s.checkpoints_req, Cp::kRequested);
  mb_.RecordPostgresqlBgwriterCheckpointCountDataPoint(ts, s.checkpoints_scheduled, Cp::kScheduled);
  using Du = metadata::AttributeBgDurationType;
  mb_.RecordPostgresqlBgwriterDurationDataPoint(ts, s.checkpoint_sync_time, Du::kSync);
  mb_.RecordPostgresqlBgwriterDurationDataPoint(ts, s.checkpoint_write_time, Du::kWrite);
  mb_.RecordPostgresqlBgwriterMaxwrittenDataPoint(ts, s.max_written);
}

void PostgreSQLScraper::CollectWalAge(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs) {
  if (!mb_.Config().metrics.postgresql_wal_age.enabled) return;
  Result<int64_t> age = c.GetLatestWalAgeSeconds(ctx);
  if (!age.ok()) {
    // A server that has not archived a WAL file yet has no age to report. That is a normal state,
    // so it gives neither a point nor an error; other failures are wrapped and noted.
    if (Is(age.error(), ErrNoLastArchive())) return;
    errs.AddPartial(Errorf("unable to determine latest WAL age: {}", age.error()));
    return;
  }
  mb_.RecordPostgresqlWalAgeDataPoint(ts, *age);
}

// Records the delay of each replication client, with its address as an attribute. The fields are
// tested one by one, as a negative value means no reading: a row with pending_bytes 0 and
// write_lag -1 yields the data delay point and no write point.
void PostgreSQLScraper::CollectReplicationStats(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs) {
  const metadata::MetricsConfig& m = mb_.Config().metrics;
  if (!m.postgresql_replication_data_delay.enabled && !m.postgresql_wal_delay.enabled &&
      !m.postgresql_wal_lag.enabled) {
    return;
  }
  std::vector<ReplicationStats> rs;
  if (Error err = c.GetReplicationStats(ctx, rs)) {
    errs.AddPartial(err);
    return;
  }
  using Op = metadata::AttributeWalOperationLag;
  // The gate picks the metric that receives the lags, postgresql_wal_delay from the plain fields
  // or postgresql_wal_lag from the _int ones. The two are exclusive within a scrape, even if both
  // are enabled in the configuration.
  const bool precise = metadata::PreciseLagMetricsGate().IsEnabled();
  for (const ReplicationStats& r : rs) {
    const std::string& client = r.client_addr;
    if (r.pending_bytes >= 0) mb_.RecordPostgresqlReplicationDataDelayDataPoint(ts, r.pending_bytes, client);
    if (precise) {
      if (r.write_lag >= 0) mb_.RecordPostgresqlWalDelayDataPoint(ts, r.write_lag, Op::kWrite, client);
      if (r.replay_lag >= 0) mb_.RecordPostgresqlWalDelayDataPoint(ts, r.replay_lag, Op::kReplay, client);
      if (r.flush_lag >= 0) mb_.RecordPostgresqlWalDelayDataPoint(ts, r.flush_lag, Op::kFlush, client);
    } else {
      if (r.write_lag_int >= 0) mb_.RecordPostgresqlWalLagDataPoint(ts, r.write_lag_int, Op::kWrite, client);
      if (r.replay_lag_int >= 0) mb_.RecordPostgresqlWalLagDataPoint(ts, r.replay_lag_int, Op::kReplay, client);
      if (r.flush_lag_int >= 0) mb_.RecordPostgresqlWalLagDataPoint(ts, r.flush_lag_int, Op::kFlush, client);
    }
  }
}

void PostgreSQLScraper::CollectMaxConnections(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs) {
  if (!mb_.Config().metrics.postgresql_connection_max.enabled) return;
  Result<int64_t> n = c.GetMaxConnections(ctx);
  if (!n.ok()) {
    errs.AddPartial(n.error());
    return;
  }
  mb_.RecordPostgresqlConnectionMaxDataPoint(ts, *n);
}

// Covers the locks that belong to no single database, hence the empty database name. Scrape calls
// it once on the main client, after the loop, so that in legacy mode these points end up under the
// server's resource and not under a database.
void PostgreSQLScraper::CollectServerScopedLocks(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs) {
  if (!mb_.Config().metrics.postgresql_database_locks.enabled) return;
  std::vector<DatabaseLocks> locks;
  if (Error err = c.GetServerScopedLocks(ctx, locks)) {
    logger_.Error("Errors encountered while fetching server-scoped locks", {ErrorField(err)});
    errs.AddPartial(err);
    return;
  }
  for (const DatabaseLocks& l : locks) {
    mb_.RecordPostgresqlDatabaseLocksDataPoint(ts, l.locks, l.relation, l.mode, l.lock_type, "");
  }
}

// Writes the identity of the server. Scrape, Recorded and EmitLegacy all go through it, so a
// resource cut for one table names the same instance as the server's own. Address and port are
// left out together when the endpoint was not resolved, and the version is left out while it is
// unknown.
void PostgreSQLScraper::SetServerResourceAttributes(metadata::ResourceBuilder& rb) const {
  rb.SetServiceName("unknown_service:postgresql");
  rb.SetServiceNamespace("");
  rb.SetServiceInstanceID(service_instance_id_);
  if (endpoint_.resolved) {
    rb.SetServerAddress(endpoint_.address);
    rb.SetServerPort(endpoint_.port);
  }
  if (!db_version_.empty()) rb.SetDbSystemVersion(db_version_);
}

// Counts an entry and, at each multiple of kEntriesPerPart, sends off what mb_ holds, which bounds
// the memory a large server takes. If the constant were 3, entries 3, 6 and 9 would each cut a
// part, and a tenth would go out with the batch Scrape returns. Without emit_ the count does not
// advance and the whole batch is returned at the end. In legacy mode the caller must have run
// EmitLegacy for the entry first.
void PostgreSQLScraper::Recorded(const Context& ctx) {
  if (!emit_ || ++recorded_ % kEntriesPerPart != 0) return;
  tmetric::Metrics part = tmetric::NewMetrics();
  if (use_otel_semconv_) {
    // Each part is a batch of its own, so it has to carry the server's resource again.
    metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
    SetServerResourceAttributes(rb);
    tdata::Owned<tcommon::Resource> res = rb.Emit();
    part = mb_.Emit({metadata::WithResource(*res)});
  } else {
    part = mb_.Emit();  // every entry already under its resource
  }
  if (part.ResourceMetrics().Len() == 0) return;  // every entry filtered out
  // The consumer's error is recorded by the receive operation of the part
  // (the controller's), as for a whole scrape's batch; nothing is retried.
  (void)emit_(ctx, std::move(part));
}

// Places the points recorded since the previous call under one resource, so a caller must finish
// one object before it records the next. An empty argument leaves its attribute out: ("shop", "",
// "public.orders", "") sets the database and the table, and neither schema nor index. The
// attributes of the server are added each time.
void PostgreSQLScraper::EmitLegacy(const std::string& db, const std::string& schema, const std::string& table,
                                   const std::string& index) {
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  SetServerResourceAttributes(rb);
  if (!db.empty()) rb.SetPostgresqlDatabaseName(db);
  if (!schema.empty()) rb.SetPostgresqlSchemaName(schema);
  if (!table.empty()) rb.SetPostgresqlTableName(table);
  if (!index.empty()) rb.SetPostgresqlIndexName(index);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  mb_.EmitForResource({metadata::WithResource(*res)});
}

}  // namespace quarnel::postgresqlreceiver
