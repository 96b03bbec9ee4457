/*
 * Drives a builder over a small three-metric table and checks the batches it emits: which points
 * merge, to what value, in what order, and what survives failed scrapes. The tests share one path:
 * a fixture makes the builder, record calls feed it, Emit returns a batch, and the slice helpers
 * look up one metric's points by name in it. The one state shared between tests is the static
 * point key, so a test that replaces it puts the default back before its first assertion. Expected
 * values are mostly chosen so that a wrong merge, a lost record or a changed order gives a
 * different number.
 */
#include "internal/metadatagen/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "component/filter/filter.h"
#include "internal/base/log.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::metadatagen {
namespace {

// Enum values count from one into this table: 1 is "idle", 2 is "user", and 0 is no entry.
constexpr std::string_view kStates[] = {"idle", "user"};
constexpr AttributeDef kCPU{"cpu"};
constexpr AttributeDef kState{"state", AttributeKind::Enum, kStates};
constexpr AttributeDef kSlot{"slot", AttributeKind::Int};
// The order matters: record calls pass attribute values by position, so the list that Attrs builds
// has to follow it.
constexpr const AttributeDef* kAttrs[] = {&kCPU, &kState, &kSlot};
constexpr MetricDef kIntSum{"test.int", "int sum", "1", true, true, ValueKind::Int, kAttrs};
constexpr MetricDef kDoubleGauge{"test.double", "double gauge", "s", false, false, ValueKind::Double, kAttrs};
// Has no attribute list, so its points never merge; tests use it where every record should stay
// visible as a point.
constexpr MetricDef kPlain{"test.plain", "no attributes", "1", false, false, ValueKind::Int, {}, "going away"};
constexpr const MetricDef* kMetrics[] = {&kIntSum, &kDoubleGauge, &kPlain};
constexpr MemberDef kMember{"quarnel/test", "https://opentelemetry.io/schemas/1.9.0", kMetrics};

// Positions in kMetrics. The config list in Make and the record calls go by the same positions, so
// a metric added or moved there has to be changed here and in Make too.
constexpr size_t kInt = 0, kDouble = 1, kPlainIdx = 2;

// The settings of the builder under test. Tests change the fields before calling Make.
// HolderConfig only borrows the strategy text and the kept list, so the fixture is declared ahead
// of the builder and outlives it.
struct Fixture {
  std::vector<std::string> kept = {"state"};
  std::string strategy = "sum";
  bool plain = true;

