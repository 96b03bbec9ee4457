/*
 * Feeds labelled samples to a Transaction and checks the batches, log lines and errors that come
 * out. Most tests build a TransactionFixture, open an appender with Tx(), append through Add, and
 * after Commit read the captured batch with Metrics() or ResourceAttr(). Tests about what one
 * scrape leaves for the next keep one Appendable or BatchMemory alive across transactions, because
 * Tx() builds a new Appendable at every call. Where the whole content matters, batches are
 * marshalled to protobuf and compared byte by byte with a reference run: a fresh appendable,
 * appends without refs, or a store holding the same metadata with no page open.
 */
#include "receiver/prometheusreceiver/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "tdata/tmetric/marshal.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
using promengine::textparse::MetricType;
// The sample time in milliseconds. Points carry nanoseconds, so expectations multiply by 1000000:
// 1700000000000 ms is 1700000000000000000 ns, which still fits in 64 bits.
constexpr int64_t kTxTs = 1700000000000;

// A target with its metadata, a sink keeping every batch and a log
// observer; Tx() opens a transaction for one scrape of the target.
struct TransactionFixture {
  std::shared_ptr<scrape::Target> target;
  // In commit order. A batch kept here still refers to the memory it was written in, so clearing
  // this vector is how a test plays a consumer that lets go of its batches.
  std::vector<tmetric::Metrics> batches;
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  // Tx() copies these when it is called, so a change reaches only the appenders opened after it.
  // Tests therefore alter settings first and call Tx() second.
  AppendableSettings settings;

  // Declares metadata for foo, h, s and nh only. Names such as g, x or z are left undeclared, and
  // the tests read them back as gauges.
  explicit TransactionFixture(labels::Labels discovered = {}, std::string instance = "node1:9100") {
    // These labels are also what Append falls back to for a series without job or instance. S()
    // repeats the default pair, so its series land on the same resource as such a fallback.
    target = std::make_shared<scrape::Target>(labels::Labels{{"job", "node"}, {"instance", instance}},
                                              std::move(discovered), "http://" + instance + "/metrics", 15s, 10s);
    target->Metadata()->Set("foo", {MetricType::Counter, "foos", ""});
    target->Metadata()->Set("h", {MetricType::Histogram, "", "seconds"});
    target->Metadata()->Set("s", {MetricType::Summary, "", ""});
    target->Metadata()->Set("nh", {MetricType::Histogram, "", ""});
    // The lambda captures this, so a fixture must stay where it was built: a copy or a move would
    // leave the sink writing into the first object's batches.
    settings.sink = *consumer::NewMetrics([this](const Context&, tmetric::Metrics md) {
      batches.push_back(md);
      return Error();
    });
    settings.logger = Logger(logs);
    // Comes back as the version of the default scope, which the ScopeLabels test checks.
    settings.build_version = "1.2.3";
  }
  // The Appendable is a temporary that dies at the end of the return statement; the transaction
  // lives on because the settings and pools are held by shared_ptr. Passing false for either flag
  // takes the target, or just its metadata store, out of the context and so provokes the matching
  // Append error.
  std::unique_ptr<scrape::Appender> Tx(bool with_target = true, bool pass_metadata = true) {
    Context ctx = with_target ? scrape::WithTarget(Context::Background(), target, pass_metadata)
                              : Context::Background();
    return Appendable(settings).NewAppender(ctx);
  }
  // Puts job and instance before the extra labels. The instance is fixed to the constructor's
  // default, so a test with another instance has to spell out its own labels. S({}) gives a series
  // without a name, used to provoke the name error.
  static labels::Labels S(std::initializer_list<labels::Label> extra) {
    std::vector<labels::Label> pairs{{"job", "node"}, {"instance", "node1:9100"}};
    pairs.insert(pairs.end(), extra);
    return labels::Labels::FromPairs(std::move(pairs));
  }
  // Appends with ref 0, which counts as no ref, so nothing is looked up from an earlier scrape.
  // The Error returned is true on failure: ASSERT_FALSE(f.Add(...)) therefore reads as "the append
  // succeeded". A sample that was dropped with a log line also counts as success here.
  static Error Add(scrape::Appender& tx, const labels::Labels& ls, double v, int64_t start_ms = 0,
                   const scrape::NativeHistogram* h = nullptr, std::span<const scrape::Exemplar> ex = {}) {
    Result<uint64_t> r = tx.Append(0, ls, start_ms, kTxTs, v, h, {.exemplars = ex});
    return r.ok() ? Error() : r.error();
  }
  // The metrics of the one batch by name.
  std::map<std::string, tmetric::Metric> Metrics() const {
    std::map<std::string, tmetric::Metric> out;
    for (const tmetric::Metrics& md : batches) {
      for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
        auto sms = md.ResourceMetrics().At(r).ScopeMetrics();
        for (int s = 0; s < sms.Len(); ++s) {
          for (int m = 0; m < sms.At(s).Metrics().Len(); ++m) {
            // Keyed by name alone, so a metric of the same name in a later scope, resource or
            // batch replaces the earlier one. The map's size is the number of distinct names, not
            // of metrics. Indexing it with an absent name yields a default Metric, so tests about
            // absence use count().
            out[std::string(sms.At(s).Metrics().At(m).Name())] = sms.At(s).Metrics().At(m);
          }
        }
      }
    }
    return out;
  }
  // Reads the first batch only, and at() throws when nothing was committed. The "<absent>" marker
  // keeps a missing attribute apart from an empty one: an instance without a port has server.port
  // present with the value "".
  std::string ResourceAttr(std::string_view key, int r = 0) const {
    auto [v, ok] = batches.at(0).ResourceMetrics().At(r).Resource().Attributes().Get(key);
    return ok ? std::string(v.Str()) : "<absent>";
  }
};

// A commit with no append before it succeeds without calling the sink. This differs from a
// transaction that made a resource but no family, whose commit fails.
TEST(Transaction, NothingAppendedCallsNoConsumer) {
  TransactionFixture f;
  auto tx = f.Tx();
  EXPECT_FALSE(tx->Commit());
  EXPECT_TRUE(f.batches.empty());
}

// The labels of target_info describe the resource, so the sample adds attributes there and
// produces no metric of its own.
TEST(Transaction, TargetInfoBecomesResourceAttributes) {
  TransactionFixture f;
  auto only = f.Tx();
  ASSERT_FALSE(f.Add(*only, f.S({{"__name__", "target_info"}, {"region", "eu"}}), 1));
  // The append succeeded and made the resource, yet there is no family to send, so it is Commit
  // that reports the failure and the sink stays uncalled.
  EXPECT_EQ(only->Commit().Message(), "there's no data to build");
  EXPECT_TRUE(f.batches.empty());

  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}}), 1));
  // Comes after g on purpose: the attributes must reach the resource even when a family was
  // already made for it. The service.name label also has to replace the "node" derived from the
  // job.
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "target_info"}, {"region", "eu"}, {"service.name", "x"}}), 1));
  ASSERT_FALSE(tx->Commit());
  ASSERT_EQ(f.batches.size(), 1u);
  EXPECT_EQ(f.ResourceAttr("region"), "eu");
  EXPECT_EQ(f.ResourceAttr("service.name"), "x");
  // The job identifies the resource and already shows up as service.name, so it is not copied as
  // an attribute under its own name.
  EXPECT_EQ(f.ResourceAttr("job"), "<absent>");
  EXPECT_EQ(f.Metrics().count("target_info"), 0u);
  EXPECT_EQ(f.Metrics().count("g"), 1u);
}

// The value of up decides what is logged: 1 and the stale marker log nothing, 0 logs a failed
// scrape, and anything else, 0.5 or an ordinary NaN, logs an invalid value. Both NaN cases are
// unequal to every number, so the stale marker has to be recognised by its bits. Whatever is
// logged, the metric itself is still sent.
TEST(Transaction, UpLogsScrapeHealth) {
  struct Case {
    double value;
    std::string_view log;
  };
  const Case cases[] = {{1, ""},
                        {0, "Failed to scrape Prometheus endpoint"},
                        {0.5, "The 'up' metric contains invalid value"},
                        {std::nan(""), "The 'up' metric contains invalid value"},
                        {StaleNaN(), ""}};
  for (const Case& c : cases) {
    TransactionFixture f;
    // The target is Down in every case, including the one with value 1. The absence of a log there
    // shows that the sample's value triggers the warning; the status only supplies the error text
    // when the value is 0.
    f.target->SetStatus({.health = scrape::Health::Down, .last_error = Error::New("connection refused")});
    auto tx = f.Tx();
    ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "up"}}), c.value));
    ASSERT_FALSE(tx->Commit());
    auto all = f.logs->All();
    if (c.log.empty()) {
      EXPECT_TRUE(all.empty()) << c.value;
    } else {
      ASSERT_EQ(all.size(), 1u) << c.value;
      EXPECT_EQ(all[0].entry.message, c.log);
      EXPECT_EQ(all[0].entry.level, Level::Warn);
      EXPECT_NE(all[0].Find("target_labels"), nullptr);
      if (c.value == 0) {
        ASSERT_NE(all[0].Find("error"), nullptr);
        EXPECT_EQ(all[0].Find("error")->AsString(), "connection refused");
      }
    }
    ASSERT_EQ(f.Metrics().count("up"), 1u) << c.value;
    // The fixture declares no metadata for up, so this description does not come from the target's
    // store.
    EXPECT_EQ(f.Metrics()["up"].Description(), "The scraping was successful");
  }
}

