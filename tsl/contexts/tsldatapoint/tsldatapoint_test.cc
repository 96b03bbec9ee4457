/*
 * Checks how statement paths, enum symbols, the cache and the JSON rendering behave when a record
 * runs on a metric data point. The path table reads and writes through a parser and a fixture
 * holding a small metrics batch, so a write in a row changes real metric data. The other tests
 * build their own parser, make records with NewTransformContext and evaluate parsed expressions
 * against them. Two points of different kinds are on hand because many paths exist for one kind
 * only. Records are closed explicitly where a test depends on what remains after Close.
 */
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxdatapoint/ctxdatapoint.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tsldatapoint {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// The elements are unsigned but travel as int64_t with the same bits, so an element of 2^64-1 is
// written here as -1.
Val Uints(std::vector<int64_t> bits) {
  TypedList l;
  l.elem = Num::Uint64;
  l.ints = std::move(bits);
  return Val::OfTypedList(std::move(l));
}

// One metrics batch: a sum named "requests" whose point holds the integer 5
// and the attribute k=v, and a histogram with one point; the record runs on
// the sum's point unless a row's setup moves it to the histogram's.
struct Fixture {
  using K = TransformContext;
  // Drops the options argument so that defaults apply. The call must stay qualified: inside the
  // struct a plain NewParser finds this member first and would call itself without end.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tsldatapoint::NewParser(std::move(f), s);
  }
  // Members are initialised in the order of declaration and each of the next four is appended to
  // an earlier one, so these lines can't be reordered.
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric sum = sm.Metrics().AppendEmpty();
  tmetric::Metric hist = sm.Metrics().AppendEmpty();
  // Left without a value here, because a point can only be appended once its metric has been given
  // a type in the constructor.
  tmetric::NumberDataPoint n;
  tmetric::HistogramDataPoint h;
  tsldatapoint::Record rec;
  Fixture() {
    sum.SetName("requests");
    tmetric::Sum s = sum.SetEmptySum();
    // Makes metric.aggregation_temporality read 2, which both the path table and the enum test
    // rely on.
    s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    n = s.DataPoints().AppendEmpty();
    n.SetIntValue(5);
    n.Attributes().PutStr("k", "v");
    sm.Scope().SetName("lib");
    h = hist.SetEmptyHistogram().DataPoints().AppendEmpty();
    h.BucketCounts().Append(1u, 2u);
    // Comes last, since the record is made from the point that was appended above.
    rec = NewTransformContext(rm, sm, sum, n);
  }
  // Replaces the record but leaves the batch and both points as they are. A pointer taken from
  // Item() before this call belongs to the earlier record, so fetch it again afterwards.
  void OnHistogram() { rec = NewTransformContext(rm, sm, hist, h); }
  K* Item() { return rec.get(); }
};

// The tail of the binding error. It starts without a space, so the rows that use it end their own
// part with one.
const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the datapoint context - review "
    "docs/components/statements.md#context-datapoint to see all valid paths";

