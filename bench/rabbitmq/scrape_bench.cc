// One scrape of 10,000 queues: the /api/queues answer (the form a broker
// writes, ~1.1 KB a queue with its statistics and their rates) decoded,
// each queue recorded with the default metrics and closed into its
// resource entry, the batch emitted; against simdjson's on-demand walk of
// the same bytes alone (every member of every queue visited, every number
// read: the floor of any decoder). The two are taken turn about in each
// iteration on the thread's CPU clock; `walk_over_scrape` is the walk's
// time over the scrape's, the scrape's speed as a share of the walk's.
#include <time.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/common/cpu_clock.h"
#include "receiver/rabbitmqreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace rmq = quarnel::rabbitmqreceiver;

namespace {

// Sets the cost of a full queue scrape beside a bare simdjson pass over the same JSON, and times
// the decoding separately. The answer is built once and shared; the scraper gets it through a
// client that replaces the network, while the walk reads it directly. Walk and scrape alternate
// within each iteration, so drift in machine speed falls on both alike. This count sets both the
// size of the answer and the number of resource entries a scrape must return to be accepted.
constexpr int kQueues = 10000;

// The index varies the counts and the name, while the other members are fixed. For i = 8 the queue
// is queue-8 with 8 messages, 1 consumer (8 % 7) and 2 unacknowledged (8 % 3). Longer indexes make
// slightly longer queues.
std::string Queue(int i) {
  const std::string n = std::to_string(i);
  return R"({"arguments":{"x-queue-type":"classic"},"auto_delete":false,"backing_queue_status":{"avg_ack_egress_rate":0.0,"avg_ack_ingress_rate":0.0,"avg_egress_rate":0.0,"avg_ingress_rate":0.0,"delta":["delta","undefined",0,0,"undefined"],"len":)" +
         n + R"(,"mode":"default","next_seq_id":)" + n +
         R"(,"q1":0,"q2":0,"q3":0,"q4":0,"target_ram_count":"infinity","version":1},"consumer_capacity":0,"consumer_utilisation":null,"consumers":)" +
         std::to_string(i % 7) +
         R"(,"durable":true,"effective_policy_definition":{},"exclusive":false,"exclusive_consumer_tag":null,"garbage_collection":{"fullsweep_after":65535,"max_heap_size":0,"min_bin_vheap_size":46422,"min_heap_size":233,"minor_gcs":12},"head_message_timestamp":null,"idle_since":"2026-12-29T10:00:00.000+00:00","memory":13984,"message_bytes":)" +
         n +
         R"(,"message_bytes_paged_out":0,"message_bytes_persistent":0,"message_bytes_ram":0,"message_bytes_ready":)" +
         n + R"(,"message_bytes_unacknowledged":0,"message_stats":{"ack":)" + n +
         R"(,"ack_details":{"rate":0.2},"deliver":)" + n + R"(,"deliver_details":{"rate":0.2},"deliver_get":)" + n +
         R"(,"deliver_get_details":{"rate":0.2},"publish":)" + n +
         R"(,"publish_details":{"rate":1.4},"redeliver":0,"redeliver_details":{"rate":0.0}},"messages":)" + n +
         R"(,"messages_details":{"rate":0.0},"messages_paged_out":0,"messages_persistent":0,"messages_ram":0,"messages_ready":)" +
         n + R"(,"messages_ready_details":{"rate":0.0},"messages_ready_ram":0,"messages_unacknowledged":)" +
         std::to_string(i % 3) +
         R"(,"messages_unacknowledged_details":{"rate":0.0},"messages_unacknowledged_ram":0,"name":"queue-)" + n +
         R"(","node":"rabbit@broker-1","operator_policy":null,"policy":null,"recoverable_slaves":null,"reductions":41204,"reductions_details":{"rate":0.0},"single_active_consumer_tag":null,"state":"running","type":"classic","vhost":"/"})";
}

const std::string& Answer() {
  static const std::string a = [] {
    std::string out = "[";
    // The comma goes before every queue but the first, so the array has no trailing comma.
    for (int i = 0; i < kQueues; ++i) out += (i ? "," : "") + Queue(i);
    return out + "]";
  }();
  return a;
}

// Hands the scraper the answer to decode, as the HTTP client would.
class AnswerClient final : public rmq::Client {
 public:
  // The cluster name, exchanges and nodes come back empty but without error, so the queues are the
  // only records this client supplies.
  quarnel::Result<std::string> GetClusterName(const quarnel::Context&) override { return std::string(); }
  quarnel::Result<std::vector<rmq::models::Exchange>> GetExchanges(const quarnel::Context&) override {
    return std::vector<rmq::models::Exchange>{};
  }
  quarnel::Result<std::vector<rmq::models::Node>> GetNodes(const quarnel::Context&) override {
    return std::vector<rmq::models::Node>{};
  }
  quarnel::Result<std::vector<rmq::models::Queue>> GetQueues(const quarnel::Context&) override {
    // Each call decodes a copy, leaving the shared answer as it was built. The copy is part of the
    // scrape's measured time. Keeping the buffer as a member lets later calls reuse its capacity
    // instead of allocating about 11 MB again.
    body_ = Answer();
    std::vector<rmq::models::Queue> out;
    if (quarnel::Error err = rmq::models::DecodeQueues(body_, out)) return err;
    return out;
  }

