/*
 * Checks that statements can read and write one metric exemplar and can also reach the data point,
 * metric, scope and resource around it. A table of paths runs against a fixture whose record is
 * built from a small metrics batch, and further tests cover the refusal of enum symbols and the
 * JSON rendering. Unlike the data point context, this one has no enum symbols even for metric
 * paths, so conditions compare with plain numbers.
 */
#include "tsl/contexts/tslexemplar/tslexemplar.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxdatapoint/ctxdatapoint.h"
#include "tsl/contexts/internal/ctxexemplar/ctxexemplar.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"

namespace quarnel::tsl::tslexemplar {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// A sum "hits" whose point holds 3 and one exemplar holding the double 2.5.
struct Fixture {
  using K = TransformContext;
  // Supplies default options. Without the namespace in front, the call would resolve to this
  // function again.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslexemplar::NewParser(std::move(f), s);
  }
  // Each handle below is appended to the one before it, so the order of declaration is also the
  // order of construction.
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric sum = sm.Metrics().AppendEmpty();
  tmetric::NumberDataPoint n;
  tmetric::Exemplar ex;
  tslexemplar::Record rec;
  Fixture() {
    sum.SetName("hits");
    n = sum.SetEmptySum().DataPoints().AppendEmpty();
    n.SetIntValue(3);
    ex = n.Exemplars().AppendEmpty();
    ex.SetDoubleValue(2.5);
    ex.FilteredAttributes().PutStr("f", "1");
    // Made after the point and the exemplar exist, as it takes both.
    rec = NewTransformContext(rm, sm, sum, n, ex);
  }
  K* Item() { return rec.get(); }
};

// Begins with a space, so the rows join it directly after the quoted path.
const std::string kSegment = " is not a valid path nor a valid TSL keyword for the exemplar context";

TEST(ExemplarContext, Paths) {
  // The exemplar holds one number: int_value reads 0 while it is a double, and writing 4 turns it
  // into an int. Ids are written as hexadecimal text of exact length, 32 characters for a trace
  // and 16 for a span, so the 18 zeros are refused. The exemplar's attributes are found under
  // filtered_attributes only.
  std::vector<PathCase<Fixture>> cases = {
      {"double of an int", "double_value", nullptr, Want::Value(Val::Float(2.5)), Val::Int(1),
       Want::Error("expects float64 but got int64")},
      {"int replaces the double", "int_value", nullptr, Want::Value(Val::Int(0)), Val::Int(4),
       Want::Value(Val::Int(4))},
      {"with the prefix", "exemplar.double_value", nullptr, Want::Value(Val::Float(2.5))},
      {"trace id text of zeros", "trace_id.string", nullptr, Want::Value(Val::Str("00000000000000000000000000000000")),
       Val::Str("0102030405060708090a0b0c0d0e0f10"), Want::Value(Val::Str("0102030405060708090a0b0c0d0e0f10"))},
      {"span id text too long", "span_id.string", nullptr, Want::Value(Val::Str("0000000000000000")),
       Val::Str("000000000000000000"), Want::Error("span ids must be 16 hex characters")},
      {"filtered attribute", "filtered_attributes[\"f\"]", nullptr, Want::Value(Val::Str("1")), Val::Int(2),
       Want::Value(Val::Int(2))},
      {"data point value", "datapoint.value_int", nullptr, Want::Value(Val::Int(3))},
      {"metric name", "metric.name", nullptr, Want::Value(Val::Str("hits"))},
      {"no value path", "value", nullptr, Want::BindError("segment \"value\" from path \"value\"" + kSegment)},
      {"unknown id form", "trace_id.hex", nullptr,
       Want::BindError("segment \"hex\" from path \"trace_id.hex\"" + kSegment)},
      {"key on time", "time[\"x\"]", nullptr, Want::BindError("time")},
      {"plain attributes", "attributes", nullptr, Want::BindError("segment \"attributes\"")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(ExemplarContext, NoEnumsEvenForValidPaths) {
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto c = p->ParseCondition("metric.type == METRIC_DATA_TYPE_SUM");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("exemplar context does not support enums"), std::string::npos);
  // The same path with the literal 2 parses, so the failure above comes from the symbol and not
  // from metric.type.
  EXPECT_TRUE(p->ParseCondition("metric.type == 2").ok());
}

TEST(ExemplarContext, RenderingOfAnUnsupportedPoint) {
  Fixture f;
  // A default-made data point has no kind and renders as an empty object, while the exemplar is
  // still written in full.
  Record r = NewTransformContext(f.rm, f.sm, f.sum, ctxdatapoint::DataPoint(), f.ex);
  logging::Rendered out = logging::ToJson(logging::ObjectRef(*r));
  EXPECT_FALSE(out.error);
  EXPECT_NE(out.json.find(R"("datapoint":{},"exemplar":{"filtered_attributes":{"f":"1"},)"), std::string::npos)
      << out.json;
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the resource.
  EXPECT_EQ(out.json.rfind(R"({"resource":)", 0), 0u);
  EXPECT_NE(out.json.find(R"("value_double":2.5},"cache":{}})"), std::string::npos) << out.json;
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // Binds the listed paths without reading any value.
  ctxtest::ExpectPathsBind<Fixture>(ctxexemplar::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxexemplar::kPaths, "exemplar.");
  ctxtest::ExpectPathsBind<Fixture>(ctxdatapoint::kPaths, "datapoint.");
  ctxtest::ExpectPathsBind<Fixture>(ctxmetric::kPaths, "metric.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tslexemplar
