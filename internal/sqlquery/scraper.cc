#include "internal/sqlquery/scraper.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <variant>

#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::sqlquery {
namespace {

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Text to value, with the errors of a failed conversion.
// A point's value: an integer or a double.
using PointValue = std::variant<int64_t, double>;

Result<PointValue> DataPointValue(const MetricCfg& cfg, const std::string& text) {
  if (cfg.value_type == "double") {
    auto v = ParseFloat64(text);
    if (!v.ok()) {
      return Errorf("setDataPointValue: col {}: error converting to double: {}", Quote(cfg.value_column), v.error());
    }
    return PointValue(*v);
  }
  auto v = ParseInt64(text);
  if (!v.ok()) {
    return Errorf("setDataPointValue: col {}: error converting to integer: {}", Quote(cfg.value_column), v.error());
  }
  return PointValue(*v);
}

// What a metric setting makes of a row, found once per query: the kinds
// its texts name and the positions of the columns it reads.
struct MetricPlan {
  bool sum = false;    // else a gauge
  bool delta = false;  // a sum's temporality
  enum { kNoStart, kFixedStart, kIntervalStart } start = kNoStart;
  bool double_value = false;  // else an integer
  size_t value = Row::kNoColumn;
  size_t start_ts = Row::kNoColumn;
  size_t ts = Row::kNoColumn;
  std::vector<size_t> attributes{};  // as attribute_columns
};

MetricPlan PlanMetric(const Row& row, const MetricCfg& cfg) {
  MetricPlan out;
  out.sum = cfg.data_type == "sum";
  out.delta = cfg.aggregation == "delta";
  // An empty data_type makes a gauge whose points still take a start time.
  if (!(cfg.data_type == "gauge")) {
    if (cfg.aggregation == "cumulative") out.start = MetricPlan::kFixedStart;
    if (cfg.aggregation == "delta") out.start = MetricPlan::kIntervalStart;
  }
  out.double_value = cfg.value_type == "double";
  out.value = row.Index(cfg.value_column);
  out.start_ts = row.Index(cfg.start_ts_column);
  out.ts = row.Index(cfg.ts_column);
  out.attributes.reserve(cfg.attribute_columns.size());
  for (const std::string& col : cfg.attribute_columns) out.attributes.push_back(row.Index(col));
  return out;
}

tmetric::NumberDataPointSlice SetMetricFields(const MetricCfg& cfg, const MetricPlan& plan,
                                              const tmetric::Metric& metric) {
  if (plan.sum) {
    tmetric::Sum sum = metric.SetEmptySum();
    sum.SetIsMonotonic(cfg.monotonic);
    sum.SetAggregationTemporality(plan.delta ? tmetric::AggregationTemporalityDelta
                                             : tmetric::AggregationTemporalityCumulative);
    return sum.DataPoints();
  }
  return metric.SetEmptyGauge().DataPoints();
}

void SetTimestamp(const MetricPlan& plan, const tmetric::NumberDataPoint& dp, uint64_t start, uint64_t now,
                  const scraperhelper::ControllerConfig& scrape) {
  dp.SetTimestamp(tcommon::Timestamp(now));
  if (plan.start == MetricPlan::kFixedStart) {
    dp.SetStartTimestamp(tcommon::Timestamp(start));
  } else if (plan.start == MetricPlan::kIntervalStart) {
    dp.SetStartTimestamp(tcommon::Timestamp(now - static_cast<uint64_t>(scrape.collection_interval.count())));
  }
}

// A number the driver typed, taken as the text of it would be: an integer
// as an integer, a double (not a NaN, whose text reads back without its
// sign and payload) as a double. None: go through the text.
std::optional<PointValue> TypedValue(const MetricPlan& plan, const Row& row) {
  const size_t column = plan.value;
  if (plan.double_value) {
    const double* d = row.Double(column);
    if (d == nullptr || std::isnan(*d)) return std::nullopt;
    return PointValue(*d);
  }
  const int64_t* i = row.Int(column);
  if (i == nullptr) return std::nullopt;
  return PointValue(*i);
}

// The time in a column (Unix nanoseconds as a signed integer); a text that
// is not one adds an error and gives 0.
void TimeColumn(const Row& row, const std::string& column, size_t index, const char* missing, uint64_t& ts,
                std::vector<Error>& errs) {
  if (column.empty()) return;
  if (const int64_t* v = row.Int(index)) {
    ts = static_cast<uint64_t>(*v);
    return;
  }
  const std::string* text = row.Text(index);
  if (text == nullptr) {
    errs.push_back(Error::New(missing));
    return;
  }
  auto v = ParseInt64(*text);
  if (!v.ok()) {
    errs.push_back(Errorf("failed to parse uint64 for {}, value was {}: {}", Quote(column), Quote(*text), v.error()));
    ts = 0;
    return;
  }
  ts = static_cast<uint64_t>(*v);
}

// Appends the row's metric to metrics, or nothing when the row has no value
// to give (its value column absent, NULL or not a number): a point without
// a value would read as a zero downstream. The errors are the row's either
// way.
Error FillMetric(const Row& row, const MetricCfg& cfg, const MetricPlan& plan, const tmetric::MetricSlice& metrics,
                 uint64_t start, uint64_t now, const scraperhelper::ControllerConfig& scrape) {
  std::vector<Error> errs;
  TimeColumn(row, cfg.start_ts_column, plan.start_ts, "rowToMetric: start_ts_column not found", start, errs);
  TimeColumn(row, cfg.ts_column, plan.ts, "rowToMetric: ts_column not found", now, errs);
  std::optional<PointValue> value = TypedValue(plan, row);
  if (!value) {
    const std::string* text = row.Text(plan.value);
    if (text == nullptr) {
      errs.push_back(Errorf("rowToMetric: value_column '{}' not found in result set", cfg.value_column));
    }
    Result<PointValue> v = DataPointValue(cfg, text != nullptr ? *text : std::string());
    if (v.ok()) {
      value = *v;
    } else {
      errs.push_back(Errorf("rowToMetric: {}", v.error()));
    }
  }
  if (!value) return Join(errs, "\n");
  tmetric::Metric metric = metrics.AppendEmpty();
  metric.SetName(cfg.metric_name);
  metric.SetDescription(cfg.description);
  metric.SetUnit(cfg.unit);
  tmetric::NumberDataPoint dp = SetMetricFields(cfg, plan, metric).AppendEmpty();
  SetTimestamp(plan, dp, start, now, scrape);
  if (const int64_t* i = std::get_if<int64_t>(&*value)) {
    dp.SetIntValue(*i);
  } else {
    dp.SetDoubleValue(std::get<double>(*value));
  }
  tcommon::Map attrs = dp.Attributes();
  for (const auto& [k, v] : cfg.static_attributes) attrs.PutStr(k, v);
  for (size_t a = 0; a < cfg.attribute_columns.size(); ++a) {
    const std::string& col = cfg.attribute_columns[a];
    if (const std::string* text = row.Text(plan.attributes[a])) {
      attrs.PutStr(col, *text);
    } else {
      errs.push_back(Errorf("rowToMetric: attribute_column '{}' not found in result set", col));
    }
  }
  return errs.empty() ? Error() : Join(errs, "\n");
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || (s.front() == '-' && text.front() == '+') || p != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("parsing {}: invalid syntax", Quote(text));
  }
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(text));
  return v;
}

