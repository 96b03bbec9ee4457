/*
 * Polls an Elasticsearch cluster and turns its answers into metrics, grouped by node, cluster and
 * index. Start creates the client, and each Scrape then reads the cluster's identity first,
 * because the later steps put the stored name and UUID on their resources. Each step records data
 * points and then closes them off with EmitForResource, so the points recorded since the previous
 * call belong to that resource. A failed request is added to the shared error list and ends only
 * its own step; the metrics gathered by the others are still returned. Large index answers can
 * leave in parts through emit_ before the scrape is over.
 */
#include "receiver/elasticsearchreceiver/scraper.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

namespace quarnel::elasticsearchreceiver {

namespace {

using metadata::AttributeCacheName;
using metadata::AttributeClusterStateUpdateType;
using metadata::AttributeIndexAggregationType;
using metadata::AttributeOperation;
using metadata::AttributeSegmentsMemoryObjectType;
using Indices = model::NodeStatsNodesInfoIndices;

// One of the eleven operations of a node's or an index's statistics: its
// count and its time.
struct Operation {
  // The time is in milliseconds, as all the fields it is filled from are.
  AttributeOperation op;
  int64_t count;
  int64_t time;
};

// In the order a node records them.
std::array<Operation, 11> NodeOperations(const Indices& i) {
  // Get uses the overall total and time here; its split into hits and misses is recorded
  // separately by RecordNode. The array size is fixed, so adding an operation means changing the
  // size here, in IndexOperations and at the callers.
  return {{{AttributeOperation::kIndex, i.indexing.index_total, i.indexing.index_time_in_millis},
           {AttributeOperation::kDelete, i.indexing.delete_total, i.indexing.delete_time_in_millis},
           {AttributeOperation::kGet, i.get.total, i.get.time_in_millis},
           {AttributeOperation::kQuery, i.search.query_total, i.search.query_time_in_millis},
           {AttributeOperation::kFetch, i.search.fetch_total, i.search.fetch_time_in_millis},
           {AttributeOperation::kScroll, i.search.scroll_total, i.search.scroll_time_in_millis},
           {AttributeOperation::kSuggest, i.search.suggest_total, i.search.suggest_time_in_millis},
           {AttributeOperation::kMerge, i.merges.total, i.merges.total_time_in_millis},
           {AttributeOperation::kRefresh, i.refresh.total, i.refresh.total_time_in_millis},
           {AttributeOperation::kFlush, i.flush.total, i.flush.total_time_in_millis},
           {AttributeOperation::kWarmer, i.warmer.total, i.warmer.total_time_in_millis}}};
}

// In the order an index records them: fetch and query first, the others
// as a node records them.
std::array<Operation, 11> IndexOperations(const Indices& i) {
  // Starts from the node order, so that an operation added there also appears for indices.
  std::array<Operation, 11> ops = NodeOperations(i);
  const auto rank = [](const Operation& o) {
    // Fetch gets rank 0, query 1 and the other nine share 2.
    return o.op == AttributeOperation::kFetch ? 0 : o.op == AttributeOperation::kQuery ? 1 : 2;
  };
  // The sort has to be stable because nine entries compare equal. Index, delete, get, query,
  // fetch, scroll and so on becomes fetch, query, index, delete, get, scroll and so on; a plain
  // sort could shuffle the tail.
  std::stable_sort(ops.begin(), ops.end(), [&](const Operation& a, const Operation& b) { return rank(a) < rank(b); });
  return ops;
}

// One kind of segment memory with its size, so that nodes and indices can share one mapping from
// fields to attribute values.
struct SegmentMemory {
  AttributeSegmentsMemoryObjectType object;
  int64_t bytes;
};

// Only these four parts are listed. The overall memory_in_bytes is not among them, and is recorded
// as a metric of its own for indices.
std::array<SegmentMemory, 4> SegmentsMemory(const Indices::Segments& s) {
  return {{{AttributeSegmentsMemoryObjectType::kDocValue, s.doc_values_memory_in_bytes},
           {AttributeSegmentsMemoryObjectType::kFixedBitSet, s.fixed_bit_set_memory_in_bytes},
           {AttributeSegmentsMemoryObjectType::kIndexWriter, s.index_writer_memory_in_bytes},
           {AttributeSegmentsMemoryObjectType::kTerm, s.terms_memory_in_bytes}}};
}

}  // namespace

// mb_ is built from the member cfg_ and not from the argument, so cfg_ has to be initialised
// first. Members are initialised in the order of their declaration in the class, whatever the
// order written here.
ElasticsearchScraper::ElasticsearchScraper(const scraper::Settings& set, const Config& cfg)
    : settings_(set.telemetry), cfg_(cfg), mb_(cfg_.metrics_builder, set) {}

// Creates the client under a time limit that Shutdown can cut short from another thread. The
// client is stored only on success, so after a failed start client_ stays as it was and Scrape
// reports it as not initialised.
Error ElasticsearchScraper::Start(const Context& ctx, const component::Extensions* extensions) {
  // The root document is read once here: bounded, and cancelled by a
  // shutdown that comes while the start still waits.
  const auto bound = cfg_.client.timeout.count() > 0
                         ? std::chrono::duration_cast<Context::Clock::duration>(cfg_.client.timeout)
                         : std::chrono::duration_cast<Context::Clock::duration>(kRootReadBound);
  // A configured timeout of zero or less does not mean waiting without end: kRootReadBound takes
  // its place.
  auto [root_ctx, cancel] = ctx.WithTimeout(bound);
  {
    // Checking shut_down_ and publishing the cancel function happen under one lock, so a shutdown
    // cannot slip between them. If it came earlier, the flag is seen here; if it comes later, it
    // finds cancel_start_ set.
    std::lock_guard lock(start_mu_);
    if (shut_down_) cancel();
    cancel_start_ = cancel;
  }
  // The lock is not held during this call, which may wait on the network; otherwise Shutdown would
  // block on the mutex instead of cancelling. Both contexts are handed over, the bounded one for
  // the root document and the caller's own beside it.
  Result<std::unique_ptr<DefaultElasticsearchClient>> c = NewElasticsearchClient(ctx, root_ctx, extensions, settings_,
                                                                                 cfg_);
  {
    // Withdraws the cancel function once the wait is over, so that a later Shutdown does not call
    // one that belongs to a finished start.
    std::lock_guard lock(start_mu_);
    cancel_start_ = nullptr;
  }
  // Runs before the result is looked at, so that the bounded context is ended on the error path
  // too.
  cancel();
  if (!c.ok()) return c.error();
  client_ = std::move(*c);
  return {};
}

// May run before, during or after Start. The flag covers a start that has not yet published its
// cancel function, and the call covers one that is waiting. cancel_start_ is invoked with
// start_mu_ held, so nothing it triggers on this thread may take that mutex again.
Error ElasticsearchScraper::Shutdown() {
  std::lock_guard lock(start_mu_);
  shut_down_ = true;
  if (cancel_start_) cancel_start_();
  return {};
}

// Runs the steps one after the other and returns whatever was recorded together with the combined
// errors, so a caller can receive metrics and an error from the same scrape.
scraper::Scraped<tmetric::Metrics> ElasticsearchScraper::Scrape(const Context& ctx) {
  scrapererror::ScrapeErrors errs;
  // Reached when Start was not called or failed. Without this check the first request would go
  // through a null pointer.
  if (client_ == nullptr) {
    return {mb_.Emit(), Error::New("client not initialized")};
  }
  mb_.BeginScrape();
  // One timestamp is taken for the whole scrape, so points from different requests line up even
  // when the requests take a while.
  const tcommon::Timestamp now = tcommon::NewTimestampFromTime(std::chrono::system_clock::now());
  // Must come first: the node, cluster and index resources below carry the UUID it stores, and the
  // latter two its cluster name as well.
  GetClusterMetadata(ctx, errs);
  ScrapeNodeMetrics(ctx, now, errs);
  ScrapeClusterMetrics(ctx, now, errs);
  ScrapeIndicesMetrics(ctx, now, errs);
  return {mb_.Emit(), errs.Combine()};
}

// Refreshes the cluster's name, UUID and version. If the request fails, the members keep the
// values of an earlier scrape, or their initial ones, and the following steps still run with them.
void ElasticsearchScraper::GetClusterMetadata(const Context& ctx, scrapererror::ScrapeErrors& errs) {
  Result<model::ClusterMetadataResponse> r = client_->ClusterMetadata(ctx);
  if (!r.ok()) {
    errs.AddPartial(kClusterMetadataFailed, r.error());
    return;
  }
  // Stored before the version is parsed, so an unreadable version number costs only the version
  // and not the identity on the resources.
  cluster_name_ = r->cluster_name;
  cluster_uuid_ = r->cluster_uuid;
  Result<featuregate::Version> v = featuregate::ParseVersion(r->version.number);
  if (!v.ok()) {
    errs.AddPartial(kClusterMetadataFailed, v.error());
    return;
  }
  version_ = *v;
}

// Compares the id of the node that answers for "_local" with the id of the elected master. For
// example, both being n1-Ydx8aQUa3bT7k_Ah4Rw gives true. It costs two requests, and a failure of
// either is returned as an error rather than as false, so callers can tell "not master" from
// "unknown".
Result<bool> ElasticsearchScraper::IsCurrentNodeMaster(const Context& ctx) {
  Result<model::Nodes> nodes = client_->Nodes(ctx, {"_local"});
  if (!nodes.ok()) return nodes.error();
  // An empty id must be refused here: a master answer without a master_node leaves that field
  // empty too, and the comparison below would then report a match. The emptiness of the list is
  // tested first because front() needs an element.
  if (nodes->nodes.empty() || nodes->nodes.front().first.empty()) {
    return Error::New("could not determine id of local elasticsearch node");
  }
  Result<model::MasterNodeResponse> master = client_->MasterNode(ctx);
  if (!master.ok()) return master.error();
  return master->master_node == nodes->nodes.front().first;
}

void ElasticsearchScraper::ScrapeNodeMetrics(const Context& ctx, tcommon::Timestamp now,
                                             scrapererror::ScrapeErrors& errs) {
  // An empty node list switches node metrics off; no request is made and no error is reported.
  if (cfg_.nodes.empty()) return;
  Result<model::NodeStats> stats = client_->NodeStats(ctx, cfg_.nodes);
  if (!stats.ok()) {
    errs.AddPartial(kNodeStatsFailed, stats.error());
    return;
  }
  // The node statistics record has no version field, so versions come from this second request. If
  // it fails, the statistics already fetched are dropped and nothing is recorded for any node.
  Result<model::Nodes> info = client_->Nodes(ctx, cfg_.nodes);
  if (!info.ok()) {
    errs.AddPartial(kNodeStatsFailed, info.error());
    return;
  }
  RecordNodeStats(now, *stats, *info);
}

// Joins the two answers by node id and emits one resource per node of the statistics answer. The
// cluster name is taken from that answer, the UUID from the stored metadata.
void ElasticsearchScraper::RecordNodeStats(tcommon::Timestamp now, const model::NodeStats& stats,
                                           const model::Nodes& info) {
  // Keys and values are views into the strings of info, which has to stay alive and unchanged
  // while the map is in use. Building it once avoids searching the node list for every node.
  std::unordered_map<std::string_view, std::string_view> versions;
  versions.reserve(info.nodes.size());
  for (const auto& [id, node] : info.nodes) versions.emplace(id, node.version);
  for (const auto& [id, node] : stats.nodes) {
    // Recorded before the resource is emitted, because EmitForResource below closes off the points
    // gathered up to then. Moving it after that call would put a node's points on the next
    // resource.
    RecordNode(now, node);
    metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
    rb.SetElasticsearchClusterName(stats.cluster_name);
    rb.SetElasticsearchClusterUUID(cluster_uuid_);
    rb.SetElasticsearchNodeName(node.name);
    // The two answers come from separate requests, so a node may have joined or left in between.
    // One without an entry in info is still emitted, only without a version.
    if (auto it = versions.find(id); it != versions.end()) rb.SetElasticsearchNodeVersion(it->second);
    const tdata::Owned<tcommon::Resource> res = rb.Emit();
    mb_.EmitForResource({metadata::WithResource(*res)});
  }
}

// Records all data points of one node and emits nothing itself; RecordNodeStats attaches the
// resource afterwards. Fields absent from the answer were decoded as zero, so metrics that should
// be left out instead need a check of their own, such as a version, an optional or a -1.
void ElasticsearchScraper::RecordNode(tcommon::Timestamp now, const model::NodeStatsNodesInfo& n) {
  using metadata::AttributeClusterPublishedDifferenceState;
  using metadata::AttributeClusterStateQueueState;
  using metadata::AttributeDirection;
  using metadata::AttributeDocumentState;
  using metadata::AttributeGetResult;
  using metadata::AttributeIndexingPressureStage;
  using metadata::AttributeMemoryState;
  using metadata::AttributeQueryCacheCountType;
  using metadata::AttributeTaskState;
  using metadata::AttributeThreadState;
  const Indices& i = n.indices;
  mb_.RecordElasticsearchNodeCacheMemoryUsageDataPoint(now, i.fielddata.memory_size_in_bytes,
                                                       AttributeCacheName::kFielddata);
  mb_.RecordElasticsearchNodeCacheMemoryUsageDataPoint(now, i.query_cache.memory_size_in_bytes,
                                                       AttributeCacheName::kQuery);
  mb_.RecordElasticsearchNodeCacheEvictionsDataPoint(now, i.fielddata.evictions, AttributeCacheName::kFielddata);
  mb_.RecordElasticsearchNodeCacheEvictionsDataPoint(now, i.query_cache.evictions, AttributeCacheName::kQuery);
  mb_.RecordElasticsearchNodeCacheCountDataPoint(now, i.query_cache.hit_count, AttributeQueryCacheCountType::kHit);
  mb_.RecordElasticsearchNodeCacheCountDataPoint(now, i.query_cache.miss_count, AttributeQueryCacheCountType::kMiss);
  mb_.RecordElasticsearchNodeCacheSizeDataPoint(now, i.query_cache.memory_size_in_bytes);
  mb_.RecordElasticsearchNodeFsDiskAvailableDataPoint(now, n.fs.total.available_in_bytes);
  mb_.RecordElasticsearchNodeFsDiskFreeDataPoint(now, n.fs.total.free_in_bytes);
  mb_.RecordElasticsearchNodeFsDiskTotalDataPoint(now, n.fs.total.total_in_bytes);
  // The section is optional in the answer. Testing for it keeps a node that does not report disk
  // I/O from appearing as one with zero traffic.
  if (n.fs.io_stats) {
    mb_.RecordElasticsearchNodeDiskIoReadDataPoint(now, n.fs.io_stats->total.read_kilobytes);
    mb_.RecordElasticsearchNodeDiskIoWriteDataPoint(now, n.fs.io_stats->total.write_kilobytes);
  }
  mb_.RecordElasticsearchNodeClusterIoDataPoint(now, n.transport.rx_size_in_bytes, AttributeDirection::kReceived);
  mb_.RecordElasticsearchNodeClusterIoDataPoint(now, n.transport.tx_size_in_bytes, AttributeDirection::kSent);
  mb_.RecordElasticsearchNodeClusterConnectionsDataPoint(now, n.transport.server_open);
  mb_.RecordElasticsearchNodeHTTPConnectionsDataPoint(now, n.http.current_open);
  mb_.RecordElasticsearchNodeOperationsCurrentDataPoint(now, i.search.query_current, AttributeOperation::kQuery);
  // Built once and walked twice, so that all the counts are recorded before the times.
  const std::array<Operation, 11> ops = NodeOperations(i);
  for (const Operation& op : ops) mb_.RecordElasticsearchNodeOperationsCompletedDataPoint(now, op.count, op.op);
  for (const Operation& op : ops) mb_.RecordElasticsearchNodeOperationsTimeDataPoint(now, op.time, op.op);
  // A get that found its document counts as a hit and one that did not as a miss, taken from the
  // exists and missing fields.
  mb_.RecordElasticsearchNodeOperationsGetCompletedDataPoint(now, i.get.exists_total, AttributeGetResult::kHit);
  mb_.RecordElasticsearchNodeOperationsGetCompletedDataPoint(now, i.get.missing_total, AttributeGetResult::kMiss);
  mb_.RecordElasticsearchNodeOperationsGetTimeDataPoint(now, i.get.exists_time_in_millis, AttributeGetResult::kHit);
  mb_.RecordElasticsearchNodeOperationsGetTimeDataPoint(now, i.get.missing_time_in_millis, AttributeGetResult::kMiss);
  mb_.RecordElasticsearchNodeShardsSizeDataPoint(now, i.store.size_in_bytes);
  // Without the version check an older server, whose answer lacks this field, would be shown with
  // a data set of zero bytes.
  if (AtLeast(Version713())) {
    mb_.RecordElasticsearchNodeShardsDataSetSizeDataPoint(now, i.store.total_data_set_size_in_bytes);
  }
  // Passed on as received, including a -1.
  mb_.RecordElasticsearchNodeShardsReservedSizeDataPoint(now, i.store.reserved_in_bytes);
  for (const auto& [pool, tp] : n.thread_pool) {
    mb_.RecordElasticsearchNodeThreadPoolThreadsDataPoint(now, tp.active, pool, AttributeThreadState::kActive);
    // Idle threads are not reported by the server but derived: a pool with 8 threads of which 3
    // are active gives 5. The pool's name from the answer becomes the attribute, so new pools
    // appear without a change here.
    mb_.RecordElasticsearchNodeThreadPoolThreadsDataPoint(now, tp.threads - tp.active, pool,
                                                          AttributeThreadState::kIdle);
    mb_.RecordElasticsearchNodeThreadPoolTasksQueuedDataPoint(now, tp.queue, pool);
    mb_.RecordElasticsearchNodeThreadPoolTasksFinishedDataPoint(now, tp.completed, pool,
                                                                AttributeTaskState::kCompleted);
    mb_.RecordElasticsearchNodeThreadPoolTasksFinishedDataPoint(now, tp.rejected, pool, AttributeTaskState::kRejected);
  }
  // Also keyed by the names in the answer, so the number of series follows the breakers the node
  // reports.
  for (const auto& [name, b] : n.breakers) {
    mb_.RecordElasticsearchBreakerMemoryEstimatedDataPoint(now, b.estimated_size_in_bytes, name);
    mb_.RecordElasticsearchBreakerMemoryLimitDataPoint(now, b.limit_size_in_bytes, name);
    mb_.RecordElasticsearchBreakerTrippedDataPoint(now, b.tripped, name);
  }
  mb_.RecordElasticsearchNodeDocumentsDataPoint(now, i.docs.count, AttributeDocumentState::kActive);
  mb_.RecordElasticsearchNodeDocumentsDataPoint(now, i.docs.deleted, AttributeDocumentState::kDeleted);
  mb_.RecordElasticsearchNodeOpenFilesDataPoint(now, n.process.open_file_descriptors);
  mb_.RecordElasticsearchNodeTranslogOperationsDataPoint(now, i.translog.operations);
  mb_.RecordElasticsearchNodeTranslogSizeDataPoint(now, i.translog.size_in_bytes);
  mb_.RecordElasticsearchNodeTranslogUncommittedSizeDataPoint(now, i.translog.uncommitted_size_in_bytes);
  mb_.RecordElasticsearchOsCPUUsageDataPoint(now, n.os.cpu.percent);
  mb_.RecordElasticsearchOsCPULoadAvg1mDataPoint(now, n.os.cpu.load_average.one_minute);
  mb_.RecordElasticsearchOsCPULoadAvg5mDataPoint(now, n.os.cpu.load_average.five_minutes);
  mb_.RecordElasticsearchOsCPULoadAvg15mDataPoint(now, n.os.cpu.load_average.fifteen_minutes);
  // -1 marks a value the node could not supply and must not be turned into -0.01. Other values go
  // from percent to a fraction, with the cast preventing integer division: 37 becomes 0.37 instead
  // of 0.
  if (n.process.cpu.percent != -1) {
    mb_.RecordElasticsearchProcessCPUUsageDataPoint(now, static_cast<double>(n.process.cpu.percent) / 100);
  }
  // The same marker applies to the CPU time, checked on its own since either value may be missing
  // without the other.
  if (n.process.cpu.total_in_millis != -1) {
    mb_.RecordElasticsearchProcessCPUTimeDataPoint(now, n.process.cpu.total_in_millis);
  }
  mb_.RecordElasticsearchProcessMemoryVirtualDataPoint(now, n.process.mem.total_virtual_in_bytes);
  mb_.RecordElasticsearchOsMemoryDataPoint(now, n.os.mem.used_in_bytes, AttributeMemoryState::kUsed);
  mb_.RecordElasticsearchOsMemoryDataPoint(now, n.os.mem.free_in_bytes, AttributeMemoryState::kFree);
  const model::JVMInfo& jvm = n.jvm;
  mb_.RecordJvmClassesLoadedDataPoint(now, jvm.classes.current_loaded_count);
  // The model holds the young and old collectors as fixed fields, not as a keyed list, so their
  // names are written out here and a collector under another name is not recorded.
  mb_.RecordJvmGcCollectionsCountDataPoint(now, jvm.gc.collectors.young.collection_count, "young");
  mb_.RecordJvmGcCollectionsCountDataPoint(now, jvm.gc.collectors.old.collection_count, "old");
  mb_.RecordJvmGcCollectionsElapsedDataPoint(now, jvm.gc.collectors.young.collection_time_in_millis, "young");
  mb_.RecordJvmGcCollectionsElapsedDataPoint(now, jvm.gc.collectors.old.collection_time_in_millis, "old");
  mb_.RecordJvmMemoryHeapMaxDataPoint(now, jvm.mem.heap_max_in_bytes);
  mb_.RecordJvmMemoryHeapUsedDataPoint(now, jvm.mem.heap_used_in_bytes);
  mb_.RecordJvmMemoryHeapCommittedDataPoint(now, jvm.mem.heap_committed_in_bytes);
  // The percentage becomes a fraction between 0 and 1: 50 is recorded as 0.5.
  mb_.RecordJvmMemoryHeapUtilizationDataPoint(now, static_cast<double>(jvm.mem.heap_used_percent) / 100);
  mb_.RecordJvmMemoryNonheapUsedDataPoint(now, jvm.mem.non_heap_used_in_bytes);
  mb_.RecordJvmMemoryNonheapCommittedDataPoint(now, jvm.mem.non_heap_committed_in_bytes);
  const model::JVMInfo::Pools& pools = jvm.mem.pools;
  // The three pools are fixed fields as well. Used and maximum sizes must carry the same names so
  // that the two metrics can be matched.
  mb_.RecordJvmMemoryPoolUsedDataPoint(now, pools.young.used_in_bytes, "young");
  mb_.RecordJvmMemoryPoolUsedDataPoint(now, pools.survivor.used_in_bytes, "survivor");
  mb_.RecordJvmMemoryPoolUsedDataPoint(now, pools.old.used_in_bytes, "old");
  mb_.RecordJvmMemoryPoolMaxDataPoint(now, pools.young.max_in_bytes, "young");
  mb_.RecordJvmMemoryPoolMaxDataPoint(now, pools.survivor.max_in_bytes, "survivor");
  mb_.RecordJvmMemoryPoolMaxDataPoint(now, pools.old.max_in_bytes, "old");
  mb_.RecordJvmThreadsCountDataPoint(now, jvm.threads.count);
  const auto& pressure = n.indexing_pressure.memory;
  // Guarded like the data set size above: a 7.8 answer has no limit, and the zero decoded for it
  // would read as a limit of no memory.
  if (AtLeast(Version710())) mb_.RecordElasticsearchIndexingPressureMemoryLimitDataPoint(now, pressure.limit_in_bytes);
  mb_.RecordElasticsearchMemoryIndexingPressureDataPoint(now, pressure.current.primary_in_bytes,
                                                         AttributeIndexingPressureStage::kPrimary);
  mb_.RecordElasticsearchMemoryIndexingPressureDataPoint(now, pressure.current.coordinating_in_bytes,
                                                         AttributeIndexingPressureStage::kCoordinating);
  mb_.RecordElasticsearchMemoryIndexingPressureDataPoint(now, pressure.current.replica_in_bytes,
                                                         AttributeIndexingPressureStage::kReplica);
  mb_.RecordElasticsearchIndexingPressureMemoryTotalPrimaryRejectionsDataPoint(now, pressure.total.primary_rejections);
  mb_.RecordElasticsearchIndexingPressureMemoryTotalReplicaRejectionsDataPoint(now, pressure.total.replica_rejections);
  const auto& d = n.discovery;
  // Only committed and pending are recorded; the queue's total is left out.
  mb_.RecordElasticsearchClusterStateQueueDataPoint(now, d.cluster_state_queue.committed,
                                                    AttributeClusterStateQueueState::kCommitted);
  mb_.RecordElasticsearchClusterStateQueueDataPoint(now, d.cluster_state_queue.pending,
                                                    AttributeClusterStateQueueState::kPending);
  mb_.RecordElasticsearchClusterPublishedStatesFullDataPoint(now, d.published_cluster_states.full_states);
  mb_.RecordElasticsearchClusterPublishedStatesDifferencesDataPoint(
      now, d.published_cluster_states.compatible_diffs, AttributeClusterPublishedDifferenceState::kCompatible);
  mb_.RecordElasticsearchClusterPublishedStatesDifferencesDataPoint(
      now, d.published_cluster_states.incompatible_diffs, AttributeClusterPublishedDifferenceState::kIncompatible);
  // The list is empty where the answer has no such section, as with 7.8, and then no points arise.
  for (const auto& [state, u] : d.cluster_state_update) {
    mb_.RecordElasticsearchClusterStateUpdateCountDataPoint(now, u.count, state);
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.computation_time_millis, state,
                                                           AttributeClusterStateUpdateType::kComputation);
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.notification_time_millis, state,
                                                           AttributeClusterStateUpdateType::kNotification);
    // Updates that left the state unchanged get only the count and the computation and
    // notification times. Anything recorded for every outcome therefore has to stand above this
    // line, and the four times below it belong to the other outcomes.
    if (state == "unchanged") continue;
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.context_construction_time_millis, state,
                                                           AttributeClusterStateUpdateType::kContextConstruction);
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.commit_time_millis, state,
                                                           AttributeClusterStateUpdateType::kCommit);
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.completion_time_millis, state,
                                                           AttributeClusterStateUpdateType::kCompletion);
    mb_.RecordElasticsearchClusterStateUpdateTimeDataPoint(now, u.master_apply_time_millis, state,
                                                           AttributeClusterStateUpdateType::kMasterApply);
  }
  mb_.RecordElasticsearchNodeIngestDocumentsDataPoint(now, n.ingest.total.count);
  mb_.RecordElasticsearchNodeIngestDocumentsCurrentDataPoint(now, n.ingest.total.current);
  mb_.RecordElasticsearchNodeIngestOperationsFailedDataPoint(now, n.ingest.total.failed);
  // These repeat the node's ingest totals broken down by pipeline, so adding the pipelines to the
  // totals would count documents twice.
  for (const auto& [name, p] : n.ingest.pipelines) {
    mb_.RecordElasticsearchNodePipelineIngestDocumentsPreprocessedDataPoint(now, p.count, name);
    mb_.RecordElasticsearchNodePipelineIngestOperationsFailedDataPoint(now, p.failed, name);
    mb_.RecordElasticsearchNodePipelineIngestDocumentsCurrentDataPoint(now, p.current, name);
  }
  mb_.RecordElasticsearchNodeScriptCacheEvictionsDataPoint(now, n.script.cache_evictions);
  mb_.RecordElasticsearchNodeScriptCompilationsDataPoint(now, n.script.compilations);
  mb_.RecordElasticsearchNodeScriptCompilationLimitTriggeredDataPoint(now, n.script.compilation_limit_triggered);
  // Uses the same four kinds as the index metrics, which keeps the attribute values of both in
  // step.
  for (const SegmentMemory& s : SegmentsMemory(i.segments)) {
    mb_.RecordElasticsearchNodeSegmentsMemoryDataPoint(now, s.bytes, s.object);
  }
}

