// The periodic export of the agent's own metrics against a loopback sink
// that decodes what arrives with libprotobuf (and zlib), not our codecs.
#include "service/conftelemetry/periodic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "component/config.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/conftelemetry/yamlconfig_test.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/otlpsink.h"

namespace quarnel::service::conftelemetry {
namespace {

namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace pbmetrics = opentelemetry::proto::metrics::v1;
using Sink = testutil::OTLPSink<colmetrics::ExportMetricsServiceRequest>;
using Received = Sink::Received;

// Builds the settings the tests pass in. The resource comes from an empty configuration, so its
// identity can come only from build_info, and the first test looks for that in the export. A
// failure is reported with EXPECT, since ASSERT cannot be used in a function that returns a value;
// the settings then go back without a resource.
selftelemetry::MeterSettings Settings() {
  selftelemetry::MeterSettings set;
  set.build_info = {.command = "quarnel-agent", .description = "d", .version = "1.2.3"};
  auto r = CreateResource(Context::Background(), {.build_info = set.build_info}, ConfigFrom("{}"));
  EXPECT_TRUE(r.ok());
  if (r.ok()) set.resource = std::move(r->resource);
  set.schema_url = "https://example.org/schema";
  set.default_views = metadata::DefaultViews;
  return set;
}

// Searches all scopes and returns the first metric of that name. The pointer leads into `rm`, so
// the message must outlive it; null means not found, and callers assert on that before reading.
const pbmetrics::Metric* Find(const pbmetrics::ResourceMetrics& rm, const std::string& name) {
  for (const auto& sm : rm.scope_metrics()) {
    for (const auto& m : sm.metrics()) {
      if (m.name() == name) return &m;
    }
  }
  return nullptr;
}

// Gives the value as text so that string and integer attributes can be compared the same way. The
// two markers keep a missing key apart from a key whose value has another type, which makes a
// failed comparison readable.
std::string Attr(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs,
                 const std::string& key) {
  for (const auto& kv : kvs) {
    if (kv.key() != key) continue;
    if (kv.value().has_string_value()) return kv.value().string_value();
    if (kv.value().has_int_value()) return std::to_string(kv.value().int_value());
    return "<other>";
  }
  return "<absent>";
}

// Runs the whole path from YAML to decoded request: one export made by the timer, then one forced
// by shutdown, then silence.
TEST(PeriodicExport, SendsEveryIntervalAndOnceMoreAtShutdown) {
  Sink sink;
  // Doubled braces are fmt escapes for single ones. x-api-key stands in both header settings to
  // show which wins, while x-team is only in headers_list to show that the two are merged.
  const std::string yaml = fmt::format(
      "metrics:\n"
      "  level: detailed\n"
      "  readers:\n"
      "    - periodic:\n"
      "        interval: 100\n"
      "        exporter:\n"
      "          otlp:\n"
      "            endpoint: http://127.0.0.1:{}\n"
      "            protocol: http/protobuf\n"
      "            compression: gzip\n"
      "            headers: [{{name: x-api-key, value: from-headers}}]\n"
      "            headers_list: \"x-team=core, x-api-key=from-list\"\n",
      sink.Port());
  selftelemetry::MeterSettings set = Settings();
  auto mp = CreateMeterProvider(Context::Background(), set, ConfigFrom(yaml));
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  auto meter = (*mp)->GetMeter(metadata::kScopeName);
  auto items = meter->Int64Counter("tessark.receiver.produced.items",
                                   {.unit = "{item}", .attributes = {{"receiver", std::string("otlp")}}});
  items->Add(7);
  meter->Float64Gauge("tessark_process_memory_rss", {.unit = "By"})->Record(2.5);
  auto dur = meter->Float64Histogram("tessark_request_duration", {.unit = "ms"});
  dur->Record(3);
  dur->Record(30);

  // Fatal on purpose: front() on an empty list would be undefined behaviour.
  ASSERT_TRUE(sink.WaitFor(1)) << "nothing sent within the limit";
  // A copy, so it stays as it is while the timer keeps sending. It is also non-const, which the
  // headers[...] lookups below need.
  Received first = sink.Requests().front();
  // The endpoint in the YAML has no path, so the metrics path is added to it. The last test has an
  // endpoint with a path, which is kept.
  EXPECT_EQ(first.target, "/v1/metrics");
  EXPECT_EQ(first.headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(first.headers["content-encoding"], "gzip");
  EXPECT_EQ(first.headers["x-api-key"], "from-headers");  // headers win over headers_list
  EXPECT_EQ(first.headers["x-team"], "core");
  ASSERT_TRUE(first.decoded);
  ASSERT_EQ(first.request.resource_metrics_size(), 1);
  const pbmetrics::ResourceMetrics& rm = first.request.resource_metrics(0);
  EXPECT_EQ(Attr(rm.resource().attributes(), "service.name"), "quarnel-agent");
  EXPECT_EQ(Attr(rm.resource().attributes(), "service.version"), "1.2.3");
  EXPECT_EQ(rm.schema_url(), "https://example.org/schema");
  ASSERT_EQ(rm.scope_metrics_size(), 1);
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), metadata::kScopeName);

