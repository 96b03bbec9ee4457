/*
 * Exercises requests of the four signals through their public interface: cached sizes, narrowing
 * after a partial failure, merging, splitting and reference counts. Small builders make batches
 * with known contents, and readers such as Placed and Points flatten the resulting pieces back
 * into strings, so that order, loss and duplication show in one comparison. Batch values are
 * handles on shared state, so a test can keep the handle it gave to a request and watch the
 * request's work through it. Several tests therefore measure or copy what they need before a merge
 * or split empties the batch. Limits and counts are chosen so that cuts fall inside entries as
 * well as between them.
 */
#include "exporter/exporterhelper/request.h"
#include "exporter/exporterhelper/logs_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exporter/exporterhelper/batchrequest.h"

namespace quarnel::exporterhelper {
namespace {

// A logs batch with one resource and one scope entry holding n records
// ("record 0", "record 1", ...).
tlog::Logs NumberedLogs(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("record " + std::to_string(i));
  return logs;
}

// The spans are all alike because the callers look at their number and not at their contents.
ttrace::Traces MakeTraces(int n) {
  ttrace::Traces traces = ttrace::NewTraces();
  auto spans = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < n; ++i) spans.AppendEmpty().SetName("span");
  return traces;
}

// Takes a const handle yet changes the batch, since constness covers the handle and not the shared
// state. The batch must already have a resource entry with a scope entry, as NumberedLogs builds
// even for zero records.
void AddRecord(const tlog::Logs& logs) {
  logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().AppendEmpty().Body().SetStr("late");
}

TEST(BatchRequestTest, LogsSizesAreComputedOnceAndThenServedFromTheCache) {
  tlog::Logs logs = NumberedLogs(2);
  RequestPtr req = NewLogsRequest(logs);
  const int64_t bytes = tlog::ProtoMarshaler().LogsSize(logs);
  // These first two calls measure the batch and fill the cache. Without them the calls after
  // AddRecord would be the first ones and would count the late record.
  EXPECT_EQ(req->ItemsCount(), 2);
  EXPECT_EQ(req->BytesSize(), bytes);

  // The request shares the caller's batch; a change made behind its back is
  // not seen, because both sizes were cached.
  AddRecord(logs);
  EXPECT_EQ(req->ItemsCount(), 2);
  EXPECT_EQ(req->BytesSize(), bytes);
  // A second request on the same batch starts with a cache of its own and finds 3 records, which
  // shows that the late record did reach the shared batch.
  EXPECT_EQ(NewLogsRequest(logs)->ItemsCount(), 3);
}

TEST(BatchRequestTest, ProfilesSizesAreComputedOnEveryCall) {
  tprofile::Profiles profiles = tprofile::NewProfiles();
  RequestPtr req = NewProfilesRequest(profiles);
  EXPECT_EQ(req->ItemsCount(), 0);
  const int64_t before = req->BytesSize();
  EXPECT_EQ(before, tprofile::ProtoMarshaler().ProfilesSize(profiles));
  // Adds bytes without adding a sample. A size cached by the earlier BytesSize call would still
  // equal before, so growth here means the batch was measured again.
  profiles.ResourceProfiles().AppendEmpty().SetSchemaUrl("https://example.com/schema");
  EXPECT_GT(req->BytesSize(), before);
  EXPECT_EQ(req->BytesSize(), tprofile::ProtoMarshaler().ProfilesSize(profiles));
}

TEST(BatchRequestTest, OnErrorNarrowsToTheFailedPartOfItsOwnSignal) {
  tlog::Logs failed = NumberedLogs(1);
  // The attached batch of one record decides the outcome, not the error's text: the narrowed
  // request is expected to count 1 item where the original counts 3.
  Error partial = consumererror::NewLogs(Error::New("two records refused"), failed);
  Error other_signal = consumererror::NewTraces(Error::New("span refused"), MakeTraces(4));
  Error plain = Error::New("connection refused");

  struct Case {
    std::string name;
    Error err;
    bool narrowed;
  };
  // The join case puts the traces error first, so the search has to pass over a partial failure of
  // another signal and go on into the wrapped logs error behind it.
  const Case cases[] = {
      {"partial logs failure", partial, true},
      {"wrapped", Errorf("export failed: {}", partial), true},
      {"behind another signal in a join", Join({other_signal, Errorf("second: {}", partial)}), true},
      {"only another signal", other_signal, false},
      {"plain error", plain, false},
      {"no error", Error{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPtr req = NewLogsRequest(NumberedLogs(3));
    RequestPtr next = req->OnError(c.err);
    if (!c.narrowed) {
      // Compares pointers: with nothing to narrow to, the very same request comes back and would
      // be sent again whole.
      EXPECT_EQ(next, req);
      continue;
    }
    ASSERT_NE(next, req);
    EXPECT_EQ(next->ItemsCount(), 1);
    EXPECT_EQ(req->ItemsCount(), 3) << "the original request is not changed";
    // The result is a plain Request pointer; the cast proves that narrowing kept the signal and
    // gives access to the batch and the size cache.
    auto* typed = dynamic_cast<LogsRequest*>(next.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Batch().GetState(), failed.GetState()) << "the failed part is used as it is, not copied";
    // Sizes() reads the cache without measuring. The item count is there at the latest since the
    // ItemsCount call above, while the byte size stays unset because nothing has asked for it yet.
    EXPECT_EQ(typed->Sizes().ItemsSize(), 1);
    EXPECT_EQ(typed->Sizes().BytesSize(), SizeCache::kUnset);
  }
}

TEST(BatchRequestTest, MergeSplitRefusesUnknownSizersAndOtherSignals) {
  RequestPtr logs = NewLogsRequest(NumberedLogs(2));
  RequestPtr traces = NewTracesRequest(MakeTraces(1));

  // Counting in requests is a sizer type of its own, but a single request can't be cut by it. The
  // type is refused even though there is nothing to merge and no limit to cut to; a
  // default-constructed SizerType fares the same.
  MergeSplitResult r = logs->MergeSplit(Context::Background(), 0, SizerType::Requests(), nullptr);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_TRUE(Is(r.err, ErrUnknownSizerType()));
  EXPECT_EQ(r.err.Message(), "unknown sizer type");
  EXPECT_TRUE(logs->MergeSplit(Context::Background(), 0, SizerType(), nullptr).err);

  // The unit is valid here, so the refusal comes from the signal of the other request. The
  // unchanged counts of 2 and 1 show that it happens before any entry is moved.
  r = logs->MergeSplit(Context::Background(), 0, SizerType::Items(), traces);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(r.err.Message(), "invalid input type");
  EXPECT_EQ(logs->ItemsCount(), 2);
  EXPECT_EQ(traces->ItemsCount(), 1);

  // Without another request and within the limit (or no limit) the request
  // comes back alone.
  for (int64_t max : {int64_t{0}, int64_t{2}, int64_t{100}}) {
    r = logs->MergeSplit(Context::Background(), max, SizerType::Items(), nullptr);
    EXPECT_FALSE(r.err) << max;
    ASSERT_EQ(r.requests.size(), 1U);
    EXPECT_EQ(r.requests.front(), logs);
  }
}

// The resource name goes into the attribute that Placed reads back, so a record can be traced to
// its resource entry after a merge or a split.
tlog::Logs MakeNamedLogs(const std::string& resource, const std::vector<std::string>& bodies) {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", resource);
  auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
  for (const std::string& b : bodies) records.AppendEmpty().Body().SetStr(b);
  return logs;
}

TEST(BatchRequestTest, MergeMovesEveryEntryOfTheOtherRequestAndKeepsTheSizeCurrent) {
  // The other unit: measured in both requests before the merge (its sum is
  // kept), in one of them only, or in neither (forgotten, measured afresh).
  enum class Other { kBoth, kOne, kNeither };
  for (const SizerType& type : {SizerType::Items(), SizerType::Bytes()}) {
    for (const Other other : {Other::kBoth, Other::kOne, Other::kNeither}) {
      SCOPED_TRACE(type.String() + " other unit " + std::to_string(static_cast<int>(other)));
      tlog::Logs into = MakeNamedLogs("a", {"a1", "a2"});
      tlog::Logs from = MakeNamedLogs("b", {"b1", "b2", "b3"});
      // Both sizes are taken before the merge, because it moves the entries out of from and would
      // leave nothing there to measure.
      const int64_t a_bytes = tlog::ProtoMarshaler().LogsSize(into);
      const int64_t b_bytes = tlog::ProtoMarshaler().LogsSize(from);
      auto r = std::make_shared<LogsRequest>(into);
      auto o = std::make_shared<LogsRequest>(from);
      const bool bytes = type.IsBytes();
      // The merge's own unit is measured by the merge; the other as chosen.
      if (other != Other::kNeither) (void)(bytes ? r->ItemsCount() : r->BytesSize());
      // With kOne just r has been measured in the other unit. One known and one unknown size give
      // no sum, so the merged request has to forget the one it had.
      if (other == Other::kBoth) (void)(bytes ? o->ItemsCount() : o->BytesSize());

      MergeSplitResult result = r->MergeSplit(Context::Background(), 0, type, o);
      EXPECT_FALSE(result.err) << result.err.Message();
      ASSERT_EQ(result.requests.size(), 1U);
      EXPECT_EQ(result.requests.front(), r);
      EXPECT_EQ(Bodies(into), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));
      EXPECT_EQ(into.ResourceLogs().Len(), 2) << "equal or not, resource entries are not combined";
      EXPECT_EQ(from.ResourceLogs().Len(), 0);

      // The merged size is the sum, kept in the call's unit.
      EXPECT_EQ(bytes ? r->Sizes().BytesSize() : r->Sizes().ItemsSize(), bytes ? a_bytes + b_bytes : 5);
      // The emptied request has its size set to 0 rather than unset, so a later question about it
      // is answered from the cache.
      EXPECT_EQ(bytes ? o->Sizes().BytesSize() : o->Sizes().ItemsSize(), 0);
      // Read straight from the cache, and before the ItemsCount and BytesSize calls below: those
      // measure and store a missing size, which would hide whether the merge had kept or forgotten
      // it.
      const int64_t kept = bytes ? r->Sizes().ItemsSize() : r->Sizes().BytesSize();
      if (other == Other::kBoth) {
        EXPECT_EQ(kept, bytes ? 5 : a_bytes + b_bytes);
      } else {
        // Keeping r's old value would be wrong: in a merge by bytes it would still say 2 items for
        // a batch that now holds 5.
        EXPECT_EQ(kept, SizeCache::kUnset);
      }
      EXPECT_EQ(r->ItemsCount(), 5);
      EXPECT_EQ(r->BytesSize(), tlog::ProtoMarshaler().LogsSize(into));
      // The sizes add up exactly because resource entries are a repeated field of the top-level
      // message: an entry's encoding does not depend on its neighbours, and the message has no
      // length prefix of its own.
      EXPECT_EQ(r->BytesSize(), a_bytes + b_bytes);
      EXPECT_EQ(o->ItemsCount(), 0);
    }
  }
}

TEST(BatchRequestTest, MergeIntoAReadOnlyBatchAborts) {
  tlog::Logs into = NumberedLogs(1);
  // The mark is set on the shared state, so the request made from this handle sees it too. The
  // merge must append to this batch, and that write is what raises the MisuseError.
  into.MarkReadOnly();
  RequestPtr r = NewLogsRequest(into);
  RequestPtr o = NewLogsRequest(NumberedLogs(2));
  try {
    (void)r->MergeSplit(Context::Background(), 0, SizerType::Items(), o);
    ADD_FAILURE() << "merging into a read-only batch must abort";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "invalid access to shared data");
  }
}

// One resource entry per name, each with one scope entry holding its bodies.
tlog::Logs MakeTree(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  tlog::Logs logs = tlog::NewLogs();
  // Builds each entry as a batch of its own and moves it over, which keeps the order given and
  // leaves two entries with the same name separate.
  for (const auto& [name, bodies] : entries)
    MakeNamedLogs(name, bodies).ResourceLogs().MoveAndAppendTo(logs.ResourceLogs());
  return logs;
}

// "resource:body" for every record, in tree order.
std::vector<std::string> Placed(const RequestPtr& req) {
  // Casting to a reference throws std::bad_cast for a request of another signal, so a wrong piece
  // fails the test instead of being misread.
  const tlog::Logs& logs = dynamic_cast<const LogsRequest&>(*req).Batch();
  std::vector<std::string> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto rl = logs.ResourceLogs().At(i);
    std::string name(rl.Resource().Attributes().Get("service.name").first.Str());
    auto sls = rl.ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto lrs = sls.At(j).LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) out.push_back(name + ":" + std::string(lrs.At(k).Body().Str()));
    }
  }
  return out;
}

