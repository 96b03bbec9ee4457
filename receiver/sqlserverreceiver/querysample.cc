// The query samples: one db.server.query_sample event per request running
// at the scrape, and per idle session that blocks one of them.
#include <set>

#include "component/telemetry/propagation.h"
#include "receiver/sqlserverreceiver/queries.h"
#include "receiver/sqlserverreceiver/scraper.h"
#include "receiver/sqlserverreceiver/topquery.h"

namespace quarnel::sqlserverreceiver {

namespace {

// Returns a view into s, not a copy, so it lives no longer than the text behind s. For "  ab " b
// is 2 and the last kept index is 3, which gives a length of 2. Text made only of white space
// yields an empty view, and past that check the second search is sure to find a character.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Has to equal the command that IdleBlockersQuery puts in its rows. RecordDatabaseSampleQuery
// knows an idle blocker by this value alone, and without a match such a row would be dropped for
// having no statement.
constexpr std::string_view kIdleBlocker = "IDLE_BLOCKER";

}  // namespace

// Appends to rows the sessions that block a listed request but have no row of their own. With
// sessions 51 and 52, where 51 waits on 60 and 52 waits on 51, only 60 is looked up, since 51
// already has a row. A failure here is logged and not returned, so the request rows are still
// reported.
void SqlServerScraper::AddIdleBlockers(const Context& ctx, std::vector<Row>& rows,
                                       const std::vector<sqldb::Arg>& args) {
  std::set<int64_t> sessions, blockers;
  for (const Row& row : rows) {
    if (Result<int64_t> id = RetrieveInt(row, "session_id"); id.ok()) sessions.insert(*id);
    // Zero means that nothing blocks the request, and SQL Server uses negative ids for blockers
    // that are not ordinary sessions, so neither can be looked up.
    if (Result<int64_t> b = RetrieveInt(row, "blocking_session_id"); b.ok() && *b > 0) blockers.insert(*b);
  }
  std::set<int64_t> idle;
  for (int64_t b : blockers) {
    if (!sessions.contains(b)) idle.insert(b);
  }
  if (idle.empty() || !started_) return;
  // The ids are part of the statement's text, so a client is made for this one text instead of
  // reusing client_. The args still apply, because both statements take the parameter "top".
  std::shared_ptr<sqlquery::DbClient> client = client_provider_(db_, IdleBlockersQuery(idle));
  sqlquery::QueryResult res = client->QueryRows(ctx, args);
  if (res.err) {
    logger_.Warn("problems encountered getting idle blocker log rows", {ErrorField(res.err)});
    // A null column warning leaves the rows usable; any other error ends the lookup with rows
    // unchanged.
    if (!Is(res.err, sqlquery::NullColumnWarning())) return;
  }
  for (Row& row : res.rows) {
    Result<int64_t> id = RetrieveInt(row, "session_id");
    if (!id.ok()) {
      logger_.Debug(
          "failed to parse idle blocker session id",
          {{"column", "session_id"}, {"value", std::string(Column(row, "session_id"))}, ErrorField(id.error())});
      continue;
    }
    // Keeps only sessions that were asked for. The id is parsed before the row is moved from, as
    // the row must not be read afterwards.
    if (idle.contains(*id)) rows.push_back(std::move(row));
  }
}

// Runs the sample statement, adds the idle blockers and records one event per remaining row into
// lb_. The returned error may come with events already recorded: a failed query ends the call
// early, while a number that fails to parse is only collected.
std::pair<tdata::Owned<tcommon::Resource>, Error> SqlServerScraper::RecordDatabaseSampleQuery(const Context& ctx) {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  const std::vector<sqldb::Arg> args{
      sqldb::Named("top", static_cast<int64_t>(config_.query_sample_collection.max_rows_per_query))};
  sqlquery::QueryResult res = client_->QueryRows(ctx, args);
  if (res.err) {
    if (!Is(res.err, sqlquery::NullColumnWarning())) {
      return {std::move(resource), Errorf("sqlServerScraperHelper failed getting log rows: {}", res.err)};
    }
    logger_.Warn("problems encountered getting log rows", {ErrorField(res.err)});
  }
  std::vector<Row>& rows = res.rows;
  // Must come before the loop below, since it can grow the vector that the loop iterates over.
  AddIdleBlockers(ctx, rows, args);

  // Read once, so all events of a scrape carry the same time.
  const tcommon::Timestamp ts(static_cast<uint64_t>(now_().wall));
  std::vector<Error> errs;
  // A column read as a number: a failure is logged and collected, and the
  // value the reading gave is used all the same.
  auto value = [&](const Row& row, std::string_view column, auto reader) {
    auto r = reader(row, column);
    if (!r.ok()) {
      logger_.Error(fmt::format("sqlServerScraperHelper failed parsing {}. original value: {}, err: {}", column,
                                Column(row, column), r.error().Message()));
      errs.push_back(r.error());
      // A zero of the reader's own type, int64_t or double, so both returns of the lambda agree.
      // The event still goes out, with 0 in that field.
      return std::remove_cvref_t<decltype(*r)>{};
    }
    return *r;
  };
  auto integer = [&](const Row& row, std::string_view column) { return value(row, column, RetrieveInt); };
  // Milliseconds as seconds.
  auto seconds = [&](const Row& row, std::string_view column) {
    // For example 1500 becomes 1.5; dividing by a double keeps the fraction.
    return static_cast<double>(integer(row, column)) / 1000.0;
  };
  const std::shared_ptr<telemetry::TextMapPropagator> propagator = telemetry::TraceContextPropagator();
  bool resource_built = false;
  for (const Row& row : rows) {
    const bool idle_blocker = Column(row, "command") == kIdleBlocker;
    const std::string query_hash = HexBytes(Column(row, "query_hash"));
    const std::string plan_hash = HexBytes(Column(row, "query_plan_hash"));
    const std::string_view statement = Column(row, "statement_text");
    const std::string_view trimmed = TrimSpace(statement);
    // An idle blocker is exempt because it runs no request, so an empty statement is normal for
    // it.
    if (!idle_blocker && (trimmed.empty() || trimmed.starts_with("--"))) {
      // Not the text itself: a comment may hold anything.
      logger_.Debug("skipping empty or comment-only SQL statement", {{"length", std::to_string(statement.size())}});
      continue;
    }
    const int64_t client_port = integer(row, "client_port");
    const std::string_view db_name = Column(row, "db_name");
    std::string text;
    if (Result<std::string> clean = ObfuscateSQLString(statement); clean.ok()) {
      text = std::move(*clean);
    } else {
      // The text holds literals (passwords too): only its length and hash.
      logger_.With(FailedTextFields(statement, clean.error()))
          .Error("failed to obfuscate SQL statement, skipping event");
    }
    if (text.empty() && !idle_blocker) continue;

    const int64_t peer_port = integer(row, "client_port");
    const int64_t blocking_session_id = integer(row, "blocking_session_id");
    const double cpu_time = seconds(row, "cpu_time");
    const int64_t deadlock_priority = integer(row, "deadlock_priority");
    const double estimated_completion_time = seconds(row, "estimated_completion_time");
    const double lock_timeout = seconds(row, "lock_timeout");
    const int64_t logical_reads = integer(row, "logical_reads");
    const int64_t open_transaction_count = integer(row, "open_transaction_count");
    const double percent_complete = value(row, "percent_complete", RetrieveFloat);
    const int64_t reads = integer(row, "reads");
    const int64_t row_count = integer(row, "row_count");
    const int64_t session_id = integer(row, "session_id");
    const double session_duration = static_cast<double>(integer(row, "session_duration"));
    const double total_elapsed_time = seconds(row, "total_elapsed_time");
    const int64_t transaction_id = integer(row, "transaction_id");
    const int64_t transaction_isolation_level = integer(row, "transaction_isolation_level");
    const double wait_time = seconds(row, "wait_time");
    const int64_t writes = integer(row, "writes");
    const auto [wait_resource_type, wait_resource_id] = ParseWaitResource(Column(row, "wait_resource"));

    // A context_info holding a W3C trace parent ties the event to that span.
    const std::string_view context_info = Column(row, "context_info");
    const telemetry::MapCarrier carrier{{"traceparent", std::string(context_info)}};
    // Extraction starts from Background rather than ctx, so a span of the scrape itself cannot be
    // taken for the one that the session names.
    const Context traced = propagator->Extract(Context::Background(), carrier);
    const telemetry::SpanContext* span = telemetry::SpanContextFromContext(traced);
    const bool has_span = span != nullptr && span->IsValid();
    // The raw bytes are reported as hex only when they gave no valid span; otherwise the event's
    // context already carries that information.
    const std::string context_text = has_span ? std::string() : HexBytes(context_info);

    const std::string_view client_address = Column(row, "client_address");
    const std::string_view host_name = Column(row, "host_name");
    const std::string_view procedure_id = Column(row, "procedure_id");
    const std::string_view procedure_name = Column(row, "procedure_name");
    if (procedure_id != "0" && logger_.Enabled(Level::Debug)) {
      logger_.Debug("Stored proc data", {{"id", std::string(procedure_id)}, {"name", std::string(procedure_name)}});
    }
    // The call is positional and many neighbouring arguments share a type, so a swapped pair would
    // still compile; check the order against the callee when editing. An empty host name falls
    // back to the client address.
    lb_.RecordDbServerQuerySampleEvent(
        has_span ? traced : Context::Background(), ts, host_name.empty() ? client_address : host_name, client_port,
        db_name, text, "microsoft.sql_server", client_address, peer_port, blocking_session_id,
        Column(row, "blocking_start_time"), Column(row, "client_app_name"), context_text, Column(row, "command"),
        cpu_time, deadlock_priority, estimated_completion_time, lock_timeout, logical_reads, open_transaction_count,
        percent_complete, query_hash, plan_hash, Column(row, "query_start"), reads, Column(row, "request_status"),
        wait_resource_id, wait_resource_type, row_count, session_duration, Column(row, "session_start_time"),
        session_id, Column(row, "session_status"), total_elapsed_time, transaction_id, transaction_isolation_level,
        Column(row, "wait_resource"), wait_time, Column(row, "wait_type"), writes, Column(row, "username"),
        procedure_id, procedure_name);
    // The resource comes from the first row that produced an event, not from skipped ones. If no
    // row did, the new resource made at the top is returned as it is.
    if (!resource_built) {
      resource_built = true;
      metadata::ResourceBuilder rb = lb_.NewResourceBuilder();
      SetupResourceBuilder(rb, row);
      resource = rb.Emit();
    }
  }
  return {std::move(resource), Join(errs)};
}

// The optional attributes of the samples are left out when they hold
// nothing: the blocking start without a blocker, the wait resource's parts
// when it had none of the known forms.
void SanitizeQuerySampleOptionalAttributes(tlog::Logs& logs) {
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto recs = sls.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        // Events of other kinds in the same logs are left untouched.
        if (recs.At(k).EventName() != "db.server.query_sample") continue;
        tcommon::Map attrs = recs.At(k).Attributes();
        // True only for an attribute that is present, holds a string and is not empty.
        auto text = [&attrs](std::string_view key) {
          auto [v, ok] = attrs.Get(key);
          return ok && v.Type() == tcommon::ValueType::Str && !v.Str().empty();
        };
        auto [blocker, has_blocker] = attrs.Get("sqlserver.blocking_session_id");
        // Same rule as in AddIdleBlockers: only an id of 1 or more counts as a blocker.
        const bool blocked = has_blocker && blocker.Type() == tcommon::ValueType::Int && blocker.Int() >= 1;
        // The start time needs both a blocker and a value: id 0 with a time drops it, and so does
        // id 60 with an empty time. The blocker's id itself stays in either case.
        if (!blocked || !text("sqlserver.blocking.start_time")) (void)attrs.Remove("sqlserver.blocking.start_time");
        if (!text("sqlserver.wait.resource.type")) (void)attrs.Remove("sqlserver.wait.resource.type");
        if (!text("sqlserver.wait.resource.id")) (void)attrs.Remove("sqlserver.wait.resource.id");
      }
    }
  }
}

}  // namespace quarnel::sqlserverreceiver
