#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslprofile {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

Val Int64s(std::vector<int64_t> v) {
  TypedList l;
  l.elem = Num::Int64;
  l.ints = std::move(v);
  return Val::OfTypedList(std::move(l));
}

// Two profiles in one batch; the record runs on the first. The dictionary
// holds the strings "", "cpu", "ns", "k", the attribute k=1 at index 1, and
// the first profile names it.
struct Fixture {
  using K = TransformContext;
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslprofile::NewParser(std::move(f), s);
  }
  tprofile::Profiles batch = tprofile::NewProfiles();
  tprofile::ResourceProfiles rp = batch.ResourceProfiles().AppendEmpty();
  tprofile::ScopeProfiles sp = rp.ScopeProfiles().AppendEmpty();
  tprofile::Profile p = sp.Profiles().AppendEmpty();
  tprofile::Profile q = sp.Profiles().AppendEmpty();
  tprofile::ProfilesDictionary dict = batch.Dictionary();
  tslprofile::Record rec;
  Fixture() {
    dict.StringTable().Append("", "cpu", "ns", "k");
    dict.AttributeTable().AppendEmpty();
    tprofile::KeyValueAndUnit kv = dict.AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(3);
    kv.Value().SetInt(1);
    p.AttributeIndices().Append(1);
    p.SampleType().SetTypeStrindex(1);
    p.SampleType().SetUnitStrindex(2);
    p.SetDurationNano(10);
    rec = NewTransformContext(rp, sp, p, dict);
  }
  K* Item() { return rec.get(); }
};

const std::string kZeros(32, '0');
const std::string kSegment = " is not a valid path nor a valid TSL keyword for the profile context";

TEST(ProfileContext, Paths) {
  auto bad_index = [](Fixture& f) { f.p.AttributeIndices().Append(9); };
  auto negative_type = [](Fixture& f) { f.p.SampleType().SetTypeStrindex(-2); };
  std::vector<PathCase<Fixture>> cases = {
      {"zero id text", "profile_id.string", nullptr, Want::Value(Val::Str(kZeros)), Val::Str(kZeros),
       Want::Error("profile ids must not be empty")},
      {"id text, upper case", "profile_id.string", nullptr, Want::Value(Val::Str(kZeros)),
       Val::Str("0102030405060708090A0B0C0D0E0F10"), Want::Value(Val::Str("0102030405060708090a0b0c0d0e0f10"))},
      {"id text of 33 digits", "profile_id.string", nullptr, Want::Value(Val::Str(kZeros)),
       Val::Str("0102030405060708090a0b0c0d0e0f101"), Want::Error("odd length hexadecimal text")},
      {"id text of 31 digits", "profile_id.string", nullptr, Want::Value(Val::Str(kZeros)),
       Val::Str("0102030405060708090a0b0c0d0e0f1"), Want::Error("profile ids must be 32 hex characters")},
      {"id text not hex", "profile_id.string", nullptr, Want::Value(Val::Str(kZeros)),
       Val::Str("0102030405060708090a0b0c0d0e0fzz"), Want::Error("invalid hexadecimal character \"z\" at offset 30")},
      {"id from a text", "profile_id", nullptr, Want{}, Val::Str("x"),
       Want::Error("expects tprofile.ProfileID but got string")},
      {"sample type text", "sample_type.type", nullptr, Want::Value(Val::Str("cpu")), Val::Str("wall"),
       Want::Value(Val::Str("wall"))},
      {"sample type unit of an int", "sample_type.unit", nullptr, Want::Value(Val::Str("ns")), Val::Int(1),
       Want::Error("path \"sample_type.unit\" expects string but got int64")},
      {"negative string index", "sample_type.type", negative_type,
       Want::Error("path \"sample_type.type\" with strindex -2 is out of range")},
      {"period type beyond nothing", "period_type.unit", nullptr, Want::Value(Val::Str("")), Val::Str("ms"),
       Want::Value(Val::Str("ms"))},
      {"whole sample type from a text", "sample_type", nullptr, Want{}, Val::Str("x"),
       Want::Error("path \"sample_type\" expects tprofile.ValueType but got string")},
      {"duration", "duration", nullptr, Want::Value(Val::Int(10)), Val::Int(-1),
       Want::Error("duration_unix_nano must be non-negative")},
      {"duration unix nanos", "duration_unix_nano", nullptr, Want::Value(Val::Int(10)), Val::Int(20),
       Want::Value(Val::Int(20))},
      {"time unix nanos of -1", "time_unix_nano", nullptr, Want::Value(Val::Int(0)), Val::Int(-1),
       Want::Value(Val::Int(-1))},
      {"dropped count keeps the low 32 bits", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)),
       Val::Int(4294967297), Want::Value(Val::Int(1))},
      {"payload format", "original_payload_format", nullptr, Want::Value(Val::Str("")), Val::Str("pprof"),
       Want::Value(Val::Str("pprof"))},
      {"attribute", "attributes[\"k\"]", nullptr, Want::Value(Val::Int(1)), Val::Int(2), Want::Value(Val::Int(2))},
      {"nested attribute created", "attributes[\"m\"][\"x\"]", nullptr, Want::Value(Val()), Val::Str("y"),
       Want::Value(Val::Str("y"))},
      {"attributes emptied", "attributes", nullptr, Want::Value(testing::AMap({{"k", Val::Int(1)}})), Val(),
       Want::Value(testing::AMap({}))},
      {"attribute index beyond the table", "attributes", bad_index,
       Want::Error("attribute index 9 out of bounds [0, 2)")},
      {"attribute write beside a bad index", "attributes[\"k\"]", bad_index,
       Want::Error("attribute index 9 out of bounds [0, 2)"), Val::Int(5),
       Want::Error("attribute index 9 out of bounds [0, 2)")},
      {"attribute indices", "attribute_indices", nullptr, Want::Value(Int64s({1})), Val::OfList({Val::Int(0)}),
       Want::Value(Int64s({0}))},
      {"scope name", "scope.name", nullptr, Want::Value(Val::Str(""))},
      {"samples emptied", "sample", [](Fixture& f) { f.p.Samples().AppendEmpty(); }, Want{}, Val(), Want{},
       [](Fixture& f) { EXPECT_EQ(f.p.Samples().Len(), 0); }},
      {"samples from a text", "sample", nullptr, Want{}, Val::Str("x"),
       Want::Error("expects tprofile.SampleSlice but got string")},
      {"foo after profile_id", "profile_id.foo", nullptr,
       Want::BindError("segment \"foo\" from path \"profile_id.foo\"" + kSegment)},
      {"foo after sample_type", "sample_type.foo", nullptr,
       Want::BindError("segment \"sample_type\" from path \"sample_type.foo\"" + kSegment)},
      {"key on time", "time[\"x\"]", nullptr, Want::BindError("time")},
      {"key on sample", "sample[0]", nullptr, Want::BindError("sample")},
      {"segment after period", "period.x", nullptr, Want::BindError("x")},
      {"segment after the id text", "profile_id.string.x", nullptr, Want::BindError("x")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(ProfileContext, ValueTypeCopiesItsIndices) {
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>()), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto st = p->ParseStatement("set(period_type, sample_type)");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  Fixture f;
  ASSERT_FALSE((*st)->Execute(Context::Background(), f.Item()).error);
  EXPECT_EQ(f.p.PeriodType().TypeStrindex(), 1);
  EXPECT_EQ(f.p.PeriodType().UnitStrindex(), 2);
  // Samples are copied from another profile's list.
  f.q.Samples().AppendEmpty().Values().Append(7);
  Record other = NewTransformContext(f.rp, f.sp, f.q, f.dict);
  auto read = p->ParseValueExpression("sample");
  ASSERT_TRUE(read.ok());
  Result<Val> samples = (*read)->Eval(Context::Background(), other.get());
  ASSERT_TRUE(samples.ok());
  auto set = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(*samples)),
                       ctxtest::Settings());
  ASSERT_TRUE(set.ok());
  auto copy = set->ParseStatement("set(sample, Given())");
  ASSERT_TRUE(copy.ok());
  ASSERT_FALSE((*copy)->Execute(Context::Background(), f.Item()).error);
  ASSERT_EQ(f.p.Samples().Len(), 1);
  EXPECT_EQ(f.p.Samples().At(0).Values().At(0), 7);
}