TEST(SplitTest, ItemsAreCutInTreeOrderWithWrappersInBothHalves) {
  // 2 + 3 + 4 = 9 records with a limit of 4 give pieces of 4, 4 and 1. The first cut falls inside
  // B after b2 and the second inside C after c3, so B and C each appear in two pieces under a
  // copied resource.
  tlog::Logs logs = MakeTree({{"A", {"a1", "a2"}}, {"B", {"b1", "b2", "b3"}}, {"C", {"c1", "c2", "c3", "c4"}}});
  RequestPtr r = NewLogsRequest(logs);
  MergeSplitResult out = r->MergeSplit(Context::Background(), 4, SizerType::Items(), nullptr);
  EXPECT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.requests.size(), 3U);
  EXPECT_EQ(Placed(out.requests[0]), (std::vector<std::string>{"A:a1", "A:a2", "B:b1", "B:b2"}));
  EXPECT_EQ(Placed(out.requests[1]), (std::vector<std::string>{"B:b3", "C:c1", "C:c2", "C:c3"}));
  EXPECT_EQ(Placed(out.requests[2]), (std::vector<std::string>{"C:c4"}));
  EXPECT_EQ(out.requests[2], r) << "the request itself is the last piece";
  EXPECT_EQ(r->ItemsCount(), 1);

  // A request exactly at the limit comes back alone and untouched.
  RequestPtr exact = NewLogsRequest(MakeTree({{"A", {"a1", "a2"}}, {"B", {"b1"}}}));
  out = exact->MergeSplit(Context::Background(), 3, SizerType::Items(), nullptr);
  ASSERT_EQ(out.requests.size(), 1U);
  EXPECT_EQ(out.requests[0], exact);
  EXPECT_EQ(Placed(exact), (std::vector<std::string>{"A:a1", "A:a2", "B:b1"}));

  // Merged first, then cut.
  RequestPtr into = NewLogsRequest(MakeTree({{"A", {"a1", "a2"}}}));
  RequestPtr from = NewLogsRequest(MakeTree({{"B", {"b1", "b2", "b3"}}}));
  // 2 + 3 = 5 records with a limit of 2 give 2, 2 and 1. The first cut falls exactly between A and
  // B, so B's wrapper must not show up early in the first piece as a record of A.
  out = into->MergeSplit(Context::Background(), 2, SizerType::Items(), from);
  EXPECT_FALSE(out.err);
  ASSERT_EQ(out.requests.size(), 3U);
  EXPECT_EQ(Placed(out.requests[0]), (std::vector<std::string>{"A:a1", "A:a2"}));
  EXPECT_EQ(Placed(out.requests[1]), (std::vector<std::string>{"B:b1", "B:b2"}));
  EXPECT_EQ(Placed(out.requests[2]), (std::vector<std::string>{"B:b3"}));
}

