// One scrape of the topic scraper over a fake admin interface answering
// 100 topics of 1,000 partitions (metadata, end and start offsets): five
// points per partition with the default metrics (replicas, in-sync
// replicas, current and oldest offset) and one per topic, recorded and
// emitted; against a direct loop writing the same points (names, kinds,
// attributes, values, timestamps) into a Metrics batch. Compare the two
// items-per-second figures of one run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "receiver/kafkametricsreceiver/kafkametricsreceiver.h"
#include "tdata/tmetric/metrics.h"

namespace kmr = quarnel::kafkametricsreceiver;
namespace kafka = quarnel::kafka;
using quarnel::Context;
using quarnel::Error;
using quarnel::Result;

namespace {

// Times one full scrape of a fake cluster against a hand-written loop that produces the same
// number of points, so the gap between the two rates is the scraper's own overhead. Both
// benchmarks read one shared static cluster. The scraper side reaches it through a fake admin that
// is refilled with copies while the clock is paused and gives them up by move during the scrape.
// The direct side walks the cluster in place.
constexpr int kTopics = 100;
constexpr int kPartitions = 1000;

// Offsets are derived from the partition number, so values differ between partitions: partition 7
// starts at 7 and ends at 1000007. The offset maps are keyed by topic name, then by partition.
struct Cluster {
  kafka::Metadata md;
  kafka::ListedOffsets ends, starts;
  Cluster() {
    for (int t = 0; t < kTopics; ++t) {
      kafka::TopicMetadata tm{.name = "topic-" + std::to_string(t), .internal = false, .partitions = {}};
      for (int p = 0; p < kPartitions; ++p) {
        tm.partitions.push_back({p, {1, 2, 3}, {1, 2}});
        ends[tm.name][p] = {1000000 + p, {}};
        starts[tm.name][p] = {p, {}};
      }
      // The move has to come last, because the loop above still uses tm.name as the key into both
      // offset maps.
      md.topics.push_back(std::move(tm));
    }
  }
};

// Built on the first call and then shared as const, so neither benchmark may change it; FakeAdmin
// therefore works on copies.
const Cluster& TheCluster() {
  static const Cluster c;
  return c;
}

// Hands out answers prepared outside the timed part (a client builds its
// answers anyway; the copies are not the scraper's cost).
class FakeAdmin final : public kafka::ClusterAdmin {
 public:
  // Must run before each scrape, since the getters below move these members out and a second
  // scrape without a refill would find them spent.
  void Prepare() {
    md_ = TheCluster().md;
    ends_ = TheCluster().ends;
    starts_ = TheCluster().starts;
  }
  Result<kafka::BrokerMetadata> GetBrokerMetadata(const Context&) override { return kafka::BrokerMetadata{}; }
  Result<kafka::Metadata> GetMetadata(const Context&) override { return std::move(md_); }
  Result<std::vector<kafka::ResourceConfig>> DescribeBrokerConfigs(const Context&,
                                                                   const std::vector<int32_t>&) override {
    return std::vector<kafka::ResourceConfig>{};
  }
  Result<std::vector<kafka::ResourceConfig>> DescribeTopicConfigs(const Context&,
                                                                  const std::vector<std::string>&) override {
    return std::vector<kafka::ResourceConfig>{};
  }
  // The topic list is ignored: the answer holds the offsets of the whole cluster, and one Prepare
  // is good for one call.
  Result<kafka::ListedOffsets> ListEndOffsets(const Context&, const std::vector<std::string>&) override {
    return std::move(ends_);
  }
  Result<kafka::ListedOffsets> ListStartOffsets(const Context&, const std::vector<std::string>&) override {
    return std::move(starts_);
  }
  Result<std::vector<std::string>> ListGroups(const Context&) override { return std::vector<std::string>{}; }
  Result<std::vector<kafka::GroupLag>> Lag(const Context&, const std::vector<std::string>&) override {
    return std::vector<kafka::GroupLag>{};
  }
  void Close() override {}

