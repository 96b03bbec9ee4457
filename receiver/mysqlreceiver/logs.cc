// The logs side of the MySQL scraper record: top queries, query samples
// and the execution plans they share (scraper.h).
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "component/telemetry/propagation.h"
#include "component/telemetry/telemetry.h"
#include "internal/hash/digest.h"
#include "internal/hash/murmur3.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "tdata/tlog/logs.h"

namespace quarnel::mysqlreceiver {

namespace {

// The explicit cast is needed because the tick of system_clock depends on the standard library,
// and the timestamp counts nanoseconds.
tcommon::Timestamp UnixNanos(std::chrono::system_clock::time_point t) {
  return tcommon::Timestamp(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

// The plan settings: the plan's structure and the scalars of the keep keys
// kept, its conditions and statements obfuscated as SQL, every other value
// replaced.
const sqlobfuscate::PlanOptions& PlanOptions() {
  // Built on first use and shared by later calls, so the key lists are not rebuilt for each plan.
  static const sqlobfuscate::PlanOptions opts{
      .keep_keys = {"cost_info",
                    "ordering_operation",
                    "query_block",
                    "query_plan",
                    "query_type",
                    "select_id",
                    "table",
                    "used_columns",
                    "using_filesort",
                    "access_type",
                    "covering",
                    "estimated_rows",
                    "estimated_total_cost",
                    "filter_columns",
                    "index_access_type",
                    "index_name",
                    "inputs",
                    "json_schema_version",
                    "limit",
                    "limit_offset",
                    "per_chunk_limit",
                    "ranges",
                    "row_ids",
                    "schema_name",
                    "sort_fields",
                    "table_name"},
      .sql_keys = {"query", "condition", "operation", "attached_condition"},
      .sql = {.dialect = sqlobfuscate::Dialect::kMySQL},
      // query_block, table, inputs ... hold the conditions, whose literals
      // come from other sessions' statements: kept containers are walked.
      .walk_kept_containers = true,
  };
  return opts;
}

// Drawn once on the first call and then constant until the process ends, since the initialiser of
// a local static runs a single time even with several threads.
uint32_t ProcessKey() {
  static const uint32_t key = [] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }();
  return key;
}

}  // namespace

// Uses one 64-bit half of the hash, padded to 16 hex digits, so a value of 0xab prints as
// 00000000000000ab. The seed is ProcessKey, so equal texts match within one run but not across
// restarts; don't use it as a lasting identifier. DigestTextHash is the one that stays the same.
std::string StatementTextHash(std::string_view text) {
  return fmt::format("{:016x}", hash::Murmur3Hash128(text, ProcessKey()).h1);
}

// Both settings are brought into range here. A ttl of zero or less becomes 3650 days, in effect no
// expiry, which is about 3.2e17 ns and still fits the 64-bit count. A size below 1 becomes 1.
std::shared_ptr<PlanCache> NewPlanCache(int64_t size, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::hours(24 * 3650);
  return std::make_shared<PlanCache>(size < 1 ? 1 : static_cast<size_t>(size), ttl);
}

// Unseeded, so a given text has the same hash in every process. PlanCacheID relies on this when
// the result leaves the receiver as a plan hash.
std::string DigestTextHash(std::string_view text) { return hash::CryptoDigestHex(hash::CryptoDigest::kSha256, text); }

// Extract reports no error for a malformed header and just returns a context without a valid span,
// so the span context has to be checked afterwards.
Result<Context> ContextWithTraceparent(const std::string& traceparent) {
  telemetry::MapCarrier carrier{{"traceparent", traceparent}};
  Context ctx = telemetry::TraceContextPropagator()->Extract(Context::Background(), carrier);
  const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(ctx);
  if (sc == nullptr || !sc->IsValid()) return Error::New("no valid span context extracted from traceparent");
  return ctx;
}

// Used when plans are sent as their own events, so the same plan isn't sent twice. Only records
// named event_name lose the attribute; the query plan events in the same batch keep theirs, and
// the plan hash stays as the link between the two.
void RemoveInlineQueryPlan(tlog::Logs& logs, std::string_view event_name) {
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ScopeLogsSlice scopes = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < scopes.Len(); ++j) {
      tlog::LogRecordSlice recs = scopes.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        if (recs.At(k).EventName() == event_name) recs.At(k).Attributes().Remove("mysql.query_plan");
      }
    }
  }
}

