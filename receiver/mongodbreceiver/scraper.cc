/*
 * Polls a MongoDB server and turns its command replies into metric points held in one shared
 * builder, mb_. Start has to run before Scrape, since it creates the client; Scrape settles the
 * server version and hands over to CollectMetrics, which fetches names and status, records
 * server-wide and replica set figures, then walks the databases. The recording methods read
 * replies already fetched and note a missing field as a partial error, so one bad reading does not
 * cost the rest. Operation and checkpoint counts are kept from one scrape to the next to derive
 * rates, so the same object must serve successive scrapes. The functions at the end wrap such
 * objects in start, scrape and shutdown callbacks.
 */
#include "receiver/mongodbreceiver/scraper.h"

#include <array>
#include <chrono>
#include <utility>

#include "receiver/mongodbreceiver/identity.h"
#include "receiver/mongodbreceiver/stats.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mongodbreceiver {

namespace {

using metadata::AttributeLockMode;
using metadata::AttributeLockType;
using metadata::AttributeMongodbReplicaState;
using metadata::AttributeOperation;
using scrapererror::ScrapeErrors;
using tcommon::Timestamp;

// Server error codes of a server that has no replication data to give.
constexpr std::initializer_list<int32_t> kReplicationUnavailableCodes = {26, 59, 76, 94};

// Marks a version that has not been learned yet. It compares below every real threshold used here,
// so while it stands RecordLocks records nothing and RecordDBStats still asks for extent counts.
featuregate::Version UnknownVersion() {
  Result<featuregate::Version> v = featuregate::ParseVersion("0.0");
  return v.ok() ? *v : featuregate::Version{};
}

// Parses a threshold for the version comparisons. Text that does not parse yields a default
// version instead of an error, so pass well-formed literals; a typo would silently shift the
// threshold.
featuregate::Version V(std::string_view text) {
  Result<featuregate::Version> v = featuregate::ParseVersion(text);
  return v.ok() ? *v : featuregate::Version{};
}

// Pairs the section name under "locks" in the server status with the attribute reported for it.
// RecordLocks repeats the first two names literally to leave them out for older servers, so a
// change of spelling has to be made in both places.
constexpr std::array<std::pair<std::string_view, AttributeLockType>, 8> kLockTypeKeys = {{
    {"ParallelBatchWriterMode", AttributeLockType::kParallelBatchWriteMode},
    {"ReplicationStateTransition", AttributeLockType::kReplicationStateTransition},
    {"Global", AttributeLockType::kGlobal},
    {"Database", AttributeLockType::kDatabase},
    {"Collection", AttributeLockType::kCollection},
    {"Mutex", AttributeLockType::kMutex},
    {"Metadata", AttributeLockType::kMetadata},
    {"oplog", AttributeLockType::kOplog},
}};

// Letter case carries meaning here: upper case is the full lock and lower case the intent lock, so
// these keys must not be folded to one case.
constexpr std::array<std::pair<std::string_view, AttributeLockMode>, 4> kLockModeKeys = {{
    {"R", AttributeLockMode::kShared},
    {"W", AttributeLockMode::kExclusive},
    {"r", AttributeLockMode::kIntentShared},
    {"w", AttributeLockMode::kIntentExclusive},
}};

// Field names of the top reply, which differ from the operation names used by the opcounters:
// "queries", "remove" and "commands" here. The length of this table also sizes the sums in
// RecordOperationTime and the number of points it reports as lost.
constexpr std::array<std::pair<std::string_view, AttributeOperation>, 6> kTopOperationKeys = {{
    {"insert", AttributeOperation::kInsert},
    {"queries", AttributeOperation::kQuery},
    {"update", AttributeOperation::kUpdate},
    {"remove", AttributeOperation::kDelete},
    {"getmore", AttributeOperation::kGetmore},
    {"commands", AttributeOperation::kCommand},
}};

// The order is fixed: RecordOpcounters uses the same index to pick the rate method from its own
// two tables, so all three must be reordered or extended together.
constexpr std::array<AttributeOperation, 6> kOperations = {AttributeOperation::kInsert,  AttributeOperation::kQuery,
                                                           AttributeOperation::kUpdate,  AttributeOperation::kDelete,
                                                           AttributeOperation::kGetmore, AttributeOperation::kCommand};

// replicaStateCodes: code to state; codes 4 and above 10 have none.
AttributeMongodbReplicaState ReplicaState(int64_t code) {
  switch (code) {
    case 0: return AttributeMongodbReplicaState::kStartup;
    case 1: return AttributeMongodbReplicaState::kPrimary;
    case 2: return AttributeMongodbReplicaState::kSecondary;
    case 3: return AttributeMongodbReplicaState::kRecovering;
    case 5: return AttributeMongodbReplicaState::kStartup2;
    case 6: return AttributeMongodbReplicaState::kUnknown;
    case 7: return AttributeMongodbReplicaState::kArbiter;
    case 8: return AttributeMongodbReplicaState::kDown;
    case 9: return AttributeMongodbReplicaState::kRollback;
    case 10: return AttributeMongodbReplicaState::kRemoved;
    // Zero stands for "no state" and is tested as such by the callers. They also rely on the ten
    // real states having the numbers 1 to kReplicaStates, which differ from the server's codes,
    // where 0 is a real state.
    default: return static_cast<AttributeMongodbReplicaState>(0);
  }
}

// Number of states ReplicaState can return besides zero. Loops run from 1 up to and including it,
// and the counting array has one slot more so that a state can serve directly as an index.
constexpr int kReplicaStates = 10;

// Turns two nanosecond timestamps into seconds: 30,000,000,000 apart gives 30.0. The subtraction
// is unsigned, so now must not lie before prev. Equal timestamps give 0, which callers must test
// before dividing.
double Elapsed(uint64_t now, uint64_t prev) { return static_cast<double>(now - prev) / 1e9; }

}  // namespace

// The attributes are free text that tells apart points of one metric, such as a database name or
// "miss, hit" when one failure costs two points.
Error MetricError(std::string_view metric, std::string_view attributes, const Error& cause) {
  return Errorf("failed to collect metric {} with attribute(s) {}: {}", metric, attributes, cause);
}

Error MetricError(std::string_view metric, const Error& cause) {
  return Errorf("failed to collect metric {}: {}", metric, cause);
}

// Sends no request through a client: client_ stays null until Start, which is why Scrape and
// Shutdown test it. The version begins as unknown and is asked for by the first scrape.
MongodbScraper::MongodbScraper(const Config& cfg, ClientFactory new_client, const scraper::Settings& set)
    : logger_(set.telemetry.logger),
      config_(cfg),
      new_client_(std::move(new_client)),
      mongo_version_(UnknownVersion()),
      mb_(cfg.metrics_builder, set),
      collector_host_name_(ResolveCollectorHostName(set.telemetry.logger)),
      lb_(cfg.logs_builder, set) {}

// Failing to create the main client is the one error returned. Secondary discovery is best effort:
// its failures are logged and the scraper still starts with the configured host.
Error MongodbScraper::Start(const Context& ctx) {
  Result<std::shared_ptr<Client>> c = new_client_(config_, false);
  if (!c.ok()) return Errorf("create mongo client: {}", c.error());
  client_ = std::move(*c);
  // An empty reason means discovery should go ahead; other text explains why it is skipped.
  if (std::string reason = config_.SecondaryDiscoverySkipReason(); !reason.empty()) {
    logger_.Info("skipping replica set secondary discovery, scraping only the configured host", {{"reason", reason}});
    return {};
  }
  // Runs its command through client_, so the main client must already be in place here.
  Result<std::vector<std::string>> hosts = FindSecondaryHosts(ctx);
  if (!hosts.ok()) {
    logger_.Warn("failed to find secondary hosts", {ErrorField(hosts.error())});
    return {};
  }
  for (const std::string& host : *hosts) {
    // Each secondary gets its own copy of the configuration with the host list replaced by that
    // single host, so config_ keeps the hosts it was given.
    Config copy = config_;
    confignet::TCPAddrConfig h;
    h.endpoint = host;
    copy.hosts = {h};
    Result<std::shared_ptr<Client>> sc = new_client_(copy, true);
    if (!sc.ok()) {
      logger_.Warn("failed to connect to secondary", {{"host", host}, ErrorField(sc.error())});
      // One secondary that cannot be reached does not keep the remaining ones from being tried.
      continue;
    }
    secondary_clients_.push_back(std::move(*sc));
  }
  return {};
}