// The instance is split into host and port, and server.address is left out when the host is
// loopback, unspecified or "localhost", since such a name means nothing to another machine.
// Brackets around an IPv6 host are removed: "[fe80::1]:9100" gives fe80::1 and 9100. Without a
// colon, "node1" is all host, and the port is present but empty.
TEST(Transaction, ResourceFromInstance) {
  struct Case {
    std::string instance, address, port;
  };
  const Case cases[] = {
      {"localhost:9090", "<absent>", "9090"}, {"127.0.0.1:9090", "<absent>", "9090"}, {"[::]:9090", "<absent>", "9090"},
      {"[::1]:9090", "<absent>", "9090"},     {"0.0.0.0:80", "<absent>", "80"},       {"node1:9100", "node1", "9100"},
      {"10.1.2.3:9100", "10.1.2.3", "9100"},  {"[fe80::1]:9100", "fe80::1", "9100"},  {"node1", "node1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    TransactionFixture f(labels::Labels{{"__scheme__", "https"}}, c.instance);
    auto tx = f.Tx();
    // Spelled out instead of built with S(), whose fixed instance would make every case test
    // node1:9100.
    ASSERT_FALSE(f.Add(*tx, labels::Labels{{"__name__", "g"}, {"job", "node"}, {"instance", c.instance}}, 1));
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(f.ResourceAttr("service.name"), "node");
    EXPECT_EQ(f.ResourceAttr("service.instance.id"), c.instance);
    EXPECT_EQ(f.ResourceAttr("server.address"), c.address);
    EXPECT_EQ(f.ResourceAttr("server.port"), c.port);
    EXPECT_EQ(f.ResourceAttr("url.scheme"), "https");
  }
}

// The pod controller's kind picks the attribute that receives its name: "Job" with the name "ctl"
// sets k8s.job.name to ctl. Deployment has an empty attr here because that kind must set none of
// the listed controller attributes.
TEST(Transaction, KubernetesResourceAttributes) {
  struct Case {
    std::string kind, attr;
  };
  const Case cases[] = {{"Job", "k8s.job.name"},
                        {"CronJob", "k8s.cronjob.name"},
                        {"DaemonSet", "k8s.daemonset.name"},
                        {"ReplicaSet", "k8s.replicaset.name"},
                        {"StatefulSet", "k8s.statefulset.name"},
                        {"Deployment", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TransactionFixture f(labels::Labels{{"__meta_kubernetes_pod_name", "p1"},
                                        {"__meta_kubernetes_pod_uid", "u1"},
                                        {"__meta_kubernetes_pod_container_name", "c1"},
                                        {"__meta_kubernetes_namespace", "ns"},
                                        {"__meta_kubernetes_pod_node_name", "n1"},
                                        {"__meta_kubernetes_pod_controller_kind", c.kind},
                                        {"__meta_kubernetes_pod_controller_name", "ctl"}});
    auto tx = f.Tx();
    ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}}), 1));
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(f.ResourceAttr("k8s.pod.name"), "p1");
    EXPECT_EQ(f.ResourceAttr("k8s.pod.uid"), "u1");
    EXPECT_EQ(f.ResourceAttr("k8s.container.name"), "c1");
    EXPECT_EQ(f.ResourceAttr("k8s.namespace.name"), "ns");
    EXPECT_EQ(f.ResourceAttr("k8s.node.name"), "n1");
    if (!c.attr.empty()) {
      EXPECT_EQ(f.ResourceAttr(c.attr), "ctl");
    }
    // Counts the controller attributes over all kinds, not just the expected one, so a name
    // written under two kinds, or one set for Deployment, is noticed. The result has to be 1 for
    // the five mapped kinds and 0 for Deployment.
    int controller_attrs = 0;
    for (const Case& k : cases) controller_attrs += !k.attr.empty() && f.ResourceAttr(k.attr) != "<absent>";
    EXPECT_EQ(controller_attrs, c.attr.empty() ? 0 : 1);
  }
}

// Both the series and the settings carry env. The configured value "prod" must replace the scraped
// "dev" on the point.
TEST(Transaction, ExternalLabelsWin) {
  TransactionFixture f;
  f.settings.external_labels = labels::Labels{{"env", "prod"}};
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}, {"env", "dev"}}), 1));
  ASSERT_FALSE(tx->Commit());
  auto [v, ok] = f.Metrics()["g"].Gauge().DataPoints().At(0).Attributes().Get("env");
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.Str(), "prod");
}

// Labels with the otel_scope_ prefix move from the point to the scope. Name, version and
// schema_url fill fields of their own, and the rest become scope attributes without the prefix, so
// otel_scope_team="a" turns into team="a". A series without such labels goes to the default scope.
TEST(Transaction, ScopeLabels) {
  TransactionFixture f;
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx,
                     f.S({{"__name__", "g"},
                          {"otel_scope_name", "lib"},
                          {"otel_scope_version", "1.0"},
                          {"otel_scope_schema_url", "https://s"},
                          {"otel_scope_team", "a"},
                          {"k", "v"}}),
                     1));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "plain"}}), 2));
  ASSERT_FALSE(tx->Commit());
  ASSERT_EQ(f.batches.size(), 1u);
  auto sms = f.batches[0].ResourceMetrics().At(0).ScopeMetrics();
  // Two scopes under one resource, since both series have the same job and instance.
  ASSERT_EQ(sms.Len(), 2);
  std::map<std::string, tmetric::ScopeMetrics> by_name;
  // Looked up by name so that the test does not depend on the order in which the batch lists its
  // scopes.
  for (int i = 0; i < sms.Len(); ++i) by_name[std::string(sms.At(i).Scope().Name())] = sms.At(i);
  ASSERT_EQ(by_name.count("lib"), 1u);
  tmetric::ScopeMetrics lib = by_name["lib"];
  EXPECT_EQ(lib.Scope().Version(), "1.0");
  EXPECT_EQ(lib.SchemaUrl(), "https://s");
  EXPECT_EQ(lib.Scope().Attributes().Get("team").first.Str(), "a");
  tcommon::Map attrs = lib.Metrics().At(0).Gauge().DataPoints().At(0).Attributes();
  // Of the eight labels appended, only k stays on the point: the metric name, job, instance and
  // the four scope labels must all have been taken out.
  EXPECT_EQ(attrs.Len(), 1);
  EXPECT_EQ(attrs.Get("k").first.Str(), "v");
  ASSERT_EQ(by_name.count(std::string(kDefaultScopeName)), 1u);
  EXPECT_EQ(by_name[std::string(kDefaultScopeName)].Scope().Version(), "1.2.3");
}

// The _created sample gives the start time of the counter with the same labels, even though it
// arrives before any value. Its value is in seconds and the point's start in nanoseconds:
// 1600000000 becomes 1600000000000000000. It must neither add a point nor a metric, which is why
// exactly one metric with one point of value 42 is expected.
TEST(Transaction, CreatedBeforeTotalJoinsTheCounter) {
  TransactionFixture f;
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "foo_created"}}), 1600000000));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "foo_total"}}), 42));
  ASSERT_FALSE(tx->Commit());
  auto ms = f.Metrics();
  ASSERT_EQ(ms.size(), 1u);
  tmetric::Metric m = ms["foo_total"];
  EXPECT_EQ(m.Type(), tmetric::MetricTypeSum);
  ASSERT_EQ(m.Sum().DataPoints().Len(), 1);
  EXPECT_EQ(m.Sum().DataPoints().At(0).DoubleValue(), 42);
  EXPECT_EQ(static_cast<uint64_t>(m.Sum().DataPoints().At(0).StartTimestamp()), 1600000000000000000u);
}

// A start passed by the engine is in milliseconds, unlike the seconds of a _created sample, so
// here the factor is 1000000: 1600000000123 ms becomes 1600000000123000000 ns.
TEST(Transaction, StartTimestampOfTheEngine) {
  TransactionFixture f;
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "foo_total"}}), 5, 1600000000123));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(static_cast<uint64_t>(f.Metrics()["foo_total"].Sum().DataPoints().At(0).StartTimestamp()),
            1600000000123000000u);
}