  // Both metrics with attributes share one strategy and one kept list; the plain metric gets
  // neither. The version given here is the scope version that later tests read back from the
  // batch.
  Builder Make() const {
    return Builder(kMember, {{true, strategy, &kept}, {true, strategy, &kept}, {plain, {}, nullptr}}, {}, Logger::Nop(),
                   "1.2.3");
  }
};

AttrValue A(std::string_view s) { return AttrValue::Str(s); }

// The result only views cpu and state. A temporary string passed inside a record call lives until
// that call's full expression ends, which is long enough; a stored result would need its texts
// kept alive.
std::vector<AttrValue> Attrs(std::string_view cpu, std::string_view state, int64_t slot = 0) {
  return {A(cpu), A(state), AttrValue::Int(slot)};
}

// Looks only into the first scope of the first resource entry, so a test with several entries has
// to check their number itself. A batch without entries, or without the named metric, gives a
// default slice with nothing behind it; call Count before indexing where that can happen.
tmetric::NumberDataPointSlice Points(const tmetric::Metrics& md, std::string_view name) {
  if (md.ResourceMetrics().Len() == 0) return {};
  tmetric::MetricSlice ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  for (int i = 0; i < ms.Len(); ++i) {
    tmetric::Metric m = ms.At(i);
    if (m.Name() != name) continue;
    // Sums and gauges keep their points in different places, so the type decides which accessor
    // may be used.
    return m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints() : m.Gauge().DataPoints();
  }
  return {};
}

int Count(const tmetric::Metrics& md, std::string_view name) {
  tmetric::NumberDataPointSlice dps = Points(md, name);
  // A default slice from Points has a null origin and is counted as zero without asking for its
  // length.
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
  // The int average is cut toward zero: 1 and 2 give 3 / 2 = 1, and -3 and 0 give -3 / 2 = -1,
  // where rounding down would give -2. The extremes of "max" lie in the middle, so keeping the
  // first or the last record would not pass.
  const Case cases[] = {
      {"sum", {1, 2}, {1, 2}, 3, 3},       {"avg", {1, 2}, {1, 2}, 1, 1.5},     {"max", {3, 5, 4}, {3, 5, 4}, 5, 5},
      {"min", {3, 5, 4}, {3, 5, 4}, 3, 3}, {"avg", {-3, 0}, {-3, 0}, -1, -1.5},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.strategy = c.strategy;
    Builder b = f.Make();
    // Runs on through both loops, so no two records share a cpu. They can merge only because cpu
    // is not in the kept list.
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
  // With all three attributes kept, a difference in slot alone is enough to keep points apart.
  f.kept = {"cpu", "state", "slot"};
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user", 1));
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user", 2));  // other slot
  b.RecordInt(kInt, 11, 1, Attrs("cpu0", "user", 1));  // other timestamp
  b.RecordInt(kInt, 10, 5, Attrs("cpu0", "user", 1));  // merges with the first
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), 3);
  // The first and the fourth record add up to 1 + 5 = 6 and stay at the first one's position; the
  // record with slot 2 therefore follows at index 1.
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 6);
  auto [slot, ok] = Points(md, "test.int").At(1).Attributes().Get("slot");
  ASSERT_TRUE(ok);
  EXPECT_EQ(slot.Int(), 2);
}

TEST(MetadataBuilder, AnEmptyAttributeListCollapsesAllPoints) {
  Fixture f;
  // The config then points at an empty list rather than being null. Nothing is left to tell the
  // records apart except the timestamps, which are equal here, so 1 and 2 become one point of 3.
  f.kept = {};
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user"));
  b.RecordInt(kInt, 10, 2, Attrs("cpu1", "idle"));
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), 1);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 3);
  EXPECT_EQ(Points(md, "test.int").At(0).Attributes().Len(), 0);
}

// Gives every point the same key, so that only the comparison of attributes and timestamps can
// separate them.
uint64_t ConstantKey(std::span<const AttrValue>, uint64_t, uint64_t) { return 42; }

TEST(MetadataBuilder, AKeyCollisionDoesNotMergeDifferentPoints) {
  Builder::SetPointKeyForTesting(ConstantKey);
  Fixture f;
  Builder b = f.Make();
  b.RecordInt(kInt, 10, 1, Attrs("cpu0", "user"));
  b.RecordInt(kInt, 10, 2, Attrs("cpu0", "idle"));
  b.RecordInt(kInt, 10, 4, Attrs("cpu1", "idle"));
  tmetric::Metrics md = b.Emit({});
  // The key function is static and outlives this builder. It is restored before the assertions
  // because a failing ASSERT leaves the test at once and would pass the constant key on to the
  // next one.
  Builder::SetPointKeyForTesting(nullptr);
  ASSERT_EQ(Count(md, "test.int"), 2);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 1);
  // Only state is kept, so both "idle" records merge to 2 + 4 = 6 despite their different cpu,
  // while "user" stays alone at 1.
  EXPECT_EQ(Points(md, "test.int").At(1).IntValue(), 6);
}

