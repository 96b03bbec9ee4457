#include "exporter/exporterhelper/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter/exporterhelper/batchrequest.h"

namespace quarnel::exporterhelper {
namespace {

// A logs batch with one resource and one scope entry holding n records.
tlog::Logs MakeLogs(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("record " + std::to_string(i));
  return logs;
}

ttrace::Traces MakeTraces(int n) {
  ttrace::Traces traces = ttrace::NewTraces();
  auto spans = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < n; ++i) spans.AppendEmpty().SetName("span");
  return traces;
}

void AddRecord(const tlog::Logs& logs) {
  logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().AppendEmpty().Body().SetStr("late");
}

TEST(BatchRequestTest, LogsSizesAreComputedOnceAndThenServedFromTheCache) {
  tlog::Logs logs = MakeLogs(2);
  RequestPtr req = NewLogsRequest(logs);
  const int64_t bytes = tlog::ProtoMarshaler().LogsSize(logs);
  EXPECT_EQ(req->ItemsCount(), 2);
  EXPECT_EQ(req->BytesSize(), bytes);

  // The request shares the caller's batch; a change made behind its back is
  // not seen, because both sizes were cached.
  AddRecord(logs);
  EXPECT_EQ(req->ItemsCount(), 2);
  EXPECT_EQ(req->BytesSize(), bytes);
  EXPECT_EQ(NewLogsRequest(logs)->ItemsCount(), 3);
}

TEST(BatchRequestTest, ProfilesSizesAreComputedOnEveryCall) {
  tprofile::Profiles profiles = tprofile::NewProfiles();
  RequestPtr req = NewProfilesRequest(profiles);
  EXPECT_EQ(req->ItemsCount(), 0);
  const int64_t before = req->BytesSize();
  EXPECT_EQ(before, tprofile::ProtoMarshaler().ProfilesSize(profiles));
  profiles.ResourceProfiles().AppendEmpty().SetSchemaUrl("https://example.com/schema");
  EXPECT_GT(req->BytesSize(), before);
  EXPECT_EQ(req->BytesSize(), tprofile::ProtoMarshaler().ProfilesSize(profiles));
}

TEST(BatchRequestTest, OnErrorNarrowsToTheFailedPartOfItsOwnSignal) {
  tlog::Logs failed = MakeLogs(1);
  Error partial = consumererror::NewLogs(Error::New("two records refused"), failed);
  Error other_signal = consumererror::NewTraces(Error::New("span refused"), MakeTraces(4));
  Error plain = Error::New("connection refused");

  struct Case {
    std::string name;
    Error err;
    bool narrowed;
  };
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
    RequestPtr req = NewLogsRequest(MakeLogs(3));
    RequestPtr next = req->OnError(c.err);
    if (!c.narrowed) {
      EXPECT_EQ(next, req);
      continue;
    }
    ASSERT_NE(next, req);
    EXPECT_EQ(next->ItemsCount(), 1);
    EXPECT_EQ(req->ItemsCount(), 3) << "the original request is not changed";
    auto* typed = dynamic_cast<LogsRequest*>(next.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Batch().GetState(), failed.GetState()) << "the failed part is used as it is, not copied";
    EXPECT_EQ(typed->Sizes().ItemsSize(), 1);
    EXPECT_EQ(typed->Sizes().BytesSize(), SizeCache::kUnset);
  }
}

TEST(BatchRequestTest, MergeSplitRefusesUnknownSizersAndOtherSignals) {
  RequestPtr logs = NewLogsRequest(MakeLogs(2));
  RequestPtr traces = NewTracesRequest(MakeTraces(1));

  MergeSplitResult r = logs->MergeSplit(Context::Background(), 0, SizerType::Requests(), nullptr);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_TRUE(Is(r.err, ErrUnknownSizerType()));
  EXPECT_EQ(r.err.Message(), "unknown sizer type");
  EXPECT_TRUE(logs->MergeSplit(Context::Background(), 0, SizerType(), nullptr).err);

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

// Bodies of every record in tree order.
std::vector<std::string> Bodies(const tlog::Logs& logs) {
  std::vector<std::string> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto lrs = sls.At(j).LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) out.push_back(std::string(lrs.At(k).Body().Str()));
    }
  }
  return out;
}

tlog::Logs MakeNamedLogs(const std::string& resource, const std::vector<std::string>& bodies) {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", resource);
  auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
  for (const std::string& b : bodies) records.AppendEmpty().Body().SetStr(b);
  return logs;
}