// With start-timestamp zero ingestion the engine appends a zero sample at a
// series' start before its sample: the series keeps its sample, with that
// start, and the zero sample adds no point. A zero sample at a time of its
// own (not its start) and a non-zero sample at its start are samples.
TEST(Transaction, ZeroSampleAtTheStartAddsNoPoint) {
  constexpr int64_t kStart = 1600000000500;
  TransactionFixture f;
  auto tx = f.Tx();
  // Passes the same start for every sample. Only t_ms then decides whether a zero is the marker at
  // the start (t_ms equal to kStart) or a real value (t_ms equal to kTxTs).
  auto add = [&](const labels::Labels& ls, int64_t t_ms, double v, const scrape::NativeHistogram* h = nullptr) {
    Result<uint64_t> r = tx->Append(0, ls, kStart, t_ms, v, h, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  };
  add(f.S({{"__name__", "foo_total"}}), kStart, 0);
  add(f.S({{"__name__", "foo_total"}}), kTxTs, 5);
  // A default histogram, with count 0 and no buckets, is the native form of the zero sample. The
  // other one, h, has a single bucket: a span of length 1 whose first delta is 2, which matches
  // its count of 2.
  scrape::NativeHistogram zero, h;
  h.count = 2;
  h.sum = 1;
  h.positive_spans = {{0, 1}};
  h.positive_deltas = {2};
  add(f.S({{"__name__", "nh"}}), kStart, 0, &zero);
  add(f.S({{"__name__", "nh"}}), kTxTs, 0, &h);
  // A classic histogram is spread over several series, and each one gets its own zero sample
  // before its real one. All eight samples belong to one group, so a zero that got through could
  // disturb the point's buckets, count, sum or time.
  add(f.S({{"__name__", "h_bucket"}, {"le", "1"}}), kStart, 0);
  add(f.S({{"__name__", "h_bucket"}, {"le", "1"}}), kTxTs, 3);
  add(f.S({{"__name__", "h_bucket"}, {"le", "+Inf"}}), kStart, 0);
  add(f.S({{"__name__", "h_bucket"}, {"le", "+Inf"}}), kTxTs, 4);
  add(f.S({{"__name__", "h_count"}}), kStart, 0);
  add(f.S({{"__name__", "h_count"}}), kTxTs, 4);
  add(f.S({{"__name__", "h_sum"}}), kStart, 0);
  add(f.S({{"__name__", "h_sum"}}), kTxTs, 2.5);
  add(f.S({{"__name__", "g"}}), kStart, 7);  // not zero: a sample
  add(f.S({{"__name__", "z"}}), kTxTs, 0);   // not at its start: a sample
  ASSERT_FALSE(tx->Commit());
  // The zero samples must be left out quietly. Without this check the point counts below would
  // also hold if each zero had been refused with a warning.
  EXPECT_TRUE(f.logs->WithMessage("failed to add datapoint").empty());
  auto ms = f.Metrics();
  ASSERT_EQ(ms["foo_total"].Sum().DataPoints().Len(), 1);
  tmetric::NumberDataPoint c = ms["foo_total"].Sum().DataPoints().At(0);
  EXPECT_EQ(c.DoubleValue(), 5);
  EXPECT_EQ(static_cast<uint64_t>(c.Timestamp()), uint64_t{kTxTs} * 1000000);
  EXPECT_EQ(static_cast<uint64_t>(c.StartTimestamp()), uint64_t{kStart} * 1000000);
  ASSERT_EQ(ms["nh"].ExponentialHistogram().DataPoints().Len(), 1);
  EXPECT_EQ(ms["nh"].ExponentialHistogram().DataPoints().At(0).Count(), 2u);
  EXPECT_EQ(static_cast<uint64_t>(ms["nh"].ExponentialHistogram().DataPoints().At(0).StartTimestamp()),
            uint64_t{kStart} * 1000000);
  // One point with the real count, sum and time, and with the start taken over from the series,
  // although four zero samples came in between.
  ASSERT_EQ(ms["h"].Histogram().DataPoints().Len(), 1);
  tmetric::HistogramDataPoint hp = ms["h"].Histogram().DataPoints().At(0);
  EXPECT_EQ(hp.Count(), 4u);
  EXPECT_EQ(hp.Sum(), 2.5);
  EXPECT_EQ(static_cast<uint64_t>(hp.Timestamp()), uint64_t{kTxTs} * 1000000);
  EXPECT_EQ(static_cast<uint64_t>(hp.StartTimestamp()), uint64_t{kStart} * 1000000);
  ASSERT_EQ(ms["g"].Gauge().DataPoints().Len(), 1);
  EXPECT_EQ(ms["g"].Gauge().DataPoints().At(0).DoubleValue(), 7);
  ASSERT_EQ(ms["z"].Gauge().DataPoints().Len(), 1);
  EXPECT_EQ(ms["z"].Gauge().DataPoints().At(0).DoubleValue(), 0);
}

// Samples join one point when their labels agree apart from the one that names a part of it: le
// for a histogram, quantile for a summary. For h, two buckets and a count with path="/a" make one
// point and the lone count with path="/b" another, hence 2. For s, two quantiles and the count
// make a single point with 2 quantile values.
TEST(Transaction, SeriesGrouping) {
  TransactionFixture f;
  auto tx = f.Tx();
  for (auto [le, v] : {std::pair{"1", 1.0}, std::pair{"+Inf", 2.0}}) {
    ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "h_bucket"}, {"le", le}, {"path", "/a"}}), v));
  }
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "h_count"}, {"path", "/a"}}), 2));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "h_count"}, {"path", "/b"}}), 3));
  for (auto q : {"0.5", "0.9"}) {
    ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "s"}, {"quantile", q}}), 1));
  }
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "s_count"}}), 1));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}, {"__scheme__", "http"}, {"__metrics_path__", "/m"}}), 1));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}, {"a", "1"}}), 2));
  ASSERT_FALSE(tx->Commit());
  auto ms = f.Metrics();
  EXPECT_EQ(ms["h"].Histogram().DataPoints().Len(), 2);
  // The declared unit "seconds" arrives in the batch in its short form "s".
  EXPECT_EQ(ms["h"].Unit(), "s");
  EXPECT_EQ(ms["s"].Summary().DataPoints().Len(), 1);
  EXPECT_EQ(ms["s"].Summary().DataPoints().At(0).QuantileValues().Len(), 2);
  EXPECT_EQ(ms["g"].Gauge().DataPoints().Len(), 2);
}

// The stale marker of a native histogram comes as a plain float with no histogram attached. It
// still has to land in the exponential histogram family, as a point flagged as having no recorded
// value, next to the real histogram of another series.
TEST(Transaction, NativeHistogramStalenessAndExemplars) {
  TransactionFixture f;
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "nh"}}), StaleNaN()));
  scrape::NativeHistogram h;
  h.count = 2;
  h.sum = 1;
  h.positive_spans = {{0, 1}};
  h.positive_deltas = {2};
  const scrape::Exemplar ex[] = {
      {.labels = labels::Labels{{"trace_id", "0123456789abcdef0123456789abcdef"}}, .value = 0.5, .timestamp_ms = 1}};
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "nh"}, {"path", "/x"}}), 0, 0, &h, ex));
  ASSERT_FALSE(tx->Commit());
  tmetric::Metric m = f.Metrics()["nh"];
  ASSERT_EQ(m.Type(), tmetric::MetricTypeExponentialHistogram);
  ASSERT_EQ(m.ExponentialHistogram().DataPoints().Len(), 2);
  // Points follow the order in which their series were first appended: the stale one is at 0 and
  // path="/x", which came second, is at 1.
  EXPECT_TRUE(m.ExponentialHistogram().DataPoints().At(0).Flags().NoRecordedValue());
  tmetric::ExponentialHistogramDataPoint p = m.ExponentialHistogram().DataPoints().At(1);
  EXPECT_FALSE(p.Flags().NoRecordedValue());
  EXPECT_EQ(p.Count(), 2u);
  EXPECT_EQ(p.Exemplars().Len(), 1);
}

