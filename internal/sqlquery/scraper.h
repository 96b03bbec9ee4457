// The metrics scraper of one configured query: every scrape runs the query
// and turns each row, per metric setting, into a metric with one data
// point.
//
// Texts: "failed to open Db connection: %w" (Start), "scraper: %w" (a
// failed query), the warning "problems encountered getting metric rows"
// (NULL columns, unless ignore_null_values), "row %d: %w" around the
// errors of RowToMetric: "rowToMetric: start_ts_column not found",
// "rowToMetric: ts_column not found",
// "failed to parse uint64 for %q, value was %q: %w",
// "rowToMetric: value_column '%s' not found in result set",
// "rowToMetric: %w" around "setDataPointValue: col %q: error converting to
// integer: %w" (or "... to double: %w"),
// "rowToMetric: attribute_column '%s' not found in result set".
// Row errors make a partial scrape error counting them; the batch is kept,
// without the metrics of rows that had no value to give (never a point
// without a value).
//
// Given an emit function (SetEmit, by the controller), a scrape hands its
// metrics on every kRowsPerBatch rows as it reads them, so that a result of
// any size is never held whole; the last rows' metrics are the batch the
// scrape returns. A query that fails after some parts went returns the
// failure; the parts stay delivered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/sqlquery/dbclient.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::sqlquery {

using DbProviderFunc = std::function<Result<std::shared_ptr<sqldb::DB>>()>;
using ClientProviderFunc =
    std::function<std::shared_ptr<DbClient>(std::shared_ptr<Db>, const std::string&, Logger, TelemetryConfig)>;

// The scope every batch carries.
struct ScopeInfo {
  std::string name{};
  std::string version{};
};

// Appends to metrics one metric with one data point from row (see the
// texts above); a row with no value to give (its value column absent, NULL
// or not a number) appends nothing and gives its errors. start and now are
// Unix nanoseconds.
Error RowToMetric(const StringMap& row, const MetricCfg& cfg, const tmetric::MetricSlice& metrics, uint64_t start,
                  uint64_t now, const scraperhelper::ControllerConfig& scrape);
Error RowToMetric(const Row& row, const MetricCfg& cfg, const tmetric::MetricSlice& metrics, uint64_t start,
                  uint64_t now, const scraperhelper::ControllerConfig& scrape);

// A signed decimal 64-bit integer ("+" or "-" allowed); errors
// `parsing "x": invalid syntax` and `parsing "x": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);
Result<double> ParseFloat64(std::string_view text);

// The rows whose metrics make one batch handed on during a scrape.
inline constexpr size_t kRowsPerBatch = 4096;

class Scraper final : public scraper::Metrics {
 public:
  Scraper(component::ID id, Query query, scraperhelper::ControllerConfig scrape, Logger logger,
          TelemetryConfig telemetry, DbProviderFunc db_provider, ClientProviderFunc client_provider, ScopeInfo scope);

  const component::ID& ID() const { return id_; }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;
  void SetEmit(scraper::EmitMetricsFunc emit) override { emit_ = std::move(emit); }

  // The start time of cumulative points, fixed at Start.
  uint64_t StartTime() const { return start_time_; }

 private:
  component::ID id_;
  Query query_;
  scraperhelper::ControllerConfig scrape_;
  Logger logger_;
  TelemetryConfig telemetry_;
  DbProviderFunc db_provider_;
  ClientProviderFunc client_provider_;
  ScopeInfo scope_;
  std::shared_ptr<DbClient> client_;
  std::shared_ptr<sqldb::DB> db_;
  scraper::EmitMetricsFunc emit_{};
  uint64_t start_time_ = 0;
};

std::shared_ptr<Scraper> NewScraper(component::ID id, Query query, scraperhelper::ControllerConfig scrape,
                                    Logger logger, TelemetryConfig telemetry, DbProviderFunc db_provider,
                                    ClientProviderFunc client_provider, ScopeInfo scope);

}  // namespace quarnel::sqlquery