  const pbmetrics::Metric* m = Find(rm, "tessark.receiver.produced.items");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->unit(), "{item}");
  ASSERT_TRUE(m->has_sum());
  EXPECT_TRUE(m->sum().is_monotonic());
  // Cumulative means each export carries the total since the start, not the change since the last
  // one. The check after shutdown depends on it.
  EXPECT_EQ(m->sum().aggregation_temporality(), pbmetrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(m->sum().data_points_size(), 1);
  EXPECT_EQ(m->sum().data_points(0).as_int(), 7);
  EXPECT_EQ(Attr(m->sum().data_points(0).attributes(), "receiver"), "otlp");
  // A start time of zero would mean unknown in OTLP, and a cumulative sum needs its start to be
  // interpreted.
  EXPECT_GT(m->sum().data_points(0).start_time_unix_nano(), 0u);
  EXPECT_GE(m->sum().data_points(0).time_unix_nano(), m->sum().data_points(0).start_time_unix_nano());

  m = Find(rm, "tessark_process_memory_rss");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_gauge());
  EXPECT_EQ(m->gauge().data_points(0).as_double(), 2.5);

  m = Find(rm, "tessark_request_duration");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_histogram());
  const auto& hp = m->histogram().data_points(0);
  EXPECT_EQ(hp.count(), 2u);
  // The two recorded values: 3 + 30 = 33.
  EXPECT_EQ(hp.sum(), 33);
  // There is one more count than bounds, for the values above the last bound. The bounds
  // themselves are not named here, so the test holds whatever default boundaries apply.
  ASSERT_EQ(hp.bucket_counts_size(), hp.explicit_bounds_size() + 1);
  uint64_t total = 0;
  // Each recorded value must land in exactly one bucket, so the buckets add up to the count.
  for (uint64_t c : hp.bucket_counts()) total += c;
  EXPECT_EQ(total, 2u);

  // More arrives; shutdown sends the last collection before it returns.
  items->Add(3);
  // Taken before the shutdown and compared with "greater than", not with an exact number, because
  // a timed export may also arrive in between.
  const size_t before = sink.Requests().size();
  // Shutdown returns an Error, which is true when something failed; ASSERT_FALSE therefore means
  // success.
  ASSERT_FALSE((*mp)->Shutdown(Context::Background()));
  const std::vector<Received> all = sink.Requests();
  ASSERT_GT(all.size(), before);
  ASSERT_TRUE(all.back().decoded);
  m = Find(all.back().request.resource_metrics(0), "tessark.receiver.produced.items");
  ASSERT_NE(m, nullptr);
  // 7 from before the first export plus 3 from after it. A delta export would show 3 here.
  EXPECT_EQ(m->sum().data_points(0).as_int(), 10);
  // Three times the interval of 100 ms, so a timer still running would have sent again by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.Requests().size(), all.size()) << "nothing is sent after shutdown";
}

