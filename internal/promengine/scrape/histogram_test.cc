// Native histograms through the scrape loop: a protobuf page (encoded by
// libprotobuf from metrics.proto) whose histogram reaches the appender as
// one histogram sample, and goes stale as one series when it vanishes; the
// job's limits on them, their classic buckets, and their start.
#include "internal/promengine/scrape/histogram.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/loop.h"
#include "internal/promengine/scrape/testing/recorder.h"
#include "internal/promengine/textparse/testing/delimited.h"

namespace quarnel::promengine::scrape {
namespace {

namespace pb = io::prometheus::client;
using namespace std::chrono_literals;
using textparse::testing::Delimited;

// A histogram whose parts add up: deltas 3 and -2 give buckets of 3 and 1, and the zero bucket's 1
// makes the sample_count of 5. The tests below expect that 5 as the native count and as the +Inf
// bucket.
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

// A second series that does not depend on the histogram, so a page can lose the histogram and
// still be a valid scrape.
pb::MetricFamily Gauge() {
  pb::MetricFamily f;
  f.set_name("temp");
  f.set_type(pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(21);
  return f;
}

// Answers every request with `page` as it is then (kept by reference).
std::shared_ptr<nethttp::RoundTripper> ProtoClient(const std::string& page) {
  // The page is captured by reference, so the string must outlive the client. Each answer gets its
  // own copy of the bytes, and changing the string affects later requests only.
  return std::make_shared<nethttp::RoundTripperFunc>([&page](nethttp::Request&) {
    auto r = std::make_unique<nethttp::Response>();
    r->status_code = 200;
    r->header.Set("Content-Type",
                  "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
    r->body = std::make_unique<BytesReader>(std::vector<uint8_t>(page.begin(), page.end()));
    return Result<std::unique_ptr<nethttp::Response>>(std::move(r));
  });
}

// One scrape of `page` by a protobuf job.
struct ProtoScrape {
  // Runs the whole scrape while being constructed, so a test reads result and batch straight away.
  // Name, protocols, client, appendable and job are set here over whatever the caller passed;
  // other fields of job and extra, such as the limits or start_timestamps, come through.
  explicit ProtoScrape(const std::string& page, config::ScrapeConfig job = {}, LoopOptions extra = {}) {
    job.job_name = "rpc";
    job.scrape_protocols = {std::string(config::kPrometheusProto)};
    extra.client = ProtoClient(page);
    // recorder already exists here, because the default initializers of the members run before the
    // constructor's body.
    extra.appendable = recorder;
    extra.job = std::make_shared<config::ScrapeConfig>(job);
    Loop loop(std::make_shared<Target>(labels::Labels{{"job", "rpc"}, {"instance", "h:1"}}, labels::Labels{},
                                       "http://h:1/metrics", 15s, 10s),
              std::move(extra));
    // A fixed time, so that tests can compare timestamps exactly: it is 1700000000000 in
    // milliseconds.
    result = loop.ScrapeOnce(std::chrono::system_clock::time_point(1700000000s));
    // Needs at least one recorded batch. A failed scrape is expected to leave one too, as the
    // bucket limit test reads up = 0 from it.
    batch = recorder->Batches().back();
  }
  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  ScrapeResult result;
  testing::Batch batch;
};

// Bucket index to count, from spans and absolute counts or deltas.
std::map<int64_t, double> Expand(const std::vector<textparse::BucketSpan>& spans, const std::vector<double>& counts,
                                 const std::vector<int64_t>& deltas) {
  // Empty counts mean that the deltas are to be summed up instead. at() throws when the spans
  // cover more buckets than there are values, so a mismatch between the two fails the test.
  std::map<int64_t, double> out;
  int64_t index = 0, running = 0;
  size_t k = 0;
  for (const textparse::BucketSpan& s : spans) {
    // After a span, index is already one past its last bucket, so adding the next offset skips
    // exactly that many buckets. For the first span the offset is the index itself.
    index += s.offset;
    for (uint32_t j = 0; j < s.length; ++j, ++index, ++k) {
      if (counts.empty()) running += deltas.at(k);
      out[index] = counts.empty() ? static_cast<double>(running) : counts.at(k);
    }
  }
  return out;
}

TEST(HistogramLimitTest, ReduceResolutionMergesBuckets) {
  // Schema 0, buckets -1, 0, 2, 3 holding 1, 2, 3, 4 (index 1 empty), and
  // one negative bucket at 5.
  textparse::NativeHistogram h;
  // 1 + 2 + 3 + 4 on the positive side and 5 on the negative.
  h.count = 15;
  h.sum = 20;
  h.zero_count = 0;
  // The first span covers -1 and 0 and leaves the index at 1. The second skips that one bucket and
  // covers 2 and 3.
  h.positive_spans = {{-1, 2}, {1, 2}};
  h.positive_deltas = {1, 1, 1, 1};
  h.negative_spans = {{5, 1}};
  h.negative_deltas = {5};
  // Copied before h is reduced, so that both forms start from the same buckets.
  textparse::NativeHistogram f = h;  // the same with float counts
  f.float_counts = true;
  f.positive_deltas = {};
  f.negative_deltas = {};
  f.positive_counts = {1, 2, 3, 4};
  f.negative_counts = {5};

  // Schema -1: (0.25, 1] holds buckets -1 and 0, (1, 4] bucket 2, (4, 16] bucket 3.
  ReduceResolution(h, -1);
  EXPECT_EQ(h.schema, -1);
  // Buckets -1, 0, 2, 3 go to 0, 0, 1, 2. The gap at index 1 has closed, so two spans become one
  // of length 3.
  ASSERT_EQ(h.positive_spans.size(), 1u);
  EXPECT_EQ(h.positive_spans[0].offset, 0);
  EXPECT_EQ(h.positive_spans[0].length, 3u);
  // The merged counts are 3, 3 and 4, which as deltas are 3, 0 and 1.
  EXPECT_EQ(h.positive_deltas, (std::vector<int64_t>{3, 0, 1}));
  ASSERT_EQ(h.negative_spans.size(), 1u);
  // ((5 - 1) >> 1) + 1 is 3, and as the first span's offset it is the index itself.
  EXPECT_EQ(h.negative_spans[0].offset, 3);
  EXPECT_EQ(h.negative_deltas, (std::vector<int64_t>{5}));
  EXPECT_EQ(h.count, 15u);
  ReduceResolution(f, -1);
  EXPECT_EQ(Expand(f.positive_spans, f.positive_counts, {}), (std::map<int64_t, double>{{0, 3}, {1, 3}, {2, 4}}));
  // A higher schema is no reduction.
  ReduceResolution(f, 2);
  EXPECT_EQ(f.schema, -1);

  // Against a plain regrouping of every bucket, for each step down from 8,
  // over buckets spread around 0 with gaps.
  textparse::NativeHistogram wide;
  wide.schema = 8;
  wide.float_counts = true;
  // The spans cover -37 to -33, then -29, then 32 to 35, then 236 and 237: twelve buckets,
  // matching the twelve counts.
  wide.positive_spans = {{-37, 5}, {3, 1}, {60, 4}, {200, 2}};
  wide.positive_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::map<int64_t, double> before = Expand(wide.positive_spans, wide.positive_counts, {});
  // Each round starts again from the schema 8 histogram, so shifts of 1 to 12 are tested in one
  // jump and not as a chain of single steps.
  for (int32_t schema = 7; schema >= -4; --schema) {
    SCOPED_TRACE(schema);
    textparse::NativeHistogram r = wide;
    ReduceResolution(r, schema);
    std::map<int64_t, double> want;
    // The same index formula as the code under test, but collected in a map, so the check is on
    // how spans and counts are rebuilt.
    for (const auto& [i, c] : before) want[((i - 1) >> (8 - schema)) + 1] += c;
    EXPECT_EQ(Expand(r.positive_spans, r.positive_counts, {}), want);
    // An offset of 0 after the first span would mean that two touching spans were not joined. The
    // first is left out, since its offset is an index and may be negative.
    for (size_t k = 1; k < r.positive_spans.size(); ++k) EXPECT_GT(r.positive_spans[k].offset, 0);
  }
}

TEST(HistogramLimitTest, MaxSchemaForFactor) {
  // 1.00271 lies just under schema 8's growth factor of 2^(1/256), about 1.002711, so 8 still
  // qualifies, while 1.003 needs 7. Powers such as 2, 4 and 16 hit a schema exactly, and 1e300
  // would give -10 without the lower bound.
  const std::pair<double, int32_t> cases[] = {{0, 8},   {1, 8}, {1.00271, 8}, {1.003, 7}, {1.1, 2},    {1.2, 1},
                                              {1.5, 0}, {2, 0}, {4, -1},      {16, -2},   {65536, -4}, {1e300, -4}};
  for (const auto& [factor, schema] : cases) EXPECT_EQ(MaxSchemaForFactor(factor), schema) << factor;
}

// Schema 3, 16 buckets of one at indices 0 to 15: 9 buckets at schema 2, 5
// at 1, 3 at 0, 2 below that.
pb::MetricFamily FineFamily() {
  pb::MetricFamily f;
  f.set_name("fine_seconds");
  f.set_type(pb::HISTOGRAM);
  pb::Histogram* h = f.add_metric()->mutable_histogram();
  h->set_sample_count(16);
  h->set_sample_sum(30);
  h->set_schema(3);
  h->set_zero_threshold(1e-128);
  auto* span = h->add_positive_span();
  span->set_offset(0);
  span->set_length(16);
  h->add_positive_delta(1);
  // A delta of 0 repeats the count before it, so all sixteen buckets hold 1.
  for (int i = 1; i < 16; ++i) h->add_positive_delta(0);
  return f;
}

TEST(HistogramScrapeTest, BucketLimitAndGrowthFactor) {
  const std::string page = Delimited({FineFamily()});
  struct Case {
    uint64_t limit;
    double factor;
    int32_t schema;  // -99: the scrape fails
    // In {10, 0} schema 3 has 16 buckets, too many, and schema 2 has 9, which fit. In {4, 1.1} the
    // factor first caps the schema at 2, then the limit lowers it through 1 with 5 buckets to 0
    // with 3. A limit of 1 cannot be met: index 0 stays at 0 and the others end at 1, so two
    // buckets remain even at schema -4.
    size_t buckets;
  } cases[] = {
      {0, 0, 3, 16},  {16, 0, 3, 16}, {10, 0, 2, 9},  {5, 0, 1, 5},  {4, 0, 0, 3},
      {0, 1.1, 2, 9}, {0, 2, 0, 3},   {4, 1.1, 0, 3}, {2, 0, -1, 2}, {1, 0, -99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.factor));
    config::ScrapeConfig job;
    job.native_histogram_bucket_limit = c.limit;
    job.native_histogram_min_bucket_factor = c.factor;
    ProtoScrape s(page, job);
    if (c.schema == -99) {
      ASSERT_TRUE(s.result.error);
      EXPECT_EQ(s.result.error.Message(), "histogram bucket limit exceeded");
      // Exceeding the limit fails the scrape as a whole, not just the one series, so the target is
      // reported as down.
      EXPECT_EQ(s.batch.Value("up"), 0);
      continue;
    }
    ASSERT_FALSE(s.result.error) << s.result.error.Message();
    const testing::Sample* h = s.batch.Find(R"({__name__="fine_seconds", instance="h:1", job="rpc"})");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->histogram);
    EXPECT_EQ(h->native.schema, c.schema);
    // There is one delta for each stored bucket, so this is the number that the limit is compared
    // with.
    EXPECT_EQ(h->native.positive_deltas.size(), c.buckets);
    std::map<int64_t, double> counts = Expand(h->native.positive_spans, {}, h->native.positive_deltas);
    double total = 0;
    for (const auto& [i, n] : counts) total += n;
    // Merging moves observations between buckets but loses none.
    EXPECT_EQ(total, 16);
    EXPECT_EQ(h->native.count, 16u);
  }
}

// A histogram with native and classic buckets: the classic series only
// when the job asks for them, after the native one.
TEST(HistogramScrapeTest, ClassicHistograms) {
  pb::MetricFamily f = NativeFamily();
  pb::Histogram* h = f.mutable_metric(0)->mutable_histogram();
  auto* b = h->add_bucket();
  b->set_upper_bound(0.5);
  b->set_cumulative_count(2);
  b = h->add_bucket();
  b->set_upper_bound(1);
  b->set_cumulative_count(4);
  // Both families share one name, so the native series appears twice in the expected order, with
  // the classic ones following the first.
  const std::string page = Delimited({f, NativeFamily()});  // the second: native buckets only
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic);
    config::ScrapeConfig job;
    job.scrape_classic_histograms = classic;
    ProtoScrape s(page, job);
    ASSERT_FALSE(s.result.error) << s.result.error.Message();
    std::vector<std::string> names;
    for (const testing::Sample& x : s.batch.samples) {
      // Selecting by family keeps out the series that the loop adds itself, such as up. The le
      // value is appended to tell the bucket series apart.
      if (x.family == "rpc_seconds")
        names.push_back(std::string(x.labels.Get("__name__")) + std::string(x.labels.Get("le")));
    }
    std::vector<std::string> want = {"rpc_seconds"};
    if (classic) {
      want.insert(want.end(), {"rpc_seconds_count", "rpc_seconds_sum", "rpc_seconds_bucket0.5", "rpc_seconds_bucket1",
                               "rpc_seconds_bucket+Inf"});
    }
    // The second family has no classic buckets, so it adds its native sample alone in both rounds.
    want.push_back("rpc_seconds");
    EXPECT_EQ(names, want);
    // Two native samples, and with classic series also the count, the sum and three buckets.
    EXPECT_EQ(s.batch.Value("scrape_samples_scraped"), classic ? 7 : 2);
    const testing::Sample* inf = s.batch.Find(
        R"({__name__="rpc_seconds_bucket", instance="h:1", job="rpc", le="+Inf", method="get"})");
    if (classic) {
      ASSERT_NE(inf, nullptr);
      // The page gives no +Inf bucket, its last one being le 1 with 4. The value comes from the
      // sample_count of 5.
      EXPECT_EQ(inf->value, 5);
    }
  }
}

