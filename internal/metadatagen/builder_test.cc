#include "internal/metadatagen/builder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "component/filter/filter.h"
#include "internal/base/log.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::metadatagen {
namespace {

constexpr std::string_view kStates[] = {"idle", "user"};
constexpr AttributeDef kCPU{"cpu"};
constexpr AttributeDef kState{"state", AttributeKind::Enum, kStates};
constexpr AttributeDef kSlot{"slot", AttributeKind::Int};
constexpr const AttributeDef* kAttrs[] = {&kCPU, &kState, &kSlot};
constexpr MetricDef kIntSum{"test.int", "int sum", "1", true, true, ValueKind::Int, kAttrs};
constexpr MetricDef kDoubleGauge{"test.double", "double gauge", "s", false, false, ValueKind::Double, kAttrs};
constexpr MetricDef kPlain{"test.plain", "no attributes", "1", false, false, ValueKind::Int, {}, "going away"};
constexpr const MetricDef* kMetrics[] = {&kIntSum, &kDoubleGauge, &kPlain};
constexpr MemberDef kMember{"quarnel/test", "https://opentelemetry.io/schemas/1.9.0", kMetrics};

constexpr size_t kInt = 0, kDouble = 1, kPlainIdx = 2;

struct Fixture {
  std::vector<std::string> kept = {"state"};
  std::string strategy = "sum";
  bool plain = true;

  Builder Make() const {
    return Builder(kMember, {{true, strategy, &kept}, {true, strategy, &kept}, {plain, {}, nullptr}}, {}, Logger::Nop(),
                   "1.2.3");
  }
};

AttrValue A(std::string_view s) { return AttrValue::Str(s); }

std::vector<AttrValue> Attrs(std::string_view cpu, std::string_view state, int64_t slot = 0) {
  return {A(cpu), A(state), AttrValue::Int(slot)};
}

tmetric::NumberDataPointSlice Points(const tmetric::Metrics& md, std::string_view name) {
  if (md.ResourceMetrics().Len() == 0) return {};
  tmetric::MetricSlice ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  for (int i = 0; i < ms.Len(); ++i) {
    tmetric::Metric m = ms.At(i);
    if (m.Name() != name) continue;
    return m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints() : m.Gauge().DataPoints();
  }
  return {};
}

int Count(const tmetric::Metrics& md, std::string_view name) {
  tmetric::NumberDataPointSlice dps = Points(md, name);
  return dps.GetOrig() == nullptr ? 0 : dps.Len();
}

TEST(MetadataBuilder, DroppedAttributesMergeByStrategy) {
  struct Case {
    std::string strategy;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    int64_t want_int;
    double want_double;
  };
  const Case cases[] = {
      {"sum", {1, 2}, {1, 2}, 3, 3},       {"avg", {1, 2}, {1, 2}, 1, 1.5},     {"max", {3, 5, 4}, {3, 5, 4}, 5, 5},
      {"min", {3, 5, 4}, {3, 5, 4}, 3, 3}, {"avg", {-3, 0}, {-3, 0}, -1, -1.5},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.strategy = c.strategy;
    Builder b = f.Make();
    int cpu = 0;
    for (int64_t v : c.ints) b.RecordInt(kInt, 10, v, Attrs("cpu" + std::to_string(cpu++), "user"));
    for (double v : c.doubles) b.RecordDouble(kDouble, 10, v, Attrs("cpu" + std::to_string(cpu++), "user"));
    tmetric::Metrics md = b.Emit({});
    ASSERT_EQ(Count(md, "test.int"), 1) << c.strategy;
    EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), c.want_int) << c.strategy;
    EXPECT_EQ(Points(md, "test.double").At(0).DoubleValue(), c.want_double) << c.strategy;
    auto [v, ok] = Points(md, "test.int").At(0).Attributes().Get("state");
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.Str(), "user");
    EXPECT_EQ(Points(md, "test.int").At(0).Attributes().Len(), 1);
  }
}

TEST(MetadataBuilder, PointsMergeOnlyWithEqualAttributesAndTimestamps) {
  Fixture f;
  f.kept = {"cpu", "state", "slot"};
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user", 1));
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user", 2));  // other slot
  b.RecordInt(kInt, 11, 1, Attrs("cpu0", "user", 1));  // other timestamp
  b.RecordInt(kInt, 10, 5, Attrs("cpu0", "user", 1));  // merges with the first
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), 3);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 6);
  auto [slot, ok] = Points(md, "test.int").At(1).Attributes().Get("slot");
  ASSERT_TRUE(ok);
  EXPECT_EQ(slot.Int(), 2);
}

