/*
 * Exercises the traces batch and the views below it: counting, field defaults, read-only refusals,
 * and moves and copies of batches, spans, statuses and lists. The TEST_P cases run once with
 * pooling off and once with it on, since the results must not depend on that setting. Many cases
 * build their spans through AddScope and then read the result through the views, which share the
 * batch's tree and State.
 */
#include <gtest/gtest.h>

#include <string>

#include "tdata/internal/test_support.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::ttrace {
namespace {

using tdata::kSharedAccess;

class TracesTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fixture member, so it is set before the test body makes its first batch and outlives the
  // body's local batches; their records are made and released under one setting.
  tdata::ScopedPooling pooling_{GetParam()};

  // Appends a scope entry holding spans named by the given texts.
  static ScopeSpans AddScope(const ResourceSpans& rs, std::initializer_list<const char*> names) {
    // The returned view owns nothing: the batch that rs was taken from has to outlive it.
    ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
    for (const char* n : names) ss.Spans().AppendEmpty().SetName(n);
    return ss;
  }
};

TEST_P(TracesTest, SpanCountReadsListLengthsOnly) {
  Traces t = NewTraces();
  EXPECT_EQ(t.SpanCount(), 0);
  ResourceSpans first = t.ResourceSpans().AppendEmpty();
  AddScope(first, {"a", "b", "c"});
  AddScope(first, {});
  ScopeSpans big = AddScope(t.ResourceSpans().AppendEmpty(), {"d", "e", "f", "g"});
  Span busy = big.Spans().At(1);
  for (int i = 0; i < 5; ++i) busy.Events().AppendEmpty();
  busy.Links().AppendEmpty();
  busy.Links().AppendEmpty();
  // The scopes hold 3, 0 and 4 spans, which gives 7; the five events and two links of one span add
  // nothing.
  EXPECT_EQ(t.SpanCount(), 7);

  // Scope entries in the deprecated list are not counted, but copies keep them.
  // Heap records written into the tree directly: its teardown must visit them.
  t.GetState()->GetArena().NoteHeapBlocks();
  auto& deprecated = first.GetOrig()->DeprecatedScopeSpans;
  deprecated.emplace_back(tdata::NewScopeSpans());
  deprecated.back()->Spans.emplace_back(tdata::NewSpan());
  EXPECT_EQ(t.SpanCount(), 7);
  Traces copy = NewTraces();
  t.CopyTo(copy);
  EXPECT_EQ(copy.SpanCount(), 7);
  ASSERT_EQ(copy.ResourceSpans().At(0).GetOrig()->DeprecatedScopeSpans.size(), 1u);
  EXPECT_EQ(copy.ResourceSpans().At(0).GetOrig()->DeprecatedScopeSpans[0]->Spans.size(), 1u);
}

TEST_P(TracesTest, SpanFieldsAndDefaults) {
  Traces t = NewTraces();
  Span s = t.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  EXPECT_TRUE(s.TraceID().IsEmpty());
  EXPECT_TRUE(s.SpanID().IsEmpty());
  EXPECT_EQ(s.Kind(), SpanKindUnspecified);
  EXPECT_EQ(s.Status().Code(), StatusCodeUnset);
  EXPECT_EQ(s.Status().Message(), "");

  // Bytes that are not given are zero and follow the given ones: {0xab} prints as "ab" and 30
  // zeros, and {0, 0, 2} below as "0000020000000000".
  s.SetTraceID(tcommon::TraceID({0xab}));
  s.SetSpanID(tcommon::SpanID({1}));
  s.SetParentSpanID(tcommon::SpanID({0, 0, 2}));
  s.TraceState().FromRaw("k=v");
  // The value needs more than eight bits; cut to one byte it would read back as 1.
  s.SetFlags(0x301);
  s.SetKind(static_cast<SpanKind>(9));  // carried unchanged
  s.SetStartTimestamp(tcommon::Timestamp(10));
  s.SetEndTimestamp(tcommon::Timestamp(20));
  s.SetDroppedAttributesCount(1);
  s.SetDroppedEventsCount(2);
  s.SetDroppedLinksCount(3);
  s.Status().SetCode(StatusCodeError);
  s.Status().SetMessage("boom");
  SpanLink l = s.Links().AppendEmpty();
  l.TraceState().FromRaw("a=b");
  l.SetFlags(7);

  // A second view taken from the root shows that the setters wrote to the tree and not to
  // something held by s alone.
  Span same = t.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0);
  EXPECT_EQ(same.TraceID().String(), "ab000000000000000000000000000000");
  EXPECT_EQ(same.ParentSpanID().String(), "0000020000000000");
  EXPECT_EQ(same.TraceState().AsRaw(), "k=v");
  EXPECT_EQ(same.Flags(), 0x301u);
  EXPECT_EQ(static_cast<int32_t>(same.Kind()), 9);
  EXPECT_EQ(static_cast<uint64_t>(same.EndTimestamp()), 20u);
  EXPECT_EQ(same.DroppedLinksCount(), 3u);
  EXPECT_EQ(same.Status().Code(), StatusCodeError);
  EXPECT_EQ(same.Status().Message(), "boom");
  EXPECT_EQ(same.Links().At(0).TraceState().AsRaw(), "a=b");
  EXPECT_EQ(same.Links().At(0).Flags(), 7u);
}