// Gathers health and statistics under one resource for the cluster. Each of the two requests
// reports its own failure, so one can fail while the points of the other are still emitted.
void ElasticsearchScraper::ScrapeClusterMetrics(const Context& ctx, tcommon::Timestamp now,
                                                scrapererror::ScrapeErrors& errs) {
  if (cfg_.skip_cluster_metrics) return;
  ScrapeClusterHealthMetrics(ctx, now, errs);
  ScrapeClusterStatsMetrics(ctx, now, errs);
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  // Both values come from the stored metadata, not from the health or statistics answers, so the
  // resource can be built even when those requests fail.
  rb.SetElasticsearchClusterName(cluster_name_);
  rb.SetElasticsearchClusterUUID(cluster_uuid_);
  const tdata::Owned<tcommon::Resource> res = rb.Emit();
  // Emitted whatever became of the two steps, since points left pending here would end up on the
  // first index's resource.
  mb_.EmitForResource({metadata::WithResource(*res)});
}

// Records the node, shard and task counts first and the status last, so an unknown status takes
// only the status points away.
void ElasticsearchScraper::ScrapeClusterHealthMetrics(const Context& ctx, tcommon::Timestamp now,
                                                      scrapererror::ScrapeErrors& errs) {
  using metadata::AttributeHealthStatus;
  using metadata::AttributeShardState;
  Result<model::ClusterHealth> h = client_->ClusterHealth(ctx);
  if (!h.ok()) {
    errs.AddPartial(kClusterHealthFailed, h.error());
    return;
  }
  mb_.RecordElasticsearchClusterNodesDataPoint(now, h->number_of_nodes);
  mb_.RecordElasticsearchClusterDataNodesDataPoint(now, h->number_of_data_nodes);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->active_shards, AttributeShardState::kActive);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->initializing_shards, AttributeShardState::kInitializing);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->relocating_shards, AttributeShardState::kRelocating);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->unassigned_shards, AttributeShardState::kUnassigned);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->active_primary_shards, AttributeShardState::kActivePrimary);
  mb_.RecordElasticsearchClusterShardsDataPoint(now, h->delayed_unassigned_shards,
                                                AttributeShardState::kUnassignedDelayed);
  mb_.RecordElasticsearchClusterPendingTasksDataPoint(now, h->number_of_pending_tasks);
  mb_.RecordElasticsearchClusterInFlightFetchDataPoint(now, h->number_of_in_flight_fetch);
  // Maps the server's text to the attribute values. The comparison is exact, so a status in other
  // letter case counts as unknown.
  constexpr std::pair<std::string_view, AttributeHealthStatus> kStatuses[] = {
      {"green", AttributeHealthStatus::kGreen},
      {"yellow", AttributeHealthStatus::kYellow},
      {"red", AttributeHealthStatus::kRed}};
  // The whole table is searched before anything is recorded. Otherwise an unknown status would
  // produce three zeros, which look like a cluster in no state at all.
  bool known = false;
  for (const auto& [text, status] : kStatuses) known = known || h->status == text;
  if (!known) {
    errs.AddPartial(kClusterStatusFailed,
                    Errorf("health status {}: {}", h->status, Error::New("unknown cluster status")));
    return;
  }
  for (const auto& [text, status] : kStatuses) {
    // Every status gets a point on each scrape, 1 for the current one and 0 for the others:
    // "yellow" gives green 0, yellow 1, red 0. A status that has passed is thus set back to 0
    // rather than left at its last value.
    mb_.RecordElasticsearchClusterHealthDataPoint(now, h->status == text ? 1 : 0, status);
  }
}