// With start timestamps, a histogram's start brings a zero histogram of its
// schema at that start, before its first sample.
TEST(HistogramScrapeTest, StartBringsAZeroHistogram) {
  pb::MetricFamily f = NativeFamily();
  // Newer than the oracle's metrics.proto: written as an unknown field.
  google::protobuf::Timestamp created;
  created.set_seconds(1600000000);
  // Unknown fields are written out when the message is serialized, so the page carries the start
  // time as field 15.
  f.mutable_metric(0)->mutable_histogram()->mutable_unknown_fields()->AddLengthDelimited(15,
                                                                                         created.SerializeAsString());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    ProtoScrape s(Delimited({f}), {}, {.start_timestamps = on});
    ASSERT_FALSE(s.result.error) << s.result.error.Message();
    std::vector<const testing::Sample*> h;
    for (const testing::Sample& x : s.batch.samples) {
      if (x.histogram) h.push_back(&x);
    }
    // The zero histogram is one more sample in the batch, and it comes before the real one.
    ASSERT_EQ(h.size(), on ? 2u : 1u);
    EXPECT_EQ(h.back()->timestamp_ms, 1700000000000);
    EXPECT_EQ(h.back()->native.count, 5u);
    if (!on) continue;
    // The zero sample sits at the start itself, 1600000000 s, so its timestamp and its start are
    // equal.
    EXPECT_EQ(h[0]->timestamp_ms, 1600000000000);
    EXPECT_EQ(h[0]->start_ms, 1600000000000);
    EXPECT_EQ(h[0]->native.count, 0u);
    EXPECT_EQ(h[0]->native.zero_count, 0u);
    EXPECT_TRUE(h[0]->native.positive_spans.empty());
    // The shape is kept although the counts are cleared: the threshold is that of the real
    // histogram.
    EXPECT_EQ(h[0]->native.zero_threshold, 1e-128);
    // Both samples have to belong to one series, or the zero would not serve as the real sample's
    // starting point.
    EXPECT_EQ(h[0]->series, h[1]->series);
    // The zero sample is no sample of the page.
    EXPECT_EQ(s.batch.Value("scrape_samples_post_metric_relabeling"), 1);
  }
}