TEST_P(TracesTest, ReadOnlyBatch) {
  Traces t = NewTraces();
  // Taken before the batch is marked. The view shares the batch's State, so the later mark stops
  // writes through s as well.
  Span s = AddScope(t.ResourceSpans().AppendEmpty(), {"a"}).Spans().At(0);
  t.MarkReadOnly();
  EXPECT_TRUE(t.IsReadOnly());
  EXPECT_MISUSE(s.SetName("b"), kSharedAccess);
  EXPECT_MISUSE(s.Status().SetCode(StatusCodeOk), kSharedAccess);
  EXPECT_MISUSE(s.Events().AppendEmpty(), kSharedAccess);
  EXPECT_MISUSE(s.TraceState().FromRaw("x=y"), kSharedAccess);
  EXPECT_EQ(s.Name(), "a");
  EXPECT_EQ(s.Events().Len(), 0);
  EXPECT_EQ(t.SpanCount(), 1);

  Traces out = NewTraces();
  // Copying only reads the source, so a read-only batch can be copied, and the target stays
  // mutable.
  t.CopyTo(out);
  EXPECT_EQ(out.SpanCount(), 1);
  // A move changes both sides, so one read-only side is enough to refuse it. The counts afterwards
  // show that neither batch lost its span.
  EXPECT_MISUSE(t.MoveTo(out), kSharedAccess);
  EXPECT_MISUSE(out.MoveTo(t), kSharedAccess);
  EXPECT_EQ(t.SpanCount(), 1);
  EXPECT_EQ(out.SpanCount(), 1);
}

TEST_P(TracesTest, BatchMoveTo) {
  Traces a = NewTraces(), b = NewTraces();
  AddScope(a.ResourceSpans().AppendEmpty(), {"a1", "a2"});
  AddScope(b.ResourceSpans().AppendEmpty(), {"b1"});
  // A self-move must change nothing, although a move normally releases the target's former
  // entries.
  a.MoveTo(a);
  EXPECT_EQ(a.SpanCount(), 2);
  a.MoveTo(b);
  EXPECT_EQ(a.SpanCount(), 0);
  EXPECT_EQ(a.ResourceSpans().Len(), 0);
  // Capacity 0 shows that the list's storage is gone too, not just its entries.
  EXPECT_EQ(a.GetOrig()->ResourceSpans.capacity(), 0u);
  // One entry, not two: the move replaced the entry that held "b1" and did not append to it.
  ASSERT_EQ(b.ResourceSpans().Len(), 1);
  EXPECT_EQ(b.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(1).Name(), "a2");
  // The source stays usable.
  AddScope(a.ResourceSpans().AppendEmpty(), {"again"});
  EXPECT_EQ(a.SpanCount(), 1);
}