// A row gives its name, the path, an optional setup, the expected read and, where it also writes,
// the value to set and the outcome of that write. A row whose path must not bind has just the
// binding error.
TEST(DataPointContext, Paths) {
  auto on_hist = [](Fixture& f) { f.OnHistogram(); };
  // Reading a field that the point's kind lacks gives nil, while writing it is an error that names
  // the kinds. A field of the right kind but another number type reads as zero: value_double is 0
  // while the point holds the integer 5. Integers are narrowed without an error, so 4294967297,
  // which is 2^32+1, leaves 1 in the 32-bit flags. A count of -1 comes back as -1, and
  // bucket_counts takes a plain list of ints but reads back as a typed unsigned list.
  std::vector<PathCase<Fixture>> cases = {
      {"attribute", "attributes[\"k\"]", nullptr, Want::Value(Val::Str("v")), Val::Str("w"),
       Want::Value(Val::Str("w"))},
      {"attribute with the prefix", "datapoint.attributes[\"k\"]", nullptr, Want::Value(Val::Str("v"))},
      {"whole attributes emptied", "attributes", nullptr, Want::Value(testing::AMap({{"k", Val::Str("v")}})), Val(),
       Want::Value(testing::AMap({}))},
      {"value_int", "value_int", nullptr, Want::Value(Val::Int(5)), Val::Int(7), Want::Value(Val::Int(7))},
      {"value_double of an int", "value_double", nullptr, Want::Value(Val::Float(0)), Val::Int(3),
       Want::Error("expects float64 but got int64")},
      {"value_double on a histogram", "value_double", on_hist, Want::Value(Val()), Val::Float(3),
       Want::Error("expects tmetric.NumberDataPoint but got tmetric.HistogramDataPoint")},
      {"flags keep the low 32 bits", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967297),
       Want::Value(Val::Int(1))},
      {"flags from the enum", "flags", nullptr, Want::Value(Val::Int(0))},
      {"sum on a number point", "sum", nullptr, Want::Value(Val()), Val::Float(1),
       Want::Error("unsupported data point type: tmetric.NumberDataPoint")},
      {"count of -1", "count", on_hist, Want::Value(Val::Int(0)), Val::Int(-1), Want::Value(Val::Int(-1))},
      {"bucket_counts on a number point", "bucket_counts", nullptr, Want::Value(Val()), Val::Int(1),
       Want::Error("expects tmetric.HistogramDataPoint but got tmetric.NumberDataPoint")},
      {"bucket_counts from ints", "bucket_counts", on_hist, Want::Value(Uints({1, 2})), Val::OfList({Val::Int(-1)}),
       Want::Value(Uints({-1}))},
      {"metric name", "metric.name", nullptr, Want::Value(Val::Str("requests"))},
      {"metric temporality", "metric.aggregation_temporality", nullptr, Want::Value(Val::Int(2))},
      {"scope name", "scope.name", nullptr, Want::Value(Val::Str("lib"))},
      {"instrumentation scope name", "instrumentation_scope.name", nullptr, Want::Value(Val::Str("lib"))},
      {"cache", "cache[\"x\"]", nullptr, Want::Value(Val()), Val::Int(1), Want::Value(Val::Int(1))},
      {"cache of the metric", "metric.cache[\"x\"]", nullptr,
       Want::BindError("access to cache must be performed using the same context, please replace "
                       "\"metric.cache[x]\" with \"datapoint.cache[x]\"")},
      {"prefix alone", "datapoint", nullptr,
       Want::BindError("segment \"datapoint\" from path \"datapoint\" " + kSegment)},
      {"unknown segment", "value", nullptr, Want::BindError("segment \"value\" from path \"value\" " + kSegment)},
      {"unknown bucket sub-path", "positive.counts", nullptr,
       Want::BindError("segment \"counts\" from path \"positive.counts\" " + kSegment)},
      {"positive offset on a number point", "positive.offset", nullptr, Want::Value(Val())},
      {"segment after value_int", "value_int.x", nullptr, Want::BindError("x")},
      {"key on flags", "flags[\"x\"]", nullptr, Want::BindError("flags")},
      {"unknown metric segment names the metric context", "metric.nam", nullptr,
       Want::BindError("segment \"nam\" from path \"metric.nam\" is not a valid path nor a valid TSL keyword for "
                       "the metric context")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(DataPointContext, Enums) {
  // Comparisons need no functions, so an empty function map is enough.
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string condition;
    std::string err;  // empty: parses
  };
  // The last row is a valid symbol cut short, which shows that a symbol has to match as a whole.
  // Symbols are resolved while parsing, so no record is needed in this loop.
  for (const Case& c : std::vector<Case>{
           {"flags == FLAG_NO_RECORDED_VALUE", ""},
           {"metric.type == METRIC_DATA_TYPE_SUMMARY", ""},
           {"metric.aggregation_temporality == AGGREGATION_TEMPORALITY_CUMULATIVE", ""},
           {"flags == FLAG_NO_RECORDED", "enum symbol, FLAG_NO_RECORDED, not found"},
       }) {
    auto r = p->ParseCondition(c.condition);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.condition << ": " << r.error().Message();
    } else {
      // Has to be an ASSERT: it leaves the test before error() is asked of a result that holds a
      // condition.
      ASSERT_FALSE(r.ok()) << c.condition;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
  Fixture f;
  // The loop above shows only that the symbol parses. Here it must also equal the number stored in
  // the metric, 2 on both sides.
  auto cond = p->ParseCondition("metric.aggregation_temporality == AGGREGATION_TEMPORALITY_CUMULATIVE");
  ASSERT_TRUE(cond.ok());
  Result<bool> m = (*cond)->Eval(Context::Background(), f.Item());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(*m);
}

TEST(DataPointContext, CacheIsEmptyAfterCloseAndSharedThroughWithCache) {
  // Given() returns the value held by this pointer, so the write statement below stores "v".
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Str("v"))),
                     ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto write = p->ParseStatement("set(cache[\"x\"], Given())");
  auto read = p->ParseValueExpression("cache[\"x\"]");
  ASSERT_TRUE(write.ok() && read.ok());
  Fixture f;
  Context ctx = Context::Background();
  ASSERT_FALSE((*write)->Execute(ctx, f.Item()).error);
  // The close must come before the next record is made, or the read below would say nothing about
  // what Close leaves behind.
  f.rec.Close();
  Record again = NewTransformContext(f.rm, f.sm, f.sum, f.n);
  EXPECT_TRUE((*read)->Eval(ctx, again.get())->IsNil()) << "the cache outlived Close";

  auto shared = tcommon::NewMap();
  tcommon::Map m = *shared;
  // The two records sit on different metrics and different kinds of point, so the given map is all
  // that can carry the value from one to the other.
  Record a = NewTransformContext(f.rm, f.sm, f.sum, f.n, {WithCache(&m)});
  Record b = NewTransformContext(f.rm, f.sm, f.hist, f.h, {WithCache(&m)});
  ASSERT_FALSE((*write)->Execute(ctx, a.get()).error);
  EXPECT_EQ((*read)->Eval(ctx, b.get())->String(), "v");
  a.Close();
  b.Close();
  // A map handed in by the caller keeps its entries after both records are closed, unlike the
  // record's own cache above.
  EXPECT_EQ(m.Get("x").first.Str(), "v");
}

