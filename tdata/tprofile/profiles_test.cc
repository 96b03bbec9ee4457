/*
 * Exercises a batch through its views: counting, field storage, equality, refusal of writes when
 * read-only, copying, moving and sorting. The tests build small trees with AppendEmpty, write
 * through one view and often read back through a new one taken from the root, which shows what the
 * records hold. Each test runs once with pooling and once without, so that moves, which release
 * the destination's former content, are checked under both settings.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {
namespace {

using tdata::kSharedAccess;

class ProfilesTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fixture member, so it is set up before a test body starts and outlives the batches that are
  // local to that body.
  tdata::ScopedPooling pooling_{GetParam()};

  // Gives the new profile the stated number of empty samples; 0 yields a profile that counts in
  // ProfileCount but adds nothing to SampleCount. The returned view refers to the record in the
  // batch, so callers can go on filling it.
  static Profile AddProfile(const ScopeProfiles& sp, int samples) {
    Profile p = sp.Profiles().AppendEmpty();
    for (int i = 0; i < samples; ++i) p.Samples().AppendEmpty();
    return p;
  }
};

// Spreads the profiles over two scopes to show that the sums cross scope borders: 3 + 0 samples in
// the first and 2 in the second make 5, from 3 profiles.
TEST_P(ProfilesTest, CountsReadListLengths) {
  Profiles b = NewProfiles();
  EXPECT_EQ(b.SampleCount(), 0);
  EXPECT_EQ(b.ProfileCount(), 0);

  ResourceProfiles rp = b.ResourceProfiles().AppendEmpty();
  ScopeProfiles first = rp.ScopeProfiles().AppendEmpty();
  Profile busy = AddProfile(first, 3);
  AddProfile(first, 0);
  AddProfile(rp.ScopeProfiles().AppendEmpty(), 2);
  busy.Samples().At(0).Values().Append(1, 2, 3);  // values do not change the count
  EXPECT_EQ(b.SampleCount(), 5);
  EXPECT_EQ(b.ProfileCount(), 3);

  // An empty resource entry and an empty scope entry add nothing.
  b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty();
  EXPECT_EQ(b.SampleCount(), 5);
  EXPECT_EQ(b.ProfileCount(), 3);
}

// The last case has only its final byte set, so IsEmpty must look at all 16 bytes and String must
// keep the leading zeros.
TEST_P(ProfilesTest, ProfileIDText) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    std::string text;
    bool empty;
  };
  const Case cases[] = {
      {{}, "", true},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "000102030405060708090a0b0c0d0e0f", false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, "000000000000000000000000000000ff", false},
  };
  for (const auto& c : cases) {
    ProfileID id(c.bytes);
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(id.IsEmpty(), c.empty);
  }
}

// The dictionary stays empty throughout, so none of the positions written here, such as 4, -1 or
// 99, has an entry behind it. The setters have to store them unchanged, negative ones included.
TEST_P(ProfilesTest, ProfileFieldsRoundTrip) {
  Profiles b = NewProfiles();
  Profile p = AddProfile(b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 1);
  p.SetTime(tcommon::Timestamp(123));
  p.SetDurationNano(7);
  p.SetPeriod(-5);
  // The braces set the first byte to 9 and leave the other 15 zero.
  p.SetProfileID(ProfileID({9}));
  p.SetDroppedAttributesCount(2);
  p.SetOriginalPayloadFormat("pprof");
  p.OriginalPayload().Append(uint8_t{1}, uint8_t{2});
  p.AttributeIndices().Append(4, -1);
  p.SampleType().SetTypeStrindex(3);
  p.PeriodType().SetUnitStrindex(-2);
  Sample s = p.Samples().At(0);
  s.SetStackIndex(-1);  // no table is consulted
  s.SetLinkIndex(99);
  s.TimestampsUnixNano().Append(uint64_t{10});

  // Walks down from the root again instead of reusing p, so the expectations read the stored
  // record.
  Profile same = b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0);
  EXPECT_EQ(static_cast<uint64_t>(same.Time()), 123u);
  EXPECT_EQ(same.DurationNano(), 7u);
  EXPECT_EQ(same.Period(), -5);
  EXPECT_EQ(same.ProfileID(), ProfileID({9}));
  EXPECT_EQ(same.OriginalPayloadFormat(), "pprof");
  EXPECT_EQ(same.OriginalPayload().AsRaw(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(same.AttributeIndices().AsRaw(), (std::vector<int32_t>{4, -1}));
  EXPECT_EQ(same.SampleType().TypeStrindex(), 3);
  EXPECT_EQ(same.PeriodType().UnitStrindex(), -2);
  EXPECT_EQ(same.Samples().At(0).StackIndex(), -1);
  EXPECT_EQ(same.Samples().At(0).LinkIndex(), 99);
}

// The links a and other_span share a trace ID and differ in the span ID alone, so an Equal that
// looked only at the trace would fail here. The equal link sits in another batch, which shows that
// contents are compared and not record addresses.
TEST_P(ProfilesTest, LinkEqual) {
  Profiles b = NewProfiles();
  LinkSlice links = b.Dictionary().LinkTable();
  Link a = links.AppendEmpty();
  a.SetTraceID(tcommon::TraceID({1, 2}));
  a.SetSpanID(tcommon::SpanID({3}));
  Link other_span = links.AppendEmpty();
  other_span.SetTraceID(tcommon::TraceID({1, 2}));
  other_span.SetSpanID(tcommon::SpanID({4}));
  Profiles elsewhere = NewProfiles();
  Link same = elsewhere.Dictionary().LinkTable().AppendEmpty();
  a.CopyTo(same);
  elsewhere.MarkReadOnly();  // comparing needs no writable batch

  EXPECT_TRUE(a.Equal(a));
  EXPECT_TRUE(a.Equal(same));
  EXPECT_FALSE(a.Equal(other_span));
  EXPECT_FALSE(a.Equal(links.AppendEmpty()));
}

TEST_P(ProfilesTest, ReadOnlyBatchRefusesWritesAndAllowsReads) {
  Profiles b = NewProfiles();
  b.Dictionary().StringTable().Append("", "cpu");
  Profile p = AddProfile(b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 2);
  p.SampleType().SetTypeStrindex(1);
  b.MarkReadOnly();
  EXPECT_TRUE(b.IsReadOnly());

  EXPECT_MISUSE(p.SetTime(tcommon::Timestamp(1)), kSharedAccess);
  EXPECT_MISUSE(p.Samples().At(0).SetStackIndex(1), kSharedAccess);
  EXPECT_MISUSE(p.SampleType().SetUnitStrindex(1), kSharedAccess);
  EXPECT_MISUSE(b.Dictionary().FunctionTable().AppendEmpty(), kSharedAccess);
  EXPECT_MISUSE(b.Dictionary().StringTable().Append("x"), kSharedAccess);
  EXPECT_MISUSE(b.MoveTo(b), kSharedAccess);  // the check comes before the same-batch test
  // CopyTo checks its destination only, and here that is the read-only batch itself.
  EXPECT_MISUSE(b.CopyTo(b), kSharedAccess);
  Profiles other = NewProfiles();
  // The two mixed moves cover both checks in MoveTo: first the source is read-only, then the
  // destination. A move empties its source, so it needs both sides mutable.
  EXPECT_MISUSE(b.MoveTo(other), kSharedAccess);
  EXPECT_MISUSE(other.MoveTo(b), kSharedAccess);
  EXPECT_EQ(b.SampleCount(), 2);

  // A read-only source is enough for a copy. The result has its own state, so the mark does not
  // travel with it.
  b.CopyTo(other);
  EXPECT_EQ(other.SampleCount(), 2);
  EXPECT_EQ(other.Dictionary().StringTable().AsRaw(), (std::vector<std::string>{"", "cpu"}));
  EXPECT_EQ(b.SampleCount(), 2);
  other.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).SetPeriod(3);  // the copy is writable
}

// Builds one full chain of references: the sample names stack 0, which names location 0, whose
// line names function 0, whose name and file are strings 1 and 2, "main" and "a.c". The copy must
// bring every table over with the positions unchanged, or the chain would end at other entries.
TEST_P(ProfilesTest, CopyToCarriesDictionaryAndIndices) {
  Profiles src = NewProfiles();
  ProfilesDictionary d = src.Dictionary();
  d.StringTable().Append("", "main", "a.c");
  Function f = d.FunctionTable().AppendEmpty();
  f.SetNameStrindex(1);
  f.SetFilenameStrindex(2);
  Location loc = d.LocationTable().AppendEmpty();
  loc.Lines().AppendEmpty().SetFunctionIndex(0);
  loc.SetAddress(0x1000);
  d.StackTable().AppendEmpty().LocationIndices().Append(0);
  d.MappingTable().AppendEmpty().SetFilenameStrindex(2);
  d.LinkTable().AppendEmpty().SetSpanID(tcommon::SpanID({5}));
  KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
  kv.SetKeyStrindex(1);
  kv.Value().SetInt(7);
  Sample s = AddProfile(src.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 1).Samples().At(0);
  s.SetStackIndex(0);
  s.AttributeIndices().Append(0);

  // A destination with content of its own, which the copy replaces.
  Profiles dst = NewProfiles();
  dst.Dictionary().StringTable().Append("old");
  dst.Dictionary().FunctionTable().AppendEmpty().SetStartLine(9);
  AddProfile(dst.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 4);
  AddProfile(dst.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 4);
  src.CopyTo(dst);

  ProfilesDictionary c = dst.Dictionary();
  EXPECT_EQ(c.StringTable().AsRaw(), d.StringTable().AsRaw());
  ASSERT_EQ(c.FunctionTable().Len(), 1);
  // Equal is given no dictionary, so it cannot look up the texts behind the positions; the string
  // table comparison above is what makes equal positions mean equal names.
  EXPECT_TRUE(c.FunctionTable().At(0).Equal(f));
  ASSERT_EQ(c.LocationTable().Len(), 1);
  EXPECT_TRUE(c.LocationTable().At(0).Equal(loc));
  EXPECT_TRUE(c.StackTable().At(0).Equal(d.StackTable().At(0)));
  EXPECT_TRUE(c.MappingTable().At(0).Equal(d.MappingTable().At(0)));
  EXPECT_TRUE(c.LinkTable().At(0).Equal(d.LinkTable().At(0)));
  EXPECT_TRUE(c.AttributeTable().At(0).Equal(kv));
  EXPECT_EQ(dst.SampleCount(), 1);
  Sample cs = dst.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0);
  EXPECT_EQ(cs.StackIndex(), 0);
  EXPECT_EQ(cs.AttributeIndices().AsRaw(), (std::vector<int32_t>{0}));
  // The copy is independent of its source.
  c.FunctionTable().At(0).SetStartLine(1);
  EXPECT_EQ(f.StartLine(), 0);
}

TEST_P(ProfilesTest, MoveToHandsOverEverything) {
  Profiles src = NewProfiles();
  src.Dictionary().StringTable().Append("", "x");
  AddProfile(src.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 2);
  // Keeps the record's address so that the test can tell a handover from a copy: after the move,
  // dst must hold this same record.
  auto* moved_resource = src.ResourceProfiles().At(0).GetOrig();

  // Without the early return for a shared root, the move would release its own content, and both
  // counts below would be 0.
  src.MoveTo(src);  // onto itself: nothing changes
  EXPECT_EQ(src.SampleCount(), 2);
  EXPECT_EQ(src.Dictionary().StringTable().Len(), 2);

  Profiles dst = NewProfiles();
  // The source has no stacks, so this entry must be gone after the move; the dictionary is
  // replaced as a whole, not table by table where the source has something.
  dst.Dictionary().StackTable().AppendEmpty();
  AddProfile(dst.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 7);
  src.MoveTo(dst);
  EXPECT_EQ(dst.SampleCount(), 2);
  EXPECT_EQ(dst.ResourceProfiles().At(0).GetOrig(), moved_resource);
  EXPECT_EQ(dst.Dictionary().StringTable().AsRaw(), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(dst.Dictionary().StackTable().Len(), 0);
  EXPECT_EQ(src.SampleCount(), 0);
  EXPECT_EQ(src.ResourceProfiles().Len(), 0);
  EXPECT_EQ(src.Dictionary().StringTable().Len(), 0);
}

TEST_P(ProfilesTest, ProfileMoveToLeavesSourceEmpty) {
  Profiles b = NewProfiles();
  // Taken before either profile exists; the length check further down reads 2 through it, so the
  // view follows the list as it grows.
  ProfilesSlice list = b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
  Profile from = AddProfile(b.ResourceProfiles().At(0).ScopeProfiles().At(0), 3);
  from.SetTime(tcommon::Timestamp(5));
  from.SampleType().SetTypeStrindex(1);
  from.SampleType().SetUnitStrindex(2);
  from.PeriodType().SetTypeStrindex(3);
  Profile to = AddProfile(b.ResourceProfiles().At(0).ScopeProfiles().At(0), 1);

  // Moves the content between two entries of one list. Neither entry is removed, which is why the
  // list still holds 2 profiles, and the one sample of the destination gives way to the 3 moved
  // ones.
  from.MoveTo(to);
  EXPECT_EQ(from.Samples().Len(), 0);
  EXPECT_EQ(static_cast<uint64_t>(from.Time()), 0u);
  EXPECT_EQ(from.SampleType().TypeStrindex(), 0);
  EXPECT_EQ(from.SampleType().UnitStrindex(), 0);
  EXPECT_EQ(from.PeriodType().TypeStrindex(), 0);
  EXPECT_EQ(to.Samples().Len(), 3);
  EXPECT_EQ(static_cast<uint64_t>(to.Time()), 5u);
  EXPECT_EQ(to.SampleType().UnitStrindex(), 2);
  EXPECT_EQ(list.Len(), 2);

  // A value type moves between two profiles' records.
  to.SampleType().MoveTo(from.PeriodType());
  // The pair 1 and 2 was set on the first profile's sample type, went to the second profile with
  // the whole-record move, and now comes back into the first one's period type, replacing the
  // zeros left there.
  EXPECT_EQ(from.PeriodType().TypeStrindex(), 1);
  EXPECT_EQ(from.PeriodType().UnitStrindex(), 2);
  EXPECT_EQ(to.SampleType().TypeStrindex(), 0);
  EXPECT_EQ(to.SampleType().UnitStrindex(), 0);
}

// Builds the tree from the bottom up out of records that belong to no batch. Each level is moved
// into an empty entry appended to the next, and every move leaves its standalone source empty but
// usable, as the reads of dic, samples and profile show.
TEST_P(ProfilesTest, StandaloneRecordsMoveIntoABatch) {
  Profiles b = NewProfiles();
  auto dic = NewProfilesDictionary();
  dic->StringTable().Append("", "s");
  dic->MoveTo(b.Dictionary());
  EXPECT_EQ(b.Dictionary().StringTable().Len(), 2);
  EXPECT_EQ(dic->StringTable().Len(), 0);

  auto profile = NewProfile();
  auto samples = NewSampleSlice();
  samples->AppendEmpty().SetStackIndex(1);
  samples->AppendEmpty().SetStackIndex(2);
  samples->MoveAndAppendTo(profile->Samples());
  EXPECT_EQ(samples->Len(), 0);
  auto scope = NewScopeProfiles();
  profile->MoveTo(scope->Profiles().AppendEmpty());
  auto resource = NewResourceProfiles();
  scope->MoveTo(resource->ScopeProfiles().AppendEmpty());
  resource->MoveTo(b.ResourceProfiles().AppendEmpty());
  EXPECT_EQ(b.SampleCount(), 2);
  EXPECT_EQ(b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(1).StackIndex(), 2);
  EXPECT_EQ(profile->Samples().Len(), 0);
}

// A comparison that is false both ways makes all samples equal, so the sort must be stable to keep
// links 0 to 4 in place. The second sort, by descending link, shows that the comparison is really
// applied.
TEST_P(ProfilesTest, SortWithAllEqualKeepsOrder) {
  Profiles b = NewProfiles();
  SampleSlice samples = AddProfile(b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty(), 0).Samples();
  for (int i = 0; i < 5; ++i) samples.AppendEmpty().SetLinkIndex(i);
  samples.Sort([](const Sample&, const Sample&) { return false; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(samples.At(i).LinkIndex(), i);
  samples.Sort([](const Sample& x, const Sample& y) { return x.LinkIndex() > y.LinkIndex(); });
  EXPECT_EQ(samples.At(0).LinkIndex(), 4);
  EXPECT_EQ(samples.At(4).LinkIndex(), 0);
}

// Bool supplies false and true; the lambda turns them into the readable test name suffixes Plain
// and Pooled.
INSTANTIATE_TEST_SUITE_P(Pooling, ProfilesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pooled" : "Plain"; });

}  // namespace
}  // namespace quarnel::tprofile
