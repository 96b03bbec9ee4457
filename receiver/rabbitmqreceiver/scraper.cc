/*
 * Turns the lists read from a RabbitMQ client into metrics. Scrape reads queues, nodes and
 * exchanges in turn and passes each object to its Collect method, which records points in the
 * shared builder mb_ and then closes them into one resource entry. Because mb_ keeps the open
 * points between calls, an object must be closed before the next one is recorded. Two tables tie
 * statistics to record methods, so most new statistics need a row and no new control flow. Scrape
 * needs the client that Start makes.
 */
#include "receiver/rabbitmqreceiver/scraper.h"

#include <array>
#include <cmath>
#include <variant>

#include "scraper/scrapererror/scrapererror.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::rabbitmqreceiver {

namespace {

using MB = metadata::MetricsBuilder;
using IntRecord = void (MB::*)(tcommon::Timestamp, int64_t);
using DoubleRecord = void (MB::*)(tcommon::Timestamp, double);

// The message statistics of a queue (models::MessageStats::kKept), each
// metric with the statistics it adds up: the messages delivered count both
// the deliveries to consumers that acknowledge and those to consumers in
// automatic acknowledgement mode ("deliver_no_ack").
struct MessageStat {
  // Both slots are walked in order by CollectQueue, and the first one also names the whole row in
  // the "metric not found" log line.
  std::array<std::string_view, 2> keys;  // an empty second key: one statistic
  IntRecord record;
};

// The order of the rows is the order of a queue's log lines: a bad "deliver" is warned about
// before a bad "drop_unroutable".
const std::array<MessageStat, 4> kMessageStats{{
    {{"deliver", "deliver_no_ack"}, &MB::RecordRabbitmqMessageDeliveredDataPoint},
    {{"publish", ""}, &MB::RecordRabbitmqMessagePublishedDataPoint},
    {{"ack", ""}, &MB::RecordRabbitmqMessageAcknowledgedDataPoint},
    {{"drop_unroutable", ""}, &MB::RecordRabbitmqMessageDroppedDataPoint},
}};

// Every statistic of a node with the metric it feeds (the metric named
// rabbitmq.node. and the statistic's key); a flag gives 1 or 0.
struct NodeStat {
  // The three alternatives are the field types a row may point to. The pointer's own type selects
  // the alternative, so a row never states it.
  std::variant<int64_t models::Node::*, double models::Node::*, bool models::Node::*> member;
  // The alternative held here, not the field's type, decides whether CollectNode passes an integer
  // or a double.
  std::variant<IntRecord, DoubleRecord> record;
};

// The size must equal the number of rows. Too many rows do not compile, but a size raised without
// its row does: the spare element then holds null member pointers, and CollectNode would go
// through them for the first node it meets.
const std::array<NodeStat, 74> kNodeStats{{
    {&models::Node::disk_free, &metadata::MetricsBuilder::RecordRabbitmqNodeDiskFreeDataPoint},
    {&models::Node::disk_free_limit, &metadata::MetricsBuilder::RecordRabbitmqNodeDiskFreeLimitDataPoint},
    {&models::Node::disk_free_alarm, &metadata::MetricsBuilder::RecordRabbitmqNodeDiskFreeAlarmDataPoint},
    {&models::Node::disk_free_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeDiskFreeDetailsRateDataPoint},
    {&models::Node::fd_used, &metadata::MetricsBuilder::RecordRabbitmqNodeFdUsedDataPoint},
    {&models::Node::fd_total, &metadata::MetricsBuilder::RecordRabbitmqNodeFdTotalDataPoint},
    {&models::Node::fd_used_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeFdUsedDetailsRateDataPoint},
    {&models::Node::sockets_used, &metadata::MetricsBuilder::RecordRabbitmqNodeSocketsUsedDataPoint},
    {&models::Node::sockets_total, &metadata::MetricsBuilder::RecordRabbitmqNodeSocketsTotalDataPoint},
    {&models::Node::sockets_used_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeSocketsUsedDetailsRateDataPoint},
    {&models::Node::proc_used, &metadata::MetricsBuilder::RecordRabbitmqNodeProcUsedDataPoint},
    {&models::Node::proc_total, &metadata::MetricsBuilder::RecordRabbitmqNodeProcTotalDataPoint},
    {&models::Node::proc_used_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeProcUsedDetailsRateDataPoint},
    {&models::Node::mem_used, &metadata::MetricsBuilder::RecordRabbitmqNodeMemUsedDataPoint},
    {&models::Node::mem_used_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeMemUsedDetailsRateDataPoint},
    {&models::Node::mem_limit, &metadata::MetricsBuilder::RecordRabbitmqNodeMemLimitDataPoint},
    {&models::Node::mem_alarm, &metadata::MetricsBuilder::RecordRabbitmqNodeMemAlarmDataPoint},
    {&models::Node::uptime, &metadata::MetricsBuilder::RecordRabbitmqNodeUptimeDataPoint},
    {&models::Node::run_queue, &metadata::MetricsBuilder::RecordRabbitmqNodeRunQueueDataPoint},
    {&models::Node::processors, &metadata::MetricsBuilder::RecordRabbitmqNodeProcessorsDataPoint},
    {&models::Node::context_switches, &metadata::MetricsBuilder::RecordRabbitmqNodeContextSwitchesDataPoint},
    {&models::Node::context_switches_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeContextSwitchesDetailsRateDataPoint},
    {&models::Node::gc_num, &metadata::MetricsBuilder::RecordRabbitmqNodeGcNumDataPoint},
    {&models::Node::gc_num_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeGcNumDetailsRateDataPoint},
    {&models::Node::gc_bytes_reclaimed, &metadata::MetricsBuilder::RecordRabbitmqNodeGcBytesReclaimedDataPoint},
    {&models::Node::gc_bytes_reclaimed_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeGcBytesReclaimedDetailsRateDataPoint},
    {&models::Node::io_read_count, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadCountDataPoint},
    {&models::Node::io_read_count_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadCountDetailsRateDataPoint},
    {&models::Node::io_read_bytes, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadBytesDataPoint},
    {&models::Node::io_read_bytes_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadBytesDetailsRateDataPoint},
    {&models::Node::io_read_avg_time, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadAvgTimeDataPoint},
    {&models::Node::io_read_avg_time_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeIOReadAvgTimeDetailsRateDataPoint},
    {&models::Node::io_write_count, &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteCountDataPoint},
    {&models::Node::io_write_count_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteCountDetailsRateDataPoint},
    {&models::Node::io_write_bytes, &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteBytesDataPoint},
    {&models::Node::io_write_bytes_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteBytesDetailsRateDataPoint},
    {&models::Node::io_write_avg_time, &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteAvgTimeDataPoint},
    {&models::Node::io_write_avg_time_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeIOWriteAvgTimeDetailsRateDataPoint},
    {&models::Node::io_sync_count, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSyncCountDataPoint},
    {&models::Node::io_sync_count_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSyncCountDetailsRateDataPoint},
    {&models::Node::io_sync_avg_time, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSyncAvgTimeDataPoint},
    {&models::Node::io_sync_avg_time_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeIOSyncAvgTimeDetailsRateDataPoint},
    {&models::Node::io_seek_count, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSeekCountDataPoint},
    {&models::Node::io_seek_count_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSeekCountDetailsRateDataPoint},
    {&models::Node::io_seek_avg_time, &metadata::MetricsBuilder::RecordRabbitmqNodeIOSeekAvgTimeDataPoint},
    {&models::Node::io_seek_avg_time_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeIOSeekAvgTimeDetailsRateDataPoint},
    {&models::Node::io_reopen_count, &metadata::MetricsBuilder::RecordRabbitmqNodeIOReopenCountDataPoint},
    {&models::Node::io_reopen_count_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeIOReopenCountDetailsRateDataPoint},
    {&models::Node::mnesia_ram_tx_count, &metadata::MetricsBuilder::RecordRabbitmqNodeMnesiaRamTxCountDataPoint},
    {&models::Node::mnesia_ram_tx_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeMnesiaRamTxCountDetailsRateDataPoint},
    {&models::Node::mnesia_disk_tx_count, &metadata::MetricsBuilder::RecordRabbitmqNodeMnesiaDiskTxCountDataPoint},
    {&models::Node::mnesia_disk_tx_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeMnesiaDiskTxCountDetailsRateDataPoint},
    {&models::Node::msg_store_read_count, &metadata::MetricsBuilder::RecordRabbitmqNodeMsgStoreReadCountDataPoint},
    {&models::Node::msg_store_read_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeMsgStoreReadCountDetailsRateDataPoint},
    {&models::Node::msg_store_write_count, &metadata::MetricsBuilder::RecordRabbitmqNodeMsgStoreWriteCountDataPoint},
    {&models::Node::msg_store_write_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeMsgStoreWriteCountDetailsRateDataPoint},
    {&models::Node::queue_index_write_count,
     &metadata::MetricsBuilder::RecordRabbitmqNodeQueueIndexWriteCountDataPoint},
    {&models::Node::queue_index_write_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeQueueIndexWriteCountDetailsRateDataPoint},
    {&models::Node::queue_index_read_count, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueIndexReadCountDataPoint},
    {&models::Node::queue_index_read_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeQueueIndexReadCountDetailsRateDataPoint},
    {&models::Node::connection_created, &metadata::MetricsBuilder::RecordRabbitmqNodeConnectionCreatedDataPoint},
    {&models::Node::connection_created_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeConnectionCreatedDetailsRateDataPoint},
    {&models::Node::connection_closed, &metadata::MetricsBuilder::RecordRabbitmqNodeConnectionClosedDataPoint},
    {&models::Node::connection_closed_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeConnectionClosedDetailsRateDataPoint},
    {&models::Node::channel_created, &metadata::MetricsBuilder::RecordRabbitmqNodeChannelCreatedDataPoint},
    {&models::Node::channel_created_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeChannelCreatedDetailsRateDataPoint},
    {&models::Node::channel_closed, &metadata::MetricsBuilder::RecordRabbitmqNodeChannelClosedDataPoint},
    {&models::Node::channel_closed_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeChannelClosedDetailsRateDataPoint},
    {&models::Node::queue_declared, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueDeclaredDataPoint},
    {&models::Node::queue_declared_rate,
     &metadata::MetricsBuilder::RecordRabbitmqNodeQueueDeclaredDetailsRateDataPoint},
    {&models::Node::queue_created, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueCreatedDataPoint},
    {&models::Node::queue_created_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueCreatedDetailsRateDataPoint},
    {&models::Node::queue_deleted, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueDeletedDataPoint},
    {&models::Node::queue_deleted_rate, &metadata::MetricsBuilder::RecordRabbitmqNodeQueueDeletedDetailsRateDataPoint},
}};

// A statistic as a signed 64-bit integer, when it is a number that has one
// (truncated toward zero).
std::optional<int64_t> AsInt64(const models::StatValue& v) {
  // An integer is returned as it is, without a detour through double, which would lose digits
  // above 2^53.
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  // A double is converted only after the range check, since casting a value outside the range is
  // undefined behaviour in C++. So 12.9 gives 12 and -12.9 gives -12, while 1e30, an infinity or a
  // NaN gives nothing.
  if (const double* d = std::get_if<double>(&v)) {
    // [-2^63, 2^63): the range of the conversion.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // The upper bound above is exclusive because the largest int64_t, 2^63 - 1, has no double of
      // its own: it would round up to 2^63, which no longer fits. The lower bound, -2^63, is exact
      // and therefore allowed.
      return static_cast<int64_t>(*d);
    }
  }
  // Reached by a double out of range and by a value that holds neither number type. The caller
  // cannot tell the two apart and logs them alike.
  return std::nullopt;
}

}  // namespace