Result<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || (s.front() == '-' && text.front() == '+') || p != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("parsing {}: invalid syntax", Quote(text));
  }
  if (ec == std::errc::result_out_of_range && std::abs(v) > 1) {
    return Errorf("parsing {}: value out of range", Quote(text));
  }
  return v;
}

Error RowToMetric(const StringMap& row, const MetricCfg& cfg, const tmetric::MetricSlice& metrics, uint64_t start,
                  uint64_t now, const scraperhelper::ControllerConfig& scrape) {
  return RowToMetric(Row(row), cfg, metrics, start, now, scrape);
}

Error RowToMetric(const Row& row, const MetricCfg& cfg, const tmetric::MetricSlice& metrics, uint64_t start,
                  uint64_t now, const scraperhelper::ControllerConfig& scrape) {
  return FillMetric(row, cfg, PlanMetric(row, cfg), metrics, start, now, scrape);
}

Scraper::Scraper(component::ID id, Query query, scraperhelper::ControllerConfig scrape, Logger logger,
                 TelemetryConfig telemetry, DbProviderFunc db_provider, ClientProviderFunc client_provider,
                 ScopeInfo scope)
    : id_(std::move(id)),
      query_(std::move(query)),
      scrape_(scrape),
      logger_(std::move(logger)),
      telemetry_(telemetry),
      db_provider_(std::move(db_provider)),
      client_provider_(std::move(client_provider)),
      scope_(std::move(scope)) {}

Error Scraper::Start(const Context&, const std::shared_ptr<component::Host>&) {
  auto db = db_provider_();
  if (!db.ok()) return Errorf("failed to open Db connection: {}", db.error());
  db_ = std::move(*db);
  client_ = client_provider_(std::make_shared<DbWrapper>(db_.get()), query_.sql, logger_, telemetry_);
  start_time_ = NowNanos();
  return {};
}

