/*
 * Checks the rendered JSON and the joined error text of profiles, built on one small dictionary
 * whose entries refer to each other. Each test takes a fresh Dict, adds samples or damages an
 * index through the handles it returns, then renders and compares. Render gives back the text even
 * when there is an error, which lets the tests check that both are right at once. The last test
 * sends a profile through the logger instead, to see where the text and the error end up in the
 * entry.
 */
#include "tsl/contexts/xprofile/internal/logprofile/logprofile.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::tsl::logprofile {
namespace {

// A dictionary with entry 0 of every table the empty one, as producers
// write them, and one real entry after it.
class Dict {
 public:
  Dict() : d_(tprofile::NewProfilesDictionary()), p_(tprofile::NewProfile()) {
    tprofile::ProfilesDictionary d = *d_;
    // Positions used below: 0 "", 1 "cpu", 2 "ns", 3 "main", 4 "a.out", 5 "k", 6 "wall".
    d.StringTable().Append("", "cpu", "ns", "main", "a.out", "k", "wall");
    d.MappingTable().AppendEmpty();
    tprofile::Mapping m = d.MappingTable().AppendEmpty();
    m.SetFilenameStrindex(4);
    m.SetMemoryStart(16);
    m.SetMemoryLimit(32);
    m.SetFileOffset(8);
    // Function 0 gets a name, unlike the other entries 0, so that a lookup of index 0 can be told
    // from a skipped one in the output.
    tprofile::Function f0 = d.FunctionTable().AppendEmpty();
    f0.SetNameStrindex(6);
    tprofile::Function f = d.FunctionTable().AppendEmpty();
    f.SetNameStrindex(3);
    f.SetFilenameStrindex(4);
    f.SetStartLine(7);
    d.LocationTable().AppendEmpty();
    // Location 1 ties the tables together: it refers to mapping 1 and, through its line, to
    // function 1.
    tprofile::Location loc = d.LocationTable().AppendEmpty();
    loc.SetMappingIndex(1);
    loc.SetAddress(4096);
    tprofile::Line line = loc.Lines().AppendEmpty();
    line.SetFunctionIndex(1);
    line.SetLine(12);
    line.SetColumn(3);
    // Stack 0 has no locations and renders as an empty list without an error; stack 1 leads to
    // location 1.
    d.StackTable().AppendEmpty();
    d.StackTable().AppendEmpty().LocationIndices().Append(1);
    d.AttributeTable().AppendEmpty();
    tprofile::KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(5);
    kv.Value().SetInt(42);
    d.LinkTable().AppendEmpty();
    tprofile::Link link = d.LinkTable().AppendEmpty();
    // Sixteen different bytes, so a swapped or dropped one shows in the hex text. Values below 16
    // also test the leading zero: 0xa must come out as "0a".
    link.SetTraceID(tcommon::TraceID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    link.SetSpanID(tcommon::SpanID({0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0, 1}));

    // The period type is left unset, so both of its positions are 0 and resolve to the empty
    // string.
    tprofile::Profile p = *p_;
    p.SampleType().SetTypeStrindex(1);
    p.SampleType().SetUnitStrindex(2);
    p.SetTime(tcommon::Timestamp(100));
    p.SetDurationNano(50);
    p.SetPeriod(10);
    p.SetDroppedAttributesCount(2);
    p.SetOriginalPayloadFormat("pprof");
    p.OriginalPayload().Append('h', 'i');
    p.AttributeIndices().Append(1);
  }
  tprofile::ProfilesDictionary D() const { return *d_; }
  tprofile::Profile P() const { return *p_; }
  // The sample returned is a handle into the profile, so values added to it by a test appear in
  // the rendering. This also works on a const Dict, since only the handles are const here.
  tprofile::Sample AddSample(int32_t stack, int32_t link) const {
    tprofile::Sample s = p_->Samples().AppendEmpty();
    s.SetStackIndex(stack);
    s.SetLinkIndex(link);
    return s;
  }
  // `err` is overwritten on every call, with an empty error when the rendering had none.
  std::string Render(Error* err) const {
    logging::Rendered r = logging::ToJson(Profile(*p_, *d_));
    *err = r.error;
    return r.json;
  }

 private:
  tdata::Owned<tprofile::ProfilesDictionary> d_;
  tdata::Owned<tprofile::Profile> p_;
};

TEST(ProfileRenderingTest, GoldenProfile) {
  Dict d;
  // Stack 1 and link 1 are the filled entries, so this one sample reaches every table of the
  // dictionary.
  tprofile::Sample s = d.AddSample(1, 1);
  s.Values().Append(5);
  s.AttributeIndices().Append(1);
  s.TimestampsUnixNano().Append(77u);
  Error err;
  EXPECT_EQ(
      d.Render(&err),
      R"({"sample_type":{"type":"cpu","unit":"ns","aggregation_temporality":0},)"
      R"("sample":{"locations":[{"address":4096,)"
      R"("mapping":{"filename":"a.out","memory_start":16,"memory_limit":32,"file_offset":8},)"
      R"("lines":[{"line":12,"column":3,"function":{"name":"main","system_name":"","filename":"a.out","start_line":7}}],)"
      R"("attributes":[]}],"values":[{"value":5}],"attributes":[{"key":"k","value":"42"}],)"
      R"("link":{"trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"0a0b0c0d0e0f0001"},)"
      R"("timestamps_unix_nano":[{"timestamp_unix_nano":77}]},)"
      R"("time_nanos":100,"duration_nanos":50,)"
      R"("period_type":{"type":"","unit":"","aggregation_temporality":0},"period":10,)"
      R"("profile_id":"00000000000000000000000000000000","dropped_attributes_count":2,)"
      R"("original_payload_format":"pprof","original_payload":"hi","attributes":[{"key":"k","value":"42"}]})");
  EXPECT_FALSE(err) << err.Message();
}