// On failure the result is empty and never the raw text. Callers still record their event, just
// without the statement.
std::string MySQLScraper::ObfuscateSQLString(std::string_view text) const {
  Result<std::string> out = sqlobfuscate::Obfuscate(text, {.dialect = sqlobfuscate::Dialect::kMySQL});
  if (out.ok()) return std::move(*out);
  // The text holds other sessions' literals: it never reaches the log.
  logger_.Error("Failed to obfuscate query", {{"query_length", Plain(static_cast<int64_t>(text.size()))},
                                              {"query_hash", StatementTextHash(text)},
                                              ErrorField(out.error())});
  return {};
}

// This id serves as part of the cache key and as the plan hash in the events, so both scrapes must
// derive it the same way. Servers without the sample text column get a hash of the digest text
// instead of their own digest.
std::string MySQLScraper::PlanCacheID(const std::string& digest, const std::string& digest_text) const {
  if (detected_version_.SupportsQuerySampleText()) return digest;
  return DigestTextHash(digest_text);
}

std::string MySQLScraper::RetrieveQueryPlan(const Context& ctx, const std::string& digest_text,
                                            const std::string& statement_text, const std::string& schema,
                                            const std::string& digest, const std::string& id) {
  const std::string key = schema + "-" + id;
  // An empty cached string is a hit as well, since the optional tells it apart from a missing
  // entry.
  if (std::optional<std::string> cached = plans_->Get(key)) return std::move(*cached);
  std::string plan = client_->ExplainQuery(ctx, digest_text, statement_text, schema, digest, logger_);
  if (plan.empty()) {
    logger_.Debug("query plan not available", {{"digest", digest}, {"digest_text", digest_text}});
  } else {
    Result<std::string> obfuscated = sqlobfuscate::ObfuscatePlan(plan, PlanOptions());
    if (obfuscated.ok()) {
      plan = std::move(*obfuscated);
    } else {
      logger_.Error("Failed to obfuscate query plan", {ErrorField(obfuscated.error())});
      // Without this the raw plan would be cached and sent.
      plan.clear();
    }
  }
  // Empty results are stored too. Otherwise a statement that can't be explained would be tried
  // again on every scrape; now it waits until its entry leaves the cache.
  plans_->Add(key, plan);
  return plan;
}

// Shared last step of both scrapes. It returns whatever was recorded along with the combined
// errors, so a partial failure doesn't lose the rest.
scraper::Scraped<tlog::Logs> MySQLScraper::EmitLogs(scrapererror::ScrapeErrors& errs,
                                                    std::string_view inline_plan_event) {
  metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
  SetResourceAttributes(rb);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  tlog::Logs out = lb_.Emit({metadata::WithLogsResource(*res)});
  // Has to follow Emit, because the attribute is taken out of the finished records.
  if (config_.logs_builder.events.db_server_query_plan.enabled) RemoveInlineQueryPlan(out, inline_plan_event);
  return {out, errs.Combine()};
}

// The controller may call this more often than top queries are due; a call that comes too early
// returns logs without new events and no error.
scraper::Scraped<tlog::Logs> MySQLScraper::ScrapeTopQuery(const Context& ctx,
                                                          std::chrono::system_clock::time_point now) {
  if (client_ == nullptr) return {tlog::NewLogs(), Error::New("failed to connect to MySQL client")};
  scrapererror::ScrapeErrors errs;
  // Rounding up makes up for timer jitter. With an interval of 60 s, a call after 59.2 s counts as
  // 60 and runs; one after 58.9 s counts as 59 and is skipped.
  const double elapsed = std::ceil(std::chrono::duration<double>(now - last_execution_).count());
  const auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(config_.top_query_collection.collection_interval).count();
  if (static_cast<double>(interval) > elapsed) {
    logger_.Debug("Skipping top queries scrape, not enough time has passed since last execution");
  } else if (ScrapeTopQueries(ctx, UnixNanos(now), errs)) {
    // Moved forward only on success, so a failed fetch is tried again on the next call instead of
    // after a full interval.
    last_execution_ = now;
  }
  return EmitLogs(errs, "db.server.top_query");
}

