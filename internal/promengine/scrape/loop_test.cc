#include "internal/promengine/scrape/loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "config/confighttp/client_transport.h"
#include "internal/base/resolve.h"
#include "internal/compress/compress.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/testing/recorder.h"
#include "internal/promengine/scrape/testing/servers.h"
#include "internal/promengine/textparse/testing/delimited.h"
#include "internal/promengine/textparse/testing/oracle.h"

namespace quarnel::promengine::scrape {
namespace {

using namespace std::chrono_literals;
using testing::Batch;
using testing::Recorder;

// Answers every request with the answer set last and keeps the requests.
class FakeClient final : public nethttp::RoundTripper {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "text/plain; version=0.0.4";
    std::string encoding{};
    std::string body{};
    Error error{};
  };
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  nethttp::Header LastHeader() {
    std::lock_guard lock(mu_);
    return last_;
  }
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    std::lock_guard lock(mu_);
    last_ = req.header;
    if (answer_.error) return answer_.error;
    auto r = std::make_unique<nethttp::Response>();
    r->status_code = answer_.status;
    if (!answer_.content_type.empty()) r->header.Set("Content-Type", answer_.content_type);
    if (!answer_.encoding.empty()) r->header.Set("Content-Encoding", answer_.encoding);
    r->body = std::make_unique<BytesReader>(std::vector<uint8_t>(answer_.body.begin(), answer_.body.end()));
    return r;
  }

 private:
  std::mutex mu_;
  Answer answer_;
  nethttp::Header last_;
};

std::string Gzip(std::string_view s) {
  std::vector<uint8_t> out;
  VectorWriter w(&out);
  auto gz = compress::DeflateWriter::New(compress::Deflate::kGzip, 9);
  (*gz)->Reset(&w);
  EXPECT_FALSE((*gz)->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
  EXPECT_FALSE((*gz)->Close());
  return std::string(out.begin(), out.end());
}

struct Fixture {
  explicit Fixture(config::ScrapeConfig job = {}, LoopOptions extra = {}) {
    job.job_name = "node";
    if (job.scrape_interval.count() == 0) job.scrape_interval = 1s;
    if (job.scrape_timeout.count() == 0) job.scrape_timeout = 500ms;
    if (job.scrape_protocols.empty()) job.scrape_protocols = config::GlobalConfig{}.scrape_protocols;
    target = std::make_shared<Target>(
        labels::Labels{{"job", "node"}, {"instance", "h:9100"}, {"__address__", "h:9100"}},
        labels::Labels{{"__address__", "h:9100"}}, "http://h:9100/metrics", job.scrape_interval, job.scrape_timeout);
    extra.client = client;
    extra.appendable = recorder;
    extra.job = std::make_shared<config::ScrapeConfig>(job);
    loop = std::make_unique<Loop>(target, std::move(extra));
  }
  ScrapeResult Scrape(FakeClient::Answer a) {
    client->Set(std::move(a));
    now += 1s;
    return loop->ScrapeOnce(now);
  }
  Batch Last() const {
    std::vector<Batch> b = recorder->Batches();
    return b.empty() ? Batch{} : b.back();
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Target> target;
  std::unique_ptr<Loop> loop;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
};

constexpr const char* kPage =
    "# HELP node_load1 1m load average.\n"
    "# TYPE node_load1 gauge\n"
    "node_load1 0.5\n"
    "# TYPE http_requests counter\n"
    "http_requests_total{code=\"200\",instance=\"other\"} 7\n"
    "http_requests_total{code=\"500\"} 1 1600000000000\n";

TEST(LoopTest, PageAndReportSeries) {
  Fixture f;
  ScrapeResult r = f.Scrape({.body = kPage});
  ASSERT_FALSE(r.error) << r.error.Message();
  Batch b = f.Last();
  ASSERT_TRUE(b.committed);
  EXPECT_TRUE(b.had_target);
  EXPECT_TRUE(b.had_metadata);
  const int64_t ts = 1700000001000;
  // The target's labels win; the page's own instance is kept as exported_instance.
  const testing::Sample* load = b.Find(R"({__name__="node_load1", instance="h:9100", job="node"})");
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->value, 0.5);
  EXPECT_EQ(load->timestamp_ms, ts);
  EXPECT_EQ(load->family, "node_load1");
  ASSERT_TRUE(load->metadata);
  EXPECT_EQ(load->metadata->type, MetricType::Gauge);
  EXPECT_EQ(load->metadata->help, "1m load average.");
  const testing::Sample* total = b.Find(
      R"({__name__="http_requests_total", code="200", exported_instance="other", instance="h:9100", job="node"})");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->family, "http_requests");
  // honor_timestamps keeps the page's own timestamp.
  const testing::Sample* own = b.Find(R"({__name__="http_requests_total", code="500", instance="h:9100", job="node"})");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->timestamp_ms, 1600000000000);

  struct {
    std::string_view name;
    double value;
  } report[] = {{"up", 1},
                {"scrape_samples_scraped", 3},
                {"scrape_samples_post_metric_relabeling", 3},
                {"scrape_series_added", 2}};
  for (const auto& c : report) {
    const testing::Sample* s = b.Find("{__name__=\"" + std::string(c.name) + "\", instance=\"h:9100\", job=\"node\"}");
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->value, c.value) << c.name;
    EXPECT_EQ(s->timestamp_ms, ts) << c.name;
    ASSERT_TRUE(s->metadata) << c.name;
    EXPECT_EQ(s->metadata->type, MetricType::Gauge) << c.name;
  }
  EXPECT_GE(b.Value("scrape_duration_seconds"), 0.0);
  EXPECT_EQ(b.samples.size(), 3u + 5u);

  ScrapeStatus st = f.target->Status();
  EXPECT_EQ(st.health, Health::Up);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(st.last_scrape, f.now);
  // The store holds the page's families.
  EXPECT_EQ(f.target->Metadata()->Get("node_load1")->help, "1m load average.");
  EXPECT_EQ(f.target->Metadata()->Get("http_requests")->type, MetricType::Counter);

  // The same page again adds no series.
  ASSERT_FALSE(f.Scrape({.body = kPage}).error);
  EXPECT_EQ(f.Last().Value("scrape_series_added"), 0);
  EXPECT_EQ(f.Last().Stale(), 0u);
}

