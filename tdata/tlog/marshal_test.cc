// Batch encoders of tlog against libprotobuf.

#include "tdata/tlog/marshal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::tlog {
namespace {

namespace collogs = opentelemetry::proto::collector::logs::v1;

// The span borrows the string's bytes, so a temporary string serves only within the full
// expression that makes the call.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A batch whose resource entries hold scope entries with the given numbers of
// log records; every record gets a distinct severity text.
Logs Build(const std::vector<std::vector<int>>& shape) {
  Logs ld = NewLogs();
  int n = 0;
  for (const auto& scopes : shape) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.SetSchemaUrl("https://schema/" + std::to_string(scopes.size()));
    for (int records : scopes) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      for (int i = 0; i < records; ++i) {
        auto lr = sl.LogRecords().AppendEmpty();
        // The counter runs across the whole batch: {{3, 0}, {2}} gives sev0 to sev4, with sev4 as
        // the second record of the second resource entry.
        lr.SetSeverityText("sev" + std::to_string(n++));
        lr.Body().SetStr("body");
      }
    }
  }
  return ld;
}

TEST(LogsProtoMarshaler, SizesMatchLibprotobufAndOutputLength) {
  // The outer list holds resource entries and the inner numbers are records per scope. The shapes
  // cover missing and empty levels, and 200 records make a scope message too long for a one-byte
  // length prefix.
  const std::vector<std::vector<std::vector<int>>> shapes = {{}, {{}}, {{1}}, {{3, 0}, {2}}, {{200, 1}, {}, {0, 0, 5}}};
  ProtoMarshaler m;
  for (const auto& shape : shapes) {
    Logs ld = Build(shape);
    Result<std::vector<uint8_t>> out = m.MarshalLogs(ld);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(m.LogsSize(ld), static_cast<int64_t>(out->size()));

    collogs::ExportLogsServiceRequest msg;
    ASSERT_TRUE(msg.ParseFromArray(out->data(), static_cast<int>(out->size())));
    // The size is checked twice: against the bytes produced above, and here against libprotobuf's
    // own count for the parsed message.
    EXPECT_EQ(static_cast<int64_t>(msg.ByteSizeLong()), m.LogsSize(ld));
    // Stops the test on a mismatch, since the loop takes its bound from msg but also indexes ld.
    ASSERT_EQ(msg.resource_logs_size(), ld.ResourceLogs().Len());
    for (int i = 0; i < msg.resource_logs_size(); ++i) {
      const auto& prl = msg.resource_logs(i);
      auto rl = ld.ResourceLogs().At(i);
      EXPECT_EQ(m.ResourceLogsSize(rl), static_cast<int64_t>(prl.ByteSizeLong()));
      for (int j = 0; j < prl.scope_logs_size(); ++j) {
        auto sl = rl.ScopeLogs().At(j);
        EXPECT_EQ(m.ScopeLogsSize(sl), static_cast<int64_t>(prl.scope_logs(j).ByteSizeLong()));
        for (int k = 0; k < prl.scope_logs(j).log_records_size(); ++k) {
          EXPECT_EQ(m.LogRecordSize(sl.LogRecords().At(k)),
                    static_cast<int64_t>(prl.scope_logs(j).log_records(k).ByteSizeLong()));
          EXPECT_EQ(prl.scope_logs(j).log_records(k).severity_text(), sl.LogRecords().At(k).SeverityText());
        }
      }
    }
  }
}

TEST(LogsProtoMarshaler, EmptyBatchAndEmptyInput) {
  ProtoMarshaler m;
  Result<std::vector<uint8_t>> out = m.MarshalLogs(NewLogs());
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());

  // Zero bytes are a valid protobuf message, so they decode to an empty, mutable batch and not to
  // an error.
  Result<Logs> back = ProtoUnmarshaler().UnmarshalLogs({});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ResourceLogs().Len(), 0);
  EXPECT_FALSE(back->IsReadOnly());
}

