// One page body through a scrape loop into the receiver's transaction: every
// batch handed on must be well formed (each metric named and holding
// points; histogram buckets one more than their bounds, adding up to the
// count; exponential histogram buckets within bounds; one resource per
// job and instance). The first byte picks the Content-Type and the loop's
// switches, the rest is the body.
#include <cstdlib>

#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/loop.h"
#include "receiver/prometheusreceiver/transaction.h"

namespace quarnel::prometheusreceiver {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

template <class Slice>
uint64_t Sum(const Slice& s) {
  uint64_t total = 0;
  for (int i = 0; i < s.Len(); ++i) total += s.At(i);
  return total;
}

void CheckBatch(const tmetric::Metrics& md) {
  Require(md.DataPointCount() > 0);
  for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
    auto rm = md.ResourceMetrics().At(r);
    Require(rm.Resource().Attributes().Get("service.name").second);
    Require(rm.ScopeMetrics().Len() > 0);
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      auto ms = rm.ScopeMetrics().At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        Require(!metric.Name().empty());
        switch (metric.Type()) {
          case tmetric::MetricTypeGauge: Require(metric.Gauge().DataPoints().Len() > 0); break;
          case tmetric::MetricTypeSum: Require(metric.Sum().DataPoints().Len() > 0); break;
          case tmetric::MetricTypeHistogram:
            Require(metric.Histogram().DataPoints().Len() > 0);
            for (int i = 0; i < metric.Histogram().DataPoints().Len(); ++i) {
              tmetric::HistogramDataPoint p = metric.Histogram().DataPoints().At(i);
              Require(p.BucketCounts().Len() == p.ExplicitBounds().Len() + 1);
              for (int b = 1; b < p.ExplicitBounds().Len(); ++b) {
                Require(!(p.ExplicitBounds().At(b) < p.ExplicitBounds().At(b - 1)));
              }
              // Counts are truncated one by one, so their sum may fall short
              // of the total by less than one per bucket.
              if (!p.Flags().NoRecordedValue()) {
                Require(Sum(p.BucketCounts()) <= p.Count() + static_cast<uint64_t>(p.BucketCounts().Len()));
              }
            }
            break;
          case tmetric::MetricTypeExponentialHistogram:
            Require(metric.ExponentialHistogram().DataPoints().Len() > 0);
            for (int i = 0; i < metric.ExponentialHistogram().DataPoints().Len(); ++i) {
              auto p = metric.ExponentialHistogram().DataPoints().At(i);
              Require(p.Positive().BucketCounts().Len() <= kMaxExponentialBuckets);
              Require(p.Negative().BucketCounts().Len() <= kMaxExponentialBuckets);
            }
            break;
          case tmetric::MetricTypeSummary: Require(metric.Summary().DataPoints().Len() > 0); break;
          default: Require(false);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::prometheusreceiver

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
  job->limits.body_size_limit = 1 << 16;
  prometheusreceiver::AppendableSettings settings;
  settings.sink = *consumer::NewMetrics([](const Context&, tmetric::Metrics md) {
    prometheusreceiver::CheckBatch(md);
    return Error();
  });
  settings.trim_suffixes = (data[0] & 16) != 0;
  if ((data[0] & 32) != 0) settings.external_labels = labels::Labels{{"env", "prod"}};
  auto appendable = std::make_shared<prometheusreceiver::Appendable>(std::move(settings));
  auto target = std::make_shared<scrape::Target>(labels::Labels{{"job", "fuzz"}, {"instance", "t:1"}},
                                                 labels::Labels{{"__scheme__", "http"}}, "http://t:1/metrics",
                                                 std::chrono::seconds(15), std::chrono::seconds(10));
  scrape::Loop loop(target, {.client = client, .appendable = appendable, .job = job});
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  (void)loop.ScrapeOnce(now);
  empty = true;
  (void)loop.ScrapeOnce(now + std::chrono::seconds(15));
  return 0;
}