// Keeps, by family, the metadata the target's store held for it when the
// family's last sample was appended.
class StoreReader final : public Appendable {
 public:
  std::map<std::string, std::optional<Metadata>> seen;
  std::unique_ptr<Appender> NewAppender(const Context& ctx) override {
    return std::make_unique<App>(*this, *MetadataOf(ctx));
  }

 private:
  class App final : public Appender {
   public:
    App(StoreReader& r, const MetadataStore& s) : r_(r), s_(s) {}
    Result<uint64_t> Append(uint64_t, const labels::Labels&, int64_t, int64_t, double, const NativeHistogram*,
                            const AppendOptions& o) override {
      r_.seen[std::string(o.metric_family_name)] = s_.Get(o.metric_family_name);
      return uint64_t{1};
    }
    Error Commit() override { return {}; }
    Error Rollback() override { return {}; }

   private:
    StoreReader& r_;
    const MetadataStore& s_;
  };
};

// Takes every sample and refuses every commit, as a full sending queue does.
class RefusingAppendable final : public Appendable {
 public:
  std::unique_ptr<Appender> NewAppender(const Context&) override { return std::make_unique<App>(); }

 private:
  class App final : public Appender {
   public:
    Result<uint64_t> Append(uint64_t, const labels::Labels&, int64_t, int64_t, double, const NativeHistogram*,
                            const AppendOptions&) override {
      return uint64_t{1};
    }
    Error Commit() override { return Error::New("sending queue is full"); }
    Error Rollback() override { return {}; }
  };
};

// The loops of one manager share where refused commits are logged: many
// scrapes refused within a second make two records, whose counts sum to
// the samples refused.
TEST(LoopTest, RefusedCommitsOfManyLoopsAreSummedInFewRecords) {
  auto obs = std::make_shared<ObserverCore>();
  std::shared_ptr<LossLog> losses = LossLog::New(Logger(obs), LossLog::Options{.window = 1h, .background = false});
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "node";
  job->scrape_protocols = config::GlobalConfig{}.scrape_protocols;
  auto refusing = std::make_shared<RefusingAppendable>();
  Fixture a, b;
  a.client->Set({.body = "a 1\nb 2\n"});
  b.client->Set({.body = "c 1\n"});
  Loop la(a.target, {.client = a.client, .appendable = refusing, .logger = Logger(obs), .losses = losses, .job = job});
  Loop lb(b.target, {.client = b.client, .appendable = refusing, .logger = Logger(obs), .losses = losses, .job = job});
  int64_t refused = 0;
  for (int i = 0; i < 20; ++i) {
    a.now += 1s;
    refused += static_cast<int64_t>(la.ScrapeOnce(a.now).post_relabel);
    b.now += 1s;
    refused += static_cast<int64_t>(lb.ScrapeOnce(b.now).post_relabel);
  }
  losses->Flush();
  std::vector<ObserverCore::Logged> all = obs->All();
  int64_t logged = 0;
  size_t records = 0;
  for (const auto& l : all) {
    if (l.entry.message.rfind("Scrape commit failed", 0) != 0) continue;
    ++records;
    const Plain* n = l.Find("refused_items");
    ASSERT_NE(n, nullptr) << l.entry.message;
    logged += n->AsInt();
    EXPECT_EQ(l.Find("error")->AsString(), "sending queue is full");
  }
  EXPECT_GT(refused, 40);
  EXPECT_EQ(logged, refused);
  EXPECT_EQ(records, 2u);
}

TEST(LoopTest, MetadataStoreFollowsThePages) {
  Fixture f;
  auto reader = std::make_shared<StoreReader>();
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "node";
  job->scrape_protocols = config::GlobalConfig{}.scrape_protocols;
  Loop loop(f.target, {.client = f.client, .appendable = reader, .job = job});
  using List = std::vector<std::pair<std::string, Metadata>>;
  struct Step {
    std::string page;
    bool fails;
    std::map<std::string, std::optional<Metadata>> seen;  // by the family's samples
    List store;                                           // after the scrape
  };
  const Step steps[] = {
      {"# HELP a A.\n# TYPE a counter\na_total 1\n# TYPE b gauge\nb 1\n",
       false,
       {{"a", Metadata{MetricType::Counter, "A."}}, {"b", Metadata{MetricType::Gauge}}},
       {{"a", {MetricType::Counter, "A."}}, {"b", {MetricType::Gauge}}}},
      // A family declared anew starts from nothing; one not declared goes.
      {"# TYPE b gauge\n# HELP b B.\nb 2\n# TYPE c gauge\nc 1\n",
       false,
       {{"b", Metadata{MetricType::Gauge, "B."}}, {"c", Metadata{MetricType::Gauge}}},
       {{"b", {MetricType::Gauge, "B."}}, {"c", {MetricType::Gauge}}}},
      // A refused page leaves what it declared before the fault, a HELP
      // after the family's samples included.
      {"# HELP b Changed.\n# TYPE d counter\nd_total 1\n# HELP d D.\nbad line\n",
       true,
       {{"d", Metadata{MetricType::Counter}}},
       {{"b", {MetricType::Unknown, "Changed."}}, {"c", {MetricType::Gauge}}, {"d", {MetricType::Counter, "D."}}}},
      // After the refused page: the families in another order, one
      // declared again after another's lines (it is not started anew).
      {"# TYPE d counter\n# HELP c C.\n# TYPE c gauge\nc 2\n# HELP d D.\nd_total 1\n",
       false,
       {{"c", Metadata{MetricType::Gauge, "C."}}, {"d", Metadata{MetricType::Counter, "D."}}},
       {{"c", {MetricType::Gauge, "C."}}, {"d", {MetricType::Counter, "D."}}}},
      // A new family between two known ones; what a family's lines of the
      // page before gave is gone when its lines now give less.
      {"# TYPE c gauge\nc 3\n# HELP e E.\n# TYPE d counter\nd_total 2\n",
       false,
       {{"c", Metadata{MetricType::Gauge}}, {"d", Metadata{MetricType::Counter}}},
       {{"c", {MetricType::Gauge}}, {"d", {MetricType::Counter}}, {"e", {MetricType::Unknown, "E."}}}},
      // The same families in the same order, other lines.
      {"# TYPE c gauge\nc 4\n# TYPE e counter\ne_total 1\n# HELP d D again.\nd_total 3\n",
       false,
       {{"c", Metadata{MetricType::Gauge}},
        {"d", Metadata{MetricType::Unknown, "D again."}},
        {"e", Metadata{MetricType::Counter}}},
       {{"c", {MetricType::Gauge}}, {"d", {MetricType::Unknown, "D again."}}, {"e", {MetricType::Counter}}}},
      // Fewer of them, backwards.
      {"# TYPE e gauge\ne 1\n# TYPE c counter\nc_total 1\n",
       false,
       {{"c", Metadata{MetricType::Counter}}, {"e", Metadata{MetricType::Gauge}}},
       {{"c", {MetricType::Counter}}, {"e", {MetricType::Gauge}}}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.page);
    reader->seen.clear();
    f.client->Set({.body = st.page});
    f.now += 1s;
    EXPECT_EQ(static_cast<bool>(loop.ScrapeOnce(f.now).error), st.fails);
    for (const auto& [family, want] : st.seen) EXPECT_EQ(reader->seen[family], want) << family;
    EXPECT_EQ(f.target->Metadata()->List(), st.store);
  }
}

