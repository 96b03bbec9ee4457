// One page body through a scrape loop into a recording appendable, then an
// empty page: every committed batch must be consistent. The first byte picks
// the page's Content-Type and the job's settings, the rest is the body.
#include <cstdlib>
#include <set>

#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/loop.h"
#include "internal/promengine/scrape/testing/recorder.h"

namespace quarnel::promengine::scrape {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kReport[] = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                                        "scrape_samples_post_metric_relabeling", "scrape_series_added"};

// The batch's page samples (all but the report at its end) and their
// series; checks the report's shape and what it says of them.
// With start timestamps a series' start may bring a zero sample before the
// page's own, which the report does not count.
std::set<std::string> CheckBatch(const testing::Batch& b, const std::set<std::string>& last, bool honor_labels,
                                 bool start_timestamps) {
  Check(b.samples.size() >= 5);
  const size_t page = b.samples.size() - 5;
  for (size_t i = 0; i < 5; ++i) Check(b.samples[page + i].labels.Get(labels::kMetricName) == kReport[i]);
  const double up = b.samples[page].value;
  Check(up == 0 || up == 1);
  size_t written = 0, zero_like = 0;
  std::set<std::string> series;
  for (size_t i = 0; i < page; ++i) {
    const testing::Sample& s = b.samples[i];
    if (!honor_labels)
      Check(s.labels.Get(labels::kJobLabel) == "fuzz" && s.labels.Get(labels::kInstanceLabel) == "t:1");
    if (textparse::IsStaleNaN(s.value) && !s.histogram && last.contains(s.series) && !series.contains(s.series)) {
      continue;  // a stale marker for a series of the batch before
    }
    Check(up == 1);  // a failed scrape writes stale markers only
    ++written;
    if (start_timestamps && s.start_ms != 0 && s.timestamp_ms == s.start_ms && (s.histogram || s.value == 0)) {
      ++zero_like;
    }
    series.insert(s.series);
  }
  const double reported = b.samples[page + 3].value;
  Check(reported <= static_cast<double>(written) && reported >= static_cast<double>(written - zero_like));
  Check(b.samples[page + 2].value >= b.samples[page + 3].value);
  return series;
}

}  // namespace
}  // namespace quarnel::promengine::scrape

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::promengine;
  if (size == 0) return 0;
  static constexpr const char* kProto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
  static constexpr const char* kTypes[] = {"text/plain; version=0.0.4", "application/openmetrics-text; version=1.0.0",
                                           kProto, "text/plain; version=1.0.0"};
  std::string type = kTypes[data[0] % 4];
  std::vector<uint8_t> body(data + 1, data + size);
  bool empty = false;
  auto client = std::make_shared<nethttp::RoundTripperFunc>([&](nethttp::Request&) {
    auto r = std::make_unique<nethttp::Response>();
    r->status_code = 200;
    r->header.Set("Content-Type", empty ? "text/plain; version=0.0.4" : type);
    r->body = std::make_unique<BytesReader>(empty ? std::vector<uint8_t>{} : body);
    return Result<std::unique_ptr<nethttp::Response>>(std::move(r));
  });
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "fuzz";
  job->honor_timestamps = (data[0] & 4) != 0;
  job->honor_labels = (data[0] & 8) != 0;
  job->limits.sample_limit = (data[0] & 16) != 0 ? 3 : 0;
  job->limits.body_size_limit = 1 << 16;
  job->scrape_classic_histograms = (data[0] & 64) != 0;
  if ((data[0] & 128) != 0) {
    job->native_histogram_bucket_limit = 4;
    job->native_histogram_min_bucket_factor = 1.5;
  }
  const bool start_timestamps = (data[0] & 32) != 0;
  auto recorder = std::make_shared<scrape::testing::Recorder>();
  auto target = std::make_shared<scrape::Target>(labels::Labels{{"job", "fuzz"}, {"instance", "t:1"}}, labels::Labels{},
                                                 "http://t:1/metrics", std::chrono::seconds(15),
                                                 std::chrono::seconds(10));
  scrape::Loop loop(target,
                    {.client = client, .appendable = recorder, .job = job, .start_timestamps = start_timestamps});
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  (void)loop.ScrapeOnce(now);
  empty = true;
  (void)loop.ScrapeOnce(now + std::chrono::seconds(15));
  std::set<std::string> last;
  for (const scrape::testing::Batch& b : recorder->Batches()) {
    if (b.rolled_back) continue;
    scrape::Check(b.committed);
    last = scrape::CheckBatch(b, last, job->honor_labels, start_timestamps);
  }
  return 0;
}