TEST(MetadataBuilder, AnEmptyAttributeListCollapsesAllPoints) {
  Fixture f;
  f.kept = {};
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user"));
  b.RecordInt(kInt, 10, 2, Attrs("cpu1", "idle"));
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), 1);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 3);
  EXPECT_EQ(Points(md, "test.int").At(0).Attributes().Len(), 0);
}

uint64_t ConstantKey(std::span<const AttrValue>, uint64_t, uint64_t) { return 42; }

TEST(MetadataBuilder, AKeyCollisionDoesNotMergeDifferentPoints) {
  Builder::SetPointKeyForTesting(ConstantKey);
  Fixture f;
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user"));
  b.RecordInt(kInt, 10, 2, Attrs("cpu0", "idle"));
  b.RecordInt(kInt, 10, 4, Attrs("cpu1", "idle"));
  tmetric::Metrics md = b.Emit({});
  Builder::SetPointKeyForTesting(nullptr);
  ASSERT_EQ(Count(md, "test.int"), 2);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 1);
  EXPECT_EQ(Points(md, "test.int").At(1).IntValue(), 6);
}

// Past the points a record compares one by one, the key index finds them:
// the same merges and order either way, colliding keys included.
TEST(MetadataBuilder, ManyPointsOfOneMetricMergeAsFewDo) {
  const PointKeyFunc keys[] = {nullptr, ConstantKey};
  for (PointKeyFunc key : keys) {
    Builder::SetPointKeyForTesting(key);
    Fixture f;
    f.kept = {"cpu", "state", "slot"};
    Builder b = f.Make();
    for (int round = 0; round < 2; ++round) {
      for (int slot = 0; slot < 100; ++slot) b.RecordInt(kInt, 10, slot, Attrs("cpu0", "user", slot));
    }
    b.RecordInt(kInt, 11, 7, Attrs("cpu0", "user", 3));  // other timestamp
    tmetric::Metrics md = b.Emit({});
    Builder::SetPointKeyForTesting(nullptr);
    ASSERT_EQ(Count(md, "test.int"), 101) << (key == nullptr ? "default key" : "constant key");
    for (int slot = 0; slot < 100; ++slot) {
      tmetric::NumberDataPoint dp = Points(md, "test.int").At(slot);
      EXPECT_EQ(dp.IntValue(), 2 * slot);
      EXPECT_EQ(dp.Attributes().Get("slot").first.Int(), slot);
    }
    EXPECT_EQ(Points(md, "test.int").At(100).IntValue(), 7);
    EXPECT_EQ(Points(md, "test.int").At(100).Attributes().Get("slot").first.Int(), 3);
  }
}

// Texts of the batch point at the tables or at the batch's own memory,
// never at the builder's: each batch keeps them after the builder and the
// batch before it are gone.
TEST(MetadataBuilder, BatchesOutliveTheirBuilderAndEachOther) {
  tmetric::Metrics second;
  {
    Fixture f;
    Builder b = f.Make();
    b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user"));
    { tmetric::Metrics first = b.Emit({}); }
    b.RecordInt(kInt, 10, 2, Attrs("cpu0", "idle"));
    second = b.Emit({});
  }
  ASSERT_EQ(second.ResourceMetrics().Len(), 1);
  tmetric::ResourceMetrics rm = second.ResourceMetrics().At(0);
  EXPECT_EQ(rm.SchemaUrl(), "https://opentelemetry.io/schemas/1.9.0");
  EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Name(), "quarnel/test");
  EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Version(), "1.2.3");
  tmetric::Metric m = rm.ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(m.Name(), "test.int");
  EXPECT_EQ(m.Description(), "int sum");
  EXPECT_EQ(m.Unit(), "1");
  EXPECT_EQ(Points(second, "test.int").At(0).Attributes().Get("state").first.Str(), "idle");
  m.SetName("renamed");  // a borrowed text is copied before it is written
  EXPECT_EQ(m.Name(), "renamed");
  EXPECT_EQ(kIntSum.name, "test.int");
}

TEST(MetadataBuilder, PlainMetricsNeverMergeAndEmitClears) {
  Fixture f;
  Builder b = f.Make();
  b.SetStartTime(7);
  b.RecordInt(kPlainIdx, 10, 1);
  b.RecordInt(kPlainIdx, 10, 1);
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.plain"), 2);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).StartTimestamp()), 7u);
  EXPECT_EQ(md.ResourceMetrics().At(0).SchemaUrl(), "https://opentelemetry.io/schemas/1.9.0");
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Scope().Version(), "1.2.3");
  EXPECT_EQ(b.Emit({}).ResourceMetrics().Len(), 0);
}