TEST(LoopTest, HonorTimestampsOffUsesScrapeTime) {
  config::ScrapeConfig job;
  job.honor_timestamps = false;
  Fixture f(job);
  ASSERT_FALSE(f.Scrape({.body = "a 1 1600000000000\n"}).error);
  Batch b = f.Last();
  ASSERT_NE(b.Find(R"({__name__="a", instance="h:9100", job="node"})"), nullptr);
  EXPECT_EQ(b.Find(R"({__name__="a", instance="h:9100", job="node"})")->timestamp_ms, 1700000001000);
}

// Scrapes that fail: up is 0, the error is the target's, no sample of the
// page is committed and every series of the scrape before goes stale.
TEST(LoopTest, FailedScrapes) {
  std::string big(2000, '#');
  config::ScrapeConfig limited;
  limited.limits.body_size_limit = 1000;
  limited.limits.sample_limit = 2;
  std::string bomb = Gzip(std::string(100000, ' '));  // a few hundred bytes that inflate to 100 kB

  struct Case {
    std::string name;
    FakeClient::Answer answer;
    std::string error;  // a part of the error's text
  } cases[] = {
      {"refused", {.error = Error::New("connection refused")}, "Get \"http://h:9100/metrics\": connection refused"},
      {"status", {.status = 503, .body = "a 1\n"}, "server returned HTTP status 503"},
      {"garbage", {.body = "a 1\n\x01\x02 garbage {{\n"}, "line 2"},
      {"truncated OpenMetrics",
       {.content_type = "application/openmetrics-text; version=1.0.0", .body = "a_total 1\n"},
       "EOF"},
      {"oversized", {.body = "x 1\n" + big}, "body size limit exceeded"},
      {"oversized once inflated", {.encoding = "gzip", .body = bomb}, "body size limit exceeded"},
      {"sample limit", {.body = "x 1\ny 2\nz 3\n"}, "limit"},
      {"unknown content type", {.content_type = "text/html", .body = "<html>"}, "unsupported Content-Type"},
      {"broken gzip", {.encoding = "gzip", .body = "not gzip at all"}, "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(limited);
    ASSERT_FALSE(f.Scrape({.body = "p 1\nq 2\n"}).error);
    ScrapeResult r = f.Scrape(c.answer);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.Message().find(c.error), std::string::npos) << r.error.Message();
    Batch b = f.Last();
    ASSERT_TRUE(b.committed);
    EXPECT_EQ(b.Value("up"), 0);
    EXPECT_EQ(b.Value("scrape_samples_post_metric_relabeling"), 0);
    EXPECT_EQ(b.Find(R"({__name__="x", instance="h:9100", job="node"})"), nullptr);
    // Both series of the good scrape are marked stale, with the stale bits.
    EXPECT_EQ(b.Stale(), 2u);
    const testing::Sample* p = b.Find(R"({__name__="p", instance="h:9100", job="node"})");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Bits(), 0x7ff0000000000002ULL);
    ScrapeStatus st = f.target->Status();
    EXPECT_EQ(st.health, Health::Down);
    EXPECT_EQ(st.last_error.Message(), r.error.Message());
    // An appender that reads the target's error at the up sample finds this scrape's.
    const testing::Sample* up = b.Find(R"({__name__="up", instance="h:9100", job="node"})");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->target_error, r.error.Message());
  }
}

// A target that restarts: its series go stale while it is down and come
// back as new series.
TEST(LoopTest, RestartingTarget) {
  Fixture f;
  ASSERT_FALSE(f.Scrape({.body = "a 1\nb 2\n"}).error);
  ASSERT_TRUE(f.Scrape({.error = Error::New("connection refused")}).error);
  EXPECT_EQ(f.Last().Stale(), 2u);
  // Down twice: nothing is left to mark.
  ASSERT_TRUE(f.Scrape({.error = Error::New("connection refused")}).error);
  EXPECT_EQ(f.Last().Stale(), 0u);
  ASSERT_FALSE(f.Scrape({.body = "a 3\n"}).error);
  Batch b = f.Last();
  EXPECT_EQ(b.Value("up"), 1);
  EXPECT_EQ(b.Value("a"), 3);
  EXPECT_EQ(b.Value("scrape_series_added"), 1);
  EXPECT_EQ(b.Stale(), 0u);
  EXPECT_EQ(f.target->Status().health, Health::Up);
}