TEST(SplitTest, BytesPiecesStayWithinTheLimitAndOversizedRecordsAreDroppedAndCounted) {
  const std::string huge(2000, 'x');
  std::vector<std::string> bodies;
  // Body 7 alone takes 2000 bytes and fits in no piece of 300, whatever surrounds it. It sits
  // between short records, so the split has to drop it and carry on with those behind it.
  for (int i = 0; i < 40; ++i) bodies.push_back(i == 7 ? huge : "record body " + std::to_string(i));
  RequestPtr r = NewLogsRequest(MakeTree({{"A", bodies}}));
  constexpr int64_t kMax = 300;
  MergeSplitResult out = r->MergeSplit(Context::Background(), kMax, SizerType::Bytes(), nullptr);
  EXPECT_EQ(out.err.Message(), "single log record exceeds the max size limit, dropping items: 1");
  ASSERT_GT(out.requests.size(), 1U);
  std::vector<std::string> all;
  for (const RequestPtr& piece : out.requests) {
    const auto& batch = dynamic_cast<const LogsRequest&>(*piece).Batch();
    EXPECT_LE(tlog::ProtoMarshaler().LogsSize(batch), kMax);
    EXPECT_EQ(piece->BytesSize(), tlog::ProtoMarshaler().LogsSize(batch)) << "cached size matches the encoding";
    for (const std::string& p : Placed(piece)) all.push_back(p);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    // The prefix is the same for all records because a piece carries a copy of the resource they
    // came from.
    if (i != 7) want.push_back("A:" + bodies[i]);
  }
  EXPECT_EQ(all, want) << "every other record arrives once, in order";
}