// Reports the statements that used the most time since the previous run. The server's counters are
// running totals, so work is measured as the difference from the cached value. Returns false only
// when the fetch itself fails.
bool MySQLScraper::ScrapeTopQueries(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs) {
  const TopQueryCollection& tq = config_.top_query_collection;
  Result<std::vector<TopQuery>> rows = client_->GetTopQueries(ctx, tq.max_query_sample_count, tq.lookback_time,
                                                              detected_version_.SupportsQuerySampleText());
  if (!rows.ok()) {
    logger_.Error("Failed to fetch top queries", {ErrorField(rows.error())});
    errs.AddPartial(1, rows.error());
    return false;
  }
  std::vector<int64_t> deltas;
  deltas.reserve(rows->size());
  for (const TopQuery& q : *rows) {
    // Runs for every fetched row, not just the reported ones, so that the next run has a value to
    // compare with.
    CounterCache::Diff d = counters_.CacheAndDiff(q.schema_name, q.digest, "sum_timer_wait", q.sum_timer_wait_ps);
    // A first sighting has no earlier value and a falling counter means the totals were reset;
    // both count as 0. Totals of 5e12 and then 8e12 ps give 3e12, while 8e12 and then 1e12 give 0.
    deltas.push_back(d.seen && d.delta > 0 ? d.delta : 0);
  }
  const bool plan_events = config_.logs_builder.events.db_server_query_plan.enabled;
  for (std::pair<TopQuery, int64_t>& picked : SortTopQueries(std::move(*rows), deltas, tq.top_query_count)) {
    const TopQuery& q = picked.first;
    const int64_t delta = picked.second;
    // Relies on SortTopQueries putting the largest deltas first: after the first 0 no later row
    // has any time to report. On the first run all deltas are 0 and nothing is recorded.
    if (delta == 0) break;
    // A column without a cached value gives 0, so a lifetime total isn't presented as one
    // interval's work.
    auto since = [&](std::string_view column, int64_t v) {
      CounterCache::Diff d = counters_.CacheAndDiff(q.schema_name, q.digest, column, v);
      return d.seen ? d.delta : 0;
    };
    const int64_t count = since("count_star", q.count_star);
    const int64_t examined = since("sum_rows_examined", q.sum_rows_examined);
    const int64_t sent = since("sum_rows_sent", q.sum_rows_sent);
    const std::string text = ObfuscateSQLString(q.digest_text);
    const std::string id = PlanCacheID(q.digest, q.digest_text);
    std::string plan;
    // Explaining needs a real statement, which the digest text with its placeholders is not, so
    // rows without a sample text go out without a plan.
    if (!q.digest.empty() && !q.query_sample_text.empty()) {
      plan = RetrieveQueryPlan(ctx, q.digest_text, q.query_sample_text, q.schema_name, q.digest, id);
    }
    // Set only along with a plan, so a hash in an event always refers to a plan that was obtained.
    const std::string plan_hash = plan.empty() ? std::string() : id;
    // The timer counts picoseconds and the event takes seconds: 2.5e12 becomes 2.5.
    lb_.RecordDbServerTopQueryEvent(Context::Background(), ts, metadata::AttributeDbSystemName::kMysql, q.schema_name,
                                    text, plan, plan_hash, q.digest, count, static_cast<double>(delta) / 1e12, examined,
                                    sent);
    if (plan_events && !plan.empty()) {
      lb_.RecordDbServerQueryPlanEvent(Context::Background(), ts, metadata::AttributeDbSystemName::kMysql, id,
                                       q.schema_name, metadata::AttributeMysqlQueryPlanSource::kDbServerTopQuery, plan);
    }
  }
  return true;
}