// Transactions of one appendable reuse the families of the transactions
// before them: a batch must not depend on what earlier scrapes held.
TEST(Transaction, ReusedFamiliesCarryNothingOver) {
  TransactionFixture f;
  scrape::NativeHistogram nh;
  // Bucket counts are stored as differences from the bucket before: deltas {1, 1} over a span of
  // length 2 mean counts 1 and 2, which add up to the count of 3.
  nh.count = 3;
  nh.sum = 2;
  nh.positive_spans = {{0, 2}};
  nh.positive_deltas = {1, 1};
  const scrape::Exemplar ex[] = {
      {.labels = labels::Labels{{"trace_id", "0123456789abcdef0123456789abcdef"}}, .value = 0.5, .timestamp_ms = 1}};
  using Page = std::function<void(scrape::Appender&)>;
  // Many series of every kind, with starts, exemplars and a family of more
  // groups than a walk finds.
  const Page big = [&](scrape::Appender& tx) {
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "foo_total"}, {"a", "1"}}), 3, kTxTs - 1000, nullptr, ex));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "foo_created"}, {"a", "1"}}), 1.7e9));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "foo_total"}, {"a", "2"}}), 4));
    for (auto [le, v] : {std::pair{"0.5", 1.0}, std::pair{"1", 3.0}, std::pair{"+Inf", 4.0}}) {
      ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "h_bucket"}, {"le", le}}), v, 0, nullptr, ex));
    }
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "h_sum"}}), 2.5));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "h_count"}}), 4));
    for (auto q : {"0.5", "0.9", "0.99"}) ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "s"}, {"quantile", q}}), 1));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "s_sum"}}), 7));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "s_count"}}), 3));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "nh"}, {"path", "/x"}}), 0, kTxTs - 5, &nh, ex));
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "g"}, {"cpu", std::to_string(i)}}), i));
    }
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "g2"}, {"mode", "a long label value past any short string"}}), 1));
  };
  // Fewer series, the same names in other shapes, stale points.
  const Page small = [&](scrape::Appender& tx) {
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "foo_total"}, {"b", "2"}}), 5));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "foo_created"}, {"c", "3"}}), 1.7e9));  // no point
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "g"}, {"cpu", "7"}}), StaleNaN()));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "h_count"}}), 1));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "x"}}), 9));
    ASSERT_FALSE(f.Add(tx, f.S({{"__name__", "nh"}}), StaleNaN()));
  };
  // Runs one page in its own transaction and returns the marshalled batch it sent. EXPECT is used
  // for the commit because ASSERT would need a lambda without a return value. Add passes ref 0, so
  // the series cache, which lives with the shared target, finds nothing here; what carries over is
  // the family pool of app.
  auto batch = [&](Appendable& app, const Page& page) {
    auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), f.target, true));
    page(*tx);
    EXPECT_FALSE(tx->Commit());
    return *tmetric::ProtoMarshaler().MarshalMetrics(f.batches.back());
  };
  // The three orders cover different leftovers: big before small would show data that was not
  // cleared, small before big buffers that have to grow, and big before big state that survives
  // when the shapes agree.
  for (const auto& [before, page] : {std::pair{&big, &small}, std::pair{&small, &big}, std::pair{&big, &big}}) {
    Appendable fresh(f.settings);
    const std::vector<uint8_t> want = batch(fresh, *page);
    // The pool belongs to the Appendable, so this one starts empty too, and the page named by
    // before is the only thing that fills it ahead of the compared batch.
    Appendable reused(f.settings);
    (void)batch(reused, *before);
    EXPECT_EQ(batch(reused, *page), want) << (before == &big ? "after the big page" : "after the small page");
  }
}

// A batch is written into memory of an earlier batch only once nothing
// refers to that batch any more: a batch still held keeps its content while
// later scrapes of the same target commit theirs.
TEST(Transaction, BatchMemoryIsReusedOnlyOnceNoBatchHoldsIt) {
  TransactionFixture f;
  // The transactions below are constructed directly, not through an Appendable, so that the test
  // can hold the BatchMemory itself and look at its chunk counts.
  auto settings = std::make_shared<const AppendableSettings>(f.settings);
  auto memory = std::make_shared<BatchMemory>();
  // One scrape of the target; with_memory false: into fresh memory.
  auto scrape_once = [&](int round, bool with_memory = true) {
    // Local to the lambda, so the transaction and any reference it has to the batch's memory are
    // gone when the lambda returns. After that only f.batches can keep a chunk in use. The pool
    // argument is null, which keeps family reuse out of this test.
    Transaction tx(scrape::WithTarget(Context::Background(), f.target, true), settings, nullptr,
                   with_memory ? memory : nullptr);
    // The values depend on the round (round 2 starts at 2000, round 3 at 3000), so a chunk that
    // was overwritten while a batch still used it would change that batch's bytes.
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(f.Add(tx, f.S({{"__name__", "g"}, {"cpu", std::to_string(i)}, {"mode", "idle"}}), round * 1000 + i));
    }
    EXPECT_FALSE(f.Add(tx, f.S({{"__name__", "foo_total"}, {"a", std::string(300, 'x')}}), round));
    EXPECT_FALSE(tx.Commit());
    return *tmetric::ProtoMarshaler().MarshalMetrics(f.batches.back());
  };
  (void)scrape_once(0);  // sizes the target's batches; no pooled memory yet
  // Start does nothing for a target without a noted size, so the first batch grew its own memory
  // and only left its size behind for the next one.
  EXPECT_EQ(memory->ChunkCount(), 0u);
  f.batches.clear();

  const std::vector<uint8_t> held = scrape_once(1);
  ASSERT_EQ(memory->ChunkCount(), 1u);
  EXPECT_EQ(memory->FreeChunkCount(), 0u);  // the batch is held by f.batches
  // The chunk of round 1 is still in use, so this round cannot have it and a second chunk joins
  // the pool. The first batch is then marshalled again to show that its content did not change.
  const std::vector<uint8_t> second = scrape_once(2);
  EXPECT_EQ(memory->ChunkCount(), 2u);
  EXPECT_NE(second, held);
  EXPECT_EQ(*tmetric::ProtoMarshaler().MarshalMetrics(f.batches.front()), held);

  f.batches.clear();  // the consumer lets go of both
  EXPECT_EQ(memory->FreeChunkCount(), 2u);
  // Takes one of the two free chunks instead of adding a third, which is why the total stays at 2
  // while the free count drops to 1.
  const std::vector<uint8_t> third = scrape_once(3);
  EXPECT_EQ(memory->ChunkCount(), 2u);
  EXPECT_EQ(memory->FreeChunkCount(), 1u);
  // The same round written into new memory must give the same bytes, so nothing of the chunk's
  // earlier content shows through.
  EXPECT_EQ(scrape_once(3, false), third);
}

// The span announces 3 buckets but there is only one delta, so two buckets would have no count.
// The histogram is logged and dropped while its Append still succeeds, nh leaves no empty metric
// behind, and g from the same scrape is sent as usual.
TEST(Transaction, HistogramWithMoreSpanBucketsThanCountsIsDropped) {
  TransactionFixture f;
  auto tx = f.Tx();
  scrape::NativeHistogram h;
  h.count = 2;
  h.positive_spans = {{0, 3}};
  h.positive_deltas = {2};
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "nh"}}), 0, 0, &h));
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}}), 1));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(f.logs->WithMessage("failed to add histogram datapoint").size(), 1u);
  EXPECT_EQ(f.Metrics().count("nh"), 0u);
  EXPECT_EQ(f.Metrics().count("g"), 1u);
}

// Targets that keep serving invalid histograms are warned about once per
// family and target, naming both, not at every scrape.
TEST(Transaction, InvalidHistogramsWarnOncePerFamilyAndTarget) {
  TransactionFixture f;
  f.target->Metadata()->Set("h2", {MetricType::Histogram, "", ""});
  // A second target with its own metadata store, so h has to be declared again for its _bucket and
  // _count series to be taken as a histogram.
  auto other = std::make_shared<scrape::Target>(labels::Labels{{"job", "node"}, {"instance", "node2:9100"}},
                                                labels::Labels{}, "http://node2:9100/metrics", 15s, 10s);
  other->Metadata()->Set("h", {MetricType::Histogram, "", "seconds"});
  // One appendable for all scrapes, because the limiter that remembers past warnings belongs to
  // it. A new one per scrape would warn each time.
  Appendable app(f.settings);
  auto scrape = [&](const std::shared_ptr<scrape::Target>& target, bool with_h2) {
    auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), target, true));
    const std::string instance(target->Labels().Get("instance"));
    auto series = [&](std::string name, std::initializer_list<labels::Label> extra = {}) {
      std::vector<labels::Label> pairs{{"__name__", std::move(name)}, {"job", "node"}, {"instance", instance}};
      pairs.insert(pairs.end(), extra);
      return labels::Labels::FromPairs(std::move(pairs));
    };
    // h: decreasing bucket counts; h2: a count below its largest bucket.
    for (auto [le, v] : {std::pair{"1", 3.0}, std::pair{"2", 1.0}, std::pair{"+Inf", 4.0}}) {
      ASSERT_FALSE(f.Add(*tx, series("h_bucket", {{"le", le}}), v));
    }
    ASSERT_FALSE(f.Add(*tx, series("h_count"), 4));
    ASSERT_FALSE(f.Add(*tx, series("h_sum"), 1));
    if (with_h2) {
      for (auto [le, v] : {std::pair{"1", 2.0}, std::pair{"+Inf", 5.0}}) {
        ASSERT_FALSE(f.Add(*tx, series("h2_bucket", {{"le", le}}), v));
      }
      ASSERT_FALSE(f.Add(*tx, series("h2_count"), 1));
    }
    ASSERT_FALSE(f.Add(*tx, series("g"), 1));
    ASSERT_FALSE(tx->Commit());
  };
  // Three scrapes with two bad families and two scrapes with one make 3 * 2 + 2 * 1 = 8 dropped
  // points, of which only the first for each pair of target and family may be logged. That relies
  // on the whole loop finishing within the limiter's period of 60 seconds, as the real clock is
  // used here.
  for (int i = 0; i < 3; ++i) scrape(f.target, true);
  scrape(other, false);
  scrape(other, false);
  // A multiset keeps duplicates, so a second warning for the same pair makes the comparison fail
  // instead of vanishing.
  std::multiset<std::string> warned;
  for (const ObserverCore::Logged& l : f.logs->WithMessage("Dropping invalid histogram data points")) {
    warned.insert(l.Find("target")->AsString() + " " + l.Find("metric_name")->AsString() + ": " +
                  l.Find("reason")->AsString() + " (" + std::to_string(l.Find("dropped_points")->AsInt()) + ")");
  }
  EXPECT_EQ(warned, (std::multiset<std::string>{
                        "http://node1:9100/metrics h: NaN or decreasing bucket counts (1)",
                        "http://node1:9100/metrics h2: count that is NaN or below the largest bucket count (1)",
                        "http://node2:9100/metrics h: NaN or decreasing bucket counts (1)",
                    }));
  // Each scrape's valid samples went on all the same.
  EXPECT_EQ(f.batches.size(), 5u);
}