TEST(LoopTest, VanishedSeriesGoStale) {
  Fixture f;
  ASSERT_FALSE(f.Scrape({.body = "a 1\nb{x=\"1\"} 2\nc 3 1600000000000\n"}).error);
  ASSERT_FALSE(f.Scrape({.body = "a 1\n"}).error);
  Batch b = f.Last();
  // b went away; c carried its own timestamp and is not tracked.
  EXPECT_EQ(b.Stale(), 1u);
  const testing::Sample* s = b.Find(R"({__name__="b", instance="h:9100", job="node", x="1"})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Bits(), textparse::kStaleNaNBits);
  EXPECT_EQ(s->timestamp_ms, 1700000002000);
}

// Pages that reorder, drop, insert and repeat series: every sample keeps
// its own series' labels, and the stale markers and added series follow
// the series, not their places on the page.
TEST(LoopTest, SeriesFollowedAcrossReorderedPages) {
  struct Step {
    const char* page;
    std::map<std::string, std::vector<double>> written;  // page samples by metric name
    std::set<std::string> stale;
    double added;
  };
  const Step steps[] = {
      {"a 1\nb 2\nc 3\nd 4\n", {{"a", {1}}, {"b", {2}}, {"c", {3}}, {"d", {4}}}, {}, 4},
      {"d 4\nc 3\nb 2\na 1\n", {{"a", {1}}, {"b", {2}}, {"c", {3}}, {"d", {4}}}, {}, 0},
      {"a 1\nx 9\nc 3\nd 4\n", {{"a", {1}}, {"c", {3}}, {"d", {4}}, {"x", {9}}}, {"b"}, 1},
      {"a 1\nc 3\na 5\nd 4\nx 9\n", {{"a", {1, 5}}, {"c", {3}}, {"d", {4}}, {"x", {9}}}, {}, 0},
      {"c 3\nd 4\nx 9\n", {{"c", {3}}, {"d", {4}}, {"x", {9}}}, {"a"}, 0},
      {"b 2\nd 4\n", {{"b", {2}}, {"d", {4}}}, {"c", "x"}, 1},
      // One series written twice while another goes.
      {"d 1\nd 2\n", {{"d", {1, 2}}}, {"b"}, 0},
      // A series that now carries its own timestamp gets no marker later,
      // and one that last did gets one again.
      {"d 3 1600000000000\nb 2\n", {{"b", {2}}, {"d", {3}}}, {}, 1},
      {"b 2\n", {{"b", {2}}}, {}, 0},
      {"d 4 1600000000000\nd 5\n", {{"d", {4, 5}}}, {"b"}, 1},
      {"d 6\n", {{"d", {6}}}, {}, 0},
      {"", {}, {"d"}, 0},
  };
  Fixture f;
  // The series written last time, page and report: each sample comes with
  // the ref the appender returned for its labels then, a new one with 0.
  std::set<std::string> before;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    ASSERT_FALSE(f.Scrape({.body = step.page}).error) << i;
    std::map<std::string, std::vector<double>> written;
    std::set<std::string> stale;
    std::set<std::string> now;
    for (const testing::Sample& s : f.Last().samples) {
      EXPECT_EQ(s.ref, before.contains(s.series) || now.contains(s.series) ? s.labels.Hash() : 0) << i << s.series;
      if (!textparse::IsStaleNaN(s.value)) now.insert(s.series);
      const std::string name(s.labels.Get(labels::kMetricName));
      if (name == "up" || name.starts_with("scrape_")) continue;
      EXPECT_EQ(s.series, "{__name__=\"" + name + "\", instance=\"h:9100\", job=\"node\"}") << i;
      if (textparse::IsStaleNaN(s.value)) {
        stale.insert(name);
      } else {
        written[name].push_back(s.value);
      }
    }
    EXPECT_EQ(written, step.written) << i;
    EXPECT_EQ(stale, step.stale) << i;
    EXPECT_EQ(f.Last().Value("scrape_series_added"), step.added) << i;
    before = std::move(now);
  }
}

// A protobuf page of one gauge a{x="1",y="2"}.
std::string ProtoGaugeOfLabelsXY(double value) {
  io::prometheus::client::MetricFamily fam;
  fam.set_name("a");
  fam.set_type(io::prometheus::client::GAUGE);
  io::prometheus::client::Metric* m = fam.add_metric();
  for (auto [name, v] : {std::pair{"y", "2"}, std::pair{"x", "1"}}) {
    io::prometheus::client::LabelPair* l = m->add_label();
    l->set_name(name);
    l->set_value(v);
  }
  m->mutable_gauge()->set_value(value);
  return textparse::testing::Delimited({fam});
}