TEST(DataPointContext, PrefixesWhenRequired) {
  // With these options a path needs its context name, so value_int, which binds by default in the
  // path table, is refused here.
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->ParseValueExpression("datapoint.value_int").ok());
  EXPECT_TRUE(p->ParseValueExpression("metric.name").ok());
  auto missing = p->ParseValueExpression("value_int");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("missing context name for path"), std::string::npos);
}

TEST(DataPointContext, RenderingWithAndWithoutAPoint) {
  Fixture f;
  // Gives the cache one entry, so that the expected text shows it filled and not just as {}.
  f.Item()->GetCache().PutInt("n", 1);
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_FALSE(r.error);
  // The whole text is compared, so the order of keys counts too. The point appears twice, once in
  // the metric's list and once under "datapoint".
  EXPECT_EQ(r.json, R"({"resource":{"attributes":{},"dropped_attribute_count":0},)"
                    R"("scope":{"attributes":{},"dropped_attribute_count":0,"name":"lib","version":""},)"
                    R"("metric":{"description":"","name":"requests","unit":"","type":"Sum","metadata":{},)"
                    R"("aggregation_temporality":"Cumulative","is_monotonic":false,"datapoints":[)"
                    R"({"attributes":{"k":"v"},"exemplars":[],"flags":0,"start_time_unix_nano":0,"time_unix_nano":0,)"
                    R"("value_int":5}]},)"
                    R"("datapoint":{"attributes":{"k":"v"},"exemplars":[],"flags":0,"start_time_unix_nano":0,)"
                    R"("time_unix_nano":0,"value_int":5},"cache":{"n":1}})");

  // This point carries just a type name. The new record has its own empty cache, although the
  // fixture's record still holds "n".
  Record none = NewTransformContext(f.rm, f.sm, f.sum, ctxdatapoint::DataPoint::Unsupported("tlog.LogRecord"));
  r = logging::ToJson(logging::ObjectRef(*none));
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.json.find(R"("datapoint":{},"cache":{})"), std::string::npos) << r.json;
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // Only binding is checked here, for the paths in each context's own list; the second argument is
  // put in front of each path.
  ctxtest::ExpectPathsBind<Fixture>(ctxdatapoint::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxdatapoint::kPaths, "datapoint.");
  ctxtest::ExpectPathsBind<Fixture>(ctxmetric::kPaths, "metric.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tsldatapoint