// mb_ is built from the member cfg_, not from the parameter, so cfg_ has to stay declared before
// mb_ in the class: members are initialized in the order of declaration, whatever the order
// written here.
RabbitmqScraper::RabbitmqScraper(const Config& cfg, const component::CreateSettings& set)
    : logger_(set.telemetry.logger),
      cfg_(cfg),
      settings_(set.telemetry),
      mb_(cfg_.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)) {}

// The body limit is read here and handed to the client, so a changed max_body_ has an effect only
// when it is set before this call.
Error RabbitmqScraper::Start(const Context& ctx, const component::Host* host) {
  Result<std::unique_ptr<Client>> c = NewClient(ctx, cfg_, host, logger_, settings_, max_body_);
  // Leaves client_ as it was, which is null on a first Start; Scrape tests for exactly that.
  if (!c.ok()) return c.error();
  client_ = std::move(*c);
  return {};
}

scraper::Scraped<tmetric::Metrics> RabbitmqScraper::Scrape(const Context& ctx) {
  // Taken once, before any read, and given to every point, so all points of a scrape carry one
  // time however long the reads take.
  const tcommon::Timestamp now(metadatagen::NowUnixNanos());
  mb_.BeginScrape();
  // A plain error rather than a partial one, because nothing was attempted; the batch beside it is
  // empty.
  if (client_ == nullptr) return {tmetric::NewMetrics(), Error::New("client not initialized")};
  scrapererror::ScrapeErrors errs;
  std::optional<std::string> cluster;
  // The name is read before all the lists because the entries of queues, nodes and exchanges carry
  // it, and an entry is closed as soon as its object is recorded. With the attribute off the
  // request is not made at all.
  if (cfg_.metrics_builder.resource_attributes.rabbitmq_cluster_name.enabled) {
    Result<std::string> name = client_->GetClusterName(ctx);
    if (name.ok()) {
      cluster = std::move(*name);
    } else {
      // The name stays unset, so this scrape's entries come without the attribute; a name read by
      // an earlier scrape is not used again.
      errs.AddPartial(0, Errorf("failed to collect cluster name: {}", name.error()));
    }
  }
  // Points into the local optional, which lives until Scrape returns. Null tells the Collect
  // methods to leave the attribute out.
  const std::string* c = cluster ? &*cluster : nullptr;
  if (Result<std::vector<models::Queue>> queues = client_->GetQueues(ctx); queues.ok()) {
    size_t collected = 0;
    for (const models::Queue& q : *queues) {
      CollectQueue(q, now, c);
      // Counts queues, not entries, and only when there is an emit function. With 4196 queues a
      // part goes out after number 2048 and after number 4096, and the last 100 stay in the
      // builder for the returned batch. With exactly 6144 the third part takes the last queues and
      // the returned batch has none.
      if (emit_ && ++collected % kQueuesPerPart == 0) EmitPart(ctx);
    }
  } else {
    errs.AddPartial(0, Errorf("failed to collect queue metrics: {}", queues.error()));
  }
  // No parts are cut from here on: nodes and exchanges join whatever queues are left in the
  // builder.
  if (Result<std::vector<models::Node>> nodes = client_->GetNodes(ctx); nodes.ok()) {
    for (const models::Node& n : *nodes) CollectNode(n, now, c);
  } else {
    errs.AddPartial(0, Errorf("failed to collect node metrics: {}", nodes.error()));
  }
  if (Result<std::vector<models::Exchange>> exchanges = client_->GetExchanges(ctx); exchanges.ok()) {
    for (const models::Exchange& e : *exchanges) CollectExchange(e, now, c);
  } else {
    errs.AddPartial(0, Errorf("failed to collect exchange metrics: {}", exchanges.error()));
  }
  // The batch is returned beside the error, so the objects of the reads that worked are kept. With
  // no failed read the combined error is empty.
  return {mb_.Emit(), errs.Combine()};
}