TEST(ProfileContext, AttributesShareDictionaryEntries) {
  auto given = std::make_shared<Val>(Val::Str("v"));
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(given), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto st = p->ParseStatement("set(attributes[\"a\"], Given())");
  ASSERT_TRUE(st.ok());
  Fixture f;
  Context ctx = Context::Background();
  ASSERT_FALSE((*st)->Execute(ctx, f.Item()).error);
  Record other = NewTransformContext(f.rp, f.sp, f.q, f.dict);
  ASSERT_FALSE((*st)->Execute(ctx, other.get()).error);
  ASSERT_EQ(f.p.AttributeIndices().Len(), 2);
  ASSERT_EQ(f.q.AttributeIndices().Len(), 1);
  EXPECT_EQ(f.p.AttributeIndices().At(1), f.q.AttributeIndices().At(0));
  // The same value again keeps one index; the whole map read is a copy.
  ASSERT_FALSE((*st)->Execute(ctx, f.Item()).error);
  EXPECT_EQ(f.p.AttributeIndices().Len(), 2);
  auto self = p->ParseStatement("set(attributes[\"copy\"], attributes)");
  ASSERT_TRUE(self.ok());
  ASSERT_FALSE((*self)->Execute(ctx, f.Item()).error);
  auto read = p->ParseValueExpression("attributes[\"copy\"][\"a\"]");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->Eval(ctx, f.Item())->String(), "v");
}

TEST(ProfileContext, EnumsAndRendering) {
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  auto c = p->ParseCondition("profile.period == SOME_SYMBOL");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("enum symbol, SOME_SYMBOL, not found"), std::string::npos);
  EXPECT_FALSE(p->ParseValueExpression("period").ok()) << "a prefix is required";

  Fixture f;
  f.p.SampleType().SetUnitStrindex(40);
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_EQ(r.error.Message(), "string index out of bounds: 40");
  EXPECT_NE(r.json.find(R"("profile":{"sample_type":{"type":"cpu","unit":"",)"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("attributes":[{"key":"k","value":"1"}]},"cache":{}})"), std::string::npos) << r.json;
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  ctxtest::ExpectPathsBind<Fixture>(ctxprofile::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxprofile::kPaths, "profile.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tslprofile