// Asks for statistics summed over a set of nodes. With cluster_stats_master_only set, only the
// receiver whose local node is the master goes on, and it asks for the whole cluster.
void ElasticsearchScraper::ScrapeClusterStatsMetrics(const Context& ctx, tcommon::Timestamp now,
                                                     scrapererror::ScrapeErrors& errs) {
  // Tested before the master setting, so an empty node list turns these metrics off even where
  // "_all" would have replaced it.
  if (cfg_.nodes.empty()) return;
  // A copy, because the list may be replaced below while the configuration has to stay as it is
  // for the next scrape.
  std::vector<std::string> nodes = cfg_.nodes;
  if (cfg_.cluster_stats_master_only) {
    Result<bool> master = IsCurrentNodeMaster(ctx);
    if (!master.ok()) {
      errs.AddPartial(kClusterStatsFailed, master.error());
      return;
    }
    // Not being master is a normal outcome and adds no error; another receiver, next to the
    // master, is expected to report.
    if (!*master) return;
    nodes = {"_all"};
  }
  Result<model::ClusterStats> s = client_->ClusterStats(ctx, nodes);
  if (!s.ok()) {
    errs.AddPartial(kClusterStatsFailed, s.error());
    return;
  }
  // The same metric is recorded for each node. What tells the cluster's value apart is its
  // resource, which carries no node name.
  mb_.RecordJvmMemoryHeapUsedDataPoint(now, s->nodes.jvm.mem.heap_used_in_bytes);
  mb_.RecordElasticsearchClusterIndicesCacheEvictionsDataPoint(now, s->indices.fielddata.evictions,
                                                               AttributeCacheName::kFielddata);
  mb_.RecordElasticsearchClusterIndicesCacheEvictionsDataPoint(now, s->indices.query_cache.evictions,
                                                               AttributeCacheName::kQuery);
}

