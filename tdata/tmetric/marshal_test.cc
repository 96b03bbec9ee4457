// Batch encoders of tmetric against libprotobuf.

#include "tdata/tmetric/marshal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::tmetric {
namespace {

namespace colmetrics = opentelemetry::proto::collector::metrics::v1;

// The span borrows the string's bytes, so the string must outlive its use. A temporary argument
// lasts until the end of the full expression, which is long enough for a decode call in that same
// expression.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A batch whose resource entries hold scope entries with the given numbers of
// metrics; every metric gets a distinct name.
Metrics Build(const std::vector<std::vector<int>>& shape) {
  Metrics ld = NewMetrics();
  // Counts across the whole batch, not per scope: {{3, 0}, {2}} gives metric0 to metric2 in the
  // first scope, none in the second, and metric3 and metric4 under the second resource.
  int n = 0;
  for (const auto& scopes : shape) {
    auto rl = ld.ResourceMetrics().AppendEmpty();
    rl.SetSchemaUrl("https://schema/" + std::to_string(scopes.size()));
    for (int records : scopes) {
      auto sl = rl.ScopeMetrics().AppendEmpty();
      for (int i = 0; i < records; ++i) {
        auto m = sl.Metrics().AppendEmpty();
        m.SetName("metric" + std::to_string(n++));
      }
    }
  }
  return ld;
}

TEST(MetricsProtoMarshaler, SizesMatchLibprotobufAndOutputLength) {
  // The shapes cover no resource at all, a resource without scopes, and scopes without metrics.
  // The scope with 200 metrics is longer than 127 bytes, so its length prefix needs more than one
  // varint byte, which a wrong size sum would reveal.
  const std::vector<std::vector<std::vector<int>>> shapes = {{}, {{}}, {{1}}, {{3, 0}, {2}}, {{200, 1}, {}, {0, 0, 5}}};
  ProtoMarshaler m;
  for (const auto& shape : shapes) {
    Metrics ld = Build(shape);
    Result<std::vector<uint8_t>> out = m.MarshalMetrics(ld);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(m.MetricsSize(ld), static_cast<int64_t>(out->size()));

    colmetrics::ExportMetricsServiceRequest msg;
    ASSERT_TRUE(msg.ParseFromArray(out->data(), static_cast<int>(out->size())));
    // libprotobuf computes its size from the parsed message, which makes it an independent check
    // of the total and, below, of each nested level.
    EXPECT_EQ(static_cast<int64_t>(msg.ByteSizeLong()), m.MetricsSize(ld));
    // Must hold before the loops, which use the parsed indexes to reach into `ld`.
    ASSERT_EQ(msg.resource_metrics_size(), ld.ResourceMetrics().Len());
    for (int i = 0; i < msg.resource_metrics_size(); ++i) {
      const auto& prl = msg.resource_metrics(i);
      auto rl = ld.ResourceMetrics().At(i);
      EXPECT_EQ(m.ResourceMetricsSize(rl), static_cast<int64_t>(prl.ByteSizeLong()));
      for (int j = 0; j < prl.scope_metrics_size(); ++j) {
        auto sl = rl.ScopeMetrics().At(j);
        EXPECT_EQ(m.ScopeMetricsSize(sl), static_cast<int64_t>(prl.scope_metrics(j).ByteSizeLong()));
        for (int k = 0; k < prl.scope_metrics(j).metrics_size(); ++k) {
          EXPECT_EQ(m.MetricSize(sl.Metrics().At(k)),
                    static_cast<int64_t>(prl.scope_metrics(j).metrics(k).ByteSizeLong()));
          EXPECT_EQ(prl.scope_metrics(j).metrics(k).name(), sl.Metrics().At(k).Name());
        }
      }
    }
  }
}

TEST(MetricsProtoMarshaler, EmptyBatchAndEmptyInput) {
  ProtoMarshaler m;
  Result<std::vector<uint8_t>> out = m.MarshalMetrics(NewMetrics());
  ASSERT_TRUE(out.ok());
  // A protobuf message with no fields set encodes to zero bytes, so an empty result is a success
  // here.
  EXPECT_TRUE(out->empty());

  // The default span has a null pointer and size 0; this decodes to an empty, writable batch and
  // is not an error.
  Result<Metrics> back = ProtoUnmarshaler().UnmarshalMetrics({});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ResourceMetrics().Len(), 0);
  EXPECT_FALSE(back->IsReadOnly());
}

TEST(MetricsProtoMarshaler, RoundTripAndReadOnly) {
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling p(pooling);
    Metrics ld = Build({{3, 0}, {2}});
    // Encoding must work on a read-only batch, and the mark must not carry over to the decoded
    // one.
    ld.MarkReadOnly();
    Result<std::vector<uint8_t>> out = ProtoMarshaler().MarshalMetrics(ld);
    ASSERT_TRUE(out.ok());
    Result<Metrics> back = ProtoUnmarshaler().UnmarshalMetrics(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->IsReadOnly());
    EXPECT_EQ(back->MetricCount(), 5);
    // Resource 1 holds the last two of the five metrics, metric3 and metric4, so index 1 is
    // "metric4".
    EXPECT_EQ(back->ResourceMetrics().At(1).ScopeMetrics().At(0).Metrics().At(1).Name(), "metric4");
    Result<std::vector<uint8_t>> again = ProtoMarshaler().MarshalMetrics(*back);
    ASSERT_TRUE(again.ok());
    // Encoding the decoded batch again must give identical bytes, which also catches lost or
    // reordered fields that the count would miss.
    EXPECT_EQ(*again, *out);
  }
}