// Asks the main client for the replica set status and returns the names of the secondaries in
// reply order. An empty list is a valid result, for instance when the primary stands alone; an
// error means the command failed or "members" was not an array.
Result<std::vector<std::string>> MongodbScraper::FindSecondaryHosts(const Context& ctx) {
  Result<Document> status = client_->RunCommand(ctx, "admin", Doc({{"replSetGetStatus", Value::Int32(1)}}));
  if (!status.ok()) {
    logger_.Error("Failed to get replica set status", {ErrorField(status.error())});
    return Errorf("failed to get replica set status: {}", status.error());
  }
  const Value* members = status->Find("members");
  if (members == nullptr || members->AsArray() == nullptr) {
    // An absent field is shown as <nil> for both type and value, which lets the message tell a
    // missing "members" from one of the wrong type.
    const std::string_view type = members == nullptr ? std::string_view("<nil>") : members->TypeName();
    const std::string value = members == nullptr ? std::string("<nil>") : ToJSON(*members);
    return Errorf("invalid members format: expected type primitive.A but got {}, value: {}", type, value);
  }
  std::vector<std::string> out;
  for (const Value& m : members->AsArray()->items) {
    const std::string state = GetText(m, "stateStr");
    const std::string name = GetText(m, "name");
    // With members a as PRIMARY, b as SECONDARY and c as ARBITER, just b is returned. An entry
    // without a name is passed over because there would be no host to connect to.
    if (!name.empty() && state == "SECONDARY") {
      logger_.Debug("Found secondary", {{"host", name}, {"state", state}});
      out.push_back(name);
    }
  }
  return out;
}

// Replaces a loopback address by the collector's host name and keeps the port: localhost:27017
// seen from a collector on node7 becomes node7:27017. Without this, servers on different machines
// would all report the same address. If no host name was resolved, the address stays as the server
// status gave it.
Result<std::pair<std::string, int64_t>> MongodbScraper::ResolveServerAddress(const Document& status) const {
  Result<std::pair<std::string, int64_t>> hp = ServerAddressAndPort(status);
  if (!hp.ok()) return hp.error();
  if (!collector_host_name_.empty() && IsLoopbackHost(hp->first)) return std::pair{collector_host_name_, hp->second};
  return hp;
}

// Separates a server that simply has no replication data from a real failure.
// ReportReplicationError uses the answer to choose between a debug line and a scrape error.
bool MongodbScraper::IsReplicationUnavailable(const Error& err) {
  return Is(err, ErrNoDocuments()) || HasServerCode(err, kReplicationUnavailableCodes);
}

// Returns the points and the combined errors together, so a scrape that partly failed still
// delivers what it could read.
scraper::Scraped<tmetric::Metrics> MongodbScraper::Scrape(const Context& ctx) {
  if (client_ == nullptr) return {tmetric::Metrics{}, Error::New("no client was initialized before calling scrape")};
  // Asked again on each scrape until the server answers, after which the stored version is used. A
  // failure is logged and the scrape goes on, with the version-dependent metrics treated as for a
  // very old server.
  if (mongo_version_ == UnknownVersion()) {
    Result<featuregate::Version> v = client_->GetVersion(ctx);
    if (!v.ok()) {
      logger_.Warn("determine mongo version", {ErrorField(v.error())});
    } else {
      mongo_version_ = *v;
    }
  }
  mb_.BeginScrape();
  ScrapeErrors errs;
  CollectMetrics(ctx, errs);
  // Holds what CollectMetrics left in the builder; points already sent through EmitPart went out
  // earlier and separately.
  return {mb_.Emit(), errs.Combine()};
}

// Database names, server status and server address are fetched first, and losing one of them ends
// the collection before a point is recorded. After that, a failure is added to errs and the next
// step still runs.
void MongodbScraper::CollectMetrics(const Context& ctx, ScrapeErrors& errs) {
  Result<TextList> dbs = client_->ListDatabaseNames(ctx);
  if (!dbs.ok()) {
    errs.AddPartial(1, Errorf("failed to fetch database names: {}", dbs.error()));
    return;
  }
  Result<Document> status = client_->ServerStatus(ctx, "admin");
  if (!status.ok()) {
    errs.Add(Errorf("failed to fetch server status: {}", status.error()));
    return;
  }
  Result<std::pair<std::string, int64_t>> hp = ResolveServerAddress(*status);
  if (!hp.ok()) {
    errs.Add(Errorf("failed to fetch server address and port: {}", hp.error()));
    return;
  }
  // One timestamp serves all points of the scrape. The rate calculations store it as well, so the
  // interval they divide by matches the times on the points.
  const Timestamp now = Timestamp::FromTime(std::chrono::system_clock::now());
  mb_.RecordMongodbDatabaseCountDataPoint(now, static_cast<int64_t>(dbs->size()));
  // Reuses the status fetched above, which was also needed for the address, so the admin database
  // is asked once.
  RecordAdminStats(now, *status, errs);
  if (Result<Document> top = client_->TopStats(ctx); !top.ok()) {
    errs.AddPartial(1, Errorf("failed to fetch top stats metrics: {}", top.error()));
  } else {
    RecordOperationTime(now, *top, errs);
  }
  CollectReplicaSetMetrics(ctx, now, errs);
  // Built once, after Scrape has tried to learn the version and before the loop, because partial
  // emits inside the loop need the same resource as the final one.
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  SetResourceAttributes(rb, hp->first, hp->second);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  size_t collected = 0;
  for (std::string_view name : *dbs) {
    const std::string db(name);
    if (ctx.Done()) {  // the scrape's deadline or shutdown: the databases left are not asked
      errs.AddPartial(1, Errorf("failed to fetch database stats metrics: {}", ctx.Err()));
      // Leaves the loop instead of returning, so that the databases already read are still
      // attached to the resource below.
      break;
    }
    CollectDatabase(ctx, now, db, errs);
    // When the listing fails, just the index figures of this database are lost; its statistics
    // were recorded by the call before.
    if (Result<std::vector<std::string>> colls = client_->ListCollectionNames(ctx, db); !colls.ok()) {
      errs.AddPartial(1, Errorf("failed to fetch collection names: {}", colls.error()));
    } else {
      for (const std::string& coll : *colls) CollectIndexStats(ctx, now, db, coll, errs);
    }
    // The counter moves only when an emit function is set, since the test stops at emit_
    // otherwise. If the constant were 50, then 120 databases would send parts after the 50th and
    // the 100th, and the last 20 would be returned by Scrape. Sending in parts keeps the builder
    // from holding the points of all databases at once.
    if (emit_ && ++collected % kDatabasesPerPart == 0) EmitPart(ctx, *res);
  }
  // Puts the points not yet sent under the server's resource; Scrape then collects them with its
  // own Emit.
  mb_.EmitForResource({metadata::WithResource(*res)});
}

// Sends what the builder holds so far under the given resource and gives the batch away by move.
// Server-wide and replica set points are recorded before the loop over databases, so they travel
// with the first part.
void MongodbScraper::EmitPart(const Context& ctx, const tcommon::Resource& res) {
  tmetric::Metrics part = mb_.Emit({metadata::WithResource(res)});
  if (part.ResourceMetrics().Len() == 0) return;  // every point filtered out
  // The consumer's error is recorded by the receive operation of the part
  // (the controller's), as for a whole scrape's batch; nothing is retried.
  (void)emit_(ctx, std::move(part));
}