TEST(SplitTest, SpansTooLargeForAnyPieceAreReported) {
  ttrace::Traces traces = ttrace::NewTraces();
  auto spans = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  // The oversized span comes first, when no piece has been cut yet; the split still has to get
  // past it and deliver the two small ones.
  spans.AppendEmpty().SetName(std::string(1000, 'n'));
  spans.AppendEmpty().SetName("small");
  spans.AppendEmpty().SetName("small");
  RequestPtr r = NewTracesRequest(traces);
  MergeSplitResult out = r->MergeSplit(Context::Background(), 200, SizerType::Bytes(), nullptr);
  EXPECT_EQ(out.err.Message(), "single span exceeds the max size limit, dropping items: 1");
  int64_t kept = 0;
  // Adds up the spans over all pieces, as the test does not fix how many pieces there are.
  for (const RequestPtr& piece : out.requests) kept += piece->ItemsCount();
  EXPECT_EQ(kept, 2);
}

// "name:value" of every number data point in tree order.
std::vector<std::string> Points(const tmetric::Metrics& md) {
  std::vector<std::string> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto sms = md.ResourceMetrics().At(i).ScopeMetrics();
    for (int j = 0; j < sms.Len(); ++j) {
      auto ms = sms.At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        auto m = ms.At(k);
        // Whatever is not a sum is read as a gauge, so this suits just the two kinds of metric
        // that MakeMetrics builds.
        auto dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints() : m.Gauge().DataPoints();
        for (int p = 0; p < dps.Len(); ++p) {
          out.push_back(std::string(m.Name()) + ":" + std::to_string(dps.At(p).IntValue()));
        }
      }
    }
  }
  return out;
}