// Texts that spell one label set differently, or that metric relabelling
// makes equal, are one series: a scrape that writes it under the other
// spelling writes no stale marker for it and does not count it as added,
// a page holding both spellings counts it once, and it goes stale once.
TEST(LoopTest, SpellingsOfOneLabelSetAreOneSeries) {
  constexpr const char* kText = "text/plain; version=0.0.4";
  constexpr const char* kOpenMetrics = "application/openmetrics-text; version=1.0.0";
  constexpr const char* kProto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
  struct Spelling {
    const char* name;
    std::string one, other;  // page lines without their value
    const char* other_type = kText;
    bool drop_z = false;  // metric relabelling drops the label z
  };
  const std::string xy = "a{x=\"1\",y=\"2\"}";
  const Spelling cases[] = {
      {"label order", xy, "a{y=\"2\",x=\"1\"}"},
      {"blanks", xy, "a { x = \"1\" ,\ty=\"2\" }"},
      {"trailing comma", xy, "a{x=\"1\",y=\"2\",}"},
      {"empty value", xy, "a{x=\"1\",z=\"\",y=\"2\"}"},
      {"quoted name", xy, "{\"a\",x=\"1\",y=\"2\"}"},
      {"escape", "a{x=\"1\",y=\"\\\\q\"}", "a{x=\"1\",y=\"\\q\"}"},
      {"no labels", "a", "a{}"},
      {"openmetrics", xy, "a{y=\"2\",x=\"1\"}", kOpenMetrics},
      {"protobuf", xy, "", kProto},
      {"relabelled", "a{x=\"1\",y=\"2\",z=\"3\"}", "a{x=\"1\",y=\"2\",z=\"4\"}", kText, true},
  };
  auto page = [](const std::string& line, const char* type, double value) {
    if (type == kProto) return ProtoGaugeOfLabelsXY(value);
    std::string out = line + " " + std::to_string(value) + "\n";
    return type == kOpenMetrics ? out + "# EOF\n" : out;
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.name);
    config::ScrapeConfig job;
    if (c.drop_z) {
      Result<config::Config> cfg = config::Load(R"(
scrape_configs:
  - job_name: node
    metric_relabel_configs:
      - regex: z
        action: labeldrop
)");
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      job = cfg->scrape_configs[0];
    }
    Fixture f(job);
    std::string labels;  // the series' final labels, as the first scrape wrote them
    auto samples_of_it = [&](const Batch& b) {
      std::vector<double> values;
      for (const testing::Sample& s : b.samples) {
        if (s.series == labels) values.push_back(s.value);
      }
      return values;
    };
    ASSERT_FALSE(f.Scrape({.body = page(c.one, kText, 1)}).error);
    ASSERT_EQ(f.Last().samples.size(), 6u);
    labels = f.Last().samples[0].series;
    EXPECT_EQ(f.Last().Value("scrape_series_added"), 1);

    ASSERT_FALSE(f.Scrape({.content_type = c.other_type, .body = page(c.other, c.other_type, 2)}).error);
    EXPECT_EQ(samples_of_it(f.Last()), std::vector<double>{2});
    EXPECT_EQ(f.Last().Stale(), 0u);
    EXPECT_EQ(f.Last().Value("scrape_series_added"), 0);
    EXPECT_EQ(f.Last().samples[0].ref, f.Last().samples[0].labels.Hash());  // the series' ref came along

    if (c.other_type == kText) {
      // Both spellings on one page, then each spelling back alone.
      ASSERT_FALSE(f.Scrape({.body = page(c.one, kText, 3) + page(c.other, kText, 4)}).error);
      EXPECT_EQ(samples_of_it(f.Last()), (std::vector<double>{3, 4}));
      EXPECT_EQ(f.Last().Stale(), 0u);
      EXPECT_EQ(f.Last().Value("scrape_series_added"), 0);
      ASSERT_FALSE(f.Scrape({.body = page(c.other, kText, 5)}).error);
      EXPECT_EQ(samples_of_it(f.Last()), std::vector<double>{5});
      EXPECT_EQ(f.Last().Stale(), 0u);
      ASSERT_FALSE(f.Scrape({.body = page(c.one, kText, 6) + page(c.other, kText, 7)}).error);
      EXPECT_EQ(f.Last().Stale(), 0u);
    }
    ASSERT_FALSE(f.Scrape({.body = "b 1\n"}).error);
    std::vector<double> gone = samples_of_it(f.Last());
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_TRUE(textparse::IsStaleNaN(gone[0]));
    EXPECT_EQ(f.Last().Stale(), 1u);

    // A first page holding both spellings adds one series.
    if (c.other_type == kText) {
      Fixture fresh(job);
      ASSERT_FALSE(fresh.Scrape({.body = page(c.one, kText, 1) + page(c.other, kText, 2)}).error);
      EXPECT_EQ(fresh.Last().Value("scrape_series_added"), 1);
      ASSERT_FALSE(fresh.Scrape({.body = ""}).error);
      EXPECT_EQ(fresh.Last().Stale(), 1u);
    }
  }
}

TEST(LoopTest, TrackTimestampsStaleness) {
  config::ScrapeConfig job;
  job.track_timestamps_staleness = true;
  Fixture f(job);
  ASSERT_FALSE(f.Scrape({.body = "c 3 1600000000000\n"}).error);
  ASSERT_FALSE(f.Scrape({.body = ""}).error);
  EXPECT_EQ(f.Last().Stale(), 1u);
}

// The series kept for stale markers are bounded.
TEST(LoopTest, StalenessStateIsBounded) {
  Fixture f({}, {.max_tracked_series = 2});
  ASSERT_FALSE(f.Scrape({.body = "a 1\nb 1\nc 1\nd 1\n"}).error);
  ASSERT_FALSE(f.Scrape({.body = ""}).error);
  EXPECT_EQ(f.Last().Stale(), 2u);
  EXPECT_EQ(f.Last().Value("scrape_samples_post_metric_relabeling"), 0);
}