// The period runs from the last warning that was let through. The refusal at 59 s does not extend
// it, so 60 s after t0 is allowed again, and 61 s is then only one second after that. Passing the
// time in explicitly lets the test cover a minute without waiting.
TEST(WarnLimiter, OncePerKeyAPeriod) {
  WarnLimiter w;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.Allow("a", t0));
  EXPECT_FALSE(w.Allow("a", t0 + 59s));
  EXPECT_TRUE(w.Allow("b", t0 + 1s));
  EXPECT_TRUE(w.Allow("a", t0 + 60s));
  EXPECT_FALSE(w.Allow("a", t0 + 61s));
  // Past the keys it remembers, new keys still get their warning.
  for (size_t i = 0; i < WarnLimiter::kMaxKeys; ++i) w.Allow("k" + std::to_string(i), t0 + 62s);
  // The loop added 4096 keys on top of a and b, which is more than the limiter remembers.
  // Forgetting old keys may repeat a warning but must not suppress a new one, and the key added
  // here is remembered again one second later.
  EXPECT_TRUE(w.Allow("new", t0 + 62s));
  EXPECT_FALSE(w.Allow("new", t0 + 63s));
}

// A bucket without le has no place in a histogram. The fault is in one series, so it is logged
// with its reason and the metric name while Append returns success and the scrape can go on.
TEST(Transaction, FailedDatapointIsLoggedAndAppendSucceeds) {
  TransactionFixture f;
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "h_bucket"}}), 1));  // no le
  auto logged = f.logs->WithMessage("failed to add datapoint");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "'le' label on histogram metric is missing or empty");
  EXPECT_EQ(logged[0].Find("metric_name")->AsString(), "h_bucket");
}

// Each case leaves out exactly one thing Append needs and expects the error for it. These errors
// make the engine roll the scrape back, unlike a bad sample, which is only logged.
TEST(Transaction, AppendErrors) {
  TransactionFixture f;
  struct Case {
    std::string_view name;
    bool with_target, pass_metadata;
    labels::Labels ls;
    std::string_view err;
  };
  const Case cases[] = {
      {"no name", true, true, f.S({}), "metricName not found from labels"},
      {"no target", false, true, f.S({{"__name__", "g"}}), "unable to find target in context"},
      {"no metadata", true, false, f.S({{"__name__", "g"}}), "unable to find MetricMetadataStore in context"},
  };
  for (const Case& c : cases) {
    auto tx = f.Tx(c.with_target, c.pass_metadata);
    EXPECT_EQ(f.Add(*tx, c.ls, 1).Message(), c.err) << c.name;
  }
  // job and instance fall back to the target's labels; without a target
  // there is nothing to fall back to.
  auto tx = f.Tx();
  EXPECT_FALSE(f.Add(*tx, labels::Labels{{"__name__", "g"}}, 1));
  // Without a target the missing job and instance cannot be filled in, and that is the error
  // reported, ahead of the one for the missing target. The "no target" case above carries both
  // labels and so gets past this point.
  auto bare = f.Tx(false);
  EXPECT_EQ(f.Add(*bare, labels::Labels{{"__name__", "g"}}, 1).Message(),
            "job or instance cannot be found from labels");
  // Cancelled before the appender is opened. The sample itself is valid, so the error can only
  // come from the context.
  auto [ctx, cancel] = scrape::WithTarget(Context::Background(), f.target, true).WithCancel();
  cancel();
  auto aborted = Appendable(f.settings).NewAppender(ctx);
  EXPECT_EQ(f.Add(*aborted, f.S({{"__name__", "g"}}), 1).Message(), "transaction aborted");
}

// Refs a transaction hands out let the next scrape of the same target skip
// what it derived from a series' labels. Whatever refs come, the batches,
// logs and append results must be those of appends that pass no ref.
struct RefScrape {
  // The page's families; those of the page before that are not here go.
  std::vector<std::pair<std::string, scrape::Metadata>> families;
  struct Sample {
    labels::Labels ls;
    double v = 1;
    int64_t start_ms = 0;
    // Not owned: the histogram has to outlive every run over the page. The test that fills this in
    // uses a static one.
    const scrape::NativeHistogram* h = nullptr;
  };
  std::vector<Sample> samples;
};

// kLast and kOlder pass refs as an engine would that remembers them per series; the other modes
// with refs pass ones that may belong to another series, to no series, or to an entry another
// appendable made. Append may only use an entry whose labels match exactly, so each mode must
// produce what kZero does.
enum class RefMode {
  kZero,     // no ref ever: the reference
  kLast,     // each series' ref of the scrape before
  kRotated,  // the ref of the next series of the scrape before
  kNearby,   // a ref of the scrape before, its index off by one
  kRandom,   // made up
  kOlder,    // each series' ref of the last scrape that had it
  kShared,   // each scrape first appended by another appendable with other
             // external labels to the same target, and its refs passed on
};

// What one run produced, in a form that can be compared with ==. Batches are marshalled bytes, so
// even a different order of metrics or points counts as a difference.
struct RefRun {
  std::vector<std::vector<uint8_t>> batches;
  std::vector<std::string> results;  // per append: "ok" or the error, and each log line
};

// Plays the pages in order against one target and one appendable, choosing each append's ref by
// mode, and records everything observable. The series cache stays with the target between pages,
// so refs from one page meet the entries left by it on the next.
RefRun RunRefScrapes(const std::vector<RefScrape>& scrapes, RefMode mode, const labels::Labels& external) {
  TransactionFixture f;
  f.settings.external_labels = external;
  Appendable app(f.settings);
  AppendableSettings other_settings = f.settings;
  // The external labels differ from those of app on purpose. Anything kept with a series that
  // depended on them would carry env="other" or k="z" into the batches of app and be seen in the
  // comparison. Its sink discards and its logger is separate, so its output stays out of the
  // results.
  other_settings.external_labels = labels::Labels{{"env", "other"}, {"k", "z"}};
  other_settings.sink = *consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error(); });
  other_settings.logger = Logger(std::make_shared<ObserverCore>());
  Appendable other(other_settings);
  // A fixed seed, so a failure with made-up refs can be repeated.
  std::mt19937_64 rng(7);
  std::map<std::string, uint64_t> last;   // by the series' labels
  std::map<std::string, uint64_t> older;  // by the series' labels, of any scrape
  std::vector<uint64_t> last_order;       // in append order
  RefRun run;
  for (const RefScrape& page : scrapes) {
    scrape::MetadataStore& store = *f.target->Metadata();
    store.BeginPage();
    for (const auto& family : page.families) {
      (void)store.Declare(family.first, [&family](scrape::Metadata& into) { into = family.second; });
    }
    store.EndPage();
    // The refs for the whole page are chosen before the first append, because last and last_order
    // are cleared and filled anew while appending.
    std::vector<uint64_t> refs;
    for (size_t i = 0; i < page.samples.size(); ++i) {
      const std::string key = page.samples[i].ls.String();
      const uint64_t known = last.contains(key) ? last[key] : 0;
      // Pages differ in length, so the index wraps around: sample 5 after a page of 3 takes the
      // ref at index 2. Zero means there was no earlier page, or that the append at that place
      // failed.
      const uint64_t any = last_order.empty() ? 0 : last_order[i % last_order.size()];
      switch (mode) {
        case RefMode::kZero: refs.push_back(0); break;
        case RefMode::kLast:
        case RefMode::kShared: refs.push_back(known); break;  // kShared: the other appendable's
        case RefMode::kRotated: refs.push_back(last_order.empty() ? 0 : last_order[(i + 1) % last_order.size()]); break;
        // Alternates between one above and one below a real ref, which may hit a neighbouring
        // entry or none. A zero is kept as it is, since subtracting one would wrap around to the
        // largest value.
        case RefMode::kNearby: refs.push_back(any == 0 ? 0 : (i % 2 == 0 ? any + 1 : any - 1)); break;
        // Every second value is cut to its low 32 bits, so both very large refs and ones with an
        // empty upper half are tried.
        case RefMode::kRandom: refs.push_back(i % 2 == 0 ? rng() : (rng() & 0xffffffffU)); break;
        case RefMode::kOlder: refs.push_back(older.contains(key) ? older[key] : 0); break;
      }
    }
    // The block matters: the other transaction has to commit and be destroyed before app opens its
    // own, since only one transaction at a time can hold the target's series cache. An append that
    // fails leaves refs[i] at what was known before.
    if (mode == RefMode::kShared) {
      auto tx = other.NewAppender(scrape::WithTarget(Context::Background(), f.target, true));
      last.clear();
      for (size_t i = 0; i < page.samples.size(); ++i) {
        const RefScrape::Sample& s = page.samples[i];
        Result<uint64_t> r = tx->Append(refs[i], s.ls, s.start_ms, kTxTs, s.v, s.h, {});
        last[s.ls.String()] = r.ok() ? *r : 0;
        if (r.ok()) refs[i] = *r;
      }
      (void)tx->Commit();
    }
    auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), f.target, true));
    // In the shared mode, last already holds the refs the other appendable was given on this page,
    // and those are the ones to carry to the next page.
    if (mode != RefMode::kShared) last.clear();
    last_order.clear();
    for (size_t i = 0; i < page.samples.size(); ++i) {
      const RefScrape::Sample& s = page.samples[i];
      Result<uint64_t> r = tx->Append(refs[i], s.ls, s.start_ms, kTxTs, s.v, s.h, {});
      run.results.push_back(r.ok() ? "ok" : r.error().Message());
      const uint64_t got = r.ok() ? *r : 0;
      if (mode != RefMode::kShared) last[s.ls.String()] = got;
      // Failed appends are skipped here, so an older usable ref is not overwritten by 0. In
      // last_order they are kept as 0 instead, so that its indexes still match the samples.
      if (got != 0) older[s.ls.String()] = got;
      last_order.push_back(got);
    }
    const size_t before = f.batches.size();
    Error err = tx->Commit();
    run.results.push_back(err ? err.Message() : "committed");
    // Only taken when the sink was called during this commit; otherwise back() would be the batch
    // of an earlier page, counted twice.
    if (f.batches.size() > before) run.batches.push_back(*tmetric::ProtoMarshaler().MarshalMetrics(f.batches.back()));
  }
  // Log lines are added after all pages, reduced to the message and the listed fields. A cached
  // series must therefore lead to the same warnings, with the same labels, as one derived anew.
  for (const ObserverCore::Logged& l : f.logs->All()) {
    std::string line(l.entry.message);
    for (std::string_view key : {"error", "metric_name", "labels", "target_labels"}) {
      if (const auto* v = l.Find(key)) line += " " + std::string(key) + "=" + v->AsString();
    }
    run.results.push_back(line);
  }
  return run;
}