// Fetches and records the statistics of the configured indices. An empty list makes no request,
// and index_stats_master_only limits the work to the receiver on the master node.
void ElasticsearchScraper::ScrapeIndicesMetrics(const Context& ctx, tcommon::Timestamp now,
                                                scrapererror::ScrapeErrors& errs) {
  if (cfg_.indices.empty()) return;
  if (cfg_.index_stats_master_only) {
    // Asked again even if the cluster statistics have just done so, since the result is not kept;
    // the two settings are independent, and the failure has an error count of its own.
    Result<bool> master = IsCurrentNodeMaster(ctx);
    if (!master.ok()) {
      errs.AddPartial(kIndexMasterFailed, master.error());
      return;
    }
    if (!*master) return;
  }
  Result<model::IndexStats> s = client_->IndexStats(ctx, cfg_.indices);
  if (!s.ok()) {
    errs.AddPartial(kIndexStatsFailed, s.error());
    return;
  }
  RecordIndexStats(ctx, now, *s);
}

// Records the "_all" entry and then each index, handing over a part after every kIndicesPerPart
// entries when emit_ is set, so that the metrics of a large cluster do not all pile up in memory.
void ElasticsearchScraper::RecordIndexStats(const Context& ctx, tcommon::Timestamp now,
                                            const model::IndexStats& stats) {
  size_t recorded = 0;
  // Without emit_ the test stops early, nothing is counted and everything waits for the Emit at
  // the end of Scrape. With it, "_all" counts as the first entry, so the first part closes after
  // that entry and kIndicesPerPart - 1 indices. An incomplete last part also leaves with Scrape's
  // Emit.
  auto record = [&](std::string_view name, const model::IndexStatsIndexInfo& info) {
    ScrapeOneIndexMetrics(now, name, info);
    if (emit_ && ++recorded % kIndicesPerPart == 0) EmitPart(ctx);
  };
  record("_all", stats.all);
  // Each pass decodes one entry into a temporary and drops it afterwards, so only one index record
  // is held at a time. The name handed to record is a view that is valid for that pass only.
  for (const auto& [name, info] : stats.indices) record(name, info);
}

