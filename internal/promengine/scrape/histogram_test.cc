// Native histograms through the scrape loop: a protobuf page (encoded by
// libprotobuf from metrics.proto) whose histogram reaches the appender as
// one histogram sample, and goes stale as one series when it vanishes.
#include <gtest/gtest.h>

#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/loop.h"
#include "internal/promengine/scrape/testing/recorder.h"
#include "internal/promengine/textparse/testing/delimited.h"

namespace quarnel::promengine::scrape {
namespace {

namespace pb = io::prometheus::client;
using namespace std::chrono_literals;
using textparse::testing::Delimited;

pb::MetricFamily NativeFamily() {
  pb::MetricFamily f;
  f.set_name("rpc_seconds");
  f.set_help("RPC latency.");
  f.set_type(pb::HISTOGRAM);
  pb::Metric* m = f.add_metric();
  auto* l = m->add_label();
  l->set_name("method");
  l->set_value("get");
  pb::Histogram* h = m->mutable_histogram();
  h->set_sample_count(5);
  h->set_sample_sum(1.5);
  h->set_schema(0);
  h->set_zero_threshold(1e-128);
  h->set_zero_count(1);
  auto* span = h->add_positive_span();
  span->set_offset(0);
  span->set_length(2);
  h->add_positive_delta(3);
  h->add_positive_delta(-2);
  return f;
}

pb::MetricFamily Gauge() {
  pb::MetricFamily f;
  f.set_name("temp");
  f.set_type(pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(21);
  return f;
}

TEST(HistogramScrapeTest, NativeHistogramAndItsStaleMarker) {
  std::string page = Delimited({NativeFamily(), Gauge()});
  auto client = std::make_shared<nethttp::RoundTripperFunc>([&](nethttp::Request&) {
    auto r = std::make_unique<nethttp::Response>();
    r->status_code = 200;
    r->header.Set("Content-Type",
                  "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
    r->body = std::make_unique<BytesReader>(std::vector<uint8_t>(page.begin(), page.end()));
    return Result<std::unique_ptr<nethttp::Response>>(std::move(r));
  });
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "rpc";
  job->scrape_protocols = {std::string(config::kPrometheusProto)};
  auto recorder = std::make_shared<testing::Recorder>();
  auto target = std::make_shared<Target>(labels::Labels{{"job", "rpc"}, {"instance", "h:1"}}, labels::Labels{},
                                         "http://h:1/metrics", 15s, 10s);
  Loop loop(target, {.client = client, .appendable = recorder, .job = job});
  const auto now = std::chrono::system_clock::time_point(1700000000s);
  ScrapeResult r = loop.ScrapeOnce(now);
  ASSERT_FALSE(r.error) << r.error.Message();
  testing::Batch b = recorder->Batches().back();
  const testing::Sample* h = b.Find(R"({__name__="rpc_seconds", instance="h:1", job="rpc", method="get"})");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->histogram);
  EXPECT_EQ(h->family, "rpc_seconds");
  ASSERT_TRUE(h->metadata);
  EXPECT_EQ(h->metadata->type, MetricType::Histogram);
  EXPECT_EQ(b.Value("scrape_samples_scraped"), 2);
  EXPECT_EQ(b.Value("scrape_series_added"), 2);

  // The histogram vanishes: one float stale marker for its series.
  page = Delimited({Gauge()});
  ASSERT_FALSE(loop.ScrapeOnce(now + 15s).error);
  b = recorder->Batches().back();
  h = b.Find(R"({__name__="rpc_seconds", instance="h:1", job="rpc", method="get"})");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->histogram);
  EXPECT_EQ(h->Bits(), textparse::kStaleNaNBits);
  EXPECT_EQ(b.Stale(), 1u);
}

}  // namespace
}  // namespace quarnel::promengine::scrape