void MongodbScraper::SetResourceAttributes(metadata::ResourceBuilder& rb, const std::string& address,
                                           int64_t port) const {
  rb.SetServerAddress(address);
  rb.SetServerPort(port);
  // If no identifier can be made, the attribute is left out and the scrape carries on with the
  // remaining attributes.
  if (Result<std::string> id = GenerateInstanceID(address, port); id.ok()) rb.SetServiceInstanceID(*id);
  rb.SetServiceName("unknown_service:mongodb");
  rb.SetServiceNamespace("");
  // Left out while the version is unknown, so the placeholder 0.0 is not reported as if a server
  // had sent it.
  if (!(mongo_version_ == UnknownVersion())) rb.SetDbSystemVersion(mongo_version_.String());
}

// Makes two independent requests for one database; when the first fails the second is still made,
// and each failure counts as one partial error.
void MongodbScraper::CollectDatabase(const Context& ctx, Timestamp now, const std::string& db, ScrapeErrors& errs) {
  if (Result<Document> s = client_->DBStats(ctx, db); !s.ok()) {
    errs.AddPartial(1, Errorf("failed to fetch database stats metrics: {}", s.error()));
  } else {
    RecordDBStats(now, *s, db, errs);
  }
  if (Result<Document> s = client_->ServerStatus(ctx, db); !s.ok()) {
    errs.AddPartial(1, Errorf("failed to fetch server status metrics: {}", s.error()));
  } else {
    RecordNormalServerStats(now, *s, db, errs);
  }
}

// Records index use for one collection. Collections of the "local" database are passed over before
// a request is made.
void MongodbScraper::CollectIndexStats(const Context& ctx, Timestamp now, const std::string& db,
                                       const std::string& coll, ScrapeErrors& errs) {
  if (db == "local") return;
  Result<std::vector<Document>> idx = client_->IndexStats(ctx, db, coll);
  if (idx.ok()) {
    RecordIndexAccess(now, *idx, db, coll, errs);
    return;
  }
  // The listed collections can include views, which have no index statistics of their own. That
  // refusal is expected and would recur on each scrape, so it is logged for debugging and not
  // counted as an error.
  if (HasServerCode(idx.error(), {40602})) {
    logger_.Debug("skipping unsupported index stats for view", {{"database", db}, {"view", coll}});
    return;
  }
  errs.AddPartial(1, Errorf("failed to fetch index stats metrics: {}", idx.error()));
}

// The count is the number of enabled metrics the failed request would have supplied. A server
// without replication would otherwise yield the same errors on every scrape, so those cases are
// just logged.
void MongodbScraper::ReportReplicationError(const Error& err, std::string_view msg, int64_t count, ScrapeErrors& errs) {
  if (IsReplicationUnavailable(err)) {
    logger_.Debug(msg, {ErrorField(err)});
    return;
  }
  errs.AddPartial(count, Errorf("{}: {}", msg, err));
}

// The order matters: the oplog bounds are read before the replica set status, because headroom is
// the window less each member's lag. A request is made only if at least one metric that needs it
// is enabled.
void MongodbScraper::CollectReplicaSetMetrics(const Context& ctx, Timestamp now, ScrapeErrors& errs) {
  const Metrics& m = M();
  if (m.mongodb_oplog_usage.enabled || m.mongodb_oplog_limit.enabled) {
    if (Result<Document> s = client_->OplogStats(ctx); !s.ok()) {
      ReportReplicationError(s.error(), "failed to fetch oplog stats metrics",
                             int64_t{m.mongodb_oplog_usage.enabled} + int64_t{m.mongodb_oplog_limit.enabled}, errs);
    } else {
      if (m.mongodb_oplog_usage.enabled) {
        if (Result<int64_t> v = CollectMetric(*s, {"storageStats", "size"}); !v.ok()) {
          errs.AddPartial(1, MetricError("mongodb.oplog.usage", v.error()));
        } else {
          mb_.RecordMongodbOplogUsageDataPoint(now, *v);
        }
      }
      if (m.mongodb_oplog_limit.enabled) {
        if (Result<int64_t> v = CollectMetric(*s, {"storageStats", "maxSize"}); !v.ok()) {
          errs.AddPartial(1, MetricError("mongodb.oplog.limit", v.error()));
        } else {
          mb_.RecordMongodbOplogLimitDataPoint(now, *v);
        }
      }
    }
  }
  // Kept apart from the value because a window of 0 is a legitimate reading and must not be taken
  // for a failed request.
  bool window_ok = false;
  double window = 0;
  // The bounds are also needed when only headroom is enabled, in which case the window is computed
  // but not recorded.
  if (m.mongodb_oplog_window.enabled || m.mongodb_replica_set_headroom.enabled) {
    if (Result<OplogBoundsResult> b = client_->OplogBounds(ctx); !b.ok()) {
      ReportReplicationError(b.error(), "failed to fetch oplog window and replica set headroom metrics",
                             int64_t{m.mongodb_oplog_window.enabled} + int64_t{m.mongodb_replica_set_headroom.enabled},
                             errs);
    } else {
      // Converted before subtracting, so the result does not depend on the integer type of the
      // bounds. With newest 1,700,003,600 and oldest 1,700,000,000, the window is 3600 seconds.
      window = static_cast<double>(b->newest_t) - static_cast<double>(b->oldest_t);
      window_ok = true;
      if (m.mongodb_oplog_window.enabled) mb_.RecordMongodbOplogWindowDataPoint(now, window);
    }
  }
  if (m.mongodb_replica_set_headroom.enabled || m.mongodb_replica_set_lag.enabled ||
      m.mongodb_replica_set_member_count.enabled || m.mongodb_replica_status.enabled) {
    CollectReplicaSetStatus(ctx, now, window_ok, window, errs);
  }
}

// Fetches the replica set status once and serves four metrics from it. Member count and status are
// recorded whatever the role of the scraped server, lag and headroom just when it is the primary.
void MongodbScraper::CollectReplicaSetStatus(const Context& ctx, Timestamp now, bool window_ok, double window,
                                             ScrapeErrors& errs) {
  const Metrics& m = M();
  // Headroom counts as lost here only if the window was read; otherwise its loss was already dealt
  // with when the bounds failed. With all four metrics enabled and no window, the count is 3 and
  // not 4.
  const int64_t count = int64_t{m.mongodb_replica_set_member_count.enabled} +
                        int64_t{m.mongodb_replica_status.enabled} + int64_t{m.mongodb_replica_set_lag.enabled} +
                        int64_t{m.mongodb_replica_set_headroom.enabled && window_ok};
  Result<Document> status = client_->RunCommand(ctx, "admin", Doc({{"replSetGetStatus", Value::Int32(1)}}));
  if (!status.ok()) {
    ReportReplicationError(status.error(), "failed to fetch replica set status metrics", count, errs);
    return;
  }
  const Value* mv = status->Find("members");
  const Array* members = mv != nullptr ? mv->AsArray() : nullptr;
  if (members == nullptr) {
    errs.AddPartial(count, Errorf("failed to fetch replica set members: expected primitive.A, got {}",
                                  mv == nullptr ? std::string_view("<nil>") : mv->TypeName()));
    return;
  }
  if (m.mongodb_replica_set_member_count.enabled) RecordReplicaSetMemberCount(now, *members);
  if (m.mongodb_replica_status.enabled) RecordReplicaStatus(now, *members, errs);
  // Points into the status document, so it stays valid only while status does.
  const Value* self = nullptr;
  for (const Value& member : members->items) {
    if (GetBool(member, "self")) {
      self = &member;
      break;
    }
  }
  // Without an entry for the server itself its role is unknown, so lag and headroom are left out;
  // RecordReplicaStatus reports the missing entry if its metric is enabled.
  if (self == nullptr) return;
  // Restricting this to the primary keeps the lag of a set from being reported again by each of
  // its members that is also being scraped.
  if (ReplicaState(GetInt64Value(*self, "state")) != AttributeMongodbReplicaState::kPrimary) return;
  const std::vector<ReplicaSetLag> lags = ReplicaSetLags(*members);
  if (m.mongodb_replica_set_lag.enabled) {
    for (const ReplicaSetLag& l : lags) {
      mb_.RecordMongodbReplicaSetLagDataPoint(now, l.applied, l.member,
                                              metadata::AttributeMongodbReplicaSetLagType::kApplied);
      // A durable time is not given for every member; without it just the applied lag is recorded,
      // instead of a misleading 0.
      if (l.has_durable) {
        mb_.RecordMongodbReplicaSetLagDataPoint(now, l.durable, l.member,
                                                metadata::AttributeMongodbReplicaSetLagType::kDurable);
      }
    }
  }
  // A window of 3600 seconds and a lag of 5 leave 3595 seconds before the oplog no longer reaches
  // back to that member's position. The value turns negative once the lag exceeds the window.
  if (window_ok && m.mongodb_replica_set_headroom.enabled) {
    for (const ReplicaSetLag& l : lags) mb_.RecordMongodbReplicaSetHeadroomDataPoint(now, window - l.applied, l.member);
  }
}