// One resource and scope entry; a gauge "g" with points 1..gauge_points and
// a cumulative monotonic sum "s" with points 1..sum_points.
tmetric::Metrics MakeMetrics(int gauge_points, int sum_points) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "svc");
  auto ms = rm.ScopeMetrics().AppendEmpty().Metrics();
  auto g = ms.AppendEmpty();
  g.SetName("g");
  // Unit, description and metadata serve as markers: the split test checks that the piece cut off
  // the gauge still has them. With zero points both metrics still exist as empty wrappers.
  g.SetUnit("1");
  g.SetDescription("a gauge");
  g.Metadata().PutStr("k", "v");
  auto gauge = g.SetEmptyGauge();
  for (int i = 1; i <= gauge_points; ++i) gauge.DataPoints().AppendEmpty().SetIntValue(i);
  auto s = ms.AppendEmpty();
  s.SetName("s");
  auto sum = s.SetEmptySum();
  sum.SetIsMonotonic(true);
  sum.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
  for (int i = 1; i <= sum_points; ++i) sum.DataPoints().AppendEmpty().SetIntValue(i);
  return md;
}

const tmetric::Metrics& MetricsOf(const RequestPtr& r) { return dynamic_cast<const MetricsRequest&>(*r).Batch(); }

TEST(SplitTest, MetricsAreCutByDataPointsWithTheMetricInBothHalves) {
  // 5 + 4 = 9 points with a limit of 3 give three pieces of 3. The first cut splits the gauge
  // after g:3, and the second piece fills up with s:1, so the next cut splits the sum.
  RequestPtr r = NewMetricsRequest(MakeMetrics(5, 4));
  MergeSplitResult out = r->MergeSplit(Context::Background(), 3, SizerType::Items(), nullptr);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.requests.size(), 3U);
  EXPECT_EQ(out.requests.back(), r);
  EXPECT_EQ(Points(MetricsOf(out.requests[0])), (std::vector<std::string>{"g:1", "g:2", "g:3"}));
  EXPECT_EQ(Points(MetricsOf(out.requests[1])), (std::vector<std::string>{"g:4", "g:5", "s:1"}));
  EXPECT_EQ(Points(MetricsOf(out.requests[2])), (std::vector<std::string>{"s:2", "s:3", "s:4"}));
  EXPECT_EQ(r->ItemsCount(), 3);

  // The cut gauge keeps its wrapper in both halves; the cut sum its
  // temporality and monotonic flag; the resource is copied into each piece.
  auto g = MetricsOf(out.requests[0]).ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(g.Name(), "g");
  EXPECT_EQ(g.Unit(), "1");
  EXPECT_EQ(g.Description(), "a gauge");
  EXPECT_EQ(g.Metadata().Len(), 1);
  for (int piece : {1, 2}) {
    auto rm = MetricsOf(out.requests[piece]).ResourceMetrics().At(0);
    EXPECT_EQ(rm.Resource().Attributes().Len(), 1);
    auto ms = rm.ScopeMetrics().At(0).Metrics();
    // In both pieces the sum is the last metric, whether or not the rest of the gauge stands
    // before it.
    auto s = ms.At(ms.Len() - 1).Sum();
    EXPECT_TRUE(s.IsMonotonic()) << piece;
    EXPECT_EQ(s.AggregationTemporality(), tmetric::AggregationTemporalityCumulative) << piece;
  }
}