// An appender that refuses a sample: the scrape's samples are rolled back
// and a fresh appender takes the report.
TEST(LoopTest, AppendErrorRollsBack) {
  Fixture f;
  ASSERT_FALSE(f.Scrape({.body = "a 1\n"}).error);
  f.recorder->FailAt(2);
  ScrapeResult r = f.Scrape({.body = "a 1\nb 2\nc 3\n"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "append refused");
  std::vector<Batch> all = f.recorder->Batches();
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(all[all.size() - 2].rolled_back);
  EXPECT_EQ(all[all.size() - 2].samples.size(), 1u);
  // The fresh appender refuses again from its second sample: the stale
  // marker of a went in, the report did not, so nothing was committed.
  EXPECT_TRUE(all.back().rolled_back);
  f.recorder->FailAt(0);
  ASSERT_FALSE(f.Scrape({.body = "a 1\n"}).error);
  EXPECT_EQ(f.Last().Value("up"), 1);
}

TEST(LoopTest, MetricRelabellingDropsAndCounts) {
  Result<config::Config> cfg = config::Load(R"(
scrape_configs:
  - job_name: node
    metric_relabel_configs:
      - source_labels: [__name__]
        regex: drop_.*
        action: drop
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Fixture f(cfg->scrape_configs[0]);
  ASSERT_FALSE(f.Scrape({.body = "keep 1\ndrop_me 2\ndrop_too 3\n"}).error);
  Batch b = f.Last();
  EXPECT_EQ(b.Value("scrape_samples_scraped"), 3);
  EXPECT_EQ(b.Value("scrape_samples_post_metric_relabeling"), 1);
  EXPECT_TRUE(std::isnan(b.Value("drop_me")));
}

TEST(LoopTest, RequestHeaders) {
  struct Case {
    std::vector<std::string> protocols;
    bool compression;
    std::string accept_prefix;
    std::string encoding;
  } cases[] = {
      {{"PrometheusProto"}, true, "application/vnd.google.protobuf", "gzip"},
      {{"PrometheusText0.0.4"}, false, "text/plain", "identity"},
      {{"OpenMetricsText1.0.0", "PrometheusText0.0.4"}, true, "application/openmetrics-text", "gzip"},
  };
  for (const Case& c : cases) {
    config::ScrapeConfig job;
    job.scrape_protocols = c.protocols;
    job.enable_compression = c.compression;
    Fixture f(job, {.user_agent = "quarnel-agent/1.0"});
    ASSERT_FALSE(f.Scrape({.body = "a 1\n"}).error);
    nethttp::Header h = f.client->LastHeader();
    EXPECT_EQ(h.Get("Accept").rfind(c.accept_prefix, 0), 0u) << h.Get("Accept");
    EXPECT_NE(h.Get("Accept").find("*/*"), std::string::npos);
    EXPECT_EQ(h.Get("Accept-Encoding"), c.encoding);
    EXPECT_EQ(h.Get("User-Agent"), "quarnel-agent/1.0");
    EXPECT_EQ(h.Get("X-Prometheus-Scrape-Timeout-Seconds"), "0.5");
  }
}

TEST(LoopTest, GzipPage) {
  Fixture f;
  ScrapeResult r = f.Scrape({.encoding = "gzip", .body = Gzip(kPage)});
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.post_relabel, 3u);
}

// Created timestamps reach the appender only when start timestamps are on.
TEST(LoopTest, StartTimestamps) {
  const std::string page = "# TYPE c counter\nc_total 5\nc_created 1600000000.5\n# EOF\n";
  for (bool on : {false, true}) {
    Fixture f({}, {.start_timestamps = on});
    ScrapeResult r = f.Scrape({.content_type = "application/openmetrics-text; version=1.0.0", .body = page});
    ASSERT_FALSE(r.error) << r.error.Message();
    Batch b = f.Last();
    const testing::Sample* s = b.Find(R"({__name__="c_total", instance="h:9100", job="node"})");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->start_ms, on ? 1600000000500 : 0);
  }
}

// With start timestamps, a series' start brings one zero sample at that
// start before its first sample after it: not again for the same start,
// again for a new one, never for the "_created" series or a start that is
// not before the sample.
TEST(LoopTest, StartTimestampZeroSamples) {
  auto page = [](const std::string& created) {
    return "# TYPE c counter\nc_total 5\nc_created " + created +
           "\n# TYPE s summary\ns_count 2\ns_sum 1\ns_created 1600000000\n# TYPE g gauge\ng 1\n# EOF\n";
  };
  const std::string om = "application/openmetrics-text; version=1.0.0";
  // The series (by name) that got a zero sample and the zero samples' times.
  auto zeros = [](const Batch& b) {
    std::vector<std::string> out;
    for (const testing::Sample& s : b.samples) {
      if (s.value == 0 && s.timestamp_ms == s.start_ms && s.start_ms != 0) {
        out.push_back(std::string(s.labels.Get(labels::kMetricName)) + "@" + std::to_string(s.timestamp_ms));
      }
    }
    return out;
  };
  Fixture off({}, {.start_timestamps = false});
  ASSERT_FALSE(off.Scrape({.content_type = om, .body = page("1600000000.5")}).error);
  EXPECT_EQ(zeros(off.Last()), std::vector<std::string>{});

  Fixture f({}, {.start_timestamps = true});
  ASSERT_FALSE(f.Scrape({.content_type = om, .body = page("1600000000.5")}).error);
  Batch b = f.Last();
  EXPECT_EQ(zeros(b),
            (std::vector<std::string>{"c_total@1600000000500", "s_count@1600000000000", "s_sum@1600000000000"}));
  // Each zero sample comes right before its series' sample.
  for (size_t i = 0; i + 1 < b.samples.size(); ++i) {
    if (b.samples[i].timestamp_ms == b.samples[i].start_ms && b.samples[i].start_ms != 0) {
      EXPECT_EQ(b.samples[i].series, b.samples[i + 1].series);
      EXPECT_EQ(b.samples[i + 1].start_ms, b.samples[i].start_ms);
      EXPECT_EQ(b.samples[i + 1].timestamp_ms, 1700000001000);
    }
  }
  EXPECT_EQ(b.Value("scrape_samples_post_metric_relabeling"), 6);
  ASSERT_FALSE(f.Scrape({.content_type = om, .body = page("1600000000.5")}).error);
  EXPECT_EQ(zeros(f.Last()), std::vector<std::string>{});
  // The counter was reset: a new start.
  ASSERT_FALSE(f.Scrape({.content_type = om, .body = page("1700000002.5")}).error);
  EXPECT_EQ(zeros(f.Last()), std::vector<std::string>{"c_total@1700000002500"});
  // A start after the sample's own time brings none.
  ASSERT_FALSE(f.Scrape({.content_type = om, .body = page("1700000009")}).error);
  EXPECT_EQ(zeros(f.Last()), std::vector<std::string>{});
}