// Records a point for each of the ten states, including those with no member, so a count that
// falls to zero is reported as 0 and does not just vanish. One primary and two secondaries give 1,
// 2 and eight zeros.
void MongodbScraper::RecordReplicaSetMemberCount(Timestamp now, const Array& members) {
  std::array<int64_t, kReplicaStates + 1> counts{};
  for (const Value& member : members.items) {
    const auto state = static_cast<int>(ReplicaState(GetInt64Value(member, "state")));
    // A code without a state maps to 0 and is left out, so the counts can add up to less than the
    // number of members.
    if (state > 0) ++counts[static_cast<size_t>(state)];
  }
  for (int s = 1; s <= kReplicaStates; ++s) {
    mb_.RecordMongodbReplicaSetMemberCountDataPoint(now, counts[static_cast<size_t>(s)],
                                                    static_cast<AttributeMongodbReplicaState>(s));
  }
}

// Describes the scraped server's own state as ten points, 1 for the present state and 0 for the
// others. A secondary thus gives 1 for kSecondary and 0 for the nine remaining states.
void MongodbScraper::RecordReplicaStatus(Timestamp now, const Array& members, ScrapeErrors& errs) {
  const Value* self = nullptr;
  for (const Value& member : members.items) {
    if (GetBool(member, "self")) {
      self = &member;
      break;
    }
  }
  // A missing entry for the server itself and a state code without a mapping both end as 0. Either
  // way one error is reported and no points are recorded, because ten zeros would claim a server
  // in no state.
  const auto state = self != nullptr ? static_cast<int>(ReplicaState(GetInt64Value(*self, "state"))) : 0;
  if (state == 0) {
    errs.AddPartial(1, MetricError("mongodb.replica.status", ErrMissingKey()));
    return;
  }
  for (int s = 1; s <= kReplicaStates; ++s) {
    mb_.RecordMongodbReplicaStatusDataPoint(now, s == state ? 1 : 0, static_cast<AttributeMongodbReplicaState>(s));
  }
}

// Compares each secondary with the primary of the same status reply. The result is empty if there
// is no primary or its "optimeDate" cannot be read, as there is then nothing to measure against.
std::vector<ReplicaSetLag> MongodbScraper::ReplicaSetLags(const Array& members) {
  std::vector<ReplicaSetLag> out;
  const Value* primary = nullptr;
  for (const Value& member : members.items) {
    // Uses the server's raw codes, 1 for the primary here and 2 for secondaries below, not the
    // numbers of the attribute type.
    if (GetInt64Value(member, "state") == 1) {
      primary = &member;
      break;
    }
  }
  if (primary == nullptr) return out;
  int64_t p_optime = 0, p_durable = 0;
  if (!ReplicaSetTimeMillis(*primary, "optimeDate", p_optime)) return out;
  const bool p_has_durable = ReplicaSetTimeMillis(*primary, "lastDurableWallTime", p_durable);
  for (const Value& member : members.items) {
    int64_t optime = 0, durable = 0;
    // Members in other states, arbiters among them, and secondaries without a readable time get no
    // entry at all.
    if (GetInt64Value(member, "state") != 2 || !ReplicaSetTimeMillis(member, "optimeDate", optime)) continue;
    ReplicaSetLag lag;
    lag.member = GetText(member, "name");
    // Milliseconds to seconds: a primary at 10,500 and a secondary at 8,000 give 2.5. The
    // difference is signed, so a member with a later time than the primary gives a negative lag.
    lag.applied = static_cast<double>(p_optime - optime) / 1000.0;
    // Needs the durable time on both sides; if either is absent the entry keeps its applied lag
    // and has_durable is not set to true.
    if (p_has_durable && ReplicaSetTimeMillis(member, "lastDurableWallTime", durable)) {
      lag.durable = static_cast<double>(p_durable - durable) / 1000.0;
      lag.has_durable = true;
    }
    out.push_back(std::move(lag));
  }
  return out;
}

// Database statistics.
void MongodbScraper::RecordDBStats(Timestamp now, const Document& doc, std::string_view db, ScrapeErrors& errs) {
  using Rec = void (metadata::MetricsBuilder::*)(Timestamp, int64_t, std::string_view);
  // Ties a metric's switch and name to the field it is read from and the builder method that
  // records it, so a new database metric of this shape needs just one more row.
  struct Row {
    bool enabled;
    std::string_view metric, key;
    Rec rec;
  };
  const Metrics& m = M();
  // The extent count is asked for only below version 4.4. Looking for it on later servers would
  // add an error for each database when the field is absent.
  const bool extents = mongo_version_ < V("4.4");
  const Row rows[] = {
      {m.mongodb_collection_count.enabled, "mongodb.collection.count", "collections",
       &metadata::MetricsBuilder::RecordMongodbCollectionCountDataPoint},
      {m.mongodb_data_size.enabled, "mongodb.data.size", "dataSize",
       &metadata::MetricsBuilder::RecordMongodbDataSizeDataPoint},
      {m.mongodb_extent_count.enabled && extents, "mongodb.extent.count", "numExtents",
       &metadata::MetricsBuilder::RecordMongodbExtentCountDataPoint},
      {m.mongodb_index_size.enabled, "mongodb.index.size", "indexSize",
       &metadata::MetricsBuilder::RecordMongodbIndexSizeDataPoint},
      {m.mongodb_index_count.enabled, "mongodb.index.count", "indexes",
       &metadata::MetricsBuilder::RecordMongodbIndexCountDataPoint},
      {m.mongodb_object_count.enabled, "mongodb.object.count", "objects",
       &metadata::MetricsBuilder::RecordMongodbObjectCountDataPoint},
      {m.mongodb_storage_size.enabled, "mongodb.storage.size", "storageSize",
       &metadata::MetricsBuilder::RecordMongodbStorageSizeDataPoint},
  };
  // The rows are independent: a field that cannot be read costs its own point and is reported with
  // the database name as the attribute.
  for (const Row& r : rows) {
    if (!r.enabled) continue;
    if (Result<int64_t> v = CollectMetric(doc, {r.key}); !v.ok()) {
      errs.AddPartial(1, MetricError(r.metric, db, v.error()));
    } else {
      (mb_.*r.rec)(now, *v, db);
    }
  }
}