TEST(SplitTest, MetricsRemainderIsReturnedEvenWithoutDataPoints) {
  // Two metrics without points count as 0 items, which is within the limit of 1, so the request
  // itself comes back. The profiles split below differs: it leaves an emptied request out.
  tmetric::Metrics md = MakeMetrics(0, 0);
  RequestPtr r = NewMetricsRequest(md);
  MergeSplitResult out = r->MergeSplit(Context::Background(), 1, SizerType::Items(), nullptr);
  ASSERT_FALSE(out.err);
  ASSERT_EQ(out.requests.size(), 1U);
  EXPECT_EQ(out.requests[0], r);
}

TEST(SplitTest, MetricsBytesPiecesCarryEveryPointOnceAndAnOversizedPointEndsTheSplit) {
  tmetric::Metrics md = MakeMetrics(40, 40);
  RequestPtr r = NewMetricsRequest(md);
  // Copied out before the split, since md shares its batch with the request and loses the points
  // that are cut off.
  const std::vector<std::string> all = Points(md);
  constexpr int64_t kMax = 300;
  MergeSplitResult out = r->MergeSplit(Context::Background(), kMax, SizerType::Bytes(), nullptr);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_GT(out.requests.size(), 2U);
  std::vector<std::string> seen;
  for (const auto& piece : out.requests) {
    // A cut metric's length prefix and copied fields may add a few bytes.
    EXPECT_LE(tmetric::ProtoMarshaler().MetricsSize(MetricsOf(piece)), kMax + 8);
    for (auto& p : Points(MetricsOf(piece))) seen.push_back(p);
  }
  EXPECT_EQ(seen, all);

  // A point larger than any piece: what was cut before it comes back with
  // the error, the remainder does not.
  tmetric::Metrics big = MakeMetrics(3, 0);
  auto dps = big.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints();
  // Pads the second of three points, so there is one point before it to be cut off and one behind
  // it.
  dps.At(1).Attributes().PutStr("pad", std::string(500, 'x'));
  r = NewMetricsRequest(big);
  // The limit is the encoded size of a batch with one gauge point plus 10 bytes: enough for the
  // first point, far too little for the second with its 500-byte attribute.
  const int64_t first_point_piece = tmetric::ProtoMarshaler().MetricsSize(MakeMetrics(1, 0)) + 10;
  out = r->MergeSplit(Context::Background(), first_point_piece, SizerType::Bytes(), nullptr);
  // The count of 2 covers the padded point and g:3 behind it, although g:3 is small. Logs, spans
  // and profiles behave differently: there an oversized record is dropped alone and those behind
  // it are still delivered.
  EXPECT_EQ(out.err.Message(), "one datapoint size is greater than max size, dropping items: 2");
  ASSERT_EQ(out.requests.size(), 1U);
  EXPECT_NE(out.requests[0], r);
  EXPECT_EQ(Points(MetricsOf(out.requests[0])), std::vector<std::string>{"g:1"});
}