// Each page below is a small scrape; a case strings several together so that something a cached
// entry was derived from, or the place it points at, changes between them. The run without refs is
// the reference, and a difference in any other mode means that a cached value was used where it no
// longer applies.
TEST(Transaction, RefsGiveTheBatchesOfNoRefs) {
  using S = RefScrape;
  const auto series = [](std::initializer_list<labels::Label> extra) { return TransactionFixture::S(extra); };
  const scrape::Metadata counter{MetricType::Counter, "foos", ""};
  const scrape::Metadata gauge{MetricType::Gauge, "foos now", "bytes"};
  const scrape::Metadata hist{MetricType::Histogram, "latency", "seconds"};
  const scrape::Metadata summary{MetricType::Summary, "", ""};
  // Static so that the pages can keep its address for as long as the runs last.
  static scrape::NativeHistogram nh = [] {
    scrape::NativeHistogram h;
    h.count = 3;
    h.sum = 2;
    h.positive_spans = {{0, 2}};
    h.positive_deltas = {1, 1};
    return h;
  }();
  // Counter, histogram and summary samples of one page.
  const S kinds{{{"foo", counter}, {"h", hist}, {"s", summary}},
                {{series({{"__name__", "foo_total"}, {"a", "1"}}), 3, kTxTs - 1000},
                 {series({{"__name__", "foo_created"}, {"a", "1"}}), 1.7e9},
                 {series({{"__name__", "foo_total"}, {"a", "2"}}), 4},
                 {series({{"__name__", "h_bucket"}, {"le", "0.5"}}), 1},
                 {series({{"__name__", "h_bucket"}, {"le", "+Inf"}}), 4},
                 {series({{"__name__", "h_sum"}}), 2.5},
                 {series({{"__name__", "h_count"}}), 4},
                 {series({{"__name__", "s"}, {"quantile", "0.5"}}), 1},
                 {series({{"__name__", "s_count"}}), 3},
                 {series({{"__name__", "g"}, {"cpu", "0"}}), 5},
                 {series({{"__name__", "g"}, {"cpu", "1"}}), 6}}};
  // The same series under other types: a family's type decides its groups.
  const S retyped{{{"foo", gauge}, {"h", summary}, {"s", hist}, {"g", counter}},
                  {{series({{"__name__", "foo_total"}, {"a", "1"}}), 3},
                   {series({{"__name__", "foo"}, {"a", "1"}}), 2},
                   {series({{"__name__", "h_bucket"}, {"le", "0.5"}}), 1},
                   {series({{"__name__", "h_count"}}), 4},
                   {series({{"__name__", "s"}, {"quantile", "0.5"}}), 1},
                   {series({{"__name__", "s_count"}}), 3},
                   {series({{"__name__", "g"}, {"cpu", "0"}}), 5}}};
  // No metadata at all: every family untyped.
  const S bare{{}, kinds.samples};
  // Two series share the scope name "lib" but differ in version or attributes, so they belong to
  // different scopes, and the third has the default one. Their foo_total families must stay apart.
  const S scoped{{{"foo", counter}},
                 {{series({{"__name__", "foo_total"}, {"otel_scope_name", "lib"}, {"otel_scope_version", "1"}}), 1},
                  {series({{"__name__", "foo_total"}, {"otel_scope_name", "lib"}, {"otel_scope_team", "a"}}), 2},
                  {series({{"__name__", "foo_total"}}), 3},
                  {series({{"__name__", "g"}, {"otel_scope_name", "other"}}), 4}}};
  const S native{{{"nh", hist}},
                 {{series({{"__name__", "nh"}, {"path", "/x"}}), 0, kTxTs - 5, &nh},
                  {series({{"__name__", "nh"}}), 0, 0, &nh},
                  {series({{"__name__", "g"}}), 1}}};
  // The series that was a histogram on the other page now comes as a stale float under the same
  // labels, while the second one is still a histogram. Whether a series is native can thus change
  // under the same ref.
  const S native_stale{{{"nh", hist}},
                       {{series({{"__name__", "nh"}, {"path", "/x"}}), StaleNaN()},
                        {series({{"__name__", "nh"}}), 0, 0, &nh},
                        {series({{"__name__", "g"}}), StaleNaN()}}};
  const S stale{{{"foo", counter}},
                {{series({{"__name__", "foo_total"}, {"a", "1"}}), StaleNaN()},
                 {series({{"__name__", "g"}, {"cpu", "0"}}), StaleNaN()},
                 {series({{"__name__", "g"}, {"cpu", "1"}}), 7}}};
  // up with 0 and with 0.5 both log, and target_info sets a resource attribute. These side effects
  // depend on the sample, so they have to happen again on each page even when the series is found
  // by its ref.
  const S health{{},
                 {{series({{"__name__", "target_info"}, {"region", "eu"}}), 1},
                  {series({{"__name__", "up"}}), 0},
                  {series({{"__name__", "up"}, {"x", "1"}}), 0.5},
                  {series({{"__name__", "g"}}), 1}}};
  const S health_changed{{},
                         {{series({{"__name__", "target_info"}, {"region", "us"}}), 1},
                          {series({{"__name__", "up"}}), 1},
                          {series({{"__name__", "up"}, {"x", "1"}}), 0},
                          {series({{"__name__", "g"}}), 2}}};
  // Series of other instances and series without job or instance (the
  // target's), failures among them.
  const S instances{{{"h", hist}},
                    {{labels::Labels{{"__name__", "g"}, {"job", "a"}, {"instance", "i:1"}}, 1},
                     {labels::Labels{{"__name__", "g"}, {"job", "a"}, {"instance", "i:2"}}, 2},
                     {labels::Labels{{"__name__", "g"}}, 3},
                     {labels::Labels{{"__name__", "g"}, {"job", "b"}}, 4},
                     {series({{"__name__", "h_bucket"}}), 1},
                     {series({}), 1},
                     {labels::Labels{{"__name__", "g"}, {"job", "a"}, {"instance", "i:1"}}, 5}}};
  // A series whose group keeps the attributes it prepared at the scrape
  // before only while its family, its group's place, the family's type and
  // the group's labels are those of then.
  S reversed = kinds;
  // The same series in the opposite order: every family and group ends up at another position than
  // the one it had when its cache entry was last used.
  std::reverse(reversed.samples.begin(), reversed.samples.end());
  // On a page with both, cpu="1" is the second group of g. On the next page it is alone and
  // becomes the first, the place cpu="0" had before, so attributes prepared there belong to a
  // different series.
  const S cpus{{}, {{series({{"__name__", "g"}, {"cpu", "0"}}), 1}, {series({{"__name__", "g"}, {"cpu", "1"}}), 2}}};
  const S cpu1{{}, {{series({{"__name__", "g"}, {"cpu", "1"}}), 3}}};
  const S two_families{{},
                       {{series({{"__name__", "x"}, {"a", "1"}}), 1}, {series({{"__name__", "y"}, {"b", "2"}}), 2}}};
  const S second_family{{}, {{series({{"__name__", "y"}, {"b", "2"}}), 3}}};
  // For a gauge, quantile is an ordinary label and stays an attribute; for a summary it names a
  // part of the point and does not. The series' labels are identical in both pages, so only the
  // family's type can tell which attributes are right.
  const S quantile_gauge{{{"m", gauge}}, {{series({{"__name__", "m"}, {"quantile", "0.5"}}), 1}}};
  const S quantile_summary{{{"m", summary}}, {{series({{"__name__", "m"}, {"quantile", "0.5"}}), 1}}};
  const S le_gauge{{{"m", gauge}}, {{series({{"__name__", "m_bucket"}, {"le", "1"}}), 1}}};
  const S le_hist{{{"m", hist}}, {{series({{"__name__", "m_bucket"}, {"le", "1"}}), 1}}};
  struct Case {
    std::string_view name;
    std::vector<S> scrapes;
  };
  const Case cases[] = {
      {"groups reordered", {kinds, reversed, kinds, kinds, reversed}},
      {"a group's place taken by another series", {cpus, cpu1, cpus, cpu1, cpu1, cpus}},
      {"a family's buffers taken by another family", {two_families, second_family, two_families, second_family}},
      {"a type change changes the attributes",
       {quantile_gauge, quantile_summary, quantile_gauge, le_gauge, le_hist, le_gauge, le_hist}},
      {"the same page", {kinds, kinds, kinds}},
      {"types change", {kinds, retyped, kinds, retyped}},
      {"families vanish and return", {kinds, bare, kinds}},
      {"help and unit change", {kinds, S{{{"foo", {MetricType::Counter, "other", "bytes"}}}, kinds.samples}, kinds}},
      {"scope labels", {scoped, scoped, kinds, scoped}},
      {"native histograms", {native, native_stale, native, native}},
      {"stale markers", {kinds, stale, kinds, stale}},
      {"target info and up", {health, health_changed, health}},
      {"instances and failures", {instances, instances, kinds, instances}},
  };
  // The second set also contains a, which several pages use as a series label, so the external
  // value "9" has to win over a="1" and a="2" with and without a cached entry.
  const labels::Labels externals[] = {{}, labels::Labels{{"env", "prod"}, {"a", "9"}}};
  for (const Case& c : cases) {
    for (const labels::Labels& external : externals) {
      const RefRun want = RunRefScrapes(c.scrapes, RefMode::kZero, external);
      // Guards against a comparison that passes because neither run sent anything.
      ASSERT_FALSE(want.batches.empty()) << c.name;
      for (RefMode mode :
           {RefMode::kLast, RefMode::kRotated, RefMode::kNearby, RefMode::kRandom, RefMode::kShared, RefMode::kOlder}) {
        const RefRun got = RunRefScrapes(c.scrapes, mode, external);
        EXPECT_EQ(got.batches, want.batches)
            << c.name << ", mode " << static_cast<int>(mode) << ", " << external.String();
        EXPECT_EQ(got.results, want.results)
            << c.name << ", mode " << static_cast<int>(mode) << ", " << external.String();
      }
    }
  }
}

