// Tree memory of decoded batches: texts that point into the received body,
// moves between trees, and in-place rewriting.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::tlog {
namespace {

const std::string kLong(100, 'x');  // longer than any inline string buffer

// A decoded batch of one record, from a body that is freed at once.
Logs Decode(bool json = false) {
  Logs ld = NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc-" + kLong);
  auto lr = rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  lr.SetSeverityText("sev-" + kLong);
  lr.Body().SetStr("body-" + kLong);
  lr.Attributes().PutStr("attr.key-" + kLong, "attr-" + kLong);
  if (json) {
    auto body = std::make_unique<std::vector<uint8_t>>(*JSONMarshaler().MarshalLogs(ld));
    auto out = JSONUnmarshaler().UnmarshalLogs(*body);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return *out;
  }
  auto body = std::make_unique<std::vector<uint8_t>>(*ProtoMarshaler().MarshalLogs(ld));
  auto out = ProtoUnmarshaler().UnmarshalLogs(*body);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return *out;
}

// The same batch with the texts the cases below read rewritten on the heap,
// as code that writes records without the tree's arena does; it marks the
// tree.
Logs DecodeOnTheHeap() {
  Logs ld = Decode();
  ld.GetState()->GetArena().NoteHeapBlocks();
  tdata::ResourceLogs& rl = *ld.GetOrig()->ResourceLogs[0];
  rl.Resource.Attributes[0].Value.Value.emplace<tdata::AnyValue::kStringValue>() = "svc-" + kLong;
  tdata::LogRecord& lr = *rl.ScopeLogs[0]->LogRecords[0];
  lr.SeverityText = "sev-" + kLong;
  lr.Body.Value.emplace<tdata::AnyValue::kStringValue>() = "body-" + kLong;
  lr.Attributes[0].Key = "attr.key-" + kLong;
  lr.Attributes[0].Value.Value.emplace<tdata::AnyValue::kStringValue>() = "attr-" + kLong;
  return ld;
}

// Texts handed from one tree to another stay readable once the source tree
// and the body it was decoded from are gone (ASan reports any dangling one).
// Heap values moved in from a marked tree mark the destination, whose
// teardown then frees them (ASan reports a leak otherwise); a copy writes
// into the destination's arena and leaves it unmarked. Both decoders write
// into the tree's arena: their trees carry no mark.
TEST(TreeMemoryTest, MovedTextsOutliveTheirSourceTree) {
  struct Case {
    const char* name;
    // Moves or copies from the decoded source into dest; returns what to read.
    std::function<std::string(const Logs& src, const Logs& dest)> run;
    std::string want;
    bool moves = true;
  };
  auto first = [](const Logs& l) { return l.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0); };
  const std::vector<Case> cases = {
      {"batch MoveTo",
       [&](const Logs& s, const Logs& d) {
         s.MoveTo(d);
         return std::string(first(d).SeverityText());
       },
       "sev-" + kLong},
      {"resource list MoveAndAppendTo",
       [&](const Logs& s, const Logs& d) {
         s.ResourceLogs().MoveAndAppendTo(d.ResourceLogs());
         return std::string(d.ResourceLogs().At(0).Resource().Attributes().Get("service.name").first.Str());
       },
       "svc-" + kLong},
      {"record MoveTo",
       [&](const Logs& s, const Logs& d) {
         auto lr = d.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
         first(s).MoveTo(lr);
         return std::string(lr.Body().Str());
       },
       "body-" + kLong},
      {"map MoveTo",
       [&](const Logs& s, const Logs& d) {
         auto lr = d.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
         first(s).Attributes().MoveTo(lr.Attributes());
         return std::string(lr.Attributes().Get("attr.key-" + kLong).first.Str());
       },
       "attr-" + kLong},
      {"value MoveTo",
       [&](const Logs& s, const Logs& d) {
         auto lr = d.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
         first(s).Body().MoveTo(lr.Body());
         return std::string(lr.Body().Str());
       },
       "body-" + kLong},
      {"batch CopyTo",
       [&](const Logs& s, const Logs& d) {
         s.CopyTo(d);
         return std::string(first(d).Attributes().Get("attr.key-" + kLong).first.Str());
       },
       "attr-" + kLong, false},
  };
  enum Source { kProto, kJSON, kOnTheHeap };
  for (Source from : {kProto, kJSON, kOnTheHeap}) {
    for (bool pooling : {false, true}) {
      tdata::ScopedPooling scoped(pooling);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (pooling ? " (pooling)" : "") +
                     (from == kJSON        ? " from JSON"
                      : from == kOnTheHeap ? " from the heap"
                                           : ""));
        const bool heap = from == kOnTheHeap;
        Logs dest = NewLogs();
        std::string got;
        {
          Logs src = heap ? DecodeOnTheHeap() : Decode(from == kJSON);
          EXPECT_EQ(src.GetState()->GetArena().MayHoldHeapBlocks(), heap);
          got = c.run(src, dest);
        }  // the source tree goes, with the body copy it held
        EXPECT_EQ(dest.GetState()->GetArena().MayHoldHeapBlocks(), heap && c.moves);
        // Later allocations must not land on the memory the texts point into.
        for (int i = 0; i < 64; ++i) (void)Decode();
        EXPECT_EQ(got, c.want);
        std::vector<uint8_t> again = *ProtoMarshaler().MarshalLogs(dest);
        auto back = ProtoUnmarshaler().UnmarshalLogs(again);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*ProtoMarshaler().MarshalLogs(*back), again);
        EXPECT_NE(std::string(again.begin(), again.end()).find(c.want), std::string::npos);
      }
    }
  }
}