// One resource and scope entry; one profile per entry of samples (its
// sample count), all typed by the dictionary strings "cpu" and "ns".
tprofile::Profiles MakeProfiles(const std::vector<int>& samples) {
  tprofile::Profiles pd = tprofile::NewProfiles();
  // Profiles refer to these strings by position, so the order of the appends fixes the indexes
  // used below: "cpu" is 1 and "ns" is 2.
  auto strings = pd.Dictionary().StringTable();
  strings.Append("");
  strings.Append("cpu");
  strings.Append("ns");
  auto profiles = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
  for (int n : samples) {
    auto p = profiles.AppendEmpty();
    p.SampleType().SetTypeStrindex(1);
    p.SampleType().SetUnitStrindex(2);
    for (int k = 0; k < n; ++k) p.Samples().AppendEmpty().Values().Append(k);
  }
  return pd;
}

const tprofile::Profiles& ProfilesOf(const RequestPtr& r) { return dynamic_cast<const ProfilesRequest&>(*r).Batch(); }

TEST(SplitTest, ProfilesMergeSharesDictionaryEntriesAndPiecesCarryTheDictionary) {
  RequestPtr r = NewProfilesRequest(MakeProfiles({1, 2}));
  tprofile::Profiles other = MakeProfiles({3});
  RequestPtr o = NewProfilesRequest(other);
  MergeSplitResult out = r->MergeSplit(Context::Background(), 0, SizerType::Items(), o);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.requests.size(), 1U);
  EXPECT_EQ(r->ItemsCount(), 6);
  // Both dictionaries held the same three strings. Appending without comparing would give 6 and
  // would need the moved profile's indexes shifted.
  EXPECT_EQ(ProfilesOf(r).Dictionary().StringTable().Len(), 3);  // shared strings stored once
  EXPECT_EQ(other.ResourceProfiles().Len(), 0);
  // The merge leaves the other batch emptied and also read-only, so the caller's handle can't be
  // used to fill it again.
  EXPECT_TRUE(other.IsReadOnly());

  // A request without samples is neither type-tested nor merged.
  RequestPtr empty_logs = NewLogsRequest(tlog::NewLogs());
  out = r->MergeSplit(Context::Background(), 0, SizerType::Items(), empty_logs);
  EXPECT_FALSE(out.err);
  out = r->MergeSplit(Context::Background(), 0, SizerType::Items(), NewLogsRequest(NumberedLogs(1)));
  EXPECT_EQ(out.err.Message(), "invalid input type");

  // "items" sizes in samples, the walk charges one per profile: limit 2
  // gives pieces of at most two profiles, each with the whole dictionary,
  // and the emptied request is left out without an error.
  out = r->MergeSplit(Context::Background(), 2, SizerType::Items(), nullptr);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.requests.size(), 2U);
  // The profiles hold 1, 2 and 3 samples. The first piece takes two profiles with 1 + 2 samples,
  // the second takes the last with 3, so a piece may count more samples than the limit of 2.
  EXPECT_EQ(out.requests[0]->ItemsCount(), 3);
  EXPECT_EQ(out.requests[1]->ItemsCount(), 3);
  EXPECT_EQ(r->ItemsCount(), 0);
  for (const auto& piece : out.requests) {
    EXPECT_EQ(ProfilesOf(piece).Dictionary().StringTable().Len(), 3);
    EXPECT_EQ(ProfilesOf(piece).Dictionary().StringTable().At(1), "cpu");
  }
}

TEST(SplitTest, ProfilesBytesSplitDropsProfilesTooLargeForAnyPiece) {
  tprofile::Profiles pd = MakeProfiles({1, 1, 200, 1});
  RequestPtr r = NewProfilesRequest(pd);
  // Derived from a real one-profile batch because a piece also carries the whole dictionary and
  // its wrappers. The 40 spare bytes let a one-sample profile fit, but not the one with 200
  // samples.
  const int64_t one = tprofile::ProtoMarshaler().ProfilesSize(MakeProfiles({1}));
  MergeSplitResult out = r->MergeSplit(Context::Background(), one + 40, SizerType::Bytes(), nullptr);
  // The loss is counted in samples, not profiles: one profile is dropped and 200 is reported. The
  // other three have one sample each, which gives the 3 expected below.
  EXPECT_EQ(out.err.Message(), "single profile exceeds the max size limit, dropping items: 200");
  int64_t samples = 0;
  for (const auto& piece : out.requests) {
    samples += piece->ItemsCount();
    EXPECT_EQ(ProfilesOf(piece).Dictionary().StringTable().Len(), 3);
  }
  EXPECT_EQ(samples, 3);
}