// Unlike the top queries this has no interval of its own and runs on every call, since it reports
// what is running now rather than differences.
scraper::Scraped<tlog::Logs> MySQLScraper::ScrapeQuerySamples(const Context& ctx) {
  if (client_ == nullptr) return {tlog::NewLogs(), Error::New("failed to connect to MySQL client")};
  scrapererror::ScrapeErrors errs;
  RecordQuerySamples(ctx, UnixNanos(std::chrono::system_clock::now()), errs);
  return EmitLogs(errs, "db.server.query_sample");
}

// Records one event per running statement. A failed fetch is added to errs as a partial error and
// leaves the batch without samples.
void MySQLScraper::RecordQuerySamples(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs) {
  Result<std::vector<QuerySample>> samples = client_->GetQuerySamples(
      ctx, config_.query_sample_collection.max_rows_per_query, detected_version_.SupportsProcesslist());
  if (!samples.ok()) {
    logger_.Error("Failed to fetch query samples", {ErrorField(samples.error())});
    errs.AddPartial(1, samples.error());
    return;
  }
  const bool plan_events = config_.logs_builder.events.db_server_query_plan.enabled;
  // Lives for this one scrape, so a plan still in use is sent again by the next.
  std::set<std::string> plans_sent;
  int64_t dropped = 0;
  for (const QuerySample& s : *samples) {
    // Without a digest text there is no statement to show. Such rows are counted and reported in
    // one warning at the end instead of one each.
    if (s.digest_text.empty()) {
      ++dropped;
      continue;
    }
    const std::string text = ObfuscateSQLString(s.digest_text);
    // The sample carries the trace context its session supplied, which ties it to the calling
    // application's span. A bad traceparent costs only that link: the sample is still recorded,
    // with the empty background context.
    Context traced = Context::Background();
    if (!s.traceparent.empty()) {
      Result<Context> c = ContextWithTraceparent(s.traceparent);
      if (c.ok()) {
        traced = std::move(*c);
      } else {
        logger_.Warn("Invalid traceparent; omitting trace context",
                     {{"presented-traceparent", s.traceparent}, {"db.query.digest", s.digest}, ErrorField(c.error())});
      }
    }
    const std::string id = PlanCacheID(s.digest, s.digest_text);
    std::string plan;
    if (!s.digest.empty()) plan = RetrieveQueryPlan(ctx, s.digest_text, s.sql_text, s.db, s.digest, id);
    const std::string plan_hash = plan.empty() ? std::string() : id;
    const auto port = static_cast<int64_t>(s.port);
    lb_.RecordDbServerQuerySampleEvent(traced, ts, metadata::AttributeDbSystemName::kMysql, s.thread_id, s.user, s.db,
                                       s.command, s.state, text, s.digest, plan, plan_hash, s.event_id, s.wait_type,
                                       s.session_status, s.session_id, s.statement_timer_wait, s.wait_time, s.host,
                                       port, s.host, port);
    // Several sessions may run the same statement. Three of them in one schema give three samples
    // with the same plan hash but a single plan event, since insert succeeds only the first time.
    if (plan_events && !plan.empty() && plans_sent.insert(s.db + "-" + plan_hash).second) {
      // Uses the background context because the plan may belong to several samples with different
      // traces.
      lb_.RecordDbServerQueryPlanEvent(Context::Background(), ts, metadata::AttributeDbSystemName::kMysql, plan_hash,
                                       s.db, metadata::AttributeMysqlQueryPlanSource::kDbServerQuerySample, plan);
    }
  }
  if (dropped > 0) logger_.Warn("dropped query samples due to missing digest_text", {{"count", Plain(dropped)}});
}

}  // namespace quarnel::mysqlreceiver
