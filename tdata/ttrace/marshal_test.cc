// Batch encoders of ttrace against libprotobuf.

#include "tdata/ttrace/marshal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::ttrace {
namespace {

namespace coltrace = opentelemetry::proto::collector::trace::v1;

// Only a view: the string has to stay alive while the decoder reads from the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A batch whose resource entries hold scope entries with the given numbers of
// spans; every span gets a distinct name.
Traces Build(const std::vector<std::vector<int>>& shape) {
  Traces ld = NewTraces();
  // The counter runs over the whole batch and is not reset per scope. For {{3, 0}, {2}} the first
  // resource entry gets span0 to span2 and the second span3 and span4.
  int n = 0;
  for (const auto& scopes : shape) {
    auto rl = ld.ResourceSpans().AppendEmpty();
    // Set for each resource entry, so even one without scopes has a field to encode; its URL ends
    // in 0.
    rl.SetSchemaUrl("https://schema/" + std::to_string(scopes.size()));
    for (int records : scopes) {
      auto sl = rl.ScopeSpans().AppendEmpty();
      for (int i = 0; i < records; ++i) {
        auto span = sl.Spans().AppendEmpty();
        span.SetName("span" + std::to_string(n++));
      }
    }
  }
  return ld;
}

TEST(TracesProtoMarshaler, SizesMatchLibprotobufAndOutputLength) {
  // The shapes include an empty batch, a resource entry without scopes and scopes without spans.
  // The scope of 200 spans encodes to far more than 127 bytes, so its length prefix needs more
  // than one byte.
  const std::vector<std::vector<std::vector<int>>> shapes = {{}, {{}}, {{1}}, {{3, 0}, {2}}, {{200, 1}, {}, {0, 0, 5}}};
  ProtoMarshaler m;
  for (const auto& shape : shapes) {
    Traces ld = Build(shape);
    Result<std::vector<uint8_t>> out = m.MarshalTraces(ld);
    ASSERT_TRUE(out.ok());
    // Compared with the output here and with libprotobuf's count below, so an error shared by the
    // size and the encoder would still show.
    EXPECT_EQ(m.TracesSize(ld), static_cast<int64_t>(out->size()));

    coltrace::ExportTraceServiceRequest msg;
    ASSERT_TRUE(msg.ParseFromArray(out->data(), static_cast<int>(out->size())));
    EXPECT_EQ(static_cast<int64_t>(msg.ByteSizeLong()), m.TracesSize(ld));
    // This must stop the test on a mismatch, because the loops below index the batch by the
    // message's counts.
    ASSERT_EQ(msg.resource_spans_size(), ld.ResourceSpans().Len());
    for (int i = 0; i < msg.resource_spans_size(); ++i) {
      const auto& prl = msg.resource_spans(i);
      auto rl = ld.ResourceSpans().At(i);
      // ByteSizeLong leaves out a nested message's tag and length prefix, the same measure that
      // the size methods return.
      EXPECT_EQ(m.ResourceSpansSize(rl), static_cast<int64_t>(prl.ByteSizeLong()));
      for (int j = 0; j < prl.scope_spans_size(); ++j) {
        auto sl = rl.ScopeSpans().At(j);
        EXPECT_EQ(m.ScopeSpansSize(sl), static_cast<int64_t>(prl.scope_spans(j).ByteSizeLong()));
        for (int k = 0; k < prl.scope_spans(j).spans_size(); ++k) {
          EXPECT_EQ(m.SpanSize(sl.Spans().At(k)), static_cast<int64_t>(prl.scope_spans(j).spans(k).ByteSizeLong()));
          EXPECT_EQ(prl.scope_spans(j).spans(k).name(), sl.Spans().At(k).Name());
        }
      }
    }
  }
}

TEST(TracesProtoMarshaler, EmptyBatchAndEmptyInput) {
  ProtoMarshaler m;
  Result<std::vector<uint8_t>> out = m.MarshalTraces(NewTraces());
  ASSERT_TRUE(out.ok());
  // A protobuf message without set fields encodes to nothing, so empty output is a success here.
  // In the other direction, empty input decodes to an empty batch.
  EXPECT_TRUE(out->empty());

  Result<Traces> back = ProtoUnmarshaler().UnmarshalTraces({});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ResourceSpans().Len(), 0);
  EXPECT_FALSE(back->IsReadOnly());
}