TEST(HistogramScrapeTest, NativeHistogramAndItsStaleMarker) {
  std::string page = Delimited({NativeFamily(), Gauge()});
  auto client = ProtoClient(page);  // reads `page` as it is at each scrape
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "rpc";
  job->scrape_protocols = {std::string(config::kPrometheusProto)};
  auto recorder = std::make_shared<testing::Recorder>();
  auto target = std::make_shared<Target>(labels::Labels{{"job", "rpc"}, {"instance", "h:1"}}, labels::Labels{},
                                         "http://h:1/metrics", 15s, 10s);
  // One loop does both scrapes, since the stale marker depends on what it remembers of the first.
  // ProtoScrape builds a new loop each time and would not do here.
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
  // A native histogram counts as one sample whatever its number of buckets; the gauge is the
  // other.
  EXPECT_EQ(b.Value("scrape_samples_scraped"), 2);
  EXPECT_EQ(b.Value("scrape_series_added"), 2);

  // The histogram vanishes: one float stale marker for its series.
  page = Delimited({Gauge()});
  // One scrape interval later, without the histogram on the page. The scrape itself still
  // succeeds.
  ASSERT_FALSE(loop.ScrapeOnce(now + 15s).error);
  b = recorder->Batches().back();
  // Looked up again because h pointed into the batch that was just replaced.
  h = b.Find(R"({__name__="rpc_seconds", instance="h:1", job="rpc", method="get"})");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->histogram);
  // Compared as bits, since a NaN is not equal to itself and its bit pattern is what tells a stale
  // marker from another NaN.
  EXPECT_EQ(h->Bits(), textparse::kStaleNaNBits);
  // The gauge is still on the page, so the histogram's marker is the only one.
  EXPECT_EQ(b.Stale(), 1u);
}

}  // namespace
}  // namespace quarnel::promengine::scrape