TEST(MetadataBuilder, EnabledMetricWithoutPointsIsAbsent) {
  Fixture f;
  Builder b = f.Make();
  b.RecordInt(kPlainIdx, 10, 1);
  tmetric::Metrics md = b.Emit({});
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len(), 1);
}

TEST(MetadataBuilder, DisabledMetricRecordsNothing) {
  Fixture f;
  f.plain = false;
  Builder b = f.Make();
  EXPECT_FALSE(b.Enabled(kPlainIdx));
  b.RecordInt(kPlainIdx, 10, 1);
  EXPECT_EQ(b.Emit({}).ResourceMetrics().Len(), 0);
}

TEST(MetadataBuilder, AFailedScrapeIsCarriedOnceNotForever) {
  Fixture f;
  Builder b = f.Make();
  // Three scrapes fail after recording; only the last one's point is kept.
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    b.BeginScrape();
    b.RecordInt(kPlainIdx, ts, static_cast<int64_t>(ts));
    b.RecordInt(kInt, ts, 1, Attrs("cpu0", "user"));
  }
  b.BeginScrape();
  b.RecordInt(kPlainIdx, 4, 4);
  b.RecordInt(kInt, 4, 1, Attrs("cpu0", "user"));
  b.RecordInt(kInt, 3, 1, Attrs("cpu0", "user"));  // still merges with the carried point
  tmetric::Metrics md = b.Emit({});
  tmetric::NumberDataPointSlice plain = Points(md, "test.plain");
  ASSERT_EQ(plain.Len(), 2);
  EXPECT_EQ(plain.At(0).IntValue(), 3);
  EXPECT_EQ(plain.At(1).IntValue(), 4);
  tmetric::NumberDataPointSlice ints = Points(md, "test.int");
  ASSERT_EQ(ints.Len(), 2);
  EXPECT_EQ(ints.At(0).IntValue(), 2);
}

TEST(MetadataBuilder, BufferedResourceEntriesOfOldScrapesAreDropped) {
  Fixture f;
  Builder b = f.Make();
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    b.BeginScrape();
    b.RecordInt(kPlainIdx, ts, 1);
    b.EmitForResource({});
  }
  b.BeginScrape();
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).Timestamp()), 3u);
}

TEST(MetadataBuilder, ResourceFiltersDropEntriesWithTheirPoints) {
  Fixture f;
  Builder b = f.Make();
  b.AddResourceFilter("host.name", false, filter::CreateFilter({{.strict = "skip", .regex = {}}}));
  b.AddResourceFilter("process.pid", true, filter::CreateFilter({{.strict = "1", .regex = {}}}));
  tdata::Owned<tcommon::Resource> skip = tcommon::NewResource();
  skip->Attributes().PutStr("host.name", "skip");
  tdata::Owned<tcommon::Resource> other_pid = tcommon::NewResource();
  other_pid->Attributes().PutInt("process.pid", 2);
  tdata::Owned<tcommon::Resource> lacks = tcommon::NewResource();
  lacks->Attributes().PutStr("host.name", "keep");

  b.RecordInt(kPlainIdx, 1, 1);
  const ResourceMetricsOption o1[] = {WithResource(*skip)};
  b.EmitForResource(o1);
  b.RecordInt(kPlainIdx, 1, 2);
  const ResourceMetricsOption o2[] = {WithResource(*other_pid)};
  b.EmitForResource(o2);
  b.RecordInt(kPlainIdx, 1, 3);
  const ResourceMetricsOption o3[] = {WithResource(*lacks), WithStartTimeOverride(99)};
  tmetric::Metrics md = b.Emit(o3);
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  EXPECT_EQ(Points(md, "test.plain").At(0).IntValue(), 3);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).StartTimestamp()), 99u);
}

TEST(MetadataBuilder, EnumTextsOutsideTheTableAreEmpty) {
  EXPECT_EQ(EnumText(kState, 1), "idle");
  EXPECT_EQ(EnumText(kState, 2), "user");
  EXPECT_EQ(EnumText(kState, 0), "");
  EXPECT_EQ(EnumText(kState, 3), "");
  EXPECT_EQ(EnumText(kState, -1), "");
}

}  // namespace
}  // namespace quarnel::metadatagen