// Bucket boundaries set by the instrument and by a configured view reach
// both readers: the Prometheus text and the OTLP export.
TEST(PeriodicExport, HistogramBoundsFromTheInstrumentAndFromAViewReachBothReaders) {
  Sink sink;
  int prom_port = 0;
  {
    // The port must be written into the YAML before the Prometheus reader exists. Port 0 lets the
    // system pick a free one, and the listener has to be closed again before the reader can bind
    // it.
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");  // closed at the end of the block
    ASSERT_TRUE(l.ok());
    prom_port = l->Port();
  }
  // The selector names by_view alone, so `own` keeps the boundaries of its instrument. The
  // without_* options keep the scraped names and labels plain, as the lookups below spell them.
  // The interval of an hour keeps the timer out of the test, leaving the OTLP export to Shutdown.
  const std::string yaml = fmt::format(
      "metrics:\n"
      "  level: detailed\n"
      "  views:\n"
      "    - selector: {{meter_name: m, instrument_name: by_view}}\n"
      "      stream: {{aggregation: {{explicit_bucket_histogram: {{boundaries: [0.5, 2, 8]}}}}}}\n"
      "  readers:\n"
      "    - pull: {{exporter: {{prometheus: {{host: 127.0.0.1, port: {}, without_scope_info: true,\n"
      "             without_type_suffix: true, without_units: true}}}}}}\n"
      "    - periodic:\n"
      "        interval: 3600000\n"
      "        exporter: {{otlp: {{endpoint: \"http://127.0.0.1:{}\"}}}}\n",
      prom_port, sink.Port());
  auto mp = CreateMeterProvider(Context::Background(), Settings(), ConfigFrom(yaml));
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  auto meter = (*mp)->GetMeter("m");
  // The view wins over the instrument's own boundaries.
  auto by_view = meter->Float64Histogram("by_view", {.explicit_bucket_boundaries = {100, 200}});
  auto own = meter->Int64Histogram("own", {.explicit_bucket_boundaries = {1, 10, 100}});
  // One value for each bucket of the view's bounds 0.5, 2, 8: 0.25 is in the first, 1 in the
  // second, 3 in the third and 50 above the last. Under the instrument's bounds 100 and 200 all
  // four would share the first bucket.
  for (double v : {0.25, 1.0, 3.0, 50.0}) by_view->Record(v);
  // Upper bounds are inclusive, so 1 falls in the bucket up to 1. Both 5s fall in the one up to
  // 10, none in the one up to 100, and 1000 goes above the last: 1, 2, 0, 1.
  for (int64_t v : {1, 5, 5, 1000}) own->Record(v);

  // What both readers must show for one histogram. `counts` has one entry more than `bounds`, the
  // last being the overflow bucket.
  struct Want {
    std::string name;
    std::vector<double> bounds;
    std::vector<uint64_t> counts;  // per bucket, not cumulative
  };
  const std::vector<Want> wants = {{"by_view", {0.5, 2, 8}, {1, 1, 1, 1}}, {"own", {1, 10, 100}, {1, 2, 0, 1}}};

  auto scraped = httpserver::testing::Perform({.url = fmt::format("http://127.0.0.1:{}/metrics", prom_port)});
  ASSERT_EQ(scraped.code, 0) << scraped.error;
  std::map<std::string, std::string> samples;  // "name_bucket{le=...}" -> value
  std::istringstream in(scraped.body);
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines and the HELP and TYPE lines, which start with '#'.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; searching from the end keeps a space inside a label value
    // from splitting the line too early.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  for (const Want& w : wants) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= w.bounds.size(); ++i) {
      // Prometheus buckets count everything up to their bound, so the counts are summed on the
      // way. For `own`, 1, 2, 0, 1 becomes 1, 3, 3, 4.
      cumulative += w.counts[i];
      const std::string le = i < w.bounds.size() ? fmt::format("{}", w.bounds[i]) : "+Inf";
      // A series that was not scraped gives an empty string here, so it shows up as a failed
      // comparison and not as a crash.
      EXPECT_EQ(samples[fmt::format("{}_bucket{{le=\"{}\"}}", w.name, le)], std::to_string(cumulative))
          << w.name << " le=" << le << "\n"
          << scraped.body;
    }
    // 100 is a bound of the instrument alone. Finding it would mean that the view's bounds were
    // merged with the instrument's instead of replacing them.
    EXPECT_FALSE(samples.contains(fmt::format("{}_bucket{{le=\"100\"}}", "by_view"))) << "instrument bounds kept";
  }

  ASSERT_FALSE((*mp)->Shutdown(Context::Background()));  // sends the collection
  const std::vector<Received> all = sink.Requests();
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(all.back().decoded);
  ASSERT_EQ(all.back().request.resource_metrics_size(), 1);
  for (const Want& w : wants) {
    const pbmetrics::Metric* m = Find(all.back().request.resource_metrics(0), w.name);
    ASSERT_NE(m, nullptr) << w.name;
    ASSERT_TRUE(m->has_histogram()) << w.name;
    ASSERT_EQ(m->histogram().data_points_size(), 1) << w.name;
    const auto& dp = m->histogram().data_points(0);
    EXPECT_EQ(std::vector<double>(dp.explicit_bounds().begin(), dp.explicit_bounds().end()), w.bounds) << w.name;
    // OTLP counts are per bucket, so they are compared directly, without the summing done for
    // Prometheus.
    EXPECT_EQ(std::vector<uint64_t>(dp.bucket_counts().begin(), dp.bucket_counts().end()), w.counts) << w.name;
    EXPECT_EQ(dp.count(), 4u) << w.name;
  }
}