TEST(LoopTest, MetadataKeptOutOfTheContextWhenAsked) {
  Fixture f({}, {.pass_metadata = false});
  ASSERT_FALSE(f.Scrape({.body = "a 1\n"}).error);
  EXPECT_TRUE(f.Last().had_target);
  EXPECT_FALSE(f.Last().had_metadata);
}

// A target that went away writes stale markers for its series and its
// report series; a final scrape on shutdown scrapes once more.
TEST(LoopTest, StopWithStaleMarkersAndFinalScrape) {
  Fixture f;
  ASSERT_FALSE(f.Scrape({.body = "a 1\nb 2\n"}).error);
  f.client->Set({.body = "a 1\nb 2\nc 3\n"});
  f.loop->Stop(/*final_scrape=*/true, /*stale_markers=*/true);
  std::vector<Batch> all = f.recorder->Committed();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Value("c"), 3);
  EXPECT_EQ(all[1].Value("up"), 1);
  EXPECT_EQ(all[2].samples.size(), 3u + 5u);
  EXPECT_EQ(all[2].Stale(), 8u);
}

// A stop that comes while a page is appended gives that page up: what the
// last scrape wrote stays what the stale markers of the stop, a last scrape
// or a loop taking over compare with, including the series the cut page
// had reached.
TEST(LoopTest, StopCuttingAPageShortKeepsTheLastScrape) {
  struct Case {
    const char* name;
    // After the cut: what ends the loop; the page series that went stale.
    std::function<void(Fixture&)> end;
    std::set<std::string> stale;
  };
  const Case cases[] = {
      {"stale markers at the stop", [](Fixture& f) { f.loop->Stop(false, true); }, {"a", "b", "c"}},
      {"a last scrape, then stale markers",
       [](Fixture& f) {
         f.client->Set({.body = "a 1\n"});
         f.loop->Stop(true, true);
       },
       // b and c vanish in the last scrape, a with the stop
       {"a", "b", "c"}},
      {"a loop taking over",
       [](Fixture& f) {
         f.loop->Stop(false, false);
         auto job = std::make_shared<config::ScrapeConfig>();
         job->job_name = "node";
         job->scrape_interval = 1s;
         job->scrape_timeout = 500ms;
         job->scrape_protocols = config::GlobalConfig{}.scrape_protocols;
         Loop next(f.target, {.client = f.client, .appendable = f.recorder, .job = job});
         next.InheritSeries(*f.loop);
         f.client->Set({.body = "a 1\n"});
         f.now += 1s;
         ASSERT_FALSE(next.ScrapeOnce(f.now).error);
       },
       {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.Scrape({.body = "a 1\nb 2\nc 3\n"}).error);
    // The stop comes as c is appended: a, b and the new d were reached.
    f.recorder->FailAt(4, [&f] { f.loop->RequestStop(); });
    (void)f.Scrape({.body = "a 1\nb 2\nd 4\nc 3\n"});
    f.recorder->FailAt(0);
    const size_t before = f.recorder->Committed().size();
    c.end(f);
    std::set<std::string> stale;
    std::vector<Batch> all = f.recorder->Committed();
    for (size_t i = before; i < all.size(); ++i) {
      for (const testing::Sample& s : all[i].samples) {
        const std::string name(s.labels.Get(labels::kMetricName));
        if (textparse::IsStaleNaN(s.value) && name.size() == 1) stale.insert(name);
      }
    }
    EXPECT_EQ(stale, c.stale);
  }
}

TEST(LoopTest, OffsetIsStableAndSpread) {
  std::set<int64_t> offsets;
  for (int i = 0; i < 20; ++i) {
    const std::string addr = "h" + std::to_string(i) + ":9100";
    Target a(labels::Labels{{"instance", addr}}, {}, "http://" + addr + "/metrics", 15s, 10s);
    Target same(labels::Labels{{"instance", addr}}, {}, "http://" + addr + "/metrics", 15s, 10s);
    EXPECT_EQ(a.Offset(7), same.Offset(7));
    EXPECT_GE(a.Offset(7).count(), 0);
    EXPECT_LT(a.Offset(7), 15s);
    offsets.insert(a.Offset(7).count() / 1000000000);
  }
  // Twenty targets over fifteen one-second slots: far from one slot.
  EXPECT_GT(offsets.size(), 5u);
}

// The running loop against servers on loopback.
TEST(LoopServerTest, SlowTargetTimesOut) {
  testing::SlowServer server(2s);
  config::ScrapeConfig job;
  job.scrape_timeout = 200ms;
  Fixture f(job);
  auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}, {"instance", "slow"}}, labels::Labels{},
                                         "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics", 1s, 200ms);
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  Loop loop(target,
            {.client = transport, .appendable = f.recorder, .job = std::make_shared<config::ScrapeConfig>(job)});
  const auto start = std::chrono::steady_clock::now();
  ScrapeResult r = loop.ScrapeOnce(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Message().find("deadline exceeded"), std::string::npos) << r.error.Message();
  EXPECT_EQ(f.Last().Value("up"), 0);
}

// A stop in the middle of a scrape gives the scrape up: nothing is
// committed and the target's status stays as it was.
TEST(LoopServerTest, StopDuringAScrapeWritesNothing) {
  testing::SlowServer server(5s);
  config::ScrapeConfig job;
  job.scrape_timeout = 4s;
  job.scrape_interval = 5s;
  Fixture f(job);
  auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}, {"instance", "slow"}}, labels::Labels{},
                                         "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics", 5s, 4s);
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  Loop loop(target, {.client = transport,
                     .appendable = f.recorder,
                     .job = std::make_shared<config::ScrapeConfig>(job),
                     .skip_offsetting = true});
  ASSERT_FALSE(loop.Start());
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  loop.Stop(false, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(f.recorder->Batches().empty());
  EXPECT_EQ(target->Status().health, Health::Unknown);
}