 private:
  kafka::Metadata md_;
  kafka::ListedOffsets ends_, starts_;
};

class NopHost final : public quarnel::component::Host {
 public:
  quarnel::component::Extensions GetExtensions() const override { return {}; }
};

// Each topic gives 1000 * 4 + 1 = 4001 points, so a scrape gives 400100. The braces make the
// product 64-bit.
constexpr int64_t kPoints = int64_t{kTopics} * (kPartitions * 4 + 1);

void BM_TopicScrape(benchmark::State& state) {
  auto admin = std::make_shared<FakeAdmin>();
  auto provider = std::make_shared<kmr::AdminProvider>(
      quarnel::configkafka::NewDefaultClientConfig(), quarnel::Logger::Nop(),
      [admin](const Context&, const std::shared_ptr<quarnel::component::Host>&,
              const quarnel::configkafka::ClientConfig&,
              const quarnel::Logger&) -> Result<std::shared_ptr<kafka::ClusterAdmin>> {
        // Hands over the same object the benchmark holds, so that Prepare refills the very admin
        // the scraper queries.
        return std::shared_ptr<kafka::ClusterAdmin>(admin);
      });
  kmr::Config cfg;
  Result<std::shared_ptr<quarnel::scraper::Metrics>> s = kmr::CreateKafkaTopicsScraper(
      Context::Background(), provider, cfg, quarnel::component::CreateSettings{});
  // A failed creation short-circuits, so s is dereferenced only when it holds a scraper; an Error
  // that tests true means Start failed.
  if (!s.ok() || (*s)->Start(Context::Background(), std::make_shared<NopHost>())) {
    state.SkipWithError("cannot start the scraper");
    return;
  }
  // Builds the static cluster here, so that its one-time cost falls in no iteration.
  TheCluster();
  for (auto _ : state) {
    state.PauseTiming();
    admin->Prepare();
    state.ResumeTiming();
    quarnel::scraper::Scraped<quarnel::tmetric::Metrics> got = (*s)->ScrapeMetrics(Context::Background());
    // A scrape that lost points would look faster than it is, and the rate below assumes exactly
    // kPoints per iteration.
    if (got.data.DataPointCount() != kPoints) state.SkipWithError("unexpected point count");
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    // Without this, the batch would be destroyed at the closing brace, after timing has resumed.
    got = {};  // the batch and the answers are freed outside the timed part
    state.ResumeTiming();
  }
  (void)(*s)->Shutdown(Context::Background());
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_TopicScrape)->Unit(benchmark::kMillisecond);

// The same points written straight into a batch: the floor of any recorder.
void BM_DirectLoop(benchmark::State& state) {
  const Cluster& c = TheCluster();
  // Taken once and shared by all iterations, whereas the point timestamp is read anew for each
  // batch.
  const quarnel::tcommon::Timestamp start = quarnel::tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
  for (auto _ : state) {
    const quarnel::tcommon::Timestamp now = quarnel::tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
    quarnel::tmetric::Metrics md = quarnel::tmetric::NewMetrics();
    quarnel::tmetric::MetricSlice ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    struct Def {
      const char* name;
      bool sum;
    };
    // The order matters: point() picks a metric by its index here, so 0 is the current offset and
    // 4 the topic's partition count.
    const Def defs[] = {{"kafka.partition.current_offset", false},
                        {"kafka.partition.oldest_offset", false},
                        {"kafka.partition.replicas", true},
                        {"kafka.partition.replicas_in_sync", true},
                        {"kafka.topic.partitions", true}};
    std::vector<quarnel::tmetric::NumberDataPointSlice> dps;
    for (const Def& d : defs) {
      quarnel::tmetric::Metric m = ms.AppendEmpty();
      m.SetName(d.name);
      // Keeps each metric's point slice at hand, so that a write needs no lookup by name; points
      // appended through it land in md.
      dps.push_back(d.sum ? m.SetEmptySum().DataPoints() : m.SetEmptyGauge().DataPoints());
    }
    auto point = [&](int which, int64_t v, const std::string& topic, int64_t partition) {
      quarnel::tmetric::NumberDataPoint dp = dps[static_cast<size_t>(which)].AppendEmpty();
      dp.SetStartTimestamp(start);
      dp.SetTimestamp(now);
      dp.SetIntValue(v);
      dp.Attributes().PutStr("topic", topic);
      // A negative partition marks a topic-level point, which carries the topic attribute alone.
      if (partition >= 0) dp.Attributes().PutInt("partition", partition);
    };
    for (const kafka::TopicMetadata& t : c.md.topics) {
      point(4, static_cast<int64_t>(t.partitions.size()), t.name, -1);
      // Looked up once per topic, outside the partition loop; at() is needed because the maps are
      // const.
      const auto& ends = c.ends.at(t.name);
      const auto& starts = c.starts.at(t.name);
      for (const kafka::PartitionMetadata& p : t.partitions) {
        point(2, static_cast<int64_t>(p.replicas.size()), t.name, p.partition);
        point(3, static_cast<int64_t>(p.isr.size()), t.name, p.partition);
        // For partition 7 the four calls write 3 replicas, 2 in sync, current offset 1000007 and
        // oldest offset 7.
        point(0, ends.at(p.partition).offset, t.name, p.partition);
        point(1, starts.at(p.partition).offset, t.name, p.partition);
      }
    }
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_DirectLoop)->Unit(benchmark::kMillisecond);

}  // namespace