 private:
  std::string body_;
};

// The walk: every member of every queue, every number read.
bool Walk(const std::string& answer, simdjson::ondemand::parser& parser, double& sum) {
  // On-demand parsing needs readable padding past the end of the input, which this copy provides.
  // It is made on every call and so counts in the walk's time, as the client's copy does in the
  // scrape's.
  simdjson::padded_string padded(answer);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return false;
  simdjson::ondemand::array arr;
  if (doc.get_array().get(arr)) return false;
  for (auto element : arr) {
    simdjson::ondemand::object obj;
    if (element.get_object().get(obj)) return false;
    for (auto field : obj) {
      std::string_view key;
      // On-demand reads forward only: the key has to be taken before its value. It is unescaped
      // for the work involved and not otherwise used.
      if (field.unescaped_key().get(key)) return false;
      simdjson::ondemand::value v;
      if (field.value().get(v)) return false;
      simdjson::ondemand::json_type t;
      if (v.type().get(t)) return false;
      // Numbers and strings directly inside a queue are converted. Null, booleans and nested
      // values such as message_stats get only their type looked at, and the iterator steps over
      // them on its way to the next field. Adding to sum gives each conversion a visible result,
      // so the compiler cannot drop it.
      if (t == simdjson::ondemand::json_type::number) {
        double d = 0;
        if (v.get_double().get(d)) return false;
        sum += d;
      } else if (t == simdjson::ondemand::json_type::string) {
        std::string_view s;
        if (v.get_string().get(s)) return false;
        sum += static_cast<double>(s.size());
      }
    }
  }
  return true;
}

void BM_QueuesScrapeTurnAboutWithWalk(benchmark::State& state) {
  quarnel::component::CreateSettings set;
  rmq::RabbitmqScraper scraper(rmq::Config{}, set);
  scraper.SetClientForTesting(std::make_unique<AnswerClient>());
  // Lives outside the loop so that its internal buffers are reused from one pass to the next. It
  // serves one document at a time, which holds here because Walk finishes with its document before
  // returning.
  simdjson::ondemand::parser parser;
  double walk_seconds = 0, scrape_seconds = 0;
  // This call also builds the answer if nothing has yet, before the first clock reading.
  const auto bytes = static_cast<double>(Answer().size());
  for (auto _ : state) {
    const double t0 = quarnel::benchutil::ThreadCpuSeconds();
    double sum = 0;
    if (!Walk(Answer(), parser, sum)) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(sum);
    // One reading ends the walk and starts the scrape, so no time falls between the two.
    const double t1 = quarnel::benchutil::ThreadCpuSeconds();
    quarnel::scraper::Scraped<quarnel::tmetric::Metrics> got = scraper.Scrape(quarnel::Context::Background());
    // A short batch counts as failure too; otherwise a scrape that lost queues would look faster.
    if (got.err || got.data.ResourceMetrics().Len() != kQueues) {
      state.SkipWithError("scrape failed");
      return;
    }
    benchmark::DoNotOptimize(got);
    // Read while got is still alive, so freeing the batch at the end of the pass is not charged to
    // the scrape.
    const double t2 = quarnel::benchutil::ThreadCpuSeconds();
    walk_seconds += t1 - t0;
    scrape_seconds += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["answer_MB"] = bytes / 1e6;
  state.counters["walk_MB_per_s"] = bytes * n / walk_seconds / 1e6;
  state.counters["scrape_MB_per_s"] = bytes * n / scrape_seconds / 1e6;
  // A walk of 10 ms against a scrape of 40 ms gives 0.25: the scrape runs at a quarter of the
  // walk's speed.
  state.counters["walk_over_scrape"] = scrape_seconds > 0 ? walk_seconds / scrape_seconds : 0;
}
BENCHMARK(BM_QueuesScrapeTurnAboutWithWalk)->Unit(benchmark::kMillisecond);

// The decoding share alone.
void BM_QueuesDecode(benchmark::State& state) {
  std::string body;
  std::vector<rmq::models::Queue> out;
  for (auto _ : state) {
    // Refilled on every pass so that each decode starts from the same bytes. The copy falls inside
    // the timed loop and so lowers the reported throughput a little.
    body = Answer();
    if (rmq::models::DecodeQueues(body, out)) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  // Counts the answer's bytes once per pass, which makes the library report bytes of JSON per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_QueuesDecode)->Unit(benchmark::kMillisecond);

}  // namespace