namespace {

// The metrics of the rows read since the last part was handed on: the
// first setting's in the batch's scope, every later setting's in a scope
// of its own until the part is complete.
struct Part {
  tmetric::Metrics out = tmetric::NewMetrics();
  tmetric::Metrics later = tmetric::NewMetrics();
  std::vector<tmetric::MetricSlice> slices{};
  size_t rows = 0;

  Part(const ScopeInfo& scope, size_t settings) {
    tmetric::ScopeMetrics sm = out.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
    sm.Scope().SetName(scope.name);
    sm.Scope().SetVersion(scope.version);
    slices.push_back(sm.Metrics());
    if (settings > 1) {
      tmetric::ScopeMetricsSlice scopes = later.ResourceMetrics().AppendEmpty().ScopeMetrics();
      for (size_t k = 1; k < settings; ++k) slices.push_back(scopes.AppendEmpty().Metrics());
    }
  }
  // The batch, its metrics in setting order.
  tmetric::Metrics Take() {
    for (size_t k = 1; k < slices.size(); ++k) slices[k].MoveAndAppendTo(slices[0]);
    return std::move(out);
  }
};

}  // namespace

scraper::Scraped<tmetric::Metrics> Scraper::ScrapeMetrics(const Context& ctx) {
  if (!client_) return {tmetric::NewMetrics(), Error::New("scraper: not started")};
  const uint64_t now = NowNanos();
  const size_t n = query_.metrics.size();
  // Rows are converted as they are read. With an emit function, every
  // kRowsPerBatch rows the part so far goes downstream as a batch of its
  // own, so a result of any size holds no more than that many rows' metrics.
  auto part = std::make_unique<Part>(scope_, n);
  std::vector<std::vector<Error>> errs(n);
  // Kinds and column positions are the same for every row of the query.
  std::vector<MetricPlan> plans(n);
  std::vector<size_t> conditions(n, Row::kNoColumn);
  size_t i = 0;
  Error err = client_->QueryEachRow(ctx, {}, [&](const Row& row) {
    if (i == 0) {
      for (size_t k = 0; k < n; ++k) {
        plans[k] = PlanMetric(row, query_.metrics[k]);
        if (query_.metrics[k].row_condition) conditions[k] = row.Index(query_.metrics[k].row_condition->column);
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const MetricCfg& cfg = query_.metrics[k];
      if (cfg.row_condition) {
        const std::string* text = row.Text(conditions[k]);
        if (text == nullptr || *text != cfg.row_condition->value) continue;
      }
      if (Error e = FillMetric(row, cfg, plans[k], part->slices[k], start_time_, now, scrape_)) {
        errs[k].push_back(Errorf("row {}: {}", i, e));
      }
    }
    ++i;
    if (emit_ && ++part->rows >= kRowsPerBatch) {
      // A refused part is reported by the receive operation that carried
      // it; the rows after it still go on (each scrape is a reading of its
      // own, with nothing to resume).
      (void)emit_(ctx, part->Take());
      part = std::make_unique<Part>(scope_, n);
    }
  });
  if (err) {
    // The parts handed on before the error stay delivered: each of their
    // points is a value the server gave. The error tells that the rest of
    // the result is missing, and the rows read since the last part go.
    if (!Is(err, NullColumnWarning())) return {tmetric::NewMetrics(), Errorf("scraper: {}", err)};
    if (!query_.ignore_null_values) logger_.Warn("problems encountered getting metric rows", {ErrorField(err)});
  }
  tmetric::Metrics out = part->Take();
  std::vector<Error> all;
  for (auto& e : errs) all.insert(all.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
  if (all.empty()) return {out, {}};
  const auto failed = static_cast<int64_t>(all.size());
  return {out, scrapererror::NewPartialScrapeError(Join(all, "\n"), failed)};
}

Error Scraper::Shutdown(const Context&) {
  if (!db_) return {};
  return db_->Close();
}

std::shared_ptr<Scraper> NewScraper(component::ID id, Query query, scraperhelper::ControllerConfig scrape,
                                    Logger logger, TelemetryConfig telemetry, DbProviderFunc db_provider,
                                    ClientProviderFunc client_provider, ScopeInfo scope) {
  return std::make_shared<Scraper>(std::move(id), std::move(query), scrape, std::move(logger), telemetry,
                                   std::move(db_provider), std::move(client_provider), std::move(scope));
}

}  // namespace quarnel::sqlquery