TEST(LogsProtoMarshaler, RoundTripAndReadOnly) {
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling p(pooling);
    Logs ld = Build({{3, 0}, {2}});
    // Encoding must work on a read-only batch. The mark belongs to the tree's state and is not
    // encoded, so the decoded batch is mutable again.
    ld.MarkReadOnly();
    Result<std::vector<uint8_t>> out = ProtoMarshaler().MarshalLogs(ld);
    ASSERT_TRUE(out.ok());
    Result<Logs> back = ProtoUnmarshaler().UnmarshalLogs(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->IsReadOnly());
    EXPECT_EQ(back->LogRecordCount(), 5);
    EXPECT_EQ(back->ResourceLogs().At(1).ScopeLogs().At(0).LogRecords().At(1).SeverityText(), "sev4");
    Result<std::vector<uint8_t>> again = ProtoMarshaler().MarshalLogs(*back);
    ASSERT_TRUE(again.ok());
    // Comparing the second encoding byte for byte also covers the fields that the checks above do
    // not read.
    EXPECT_EQ(*again, *out);
  }
}

TEST(LogsProtoUnmarshaler, TruncatedInputFails) {
  Logs ld = Build({{2}});
  std::vector<uint8_t> out = *ProtoMarshaler().MarshalLogs(ld);
  // The batch has a single resource entry, so each cut falls inside it: a cut of 1 leaves just its
  // tag. With several entries, a cut exactly between two of them would decode as a shorter valid
  // batch.
  for (size_t cut : {out.size() - 1, out.size() / 2, size_t{1}}) {
    std::span<const uint8_t> part(out.data(), cut);
    Result<Logs> back = ProtoUnmarshaler().UnmarshalLogs(part);
    EXPECT_FALSE(back.ok()) << "cut " << cut;
  }
}

TEST(LogsProtoUnmarshaler, DeprecatedScopeListsStayDeprecated) {
  // Plain records are filled by hand so that the log record sits in DeprecatedScopeLogs and
  // ScopeLogs stays empty.
  tdata::ExportLogsServiceRequest rec;
  auto rl = std::make_unique<tdata::ResourceLogs>();
  auto sl = std::make_unique<tdata::ScopeLogs>();
  sl->LogRecords.push_back(std::make_unique<tdata::LogRecord>());
  sl->LogRecords.back()->SeverityText = "old";
  rl->DeprecatedScopeLogs.push_back(std::move(sl));
  rec.ResourceLogs.push_back(std::move(rl));
  std::vector<uint8_t> bytes = tdata::otlp::MarshalProto(rec);

  Result<Logs> back = ProtoUnmarshaler().UnmarshalLogs(bytes);
  ASSERT_TRUE(back.ok());
  // LogRecordCount walks ScopeLogs only, so the record in the deprecated list is not counted.
  EXPECT_EQ(back->LogRecordCount(), 0);
  EXPECT_EQ(back->ResourceLogs().At(0).ScopeLogs().Len(), 0);
  // Equal bytes show that the deprecated list was kept in its place, neither dropped nor moved
  // into ScopeLogs.
  EXPECT_EQ(*ProtoMarshaler().MarshalLogs(*back), bytes);
}

TEST(LogsJSONMarshaler, RoundTripAndUnknownKeys) {
  Logs ld = Build({{1, 2}});
  Result<std::vector<uint8_t>> js = JSONMarshaler().MarshalLogs(ld);
  ASSERT_TRUE(js.ok());
  Result<Logs> back = JSONUnmarshaler().UnmarshalLogs(*js);
  ASSERT_TRUE(back.ok());
  // Both batches are compared through their protobuf encoding, which covers the content without a
  // field-by-field check.
  EXPECT_EQ(*ProtoMarshaler().MarshalLogs(*back), *ProtoMarshaler().MarshalLogs(ld));

  // Unknown keys stand at the root, in a resource entry and in a log record. Their values are
  // null, a number and an array holding an object, so skipping must consume whole nested values to
  // reach what follows.
  const std::string with_unknown =
      R"({"resourceLogs":[{"x":1,"scopeLogs":[{"logRecords":[{"severityText":"a","y":[1,{"z":2}]}]}]}],"w":null})";
  Result<Logs> u = JSONUnmarshaler().UnmarshalLogs(Bytes(with_unknown));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityText(), "a");

  // The array and the object are never closed, so decoding must fail and not return a partial
  // batch.
  Result<Logs> bad = JSONUnmarshaler().UnmarshalLogs(Bytes("{\"resourceLogs\":["));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace quarnel::tlog
