// The memory of one scrape of a large /api/queues answer: 10^5 and 10^6
// queues of about 250 bytes each (25 MB and 250 MB, the second just inside
// the client's 256 MiB body cap). Each iteration copies the answer into a
// body, as the HTTP client reads it, then decodes, records and emits, the
// batch held to the end. Reported, against the answer's bytes:
// `peak_over_reply`, the highest the heap rose over the whole scrape
// (answer, decoder, records and the built batch together);
// `batch_over_reply`, what the emitted batch alone holds; and for the
// decoding alone (`BM_LargeQueuesDecode`) its peak with the body counted.
// `BM_LargeQueuesScrapeInParts` is the scrape as the receiver runs it: with
// an emit function that takes each part of kQueuesPerPart queues and drops
// it, as a consumer that exports it does; its `peak_over_reply` is the
// scrape's whole cost, the parts included.
// Heap bytes are counted by ../common/alloc_peak.cc's operator new at each
// block's usable size, around each call by ../common/peak_loop.h.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/alloc_peak.h"
#include "bench/common/peak_loop.h"
#include "receiver/rabbitmqreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace rmq = quarnel::rabbitmqreceiver;
namespace allocpeak = quarnel::allocpeak;
namespace bu = quarnel::benchutil;

namespace {

// One queue as a broker lists it without `?columns=`, trimmed of the
// statistics blocks a quiet broker leaves out: about 250 bytes.
std::string Queue(int i) {
  const std::string n = std::to_string(i);
  return R"({"consumers":)" + std::to_string(i % 5) + R"(,"durable":true,"message_stats":{"ack":)" + n +
         R"(,"deliver":)" + n + R"(,"publish":)" + n + R"(},"messages":)" + std::to_string(i % 11) +
         R"(,"messages_ready":)" + std::to_string(i % 7) + R"(,"messages_unacknowledged":)" + std::to_string(i % 3) +
         R"(,"name":"orders.shard-)" + n +
         R"(","node":"rabbit@broker-1","state":"running","type":"classic","vhost":"/"})";
}

const std::string& Answer(int queues) {
  static std::string a;
  static int made = -1;
  if (made != queues) {
    a.clear();
    a.shrink_to_fit();
    a.reserve(static_cast<size_t>(queues) * 260);
    a += "[";
    for (int i = 0; i < queues; ++i) {
      if (i) a += ",";
      a += Queue(i);
    }
    a += "]";
    made = queues;
  }
  return a;
}

// Hands the scraper the answer as the HTTP client does: a body of its own,
// decoded and dropped before the records go back.
class AnswerClient final : public rmq::Client {
 public:
  explicit AnswerClient(int queues) : queues_(queues) {}
  quarnel::Result<std::string> GetClusterName(const quarnel::Context&) override { return std::string(); }
  quarnel::Result<std::vector<rmq::models::Exchange>> GetExchanges(const quarnel::Context&) override {
    return std::vector<rmq::models::Exchange>{};
  }
  quarnel::Result<std::vector<rmq::models::Node>> GetNodes(const quarnel::Context&) override {
    return std::vector<rmq::models::Node>{};
  }
  quarnel::Result<std::vector<rmq::models::Queue>> GetQueues(const quarnel::Context&) override {
    std::string body = Answer(queues_);
    std::vector<rmq::models::Queue> out;
    if (quarnel::Error err = rmq::models::DecodeQueues(body, out)) return err;
    return out;
  }

 private:
  int queues_;
};

// One scrape of the scraper under a window; none when it failed.
std::optional<quarnel::scraper::Scraped<quarnel::tmetric::Metrics>> ScrapeOnce(benchmark::State& state,
                                                                               rmq::RabbitmqScraper& scraper,
                                                                               const int& handed, int queues) {
  quarnel::scraper::Scraped<quarnel::tmetric::Metrics> got = scraper.Scrape(quarnel::Context::Background());
  if (got.err || handed + got.data.ResourceMetrics().Len() != queues) {
    state.SkipWithError("scrape failed");
    return std::nullopt;
  }
  return got;
}

void BM_LargeQueuesScrape(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const auto bytes = static_cast<double>(Answer(queues).size());
  quarnel::component::CreateSettings set;
  rmq::RabbitmqScraper scraper(rmq::Config{}, set);
  scraper.SetClientForTesting(std::make_unique<AnswerClient>(queues));
  const int none = 0;
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f, [] { return 0; }, [&](int) { return ScrapeOnce(state, scraper, none, queues); })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "batch");
}
BENCHMARK(BM_LargeQueuesScrape)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LargeQueuesScrapeInParts(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const auto bytes = static_cast<double>(Answer(queues).size());
  quarnel::component::CreateSettings set;
  rmq::RabbitmqScraper scraper(rmq::Config{}, set);
  scraper.SetClientForTesting(std::make_unique<AnswerClient>(queues));
  int handed = 0, parts = 0;
  scraper.SetEmit([&](const quarnel::Context&, quarnel::tmetric::Metrics m) {
    handed += m.ResourceMetrics().Len();
    ++parts;
    return quarnel::Error{};
  });
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f,
          [&] {
            handed = parts = 0;
            return 0;
          },
          [&](int) { return ScrapeOnce(state, scraper, handed, queues); })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "batch");
  state.counters["parts"] = parts;
}
BENCHMARK(BM_LargeQueuesScrapeInParts)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LargeQueuesDecode(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const auto bytes = static_cast<double>(Answer(queues).size());
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f, [] { return 0; },
          [&](int) -> std::optional<std::vector<rmq::models::Queue>> {
            std::vector<rmq::models::Queue> out;
            std::string body = Answer(queues);
            if (rmq::models::DecodeQueues(body, out) || out.size() != static_cast<size_t>(queues)) {
              state.SkipWithError("decode failed");
              return std::nullopt;
            }
            return out;  // the body dropped first
          })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "records");
}
BENCHMARK(BM_LargeQueuesDecode)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