TEST_P(TracesTest, StatusMoveAndCopy) {
  Traces t = NewTraces();
  ScopeSpans ss = AddScope(t.ResourceSpans().AppendEmpty(), {"src", "dst"});
  Span src = ss.Spans().At(0), dst = ss.Spans().At(1);
  src.Status().SetCode(StatusCodeError);
  src.Status().SetMessage("failed");
  // Both statuses sit in spans of the same tree, so this move stays within one State.
  src.Status().MoveTo(dst.Status());
  EXPECT_EQ(dst.Status().Code(), StatusCodeError);
  EXPECT_EQ(dst.Status().Message(), "failed");
  EXPECT_EQ(dst.Name(), "dst");  // only the status moved
  EXPECT_EQ(src.Status().Code(), StatusCodeUnset);
  EXPECT_EQ(src.Status().Message(), "");
  EXPECT_EQ(src.Name(), "src");
  // Copied in the other direction: this time the side that is read keeps its message, where the
  // move above reset it.
  dst.Status().CopyTo(src.Status());
  EXPECT_EQ(src.Status().Message(), "failed");
  EXPECT_EQ(dst.Status().Message(), "failed");

  // A span moved whole takes its status, events and links along.
  src.Events().AppendEmpty().SetName("ev");
  // The source stays usable as a span with default fields; the checks below read its name, events
  // and status again.
  src.MoveTo(dst);
  EXPECT_EQ(dst.Name(), "src");
  EXPECT_EQ(dst.Events().At(0).Name(), "ev");
  EXPECT_EQ(src.Name(), "");
  EXPECT_EQ(src.Events().Len(), 0);
  EXPECT_EQ(src.Status().Message(), "");
}

TEST_P(TracesTest, StandaloneEventAndLinkLists) {
  Traces t = NewTraces();
  Span s = AddScope(t.ResourceSpans().AppendEmpty(), {"s"}).Spans().At(0);
  // This list belongs to no batch, so events has to stay in scope for as long as e is used.
  auto events = NewSpanEventSlice();
  SpanEvent e = events->AppendEmpty();
  e.SetName("start");
  e.Attributes().PutStr("k", "v");
  e.SetTimestamp(tcommon::Timestamp(3));
  events->CopyTo(s.Events());
  // Changed after the copy to show that the copy is deep: the span's event must still read
  // "start".
  e.SetName("changed");
  ASSERT_EQ(s.Events().Len(), 1);
  EXPECT_EQ(s.Events().At(0).Name(), "start");
  EXPECT_EQ(s.Events().At(0).Attributes().Get("k").first.Str(), "v");

  auto links = NewSpanLinkSlice();
  links->AppendEmpty().SetSpanID(tcommon::SpanID({9}));
  // The link passes between two separate trees, leaving the standalone list empty but usable.
  links->MoveAndAppendTo(s.Links());
  EXPECT_EQ(links->Len(), 0);
  EXPECT_EQ(s.Links().At(0).SpanID().String(), "0900000000000000");

  // Copying an empty list clears the span's list.
  NewSpanEventSlice()->CopyTo(s.Events());
  EXPECT_EQ(s.Events().Len(), 0);

  auto rs = NewResourceSpans();
  AddScope(*rs, {"x", "y"});
  // The target is a newly appended, empty entry, so the spans "x" and "y" join the "s" already in
  // the batch and make 3.
  rs->MoveTo(t.ResourceSpans().AppendEmpty());
  EXPECT_EQ(t.SpanCount(), 3);
  EXPECT_EQ(rs->ScopeSpans().Len(), 0);
}

// The parameter becomes the test name's suffix, so a failure shows which pooling setting it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Pooling, TracesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(TraceEnumsTest, Strings) {
  // Numbers just outside the named range, here 6 and -1, must give an empty text and not a
  // neighbour's name. The status codes below follow the same rule with 3 and -1.
  const std::pair<int32_t, const char*> kinds[] = {{0, "Unspecified"}, {1, "Internal"}, {2, "Server"}, {3, "Client"},
                                                   {4, "Producer"},    {5, "Consumer"}, {6, ""},       {-1, ""}};
  for (auto [n, text] : kinds) EXPECT_EQ(String(static_cast<SpanKind>(n)), text) << n;
  const std::pair<int32_t, const char*> codes[] = {{0, "Unset"}, {1, "Ok"}, {2, "Error"}, {3, ""}, {-1, ""}};
  for (auto [n, text] : codes) EXPECT_EQ(String(static_cast<StatusCode>(n)), text) << n;
}

}  // namespace
}  // namespace quarnel::ttrace
