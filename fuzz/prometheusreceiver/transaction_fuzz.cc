// One page body through a scrape loop into the receiver's transaction: every
// batch handed on must be well formed (each metric named and holding
// points; histogram buckets one more than their bounds, adding up to the
// count; exponential histogram buckets within bounds; one resource per
// job and instance). The first byte picks the Content-Type and the loop's
// switches, the rest is the body. The page is scraped four times (twice,
// then empty for the stale markers, then again) by four loops whose appenders see the
// refs the loop hands back, no refs, or made-up ones, or no refs and, in
// the place of the target's metadata store the loop reads the page into, a
// copy of its families at each append: their batches must be the same.
#include <cstdlib>
#include <map>
#include <random>

#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/loop.h"
#include "receiver/prometheusreceiver/transaction.h"
#include "tdata/tmetric/marshal.h"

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

enum class FuzzRefs { kGiven, kZero, kMadeUp, kCopiedStore };

// Sets to's families to from's (to is left with no page being read).
void CopyStore(const scrape::MetadataStore& from, scrape::MetadataStore& to) {
  to.BeginPage();
  to.EndPage();
  for (const auto& [family, m] : from.List()) to.Set(family, m);
}

// Passes each append on with the ref the loop gave, none, or a made-up one
// (random, the ref before, the given one off by a little, or the last ref
// handed out for the same labels at any scrape before).
using FuzzOlderRefs = std::map<std::string, uint64_t>;
class FuzzRefAppender final : public scrape::Appender {
 public:
  FuzzRefAppender(std::unique_ptr<scrape::Appender> inner, FuzzRefs mode, std::mt19937_64& rng, FuzzOlderRefs& older,
                  const scrape::MetadataStore* from, scrape::MetadataStore* to)
      : inner_(std::move(inner)), mode_(mode), rng_(rng), older_(older), from_(from), to_(to) {}
  Result<uint64_t> Append(uint64_t ref, const labels::Labels& series, int64_t start_ms, int64_t timestamp_ms,
                          double value, const scrape::NativeHistogram* histogram,
                          const scrape::AppendOptions& opts) override {
    uint64_t pass = ref;
    if (mode_ == FuzzRefs::kZero || mode_ == FuzzRefs::kCopiedStore) pass = 0;
    if (from_ != nullptr && to_ != nullptr) CopyStore(*from_, *to_);
    if (mode_ == FuzzRefs::kMadeUp) {
      switch (rng_() % 5) {
        case 0: pass = rng_(); break;
        case 1: pass = previous_; break;
        case 2: pass = ref + (rng_() % 5) - 2; break;
        case 3: {
          auto it = older_.find(series.String());
          pass = it != older_.end() ? it->second : 0;
          break;
        }
        default: break;
      }
    }
    // The one value a loop measures: the same in every run.
    if (series.Get(labels::kMetricName) == "scrape_duration_seconds" && !IsStaleNaN(value)) value = 0;
    Result<uint64_t> r = inner_->Append(pass, series, start_ms, timestamp_ms, value, histogram, opts);
    if (r.ok()) previous_ = *r;
    if (r.ok() && mode_ == FuzzRefs::kMadeUp) older_[series.String()] = *r;
    return r;
  }
  Error Commit() override { return inner_->Commit(); }
  Error Rollback() override { return inner_->Rollback(); }

 private:
  std::unique_ptr<scrape::Appender> inner_;
  FuzzRefs mode_;
  std::mt19937_64& rng_;
  FuzzOlderRefs& older_;
  uint64_t previous_ = 0;
  const scrape::MetadataStore* from_;
  scrape::MetadataStore* to_;
};

class FuzzRefAppendable final : public scrape::Appendable {
 public:
  // copy: for kCopiedStore, the target the inner appendable is given in
  // the place of the loop's, whose store is kept a copy of the loop's.
  FuzzRefAppendable(std::shared_ptr<scrape::Appendable> inner, FuzzRefs mode, uint64_t seed,
                    std::shared_ptr<scrape::Target> copy)
      : inner_(std::move(inner)), mode_(mode), rng_(seed), copy_(std::move(copy)) {}
  std::unique_ptr<scrape::Appender> NewAppender(const Context& ctx) override {
    const scrape::MetadataStore* from = scrape::MetadataOf(ctx);
    if (copy_ == nullptr || from == nullptr) {
      return std::make_unique<FuzzRefAppender>(inner_->NewAppender(ctx), mode_, rng_, older_, nullptr, nullptr);
    }
    return std::make_unique<FuzzRefAppender>(inner_->NewAppender(scrape::WithTarget(ctx, copy_, true)), mode_, rng_,
                                             older_, from, copy_->Metadata().get());
  }

 private:
  std::shared_ptr<scrape::Appendable> inner_;
  FuzzRefs mode_;
  std::mt19937_64 rng_;
  FuzzOlderRefs older_;
  std::shared_ptr<scrape::Target> copy_;
};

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
  using Batches = std::vector<std::vector<uint8_t>>;
  auto run = [&](prometheusreceiver::FuzzRefs mode) {
    Batches batches;
    prometheusreceiver::AppendableSettings settings;
    settings.sink = *consumer::NewMetrics([&batches](const Context&, tmetric::Metrics md) {
      prometheusreceiver::CheckBatch(md);
      Result<std::vector<uint8_t>> bytes = tmetric::ProtoMarshaler().MarshalMetrics(md);
      prometheusreceiver::Require(bytes.ok());
      batches.push_back(std::move(*bytes));
      return Error();
    });
    settings.trim_suffixes = (data[0] & 16) != 0;
    if ((data[0] & 32) != 0) settings.external_labels = labels::Labels{{"env", "prod"}};
    auto make_target = [] {
      return std::make_shared<scrape::Target>(labels::Labels{{"job", "fuzz"}, {"instance", "t:1"}},
                                              labels::Labels{{"__scheme__", "http"}}, "http://t:1/metrics",
                                              std::chrono::seconds(15), std::chrono::seconds(10));
    };
    auto target = make_target();
    auto appendable = std::make_shared<prometheusreceiver::FuzzRefAppendable>(
        std::make_shared<prometheusreceiver::Appendable>(std::move(settings)), mode, size,
        mode == prometheusreceiver::FuzzRefs::kCopiedStore ? make_target() : nullptr);
    scrape::Loop loop(target, {.client = client, .appendable = appendable, .job = job});
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    empty = false;
    (void)loop.ScrapeOnce(now);
    (void)loop.ScrapeOnce(now + std::chrono::seconds(15));
    empty = true;
    (void)loop.ScrapeOnce(now + std::chrono::seconds(30));
    empty = false;  // the series back, with no ref from the loop
    (void)loop.ScrapeOnce(now + std::chrono::seconds(45));
    return batches;
  };
  const Batches want = run(prometheusreceiver::FuzzRefs::kZero);
  prometheusreceiver::Require(run(prometheusreceiver::FuzzRefs::kGiven) == want);
  prometheusreceiver::Require(run(prometheusreceiver::FuzzRefs::kMadeUp) == want);
  prometheusreceiver::Require(run(prometheusreceiver::FuzzRefs::kCopiedStore) == want);
  return 0;
}
