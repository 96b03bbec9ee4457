#include "receiver/sqlserverreceiver/factory.h"

#include "receiver/sqlserverreceiver/queries.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::sqlserverreceiver {

namespace {

class Receiver final : public component::Component {
 public:
  Receiver(std::shared_ptr<component::Component> controller, std::shared_ptr<DbProvider> provider)
      : controller_(std::move(controller)), provider_(std::move(provider)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return controller_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override {
    std::vector<Error> errs{controller_->Shutdown(ctx)};
    if (provider_) errs.push_back(provider_->Close());
    return Join(errs);
  }

 private:
  std::shared_ptr<component::Component> controller_;
  std::shared_ptr<DbProvider> provider_;
};

template <class... M>
bool AnyEnabled(const M*... ms) {
  return (ms->enabled || ...);
}

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("config was not a sqlserver receiver config");
  Scrapers made = SetupSQLServerScrapers(*c, set);
  scraperhelper::ControllerOptions opts;
  for (const std::shared_ptr<SqlServerScraper>& s : made.scrapers) {
    Result<std::shared_ptr<scraper::Metrics>> m = scraper::NewMetrics(
        [s](const Context& ctx) { return s->ScrapeMetrics(ctx); },
        {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) { return s->Start(ctx); }},
         .shutdown = {[s](const Context&) { return s->Shutdown(); }}});
    if (!m.ok()) return Join({m.error(), made.provider ? made.provider->Close() : Error()});
    opts.factories_with_config.push_back(
        scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*m)));
  }
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewMetricsController(c->controller, set,
                                                                                          std::move(next), opts);
  if (!ctl.ok()) return Join({ctl.error(), made.provider ? made.provider->Close() : Error()});
  return std::shared_ptr<component::Component>(std::make_shared<Receiver>(*ctl, made.provider));
}

Result<std::shared_ptr<component::Component>> CreateLogs(const Context&, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("config was not a sqlserver receiver config");
  Scrapers made = SetupSQLServerLogsScrapers(*c, set);
  scraperhelper::ControllerOptions opts;
  for (const std::shared_ptr<SqlServerScraper>& s : made.scrapers) {
    Result<std::shared_ptr<scraper::Logs>> l = scraper::NewLogs(
        [s](const Context& ctx) { return s->ScrapeLogs(ctx); },
        {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) { return s->Start(ctx); }},
         .shutdown = {[s](const Context&) { return s->Shutdown(); }}});
    if (!l.ok()) return Join({l.error(), made.provider ? made.provider->Close() : Error()});
    std::shared_ptr<scraper::Logs> ls = *l;
    auto f = scraper::NewFactory(
        component::MustNewType(metadata::kType), {},
        {.logs = {[ls](const Context&, const scraper::Settings&,
                       const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Logs>> { return ls; },
                  component::StabilityLevel::Alpha}});
    opts.factories_with_config.push_back(scraperhelper::AddFactoryWithConfig(f, nullptr));
  }
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewLogsController(c->controller, set,
                                                                                       std::move(next), opts);
  if (!ctl.ok()) return Join({ctl.error(), made.provider ? made.provider->Close() : Error()});
  return std::shared_ptr<component::Component>(std::make_shared<Receiver>(*ctl, made.provider));
}

}  // namespace