TEST(ProfileRenderingTest, SamplesRepeatTheKeyAndLinkZeroIsLeftOut) {
  Dict d;
  // Stack 0 and link 0 keep the samples short: they differ in their value alone, which is what the
  // three searches below rely on.
  for (int64_t v : {1, 2, 3}) d.AddSample(0, 0).Values().Append(v);
  Error err;
  std::string out = d.Render(&err);
  EXPECT_FALSE(err) << err.Message();
  // Stops just before the number; each search appends its own digit and the closing brackets.
  const std::string sample = R"("sample":{"locations":[],"values":[{"value":)";
  size_t first = out.find(sample + "1}]");
  size_t second = out.find(sample + "2}]");
  size_t third = out.find(sample + "3}]");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(out.find("\"link\""), std::string::npos);
}

TEST(ProfileRenderingTest, MappingZeroIsEmptyAndFunctionZeroIsResolved) {
  Dict d;
  // Appended after locations 0 and 1. With no mapping index and no function index set, both stay
  // at 0, and the two must be treated differently.
  tprofile::Location loc = d.D().LocationTable().AppendEmpty();  // index 2, mapping 0
  loc.Lines().AppendEmpty();                                     // function 0: "wall"
  d.D().StackTable().AppendEmpty().LocationIndices().Append(2);  // stack 2
  d.AddSample(2, 0);
  Error err;
  std::string out = d.Render(&err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(out.find(R"("mapping":{"filename":"","memory_start":0,"memory_limit":0,"file_offset":0})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("function":{"name":"wall",)"), std::string::npos) << out;
}

// Bad indices, negative ones included: the listed error, the item written
// empty, and the rest of the profile still rendered.
TEST(ProfileRenderingTest, BadIndicesAreCollectedWhileTheRestRenders) {
  // `spoil` damages one index in an otherwise good Dict. It is a plain function pointer, so the
  // lambdas capture nothing and work on the Dict they are given.
  struct Case {
    std::string name;
    void (*spoil)(const Dict&);
    std::string err;
    std::string written;  // found in the output
  };
  const std::vector<Case> cases = {
      {"sample type beyond the strings", [](const Dict& d) { d.P().SampleType().SetTypeStrindex(99); },
       "string index out of bounds: 99", R"("sample_type":{"type":"","unit":"ns")"},
      {"negative string index", [](const Dict& d) { d.P().PeriodType().SetUnitStrindex(-1); },
       "string index out of bounds: -1", R"("period_type":{"type":"","unit":"")"},
      {"attribute beyond the table", [](const Dict& d) { d.P().AttributeIndices().Append(7); },
       "attribute index out of bounds: 7", R"("attributes":[{"key":"k","value":"42"},{"key":"","value":""}])"},
      {"negative attribute index", [](const Dict& d) { d.P().AttributeIndices().SetAt(0, -3); },
       "attribute index out of bounds: -3", R"("attributes":[{"key":"","value":""}])"},
      {"attribute key beyond the strings", [](const Dict& d) { d.D().AttributeTable().At(1).SetKeyStrindex(50); },
       "string index out of bounds: 50", R"("attributes":[{"key":"","value":"42"}])"},
      {"link index of the table's length", [](const Dict& d) { d.AddSample(0, 2); }, "link index out of bounds: 2",
       R"("timestamps_unix_nano":[])"},
      {"stack beyond the table", [](const Dict& d) { d.AddSample(9, 0); }, "stack index out of bounds: 9",
       R"("sample":{"locations":[],)"},
      {"negative stack", [](const Dict& d) { d.AddSample(-1, 0); }, "stack index out of bounds: -1",
       R"("sample":{"locations":[],)"},
      {"location beyond the table",
       [](const Dict& d) {
         // The dictionary starts with two stacks, so the one appended here is number 2, the stack
         // given to the sample on the next line.
         d.D().StackTable().AppendEmpty().LocationIndices().Append(-4);
         d.AddSample(2, 0);
       },
       "location index out of bounds: -4", R"("locations":[{"address":0,)"},
      {"mapping beyond the table", [](const Dict& d) { d.D().LocationTable().At(1).SetMappingIndex(5); },
       "mapping index out of bounds: 5", R"("period":10)"},
      {"function beyond the table",
       [](const Dict& d) { d.D().LocationTable().At(1).Lines().At(0).SetFunctionIndex(-2); },
       "function index out of bounds: -2", R"("function":{"name":"","system_name":"","filename":"","start_line":0})"},
  };
  for (const Case& c : cases) {
    Dict d;
    // Only this sample uses location 1. A second one on the same stack would report a damaged
    // location twice and break the comparison of the whole message.
    d.AddSample(1, 1);  // a good sample, always rendered whole
    c.spoil(d);
    Error err;
    std::string out = d.Render(&err);
    // Compares the complete message, so an additional error would fail the case too.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_NE(out.find(c.written), std::string::npos) << c.name << ": " << out;
    // The link comes late in the sample and the payload late in the profile, so finding both shows
    // that writing went on past the damaged index.
    EXPECT_NE(out.find(R"("trace_id":"0102030405060708090a0b0c0d0e0f10")"), std::string::npos) << c.name;
    EXPECT_NE(out.find(R"("original_payload":"hi","attributes":)"), std::string::npos) << c.name;
  }
}

TEST(ProfileRenderingTest, SeveralBadIndicesAreJoined) {
  Dict d;
  // Two faults in one value type; the type comes first in the message because it is resolved
  // first, and a newline separates the two.
  d.P().SampleType().SetTypeStrindex(90);
  d.P().SampleType().SetUnitStrindex(91);
  Error err;
  d.Render(&err);
  EXPECT_EQ(err.Message(), "string index out of bounds: 90\nstring index out of bounds: 91");
}

TEST(ProfileRenderingTest, AllZeroLinkIsWrittenAsZeros) {
  Dict d;
  // The index decides whether a link is written, not its content: link 2 exists and is rendered
  // although its identifiers are zero, while index 0 is left out.
  d.D().LinkTable().AppendEmpty();  // index 2, all zero
  d.AddSample(0, 2);
  Error err;
  std::string out = d.Render(&err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(out.find(R"("link":{"trace_id":"00000000000000000000000000000000","span_id":"0000000000000000"})"),
            std::string::npos)
      << out;
}

TEST(ProfileRenderingTest, ThroughTheLogger) {
  auto core = std::make_shared<ObserverCore>();
  Logger log(core);
  Dict d;
  d.P().SampleType().SetTypeStrindex(-7);
  // The entry is written only if the logger hands one out for this level.
  if (auto ce = log.Check(Level::Debug, "TransformContext"))
    ce->Write(logging::ObjectFields("profile", Profile(d.P(), d.D())));
  std::vector<ObserverCore::Logged> all = core->All();
  // Stops the test here when the count is wrong, as `all[0]` below needs an element.
  ASSERT_EQ(all.size(), 1u);
  const ObserverCore::Logged& e = all[0];
  const Plain* p = e.Find("profile");
  ASSERT_NE(p, nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p->AsString().rfind(R"({"sample_type":{"type":"","unit":"ns")", 0), 0u) << p->AsString();
  // The error is found in a field of its own, named after the object's field with "Error" added,
  // while the text stays under "profile".
  const Plain* pe = e.Find("profileError");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->AsString(), "string index out of bounds: -7");
}

}  // namespace
}  // namespace quarnel::tsl::logprofile