// Covers a descending list, a repeated bound (the order must be strict), an entry that is no
// number, and a value that is no list. The build fails, so the endpoint is never contacted.
TEST(PeriodicExport, UnfitViewBoundsFailTheBuild) {
  for (const std::string bounds : {"[2, 1]", "[1, 1]", "[1, a]", "7"}) {
    auto mp = CreateMeterProvider(
        Context::Background(), Settings(),
        ConfigFrom("metrics: {level: detailed, readers: [{periodic: {exporter: {otlp: {endpoint: "
                   "\"http://127.0.0.1:1\"}}}}], views: [{selector: {meter_name: m}}, {selector: {meter_name: m}, "
                   "stream: {aggregation: {explicit_bucket_histogram: {boundaries: " +
                   bounds + "}}}}]}"));
    ASSERT_FALSE(mp.ok()) << bounds;
    EXPECT_EQ(mp.error().Message(), "explicit_bucket_histogram boundaries must be finite numbers in ascending order")
        << bounds;
    // At the key of the view refused, the second.
    const auto* at = dynamic_cast<const cfgmap::FieldError*>(mp.error().get());
    ASSERT_NE(at, nullptr) << bounds;
    // The index counts from zero. The first view has a selector and no stream, so it passes, and
    // the error must not point at it.
    EXPECT_EQ(at->Key(), "1::stream::aggregation") << bounds;
  }
}

// The first half checks that unusable exporter settings are refused when the provider is built.
// The second drives a PeriodicExport by hand against a closed port.
TEST(PeriodicExport, RefusedSettingsAndFailedSends) {
  struct Case {
    std::string exporter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"otlp: {protocol: thrift, endpoint: http://127.0.0.1:1}",
       "unsupported protocol \"thrift\" (accepted: http/protobuf, http/json, grpc)"},
      {"otlp: {compression: zstd, endpoint: http://127.0.0.1:1}",
       "unsupported compression \"zstd\" (accepted: gzip, none)"},
      {"console: {}", "periodic metric readers need an otlp exporter (accepted: otlp)"},
  };
  for (const Case& c : cases) {
    auto mp = CreateMeterProvider(
        Context::Background(), Settings(),
        ConfigFrom(fmt::format("metrics: {{readers: [{{periodic: {{exporter: {{{}}}}}}}]}}", c.exporter)));
    ASSERT_FALSE(mp.ok()) << c.exporter;
    EXPECT_EQ(mp.error().Message(), c.error);
  }

  // Nothing listens: the send fails, and the next one is tried again.
  int closed = 0;
  {
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");  // closed at the end of the block
    ASSERT_TRUE(l.ok());
    closed = l->Port();
  }
  // Built as a struct, not from YAML, so that the test holds the PeriodicExport itself and can
  // call ExportOnce when it likes.
  PeriodicReader r;
  // An hour, so no timed export mixes with the calls below.
  r.interval = 3600000;
  r.exporter.otlp = OTLPMetric{};
  r.exporter.otlp->endpoint = fmt::format("http://127.0.0.1:{}/custom/path", closed);
  r.exporter.otlp->timeout = 2000;
  auto sdk_mp = sdk::NewMeterProvider();
  sdk_mp->GetMeter("m")->Int64Counter("c")->Add(1);
  auto pe = PeriodicExport::New(r, sdk_mp, Settings());
  ASSERT_TRUE(pe.ok()) << pe.error().Message();
  // An endpoint that has a path is used as it stands; /v1/metrics is not appended.
  EXPECT_EQ((*pe)->URL(), fmt::format("http://127.0.0.1:{}/custom/path", closed));
  // A true result is an Error here. The second call shows that a failed send does not stop later
  // ones from being tried.
  EXPECT_TRUE((*pe)->ExportOnce());
  EXPECT_TRUE((*pe)->ExportOnce());
  EXPECT_TRUE((*pe)->Shutdown());   // the last send fails too and says so
  EXPECT_FALSE((*pe)->Shutdown());  // once only
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
