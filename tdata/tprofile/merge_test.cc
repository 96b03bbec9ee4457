/*
 * Checks that merging one profile batch into another keeps the meaning of every sample while the
 * positions behind it change. Builder assembles batches by raw position, and Sample1 and Sample2
 * are the stock source and destination that overlap in part. Two text renderings do the comparing:
 * Describe follows positions to what they name, so it must survive a merge, while Dump prints
 * positions as stored, so it must stay identical when a merge fails or has nothing to do. Both are
 * taken before the merge, since a successful one empties the source and rewrites its tables.
 * MergeWithLimit lets small batches reach the full-table errors that MergeTo would only give at
 * its large limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tdata/internal/test_support.h"
#include "tdata/tprofile/internal.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {
namespace {

using tdata::kSharedAccess;

// Builds a batch entry by entry; every table starts with its zero entry.
struct Builder {
  // Must stay declared before d, whose initialiser calls b.Dictionary(). Both refer to the same
  // batch: what is appended through d is what Describe and Dump read through b, and the const
  // methods below write through these handles too.
  Profiles b = NewProfiles();
  ProfilesDictionary d = b.Dictionary();

  // Position 0 has to exist in each table because Describe looks up link 0 and mapping 0 like any
  // other position. It also makes the first entry a test adds land at position 1, which many tests
  // use as a literal.
  Builder() {
    d.StringTable().Append("");
    d.FunctionTable().AppendEmpty();
    d.MappingTable().AppendEmpty();
    d.LocationTable().AppendEmpty();
    d.StackTable().AppendEmpty();
    d.AttributeTable().AppendEmpty();
    d.LinkTable().AppendEmpty();
  }
  // Only the position half of the result is used. A test that needs the same text twice appends to
  // StringTable directly instead, as DuplicateTextsAreNamedByTheirFirstPosition does.
  int32_t Str(std::string_view s) const { return SetString(d.StringTable(), s).first; }
  // Appends without looking for an equal function, as the other record helpers below do for their
  // tables. Calling one twice with the same arguments therefore gives two equal entries at
  // different positions, which EqualStacksAfterRewritingBecomeOne relies on.
  int32_t Func(std::string_view name, std::string_view file, int64_t start = 0) const {
    Function f = d.FunctionTable().AppendEmpty();
    f.SetNameStrindex(Str(name));
    f.SetFilenameStrindex(Str(file));
    f.SetStartLine(start);
    return d.FunctionTable().Len() - 1;
  }
  int32_t Map(std::string_view file, uint64_t start) const {
    Mapping m = d.MappingTable().AppendEmpty();
    m.SetFilenameStrindex(Str(file));
    m.SetMemoryStart(start);
    // The limit follows from the start, so two mappings with the same file text and start are
    // equal once their filename positions are translated. That is how Sample1 and Sample2 come to
    // share "libw.so" at 0x1000, with limit 0x2000.
    m.SetMemoryLimit(start + 0x1000);
    return d.MappingTable().Len() - 1;
  }
  // Takes positions as they are, without checking them against the mapping, function or attribute
  // tables.
  int32_t Loc(int32_t mapping, uint64_t addr, std::vector<int32_t> funcs, std::vector<int32_t> attrs = {}) const {
    Location l = d.LocationTable().AppendEmpty();
    l.SetMappingIndex(mapping);
    l.SetAddress(addr);
    for (size_t i = 0; i < funcs.size(); ++i) {
      Line line = l.Lines().AppendEmpty();
      line.SetFunctionIndex(funcs[i]);
      line.SetLine(static_cast<int64_t>(10 + i));
    }
    l.AttributeIndices().FromRaw(attrs);
    return d.LocationTable().Len() - 1;
  }
  int32_t Stk(std::vector<int32_t> locs) const {
    d.StackTable().AppendEmpty().LocationIndices().FromRaw(locs);
    return d.StackTable().Len() - 1;
  }
  // The unit position is left unset; of the two string positions only the key is given here.
  int32_t Attr(std::string_view key, std::string_view value) const {
    KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(Str(key));
    kv.Value().SetStr(value);
    return d.AttributeTable().Len() - 1;
  }
  int32_t Lnk(uint8_t trace, uint8_t span) const {
    Link l = d.LinkTable().AppendEmpty();
    // One byte is enough to tell the links in these tests apart, and it is the byte Describe
    // prints: Lnk(1, 1) shows as "link 1/1", the zero link as "link 0/0".
    l.SetTraceID(tcommon::TraceID({trace}));
    l.SetSpanID(tcommon::SpanID({span}));
    return d.LinkTable().Len() - 1;
  }
  // A profile in a new resource and scope entry.
  Profile Prof(std::string_view type, std::string_view unit, std::vector<int32_t> attrs = {}) const {
    // Every call opens its own resource entry, so the n-th profile built, counting from 0, is at
    // ResourceProfiles().At(n), then At(0) and At(0). The helpers and expected error texts below
    // depend on this layout.
    ResourceProfiles rp = b.ResourceProfiles().AppendEmpty();
    rp.Resource().Attributes().PutStr("service.name", "svc");
    Profile p = rp.ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
    p.SampleType().SetTypeStrindex(Str(type));
    p.SampleType().SetUnitStrindex(Str(unit));
    // Sample type and period type get the same texts; a test that wants them to differ overwrites
    // one afterwards.
    p.PeriodType().SetTypeStrindex(Str(type));
    p.PeriodType().SetUnitStrindex(Str(unit));
    p.AttributeIndices().FromRaw(attrs);
    return p;
  }
  static Sample Samp(const Profile& p, int32_t stack, std::vector<int32_t> attrs, int32_t link, int64_t value) {
    Sample s = p.Samples().AppendEmpty();
    s.SetStackIndex(stack);
    s.AttributeIndices().FromRaw(attrs);
    s.SetLinkIndex(link);
    s.Values().Append(value);
    return s;
  }
};

// What every sample means, with each position replaced by what it names.
std::vector<std::string> Describe(const Profiles& b) {
  // Reads the underlying records rather than the wrappers. Two batches with different dictionaries
  // give equal lines as long as their positions lead to equal content, which is the property a
  // merge has to keep.
  const tdata::ProfilesDictionary& d = b.GetOrig()->Dictionary;
  // A string position outside the table becomes visible text, such as "bad40", and so shows up as
  // a mismatch in a comparison. The other tables are read with at() and have no such substitute.
  auto str = [&](int32_t i) -> std::string {
    return i >= 0 && static_cast<size_t>(i) < d.StringTable.size() ? std::string(d.StringTable[i].View())
                                                                   : fmt::format("bad{}", i);
  };
  auto attrs = [&](const tdata::ArenaVector<int32_t>& l) {
    std::vector<std::string> out;
    for (int32_t i : l) {
      const auto& kv = *d.AttributeTable.at(i);
      out.push_back(str(kv.KeyStrindex) + "=" + std::string(kv.Value.GetStringValue()) + "/" + str(kv.UnitStrindex));
    }
    return fmt::format("{}", out);
  };
  auto func = [&](int32_t i) {
    const auto& f = *d.FunctionTable.at(i);
    return fmt::format("{}@{}:{}", str(f.NameStrindex), str(f.FilenameStrindex), f.StartLine);
  };
  auto loc = [&](int32_t i) {
    const auto& l = *d.LocationTable.at(i);
    const auto& m = *d.MappingTable.at(l.MappingIndex);
    std::string s = fmt::format("{:#x} in {}+{:#x} {}", l.Address, str(m.FilenameStrindex), m.MemoryStart,
                                attrs(l.AttributeIndices));
    for (const auto& line : l.Lines) s += fmt::format(" {}#{}", func(line->FunctionIndex), line->Line_);
    return s;
  };
  std::vector<std::string> out;
  for (const auto& rp : b.GetOrig()->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) {
        std::string head = fmt::format("{}/{} {}/{} {}", str(p->SampleType.TypeStrindex),
                                       str(p->SampleType.UnitStrindex), str(p->PeriodType.TypeStrindex),
                                       str(p->PeriodType.UnitStrindex), attrs(p->AttributeIndices));
        // The profile's own data is repeated at the head of each sample line, so a profile without
        // samples leaves no trace in the result.
        for (const auto& s : p->Samples) {
          std::string line = head + " | " + attrs(s->AttributeIndices);
          const auto& link = *d.LinkTable.at(s->LinkIndex);
          line += fmt::format(" link {}/{}", link.TraceId.bytes[0], link.SpanId.bytes[0]);
          for (int32_t l : d.StackTable.at(s->StackIndex)->LocationIndices) line += " <" + loc(l) + ">";
          line += fmt::format(" {}", s->Values);
          out.push_back(line);
        }
      }
    }
  }
  return out;
}

// Every field of every record, positions as stored.
std::string Dump(const Profiles& b) {
  // The dictionary comes first and the resource entries last. DeepCopyMergesWithoutAdding cuts the
  // text at the first "resource " and depends on this order.
  const tdata::ProfilesDictionary& d = b.GetOrig()->Dictionary;
  std::string o = fmt::format("strings {}\n",
                              std::vector<std::string_view>(d.StringTable.begin(), d.StringTable.end()));
  for (const auto& f : d.FunctionTable) {
    o += fmt::format("fn {} {} {} {}\n", f->NameStrindex, f->SystemNameStrindex, f->FilenameStrindex, f->StartLine);
  }
  for (const auto& m : d.MappingTable) {
    o += fmt::format("map {} {} {} {} {}\n", m->MemoryStart, m->MemoryLimit, m->FileOffset, m->FilenameStrindex,
                     m->AttributeIndices);
  }
  for (const auto& l : d.LocationTable) {
    o += fmt::format("loc {} {} {}", l->MappingIndex, l->Address, l->AttributeIndices);
    for (const auto& line : l->Lines) o += fmt::format(" {}:{}:{}", line->FunctionIndex, line->Line_, line->Column);
    o += "\n";
  }
  for (const auto& s : d.StackTable) o += fmt::format("stack {}\n", s->LocationIndices);
  for (const auto& a : d.AttributeTable) {
    o += fmt::format("attr {} {} {}\n", a->KeyStrindex, a->UnitStrindex, a->Value.GetStringValue());
  }
  for (const auto& l : d.LinkTable) {
    o += fmt::format("link {} {}\n", tcommon::TraceID(l->TraceId.bytes).String(),
                     tcommon::SpanID(l->SpanId.bytes).String());
  }
  for (const auto& rp : b.GetOrig()->ResourceProfiles) {
    o += fmt::format("resource {}\n", rp->Resource.Attributes.size());
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) {
        o += fmt::format("profile {} {} {} {} {}\n", p->SampleType.TypeStrindex, p->SampleType.UnitStrindex,
                         p->PeriodType.TypeStrindex, p->PeriodType.UnitStrindex, p->AttributeIndices);
        for (const auto& s : p->Samples) {
          o += fmt::format("sample {} {} {} {}\n", s->StackIndex, s->LinkIndex, s->AttributeIndices, s->Values);
        }
      }
    }
  }
  return o;
}

// The order of the lengths matters: FullTablesFailWithoutChangingEitherBatch finds a table's
// length by the index of its name in kTables, which lists the tables in the same order.
std::vector<size_t> TableLens(const Profiles& b) {
  const tdata::ProfilesDictionary& d = b.GetOrig()->Dictionary;
  return {d.StringTable.size(), d.FunctionTable.size(),  d.MappingTable.size(), d.LocationTable.size(),
          d.StackTable.size(),  d.AttributeTable.size(), d.LinkTable.size()};
}

// Two resource entries; the first profile has two samples, the second one.
Builder Sample1() {
  // Every record table ends up with its zero entry plus one or two more: three functions,
  // attributes, locations and stacks, two mappings and links. The literal positions in the failure
  // cases are chosen against these lengths.
  Builder x;
  int32_t main_fn = x.Func("main", "main.c");
  int32_t work_fn = x.Func("work", "main.c", 40);
  int32_t lib = x.Map("libw.so", 0x1000);
  int32_t t1 = x.Attr("thread", "t1");
  int32_t t2 = x.Attr("thread", "t2");
  int32_t l1 = x.Loc(lib, 0x10, {main_fn});
  // Location 2 is the only one with two lines and with an attribute, so the cases that break a
  // line or change an address aim at it.
  int32_t l2 = x.Loc(lib, 0x20, {work_fn, main_fn}, {t1});
  int32_t s1 = x.Stk({l1});
  int32_t s2 = x.Stk({l2, l1});
  int32_t link = x.Lnk(1, 1);
  Profile p = x.Prof("cpu", "ns", {t1});
  Builder::Samp(p, s1, {t1}, link, 10);
  // The only user of t2, attribute 2. Changing that attribute therefore first matters when sample
  // 1 of profile 0 is resolved.
  Builder::Samp(p, s2, {t2}, 0, 20);
  Profile q = x.Prof("wall", "ns");
  Builder::Samp(q, s2, {}, 0, 5);
  return x;
}

// A destination that shares some entries with Sample1 at other positions.
Builder Sample2() {
  Builder x;
  // Entered first so that string positions differ from the start: position 1 is "ns" here but
  // "main" in Sample1. A position copied across without translation would name the wrong text.
  x.Str("ns");
  // Pushes "main" to function 2, while it is function 1 in Sample1, so a shared function also
  // needs a new position.
  int32_t other = x.Func("other", "x.c");
  int32_t main_fn = x.Func("main", "main.c");
  int32_t t1 = x.Attr("thread", "t1");
  int32_t lib = x.Map("libw.so", 0x1000);
  int32_t l = x.Loc(lib, 0x99, {other, main_fn});
  Profile p = x.Prof("alloc", "bytes", {t1});
  Builder::Samp(p, x.Stk({l}), {t1}, 0, 1);
  return x;
}

Profile Sample1Profile(const Builder& x) { return x.b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0); }
// Sample 0 has stack 1, attribute t1 and link 1; sample 1 has stack 2, attribute t2 and no link.
Sample Sample1Sample(const Builder& x, int i) { return Sample1Profile(x).Samples().At(i); }

// The parameter turns pooling on or off, so each test body runs once in either mode.
class MergeTest : public ::testing::TestWithParam<bool> {
 protected:
  // A member of the fixture, so the setting is in force before the test body builds its first
  // batch and lasts until the body has ended.
  tdata::ScopedPooling pooling_{GetParam()};
};

TEST_P(MergeTest, MergeKeepsWhatEverySampleMeans) {
  Builder src = Sample1();
  Builder dst = Sample2();
  std::vector<std::string> want = Describe(dst.b);
  // Source lines go after the destination's because MergeTo appends the moved resource entries at
  // the end. They have to be collected now, as the source has none left after the merge.
  for (auto& s : Describe(src.b)) want.push_back(s);
  const std::vector<size_t> src_lens = TableLens(src.b);
  Profiles before = NewProfiles();
  dst.b.CopyTo(before);
  // Remembers the record's address, so that the check after the merge can tell a moved record from
  // an equal copy.
  auto* moved = src.b.ResourceProfiles().At(0).GetOrig();

  Error err = src.b.MergeTo(dst.b);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Describe(dst.b), want);
  // One sample from Sample2 and three from Sample1.
  EXPECT_EQ(dst.b.SampleCount(), 4);
  EXPECT_EQ(dst.b.ResourceProfiles().At(1).GetOrig(), moved);  // moved, not copied
  EXPECT_EQ(dst.b.ResourceProfiles().At(1).Resource().Attributes().Len(), 1);

  // The source is spent: read-only, no resource entries, tables kept.
  EXPECT_TRUE(src.b.IsReadOnly());
  EXPECT_EQ(src.b.ResourceProfiles().Len(), 0);
  // The source's table entries are rewritten in place, so their contents change but the lengths do
  // not.
  EXPECT_EQ(TableLens(src.b), src_lens);
  EXPECT_FALSE(dst.b.IsReadOnly());

  // The destination's former entries stay where they were.
  ProfilesDictionary old = before.Dictionary(), now = dst.b.Dictionary();
  for (int i = 0; i < old.StringTable().Len(); ++i) EXPECT_EQ(now.StringTable().At(i), old.StringTable().At(i));
  for (int i = 0; i < old.FunctionTable().Len(); ++i)
    EXPECT_TRUE(now.FunctionTable().At(i).Equal(old.FunctionTable().At(i)));
  for (int i = 0; i < old.LocationTable().Len(); ++i)
    EXPECT_TRUE(now.LocationTable().At(i).Equal(old.LocationTable().At(i)));
  for (int i = 0; i < old.AttributeTable().Len(); ++i) {
    EXPECT_TRUE(now.AttributeTable().At(i).Equal(old.AttributeTable().At(i)));
  }
  // Shared entries were not added again: "main" and thread=t1 and the mapping.
  EXPECT_EQ(now.FunctionTable().Len(), old.FunctionTable().Len() + 1);    // work
  EXPECT_EQ(now.AttributeTable().Len(), old.AttributeTable().Len() + 1);  // thread=t2
  EXPECT_EQ(now.MappingTable().Len(), old.MappingTable().Len());
}

TEST_P(MergeTest, NewEntriesAreAppendedInTheOrderTheyAreNeeded) {
  Builder dst;
  dst.Str("a");
  Builder src;
  // Gives b position 1, a 2, unused 3 and orphan 4. In the destination "a" is already at 1, so the
  // two tables disagree about it.
  src.d.StringTable().Append("b", "a", "unused", "orphan");
  Function named = src.d.FunctionTable().AppendEmpty();
  named.SetNameStrindex(1);                                // b
  named.SetFilenameStrindex(2);                            // a
  src.d.FunctionTable().AppendEmpty().SetNameStrindex(4);  // named by no line
  int32_t loc = src.Loc(0, 0x1, {1});
  Builder::Samp(src.Prof("", ""), src.Stk({loc}), {}, 0, 1);

  // The function table is walked first for its strings: function 1 needs "b", appended at 2, then
  // "a", found at 1; function 2 needs "orphan", appended at 3. No record names "unused", so it
  // stays behind. Function 1 itself is added only when the location that has it in a line is
  // resolved.
  ASSERT_FALSE(src.b.MergeTo(dst.b));
  // Strings come with the entries that name them, in the order of the tables;
  // the orphan function's name comes too, the function itself does not.
  EXPECT_EQ(dst.d.StringTable().AsRaw(), (std::vector<std::string>{"", "a", "b", "orphan"}));
  ASSERT_EQ(dst.d.FunctionTable().Len(), 2);
  EXPECT_EQ(dst.d.FunctionTable().At(1).NameStrindex(), 2);
  EXPECT_EQ(dst.d.FunctionTable().At(1).FilenameStrindex(), 1);
  // The source's own table was rewritten to destination positions.
  EXPECT_EQ(src.d.FunctionTable().At(2).NameStrindex(), 3);
}

TEST_P(MergeTest, MergeIntoItselfChangesNothing) {
  Builder x = Sample1();
  const std::string dump = Dump(x.b);
  // Both handles share one underlying request, which MergeWithLimit detects before it resolves
  // anything. That early return also skips marking the source read-only, hence the last check.
  EXPECT_FALSE(x.b.MergeTo(x.b));
  EXPECT_EQ(Dump(x.b), dump);
  EXPECT_FALSE(x.b.IsReadOnly());
}

TEST_P(MergeTest, ReadOnlySideAbortsBeforeAnyChange) {
  for (bool src_read_only : {true, false}) {
    Builder src = Sample1();
    Builder dst = Sample2();
    (src_read_only ? src.b : dst.b).MarkReadOnly();
    const std::string src_dump = Dump(src.b), dst_dump = Dump(dst.b);
    // Both states are checked for mutability before anything is read or written, so it makes no
    // difference which side is read-only.
    EXPECT_MISUSE((void)src.b.MergeTo(dst.b), kSharedAccess);
    EXPECT_EQ(Dump(src.b), src_dump);
    EXPECT_EQ(Dump(dst.b), dst_dump);
  }
}

TEST_P(MergeTest, DeepCopyMergesWithoutAdding) {
  Builder x = Sample1();
  Profiles copy = NewProfiles();
  x.b.CopyTo(copy);
  const std::string before = Dump(x.b);
  const size_t cut = before.find("resource ");
  ASSERT_NE(cut, std::string::npos);

  // The copy is the source here and the original the destination. Each entry is found at its own
  // position, because no table of Sample1 holds two equal entries that could collapse into the
  // lower one.
  ASSERT_FALSE(copy.MergeTo(x.b));
  // No table grew, and the moved records kept every position: the batch
  // dumps as its tables followed by its resource entries twice.
  EXPECT_EQ(Dump(x.b), before + before.substr(cut));
}

TEST_P(MergeTest, EqualStacksAfterRewritingBecomeOne) {
  Builder src;
  int32_t fn = src.Func("f", "f.c");
  int32_t a = src.Loc(0, 0x10, {fn});
  int32_t b = src.Loc(0, 0x10, {fn});  // a duplicate of a
  int32_t sa = src.Stk({a});
  int32_t sb = src.Stk({b});
  int32_t unused_loc = src.Loc(0, 0x77, {});
  src.Stk({unused_loc});  // a stack no sample names
  Profile p = src.Prof("cpu", "ns");
  Builder::Samp(p, sa, {}, 0, 1);
  Builder::Samp(p, sb, {}, 0, 2);

  Builder dst;
  // Source locations 1 and 2 both become 1, so stacks {1} and {2} both translate to {1} and the
  // second finds the first. Stack 3 is never added as no sample names it, but walking the stack
  // table still resolves its location, which becomes 2. Comparing untranslated records would keep
  // two stacks.
  ASSERT_FALSE(src.b.MergeTo(dst.b));
  EXPECT_EQ(dst.d.StackTable().Len(), 2);  // the zero stack and one more
  SampleSlice samples = dst.b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples();
  EXPECT_EQ(samples.At(0).StackIndex(), 1);
  EXPECT_EQ(samples.At(1).StackIndex(), 1);
  // One location for a and b, and the location of the unnamed stack.
  ASSERT_EQ(dst.d.LocationTable().Len(), 3);
  EXPECT_EQ(dst.d.LocationTable().At(2).Address(), 0x77u);
}

TEST_P(MergeTest, DuplicateTextsAreNamedByTheirFirstPosition) {
  Builder dst;
  // Appended directly to get the same text at positions 1 and 2.
  dst.d.StringTable().Append("x", "x");
  Builder src;
  src.Func("x", "");
  Builder::Samp(src.Prof("", ""), src.Stk({src.Loc(0, 1, {1})}), {}, 0, 1);
  // Equal texts have equal hashes and are chained in table order, so the search meets position 1
  // before 2. Nothing is appended and the table keeps its three strings.
  ASSERT_FALSE(src.b.MergeTo(dst.b));
  EXPECT_EQ(dst.d.StringTable().Len(), 3);
  EXPECT_EQ(dst.d.FunctionTable().At(1).NameStrindex(), 1);
}

TEST_P(MergeTest, NonPositiveSingleReferencesAreKept) {
  Builder src;
  Profile p = src.Prof("", "");
  // For a reference that holds a single position, zero and below mean no entry: it is neither
  // checked nor translated. Lists are stricter, and a -1 in one is an error, as the case "negative
  // sample attribute" shows.
  p.SampleType().SetTypeStrindex(-2);
  Builder::Samp(p, -3, {}, -1, 1);
  Builder::Samp(p, 0, {}, 0, 2);
  Builder dst;
  dst.Str("something");
  ASSERT_FALSE(src.b.MergeTo(dst.b));
  Profile q = dst.b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0);
  EXPECT_EQ(q.SampleType().TypeStrindex(), -2);
  EXPECT_EQ(q.Samples().At(0).StackIndex(), -3);
  EXPECT_EQ(q.Samples().At(0).LinkIndex(), -1);
  EXPECT_EQ(q.Samples().At(1).StackIndex(), 0);
}

TEST_P(MergeTest, EqualAttributeValuesShareAnEntry) {
  Builder dst;
  KeyValueAndUnit neg = dst.d.AttributeTable().AppendEmpty();
  neg.SetKeyStrindex(dst.Str("w"));
  // The two zeros differ in their bits but compare equal as numbers. Sharing an entry needs the
  // hash to agree on them as well as the comparison, since only entries under the same hash are
  // ever compared.
  neg.Value().SetDouble(-0.0);
  Builder src;
  KeyValueAndUnit pos = src.d.AttributeTable().AppendEmpty();
  pos.SetKeyStrindex(src.Str("w"));
  pos.Value().SetDouble(0.0);
  Builder::Samp(src.Prof("", ""), 0, {1}, 0, 1);
  ASSERT_FALSE(src.b.MergeTo(dst.b));
  EXPECT_EQ(dst.d.AttributeTable().Len(), 2);
  EXPECT_EQ(
      dst.b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0).AttributeIndices().At(0),
      1);
}

// The prefix grows from the inside out: each level of the walk wraps the error it gets with its
// own index, from sample to profile, scope and resource entry.
const char* const kFirstSample =
    "error switching dictionary for resource profile 0: error switching dictionary for scope profile 0: "
    "error switching dictionary for profile 0: error switching dictionary for sample 0: ";
const char* const kSecondSample =
    "error switching dictionary for resource profile 0: error switching dictionary for scope profile 0: "
    "error switching dictionary for profile 0: error switching dictionary for sample 1: ";

struct FailureCase {
  std::string name;                     // for the limit cases: the table that overflows
  std::function<void(Builder&)> spoil;  // applied to the source
  std::string error;
};

// A failed merge leaves both batches exactly as they were: the source keeps
// its positions (they still agree with its own dictionary) and stays
// writable, and the destination loses what the failed merge had appended.
TEST_P(MergeTest, BadPositionsFailWithoutChangingEitherBatch) {
  // Between them the cases fail at different depths. Table errors surface before any sample is
  // looked at, because the tables are walked first: attributes, functions, mappings, locations,
  // stacks. The sample and profile cases fail after new strings and records have already been
  // appended to the destination, so they also exercise the rollback.
  const std::vector<FailureCase> cases = {
      {"stack index equal to the table length",
       [](Builder& x) { Sample1Sample(x, 1).SetStackIndex(x.d.StackTable().Len()); },
       std::string(kSecondSample) + "invalid stack index 3"},
      {"negative sample attribute", [](Builder& x) { Sample1Sample(x, 0).AttributeIndices().SetAt(0, -1); },
       std::string(kFirstSample) + "invalid attribute index -1"},
      {"sample link", [](Builder& x) { Sample1Sample(x, 0).SetLinkIndex(5); },
       std::string(kFirstSample) + "invalid link index 5"},
      {"period type unit", [](Builder& x) { Sample1Profile(x).PeriodType().SetUnitStrindex(40); },
       "error switching dictionary for resource profile 0: error switching dictionary for scope profile 0: "
       "error switching dictionary for profile 0: error switching dictionary for period type: invalid unit index 40"},
      {"second resource entry",
       [](Builder& x) {
         // This is the "wall" profile. The first resource entry has been resolved completely by
         // the time it is reached, so the failure has to undo everything that entry added.
         x.b.ResourceProfiles().At(1).ScopeProfiles().At(0).Profiles().At(0).SampleType().SetTypeStrindex(99);
       },
       "error switching dictionary for resource profile 1: error switching dictionary for scope profile 0: "
       "error switching dictionary for profile 0: error switching dictionary for sample type: invalid type index 99"},
      {"negative stack location", [](Builder& x) { x.d.StackTable().At(2).LocationIndices().SetAt(1, -1); },
       "couldn't switch stack 2: invalid location index -1"},
      {"line function", [](Builder& x) { x.d.LocationTable().At(2).Lines().At(1).SetFunctionIndex(9); },
       "couldn't switch location 2: couldn't switch dictionary for line 1: invalid function index 9"},
      {"location mapping", [](Builder& x) { x.d.LocationTable().At(1).SetMappingIndex(7); },
       "couldn't switch location 1: invalid mapping index 7"},
      {"mapping file name", [](Builder& x) { x.d.MappingTable().At(1).SetFilenameStrindex(50); },
       "couldn't switch mapping 1: invalid filename index 50"},
      {"mapping attribute", [](Builder& x) { x.d.MappingTable().At(1).AttributeIndices().Append(3); },
       "couldn't switch mapping 1: invalid attribute index 3"},
      {"function system name", [](Builder& x) { x.d.FunctionTable().At(2).SetSystemNameStrindex(50); },
       "couldn't switch function 2: invalid system name index 50"},
      {"attribute key", [](Builder& x) { x.d.AttributeTable().At(2).SetKeyStrindex(99); },
       "couldn't switch attribute 2: invalid key index 99"},
      {"attribute unit", [](Builder& x) { x.d.AttributeTable().At(1).SetUnitStrindex(99); },
       "couldn't switch attribute 1: invalid unit index 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder src = Sample1();
    Builder dst = Sample2();
    c.spoil(src);
    // Taken after the spoiling, as the bad position itself must also still be there after the
    // failed merge.
    const std::string src_dump = Dump(src.b), dst_dump = Dump(dst.b);
    Error err = src.b.MergeTo(dst.b);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Dump(src.b), src_dump);
    EXPECT_EQ(Dump(dst.b), dst_dump);
    EXPECT_FALSE(src.b.IsReadOnly());
  }
}

// Each table reports its own limit. The destination is a copy of the source,
// so only the one changed entry has to be added, and the limit refuses it.
TEST_P(MergeTest, FullTablesFailWithoutChangingEitherBatch) {
  // Fullness is checked only when an entry has to be appended. Tables already longer than the
  // limit therefore cause no error as long as their entries are found, and the table named by the
  // case is the first to refuse one.
  const std::vector<FailureCase> cases = {
      {"StringTable", [](Builder& x) { x.d.FunctionTable().At(2).SetNameStrindex(x.Str("fresh")); },
       "couldn't switch function 2: couldn't set name: too many entries in StringTable"},
      {"FunctionTable", [](Builder& x) { x.d.FunctionTable().At(2).SetStartLine(9); },
       "couldn't switch location 2: couldn't switch dictionary for line 0: couldn't set function: "
       "too many entries in FunctionTable"},
      {"MappingTable", [](Builder& x) { x.d.MappingTable().At(1).SetFileOffset(4); },
       "couldn't switch location 1: couldn't set mapping: too many entries in MappingTable"},
      {"LocationTable", [](Builder& x) { x.d.LocationTable().At(2).SetAddress(0x30); },
       "couldn't switch stack 2: couldn't set location 0: too many entries in LocationTable"},
      {"StackTable",
       [](Builder& x) {
         // The same two locations in the other order, {1, 2} instead of {2, 1}. Order is part of a
         // stack's identity, so this is a new stack although no location is new.
         x.d.StackTable().At(2).LocationIndices().FromRaw({1, 2});
       },
       std::string(kSecondSample) + "couldn't set stack: too many entries in StackTable"},
      {"AttributeTable", [](Builder& x) { x.d.AttributeTable().At(2).Value().SetStr("t9"); },
       std::string(kSecondSample) + "couldn't set attribute 0: too many entries in AttributeTable"},
      {"LinkTable", [](Builder& x) { x.d.LinkTable().At(1).SetSpanID(tcommon::SpanID({7})); },
       std::string(kFirstSample) + "couldn't set link: too many entries in LinkTable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder src = Sample1();
    Builder dst;
    src.b.CopyTo(dst.b);
    // Only the tables are wanted from the copy. With its resource entries gone, the samples
    // counted at the end are exactly the three moved ones.
    dst.b.ResourceProfiles().RemoveIf([](const ResourceProfiles&) { return true; });
    c.spoil(src);
    const std::string src_dump = Dump(src.b), dst_dump = Dump(dst.b);
    static const std::vector<std::string> kTables = {"StringTable", "FunctionTable",  "MappingTable", "LocationTable",
                                                     "StackTable",  "AttributeTable", "LinkTable"};
    // An unknown case name gives index 7, the end of the list, which the next assertion stops
    // before it is used as an index.
    const size_t table = std::find(kTables.begin(), kTables.end(), c.name) - kTables.begin();
    ASSERT_LT(table, kTables.size());
    const int64_t len = static_cast<int64_t>(TableLens(dst.b)[table]);

    // A limit at the table's length refuses the entry; without the limit the
    // same merge succeeds (adding the entry, and whatever names it anew).
    Error err = internal::MergeWithLimit(src.b, dst.b, len);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Dump(src.b), src_dump);
    EXPECT_EQ(Dump(dst.b), dst_dump);
    EXPECT_FALSE(src.b.IsReadOnly());

    // Possible with the same two batches only because the failure left the source writable and
    // both sides unchanged.
    err = src.b.MergeTo(dst.b);
    EXPECT_FALSE(err) << err.Message();
    // Exactly one entry is added to the table under test. Others may grow as well: a changed
    // function makes the location that uses it new, and that in turn the stack.
    EXPECT_EQ(static_cast<int64_t>(TableLens(dst.b)[table]), len + 1);
    EXPECT_EQ(dst.b.SampleCount(), 3);
  }
}

// Bool() supplies false and true; the lambda turns them into the readable test suffixes Plain and
// Pooled.
INSTANTIATE_TEST_SUITE_P(Pooling, MergeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pooled" : "Plain"; });

}  // namespace
}  // namespace quarnel::tprofile