Scrapers SetupSQLServerLogsScrapers(const Config& cfg, const component::CreateSettings& set,
                                    SqlServerScraper::ClientProviderFunc client, std::shared_ptr<DbProvider> provider) {
  const Logger& logger = set.telemetry.logger;
  Result<bool> direct = cfg.DirectConnection();
  if (!direct.ok() || !*direct) {
    logger.Info("No direct connection will be made to the SQL Server: Configuration doesn't include some options.");
    return {};
  }
  std::vector<std::pair<const std::string*, size_t>> chosen;
  if (cfg.events.db_server_query_sample.enabled) chosen.emplace_back(&QuerySamplesQuery(), 1);
  if (cfg.events.db_server_top_query.enabled) {
    chosen.emplace_back(&TopQueriesQuery(), static_cast<size_t>(16 * cfg.top_query_collection.max_query_sample_count));
  }
  if (cfg.events.db_server_top_procedure.enabled) {
    chosen.emplace_back(&TopProceduresQuery(),
                        static_cast<size_t>(14 * cfg.top_procedure_collection.max_procedure_sample_count));
  }
  if (chosen.empty()) {
    logger.Info("No direct connection will be made to the SQL Server: No logs are enabled requiring it.");
    return {};
  }
  Scrapers out;
  out.provider = provider ? std::move(provider) : DbProvider::ForConfig(cfg, static_cast<int>(chosen.size()));
  if (!client) {
    client = [logger](sqldb::DB* db, const std::string& sql) {
      return sqlquery::NewDbClient(std::make_shared<sqlquery::DbWrapper>(db), sql, logger, sqlquery::TelemetryConfig{});
    };
  }
  std::shared_ptr<DbProvider> p = out.provider;
  const auto& ra = cfg.metrics_builder.resource_attributes;
  for (size_t i = 0; i < chosen.size(); ++i) {
    auto s = std::make_shared<SqlServerScraper>(
        "logs-query-" + std::to_string(i) + ": " + *chosen[i].first, *chosen[i].first, cfg,
        [p]() { return p->GetDB(); }, client, set, chosen[i].second);
    if (ra.db_system_version.enabled || ra.sqlserver_db_edition.enabled) {
      s->SetInstanceInfoFunc([p](const Context& ctx, const Logger& l) { return p->DetectInstanceInfo(ctx, l); });
    }
    out.scrapers.push_back(std::move(s));
  }
  return out;
}

bool IsPerfCounterQueryEnabled(const metadata::MetricsConfig& m) {
  return AnyEnabled(
      &m.sqlserver_access_scan_rate, &m.sqlserver_attention_rate, &m.sqlserver_batch_request_rate,
      &m.sqlserver_batch_sql_compilation_rate, &m.sqlserver_batch_sql_recompilation_rate,
      &m.sqlserver_clr_execution_time, &m.sqlserver_connection_reset_rate, &m.sqlserver_cursor_count,
      &m.sqlserver_cursor_memory_usage, &m.sqlserver_cursor_plan_count, &m.sqlserver_cursor_request_rate,
      &m.sqlserver_database_backup_or_restore_rate, &m.sqlserver_database_execution_errors,
      &m.sqlserver_database_full_scan_rate, &m.sqlserver_database_tempdb_space,
      &m.sqlserver_database_tempdb_version_store_size, &m.sqlserver_deadlock_rate, &m.sqlserver_error_rate,
      &m.sqlserver_extent_operation_rate, &m.sqlserver_ghost_record_skipped_rate, &m.sqlserver_index_search_rate,
      &m.sqlserver_latch_superlatch_count, &m.sqlserver_latch_superlatch_transition_rate, &m.sqlserver_latch_wait_rate,
      &m.sqlserver_latch_wait_time_avg, &m.sqlserver_latch_wait_time_total, &m.sqlserver_lock_block_count,
      &m.sqlserver_lock_escalation_rate, &m.sqlserver_lock_memory, &m.sqlserver_lock_request_rate,
      &m.sqlserver_lock_timeout_rate, &m.sqlserver_lock_wait_count, &m.sqlserver_lock_wait_rate,
      &m.sqlserver_lock_wait_time_total, &m.sqlserver_login_rate, &m.sqlserver_logout_rate, &m.sqlserver_memory_area,
      &m.sqlserver_memory_cache_object_count, &m.sqlserver_memory_grants_pending_count, &m.sqlserver_memory_page_count,
      &m.sqlserver_memory_usage, &m.sqlserver_page_allocation_rate,
      &m.sqlserver_page_buffer_cache_free_list_stalls_rate, &m.sqlserver_page_buffer_cache_hit_ratio,
      &m.sqlserver_page_compression_rate, &m.sqlserver_page_lookup_rate, &m.sqlserver_page_read_ahead_rate,
      &m.sqlserver_parameterization_rate, &m.sqlserver_plan_execution_rate, &m.sqlserver_processes_blocked,
      &m.sqlserver_recompilation_ratio, &m.sqlserver_replica_data_rate, &m.sqlserver_resource_pool_disk_operations,
      &m.sqlserver_resource_pool_disk_throttled_read_rate, &m.sqlserver_resource_pool_disk_throttled_write_rate,
      &m.sqlserver_scan_point_revalidation_rate, &m.sqlserver_stored_procedure_invocation_rate,
      &m.sqlserver_table_count, &m.sqlserver_task_count, &m.sqlserver_task_rate, &m.sqlserver_transaction_delay,
      &m.sqlserver_transaction_mirror_write_rate, &m.sqlserver_user_connection_count,
      &m.sqlserver_worktable_cache_hit_ratio);
}