// Past the points a record compares one by one, the key index finds them:
// the same merges and order either way, colliding keys included.
TEST(MetadataBuilder, ManyPointsOfOneMetricMergeAsFewDo) {
  // A null function selects the default key, so the first pass runs the normal lookup and the
  // second one makes every key collide.
  const PointKeyFunc keys[] = {nullptr, ConstantKey};
  for (PointKeyFunc key : keys) {
    Builder::SetPointKeyForTesting(key);
    Fixture f;
    f.kept = {"cpu", "state", "slot"};
    Builder b = f.Make();
    // The second round starts after all 100 slots exist, so each repeat has to find a point
    // recorded 100 records before. Each slot then holds twice its number, for example 7 + 7 = 14
    // for slot 7.
    for (int round = 0; round < 2; ++round) {
      for (int slot = 0; slot < 100; ++slot) b.RecordInt(kInt, 10, slot, Attrs("cpu0", "user", slot));
    }
    // Has the attributes of slot 3 but another timestamp, so it becomes the 101st point and slot 3
    // stays at 6.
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

// Texts of every length up to past the short ones, each beside its
// variants with one byte changed at every position: recorded twice (from
// other copies the second time), each merges with itself only, through the key index and through colliding
// keys (where every pair of equal length is compared).
TEST(MetadataBuilder, TextsOfEveryLengthMergeOnlyWithTheirEqual) {
  // Holds 861 different texts: 41 base texts, the empty one included, and 820 variants. The base
  // uses lower-case letters only, so putting in 'Z' always makes a new text.
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len) {
    std::string base;
    for (size_t i = 0; i < len; ++i) base.push_back(static_cast<char>('a' + i % 26));
    texts.push_back(base);
    for (size_t i = 0; i < len; ++i) {
      std::string v = base;
      v[i] = 'Z';
      texts.push_back(v);
    }
  }
  const PointKeyFunc keys[] = {nullptr, ConstantKey};
  for (PointKeyFunc key : keys) {
    Builder::SetPointKeyForTesting(key);
    Fixture f;
    f.kept = {"cpu"};
    Builder b = f.Make();
    // A copy has its own memory, so the second round can match only by content, not by address.
    const std::vector<std::string> again = texts;  // the same texts elsewhere
    const std::vector<std::string>* rounds[] = {&texts, &again};
    for (const std::vector<std::string>* round : rounds) {
      for (size_t i = 0; i < round->size(); ++i) {
        // Values start at 1 rather than 0, so even the empty text at index 0 shows a lost record:
        // it must come out as 1 + 1 = 2.
        b.RecordInt(kInt, 10, static_cast<int64_t>(i) + 1, Attrs((*round)[i], "user"));
      }
    }
    tmetric::Metrics md = b.Emit({});
    Builder::SetPointKeyForTesting(nullptr);
    const char* which = key == nullptr ? "default key" : "constant key";
    // One point per text means that no variant merged with its base; the doubled values below show
    // that each second copy found its equal.
    ASSERT_EQ(Count(md, "test.int"), static_cast<int>(texts.size())) << which;
    for (size_t i = 0; i < texts.size(); ++i) {
      tmetric::NumberDataPoint dp = Points(md, "test.int").At(static_cast<int>(i));
      EXPECT_EQ(dp.IntValue(), 2 * (static_cast<int64_t>(i) + 1)) << which << " " << texts[i];
      EXPECT_EQ(dp.Attributes().Get("cpu").first.Str(), texts[i]) << which;
    }
  }
}

// Distinct points recorded first, enough for a metric's index to look up
// its records late (its slots beyond the cache).
constexpr int kFill = 9000;

// The slots start at 1,000,000, far above those the tests record themselves, so a filler never
// merges with a test point. This needs slot in the kept list; without it all fillers would
// collapse into one.
void Fill(Builder& b, uint64_t ts) {
  for (int i = 0; i < kFill; ++i) b.RecordInt(kInt, ts, 1, Attrs("fill", "user", 1'000'000 + i));
}

// Past the compared points, a record's lookup is at once or, in a large
// index, a few records of its metric later: either way points recorded
// again right after, a few records or many records later merge alike, by
// every strategy, keeping first-record order; the attribute texts of a
// waiting point are its own, not the caller's.
TEST(MetadataBuilder, IndexedPointsMergeWhateverTheDistanceToTheirEqual) {
  constexpr int kSlots = 40;
  // Each order names every slot exactly twice and differs in how far apart the two records lie: 1
  // record, 8, 9, or from 1 (slot 39) up to 79 (slot 0) in the mirrored one.
  std::vector<int> twice_in_a_row, blocks_of_eight, blocks_of_nine, mirrored;
  for (int slot = 0; slot < kSlots; ++slot) twice_in_a_row.insert(twice_in_a_row.end(), {slot, slot});
  for (int size : {8, 9}) {
    std::vector<int>& order = size == 8 ? blocks_of_eight : blocks_of_nine;
    for (int from = 0; from < kSlots; from += size) {
      for (int round = 0; round < 2; ++round) {
        // The last block is cut at kSlots: with a size of nine it starts at 36 and holds only
        // slots 36 to 39.
        for (int slot = from; slot < std::min(from + size, kSlots); ++slot) order.push_back(slot);
      }
    }
  }
  for (int slot = 0; slot < kSlots; ++slot) mirrored.push_back(slot);
  for (int slot = kSlots - 1; slot >= 0; --slot) mirrored.push_back(slot);
  // Computes the expected merge of two records independently of the builder. Int averages divide
  // as integers, so the odd sums also check the truncation.
  struct Strategy {
    std::string name;
    int64_t (*want_int)(int64_t first, int64_t second);
    double (*want_double)(double first, double second);
  };
  const Strategy strategies[] = {
      {"sum", [](int64_t a, int64_t b) { return a + b; }, [](double a, double b) { return a + b; }},
      {"avg", [](int64_t a, int64_t b) { return (a + b) / 2; }, [](double a, double b) { return (a + b) / 2; }},
      {"max", [](int64_t a, int64_t b) { return std::max(a, b); }, [](double a, double b) { return std::max(a, b); }},
      {"min", [](int64_t a, int64_t b) { return std::min(a, b); }, [](double a, double b) { return std::min(a, b); }},
  };
  const std::pair<const char*, const std::vector<int>*> orders[] = {{"twice in a row", &twice_in_a_row},
                                                                    {"blocks of eight", &blocks_of_eight},
                                                                    {"blocks of nine", &blocks_of_nine},
                                                                    {"mirrored", &mirrored}};
  // The n-th record of a slot: int 4 * slot + 3 * n - 1 (odd sums), double
  // slot + 0.5 * n, the second below the first for odd slots.
  auto int_value = [](int slot, int n) { return int64_t{4} * slot + (slot % 2 == 0 ? 3 * n - 1 : 3 * (1 - n)); };
  // Slot 2 gives 2.0 and then 2.5, slot 1 gives 1.5 and then 1.0. These values, their sums and
  // their averages are exact in binary, so the test can compare doubles for equality.
  auto double_value = [](int slot, int n) { return slot + (slot % 2 == 0 ? 0.5 * n : 0.5 * (1 - n)); };
  for (const auto& [order_name, order] : orders) {
    for (const Strategy& st : strategies) {
      // Runs every order and strategy with a small index and again with a large one, as the lookup
      // may happen at a different time in each.
      for (const int fill : {0, kFill}) {
        Fixture f;
        f.kept = {"cpu", "state", "slot"};
        f.strategy = st.name;
        Builder b = f.Make();
        if (fill != 0) {
          // Both metrics are filled, since the test records into both and expects the same number
          // of points in each.
          Fill(b, 10);
          for (int i = 0; i < kFill; ++i) b.RecordDouble(kDouble, 10, 1, Attrs("fill", "user", 1'000'000 + i));
        }
        std::vector<int> seen(kSlots, 0);
        for (int slot : *order) {
          // Tells whether this is the slot's first record (0) or its second (1), which selects the
          // value to record.
          const int n = seen[static_cast<size_t>(slot)]++;
          std::string cpu = "cpu" + std::to_string(slot % 3);
          std::string state = slot % 2 == 0 ? "user" : "idle";
          // Int and double records alternate, so the records of one metric are interleaved with
          // those of the other while lookups may still be waiting.
          b.RecordInt(kInt, 10, int_value(slot, n), Attrs(cpu, state, slot));
          b.RecordDouble(kDouble, 10, double_value(slot, n), Attrs(cpu, state, slot));
          cpu.assign("overwritten");  // the record's texts are gone
          state.assign("overwritten");
        }
        tmetric::Metrics md = b.Emit({});
        const std::string where = std::string(order_name) + ", " + st.name + ", after " + std::to_string(fill);
        ASSERT_EQ(Count(md, "test.int"), fill + kSlots) << where;
        ASSERT_EQ(Count(md, "test.double"), fill + kSlots) << where;
        // The slots in order of first appearance, which is the order the merged points must have
        // in the batch.
        std::vector<int> first_order;
        for (int slot : *order) {
          if (std::find(first_order.begin(), first_order.end(), slot) == first_order.end()) first_order.push_back(slot);
        }
        for (int i = 0; i < kSlots; ++i) {
          const int slot = first_order[static_cast<size_t>(i)];
          // The fillers were recorded first and take the indexes below fill, so the slots under
          // test start right after them.
          tmetric::NumberDataPoint ip = Points(md, "test.int").At(fill + i);
          tmetric::NumberDataPoint dp = Points(md, "test.double").At(fill + i);
          EXPECT_EQ(ip.Attributes().Get("slot").first.Int(), slot) << where;
          EXPECT_EQ(ip.Attributes().Get("cpu").first.Str(), "cpu" + std::to_string(slot % 3)) << where;
          EXPECT_EQ(dp.Attributes().Get("state").first.Str(), slot % 2 == 0 ? "user" : "idle") << where;
          // Slot 2 records 7 and then 10: sum 17, average 8, maximum 10, minimum 7. Slot 1 records
          // 7 and then 4, so there the first record is the maximum and the second the minimum.
          EXPECT_EQ(ip.IntValue(), st.want_int(int_value(slot, 0), int_value(slot, 1))) << where << " slot " << slot;
          EXPECT_EQ(dp.DoubleValue(), st.want_double(double_value(slot, 0), double_value(slot, 1)))
              << where << " slot " << slot;
        }
      }
    }
  }
}

// A scrape that fails with points still waiting for their lookup: they go
// with the scrape's other points, kept once and dropped after.
TEST(MetadataBuilder, WaitingPointsOfAFailedScrapeGoWithIt) {
  Fixture f;
  f.kept = {"cpu", "state", "slot"};
  Builder b = f.Make();
  b.BeginScrape();
  Fill(b, 1);
  // These come after the fillers, so the scrape ends with its newest records possibly not looked
  // up yet.
  for (int slot = 0; slot < 20; ++slot) b.RecordInt(kInt, 1, 1, Attrs("cpu0", "user", slot));
  b.BeginScrape();  // the first scrape failed: its points are kept
  // Same timestamp and attributes as the carried points, so each pair merges to 1 + 2 = 3 at its
  // old position behind the fillers.
  for (int slot = 0; slot < 20; ++slot) b.RecordInt(kInt, 1, 2, Attrs("cpu0", "user", slot));
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), kFill + 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Points(md, "test.int").At(kFill + i).IntValue(), 3) << i;

  // The index keeps its size: from the 17th point of a scrape on, lookups
  // wait again.
  b.BeginScrape();
  for (int slot = 0; slot < 20; ++slot) b.RecordInt(kInt, 2, 1, Attrs("cpu0", "user", slot));
  b.BeginScrape();  // failed, nothing recorded in the next one either
  // The second start in a row makes the points of timestamp 2 older than the one scrape that is
  // kept, so they are dropped, waiting ones included.
  b.BeginScrape();
  // Repeats the attributes of a dropped point. A leftover of it would show as a second point,
  // since its timestamp was 2.
  b.RecordInt(kInt, 3, 5, Attrs("cpu0", "user", 0));
  md = b.Emit({});
  ASSERT_EQ(Count(md, "test.int"), 1);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.int").At(0).Timestamp()), 3u);
  EXPECT_EQ(Points(md, "test.int").At(0).IntValue(), 5);
}

