// The batch encoders and decoders of logs, traces and metrics against
// libprotobuf, one typed suite for the three. The profiles' encoders (with
// their dictionary) are tested in tdata/tprofile/marshal_test.cc; the
// metrics' data-point sizes at the end of this file.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::tdata::otlp {
namespace {

namespace pbc = opentelemetry::proto::collector;

using testing::Bytes;

// ------------------------------------------------------------------ per-signal descriptions
//
// Each names the package's marshalers and batch, the three levels of the
// tree on both sides (ours and libprotobuf's), one text field per item
// through which the tests tell items apart, and the JSON keys.

struct LogsMarshalers {
  using Batch = tlog::Logs;
  using PbRequest = pbc::logs::v1::ExportLogsServiceRequest;
  using ProtoM = tlog::ProtoMarshaler;
  using ProtoU = tlog::ProtoUnmarshaler;
  using JSONM = tlog::JSONMarshaler;
  using JSONU = tlog::JSONUnmarshaler;
  // Unknown keys at the request, the resource and the item, holding a null, a number and an array
  // with an object in it. The known text "a" sits next to them, so the test can see that skipping
  // does not lose the field beside it.
  static constexpr const char* kUnknownKeys =
      R"({"resourceLogs":[{"x":1,"scopeLogs":[{"logRecords":[{"severityText":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  // Stops inside an open array, so it can't be read as complete JSON.
  static constexpr const char* kCut = R"({"resourceLogs":[)";

  static Batch New() { return tlog::NewLogs(); }
  // This and the next two return views by value. Build() appends through them and the batch
  // changes, so they refer to the batch's own data even though it is passed as const.
  static auto Resources(const Batch& b) { return b.ResourceLogs(); }
  static auto Scopes(const auto& r) { return r.ScopeLogs(); }
  static auto Items(const auto& s) { return s.LogRecords(); }
  // Log records are told apart by their severity text. The body is set too, so each record also
  // carries a nested one-of value.
  static void Name(const auto& item, const std::string& text) {
    item.SetSeverityText(text);
    item.Body().SetStr("body");
  }
  // Copies into a string, so the result does not depend on how long the view lives.
  static std::string NameOf(const auto& item) { return std::string(item.SeverityText()); }
  static int64_t Count(const Batch& b) { return b.LogRecordCount(); }

  // The libprotobuf accessors return references into the message, which must outlive their use.
  static const auto& PbResources(const PbRequest& m) { return m.resource_logs(); }
  static const auto& PbScopes(const auto& r) { return r.scope_logs(); }
  static const auto& PbItems(const auto& s) { return s.log_records(); }
  static std::string PbNameOf(const auto& item) { return item.severity_text(); }

  // The marshaler's type is left open, so one wrapper serves the protobuf and the JSON marshaler.
  // The size functions below take the protobuf one alone.
  static auto Marshal(const auto& m, const Batch& b) { return m.MarshalLogs(b); }
  static auto Unmarshal(const auto& u, std::span<const uint8_t> buf) { return u.UnmarshalLogs(buf); }
  static int64_t Size(const ProtoM& m, const Batch& b) { return m.LogsSize(b); }
  static int64_t ResourceSize(const ProtoM& m, const auto& r) { return m.ResourceLogsSize(r); }
  static int64_t ScopeSize(const ProtoM& m, const auto& s) { return m.ScopeLogsSize(s); }
  // The sizes at the three levels below the batch let a mismatch be pinned to the level where it
  // arises.
  static int64_t ItemSize(const ProtoM& m, const auto& i) { return m.LogRecordSize(i); }