TEST(ReferenceCounterTest, RefAndUnrefReachTheBatchOfTheirOwnSignalOnly) {
  tlog::Logs logs = NumberedLogs(1);
  RequestPtr req = NewLogsRequest(logs);
  const ReferenceCounter& counter = LogsReferenceCounter();
  // The batch starts with one reference: Ref makes it 2, and the two Unrefs bring it to 0. The
  // third Unref then has nothing to drop and must raise the error.
  counter.Ref(*req);
  counter.Unref(*req);
  counter.Unref(*req);  // drops the batch's own first reference
  try {
    counter.Unref(*req);
    ADD_FAILURE() << "unref below zero must abort";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "Cannot unref freed data");
  }

  RequestPtr traces = NewTracesRequest(MakeTraces(1));
  // The traces counter is left out of the list, as it is the one that matches. A counter for
  // another signal must refuse the request on both calls instead of touching its batch.
  for (const ReferenceCounter* c : {&LogsReferenceCounter(), &MetricsReferenceCounter(), &ProfilesReferenceCounter()}) {
    EXPECT_THROW(c->Ref(*traces), MisuseError);
    EXPECT_THROW(c->Unref(*traces), MisuseError);
  }
  // After the refused calls the matching counter still works, and a balanced pair leaves the batch
  // usable.
  TracesReferenceCounter().Ref(*traces);
  TracesReferenceCounter().Unref(*traces);
  EXPECT_EQ(traces->ItemsCount(), 1);
}

// A request let go of its batch after encoding keeps its sizes, holds an
// empty batch, and drops the references the queues took once: the queue's
// own drop later leaves the batch alone, and the batch's creator still holds
// the one reference it started with.
TEST(BatchRequestTest, ReleasedBatchKeepsSizesAndBalancesReferences) {
  for (const bool proto_size_given : {true, false}) {
    SCOPED_TRACE(proto_size_given ? "encoded size given" : "size measured");
    tlog::Logs logs = NumberedLogs(3);
    const int64_t bytes = tlog::ProtoMarshaler().LogsSize(logs);
    RequestPtr req = NewLogsRequest(logs);
    auto& typed = static_cast<LogsRequest&>(*req);
    const ReferenceCounter& counter = LogsReferenceCounter();
    counter.Ref(*req);
    // The count is now 3: the creator's reference and one per queue. ReleaseBatch has to give back
    // exactly the two taken through the counter, leaving 1.
    counter.Ref(*req);  // two queues (a fan-out)
    // No size has been asked for yet, so the cache is empty. The item count, and the byte size
    // when none is given, must be taken before the batch is let go, or they would be lost with it.
    typed.ReleaseBatch(proto_size_given ? std::optional<int64_t>(bytes) : std::nullopt);
    EXPECT_TRUE(typed.Released());
    EXPECT_EQ(typed.Batch().LogRecordCount(), 0);
    // Answered from the cache: the batch the request now holds is empty, as the line above shows,
    // yet it still reports the 3 records it was made with.
    EXPECT_EQ(req->ItemsCount(), 3);
    EXPECT_EQ(req->BytesSize(), bytes);
    typed.ReleaseBatch(std::nullopt);  // a second release changes nothing
    EXPECT_EQ(req->ItemsCount(), 3);
    // These are the queues' own drops, arriving after the release. If they reached the batch, the
    // first would take the creator's reference and the second would fail as an unref of freed
    // data.
    counter.Unref(*req);
    counter.Unref(*req);
    EXPECT_EQ(logs.LogRecordCount(), 3) << "the caller's view is untouched";
    // Unref returns true when it drops the last reference. A reference left over from the queues
    // would make it false, and one dropped too often would make it throw.
    EXPECT_TRUE(logs.GetState()->Unref()) << "only the creator's reference is left";
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