void RabbitmqScraper::EmitPart(const Context& ctx) {
  // Takes out everything recorded so far and leaves the builder to start again with the next
  // queue. This is called only between two CollectQueue calls, when no queue has points still
  // open.
  tmetric::Metrics part = mb_.Emit();
  if (part.ResourceMetrics().Len() == 0) return;  // every entry filtered out or without points
  // The consumer's error is recorded by the receive operation of the part
  // (the controller's), as for a whole scrape's batch; nothing is retried.
  (void)emit_(ctx, std::move(part));
}

void RabbitmqScraper::CollectQueue(const models::Queue& q, tcommon::Timestamp now, const std::string* cluster) {
  mb_.RecordRabbitmqConsumerCountDataPoint(now, q.consumers);
  // One metric gets two points that differ only in the state attribute. If the configuration drops
  // that attribute they are merged by the metric's aggregation strategy: 3 unacknowledged and 4
  // ready become 7 under "sum".
  mb_.RecordRabbitmqMessageCurrentDataPoint(now, q.unacknowledged_messages,
                                            metadata::AttributeMessageState::kUnacknowledged);
  mb_.RecordRabbitmqMessageCurrentDataPoint(now, q.ready_messages, metadata::AttributeMessageState::kReady);
  for (const MessageStat& stat : kMessageStats) {
    // A statistic not given, or given as no 64-bit integer, is left out of
    // the sum; the metric is recorded when at least one of them counts and
    // the sum has a 64-bit integer.
    bool given = false, counted = false, overflow = false;
    int64_t sum = 0;
    for (std::string_view key : stat.keys) {
      // Rows with a single statistic pad the second slot with an empty key, which must not be
      // looked up or reported.
      if (key.empty()) continue;
      const models::StatValue* v = q.message_stats.Find(key);
      if (v == nullptr) continue;
      // Set for a value of any kind, so a statistic that is present but unusable gets the warning
      // below and not the "metric not found" line as well.
      given = true;
      std::optional<int64_t> n = AsInt64(*v);
      // The test of n comes first because an empty optional must not be read. Each value is
      // truncated before it is added, so 7 and 3.9 give 10. On overflow sum holds the wrapped
      // result, which must not be recorded.
      overflow = n && __builtin_add_overflow(sum, *n, &sum);
      if (!n || overflow) {
        logger_.Warn("metric not int64", {{"Metric", std::string(key)}, {"Queue", q.name}});
        // Once the sum is lost a further key cannot repair it, so the loop ends. A value that was
        // no integer costs only itself, and the next key still counts.
        if (overflow) break;
        continue;
      }
      counted = true;
    }
    if (!given) logger_.Debug("metric not found", {{"Metric", std::string(stat.keys[0])}, {"Queue", q.name}});
    // Both tests are needed: when the second key overflows, the first has already set counted. A
    // sum of 0 is recorded like any other, provided a value was there.
    if (counted && !overflow) (mb_.*stat.record)(now, sum);
  }
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  rb.SetRabbitmqQueueName(q.name);
  rb.SetRabbitmqNodeName(q.node);
  rb.SetRabbitmqVhostName(q.vhost);
  if (cluster != nullptr) rb.SetRabbitmqClusterName(*cluster);
  // Held in a local because the option made on the next line refers to the resource through it.
  const tdata::Owned<tcommon::Resource> res = rb.Emit();
  // Closes the points recorded since the last such call. If the configuration left none of them
  // on, no entry arises for the queue.
  mb_.EmitForResource({metadata::WithResource(*res)});
}