  // An encoded request whose only scope list is the deprecated one.
  static std::vector<uint8_t> DeprecatedScopeList() {
    // Built from plain records and MarshalProto, without going through the batch type. The one
    // record in the list matters: a count of 0 after decoding then means that the deprecated list
    // is not counted, and not that there was nothing in it.
    tdata::ExportLogsServiceRequest rec;
    auto rl = Box<tdata::ResourceLogs>::Make(nullptr);
    auto sl = Box<tdata::ScopeLogs>::Make(nullptr);
    sl->LogRecords.push_back(Box<tdata::LogRecord>::Make(nullptr));
    sl->LogRecords.back()->SeverityText = "old";
    // The scope entry is filled before this move; afterwards `sl` no longer owns it. The resource
    // entry follows the same order.
    rl->DeprecatedScopeLogs.push_back(std::move(sl));
    rec.ResourceLogs.push_back(std::move(rl));
    return MarshalProto(rec);
  }
};

// Offers the same names as LogsMarshalers, since the typed tests reach a signal only through these
// members. One that is missing here breaks the build of each test that uses it. Items are spans,
// told apart by their names.
struct TracesMarshalers {
  using Batch = ttrace::Traces;
  using PbRequest = pbc::trace::v1::ExportTraceServiceRequest;
  using ProtoM = ttrace::ProtoMarshaler;
  using ProtoU = ttrace::ProtoUnmarshaler;
  using JSONM = ttrace::JSONMarshaler;
  using JSONU = ttrace::JSONUnmarshaler;
  // The same shape as for logs, with the span's name as the known field beside the unknown ones.
  static constexpr const char* kUnknownKeys =
      R"({"resourceSpans":[{"x":1,"scopeSpans":[{"spans":[{"name":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  static constexpr const char* kCut = R"({"resourceSpans":[)";

  static Batch New() { return ttrace::NewTraces(); }
  static auto Resources(const Batch& b) { return b.ResourceSpans(); }
  static auto Scopes(const auto& r) { return r.ScopeSpans(); }
  static auto Items(const auto& s) { return s.Spans(); }
  // No more than the name is set, so the built spans have neither times nor identifiers.
  static void Name(const auto& item, const std::string& text) { item.SetName(text); }
  static std::string NameOf(const auto& item) { return std::string(item.Name()); }
  static int64_t Count(const Batch& b) { return b.SpanCount(); }

  static const auto& PbResources(const PbRequest& m) { return m.resource_spans(); }
  static const auto& PbScopes(const auto& r) { return r.scope_spans(); }
  static const auto& PbItems(const auto& s) { return s.spans(); }
  static std::string PbNameOf(const auto& item) { return item.name(); }

  static auto Marshal(const auto& m, const Batch& b) { return m.MarshalTraces(b); }
  static auto Unmarshal(const auto& u, std::span<const uint8_t> buf) { return u.UnmarshalTraces(buf); }
  static int64_t Size(const ProtoM& m, const Batch& b) { return m.TracesSize(b); }
  static int64_t ResourceSize(const ProtoM& m, const auto& r) { return m.ResourceSpansSize(r); }
  static int64_t ScopeSize(const ProtoM& m, const auto& s) { return m.ScopeSpansSize(s); }
  static int64_t ItemSize(const ProtoM& m, const auto& i) { return m.SpanSize(i); }

  // As for logs: one span, named "old", in the deprecated list and nothing in the current one.
  static std::vector<uint8_t> DeprecatedScopeList() {
    tdata::ExportTraceServiceRequest rec;
    auto rl = Box<tdata::ResourceSpans>::Make(nullptr);
    auto sl = Box<tdata::ScopeSpans>::Make(nullptr);
    sl->Spans.push_back(Box<tdata::Span>::Make(nullptr));
    sl->Spans.back()->Name = "old";
    rl->DeprecatedScopeSpans.push_back(std::move(sl));
    rec.ResourceSpans.push_back(std::move(rl));
    return MarshalProto(rec);
  }
};

// The metrics' counterpart, with the same member names as the other two. An item is a metric and
// not a data point. Metrics made through Name() have no data, so the data points get tests of
// their own at the end of the file.
struct MetricsMarshalers {
  using Batch = tmetric::Metrics;
  using PbRequest = pbc::metrics::v1::ExportMetricsServiceRequest;
  using ProtoM = tmetric::ProtoMarshaler;
  using ProtoU = tmetric::ProtoUnmarshaler;
  using JSONM = tmetric::JSONMarshaler;
  using JSONU = tmetric::JSONUnmarshaler;
  static constexpr const char* kUnknownKeys =
      R"({"resourceMetrics":[{"x":1,"scopeMetrics":[{"metrics":[{"name":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  static constexpr const char* kCut = R"({"resourceMetrics":[)";

  static Batch New() { return tmetric::NewMetrics(); }
  static auto Resources(const Batch& b) { return b.ResourceMetrics(); }
  static auto Scopes(const auto& r) { return r.ScopeMetrics(); }
  static auto Items(const auto& s) { return s.Metrics(); }
  static void Name(const auto& item, const std::string& text) { item.SetName(text); }
  static std::string NameOf(const auto& item) { return std::string(item.Name()); }
  // Counts metrics, which is what Build() numbers. A count of data points would be 0 for its
  // batches.
  static int64_t Count(const Batch& b) { return b.MetricCount(); }

  static const auto& PbResources(const PbRequest& m) { return m.resource_metrics(); }
  static const auto& PbScopes(const auto& r) { return r.scope_metrics(); }
  static const auto& PbItems(const auto& s) { return s.metrics(); }
  static std::string PbNameOf(const auto& item) { return item.name(); }

  static auto Marshal(const auto& m, const Batch& b) { return m.MarshalMetrics(b); }
  static auto Unmarshal(const auto& u, std::span<const uint8_t> buf) { return u.UnmarshalMetrics(buf); }
  static int64_t Size(const ProtoM& m, const Batch& b) { return m.MetricsSize(b); }
  static int64_t ResourceSize(const ProtoM& m, const auto& r) { return m.ResourceMetricsSize(r); }
  static int64_t ScopeSize(const ProtoM& m, const auto& s) { return m.ScopeMetricsSize(s); }
  static int64_t ItemSize(const ProtoM& m, const auto& i) { return m.MetricSize(i); }

  // As for logs: one metric, named "old", in the deprecated list and nothing in the current one.
  static std::vector<uint8_t> DeprecatedScopeList() {
    tdata::ExportMetricsServiceRequest rec;
    auto rl = Box<tdata::ResourceMetrics>::Make(nullptr);
    auto sl = Box<tdata::ScopeMetrics>::Make(nullptr);
    sl->Metrics.push_back(Box<tdata::Metric>::Make(nullptr));
    sl->Metrics.back()->Name = "old";
    rl->DeprecatedScopeMetrics.push_back(std::move(sl));
    rec.ResourceMetrics.push_back(std::move(rl));
    return MarshalProto(rec);
  }
};

// Fixture for one signal, given as its description S. The tests call Build() through this->,
// because a name from a base class that depends on the type parameter is not found otherwise.
template <class S>
class MarshalerTest : public ::testing::Test {
 protected:
  // A batch whose resource entries hold scope entries with the given numbers
  // of items; every item gets a distinct text.
  static typename S::Batch Build(const std::vector<std::vector<int>>& shape) {
    typename S::Batch b = S::New();
    // Runs on through the whole batch. Shape {{3, 0}, {2}} makes two resource entries, the first
    // with scopes of 3 and 0 items, the second with one scope of 2; the items are item0 to item2,
    // then item3 and item4.
    int n = 0;
    for (const auto& scopes : shape) {
      auto r = S::Resources(b).AppendEmpty();
      // The URL ends in the number of scopes. It also gives a resource entry without scopes some
      // content, so it does not encode to zero bytes.
      r.SetSchemaUrl("https://schema/" + std::to_string(scopes.size()));
      for (int items : scopes) {
        // Appended even when the count is 0, which is how the tests get empty scope entries.
        auto s = S::Scopes(r).AppendEmpty();
        for (int i = 0; i < items; ++i) S::Name(S::Items(s).AppendEmpty(), "item" + std::to_string(n++));
      }
    }
    return b;
  }
};

using Signals = ::testing::Types<LogsMarshalers, TracesMarshalers, MetricsMarshalers>;
// Each TYPED_TEST below is instantiated once per signal; a new signal needs a description struct
// and an entry in the list above.
TYPED_TEST_SUITE(MarshalerTest, Signals);

// Compares three numbers for the same batch: the computed size, the length of the real output, and
// the size that libprotobuf finds after parsing that output. The last is independent of our code,
// so an error shared by our size and write paths still shows.
TYPED_TEST(MarshalerTest, SizesMatchLibprotobufAndOutputLength) {
  using S = TypeParam;
  // The shapes cover no resources, a resource without scopes and scopes without items. The scope
  // with 200 items is longer than 127 bytes, so its length prefix takes more than one byte and a
  // size that assumes a single byte would be wrong.
  const std::vector<std::vector<std::vector<int>>> shapes = {{}, {{}}, {{1}}, {{3, 0}, {2}}, {{200, 1}, {}, {0, 0, 5}}};
  typename S::ProtoM m;
  for (const auto& shape : shapes) {
    typename S::Batch b = this->Build(shape);
    Result<std::vector<uint8_t>> out = S::Marshal(m, b);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(S::Size(m, b), static_cast<int64_t>(out->size()));

    typename S::PbRequest msg;
    ASSERT_TRUE(msg.ParseFromArray(out->data(), static_cast<int>(out->size())));
    EXPECT_EQ(static_cast<int64_t>(msg.ByteSizeLong()), S::Size(m, b));
    const auto& prs = S::PbResources(msg);
    // Asserted, because the loop uses libprotobuf's index to fetch our entry. Repeated fields keep
    // their order, so equal indexes mean the same entry.
    ASSERT_EQ(prs.size(), S::Resources(b).Len());
    for (int i = 0; i < prs.size(); ++i) {
      auto r = S::Resources(b).At(i);
      // ByteSizeLong() counts a message's own fields and not the tag and length that stand before
      // it in its parent, so our per-level sizes must leave those out as well.
      EXPECT_EQ(S::ResourceSize(m, r), static_cast<int64_t>(prs[i].ByteSizeLong()));
      const auto& pss = S::PbScopes(prs[i]);
      for (int j = 0; j < pss.size(); ++j) {
        auto s = S::Scopes(r).At(j);
        EXPECT_EQ(S::ScopeSize(m, s), static_cast<int64_t>(pss[j].ByteSizeLong()));
        const auto& pis = S::PbItems(pss[j]);
        for (int k = 0; k < pis.size(); ++k) {
          EXPECT_EQ(S::ItemSize(m, S::Items(s).At(k)), static_cast<int64_t>(pis[k].ByteSizeLong()));
          // Equal sizes could hide swapped items, so the texts are compared too.
          EXPECT_EQ(S::PbNameOf(pis[k]), S::NameOf(S::Items(s).At(k)));
        }
      }
    }
  }
}

// In protobuf, a message with no field set encodes to zero bytes. So the empty batch gives empty
// output, and empty input is a valid empty batch and not an error.
TYPED_TEST(MarshalerTest, EmptyBatchAndEmptyInput) {
  using S = TypeParam;
  Result<std::vector<uint8_t>> out = S::Marshal(typename S::ProtoM(), S::New());
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());

  auto back = S::Unmarshal(typename S::ProtoU(), {});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(S::Resources(*back).Len(), 0);
  // A decoded batch must be open to changes from the start.
  EXPECT_FALSE(back->IsReadOnly());
}

TYPED_TEST(MarshalerTest, RoundTripAndReadOnly) {
  using S = TypeParam;
  for (bool pooling : {false, true}) {
    // Declared before the batches and thus destroyed after them, so their records are freed while
    // this pooling setting still holds.
    tdata::ScopedPooling p(pooling);
    typename S::Batch b = this->Build({{3, 0}, {2}});
    // Encoding has to work on a read-only batch. The mark is no part of the data, so the decoded
    // batch below is writable again.
    b.MarkReadOnly();
    Result<std::vector<uint8_t>> out = S::Marshal(typename S::ProtoM(), b);
    ASSERT_TRUE(out.ok());
    auto back = S::Unmarshal(typename S::ProtoU(), *out);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->IsReadOnly());
    // 3 + 0 + 2 items.
    EXPECT_EQ(S::Count(*back), 5);
    // The second resource entry starts at item3, so index 1 of its only scope is item4. This would
    // notice items that moved to another entry while the total stayed 5.
    EXPECT_EQ(S::NameOf(S::Items(S::Scopes(S::Resources(*back).At(1)).At(0)).At(1)), "item4");
    Result<std::vector<uint8_t>> again = S::Marshal(typename S::ProtoM(), *back);
    ASSERT_TRUE(again.ok());
    // Equal bytes after a second encoding show that decoding kept the content and its order, down
    // to the empty scope.
    EXPECT_EQ(*again, *out);
  }
}

// The batch has a single resource entry, so its encoding is one top-level field and each of these
// cuts falls inside it. With two entries, a cut just after the first would leave a shorter but
// valid message.
TYPED_TEST(MarshalerTest, TruncatedInputFails) {
  using S = TypeParam;
  std::vector<uint8_t> out = *S::Marshal(typename S::ProtoM(), this->Build({{2}}));
  // Tries one missing byte at the end, a cut in the middle, and the field's tag alone without its
  // length.
  for (size_t cut : {out.size() - 1, out.size() / 2, size_t{1}}) {
    std::span<const uint8_t> part(out.data(), cut);
    EXPECT_FALSE(S::Unmarshal(typename S::ProtoU(), part).ok()) << "cut " << cut;
  }
}

// The old list must pass through unseen: the accessors show no scopes and no items, yet encoding
// again gives the same bytes, so the data is neither dropped nor moved to the current field.
TYPED_TEST(MarshalerTest, DeprecatedScopeListsStayDeprecated) {
  using S = TypeParam;
  std::vector<uint8_t> bytes = S::DeprecatedScopeList();
  auto back = S::Unmarshal(typename S::ProtoU(), bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(S::Count(*back), 0);
  // The resource entry itself is there; only its current scope list is empty.
  EXPECT_EQ(S::Scopes(S::Resources(*back).At(0)).Len(), 0);
  EXPECT_EQ(*S::Marshal(typename S::ProtoM(), *back), bytes);
}

TYPED_TEST(MarshalerTest, JSONRoundTripAndUnknownKeys) {
  using S = TypeParam;
  typename S::Batch b = this->Build({{1, 2}});
  Result<std::vector<uint8_t>> js = S::Marshal(typename S::JSONM(), b);
  ASSERT_TRUE(js.ok());
  auto back = S::Unmarshal(typename S::JSONU(), *js);
  ASSERT_TRUE(back.ok());
  // Compared as protobuf bytes, which covers the fields that went through JSON without depending
  // on the form of the JSON text.
  EXPECT_EQ(*S::Marshal(typename S::ProtoM(), *back), *S::Marshal(typename S::ProtoM(), b));

  auto u = S::Unmarshal(typename S::JSONU(), Bytes(S::kUnknownKeys));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // The known field next to the unknown keys was still read.
  EXPECT_EQ(S::NameOf(S::Items(S::Scopes(S::Resources(*u).At(0)).At(0)).At(0)), "a");

  EXPECT_FALSE(S::Unmarshal(typename S::JSONU(), Bytes(S::kCut)).ok());
}

// One metric for each of four kinds of data point. The views taken while building are used again
// after further metrics were appended, so they must stay valid while the list grows.
TEST(MetricsProtoMarshaler, DataPointSizesMatchLibprotobuf) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto g = ms.AppendEmpty();
  g.SetName("gauge");
  auto gp = g.SetEmptyGauge().DataPoints().AppendEmpty();
  gp.SetDoubleValue(2.5);
  gp.Attributes().PutStr("k", "v");
  auto h = ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  h.SetCount(9);
  h.SetSum(4.5);
  // The counts add up to the 9 set above.
  h.BucketCounts().FromRaw({1, 2, 6});
  auto e = ms.AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  // The scale is a zigzag integer in OTLP, so -3 is stored as 5 in one byte. A plain int32 would
  // take ten bytes for a negative number, and the sizes would differ.
  e.SetScale(-3);
  e.SetCount(300);
  // These counts are varints: 100 takes one byte and 200 takes two, so a size computed from the
  // number of elements alone would be too small.
  e.Positive().BucketCounts().FromRaw({100, 200});
  auto q = ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  q.SetCount(3);
  auto qv = q.QuantileValues().AppendEmpty();
  qv.SetQuantile(0.5);
  qv.SetValue(1.25);

  tmetric::ProtoMarshaler m;
  std::vector<uint8_t> out = *m.MarshalMetrics(md);
  EXPECT_EQ(m.MetricsSize(md), static_cast<int64_t>(out.size()));
  pbc::metrics::v1::ExportMetricsServiceRequest msg;
  ASSERT_TRUE(msg.ParseFromArray(out.data(), static_cast<int>(out.size())));
  const auto& pm = msg.resource_metrics(0).scope_metrics(0).metrics();
  // The indexes below rely on the order of appending: gauge, histogram, exponential histogram,
  // summary.
  ASSERT_EQ(pm.size(), 4);
  // The size of a whole metric, name included; the checks after it are for single data points.
  EXPECT_EQ(m.MetricSize(ms.At(0)), static_cast<int64_t>(pm[0].ByteSizeLong()));
  EXPECT_EQ(m.NumberDataPointSize(gp), static_cast<int64_t>(pm[0].gauge().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.HistogramDataPointSize(h), static_cast<int64_t>(pm[1].histogram().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.ExponentialHistogramDataPointSize(e),
            static_cast<int64_t>(pm[2].exponential_histogram().data_points(0).ByteSizeLong()));
  EXPECT_EQ(m.SummaryDataPointSize(q), static_cast<int64_t>(pm[3].summary().data_points(0).ByteSizeLong()));
  // Looks at a value as well, since a right size does not prove that the right number was written.
  EXPECT_EQ(pm[2].exponential_histogram().data_points(0).positive().bucket_counts(1), 200u);
}

// A summary point's sum has no presence: both encoders leave out +0.0 and
// -0.0 alike, and write any other value, NaN included.
TEST(MetricsMarshalers, ASummarySumOfZeroOfEitherSignIsLeftOut) {
  struct Case {
    const char* name;
    double sum;
    bool written;
  };
  // -0.0 == 0.0 holds in C++, and NaN differs from any number, so a comparison with zero yields
  // what is expected here. A test of the bits would wrongly write -0.0.
  for (const Case& c : {Case{"+0.0", 0.0, false}, Case{"-0.0", -0.0, false},
                        Case{"NaN", std::numeric_limits<double>::quiet_NaN(), true}, Case{"-2.5", -2.5, true}}) {
    SCOPED_TRACE(c.name);
    tmetric::Metrics md = tmetric::NewMetrics();
    auto metric = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
    metric.SetName("s");
    auto q = metric.SetEmptySummary().DataPoints().AppendEmpty();
    q.SetCount(1);
    q.SetSum(c.sum);

    tmetric::ProtoMarshaler m;
    std::vector<uint8_t> out = *m.MarshalMetrics(md);
    EXPECT_EQ(m.MetricsSize(md), static_cast<int64_t>(out.size()));
    pbc::metrics::v1::ExportMetricsServiceRequest msg;
    ASSERT_TRUE(msg.ParseFromArray(out.data(), static_cast<int>(out.size())));
    const auto& point = msg.resource_metrics(0).scope_metrics(0).metrics(0).summary().data_points(0);
    // The count (tag and 8 bytes), and the sum the same when written.
    EXPECT_EQ(m.SummaryDataPointSize(q), c.written ? 18 : 9);
    // 9 bytes for the count, and 9 more when the sum is written.
    EXPECT_EQ(static_cast<int64_t>(point.ByteSizeLong()), c.written ? 18 : 9);
    // A field that was left out reads as +0.0. signbit() is needed to see this, because a
    // comparison takes both zeros as equal.
    if (!c.written) {
      EXPECT_FALSE(std::signbit(point.sum()));
    }

    const std::vector<uint8_t> json = *tmetric::JSONMarshaler().MarshalMetrics(md);
    const std::string text(json.begin(), json.end());
    // The closing quote belongs to the search text; without it the key "summary" would match as
    // well. NaN is written as a string under the same key, so its key must be there.
    EXPECT_EQ(text.find("\"sum\"") != std::string::npos, c.written) << text;
  }
}

}  // namespace
}  // namespace quarnel::tdata::otlp