// The loop writes a page's TYPE, HELP and UNIT lines into the target's
// store while the transaction appends the page's samples, each sample
// after its family's lines. What the transaction takes from the store must
// be what a store holding the same families at that moment, and no page
// being read, gives.
TEST(Transaction, MetadataWhileThePageIsRead) {
  struct Step {
    std::string family;  // a family's line, or "" for a sample
    scrape::Metadata meta{};
    labels::Labels sample{};
  };
  using Page = std::vector<Step>;
  // Builds a step for a family's metadata lines and leaves the sample empty. The non-empty family
  // name is what marks it as such when the page is played.
  const auto line = [](std::string family, MetricType type, std::string help = "") {
    return Step{std::move(family), {type, std::move(help), ""}, {}};
  };
  const auto sample = [](const std::string& name, const std::string& a = "") {
    std::vector<labels::Label> pairs{{"job", "node"}, {"instance", "node1:9100"}, {"__name__", name}};
    if (!a.empty()) pairs.push_back({"a", a});
    Step s;
    s.sample = labels::Labels::FromPairs(std::move(pairs));
    return s;
  };
  // The page ends with a c_total after other families were declared, so a lookup may not assume
  // that a sample belongs to the family declared last.
  const Page suffixes{line("c", MetricType::Counter, "c"),
                      sample("c_total"),
                      sample("c_created"),
                      line("h", MetricType::Histogram),
                      sample("h_bucket"),
                      sample("h_count"),
                      sample("h_sum"),
                      line("s", MetricType::Summary),
                      sample("s"),
                      sample("s_count"),
                      sample("s_sum"),
                      line("g", MetricType::Gauge),
                      sample("g"),
                      sample("g_total"),
                      sample("c_total", "2")};
  // The families of the page above under other types, so that suffixes such as _total or _bucket,
  // which were part of a counter or histogram before, now meet a gauge and a summary.
  const Page retyped{line("c", MetricType::Gauge),   sample("c_total"), sample("c"),
                     line("h", MetricType::Summary), sample("h_count"), sample("h_bucket")};
  // A family whose name is another's with a suffix, declared after and
  // before the other.
  const Page suffix_family{line("x", MetricType::Histogram),   sample("x_count"),      sample("x_bucket"),
                           line("x_count", MetricType::Gauge), sample("x_count", "1"), sample("x_count")};
  const Page suffix_family_first{line("x_count", MetricType::Gauge), sample("x_count", "1"),
                                 line("x", MetricType::Histogram), sample("x_count"), sample("x_sum")};
  // A family's lines again after another family's, its samples between.
  const Page declared_twice{line("a", MetricType::Counter),
                            sample("a_total"),
                            line("b", MetricType::Gauge),
                            sample("b"),
                            line("a", MetricType::Counter, "help later"),
                            sample("a_total", "1"),
                            sample("b", "1")};
  // The first three samples have no lines on this page, though the page before may have declared
  // their families. Whatever the store still lists at that moment is what must be used.
  const Page undeclared{sample("c_total"), sample("h_count"), sample("x_count"), line("g", MetricType::Gauge),
                        sample("g")};
  struct Case {
    std::string_view name;
    std::vector<Page> pages;
  };
  const Case cases[] = {
      {"suffixes", {suffixes, suffixes}},
      {"types change between pages", {suffixes, retyped, suffixes, retyped}},
      {"a family named as another's suffix", {suffix_family, suffix_family_first, suffix_family}},
      {"a family declared twice on a page", {declared_twice, declared_twice}},
      {"samples of families the page does not declare", {suffixes, undeclared, suffix_family, undeclared}},
  };
  for (const Case& c : cases) {
    for (bool use_metadata : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (use_metadata ? "" : ", metadata off"));
      // Two separate targets and sinks, so neither store, cache nor batch is shared; the only
      // difference between the two sides is whether a page is open in the store while samples are
      // appended.
      TransactionFixture read, copy;  // the store the page is read into; one set to its families
      read.settings.use_metadata = copy.settings.use_metadata = use_metadata;
      Appendable read_app(read.settings), copy_app(copy.settings);
      scrape::MetadataStore& store = *read.target->Metadata();
      scrape::MetadataStore& copied = *copy.target->Metadata();
      for (const Page& page : c.pages) {
        // Both transactions are opened before the page begins, as the store then changes
        // underneath an open transaction, which is the situation being tested.
        auto tx = read_app.NewAppender(scrape::WithTarget(Context::Background(), read.target, true));
        auto copy_tx = copy_app.NewAppender(scrape::WithTarget(Context::Background(), copy.target, true));
        store.BeginPage();
        for (const Step& st : page) {
          if (!st.family.empty()) {
            (void)store.Declare(st.family, [&](scrape::Metadata& m) {
              // Only fills in what the line carries, so a repeated declaration adds to the first
              // one: family a gets its help later and keeps its type.
              if (st.meta.type != MetricType::Unknown) m.type = st.meta.type;
              if (!st.meta.help.empty()) m.help = st.meta.help;
            });
            continue;
          }
          copied.BeginPage();
          copied.EndPage();  // emptied
          // Rebuilt before every sample from what the read store lists right then. The copy thus
          // holds the same families at each append, but with its page already closed.
          for (const auto& [family, m] : store.List()) copied.Set(family, m);
          EXPECT_FALSE(read.Add(*tx, st.sample, 1));
          EXPECT_FALSE(copy.Add(*copy_tx, st.sample, 1));
        }
        // The page ends before the commit, so the read store may change once more between the last
        // append and the batch. The copied store does not, and the batches still have to agree.
        store.EndPage();
        EXPECT_FALSE(tx->Commit());
        EXPECT_FALSE(copy_tx->Commit());
      }
      // ASSERT, because the loop below indexes both vectors by page.
      ASSERT_EQ(read.batches.size(), c.pages.size());
      ASSERT_EQ(copy.batches.size(), c.pages.size());
      for (size_t i = 0; i < c.pages.size(); ++i) {
        EXPECT_EQ(*tmetric::ProtoMarshaler().MarshalMetrics(read.batches[i]),
                  *tmetric::ProtoMarshaler().MarshalMetrics(copy.batches[i]))
            << "page " << i;
      }
    }
  }
}