// Adds up the uses of all indexes of a collection into one point: indexes used 5, 0 and 12 times
// give 17. An empty list gives 0.
void MongodbScraper::RecordIndexAccess(Timestamp now, const std::vector<Document>& docs, std::string_view db,
                                       std::string_view coll, ScrapeErrors& errs) {
  const std::string attrs = std::string(db) + ", " + std::string(coll);
  int64_t total = 0;
  for (const Document& d : docs) {
    Result<const Value*> v = Dig(d, {"accesses", "ops"});
    if (!v.ok()) {
      errs.AddPartial(1, MetricError("mongodb.index.access.count", attrs,
                                     Error::New("could not find key for index access metric")));
      // One unreadable entry drops the whole point, since a total that lacks an index would look
      // like a genuine but lower count. The same holds for a number that does not parse below.
      return;
    }
    Result<int64_t> n = ParseInt(**v);
    if (!n.ok()) {
      errs.AddPartial(1, MetricError("mongodb.index.access.count", attrs, n.error()));
      return;
    }
    total += *n;
  }
  mb_.RecordMongodbIndexAccessCountDataPoint(now, total, coll, db);
}

// Sums the time of each operation over all namespaces in "totals". Nothing is recorded until every
// namespace has been read, so a failure halfway leaves no partial sums behind.
void MongodbScraper::RecordOperationTime(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  // Charges the error for the whole table of operations, because this path is taken before any of
  // their points has been recorded.
  auto fail = [&](const Error& err) {
    errs.AddPartial(static_cast<int64_t>(kTopOperationKeys.size()), MetricError("mongodb.operation.time", err));
  };
  Result<const Value*> totals = Dig(doc, {"totals"});
  if (!totals.ok()) return fail(totals.error());
  const Document* td = (*totals)->AsDocument();
  if (td == nullptr || !td->ordered) {
    return fail(Errorf("expected primitive.D, got {}", (*totals)->TypeName()));
  }
  std::array<int64_t, kTopOperationKeys.size()> sums{};
  std::array<bool, kTopOperationKeys.size()> seen{};
  for (const auto& [ns, unused] : td->fields) {
    // This entry is an explanatory text beside the namespaces and has no operation times; reading
    // into it would make the whole metric fail.
    if (ns == "note") continue;
    for (size_t i = 0; i < kTopOperationKeys.size(); ++i) {
      // Starts again from the top of the reply, so an error relates to the full path. One
      // operation missing from one namespace ends the method.
      Result<int64_t> v = CollectMetric(doc, {"totals", ns, kTopOperationKeys[i].first, "time"});
      if (!v.ok()) return fail(v.error());
      sums[i] += *v;
      seen[i] = true;
    }
  }
  for (size_t i = 0; i < kTopOperationKeys.size(); ++i) {
    // The flags are either all set or all clear here, as a missing operation has already returned
    // above. They are clear when "totals" holds no namespace, and then one error per operation is
    // reported instead of a time of 0.
    if (seen[i]) {
      mb_.RecordMongodbOperationTimeDataPoint(now, sums[i], kTopOperationKeys[i].second);
    } else {
      errs.AddPartial(1, MetricError("mongodb.operation.time", kTopOperationKeys[i].first,
                                     Error::New("could not find key for operation name")));
    }
  }
}