// Texts of the batch point at the tables or at the batch's own memory,
// never at the builder's: each batch keeps them after the builder and the
// batch before it are gone.
TEST(MetadataBuilder, BatchesOutliveTheirBuilderAndEachOther) {
  // Declared outside the block so that the fixture and the builder are destroyed before the batch
  // is read.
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
  // The metric's name may be borrowed from the static table, so the rename must not reach the
  // table entry.
  EXPECT_EQ(kIntSum.name, "test.int");
}

// The attribute texts of a batch are its own: the builder rewriting its
// buffers for the next batch leaves them, and writing one point's text
// changes no other point's (empty texts stay empty strings, not absent).
TEST(MetadataBuilder, AttributeTextsOfABatchStayItsOwn) {
  Fixture f;
  f.kept = {"cpu", "state", "slot"};
  Builder b = f.Make();
  constexpr int kPoints = 30;  // past the compared points: indexed
  // Adding 10 gives every name two digits, "cpu10" to "cpu39", and the "xyz" names have the same
  // length. Text written over the old buffer would therefore land exactly on the first batch's
  // names if it still pointed there.
  auto name = [](const char* prefix, int i) { return std::string(prefix) + std::to_string(10 + i); };
  for (int i = 0; i < kPoints; ++i) b.RecordInt(kInt, 10, i, Attrs(name("cpu", i), i % 3 == 0 ? "" : "user", i));
  tmetric::Metrics first = b.Emit({});
  for (int i = 0; i < kPoints; ++i) b.RecordInt(kInt, 10, i, Attrs(name("xyz", i), "idle", i));
  tmetric::Metrics second = b.Emit({});
  ASSERT_EQ(Count(first, "test.int"), kPoints);
  ASSERT_EQ(Count(second, "test.int"), kPoints);
  // Changes one point only; the loop below expects the new text at index 1 and the recorded names
  // at all others.
  Points(first, "test.int").At(1).Attributes().Get("cpu").first.SetStr("rewritten");
  for (int i = 0; i < kPoints; ++i) {
    tcommon::Map attrs = Points(first, "test.int").At(i).Attributes();
    ASSERT_EQ(attrs.Len(), 3) << i;
    EXPECT_EQ(attrs.Get("cpu").first.Str(), i == 1 ? "rewritten" : name("cpu", i)) << i;
    EXPECT_EQ(attrs.Get("state").first.Type(), tcommon::ValueType::Str) << i;
    EXPECT_EQ(attrs.Get("state").first.Str(), i % 3 == 0 ? "" : "user") << i;
    EXPECT_EQ(Points(second, "test.int").At(i).Attributes().Get("cpu").first.Str(), name("xyz", i)) << i;
  }
}