void RabbitmqScraper::CollectNode(const models::Node& n, tcommon::Timestamp now, const std::string* cluster) {
  for (const NodeStat& s : kNodeStats) {
    // Visits both variants together, so the lambda is compiled for all six pairs of field type and
    // record type and the pair of the row is picked at run time.
    std::visit(
        [&](auto member, auto record) {
          // Yields an int64_t, a double or a bool, depending on the row.
          const auto value = n.*member;
          // The record method sets the target type: an integer field may feed a double metric, and
          // a flag that is true becomes 1 in an integer metric.
          if constexpr (std::is_same_v<decltype(record), DoubleRecord>) {
            (mb_.*record)(now, static_cast<double>(value));
          } else {
            (mb_.*record)(now, static_cast<int64_t>(value));
          }
        },
        s.member, s.record);
  }
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  // A queue's entry carries the node name too, so it is the missing queue name that sets a node's
  // own entry apart.
  rb.SetRabbitmqNodeName(n.name);
  if (cluster != nullptr) rb.SetRabbitmqClusterName(*cluster);
  const tdata::Owned<tcommon::Resource> res = rb.Emit();
  mb_.EmitForResource({metadata::WithResource(*res)});
}

void RabbitmqScraper::CollectExchange(const models::Exchange& e, tcommon::Timestamp now, const std::string* cluster) {
  // Both counts are plain fields, so an exchange without message statistics gives a point of 0
  // where a queue would give no point.
  mb_.RecordRabbitmqExchangeMessagesPublishedInDataPoint(now, e.message_stats.publish_in);
  mb_.RecordRabbitmqExchangeMessagesPublishedOutDataPoint(now, e.message_stats.publish_out);
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  // Set even when empty: the default exchange of RabbitMQ has the empty string as its name.
  rb.SetRabbitmqExchangeName(e.name);
  rb.SetRabbitmqExchangeType(e.type);
  rb.SetRabbitmqVhostName(e.vhost);
  if (cluster != nullptr) rb.SetRabbitmqClusterName(*cluster);
  const tdata::Owned<tcommon::Resource> res = rb.Emit();
  mb_.EmitForResource({metadata::WithResource(*res)});
}

}  // namespace quarnel::rabbitmqreceiver