// Server status of the admin database.
void MongodbScraper::RecordAdminStats(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  // Works on the status of the admin database, so its points carry no database attribute. Each
  // block checks its own switch before reading, so a field needed just by a disabled metric cannot
  // cause an error.
  const Metrics& m = M();
  using MB = metadata::MetricsBuilder;
  // Plain readings: one path, one point.
  auto plain = [&](bool enabled, std::string_view metric, Path path, void (MB::*rec)(Timestamp, int64_t),
                   bool wired_tiger_only = false) {
    // A metric marked for WiredTiger is passed over silently on other storage engines, where its
    // section of the status does not exist and would otherwise be reported as missing.
    if (!enabled || (wired_tiger_only && !IsWiredTiger(doc))) return;
    if (Result<int64_t> v = CollectMetric(doc, path); !v.ok()) {
      errs.AddPartial(1, MetricError(metric, v.error()));
    } else {
      (mb_.*rec)(now, *v);
    }
  };
  // Like plain, but divides as a floating-point number before recording, which keeps fractions:
  // 2500 milliseconds with a divisor of 1000.0 give 2.5.
  auto seconds = [&](bool enabled, std::string_view metric, Path path, double divisor,
                     void (MB::*rec)(Timestamp, double), bool wired_tiger_only) {
    if (!enabled || (wired_tiger_only && !IsWiredTiger(doc))) return;
    if (Result<int64_t> v = CollectMetric(doc, path); !v.ok()) {
      errs.AddPartial(1, MetricError(metric, v.error()));
    } else {
      (mb_.*rec)(now, static_cast<double>(*v) / divisor);
    }
  };
  RecordCacheOperations(now, doc, errs);
  plain(m.mongodb_cursor_count.enabled, "mongodb.cursor.count", {"metrics", "cursor", "open", "total"},
        &MB::RecordMongodbCursorCountDataPoint);
  plain(m.mongodb_cursor_timeout_count.enabled, "mongodb.cursor.timeout.count", {"metrics", "cursor", "timedOut"},
        &MB::RecordMongodbCursorTimeoutCountDataPoint);
  if (m.mongodb_global_lock_time.enabled) {
    if (Result<int64_t> v = CollectMetric(doc, {"globalLock", "totalTime"}); !v.ok()) {
      errs.AddPartial(1, MetricError("mongodb.global_lock.time", v.error()));
    } else {
      // Microseconds to milliseconds by integer division, so the remainder is dropped: 1,234,567
      // becomes 1234.
      mb_.RecordMongodbGlobalLockTimeDataPoint(now, *v / 1000);
    }
  }
  if (m.mongodb_assert_count.enabled) {
    static constexpr std::array<std::pair<std::string_view, metadata::AttributeMongodbAssertType>, 5> kAsserts = {{
        {"msg", metadata::AttributeMongodbAssertType::kMsg},
        {"regular", metadata::AttributeMongodbAssertType::kRegular},
        {"user", metadata::AttributeMongodbAssertType::kUser},
        {"warning", metadata::AttributeMongodbAssertType::kWarning},
        {"tripwire", metadata::AttributeMongodbAssertType::kTripwire},
    }};
    for (const auto& [key, type] : kAsserts) {
      Result<int64_t> v = CollectMetric(doc, {"asserts", key});
      if (!v.ok()) {
        // Not all servers report this counter, so its absence is accepted. If it is present but
        // unreadable, or if another counter is missing, an error is added.
        if (key == "tripwire" && Is(v.error(), ErrMissingKey())) continue;
        errs.AddPartial(1, MetricError("mongodb.assert.count", key, v.error()));
        continue;
      }
      mb_.RecordMongodbAssertCountDataPoint(now, *v, type);
    }
  }
  if (m.mongodb_global_lock_queue_count.enabled) {
    static constexpr std::array<
        std::pair<std::string_view, std::pair<std::string_view, metadata::AttributeMongodbGlobalLockQueueType>>, 2>
        kQueues = {{{"readers", {"read", metadata::AttributeMongodbGlobalLockQueueType::kRead}},
                    {"writers", {"write", metadata::AttributeMongodbGlobalLockQueueType::kWrite}}}};
    // The key is the field name in the reply; val.first is the shorter word used for the attribute
    // in error messages.
    for (const auto& [key, val] : kQueues) {
      if (Result<int64_t> v = CollectMetric(doc, {"globalLock", "currentQueue", key}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.global_lock.queue.count", val.first, v.error()));
      } else {
        mb_.RecordMongodbGlobalLockQueueCountDataPoint(now, *v, val.second);
      }
    }
  }
  seconds(m.mongodb_write_concern_wait_time.enabled, "mongodb.write_concern.wait.time",
          {"metrics", "getLastError", "wtime", "totalMillis"}, 1000.0, &MB::RecordMongodbWriteConcernWaitTimeDataPoint,
          false);
  if (m.mongodb_network_request_count.enabled) RecordNetworkCount(now, doc, errs);
  // Both calls are made whatever the count switches say, because the same pass also derives the
  // rate metrics and stores the counts that the next scrape compares with.
  RecordOpcounters(now, doc, false, errs);
  RecordOpcounters(now, doc, true, errs);
  if (m.mongodb_session_count.enabled) RecordSessionCount(now, doc, errs);
  if (m.mongodb_operation_latency_time.enabled) {
    static constexpr std::array<std::pair<std::string_view, metadata::AttributeOperationLatency>, 3> kLatency = {{
        {"read", metadata::AttributeOperationLatency::kRead},
        {"write", metadata::AttributeOperationLatency::kWrite},
        {"command", metadata::AttributeOperationLatency::kCommand},
    }};
    for (const auto& [key, op] : kLatency) {
      // The reply uses plural section names while the attribute is singular: "read" is looked up
      // as opLatencies.reads.latency, and an error still names "read".
      const std::string plural = std::string(key) + "s";
      if (Result<int64_t> v = CollectMetric(doc, {"opLatencies", plural, "latency"}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.operation.latency.time", key, v.error()));
      } else {
        mb_.RecordMongodbOperationLatencyTimeDataPoint(now, *v, op);
      }
    }
  }
  plain(m.mongodb_uptime.enabled, "mongodb.uptime", {"uptimeMillis"}, &MB::RecordMongodbUptimeDataPoint);
  // Takes the "ok" field of the status reply itself. A server that does not answer gives no point
  // at all, as CollectMetrics has then returned before coming here.
  plain(m.mongodb_health.enabled, "mongodb.health", {"ok"}, &MB::RecordMongodbHealthDataPoint);
  plain(m.mongodb_active_writes.enabled, "mongodb.active.writes", {"globalLock", "activeClients", "writers"},
        &MB::RecordMongodbActiveWritesDataPoint);
  plain(m.mongodb_active_reads.enabled, "mongodb.active.reads", {"globalLock", "activeClients", "readers"},
        &MB::RecordMongodbActiveReadsDataPoint);
  if (m.mongodb_flushes_rate.enabled) RecordFlushesPerSecond(now, doc, errs);
  plain(m.mongodb_wtcache_bytes_read.enabled, "mongodb.wtcache.bytes.read",
        {"wiredTiger", "cache", "bytes read into cache"}, &MB::RecordMongodbWtcacheBytesReadDataPoint);
  plain(m.mongodb_wt_log_write.enabled, "mongodb.wt.log.write", {"wiredTiger", "log", "log bytes written"},
        &MB::RecordMongodbWtLogWriteDataPoint, true);
  if (m.mongodb_wt_log_operation_count.enabled && IsWiredTiger(doc)) {
    static constexpr std::array<
        std::pair<std::string_view, std::pair<std::string_view, metadata::AttributeMongodbWtLogOperationType>>, 3>
        kLogOps = {{{"log write operations", {"write", metadata::AttributeMongodbWtLogOperationType::kWrite}},
                    {"log sync operations", {"sync", metadata::AttributeMongodbWtLogOperationType::kSync}},
                    {"log flush operations", {"flush", metadata::AttributeMongodbWtLogOperationType::kFlush}}}};
    for (const auto& [key, val] : kLogOps) {
      if (Result<int64_t> v = CollectMetric(doc, {"wiredTiger", "log", key}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.wt.log.operation.count", val.first, v.error()));
      } else {
        mb_.RecordMongodbWtLogOperationCountDataPoint(now, *v, val.second);
      }
    }
  }
  // The server gives microseconds: 3,500,000 divided by 1e6 is recorded as 3.5 seconds.
  seconds(m.mongodb_wt_log_sync_time.enabled, "mongodb.wt.log.sync.time",
          {"wiredTiger", "log", "log sync time duration (usecs)"}, 1e6, &MB::RecordMongodbWtLogSyncTimeDataPoint, true);
  plain(m.mongodb_wt_fsync_count.enabled, "mongodb.wt.fsync.count", {"wiredTiger", "connection", "total fsync I/Os"},
        &MB::RecordMongodbWtFsyncCountDataPoint, true);
  if (m.mongodb_wt_concurrent_transaction_ticket_in_use.enabled) RecordTickets(now, doc, errs);
  plain(m.mongodb_query_executor_index_key_scanned_count.enabled, "mongodb.query_executor.index_key.scanned.count",
        {"metrics", "queryExecutor", "scanned"}, &MB::RecordMongodbQueryExecutorIndexKeyScannedCountDataPoint);
  plain(m.mongodb_query_executor_document_scanned_count.enabled, "mongodb.query_executor.document.scanned.count",
        {"metrics", "queryExecutor", "scannedObjects"}, &MB::RecordMongodbQueryExecutorDocumentScannedCountDataPoint);
  plain(m.mongodb_query_executor_collection_scan_count.enabled, "mongodb.query_executor.collection_scan.count",
        {"metrics", "queryExecutor", "collectionScans", "total"},
        &MB::RecordMongodbQueryExecutorCollectionScanCountDataPoint);
  plain(m.mongodb_page_faults.enabled, "mongodb.page_faults", {"extra_info", "page_faults"},
        &MB::RecordMongodbPageFaultsDataPoint);
}

// Derives cache hits, which are not read directly: 1000 pages requested and 150 read into the
// cache give 150 misses and 850 hits.
void MongodbScraper::RecordCacheOperations(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  if (!M().mongodb_cache_operations.enabled) return;
  Result<const Value*> engine = Dig(doc, {"storageEngine", "name"});
  if (!engine.ok()) {
    errs.AddPartial(1, Error::New("failed to find storage engine for cache operations"));
    return;
  }
  // Another storage engine has no such cache figures, which is no error, so the method ends
  // quietly. A reply that does not name its engine was reported above.
  if ((*engine)->AsText() == nullptr || *(*engine)->AsText() != "wiredTiger") return;
  Result<int64_t> miss = CollectMetric(doc, {"wiredTiger", "cache", "pages read into cache"});
  if (!miss.ok()) {
    // Counts two lost points, since hits cannot be computed without the misses.
    errs.AddPartial(2, MetricError("mongodb.cache.operations", "miss, hit", miss.error()));
    return;
  }
  // Recorded before the second reading, so the misses survive if the number of requests cannot be
  // read; that failure then costs one point.
  mb_.RecordMongodbCacheOperationsDataPoint(now, *miss, metadata::AttributeType::kMiss);
  Result<int64_t> req = CollectMetric(doc, {"wiredTiger", "cache", "pages requested from the cache"});
  if (!req.ok()) {
    errs.AddPartial(1, MetricError("mongodb.cache.operations", "hit", req.error()));
    return;
  }
  mb_.RecordMongodbCacheOperationsDataPoint(now, *req - *miss, metadata::AttributeType::kHit);
}

void MongodbScraper::RecordSessionCount(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  Result<const Value*> engine = Dig(doc, {"storageEngine", "name"});
  if (!engine.ok()) {
    errs.AddPartial(1, Error::New("failed to find storage engine for session count"));
    return;
  }
  // The session figure sits in the WiredTiger section, so other engines are passed over without an
  // error.
  if ((*engine)->AsText() == nullptr || *(*engine)->AsText() != "wiredTiger") return;
  if (Result<int64_t> v = CollectMetric(doc, {"wiredTiger", "session", "open session count"}); !v.ok()) {
    errs.AddPartial(1, MetricError("mongodb.session.count", v.error()));
  } else {
    mb_.RecordMongodbSessionCountDataPoint(now, *v);
  }
}

void MongodbScraper::RecordNetworkCount(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  using MB = metadata::MetricsBuilder;
  const std::pair<std::string_view, void (MB::*)(Timestamp, int64_t)> rows[] = {
      {"bytesIn", &MB::RecordMongodbNetworkIOReceiveDataPoint},
      {"bytesOut", &MB::RecordMongodbNetworkIOTransmitDataPoint},
      {"numRequests", &MB::RecordMongodbNetworkRequestCountDataPoint}};
  // The three readings are independent, and an error carries the field name from the reply, for
  // example "bytesIn".
  for (const auto& [key, rec] : rows) {
    if (Result<int64_t> v = CollectMetric(doc, {"network", key}); !v.ok()) {
      errs.AddPartial(1, MetricError(key, v.error()));
    } else {
      (mb_.*rec)(now, *v);
    }
  }
}

// Records how many read and write tickets are in use, with one point for each kind.
void MongodbScraper::RecordTickets(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  if (!IsWiredTiger(doc)) return;
  // The ticket counts can sit in one of two places depending on the server. The presence of
  // "queues.execution" decides it once for both kinds, so read and write are taken from the same
  // place.
  const bool queues = Dig(doc, {"queues", "execution"}).ok();
  static constexpr std::array<std::pair<std::string_view, metadata::AttributeMongodbWtConcurrentTransactionTicketType>,
                              2>
      kKinds = {{{"read", metadata::AttributeMongodbWtConcurrentTransactionTicketType::kRead},
                 {"write", metadata::AttributeMongodbWtConcurrentTransactionTicketType::kWrite}}};
  for (const auto& [kind, type] : kKinds) {
    Result<int64_t> v = queues ? CollectMetric(doc, {"queues", "execution", kind, "out"})
                               : CollectMetric(doc, {"wiredTiger", "concurrentTransactions", kind, "out"});
    if (!v.ok()) {
      errs.AddPartial(1, MetricError("mongodb.wt.concurrent_transaction.ticket.in_use", kind, v.error()));
    } else {
      mb_.RecordMongodbWtConcurrentTransactionTicketInUseDataPoint(now, *v, type);
    }
  }
}

// Handles the ordinary and the replicated operation counters with one body; repl picks the
// section, the metric names, the rate methods and the stored history. Besides the running counts
// it records rates against the previous scrape.
void MongodbScraper::RecordOpcounters(Timestamp now, const Document& doc, bool repl, ScrapeErrors& errs) {
  using MB = metadata::MetricsBuilder;
  const bool enabled = repl ? M().mongodb_operation_repl_count.enabled : M().mongodb_operation_count.enabled;
  const std::string_view section = repl ? "opcountersRepl" : "opcounters";
  const std::string_view metric = repl ? "mongodb.operation.repl.count" : "mongodb.operation.count";
  // References to the members, so the assignments at the end update the scraper itself. The two
  // histories are separate and the two calls in one scrape do not disturb each other.
  auto& prev_counts = repl ? prev_repl_counts_ : prev_counts_;
  uint64_t& prev_ts = repl ? prev_repl_timestamp_ : prev_timestamp_;
  using RateRec = void (MB::*)(Timestamp, double);
  // Position i here and in the next table must belong to the operation at position i of
  // kOperations; a swapped row would record one operation's rate under another's name.
  static constexpr std::array<RateRec, 6> kRates = {
      &MB::RecordMongodbInsertsRateDataPoint,  &MB::RecordMongodbQueriesRateDataPoint,
      &MB::RecordMongodbUpdatesRateDataPoint,  &MB::RecordMongodbDeletesRateDataPoint,
      &MB::RecordMongodbGetmoresRateDataPoint, &MB::RecordMongodbCommandsRateDataPoint};
  static constexpr std::array<RateRec, 6> kReplRates = {
      &MB::RecordMongodbReplInsertsPerSecDataPoint,  &MB::RecordMongodbReplQueriesPerSecDataPoint,
      &MB::RecordMongodbReplUpdatesPerSecDataPoint,  &MB::RecordMongodbReplDeletesPerSecDataPoint,
      &MB::RecordMongodbReplGetmoresPerSecDataPoint, &MB::RecordMongodbReplCommandsPerSecDataPoint};
  std::map<std::string, int64_t, std::less<>> counts;
  const uint64_t ts = static_cast<uint64_t>(now);
  for (size_t i = 0; i < kOperations.size(); ++i) {
    // The attribute's text doubles as the field name in the reply, so renaming the attribute would
    // break the lookup.
    const std::string_view key = metadata::String(kOperations[i]);
    Result<int64_t> v = CollectMetric(doc, {section, key});
    if (!v.ok()) {
      // With the count disabled a missing field is not reported, although the rate for that
      // operation is then missing too.
      if (enabled) errs.AddPartial(1, MetricError(metric, key, v.error()));
      continue;
    }
    if (repl) {
      mb_.RecordMongodbOperationReplCountDataPoint(now, *v, kOperations[i]);
    } else {
      mb_.RecordMongodbOperationCountDataPoint(now, *v, kOperations[i]);
    }
    // Kept in a fresh map so the old counts stay available for the comparison. An operation that
    // could not be read is absent from it, and the next scrape then gives no rate for it instead
    // of dividing by an interval that does not fit.
    counts.emplace(std::string(key), *v);
    // No earlier scrape has stored its counts, so there is nothing to compare with; the first
    // scrape gives counts but no rates.
    if (prev_ts == 0) continue;
    const double elapsed = Elapsed(ts, prev_ts);
    // Two scrapes with the same timestamp would mean a division by zero.
    if (!(elapsed > 0)) continue;
    // With 1000 inserts stored and 1600 now, 30 seconds apart, the rate recorded below is 20.0 per
    // second.
    auto it = prev_counts.find(key);
    if (it == prev_counts.end()) continue;
    (mb_.*(repl ? kReplRates : kRates)[i])(now, static_cast<double>(*v - it->second) / elapsed);
  }
  // Replaced only after the loop, which still needs the old values. Counts and timestamp have to
  // change together, or the next rate would divide by the wrong interval.
  prev_counts = std::move(counts);
  prev_ts = ts;
}

// Derives the checkpoint rate from a running total: 40 before and 43 now, 60 seconds apart, give
// 0.05 per second. The first successful reading just sets the starting point.
void MongodbScraper::RecordFlushesPerSecond(Timestamp now, const Document& doc, ScrapeErrors& errs) {
  Result<int64_t> v = CollectMetric(doc, {"wiredTiger", "checkpoint", "total succeed number of checkpoints"});
  if (!v.ok()) {
    errs.AddPartial(1, MetricError("mongodb.flushes.rate", v.error()));
    // Leaves the stored count and time as a matching pair, so the next successful scrape gets a
    // correct average over the longer interval.
    return;
  }
  const uint64_t ts = static_cast<uint64_t>(now);
  if (prev_flush_timestamp_ != 0) {
    const double elapsed = Elapsed(ts, prev_flush_timestamp_);
    if (elapsed > 0) {
      mb_.RecordMongodbFlushesRateDataPoint(now, static_cast<double>(*v - prev_flush_count_) / elapsed);
    }
  }
  prev_flush_count_ = *v;
  prev_flush_timestamp_ = ts;
}

// Server status through one database.
void MongodbScraper::RecordNormalServerStats(Timestamp now, const Document& doc, std::string_view db,
                                             ScrapeErrors& errs) {
  // Reads the status that CollectDatabase fetched through one database and adds that database's
  // name to the points and to the errors.
  const Metrics& m = M();
  const std::string dbs(db);
  if (m.mongodb_connection_count.enabled) {
    for (const auto t : {metadata::AttributeConnectionType::kActive, metadata::AttributeConnectionType::kAvailable,
                         metadata::AttributeConnectionType::kCurrent}) {
      // The attribute's text is also the field looked up under "connections", so the two spellings
      // must stay the same; the memory types below work likewise.
      const std::string_view key = metadata::String(t);
      if (Result<int64_t> v = CollectMetric(doc, {"connections", key}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.connection.count", std::string(key) + ", " + dbs, v.error()));
      } else {
        mb_.RecordMongodbConnectionCountDataPoint(now, *v, t, db);
      }
    }
  }
  if (m.mongodb_document_operation_count.enabled) {
    static constexpr std::array<std::pair<std::string_view, AttributeOperation>, 3> kDocOps = {{
        {"inserted", AttributeOperation::kInsert},
        {"updated", AttributeOperation::kUpdate},
        {"deleted", AttributeOperation::kDelete},
    }};
    for (const auto& [key, op] : kDocOps) {
      if (Result<int64_t> v = CollectMetric(doc, {"metrics", "document", key}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.document.operation.count", std::string(key) + ", " + dbs, v.error()));
      } else {
        mb_.RecordMongodbDocumentOperationCountDataPoint(now, *v, op, db);
      }
    }
  }
  if (m.mongodb_memory_usage.enabled) {
    for (const auto t : {metadata::AttributeMemoryType::kResident, metadata::AttributeMemoryType::kVirtual}) {
      const std::string_view key = metadata::String(t);
      if (Result<int64_t> v = CollectMetric(doc, {"mem", key}); !v.ok()) {
        errs.AddPartial(1, MetricError("mongodb.memory.usage", std::string(key) + ", " + dbs, v.error()));
      } else {
        // The server reports mebibytes and the metric is in bytes: 2048 becomes 2,147,483,648.
        mb_.RecordMongodbMemoryUsageDataPoint(now, *v * 1048576, t, db);
      }
    }
  }
  RecordLocks(now, doc, db, errs);
}

// Looks up locks, section, counter and mode letter for each combination of the tables: with all
// four counters enabled, that is 4 by 8 by 4, or 128 lookups for one database.
void MongodbScraper::RecordLocks(Timestamp now, const Document& doc, std::string_view db, ScrapeErrors& errs) {
  using MB = metadata::MetricsBuilder;
  using Rec = void (MB::*)(Timestamp, int64_t, AttributeLockType, AttributeLockMode, std::string_view);
  const Metrics& m = M();
  const struct {
    bool enabled;
    std::string_view counter, metric;
    Rec rec;
  } kinds[] = {
      {m.mongodb_lock_acquire_count.enabled, "acquireCount", "mongodb.lock.acquire.count",
       &MB::RecordMongodbLockAcquireCountDataPoint},
      {m.mongodb_lock_acquire_wait_count.enabled, "acquireWaitCount", "mongodb.lock.acquire.wait_count",
       &MB::RecordMongodbLockAcquireWaitCountDataPoint},
      {m.mongodb_lock_acquire_time.enabled, "timeAcquiringMicros", "mongodb.lock.acquire.time",
       &MB::RecordMongodbLockAcquireTimeDataPoint},
      {m.mongodb_lock_deadlock_count.enabled, "deadlockCount", "mongodb.lock.deadlock.count",
       &MB::RecordMongodbLockDeadlockCountDataPoint},
  };
  // Also covers a version that is still unknown, so lock metrics begin once the server has told
  // its version.
  if (mongo_version_ < V("3.2")) return;
  const bool old = mongo_version_ < V("4.2");
  for (const auto& k : kinds) {
    if (!k.enabled) continue;
    for (const auto& [section, type] : kLockTypeKeys) {
      // These two lock types are left out below version 4.2, which reduces a full pass to 96
      // lookups.
      if (old && (section == "ParallelBatchWriterMode" || section == "ReplicationStateTransition")) continue;
      for (const auto& [letter, mode] : kLockModeKeys) {
        Result<int64_t> v = CollectMetric(doc, {"locks", section, k.counter, letter});
        if (!v.ok()) {
          // The server lists only the lock combinations it has figures for, so gaps are normal and
          // pass silently. A value that is present but cannot be read is still an error.
          if (Is(v.error(), ErrMissingKey())) continue;
          errs.AddPartial(1, MetricError(k.metric,
                                         std::string(db) + ", " + std::string(metadata::String(type)) + ", " +
                                             std::string(metadata::String(mode)),
                                         v.error()));
          continue;
        }
        (mb_.*k.rec)(now, *v, type, mode, db);
      }
    }
  }
}

// Tries to disconnect every client even after one has failed, so a broken connection does not
// leave the others open. It also works after a failed Start, when there is no main client.
Error MongodbScraper::Shutdown() {
  std::vector<Error> errs;
  if (client_ != nullptr) {
    if (Error e = client_->Disconnect()) errs.push_back(e);
  }
  for (const std::shared_ptr<Client>& c : secondary_clients_) {
    if (Error e = c->Disconnect()) errs.push_back(e);
  }
  if (errs.empty()) return {};
  // Joins the messages with single spaces inside brackets, so failures x and y read "[x y]". A
  // single failure uses the same form.
  std::string list = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) list += ' ';
    list += errs[i].Message();
  }
  list += ']';
  return Errorf("multiple disconnect errors: {}", list);
}

// Makes one log scraper for each enabled kind of event, the query samples first and the top
// queries second. With both disabled, the result is an empty list and not an error.
Result<std::vector<std::shared_ptr<scraper::Logs>>> NewLogsScrapers(const Config& cfg, const ClientFactory& new_client,
                                                                    const scraper::Settings& set) {
  std::vector<std::shared_ptr<scraper::Logs>> out;
  const metadata::EventsConfig& events = cfg.logs_builder.events;
  for (const bool top : {false, true}) {
    if (!(top ? events.db_server_top_query.enabled : events.db_server_query_sample.enabled)) continue;
    // Each kind gets an object of its own, and with it its own client and connections, so starting
    // or stopping one leaves the other alone.
    auto s = std::make_shared<MongodbScraper>(cfg, new_client, set);
    // Set here so that the plan cache is in place before the callbacks can run; the sampling
    // scraper gets none.
    if (top) s->SetPlanCache(BuildPlanCache(cfg, set.telemetry.logger));
    scraper::ScrapeLogsFunc fn;
    if (top) {
      fn = [s](const Context& ctx) { return s->ScrapeTopQueryLogs(ctx); };
    } else {
      fn = [s](const Context& ctx) { return s->ScrapeLogs(ctx); };
    }
    // The callbacks hold shared pointers to the scraper, which keeps it alive for as long as one
    // of them exists.
    Result<std::shared_ptr<scraper::Logs>> made = scraper::NewLogs(
        std::move(fn),
        {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) { return s->Start(ctx); }},
         .shutdown = {[s](const Context&) { return s->Shutdown(); }}});
    // Gives up on the first failure; a scraper made earlier in the loop is released with the list
    // and is not returned.
    if (!made.ok()) {
      return top ? Errorf("failed to create top_query log scraper: {}", made.error())
                 : Errorf("failed to create log scraper: {}", made.error());
    }
    out.push_back(std::move(*made));
  }
  return out;
}

Result<std::shared_ptr<scraper::Metrics>> NewMetricsScraper(const Config& cfg, ClientFactory new_client,
                                                            const scraper::Settings& set) {
  // Shared by all four callbacks below, so start, scrape and shutdown act on the same client and
  // the same stored counts. Until the set_emit callback supplies a function, no parts are sent and
  // a scrape returns all its points at once.
  auto s = std::make_shared<MongodbScraper>(cfg, std::move(new_client), set);
  return scraper::NewMetrics(
      [s](const Context& ctx) { return s->Scrape(ctx); },
      {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) { return s->Start(ctx); }},
       .shutdown = {[s](const Context&) { return s->Shutdown(); }},
       .set_emit = [s](scraper::EmitMetricsFunc emit) { s->SetEmit(std::move(emit)); }});
}

}  // namespace quarnel::mongodbreceiver
