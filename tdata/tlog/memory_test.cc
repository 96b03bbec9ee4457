// Tree memory of decoded batches: texts that point into the received body,
// moves between trees, and in-place rewriting.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::tlog {
namespace {

const std::string kLong(100, 'x');  // longer than any inline string buffer

// A decoded batch of one record, from a body that is freed at once.
Logs Decode() {
  Logs ld = NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc-" + kLong);
  auto lr = rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  lr.SetSeverityText("sev-" + kLong);
  lr.Body().SetStr("body-" + kLong);
  lr.Attributes().PutStr("attr.key-" + kLong, "attr-" + kLong);
  auto body = std::make_unique<std::vector<uint8_t>>(*ProtoMarshaler().MarshalLogs(ld));
  auto out = ProtoUnmarshaler().UnmarshalLogs(*body);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return *out;
}

// Texts handed from one tree to another stay readable once the source tree
// and the body it was decoded from are gone (ASan reports any dangling one).
TEST(TreeMemoryTest, MovedTextsOutliveTheirSourceTree) {
  struct Case {
    const char* name;
    // Moves or copies from the decoded source into dest; returns what to read.
    std::function<std::string(const Logs& src, const Logs& dest)> run;
    std::string want;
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
       "attr-" + kLong},
  };
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling scoped(pooling);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pooling ? " (pooling)" : ""));
      Logs dest = NewLogs();
      std::string got;
      {
        Logs src = Decode();
        got = c.run(src, dest);
      }  // the source tree goes, with the body copy it held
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

}  // namespace
}  // namespace quarnel::tlog