// A long-lived batch whose attributes are rewritten many times (set, change
// kind, remove, add again) keeps reusing the memory it gave back: what it
// reserves depends on what it holds, not on the number of changes.
TEST(TreeMemoryTest, RewritingAttributesDoesNotGrowWithoutBound) {
  Logs ld = Decode();
  auto lr = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  auto attrs = lr.Attributes();
  auto& arena = ld.GetState()->GetArena();
  size_t reserved_after_warmup = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string v = std::to_string(i) + kLong.substr(0, static_cast<size_t>(i % 90));
    attrs.PutStr("attr.key-" + kLong, v);
    attrs.PutInt("attr.key-" + kLong, i);
    attrs.PutStr("other.key-" + kLong, v + v);
    attrs.Remove("other.key-" + kLong);
    lr.SetSeverityText(v);
    lr.Body().SetStr(v + kLong);
    lr.Body().SetInt(i);
    attrs.RemoveIf([](std::string_view k, tcommon::Value) { return k.starts_with("gone"); });
    attrs.PutStr("gone-" + std::to_string(i % 3), v);
    if (i == 100) reserved_after_warmup = arena.BytesReserved();
  }
  EXPECT_GT(reserved_after_warmup, 0u);
  // 20000 rounds of ~700 bytes each would reserve ~14 MB without reuse.
  EXPECT_LE(arena.BytesReserved(), 64u * 1024) << "warm-up reserved " << reserved_after_warmup;
  EXPECT_EQ(attrs.Get("attr.key-" + kLong).first.Int(), 19999);
}

// A batch of `records` log records shaped like an SDK's: typed attributes,
// a nested map holding an array, a map body.
std::vector<uint8_t> RichBody(int records) {
  Logs ld = NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("scope");
  for (int i = 0; i < records; ++i) {
    auto lr = sl.LogRecords().AppendEmpty();
    lr.SetSeverityText("INFO");
    auto body = lr.Body().SetEmptyMap();
    body.PutStr("message", "request " + std::to_string(i));
    body.PutEmptySlice("tags").AppendEmpty().SetStr("t" + std::to_string(i));
    auto attrs = lr.Attributes();
    attrs.PutStr("http.method", "GET");
    attrs.PutInt("http.status_code", 200 + i % 5);
    attrs.PutDouble("duration", 0.5 * i);
    attrs.PutBool("ok", i % 2 == 0);
    auto nested = attrs.PutEmptyMap("peer");
    nested.PutStr("name", "host-" + std::to_string(i));
    nested.PutEmptySlice("ports").AppendEmpty().SetInt(8000 + i);
  }
  return *ProtoMarshaler().MarshalLogs(ld);
}