std::vector<const std::string*> SetupQueries(const metadata::MetricsConfig& m) {
  std::vector<const std::string*> out;
  auto take = [&out](bool on, const std::string& q) {
    if (on) out.push_back(&q);
  };
  take(AnyEnabled(&m.sqlserver_availability_group_database_replica_queue_rate,
                  &m.sqlserver_availability_group_database_replica_queue_size,
                  &m.sqlserver_availability_group_database_replica_secondary_lag),
       AvailabilityReplicaQuery());
  take(AnyEnabled(&m.sqlserver_database_latency, &m.sqlserver_database_operations, &m.sqlserver_database_io),
       DatabaseFileIOQuery());
  take(IsPerfCounterQueryEnabled(m), PerfCounterQuery());
  take(AnyEnabled(&m.sqlserver_database_count, &m.sqlserver_cpu_count, &m.sqlserver_computer_uptime),
       ServerPropertiesQuery());
  take(m.sqlserver_os_wait_duration.enabled, WaitStatsQuery());
  take(AnyEnabled(&m.sqlserver_worker_request_count, &m.sqlserver_worker_thread_count), WorkerThreadsQuery());
  take(AnyEnabled(&m.sqlserver_index_fragmentation, &m.sqlserver_index_page_count, &m.sqlserver_index_page_utilization,
                  &m.sqlserver_index_record_count, &m.sqlserver_index_size),
       IndexStatsQuery());
  take(AnyEnabled(&m.sqlserver_cpu_utilization, &m.sqlserver_host_memory_limit, &m.sqlserver_host_memory_usage),
       CPUMemoryQuery());
  take(AnyEnabled(&m.sqlserver_disk_operations, &m.sqlserver_disk_io), DiskDriveIOQuery());
  return out;
}

Scrapers SetupSQLServerScrapers(const Config& cfg, const component::CreateSettings& set,
                                SqlServerScraper::ClientProviderFunc client, std::shared_ptr<DbProvider> provider) {
  const Logger& logger = set.telemetry.logger;
  Result<bool> direct = cfg.DirectConnection();
  if (!direct.ok() || !*direct) {
    logger.Info("No direct connection will be made to the SQL Server: Configuration doesn't include some options.");
    if (cfg.metrics_builder.resource_attributes.sqlserver_db_edition.enabled) {
      logger.Warn(
          "sqlserver.db.edition is enabled but requires a direct database connection; it will not be set in "
          "Windows Performance Counter mode");
    }
    return {};
  }
  std::vector<const std::string*> queries = SetupQueries(cfg.metrics_builder.metrics);
  if (queries.empty()) {
    logger.Info("No direct connection will be made to the SQL Server: No metrics are enabled requiring it.");
    return {};
  }
  Scrapers out;
  out.provider = provider ? std::move(provider) : DbProvider::ForConfig(cfg, static_cast<int>(queries.size()));
  if (!client) {
    client = [logger](sqldb::DB* db, const std::string& sql) {
      return sqlquery::NewDbClient(std::make_shared<sqlquery::DbWrapper>(db), sql, logger, sqlquery::TelemetryConfig{});
    };
  }
  const auto& ra = cfg.metrics_builder.resource_attributes;
  const bool detect = ra.db_system_version.enabled || ra.sqlserver_db_edition.enabled;
  for (size_t i = 0; i < queries.size(); ++i) {
    std::shared_ptr<DbProvider> p = out.provider;
    auto s = std::make_shared<SqlServerScraper>(
        "query-" + std::to_string(i) + ": " + *queries[i], *queries[i], cfg, [p]() { return p->GetDB(); }, client, set,
        1);
    if (detect) {
      s->SetInstanceInfoFunc([p](const Context& ctx, const Logger& l) { return p->DetectInstanceInfo(ctx, l); });
    }
    out.scrapers.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta},
                                .logs = {CreateLogs, component::StabilityLevel::Development},
                                .deprecated_type_alias = component::MustNewType("sqlserver")});
}

}  // namespace quarnel::sqlserverreceiver