TEST(MetadataBuilder, PlainMetricsNeverMergeAndEmitClears) {
  Fixture f;
  Builder b = f.Make();
  // Set ahead of the records, because the start timestamp belongs to each point as it is recorded.
  b.SetStartTime(7);
  b.RecordInt(kPlainIdx, 10, 1);
  b.RecordInt(kPlainIdx, 10, 1);
  tmetric::Metrics md = b.Emit({});
  ASSERT_EQ(Count(md, "test.plain"), 2);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).StartTimestamp()), 7u);
  EXPECT_EQ(md.ResourceMetrics().At(0).SchemaUrl(), "https://opentelemetry.io/schemas/1.9.0");
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Scope().Version(), "1.2.3");
  // The first Emit took all points, so the second has nothing to report and returns no resource
  // entry at all, not an empty one.
  EXPECT_EQ(b.Emit({}).ResourceMetrics().Len(), 0);
}

TEST(MetadataBuilder, EnabledMetricWithoutPointsIsAbsent) {
  Fixture f;
  Builder b = f.Make();
  b.RecordInt(kPlainIdx, 10, 1);
  tmetric::Metrics md = b.Emit({});
  // All three metrics are enabled but only the plain one has a point, so the scope lists that one
  // alone.
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len(), 1);
}

TEST(MetadataBuilder, DisabledMetricRecordsNothing) {
  Fixture f;
  f.plain = false;
  Builder b = f.Make();
  EXPECT_FALSE(b.Enabled(kPlainIdx));
  // Recording into a disabled metric is allowed and ignored, so callers need not ask Enabled
  // first.
  b.RecordInt(kPlainIdx, 10, 1);
  EXPECT_EQ(b.Emit({}).ResourceMetrics().Len(), 0);
}

