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
    EXPECT_EQ(typed->Batch().getState(), failed.getState()) << "the failed part is used as it is, not copied";
    EXPECT_EQ(typed->Sizes().ItemsSize(), 1);
    EXPECT_EQ(typed->Sizes().BytesSize(), SizeCache::kUnset);
  }
}

TEST(BatchRequestTest, MergeSplitRefusesUnknownSizersAndOtherSignals) {
  RequestPtr logs = NewLogsRequest(MakeLogs(2));
  RequestPtr traces = NewTracesRequest(MakeTraces(1));

  auto r = logs->MergeSplit(Context::Background(), 0, SizerType::Requests(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnknownSizerType()));
  EXPECT_EQ(r.error().Message(), "unknown sizer type");
  EXPECT_FALSE(logs->MergeSplit(Context::Background(), 0, SizerType(), nullptr).ok());

  r = logs->MergeSplit(Context::Background(), 0, SizerType::Items(), traces);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid input type");
  EXPECT_EQ(logs->ItemsCount(), 2);
  EXPECT_EQ(traces->ItemsCount(), 1);

  // Without another request and within the limit (or no limit) the request
  // comes back alone.
  for (int64_t max : {int64_t{0}, int64_t{2}, int64_t{100}}) {
    r = logs->MergeSplit(Context::Background(), max, SizerType::Items(), nullptr);
    ASSERT_TRUE(r.ok()) << max;
    ASSERT_EQ(r->size(), 1U);
    EXPECT_EQ(r->front(), logs);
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

    auto result = r->MergeSplit(Context::Background(), 0, type, o);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    ASSERT_EQ(result->size(), 1U);
    EXPECT_EQ(result->front(), r);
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