TEST(LoopServerTest, DownTarget) {
  const int port = nettest::FreeLoopbackPort();
  Fixture f;
  auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}, {"instance", "down"}}, labels::Labels{},
                                         "http://127.0.0.1:" + std::to_string(port) + "/metrics", 1s, 500ms);
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  Loop loop(target, {.client = transport, .appendable = f.recorder, .job = std::make_shared<config::ScrapeConfig>()});
  ScrapeResult r = loop.ScrapeOnce(std::chrono::system_clock::now());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message().rfind("Get \"http://127.0.0.1:", 0), 0u) << r.error.Message();
  EXPECT_EQ(f.Last().Value("up"), 0);
  EXPECT_EQ(target->Status().health, Health::Down);
}

// The loop's own task scrapes on its schedule.
TEST(LoopServerTest, RunsEveryInterval) {
  config::ScrapeConfig job;
  job.scrape_interval = 100ms;
  job.scrape_timeout = 100ms;
  Fixture f(job, {.skip_offsetting = true});
  f.client->Set({.body = "a 1\n"});
  ASSERT_FALSE(f.loop->Start());
  for (int i = 0; i < 100 && f.recorder->Committed().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  f.loop->Stop(false, false);
  std::vector<Batch> all = f.recorder->Committed();
  ASSERT_GE(all.size(), 3u);
  // About 100 ms apart (the loop's clock, not the fixture's).
  const int64_t gap = all[2].samples[0].timestamp_ms - all[1].samples[0].timestamp_ms;
  EXPECT_GE(gap, 60);
  EXPECT_LE(gap, 400);
}

TEST(LoopServerTest, NodeExporter) {
  textparse::testing::NodeExporter exporter;
  if (!exporter.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  Fixture f;
  auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}, {"instance", "local"}}, labels::Labels{},
                                         exporter.Url(), 15s, 10s);
  config::ScrapeConfig job;
  job.scrape_protocols = config::GlobalConfig{}.scrape_protocols;
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  Loop loop(target,
            {.client = transport, .appendable = f.recorder, .job = std::make_shared<config::ScrapeConfig>(job)});
  ScrapeResult r;
  for (int i = 0; i < 50; ++i) {  // until the exporter listens
    r = loop.ScrapeOnce(std::chrono::system_clock::now());
    if (!r.error) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(r.error) << r.error.Message();
  Batch b = f.Last();
  EXPECT_EQ(b.Value("up"), 1);
  EXPECT_GT(r.samples, 100u);
  EXPECT_EQ(b.Value("scrape_samples_scraped"), static_cast<double>(r.samples));
  bool cpu = false;
  for (const testing::Sample& s : b.samples) {
    if (s.labels.Get("__name__") == "node_cpu_seconds_total") {
      cpu = true;
      EXPECT_EQ(s.family, "node_cpu_seconds_total");
      EXPECT_EQ(s.labels.Get("instance"), "local");
      EXPECT_FALSE(s.labels.Get("cpu").empty());
    }
  }
  EXPECT_TRUE(cpu);
  ASSERT_TRUE(target->Metadata()->Get("node_cpu_seconds_total"));
  EXPECT_EQ(target->Metadata()->Get("node_cpu_seconds_total")->type, MetricType::Counter);
}

// Keeps the name lookups the scrapes' contexts carried.
class LookedUpClient final : public nethttp::RoundTripper {
 public:
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    std::lock_guard lock(mu_);
    const LookedUp* l = req.ctx.Value<LookedUp>();
    seen_.push_back(l != nullptr ? std::optional<LookedUp>(*l) : std::nullopt);
    return Error::New("not asked");
  }
  std::vector<std::optional<LookedUp>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<LookedUp>> seen_;
};

// A scheduled scrape of a target named by a name looks it up before it
// asks and hands the client the outcome; one of an address or localhost
// looks nothing up.
TEST(LoopTest, ScheduledScrapeCarriesItsNamesLookup) {
  int started = 0;
  auto lookups = std::make_shared<Lookups>(Lookups::Options{.start = [&](const std::string&) {
    ++started;
    return Lookup::Start("127.0.0.1", "", addrinfo{});
  }});
  for (const char* url : {"http://Named.Test:9100/metrics", "http://10.0.0.1:9100/metrics", "http://[::1]:9100/metrics",
                          "http://localhost:9100/metrics"}) {
    SCOPED_TRACE(url);
    auto client = std::make_shared<LookedUpClient>();
    config::ScrapeConfig job;
    job.job_name = "node";
    job.scrape_interval = 1h;
    job.scrape_timeout = 1s;
    auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}}, labels::Labels{}, url, 1h, 1s);
    Loop loop(target, {.client = client,
                       .appendable = std::make_shared<Recorder>(),
                       .job = std::make_shared<config::ScrapeConfig>(job),
                       .skip_offsetting = true,
                       .lookups = lookups});
    ASSERT_FALSE(loop.Start());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (client->Seen().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    loop.Stop(false, false);
    const std::vector<std::optional<LookedUp>> seen = client->Seen();
    ASSERT_EQ(seen.size(), 1u);
    if (std::string_view(url).find("Named") != std::string_view::npos) {
      ASSERT_TRUE(seen[0].has_value());
      EXPECT_EQ(seen[0]->host, "named.test");
      ASSERT_TRUE(seen[0]->addresses.ok()) << seen[0]->addresses.error().Message();
      EXPECT_EQ(*seen[0]->addresses, std::vector<std::string>{"127.0.0.1"});
    } else {
      EXPECT_FALSE(seen[0].has_value());
    }
  }
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace quarnel::promengine::scrape