TEST(MetricsProtoUnmarshaler, TruncatedInputFails) {
  Metrics ld = Build({{2}});
  std::vector<uint8_t> out = *ProtoMarshaler().MarshalMetrics(ld);
  // The batch has one resource entry, so the output is a single length-delimited field and each of
  // these cuts ends inside it; a cut of 1 leaves just the tag. A cut of 0 would not fit here,
  // because empty input decodes successfully.
  for (size_t cut : {out.size() - 1, out.size() / 2, size_t{1}}) {
    std::span<const uint8_t> part(out.data(), cut);
    Result<Metrics> back = ProtoUnmarshaler().UnmarshalMetrics(part);
    EXPECT_FALSE(back.ok()) << "cut " << cut;
  }
}

TEST(MetricsProtoUnmarshaler, DeprecatedScopeListsStayDeprecated) {
  // The records are filled directly, which lets the metric sit in the deprecated scope list while
  // the current list stays empty.
  tdata::ExportMetricsServiceRequest rec;
  auto rl = std::make_unique<tdata::ResourceMetrics>();
  auto sl = std::make_unique<tdata::ScopeMetrics>();
  sl->Metrics.push_back(std::make_unique<tdata::Metric>());
  sl->Metrics.back()->Name = "old";
  rl->DeprecatedScopeMetrics.push_back(std::move(sl));
  rec.ResourceMetrics.push_back(std::move(rl));
  std::vector<uint8_t> bytes = tdata::otlp::MarshalProto(rec);

  Result<Metrics> back = ProtoUnmarshaler().UnmarshalMetrics(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->MetricCount(), 0);
  EXPECT_EQ(back->ResourceMetrics().At(0).ScopeMetrics().Len(), 0);
  // The metric is absent from the count and the current list, yet the same bytes come out again:
  // the decoder kept it in the deprecated list, and the encoder writes it from there.
  EXPECT_EQ(*ProtoMarshaler().MarshalMetrics(*back), bytes);
}

TEST(MetricsJSONMarshaler, RoundTripAndUnknownKeys) {
  Metrics ld = Build({{1, 2}});
  Result<std::vector<uint8_t>> js = JSONMarshaler().MarshalMetrics(ld);
  ASSERT_TRUE(js.ok());
  Result<Metrics> back = JSONUnmarshaler().UnmarshalMetrics(*js);
  ASSERT_TRUE(back.ok());
  // Compares protobuf encodings, so the check covers the whole content and does not depend on how
  // the JSON text is laid out.
  EXPECT_EQ(*ProtoMarshaler().MarshalMetrics(*back), *ProtoMarshaler().MarshalMetrics(ld));

  // Unknown keys appear in the request, the resource entry and the metric, with a number, a null
  // and an array holding an object; the reader has to skip each value whole to find "a".
  const std::string with_unknown =
      R"({"resourceMetrics":[{"x":1,"scopeMetrics":[{"metrics":[{"name":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  Result<Metrics> u = JSONUnmarshaler().UnmarshalMetrics(Bytes(with_unknown));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name(), "a");

  // The array and object are never closed, so the input ends too early and must give an error.
  Result<Metrics> bad = JSONUnmarshaler().UnmarshalMetrics(Bytes("{\"resourceMetrics\":["));
  EXPECT_FALSE(bad.ok());
}

TEST(MetricsProtoMarshaler, DataPointSizesMatchLibprotobuf) {
  Metrics md = NewMetrics();
  // `ms` and the data point views are kept while more metrics are appended, and are passed to the
  // size methods afterwards, so they must stay valid as the list grows.
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto g = ms.AppendEmpty();
  g.SetName("gauge");
  auto gp = g.SetEmptyGauge().DataPoints().AppendEmpty();
  gp.SetDoubleValue(2.5);
  gp.Attributes().PutStr("k", "v");
  auto h = ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  h.SetCount(9);
  h.SetSum(4.5);
  h.BucketCounts().FromRaw({1, 2, 6});
  auto e = ms.AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  // Scale is a zigzag-encoded sint32, so -3 becomes 5 and takes one byte; a plain varint would
  // take ten.
  e.SetScale(-3);
  e.SetCount(300);
  // These counts are packed varints: 100 needs one byte and 200 needs two, unlike the fixed eight
  // bytes per count in the plain histogram above.
  e.Positive().BucketCounts().FromRaw({100, 200});
  auto q = ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  q.SetCount(3);
  auto qv = q.QuantileValues().AppendEmpty();
  qv.SetQuantile(0.5);
  qv.SetValue(1.25);

  ProtoMarshaler m;
  std::vector<uint8_t> out = *m.MarshalMetrics(md);
  EXPECT_EQ(m.MetricsSize(md), static_cast<int64_t>(out.size()));
  colmetrics::ExportMetricsServiceRequest msg;
  ASSERT_TRUE(msg.ParseFromArray(out.data(), static_cast<int>(out.size())));
  const auto& pm = msg.resource_metrics(0).scope_metrics(0).metrics();
  // Guards the indexing below, where 0 to 3 are gauge, histogram, exponential histogram and
  // summary in the order they were appended.
  ASSERT_EQ(pm.size(), 4);
  EXPECT_EQ(m.MetricSize(ms.At(0)), static_cast<int64_t>(pm[0].ByteSizeLong()));
  EXPECT_EQ(m.NumberDataPointSize(gp), static_cast<int64_t>(pm[0].gauge().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.HistogramDataPointSize(h), static_cast<int64_t>(pm[1].histogram().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.ExponentialHistogramDataPointSize(e),
            static_cast<int64_t>(pm[2].exponential_histogram().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.SummaryDataPointSize(q), static_cast<int64_t>(pm[3].summary().data_points(0).ByteSizeLong()));
  EXPECT_EQ(pm[2].exponential_histogram().data_points(0).positive().bucket_counts(1), 200u);
}

}  // namespace
}  // namespace quarnel::tmetric