TEST(BatchRequestTest, MergeMovesEveryEntryOfTheOtherRequestAndKeepsTheSizeCurrent) {
  for (const SizerType& type : {SizerType::Items(), SizerType::Bytes()}) {
    SCOPED_TRACE(type.String());
    tlog::Logs into = MakeNamedLogs("a", {"a1", "a2"});
    tlog::Logs from = MakeNamedLogs("b", {"b1", "b2", "b3"});
    auto r = std::make_shared<LogsRequest>(into);
    auto o = std::make_shared<LogsRequest>(from);
    const int64_t a_bytes = r->BytesSize();
    const int64_t b_bytes = o->BytesSize();

    MergeSplitResult result = r->MergeSplit(Context::Background(), 0, type, o);
    EXPECT_FALSE(result.err) << result.err.Message();
    ASSERT_EQ(result.requests.size(), 1U);
    EXPECT_EQ(result.requests.front(), r);
    EXPECT_EQ(Bodies(into), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));
    EXPECT_EQ(into.ResourceLogs().Len(), 2) << "equal or not, resource entries are not combined";
    EXPECT_EQ(from.ResourceLogs().Len(), 0);

    // The merged size is the sum, kept in the call's unit; the other unit is
    // forgotten and measured afresh.
    if (type.IsItems()) {
      EXPECT_EQ(r->Sizes().ItemsSize(), 5);
      EXPECT_EQ(r->Sizes().BytesSize(), SizeCache::kUnset);
      EXPECT_EQ(o->Sizes().ItemsSize(), 0);
    } else {
      EXPECT_EQ(r->Sizes().BytesSize(), a_bytes + b_bytes);
      EXPECT_EQ(r->Sizes().ItemsSize(), SizeCache::kUnset);
      EXPECT_EQ(o->Sizes().BytesSize(), 0);
    }
    EXPECT_EQ(r->ItemsCount(), 5);
    EXPECT_EQ(r->BytesSize(), tlog::ProtoMarshaler().LogsSize(into));
    EXPECT_EQ(o->ItemsCount(), 0);
  }
}

TEST(BatchRequestTest, MergeIntoAReadOnlyBatchAborts) {
  tlog::Logs into = MakeLogs(1);
  into.MarkReadOnly();
  RequestPtr r = NewLogsRequest(into);
  RequestPtr o = NewLogsRequest(MakeLogs(2));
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
  for (const auto& [name, bodies] : entries)
    MakeNamedLogs(name, bodies).ResourceLogs().MoveAndAppendTo(logs.ResourceLogs());
  return logs;
}

// "resource:body" for every record, in tree order.
std::vector<std::string> Placed(const RequestPtr& req) {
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
    if (i != 7) want.push_back("A:" + bodies[i]);
  }
  EXPECT_EQ(all, want) << "every other record arrives once, in order";
}

TEST(SplitTest, SpansTooLargeForAnyPieceAreReported) {
  ttrace::Traces traces = ttrace::NewTraces();
  auto spans = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  spans.AppendEmpty().SetName(std::string(1000, 'n'));
  spans.AppendEmpty().SetName("small");
  spans.AppendEmpty().SetName("small");
  RequestPtr r = NewTracesRequest(traces);
  MergeSplitResult out = r->MergeSplit(Context::Background(), 200, SizerType::Bytes(), nullptr);
  EXPECT_EQ(out.err.Message(), "single span exceeds the max size limit, dropping items: 1");
  int64_t kept = 0;
  for (const RequestPtr& piece : out.requests) kept += piece->ItemsCount();
  EXPECT_EQ(kept, 2);
}

TEST(ReferenceCounterTest, RefAndUnrefReachTheBatchOfTheirOwnSignalOnly) {
  tlog::Logs logs = MakeLogs(1);
  RequestPtr req = NewLogsRequest(logs);
  const ReferenceCounter& counter = LogsReferenceCounter();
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
  for (const ReferenceCounter* c : {&LogsReferenceCounter(), &MetricsReferenceCounter(), &ProfilesReferenceCounter()}) {
    EXPECT_THROW(c->Ref(*traces), MisuseError);
    EXPECT_THROW(c->Unref(*traces), MisuseError);
  }
  TracesReferenceCounter().Ref(*traces);
  TracesReferenceCounter().Unref(*traces);
  EXPECT_EQ(traces->ItemsCount(), 1);
}

}  // namespace
}  // namespace quarnel::exporterhelper