// Decoding (protobuf or JSON) puts records, their lists and nested values
// in the tree's few chunks: the heap allocations of a decode do not grow
// with the records, beyond the chunks doubling in size (a log of the batch
// size).
TEST(TreeMemoryTest, DecodingAllocatesPerBatchNotPerRecord) {
  // The JSON parser's buffers grow to the largest document once per thread.
  (void)JSONUnmarshaler().UnmarshalLogs(*JSONMarshaler().MarshalLogs(*ProtoUnmarshaler().UnmarshalLogs(RichBody(512))));
  for (bool json : {false, true}) {
    for (bool pooling : {false, true}) {
      tdata::ScopedPooling scoped(pooling);
      SCOPED_TRACE(std::string(pooling ? "pooling" : "no pooling") + (json ? ", JSON" : ""));
      std::vector<size_t> counts;
      for (int records : {64, 512}) {
        std::vector<uint8_t> body = RichBody(records);
        if (json) body = *JSONMarshaler().MarshalLogs(*ProtoUnmarshaler().UnmarshalLogs(body));
        tdata::otlp::testing::AllocCounter::Reset();
        {
          auto out = json ? JSONUnmarshaler().UnmarshalLogs(body) : ProtoUnmarshaler().UnmarshalLogs(body);
          ASSERT_TRUE(out.ok()) << out.error().Message();
          ASSERT_EQ(out->LogRecordCount(), records);
          EXPECT_EQ(out->ResourceLogs()
                        .At(0)
                        .ScopeLogs()
                        .At(0)
                        .LogRecords()
                        .At(records - 1)
                        .Attributes()
                        .Get("peer")
                        .first.Map()
                        .Get("name")
                        .first.Str(),
                    "host-" + std::to_string(records - 1));
        }
        counts.push_back(tdata::otlp::testing::AllocCounter::Count());
      }
      // 64 records of 12 attribute and body values each, with 4 nested lists:
      // one allocation per record or list would be hundreds.
      EXPECT_LT(counts[0], 32u) << counts[0] << " then " << counts[1];
      EXPECT_LE(counts[1], counts[0] + 4)
          << "8 times the records: at most 3 more chunk doublings and the list of chunks";
    }
  }
}

// A long-lived batch whose records come and go (appended with nested
// values and removed, replaced by copies of another batch, their bodies
// switched between kinds) reuses the memory it gave back.
TEST(TreeMemoryTest, ReplacingRecordsDoesNotGrowWithoutBound) {
  struct Case {
    const char* name;
    std::function<void(const Logs& ld, const Logs& other, int round)> round;
  };
  const std::vector<Case> cases = {
      {"append and remove records",
       [](const Logs& ld, const Logs&, int i) {
         if (ld.ResourceLogs().Len() == 0) ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
         auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
         for (int k = 0; k < 20; ++k) {
           auto lr = records.AppendEmpty();
           lr.Attributes().PutEmptyMap("peer").PutStr("name", "host-" + std::to_string(i));
           lr.Body().SetEmptySlice().AppendEmpty().SetInt(k);
         }
         records.RemoveIf([](LogRecord) { return true; });
       }},
      {"batch CopyTo over the batch", [](const Logs& ld, const Logs& other, int) { other.CopyTo(ld); }},
      {"record lists copied in and removed",
       [](const Logs& ld, const Logs& other, int) {
         other.ResourceLogs().CopyTo(ld.ResourceLogs());
         ld.ResourceLogs().RemoveIf([](ResourceLogs) { return true; });
       }},
      {"bodies switched between kinds",
       [](const Logs& ld, const Logs& other, int i) {
         if (ld.ResourceLogs().Len() == 0) other.CopyTo(ld);
         auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
         for (int k = 0; k < records.Len(); ++k) {
           auto body = records.At(k).Body();
           body.SetEmptyMap().PutEmptySlice("list").AppendEmpty().SetStr(kLong);
           body.SetStr(std::to_string(i));
           records.At(k).Attributes().PutEmptyMap("peer").PutEmptyMap("inner").PutInt("n", i);
         }
       }},
  };
  auto other = ProtoUnmarshaler().UnmarshalLogs(RichBody(20));
  ASSERT_TRUE(other.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs ld = NewLogs();
    auto& arena = ld.GetState()->GetArena();
    size_t reserved_after_warmup = 0;
    for (int i = 0; i < 3000; ++i) {
      c.round(ld, *other, i);
      if (i == 100) reserved_after_warmup = arena.BytesReserved();
    }
    EXPECT_GT(reserved_after_warmup, 0u);
    // Each round writes several KB; 3000 rounds without reuse would be MBs.
    EXPECT_LE(arena.BytesReserved(), 2 * reserved_after_warmup + 64u * 1024)
        << "warm-up reserved " << reserved_after_warmup;
  }
}

}  // namespace
}  // namespace quarnel::tlog
