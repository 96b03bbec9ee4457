/*
 * Checks which fields make two metric identities equal and which bytes their hashes are built
 * from. Each test fills one or more Batch objects, takes identities with Ident or OfStream, and
 * compares them or recomputes the hash by hand. Equality and hash are tested apart, because
 * unequal identities may share a hash.
 */
#include "internal/exp/metrics/identity/identity.h"

#include <gtest/gtest.h>

#include "tdata/tmetric/metrics.h"

namespace quarnel::identity {
namespace {

// One resource entry, one scope entry and the metrics the tests add.
struct Batch {
  // The three members are initialized in declaration order, each from the one before it, so they
  // must not be reordered.
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();

  tmetric::Metric Add(std::string_view name, std::string_view unit) const {
    tmetric::Metric m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    m.SetUnit(unit);
    return m;
  }
  // Reads the batch as it is at the time of the call, so fields set afterwards do not reach an
  // identity already taken.
  Metric Ident(const tmetric::Metric& m) const { return OfResourceMetric(rm.Resource(), sm.Scope(), m); }
};

TEST(IdentityTest, AttributeOrderDoesNotMatter) {
  Batch a, b;
  a.rm.Resource().Attributes().PutStr("k1", "v1");
  a.rm.Resource().Attributes().PutInt("k2", 2);
  b.rm.Resource().Attributes().PutInt("k2", 2);
  b.rm.Resource().Attributes().PutStr("k1", "v1");
  auto ma = a.Add("m", "1");
  ma.SetEmptyGauge();
  auto mb = b.Add("m", "1");
  mb.SetEmptyGauge();
  auto pa = ma.Gauge().DataPoints().AppendEmpty();
  pa.Attributes().PutStr("x", "1");
  pa.Attributes().PutStr("y", "2");
  auto pb = mb.Gauge().DataPoints().AppendEmpty();
  pb.Attributes().PutStr("y", "2");
  pb.Attributes().PutStr("x", "1");
  EXPECT_EQ(OfStream(a.Ident(ma), pa), OfStream(b.Ident(mb), pb));
  // With the keys unchanged, one different value is enough to make another stream.
  pb.Attributes().PutStr("x", "other");
  EXPECT_NE(OfStream(a.Ident(ma), pa), OfStream(b.Ident(mb), pb));
}

TEST(IdentityTest, IgnoredFields) {
  Batch a, b;
  // Only batch a gets schema URLs, and the descriptions differ too; the metrics must still compare
  // equal.
  a.sm.SetSchemaUrl("https://a");
  a.rm.SetSchemaUrl("https://r");
  a.sm.Scope().SetName("s");
  b.sm.Scope().SetName("s");
  auto ma = a.Add("m", "By");
  ma.SetDescription("one");
  ma.SetEmptyGauge();
  auto mb = b.Add("m", "By");
  mb.SetDescription("two");
  mb.SetEmptyGauge();
  EXPECT_EQ(a.Ident(ma), b.Ident(mb));
  // The version belongs to the scope, so scope and metric now differ while the resource level
  // stays equal.
  b.sm.Scope().SetVersion("v2");
  EXPECT_NE(a.Ident(ma), b.Ident(mb));
  EXPECT_NE(a.Ident(ma).Scope(), b.Ident(mb).Scope());
  EXPECT_EQ(a.Ident(ma).Resource(), b.Ident(mb).Resource());
}

TEST(IdentityTest, KindFlagsAndTemporality) {
  // One kind of metric: fill sets it up, and the last two fields are what OfMetric must derive
  // from it.
  struct Case {
    const char* name;
    void (*fill)(const tmetric::Metric&);
    bool monotonic;
    tmetric::AggregationTemporality temporality;
  };
  const Case cases[] = {
      {"delta monotonic sum",
       [](const tmetric::Metric& m) {
         auto s = m.SetEmptySum();
         s.SetIsMonotonic(true);
         s.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       true, tmetric::AggregationTemporalityDelta},
      {"cumulative sum",
       [](const tmetric::Metric& m) {
         auto s = m.SetEmptySum();
         s.SetIsMonotonic(true);
         s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
       },
       true, tmetric::AggregationTemporalityCumulative},
      {"non-monotonic sum",
       [](const tmetric::Metric& m) {
         m.SetEmptySum().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       false, tmetric::AggregationTemporalityDelta},
      {"histogram",
       [](const tmetric::Metric& m) {
         m.SetEmptyHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       true, tmetric::AggregationTemporalityDelta},
      {"exponential histogram",
       [](const tmetric::Metric& m) {
         m.SetEmptyExponentialHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
       },
       true, tmetric::AggregationTemporalityCumulative},
      {"gauge", [](const tmetric::Metric& m) { m.SetEmptyGauge(); }, false, tmetric::AggregationTemporalityUnspecified},
      {"summary", [](const tmetric::Metric& m) { m.SetEmptySummary(); }, false,
       tmetric::AggregationTemporalityUnspecified},
      {"empty", [](const tmetric::Metric&) {}, false, tmetric::AggregationTemporalityUnspecified},
  };
  Batch b;
  // All cases share one batch, name and unit, so any difference between the collected identities
  // comes from type, monotonic flag or temporality. Gauge, summary and empty differ by type alone.
  std::vector<Metric> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = b.Add("m", "1");
    c.fill(m);
    Metric id = b.Ident(m);
    EXPECT_EQ(id.Type(), m.Type());
    EXPECT_EQ(id.Monotonic(), c.monotonic);
    EXPECT_EQ(id.Temporality(), c.temporality);
    for (const Metric& other : seen) EXPECT_NE(id, other);
    seen.push_back(id);
  }
}

TEST(IdentityTest, HashAndStringFollowTheBytes) {
  Batch b;
  // Both metrics write the bytes "abc" after the same scope, followed by the same tail, so their
  // hashes agree although the name and unit fields differ.
  auto m1 = b.Add("ab", "c");
  m1.SetEmptyGauge();
  auto m2 = b.Add("a", "bc");
  m2.SetEmptyGauge();
  Metric i1 = b.Ident(m1), i2 = b.Ident(m2);
  EXPECT_NE(i1, i2);
  EXPECT_EQ(i1.Hash().Sum64(), i2.Hash().Sum64());
  EXPECT_EQ(i1.String(), i2.String());

  // The published FNV-1a of the bytes: 16 zero bytes for the empty resource map.
  uint64_t want = 14695981039346656037ull;
  // XOR with a zero byte changes nothing, so each of the 16 steps is only a multiplication by the
  // FNV prime.
  for (int i = 0; i < 16; ++i) want = (want ^ 0) * 1099511628211ull;
  EXPECT_EQ(OfResource(b.rm.Resource()).Hash().Sum64(), want);
  // The text needs at most 26 bytes: 9 for the prefix, 16 hex digits and the terminating null.
  char buf[32];
  snprintf(buf, sizeof buf, "resource/%llx", static_cast<unsigned long long>(want));
  EXPECT_EQ(OfResource(b.rm.Resource()).String(), buf);

  // A scope continues the resource's bytes: name, version, then 16 bytes.
  b.sm.Scope().SetName("n");
  b.sm.Scope().SetVersion("v");
  uint64_t s = want;
  // The cast keeps a byte of 0x80 or more from being sign-extended before the XOR.
  for (char c : std::string_view("nv")) s = (s ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  for (int i = 0; i < 16; ++i) s = (s ^ 0) * 1099511628211ull;
  EXPECT_EQ(OfScope(OfResource(b.rm.Resource()), b.sm.Scope()).Hash().Sum64(), s);

  // The empty attribute map hashes alike at every level.
  EXPECT_EQ(xtdata::xhash::MapHash(b.rm.Resource().Attributes()), xtdata::xhash::MapHash(b.sm.Scope().Attributes()));
}

TEST(IdentityTest, StringHasNoLeadingZeros) {
  // The text is the prefix and printf's %llx of the hash: no padding.
  Batch b;
  auto m = b.Add("m", "");
  m.SetEmptyGauge();
  Stream st = OfStream(b.Ident(m), m.Gauge().DataPoints().AppendEmpty());
  std::string text = st.String();
  // rfind with start 0 can match only at the beginning, which makes it a prefix test.
  ASSERT_EQ(text.rfind("stream/", 0), 0u);
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(st.Hash().Sum64()));
  // 7 is the length of "stream/"; the rest must be the bare hex digits.
  EXPECT_EQ(text.substr(7), buf);
}

}  // namespace
}  // namespace quarnel::identity
