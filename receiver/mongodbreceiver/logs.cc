// The query events of the scraper: samples of running operations, the
// slowest operations of each interval and their explain plans.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>

#include "cfgmap/codec.h"
#include "receiver/mongodbreceiver/ejson.h"
#include "receiver/mongodbreceiver/queries.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "receiver/mongodbreceiver/stats.h"

namespace quarnel::mongodbreceiver {

namespace {

using metadata::AttributeDbSystemName;
using metadata::AttributeMongodbOperationState;
using tcommon::Timestamp;

// Databases that ScrapeTopQueryLogs skips, so neither their profiler nor their slow-query log
// lines are used. The match is on the whole name and is case-sensitive.
constexpr std::array<std::string_view, 3> kSystemDatabases = {"admin", "local", "config"};

// Names that RetrieveQueryPlan looks for among the top-level keys of a command, in the spelling of
// the command itself: getMore here, but getmore in the operation types below.
constexpr std::array<std::string_view, 21> kUnexplainableCommands = {
    "buildInfo", "collStats", "createIndexes",    "dbStats",      "delete",          "explain",       "getLog",
    "getMore",   "insert",    "isMaster",         "hello",        "listCollections", "listDatabases", "listIndexes",
    "ping",      "profile",   "replSetGetStatus", "serverStatus", "shardCollection", "top",           "update"};
// Operation types for which no explain is tried, whatever the command holds. The empty string
// covers an entry that has no operation type.
constexpr std::array<std::string_view, 7> kUnexplainableOperations = {"insert",      "update", "remove", "getmore",
                                                                      "killcursors", "none",   ""};

bool In(std::string_view key, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// Lookups of one field of an operation document; empty when missing or of
// another type.
struct Fields {
  // Held by reference: the document must outlive the Fields and the pointers that At and Doc hand
  // out.
  const Document& d;
  // A null value counts as missing, so the getters below need a single check for both.
  const Value* At(std::string_view k) const {
    const Value* v = d.Find(k);
    return v != nullptr && !v->IsNull() ? v : nullptr;
  }
  std::string Text(std::string_view k) const {
    const Value* v = At(k);
    return v != nullptr && v->AsText() != nullptr ? *v->AsText() : std::string();
  }
  // True only for a boolean true: a number 1 reads as false, and so does a missing field.
  bool Flag(std::string_view k) const {
    const Value* v = At(k);
    const bool* b = v != nullptr ? std::get_if<bool>(&v->v) : nullptr;
    return b != nullptr && *b;
  }
  // Zero also stands for a missing, null or unreadable value, so an event can't tell a count of 0
  // from an absent one.
  int64_t Int(std::string_view k) const {
    const Value* v = At(k);
    if (v == nullptr) return 0;
    Result<int64_t> n = ParseInt(*v);
    return n.ok() ? *n : 0;
  }
  // For ids that may arrive as numbers or as text: an opid of 101 becomes "101". Empty when the
  // field is missing.
  std::string Formatted(std::string_view k) const {
    const Value* v = At(k);
    return v != nullptr ? FormattedValue(*v) : std::string();
  }
  // A document without field order is treated as absent: MongoDB takes a command's name from its
  // first field, so the order matters when the command is read or sent again.
  const Document* Doc(std::string_view k) const {
    const Value* v = At(k);
    const Document* doc = v != nullptr ? v->AsDocument() : nullptr;
    return doc != nullptr && doc->ordered ? doc : nullptr;
  }
};

// Milliseconds since the Unix epoch, the same unit as DateTime, so the result can take the place
// of the server's localTime.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns null when caching is off, and RetrieveQueryPlan tests for that before it uses the cache.
// The size is checked before the cast to size_t, which would turn a negative number into a huge
// one.
std::shared_ptr<PlanCache> BuildPlanCache(const Config& cfg, const Logger& logger) {
  const TopQueryCollection& t = cfg.top_query_collection;
  if (t.query_plan_cache_size < 1) {
    logger.Debug("Query plan caching disabled, not building plan cache",
                 {{"query_plan_cache_size", int64_t{t.query_plan_cache_size}}});
    return nullptr;
  }
  logger.Debug("Building query plan cache", {{"query_plan_cache_size", int64_t{t.query_plan_cache_size}},
                                             {"query_plan_cache_ttl", cfgmap::FormatDuration(t.query_plan_cache_ttl)}});
  return std::make_shared<PlanCache>(static_cast<size_t>(t.query_plan_cache_size),
                                     std::chrono::nanoseconds(t.query_plan_cache_ttl));
}

// Takes one timestamp for the whole pass, so samples from different servers carry the same time. A
// server that fails is logged and left out; the scrape itself returns no error, and the other
// servers still deliver their samples.
scraper::Scraped<tlog::Logs> MongodbScraper::ScrapeLogs(const Context& ctx) {
  const Timestamp ts = Timestamp::FromTime(std::chrono::system_clock::now());
  if (client_ != nullptr) ScrapeLogsFromClient(ctx, *client_, ts);
  for (const std::shared_ptr<Client>& c : secondary_clients_) ScrapeLogsFromClient(ctx, *c, ts);
  return {lb_.Emit(), {}};
}

// Reads the address and the operations before it records anything, so an early return leaves
// nothing of this server in the builder lb_ that the clients share.
void MongodbScraper::ScrapeLogsFromClient(const Context& ctx, Client& client, Timestamp ts) {
  Result<Document> status = client.ServerStatus(ctx, "admin");
  if (!status.ok()) {
    logger_.Debug("Failed to get server status for logs", {ErrorField(status.error())});
    return;
  }
  Result<std::pair<std::string, int64_t>> hp = ResolveServerAddress(*status);
  if (!hp.ok()) {
    logger_.Debug("Failed to extract server address and port for logs", {ErrorField(hp.error())});
    return;
  }
  Result<std::vector<Document>> ops = client.CurrentOp(ctx);
  if (!ops.ok()) {
    logger_.Error("Failed to get current operations", {ErrorField(ops.error())});
    return;
  }
  // Recording comes first, then the emit that puts these records under this server's address. Both
  // must be done before the next client records, or operations of two servers would share one
  // resource.
  ProcessCurrentOp(ctx, *ops, ts);
  metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
  SetResourceAttributes(rb, hp->first, hp->second);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  lb_.EmitForResource({metadata::WithLogsResource(*res)});
}

// Turns each usable operation into one event. The limit counts recorded events, not operations
// looked at, and applies to each server on its own. With a limit of 2 and the operations recorded,
// empty, idle, waiting and active, the first and the fourth become events and the fifth is never
// reached.
void MongodbScraper::ProcessCurrentOp(const Context& ctx, const std::vector<Document>& ops, Timestamp ts) {
  const uint64_t limit = config_.query_sample_collection.max_rows_per_query;
  uint64_t recorded = 0;
  for (const Document& op : ops) {
    if (recorded >= limit) break;
    const Fields f{op};
    // The document holds the operation's command with its literals: only
    // what names the operation is logged.
    if (!ShouldIncludeOperation(op)) {
      logger_.Debug("Skipping operation with empty command", {{"opid", f.Formatted("opid")}, {"ns", f.Text("ns")}});
      continue;
    }
    // Text of the latch document, empty when there is nothing to report. It decides the state
    // below, adds a wait type and is itself logged as the wait details.
    const std::string latch = JSONValueOf(op, "waitingForLatch");
    const bool lock = f.Flag("waitingForLock");
    const bool flow = f.Flag("waitingForFlowControl");
    AttributeMongodbOperationState state;
    // Waiting is tested before active, so an operation that is active and also waits for a lock is
    // reported as waiting. One that is neither is skipped without using up the limit.
    if (lock || flow || !latch.empty()) {
      state = AttributeMongodbOperationState::kWaiting;
    } else if (f.Flag("active")) {
      state = AttributeMongodbOperationState::kActive;
    } else {
      logger_.Debug("Skipping operation without supported state",
                    {{"opid", f.Formatted("opid")}, {"ns", f.Text("ns")}});
      continue;
    }
    // The dereference relies on ShouldIncludeOperation above having turned away operations without
    // a usable command document.
    const Document& command = *f.Doc("command");
    const std::string op_type = f.Text("op");
    const CommandMetadata meta = ExtractCommandMetadata(command, op_type);
    // Stripping removes whole fields and masking then replaces the literals that are left: a find
    // with a filter on card, a comment and an lsid becomes
    // {"find":"orders","filter":{"card":"?"},"$db":"shop"}.
    const std::string query_text = ObfuscateCommand(StripCommand(command, kStrippedCommandKeys));
    const auto [client_host, client_port] = ClientAddressAndPort(f.Text("client"));
    const std::string ns = f.Text("ns");

    // Used when the operation has no cursor, so the lookups further down give false, 0 or empty
    // text without a null check each. It is static because Fields keeps a reference to it.
    static const Document kNoCursor;
    const Document* cursor_doc = f.Doc("cursor");
    const Fields cursor{cursor_doc != nullptr ? *cursor_doc : kNoCursor};
    std::string originating;
    if (const Document* oc = cursor.Doc("originatingCommand"); oc != nullptr && !oc->fields.empty()) {
      originating = ObfuscateCommand(StripCommand(*oc, kStrippedCommandKeys));
    }
    std::string lsid;
    if (const Value* l = f.At("lsid")) {
      if (const Document* ld = l->AsDocument()) {
        if (const Value* id = ld->Find("id"); id != nullptr && !id->IsNull()) lsid = FormatLsidID(*id);
      }
    }
    // The causes are tested one by one, since an operation can report several at once. The list
    // stays empty for an active operation.
    Plain::List waits;
    if (lock) waits.emplace_back("lock");
    if (flow) waits.emplace_back("flow_control");
    if (!latch.empty()) waits.emplace_back("latch");

    // The arguments go by position, with several strings, flags and counts side by side, so a
    // swapped pair of the same type would still compile. The running time is turned from
    // microseconds into seconds: 1500000 becomes 1.5.
    lb_.RecordDbServerQuerySampleEvent(
        ctx, ts, client_host, client_port, AttributeDbSystemName::kMongodb, GetDBFromNamespace(ns),
        GetCollectionFromNamespace(ns), meta.operation, query_text, meta.truncated, ExtractEffectiveUserName(op),
        f.Text("appName"), cursor.Flag("awaitData"), cursor.Formatted("cursorId"), cursor.Flag("noCursorTimeout"),
        originating, cursor.Int("nBatchesReturned"), cursor.Int("nDocsReturned"), cursor.Flag("tailable"), lsid,
        f.Formatted("opid"), f.Text("planSummary"), f.Text("queryFramework"), state, op_type, meta.comments,
        static_cast<double>(f.Int("microsecs_running")) / 1e6, f.Int("prepareReadConflicts"), f.Int("writeConflicts"),
        f.Int("numYields"), waits, latch);
    ++recorded;
  }
  logger_.Debug("Processed MongoDB current operations", {{"total_operations", static_cast<int64_t>(ops.size())}});
}

// Collects slow operations from client_ alone, not from the secondaries. Each database is read
// through its profiler where that is on; the rest share one reading of the global log. The entries
// are then ranked together and explained within one budget. Failures before the window is known
// are returned as errors, while failures of the profiler or the log are only logged.
scraper::Scraped<tlog::Logs> MongodbScraper::ScrapeTopQueryLogs(const Context& ctx) {
  const TopQueryCollection& tq = config_.top_query_collection;
  const std::chrono::nanoseconds interval = tq.collection_interval;
  // The steady clock measures the interval, so a change of the system time neither blocks nor
  // hastens a collection. The first call has no earlier time and goes ahead.
  if (interval.count() > 0 && last_top_query_execution_ &&
      std::chrono::steady_clock::now() - *last_top_query_execution_ < interval) {
    logger_.Debug("Skipping top_query collection, interval has not elapsed");
    return {tlog::NewLogs(), {}};
  }
  const Timestamp ts = Timestamp::FromTime(std::chrono::system_clock::now());
  if (client_ == nullptr) return {tlog::NewLogs(), Error::New("no client was initialized before calling scrape")};
  Result<Document> status = client_->ServerStatus(ctx, "admin");
  if (!status.ok()) {
    logger_.Debug("Failed to get server status for top_query logs", {ErrorField(status.error())});
    return {tlog::NewLogs(), Errorf("failed to get server status for top_query logs: {}", status.error())};
  }
  Result<std::pair<std::string, int64_t>> hp = ResolveServerAddress(*status);
  if (!hp.ok()) {
    logger_.Debug("Failed to extract server address and port for top_query logs", {ErrorField(hp.error())});
    return {tlog::NewLogs(), Errorf("failed to extract server address and port for top_query logs: {}", hp.error())};
  }
  // The window ends at the server's own clock where it is given, because the entries are stamped
  // by that server. The local clock is used only when localTime is missing or not a date.
  int64_t until = NowMillis();
  if (const Value* lt = status->Find("localTime")) {
    if (const auto* t = std::get_if<DateTime>(&lt->v)) until = t->millis;
  }
  Result<TextList> dbs = client_->ListDatabaseNames(ctx);
  if (!dbs.ok()) return {tlog::NewLogs(), Errorf("failed to list databases: {}", dbs.error())};
  // The window excludes its start and includes its end. The first one reaches back one interval:
  // with an end of 08:00:00 and 60 seconds it starts at 07:59:00. Later ones start at the previous
  // end.
  const int64_t after = last_scrape_time_
                            ? *last_scrape_time_
                            : until - std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  logger_.Debug("Collecting top query data with config",
                {{"max_query_sample_count", tq.max_query_sample_count},
                 {"max_explain_each_interval", tq.max_explain_each_interval},
                 {"top_query_count", tq.top_query_count},
                 {"collection_interval", cfgmap::FormatDuration(tq.collection_interval)}});
  std::vector<SlowQueryEntry> entries;
  std::vector<std::string> fallback;
  for (std::string_view name : *dbs) {
    const std::string db(name);
    if (In(db, kSystemDatabases)) continue;
    // Stays false when the profiler is off or can't be read, and the database then joins the
    // fallback list. A profiler that was read but had no slow entries sets it, so the log is not
    // searched for that database.
    bool used = false;
    Result<std::vector<SlowQueryEntry>> got = ScrapeTopQueryFromProfiler(ctx, db, after, tq.max_query_sample_count,
                                                                         until, used);
    if (!got.ok()) {
      logger_.Warn("profiler scrape failed, will attempt getLog fallback", {{"db", db}, ErrorField(got.error())});
    } else {
      std::move(got->begin(), got->end(), std::back_inserter(entries));
    }
    if (!used) fallback.push_back(db);
  }
  if (!fallback.empty()) {
    // One call for the whole list, so the sample limit is shared by these databases, whereas the
    // profiler applies it to each database.
    Result<std::vector<SlowQueryEntry>> got = ScrapeTopQueryFromGetLog(ctx, fallback, after, tq.max_query_sample_count,
                                                                       until);
    if (!got.ok()) {
      logger_.Warn("getLog fallback failed", {ErrorField(got.error())});
    } else {
      std::move(got->begin(), got->end(), std::back_inserter(entries));
    }
  }
  if (!entries.empty()) ProcessTopQueryEntries(ctx, std::move(entries), ts, tq.max_explain_each_interval);
  metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
  SetResourceAttributes(rb, hp->first, hp->second);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  lb_.EmitForResource({metadata::WithLogsResource(*res)});
  // Both times move only once the collection is through. After an early error return the next call
  // is not held back by the interval, and its window still starts at the old place.
  last_scrape_time_ = until;
  last_top_query_execution_ = std::chrono::steady_clock::now();
  return {lb_.Emit(), {}};
}

// The profile command with -1 reports the level without changing it. Servers may send the number
// in different types, so each is accepted; a missing or unusable value counts as 0, which means
// off.
Result<int64_t> MongodbScraper::GetProfilingLevel(const Context& ctx, const std::string& db) {
  Result<Document> reply = client_->RunCommand(ctx, db, Doc({{"profile", Value::Int32(-1)}}));
  if (!reply.ok()) return reply.error();
  const Value* was = reply->Find("was");
  if (was == nullptr) return int64_t{0};
  if (const auto* i = std::get_if<int32_t>(&was->v)) return int64_t{*i};
  if (const auto* i = std::get_if<int64_t>(&was->v)) return *i;
  // A double outside the range of int64_t must not be cast, as the result is undefined. The bound
  // of 1e18 lies well below the limit of about 9.2e18, and the first test rejects NaN and
  // infinity.
  if (const auto* d = std::get_if<double>(&was->v); d != nullptr && std::isfinite(*d) && std::fabs(*d) < 1e18) {
    return static_cast<int64_t>(*d);
  }
  return int64_t{0};
}

Result<std::vector<SlowQueryEntry>> MongodbScraper::ScrapeTopQueryFromProfiler(const Context& ctx,
                                                                               const std::string& db, int64_t after,
                                                                               int64_t limit, int64_t until,
                                                                               bool& used) {
  used = false;
  Result<int64_t> level = GetProfilingLevel(ctx, db);
  if (!level.ok()) return Errorf("failed to get profiling level: {}", level.error());
  if (*level == 0) {
    logger_.Debug("profiler disabled, will use getLog fallback", {{"db", db}});
    return std::vector<SlowQueryEntry>{};
  }
  Result<std::vector<SlowQueryEntry>> docs = client_->FindProfileDocs(ctx, db, after, limit, until);
  if (!docs.ok()) return Errorf("failed to fetch profile docs: {}", docs.error());
  // Entries without a command have nothing to show or explain. They go after the query has applied
  // its limit, so fewer than limit entries may remain.
  std::erase_if(*docs, [](const SlowQueryEntry& e) { return e.command.fields.empty(); });
  used = true;
  return docs;
}

Result<std::vector<SlowQueryEntry>> MongodbScraper::ScrapeTopQueryFromGetLog(const Context& ctx,
                                                                             const std::vector<std::string>& dbs,
                                                                             int64_t after, int64_t limit,
                                                                             int64_t until) {
  Result<std::vector<Value>> lines = client_->GetLog(ctx);
  if (!lines.ok()) return Errorf("getLog failed: {}", lines.error());
  std::vector<SlowQueryEntry> kept;
  // Walks from the newest line to the oldest, so the first entry at or before the start of the
  // window ends the search. A line that can't be parsed or is newer than the end is passed over
  // instead, as older lines may still fit.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    const std::string* text = it->AsText();
    if (text == nullptr) continue;
    SlowQueryEntry e;
    if (!ParseLogLine(*text, e)) continue;
    if (e.ts_millis <= after) break;
    if (e.ts_millis > until) continue;
    if (std::find(dbs.begin(), dbs.end(), GetDBFromNamespace(e.ns)) == dbs.end()) continue;
    kept.push_back(std::move(e));
  }
  TopN(kept, limit);
  return kept;
}

void MongodbScraper::ProcessTopQueryEntries(const Context& ctx, std::vector<SlowQueryEntry> entries, Timestamp ts,
                                            int64_t explain_budget) {
  // Cuts the list before the loop, so explains are spent on the entries that will be reported. The
  // budget parameter is a copy that the loop passes on by reference, so all entries here draw on
  // the same count.
  TopN(entries, config_.top_query_collection.top_query_count);
  for (const SlowQueryEntry& e : entries) {
    const CommandMetadata meta = ExtractCommandMetadata(e.command, e.op);
    const std::string query_text = ObfuscateCommand(StripCommand(e.command, kStrippedCommandKeys));
    // The signature is taken from the masked text, so queries that differ only in their literals
    // share one cached plan.
    const auto [plan, hash] = RetrieveQueryPlan(ctx, e, QuerySignature(query_text), explain_budget);
    std::string originating;
    if (!e.originating_command.fields.empty()) {
      originating = ObfuscateCommand(StripCommand(e.originating_command, kStrippedCommandKeys));
    }
    lb_.RecordDbServerTopQueryEvent(ctx, ts, GetCollectionFromNamespace(e.ns), GetDBFromNamespace(e.ns), meta.operation,
                                    query_text, AttributeDbSystemName::kMongodb, std::to_string(e.cursor_id),
                                    originating, hash, plan, meta.comments, static_cast<double>(e.cpu_nanos) / 1e9,
                                    e.docs_examined, e.nreturned, static_cast<double>(e.millis) / 1e3, e.keys_examined,
                                    e.plan_summary, e.response_length, e.op, meta.truncated);
  }
}

// Returns the masked plan and its hash, or two empty strings. The order of the checks matters: a
// cache hit costs no budget, an unexplainable command is remembered without asking the server, and
// only then is the budget tested.
std::pair<std::string, std::string> MongodbScraper::RetrieveQueryPlan(const Context& ctx, const SlowQueryEntry& e,
                                                                      std::string_view signature, int64_t& budget) {
  const std::string db = GetDBFromNamespace(e.ns);
  if (e.command.fields.empty() || db.empty()) return {};
  const std::string key = e.ns + "|" + std::string(signature);
  if (plan_cache_ != nullptr) {
    if (std::optional<std::string> hit = plan_cache_->Get(key)) {
      if (*hit == kUnexplainable) return {};
      // An entry holds the plan, a NUL and the hash, split here at the first NUL. Without one, the
      // whole entry is taken as the plan.
      const size_t nul = hit->find('\0');
      if (nul == std::string::npos) return {*hit, {}};
      return {hit->substr(0, nul), hit->substr(nul + 1)};
    }
  }
  auto unexplainable = [&] {
    if (plan_cache_ != nullptr) plan_cache_->Add(key, std::string(kUnexplainable));
  };
  Document body = StripCommand(e.command, kExplainStrippedKeys);
  bool explainable = !In(e.op, kUnexplainableOperations) && !body.fields.empty();
  // A findAndModify may carry a field named update, which is also a command name in the list, so
  // the key search would wrongly rule it out. Reading the first field is allowed here because
  // explainable already implies a body that isn't empty.
  if (explainable && body.fields.front().first != "findAndModify") {
    for (const auto& [k, unused] : body.fields) {
      if (In(k, kUnexplainableCommands)) {
        explainable = false;
        break;
      }
    }
  }
  if (!explainable) {
    unexplainable();
    return {};
  }
  // Nothing is cached in this case, so the query can still be explained in a later scrape.
  if (budget < 1) {
    logger_.Debug("explain budget exhausted for this scrape, skipping explain", {{"db", db}});
    return {};
  }
  // Paid before the call, so a failed explain uses up budget too.
  --budget;
  // The aggregate command requires a cursor field unless its own explain option is set. An empty
  // one is added if the logged command has none; an existing one is kept.
  if (body.Find("aggregate") != nullptr && body.Find("cursor") == nullptr) {
    body.fields.emplace_back("cursor", Value::Doc(Doc({})));
  }
  // The explain runs under the scrape's deadline and, without one, under
  // the client timeout: the server is told the same limit (maxTimeMS), so a
  // costly plan is given up on both sides.
  Context bounded = ctx;
  // Stays empty when no timeout is configured, hence the test before it is called.
  Context::CancelFunc cancel;
  if (const std::chrono::nanoseconds t = config_.timeout; t.count() > 0) {
    std::tie(bounded, cancel) = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(t));
  }
  Result<Document> reply = client_->RunCommand(
      bounded, db, Doc({{"explain", Value::Doc(std::move(body))}, {"verbosity", Value::Text("queryPlanner")}}));
  if (cancel) cancel();
  if (!reply.ok()) {
    logger_.Warn("Failed to run explain", {{"db", db}, ErrorField(reply.error())});
    // A failure is cached like an unexplainable command, so the same query isn't sent again while
    // the entry lasts.
    unexplainable();
    return {};
  }
  Document kept;
  kept.ordered = false;
  for (auto& [k, v] : reply->fields) {
    // These fields describe the server and the reply, not the plan. Values such as $clusterTime
    // change between calls and would give equal plans different hashes.
    if (k == "serverInfo" || k == "serverParameters" || k == "command" || k == "ok" || k == "$clusterTime" ||
        k == "operationTime") {
      continue;
    }
    kept.fields.emplace_back(k, v);
  }
  std::string plan = PlanJSON(ObfuscateExplainPlan(Value::Doc(std::move(kept))));
  std::string hash = QuerySignature(plan);
  // Must come before the return, which moves both strings away.
  if (plan_cache_ != nullptr) plan_cache_->Add(key, plan + '\0' + hash);
  return {std::move(plan), std::move(hash)};
}

}  // namespace quarnel::mongodbreceiver
