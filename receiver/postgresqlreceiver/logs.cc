// The logs side of the PostgreSQL scraper record: query samples and top
// queries (scraper.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cfgmap/duration.h"
#include "component/telemetry/propagation.h"
#include "component/telemetry/telemetry.h"
#include "receiver/postgresqlreceiver/obfuscate.h"
#include "receiver/postgresqlreceiver/plan.h"
#include "receiver/postgresqlreceiver/scraper.h"
#include "receiver/postgresqlreceiver/templates.h"
#include "tdata/tlog/logs.h"

namespace quarnel::postgresqlreceiver {

namespace {

using TextRow = std::map<std::string, std::string>;

// A column the row reader left out because it was NULL reads as empty text here, so NULL and ''
// look the same. Code that must tell them apart asks row.contains instead, as CollectTopQuery does
// for its ids.
std::string Col(const TextRow& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : it->second;
}

// Empty text, and so a NULL column, gives 0 without an error. Any other text must convert to its
// last byte: for an int64_t "42" gives 42, while "42x" and "1.5" fail. Callers check the error
// before they rely on out.
template <class T>
Error ParseNumber(const std::string& text, T& out) {
  out = 0;
  if (text.empty()) return {};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return Errorf("cannot parse {}", Quote(text));
  return {};
}

// The signed count is cast to an unsigned one, so t must not lie before the Unix epoch.
tcommon::Timestamp UnixNanos(std::chrono::system_clock::time_point t) {
  return tcommon::Timestamp(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

// One session of the sample statement, as its event takes it.
struct Sample {
  // Stays the background context unless application_name held a valid trace parent; the event is
  // recorded under it.
  Context ctx = Context::Background();
  TextRow row;
  int64_t pid = 0, port = 0, wait_duration = 0;
  double duration_ms = 0;
  std::string query;
};

}  // namespace

// Only a failed connection is returned as an error. A failed statement, an unreadable row or a bad
// number goes to the log alone, and the caller then gets a batch without new samples and an empty
// error.
scraper::Scraped<tlog::Logs> PostgreSQLScraper::ScrapeQuerySamples(const Context& ctx, int64_t limit) {
  Result<std::shared_ptr<Client>> client = factory_->GetClient(ctx, config_.connect_database);
  if (!client.ok()) {
    logger_.Error("Failed to initialize connection to configured connect_database",
                  {{"connect_database", config_.connect_database}, ErrorField(client.error())});
    return {tlog::NewLogs(), client.error()};
  }
  EnsureDBVersion(ctx, **client);
  // Taken once before the statement runs, so the samples of one run share a timestamp.
  const tcommon::Timestamp ts = UnixNanos(std::chrono::system_clock::now());
  const std::string sql = QuerySampleStatement(limit, newest_query_timestamp_, config_.exclude_databases);
  Error nulls;
  Result<std::vector<TextRow>> rows = (*client)->QueryTextRows(ctx, sql, &nulls);
  if (!rows.ok()) {
    logger_.Error("failed getting log rows", {ErrorField(rows.error())});
  } else {
    // A NULL column is no failure: its row is still in rows, just without that key, and the loop
    // below reads it as empty or 0.
    if (nulls) logger_.Warn("problems encountered getting log rows", {ErrorField(nulls)});
    std::vector<Sample> samples;
    std::vector<Error> row_errs;
    for (TextRow& row : *rows) {
      // PostgreSQL shows this text in place of a statement that the scraper's role may not read.
      // Such a row counts as a failed one, so it also holds back the other samples of this run.
      if (Col(row, "query") == "<insufficient privilege>") {
        logger_.Warn("skipping query sample due to insufficient privileges");
        row_errs.push_back(Error::New("skipping query sample due to insufficient privileges"));
        continue;
      }
      Sample s;
      if (const std::string app = Col(row, "application_name"); !app.empty()) {
        // A client may pass its trace parent as its application name. An ordinary name such as
        // "psql" does not parse as one, the extracted span context is then not valid, and the
        // sample keeps the background context.
        telemetry::MapCarrier carrier{{"traceparent", app}};
        Context traced = telemetry::TraceContextPropagator()->Extract(Context::Background(), carrier);
        const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(traced);
        if (sc != nullptr && sc->IsValid()) s.ctx = traced;
      }
      double started = 0;
      // All five conversions run before the first error is looked at, so a row with two bad
      // columns gives two warnings instead of hiding the second.
      const std::pair<Error, const char*> parsed[] = {
          {ParseNumber(Col(row, "client_port"), s.port), "failed to convert client_port to int"},
          {ParseNumber(Col(row, "pid"), s.pid), "failed to convert pid to int64"},
          {ParseNumber(Col(row, "_query_start_timestamp"), started), "failed to convert _query_start_timestamp"},
          {ParseNumber(Col(row, "duration_ms"), s.duration_ms), "failed to convert duration"},
          {ParseNumber(Col(row, "blocking_wait_duration"), s.wait_duration),
           "failed to convert blocking_wait_duration to int64"},
      };
      for (const auto& [err, what] : parsed) {
        if (!err) continue;
        logger_.Warn(what, {ErrorField(err)});
        row_errs.push_back(err);
      }
      // The next sample statement is built with this mark. std::max keeps it from moving back,
      // since an absent start time parses as 0.
      newest_query_timestamp_ = std::max(newest_query_timestamp_, started);
      s.query = ObfuscateQueryText(Col(row, "query"), logger_, Level::Warn);
      s.row = std::move(row);
      samples.push_back(std::move(s));
    }
    // A run with a failed row records no sample (each failure was logged).
    if (row_errs.empty()) {
      for (const Sample& s : samples) {
        const TextRow& r = s.row;
        // Text columns are passed as they were read, with empty text for an absent one; the
        // numbers come from the fields parsed above. Many neighbouring arguments are plain
        // strings, so the compiler does not notice two that are swapped.
        lb_.RecordDbServerQuerySampleEvent(
            s.ctx, ts, metadata::AttributeDbSystemName::kPostgresql, Col(r, "datname"), s.query, Col(r, "usename"),
            Col(r, "state"), s.pid, Col(r, "backend_start"), Col(r, "application_name"), Col(r, "client_addr"), s.port,
            Col(r, "client_hostname"), Col(r, "query_start"), Col(r, "wait_event"), Col(r, "wait_event_type"),
            Col(r, "query_id"), s.duration_ms, Col(r, "blocking_pids"), Col(r, "blocking_start_time"), s.wait_duration,
            Col(r, "blocking_lock_mode"), Col(r, "blocking_lock_type"), Col(r, "blocking_lock_relation"),
            Col(r, "blocking_transaction_start"));
      }
    }
  }
  // Reached after a failed statement too, so the batch is emitted and the client closed on that
  // path as well.
  metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
  SetServerResourceAttributes(rb);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  tlog::Logs out = lb_.Emit({metadata::WithLogsResource(*res)});
  (void)(*client)->Close();
  return {out, {}};
}

// The caller supplies now, so the interval can be tested without waiting. The returned error is
// empty in each case, as failures of the collection are only logged.
scraper::Scraped<tlog::Logs> PostgreSQLScraper::ScrapeTopQuery(const Context& ctx,
                                                               std::chrono::system_clock::time_point now) {
  const TopQueryCollection& tq = config_.top_query_collection;
  // The first call has no earlier run to measure from and is due at once.
  bool due = !last_execution_.has_value();
  if (!due) {
    const double elapsed = std::chrono::duration<double>(now - *last_execution_).count();
    const double interval = std::chrono::duration<double>(tq.collection_interval).count();
    // With an interval of 60 s, 59.2 s rounds up to 60 and is due, while 58.9 s rounds up to 59
    // and is not. Without the rounding, a timer that fires slightly early would lose a whole turn.
    due = std::ceil(elapsed) >= interval;  // a fraction of a second early is due
    if (!due) {
      logger_.Debug(fmt::format(
          "Skipping the collection of top queries because collection interval has not yet elapsed.last collection "
          "time: {:%Y-%m-%d %H:%M:%S}, current collection time: {:%Y-%m-%d %H:%M:%S}, collection interval: {}",
          *last_execution_, now, cfgmap::FormatDuration(tq.collection_interval)));
    }
  }
  if (due) {
    CollectTopQuery(ctx, UnixNanos(now));
    // Set whether or not the collection succeeded, so a failure is tried again only after another
    // interval. It holds the start of the run, so the time the collection takes does not delay the
    // next one.
    last_execution_ = now;
  }
  metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
  SetServerResourceAttributes(rb);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  tlog::Logs out = lb_.Emit({metadata::WithLogsResource(*res)});
  // CollectTopQuery puts the plan into the top query record and also into an event of its own.
  // With the plan events enabled the copy in the top query record is taken out here; with them
  // disabled it stays, as the only place that carries the plan.
  if (config_.logs_builder.events.db_server_query_plan.enabled) {
    for (int i = 0; i < out.ResourceLogs().Len(); ++i) {
      tlog::ScopeLogsSlice scopes = out.ResourceLogs().At(i).ScopeLogs();
      for (int j = 0; j < scopes.Len(); ++j) {
        tlog::LogRecordSlice recs = scopes.At(j).LogRecords();
        for (int k = 0; k < recs.Len(); ++k) {
          // The event name must be tested, because the plan events hold their plan under the same
          // attribute key.
          if (recs.At(k).EventName() == "db.server.top_query") recs.At(k).Attributes().Remove("postgresql.query_plan");
        }
      }
    }
  }
  return {out, {}};
}

// Reads the statement statistics, turns the counters into increases since the last collection,
// ranks these by execution time, and records the top ones with a plan where one is at hand.
// Failures are logged and end the collection early.
void PostgreSQLScraper::CollectTopQuery(const Context& ctx, tcommon::Timestamp ts) {
  const TopQueryCollection& tq = config_.top_query_collection;
  Result<std::shared_ptr<Client>> client = factory_->GetClient(ctx, config_.connect_database);
  if (!client.ok()) {
    logger_.Error("failed to create db client for configured connect_database",
                  {{"connect_database", config_.connect_database}, ErrorField(client.error())});
    return;
  }
  EnsureDBVersion(ctx, **client);
  Error nulls;
  Result<std::vector<TextRow>> rows = (*client)->QueryTextRows(
      ctx, TopQueryStatement(tq.max_rows_per_query, config_.exclude_databases), &nulls);
  if (!rows.ok()) {
    logger_.Error("failed getting log rows", {ErrorField(rows.error())});
    logger_.Error("failed to get top query", {ErrorField(rows.error())});
    (void)(*client)->Close();
    return;
  }
  if (nulls) logger_.Warn("problems encountered getting log rows", {ErrorField(nulls)});
  // Parse every row first: a counter that does not convert leaves the
  // counter cache untouched.
  struct Row {
    StatementStats stats;
    // Points into rows, which must therefore stay alive and unchanged for as long as parsed is
    // used.
    const TextRow* cols = nullptr;
  };
  std::vector<Row> parsed;
  std::vector<Error> errs;
  for (const TextRow& r : *rows) {
    Row row{.stats = {.database = Col(r, "datname"), .user_id = Col(r, "userid"), .query_id = Col(r, "queryid")},
            .cols = &r};
    for (size_t i = 0; i < kTopQueryCounters.size(); ++i) {
      const std::string column(kTopQueryCounters[i]);
      const std::string text = Col(r, column);
      Error err;
      // Counters before kTotalExecTime are whole numbers; from that index on they are times with a
      // fraction, which the server gives in milliseconds: 1500 becomes 1.5 s.
      if (i < kTotalExecTime) {
        int64_t v = 0;
        err = ParseNumber(text, v);
        row.stats.counters[i] = static_cast<double>(v);
      } else {
        double v = 0;
        err = ParseNumber(text, v);
        row.stats.counters[i] = v / 1000;  // milliseconds to seconds
      }
      if (err) {
        logger_.Warn("failed to convert column to int", {{"column", column}, ErrorField(err)});
        errs.push_back(err);
      }
    }
    // Rows are dropped only after their counters were parsed, so a bad counter ends the collection
    // even if its row would be left out here.
    if (excludes_.contains(row.stats.database)) continue;
    // Asks for the key and not for its text, since Col would turn a NULL id into an empty one.
    // Database, user and query id together identify the statement, so a row without one of them
    // cannot be compared with an earlier collection.
    if (!r.contains("queryid")) {
      logger_.Error("queryid is nil");
      continue;
    }
    if (!r.contains("datname") || !r.contains("userid")) continue;
    parsed.push_back(std::move(row));
  }
  if (!errs.empty()) {
    logger_.Error("failed to get top query", {ErrorField(Join(errs))});
    (void)(*client)->Close();
    return;
  }
  std::vector<TopQueryCounts> increases;
  increases.reserve(parsed.size());
  // Called once per row and collection, because the counter cache is read and brought up to date
  // here. increases[i] belongs to parsed[i], and the indexes from LargestByExecTime address both.
  for (const Row& row : parsed) increases.push_back(counters_.Increase(row.stats));
  int64_t explained = 0;
  for (size_t at : LargestByExecTime(increases, tq.top_n_query)) {
    const Row& row = parsed[at];
    const TopQueryCounts& inc = increases[at];
    const std::string raw = Col(*row.cols, "query");
    const std::string key = PlanKey(row.stats);
    std::string plan;
    // An empty plan in the cache is a hit too: a statement that could not be explained is not
    // tried again while its entry lasts.
    if (std::optional<std::string> cached = plans_.Get(key)) {
      plan = std::move(*cached);
    } else if (explained < tq.max_explain_each_interval) {
      ++explained;
      Result<std::shared_ptr<Client>> db = factory_->GetClient(ctx, row.stats.database);
      if (db.ok()) {
        if ((*db)->Database() != nullptr) {
          Result<std::string> p = ExplainQuery(ctx, *(*db)->Database(), raw, row.stats.query_id, logger_);
          if (p.ok()) {
            plan = std::move(*p);
          } else {
            // Only the length and the keyed hash of the statement are logged here, because raw may
            // still hold literals.
            logger_.Error("failed to explain query", {{"query_length", Plain(static_cast<int64_t>(raw.size()))},
                                                      {"query_hash", QueryTextHash(raw)},
                                                      ErrorField(p.error())});
          }
        }
        // Stored even when the explanation failed and plan is empty. When no client could be had
        // this line is not reached, so a later collection tries again.
        plans_.Add(key, plan);
        if (Error err = (*db)->Close()) logger_.Error("failed to close", {ErrorField(err)});
      }
    }
    const std::string text = ObfuscateQueryText(raw, logger_, Level::Error);
    const std::string role = Col(*row.cols, "rolname");
    // The positions in inc must follow the order of kTopQueryCounters. The first eight are counts
    // and go back to integers; the execution time and inc[9] stay doubles.
    lb_.RecordDbServerTopQueryEvent(
        Context::Background(), ts, metadata::AttributeDbSystemName::kPostgresql, row.stats.database, text,
        static_cast<int64_t>(inc[0]), static_cast<int64_t>(inc[1]), static_cast<int64_t>(inc[2]),
        static_cast<int64_t>(inc[3]), static_cast<int64_t>(inc[4]), static_cast<int64_t>(inc[5]),
        static_cast<int64_t>(inc[6]), static_cast<int64_t>(inc[7]), row.stats.query_id, row.stats.user_id, role,
        inc[kTotalExecTime], inc[9], plan);
    if (!plan.empty()) {
      lb_.RecordDbServerQueryPlanEvent(Context::Background(), ts, metadata::AttributeDbSystemName::kPostgresql,
                                       row.stats.query_id, row.stats.database, row.stats.user_id, role, plan);
    }
  }
  (void)(*client)->Close();
}

}  // namespace quarnel::postgresqlreceiver