// A target whose series churn (a label with a request id) leaves dead
// entries in its series cache: they go once they outnumber the live ones,
// while a steady target keeps its entries and its refs.
TEST(Transaction, SeriesCacheStaysBoundedByTheLiveSeries) {
  struct Case {
    const char* name;
    size_t steady, churning;  // series per scrape that stay, that are new every scrape
  };
  for (const Case& c : {Case{"steady", 300, 0}, Case{"all churning", 0, 120}, Case{"half churning", 150, 150},
                        Case{"few series, churning", 2, 10}}) {
    SCOPED_TRACE(c.name);
    TransactionFixture f;
    Appendable app(f.settings);
    std::map<std::string, uint64_t> last;
    size_t peak = 0, fresh = 0;
    bool kept_refs = true;
    for (int scrape = 0; scrape < 40; ++scrape) {
      std::vector<labels::Labels> page;
      for (size_t i = 0; i < c.steady; ++i)
        page.push_back(TransactionFixture::S({{"__name__", "g"}, {"i", std::to_string(i)}}));
      for (size_t i = 0; i < c.churning; ++i) {
        // Ids never repeat: each scrape has 1000 of its own and no case uses more than 150. Every
        // such series is new once and dead from the next scrape on.
        page.push_back(
            TransactionFixture::S({{"__name__", "g"}, {"request_id", std::to_string(scrape * 1000 + int(i))}}));
      }
      // Holds the refs of this page only, so the test forgets series that are gone just as it
      // expects the cache to do in the end.
      std::map<std::string, uint64_t> next;
      {
        // The scope ends before CachedSeries is called, because the count is 0 while a transaction
        // holds the cache.
        auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), f.target, true));
        for (const labels::Labels& ls : page) {
          const std::string key = ls.String();
          const uint64_t ref = last.contains(key) ? last[key] : 0;
          Result<uint64_t> r = tx->Append(ref, ls, 0, kTxTs, 1, nullptr, {});
          ASSERT_TRUE(r.ok());
          if (ref != 0 && *r != ref) kept_refs = false;
          if (ref == 0) ++fresh;
          next[key] = *r;
        }
        ASSERT_FALSE(tx->Commit());
      }
      last = std::move(next);
      const size_t cached = Transaction::CachedSeries(*f.target);
      peak = std::max(peak, cached);
      // The extra 256 leaves room for targets with few series. With 2 steady and 10 new series per
      // scrape the limit is 2 * 12 + 256 = 280, while 40 scrapes without any emptying would reach
      // 2 + 40 * 10 = 402.
      EXPECT_LE(cached, 2 * page.size() + 256) << "scrape " << scrape;
      if (scrape == 0) {
        EXPECT_EQ(cached, page.size());
      }
    }
    if (c.churning == 0) {
      // Never emptied: every ref of the first scrape came back the same.
      EXPECT_TRUE(kept_refs);
      // Refs are missing only at the first scrape, so the number of appends without one equals the
      // number of series, and the cache never holds more than that.
      EXPECT_EQ(fresh, c.steady);
      EXPECT_EQ(peak, c.steady);
    } else {
      // Emptied at times, yet never before the dead series outnumbered the live.
      EXPECT_GT(peak, 2 * (c.steady + c.churning));
    }
  }
}

// A scrape that fails appends only the report series: the good scrape
// after it still finds its series by their refs, while a target that stays
// down gives the cache's memory back.
TEST(Transaction, SeriesCacheOutlivesAFailedScrape) {
  TransactionFixture f;
  Appendable app(f.settings);
  std::vector<labels::Labels> page, report;
  for (int i = 0; i < 400; ++i) page.push_back(f.S({{"__name__", "g"}, {"i", std::to_string(i)}}));
  for (const char* name : {"up", "scrape_duration_seconds", "scrape_samples_scraped"})
    report.push_back(f.S({{"__name__", name}}));
  std::map<std::string, uint64_t> refs;
  // Appends the series with the refs last given for them; the count of
  // refs that came back unchanged.
  auto scrape = [&](const std::vector<labels::Labels>& series) {
    // Destroyed when the lambda returns, which gives the cache back to the target before the next
    // scrape or a call to CachedSeries.
    auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), f.target, true));
    size_t kept = 0;
    for (const labels::Labels& ls : series) {
      // A reference into the map, 0 for a series not seen before. Writing the new ref through it
      // keeps the refs of series that are absent from this scrape, which is what lets a good
      // scrape after a failed one present them again.
      uint64_t& ref = refs[ls.String()];
      Result<uint64_t> r = tx->Append(ref, ls, 0, kTxTs, 1, nullptr, {});
      EXPECT_TRUE(r.ok());
      if (ref != 0 && r.ok() && *r == ref) ++kept;
      if (r.ok()) ref = *r;
    }
    EXPECT_FALSE(tx->Commit());
    return kept;
  };
  auto good = page;
  good.insert(good.end(), report.begin(), report.end());
  EXPECT_EQ(scrape(good), 0u);
  // All 403 refs, 400 from the page and 3 from the report series, come back unchanged.
  EXPECT_EQ(scrape(good), good.size());
  EXPECT_EQ(scrape(report), report.size());  // down once
  EXPECT_EQ(Transaction::CachedSeries(*f.target), good.size());
  EXPECT_EQ(scrape(good), good.size());
  // With 3 live series the limit is 2 * 3 + 256 = 262, below the 403 entries held so far, so
  // repeated failed scrapes have to lead to an emptying even though no single one does.
  for (int i = 0; i < 8; ++i) (void)scrape(report);  // down for long
  EXPECT_LE(Transaction::CachedSeries(*f.target), 2 * report.size() + 256);
  // The page's series derived again, as at a first scrape; the report
  // series' refs are those of the cache since it was emptied.
  EXPECT_EQ(scrape(good), report.size());
}

// The refs handed out point at this target's series: a series met again
// gets its ref back, and another target's transaction takes none of them
// for its own series.
TEST(Transaction, RefsAreKeptPerTarget) {
  TransactionFixture f, g;
  Appendable app(f.settings);
  const labels::Labels a = f.S({{"__name__", "g"}, {"a", "1"}});
  const labels::Labels b = f.S({{"__name__", "g"}, {"a", "2"}});
  // Each call is a whole transaction through one appendable. What is remembered between calls is
  // therefore tied to the target passed in, not to the appendable.
  auto append = [&](TransactionFixture& t, uint64_t ref, const labels::Labels& ls) {
    auto tx = app.NewAppender(scrape::WithTarget(Context::Background(), t.target, true));
    Result<uint64_t> r = tx->Append(ref, ls, 0, kTxTs, 1, nullptr, {});
    EXPECT_FALSE(tx->Commit());
    return r.ok() ? *r : 0;
  };
  const uint64_t ra = append(f, 0, a);
  const uint64_t rb = append(f, 0, b);
  // ASSERT, because 0 means no ref and the comparisons below would say nothing about reuse.
  ASSERT_NE(ra, 0u);
  EXPECT_NE(ra, rb);
  EXPECT_EQ(append(f, ra, a), ra);
  EXPECT_EQ(append(f, rb, b), rb);
  EXPECT_NE(append(f, ra, b), ra);  // a ref of other labels is not taken
  // The same labels and a ref that is valid for the first target. The second target must hand out
  // a ref of its own, after which both targets go on finding their series by their own refs.
  const uint64_t other = append(g, ra, a);
  EXPECT_NE(other, ra);
  EXPECT_EQ(append(g, other, a), other);
  EXPECT_EQ(append(f, ra, a), ra);
}

// The sink is replaced before Tx() copies the settings. The append succeeds, since the consumer is
// first reached at Commit, and its error is passed on with the message unchanged.
TEST(Transaction, ConsumerErrorIsReturned) {
  TransactionFixture f;
  f.settings.sink = *consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error::New("full"); });
  auto tx = f.Tx();
  ASSERT_FALSE(f.Add(*tx, f.S({{"__name__", "g"}}), 1));
  EXPECT_EQ(tx->Commit().Message(), "full");
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