TEST(MetadataBuilder, AFailedScrapeIsCarriedOnceNotForever) {
  Fixture f;
  Builder b = f.Make();
  // Three scrapes fail after recording; only the last one's point is kept.
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    // Each start drops what the scrape before the last one left: at timestamp 3 the point of 1
    // goes, and the start after the loop drops the point of 2.
    b.BeginScrape();
    b.RecordInt(kPlainIdx, ts, static_cast<int64_t>(ts));
    b.RecordInt(kInt, ts, 1, Attrs("cpu0", "user"));
  }
  b.BeginScrape();
  b.RecordInt(kPlainIdx, 4, 4);
  b.RecordInt(kInt, 4, 1, Attrs("cpu0", "user"));
  // Comes after the record of timestamp 4 but joins the carried point, which keeps its place in
  // front: index 0 holds 1 + 1 = 2 and index 1 the point of timestamp 4.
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
    // Moves the scrape's points into a finished resource entry. Such entries wait for Emit and
    // fall under the same limit as loose points.
    b.EmitForResource({});
  }
  b.BeginScrape();
  tmetric::Metrics md = b.Emit({});
  // Only the entry of timestamp 3 is left. Nothing was recorded since, so Emit adds no empty entry
  // of its own.
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).Timestamp()), 3u);
}