TEST(TracesProtoMarshaler, RoundTripAndReadOnly) {
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling p(pooling);
    Traces ld = Build({{3, 0}, {2}});
    // Encoding needs no write access. The mark belongs to the batch's State and is not encoded, so
    // the decoded batch below is mutable again.
    ld.MarkReadOnly();
    Result<std::vector<uint8_t>> out = ProtoMarshaler().MarshalTraces(ld);
    ASSERT_TRUE(out.ok());
    Result<Traces> back = ProtoUnmarshaler().UnmarshalTraces(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->IsReadOnly());
    EXPECT_EQ(back->SpanCount(), 5);
    // The first resource entry uses numbers 0 to 2 and its empty scope none, so the second span of
    // the last scope carries number 4.
    EXPECT_EQ(back->ResourceSpans().At(1).ScopeSpans().At(0).Spans().At(1).Name(), "span4");
    Result<std::vector<uint8_t>> again = ProtoMarshaler().MarshalTraces(*back);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
  }
}

TEST(TracesProtoUnmarshaler, TruncatedInputFails) {
  Traces ld = Build({{2}});
  std::vector<uint8_t> out = *ProtoMarshaler().MarshalTraces(ld);
  // With a single resource entry the whole output is one length-delimited field, so a cut at any
  // of these places leaves it incomplete. With two entries, a cut exactly between them would still
  // decode.
  for (size_t cut : {out.size() - 1, out.size() / 2, size_t{1}}) {
    std::span<const uint8_t> part(out.data(), cut);
    Result<Traces> back = ProtoUnmarshaler().UnmarshalTraces(part);
    EXPECT_FALSE(back.ok()) << "cut " << cut;
  }
}

TEST(TracesProtoUnmarshaler, DeprecatedScopeListsStayDeprecated) {
  tdata::ExportTraceServiceRequest rec;
  auto rl = std::make_unique<tdata::ResourceSpans>();
  auto sl = std::make_unique<tdata::ScopeSpans>();
  sl->Spans.push_back(std::make_unique<tdata::Span>());
  sl->Spans.back()->Name = "old";
  // The scope goes into the deprecated list alone. SpanCount and the ScopeSpans view read only the
  // regular list, which is why both report 0 below.
  rl->DeprecatedScopeSpans.push_back(std::move(sl));
  rec.ResourceSpans.push_back(std::move(rl));
  std::vector<uint8_t> bytes = tdata::otlp::MarshalProto(rec);

  Result<Traces> back = ProtoUnmarshaler().UnmarshalTraces(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SpanCount(), 0);
  EXPECT_EQ(back->ResourceSpans().At(0).ScopeSpans().Len(), 0);
  // Equal bytes show that the deprecated list was kept and written back, though the counts above
  // do not reveal it.
  EXPECT_EQ(*ProtoMarshaler().MarshalTraces(*back), bytes);
}

TEST(TracesJSONMarshaler, RoundTripAndUnknownKeys) {
  Traces ld = Build({{1, 2}});
  Result<std::vector<uint8_t>> js = JSONMarshaler().MarshalTraces(ld);
  ASSERT_TRUE(js.ok());
  Result<Traces> back = JSONUnmarshaler().UnmarshalTraces(*js);
  ASSERT_TRUE(back.ok());
  // Comparing the protobuf encodings checks names, nesting and schema URL at once, without walking
  // both trees.
  EXPECT_EQ(*ProtoMarshaler().MarshalTraces(*back), *ProtoMarshaler().MarshalTraces(ld));

  // Unknown keys stand at three levels and hold a number, a nested array with an object, and null.
  // The decoder has to skip each value whole, since "scopeSpans" follows "x".
  const std::string with_unknown =
      R"({"resourceSpans":[{"x":1,"scopeSpans":[{"spans":[{"name":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  Result<Traces> u = JSONUnmarshaler().UnmarshalTraces(Bytes(with_unknown));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "a");

  // The input ends inside an open array, so it must fail and not yield an empty batch.
  Result<Traces> bad = JSONUnmarshaler().UnmarshalTraces(Bytes("{\"resourceSpans\":["));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace quarnel::ttrace