// Takes out everything emitted so far, so the first part also carries the node and cluster
// resources recorded earlier in the scrape. It calls emit_ without testing it; the caller has to
// have done so.
void ElasticsearchScraper::EmitPart(const Context& ctx) {
  tmetric::Metrics part = mb_.Emit();
  if (part.ResourceMetrics().Len() == 0) return;  // every entry filtered out
  // The consumer's error is recorded by the receive operation of the part
  // (the controller's), as for a whole scrape's batch; nothing is retried.
  (void)emit_(ctx, std::move(part));
}

// Records one index, or the "_all" sum, and emits it as a resource of its own. Most metrics come
// in two aggregations, over the primary shards and over all shards; a few are recorded for all
// shards only.
void ElasticsearchScraper::ScrapeOneIndexMetrics(tcommon::Timestamp now, std::string_view name,
                                                 const model::IndexStatsIndexInfo& info) {
  using metadata::AttributeDocumentState;
  constexpr auto kP = AttributeIndexAggregationType::kPrimaryShards;
  constexpr auto kT = AttributeIndexAggregationType::kTotal;
  const Indices& p = info.primaries;
  const Indices& t = info.total;
  // Computed once per aggregation and used for both counts and times, so the sort in
  // IndexOperations runs twice per index and not four times.
  const std::array<Operation, 11> total_ops = IndexOperations(t);
  const std::array<Operation, 11> primary_ops = IndexOperations(p);
  for (const Operation& op : total_ops)
    mb_.RecordElasticsearchIndexOperationsCompletedDataPoint(now, op.count, op.op, kT);
  for (const Operation& op : primary_ops) {
    mb_.RecordElasticsearchIndexOperationsCompletedDataPoint(now, op.count, op.op, kP);
  }
  for (const Operation& op : total_ops) mb_.RecordElasticsearchIndexOperationsTimeDataPoint(now, op.time, op.op, kT);
  for (const Operation& op : primary_ops) mb_.RecordElasticsearchIndexOperationsTimeDataPoint(now, op.time, op.op, kP);
  // The three merge details are recorded for all shards only, whereas merge counts and times went
  // out for both aggregations with the operations above.
  mb_.RecordElasticsearchIndexOperationsMergeSizeDataPoint(now, t.merges.total_size_in_bytes, kT);
  mb_.RecordElasticsearchIndexOperationsMergeDocsCountDataPoint(now, t.merges.total_docs, kT);
  mb_.RecordElasticsearchIndexOperationsMergeCurrentDataPoint(now, t.merges.current, kT);
  mb_.RecordElasticsearchIndexShardsSizeDataPoint(now, t.store.size_in_bytes, kT);
  mb_.RecordElasticsearchIndexShardsSizeDataPoint(now, p.store.size_in_bytes, kP);
  mb_.RecordElasticsearchIndexSegmentsCountDataPoint(now, t.segments.count, kT);
  mb_.RecordElasticsearchIndexSegmentsCountDataPoint(now, p.segments.count, kP);
  mb_.RecordElasticsearchIndexSegmentsSizeDataPoint(now, t.segments.memory_in_bytes, kT);
  mb_.RecordElasticsearchIndexSegmentsSizeDataPoint(now, p.segments.memory_in_bytes, kP);
  // The aggregation and the kind of memory are separate attributes, giving eight points per index
  // from the two loops.
  for (const SegmentMemory& s : SegmentsMemory(t.segments)) {
    mb_.RecordElasticsearchIndexSegmentsMemoryDataPoint(now, s.bytes, kT, s.object);
  }
  for (const SegmentMemory& s : SegmentsMemory(p.segments)) {
    mb_.RecordElasticsearchIndexSegmentsMemoryDataPoint(now, s.bytes, kP, s.object);
  }
  // The translog, like the merge details, is recorded for all shards only.
  mb_.RecordElasticsearchIndexTranslogOperationsDataPoint(now, t.translog.operations, kT);
  mb_.RecordElasticsearchIndexTranslogSizeDataPoint(now, t.translog.size_in_bytes, kT);
  mb_.RecordElasticsearchIndexCacheMemoryUsageDataPoint(now, p.fielddata.memory_size_in_bytes,
                                                        AttributeCacheName::kFielddata, kP);
  mb_.RecordElasticsearchIndexCacheMemoryUsageDataPoint(now, t.fielddata.memory_size_in_bytes,
                                                        AttributeCacheName::kFielddata, kT);
  mb_.RecordElasticsearchIndexCacheMemoryUsageDataPoint(now, t.query_cache.memory_size_in_bytes,
                                                        AttributeCacheName::kQuery, kT);
  mb_.RecordElasticsearchIndexCacheMemoryUsageDataPoint(now, p.query_cache.memory_size_in_bytes,
                                                        AttributeCacheName::kQuery, kP);
  // Taken from cache_size, a field of its own beside the memory size recorded just above.
  mb_.RecordElasticsearchIndexCacheSizeDataPoint(now, p.query_cache.cache_size, kP);
  mb_.RecordElasticsearchIndexCacheSizeDataPoint(now, t.query_cache.cache_size, kT);
  mb_.RecordElasticsearchIndexCacheEvictionsDataPoint(now, p.query_cache.evictions, AttributeCacheName::kQuery, kP);
  mb_.RecordElasticsearchIndexCacheEvictionsDataPoint(now, t.query_cache.evictions, AttributeCacheName::kQuery, kT);
  // Documents on primaries count each one once, while the total includes the replicas: 100
  // documents with one replica give 100 and 200.
  mb_.RecordElasticsearchIndexDocumentsDataPoint(now, p.docs.count, AttributeDocumentState::kActive, kP);
  mb_.RecordElasticsearchIndexDocumentsDataPoint(now, p.docs.deleted, AttributeDocumentState::kDeleted, kP);
  mb_.RecordElasticsearchIndexDocumentsDataPoint(now, t.docs.count, AttributeDocumentState::kActive, kT);
  mb_.RecordElasticsearchIndexDocumentsDataPoint(now, t.docs.deleted, AttributeDocumentState::kDeleted, kT);

  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  rb.SetElasticsearchIndexName(name);
  // The index statistics record holds no cluster name, unlike that of the nodes, so the stored one
  // is used.
  rb.SetElasticsearchClusterName(cluster_name_);
  rb.SetElasticsearchClusterUUID(cluster_uuid_);
  const tdata::Owned<tcommon::Resource> res = rb.Emit();
  // Closes off this index before the next is recorded. RecordIndexStats relies on this, as it may
  // take a part out right after this method returns.
  mb_.EmitForResource({metadata::WithResource(*res)});
}

}  // namespace quarnel::elasticsearchreceiver