TEST(MetadataBuilder, ResourceFiltersDropEntriesWithTheirPoints) {
  Fixture f;
  Builder b = f.Make();
  b.AddResourceFilter("host.name", false, filter::CreateFilter({{.strict = "skip", .regex = {}}}));
  // As the flags differ, a host.name of "skip" drops an entry, while a process.pid has to match
  // "1" to keep it.
  b.AddResourceFilter("process.pid", true, filter::CreateFilter({{.strict = "1", .regex = {}}}));
  tdata::Owned<tcommon::Resource> skip = tcommon::NewResource();
  skip->Attributes().PutStr("host.name", "skip");
  tdata::Owned<tcommon::Resource> other_pid = tcommon::NewResource();
  // An integer attribute is filtered too: 2 does not match "1", so the include filter drops this
  // entry.
  other_pid->Attributes().PutInt("process.pid", 2);
  tdata::Owned<tcommon::Resource> lacks = tcommon::NewResource();
  // Has no process.pid at all. The include filter drops only entries whose value fails it, so this
  // one passes.
  lacks->Attributes().PutStr("host.name", "keep");

  // Each emit call takes the points recorded since the one before, so the values 1, 2 and 3 tell
  // which resource a remaining point came with.
  b.RecordInt(kPlainIdx, 1, 1);
  const ResourceMetricsOption o1[] = {WithResource(*skip)};
  b.EmitForResource(o1);
  b.RecordInt(kPlainIdx, 1, 2);
  const ResourceMetricsOption o2[] = {WithResource(*other_pid)};
  b.EmitForResource(o2);
  b.RecordInt(kPlainIdx, 1, 3);
  // No start time was set on the builder, so the 99 checked below can come only from this
  // override.
  const ResourceMetricsOption o3[] = {WithResource(*lacks), WithStartTimeOverride(99)};
  tmetric::Metrics md = b.Emit(o3);
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  EXPECT_EQ(Points(md, "test.plain").At(0).IntValue(), 3);
  EXPECT_EQ(static_cast<uint64_t>(Points(md, "test.plain").At(0).StartTimestamp()), 99u);
}

TEST(MetadataBuilder, EnumTextsOutsideTheTableAreEmpty) {
  EXPECT_EQ(EnumText(kState, 1), "idle");
  EXPECT_EQ(EnumText(kState, 2), "user");
  // Values below one and past the last entry, here 3, give an empty text instead of reading
  // outside the table.
  EXPECT_EQ(EnumText(kState, 0), "");
  EXPECT_EQ(EnumText(kState, 3), "");
  EXPECT_EQ(EnumText(kState, -1), "");
}

}  // namespace
}  // namespace quarnel::metadatagen
