/*
 * Checks that texts held once in a batch's arena can be shared by its records and still behave
 * like texts each record owns. Batch builds the common fixture: two held texts, then three records
 * whose attributes point at them, through either the lookup-first or the append helpers. The tests
 * compare data pointers to show sharing, then change or remove single values to show that the
 * neighbours keep theirs. Other cases fill one held block with several texts, or read a copied or
 * moved tree once its source is out of scope.
 */
#include "tdata/tcommon/held_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tdata/tlog/logs.h"

namespace quarnel::tcommon {
namespace {

// Three records of one batch whose attributes point at one held copy, put
// with a lookup first or (append) appended to records that lack the keys.
struct Batch {
  tlog::Logs ld = tlog::NewLogs();
  // Initialized from ld, so it must stay declared after it; key and name view memory of the same
  // tree.
  tlog::LogRecordSlice records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  std::string_view key, name;

  explicit Batch(bool append = false) {
    std::string path = "/var/log/a-path-too-long-for-any-small-buffer.log";
    key = HoldText(records.GetState(), "log.file.name");
    name = HoldText(records.GetState(), path);
    // Overwritten in place at its full length: a held name that still viewed path's buffer would
    // now read as x characters.
    path.assign(path.size(), 'x');  // the held copies are the tree's own
    for (int i = 0; i < 3; ++i) {
      tlog::LogRecord r = records.AppendEmpty();
      r.Attributes().PutStr("before", "b");
      if (append) {
        AppendHeldStr(r.Attributes(), key, name);
        AppendEmptyHeldKey(r.Attributes(), HoldText(records.GetState(), "n")).SetInt(i);
      } else {
        PutHeldStr(r.Attributes(), key, name);
        PutEmptyHeldKey(r.Attributes(), HoldText(records.GetState(), "n")).SetInt(i);
      }
    }
  }
  std::string_view Name(int i) const { return records.At(i).Attributes().Get("log.file.name").first.Str(); }
};

TEST(HeldTextTest, RecordsShareOneCopyAndReadAsTheirOwn) {
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "appended" : "put");
    Batch b(append);
    for (int i = 0; i < 3; ++i) {
      tcommon::Map attrs = b.records.At(i).Attributes();
      EXPECT_EQ(attrs.Len(), 3);
      EXPECT_EQ(b.Name(i), "/var/log/a-path-too-long-for-any-small-buffer.log");
      // Equal text would also pass if each record had its own copy; equal addresses show that all
      // three view the one in b.name.
      EXPECT_EQ(b.Name(i).data(), b.name.data());
      EXPECT_EQ(attrs.Get("n").first.Int(), i);
    }
  }
  // A key already there keeps its place and takes the value.
  Batch b;
  tcommon::Map first = b.records.At(0).Attributes();
  // The key exists, so the helper falls back to PutStr: the pair is reused and the length stays 3.
  PutHeldStr(first, HoldText(b.records.GetState(), "before"), b.name);
  // Goes through PutEmpty for the same reason, so the pair that held the path can take the integer
  // 7.
  PutEmptyHeldKey(first, b.key).SetInt(7);
  EXPECT_EQ(first.Len(), 3);
  EXPECT_EQ(first.Get("before").first.Str(), b.name);
  EXPECT_EQ(first.Get("log.file.name").first.Int(), 7);
}

// Every way of changing one record leaves the others' texts alone.
TEST(HeldTextTest, WritingOneRecordLeavesTheOthers) {
  const struct {
    const char* name;
    void (*change)(tcommon::Map attrs, std::string_view key);
    std::string want;  // the changed record's text afterwards
  } cases[] = {
      {"shorter text", [](tcommon::Map m, std::string_view k) { m.PutStr(k, "short"); }, "short"},
      {"same length", [](tcommon::Map m, std::string_view k) { m.Get(k).first.SetStr(std::string(49, 'y')); },
       std::string(49, 'y')},
      {"removed", [](tcommon::Map m, std::string_view k) { m.Remove(k); }, ""},
      {"cleared", [](tcommon::Map m, std::string_view) { m.Clear(); }, ""},
      {"emptied", [](tcommon::Map m, std::string_view k) { m.PutEmpty(k); }, ""},
  };
  // The 49 y characters match the held path's length exactly, the case where an overwrite in place
  // would fit and would show up in records 0 and 2.
  for (const auto& c : cases) {
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? ", appended" : ", put"));
      Batch b(append);
      c.change(b.records.At(1).Attributes(), "log.file.name");
      // A missing key and an emptied value both read as empty text here, which is why three cases
      // want the same result.
      EXPECT_EQ(b.Name(1), c.want);
      EXPECT_EQ(b.Name(0), "/var/log/a-path-too-long-for-any-small-buffer.log");
      EXPECT_EQ(b.Name(2), "/var/log/a-path-too-long-for-any-small-buffer.log");
      // Writing again after the change reuses nothing of the held copy.
      b.records.At(1).Attributes().PutStr("log.file.name", "again");
      EXPECT_EQ(b.Name(2), "/var/log/a-path-too-long-for-any-small-buffer.log");
    }
  }
}

// Bodies written into one held block: each record reads its own part, and
// changing one body, or the whole batch going, leaves the others' texts.
TEST(HeldTextTest, BodiesHeldInOneBlockReadAsTheirOwn) {
  const std::vector<std::string> bodies = {"first body, long enough to need a block of its own", "second",
                                           "third body"};
  tlog::Logs copied = tlog::NewLogs();
  {
    tlog::Logs ld = tlog::NewLogs();
    tlog::LogRecordSlice records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    size_t total = 0;
    for (const std::string& b : bodies) total += b.size();
    // One allocation for all bodies; room then advances by each body's size, so the parts lie back
    // to back with no terminator between them.
    char* room = HoldRoom(records.GetState(), total);
    for (const std::string& b : bodies) {
      std::memcpy(room, b.data(), b.size());
      SetHeldStr(records.AppendEmpty().Body(), std::string_view(room, b.size()));
      room += b.size();
    }
    // A value that is not empty any more takes a copy of its own.
    SetHeldStr(records.At(2).Body(), "replaced");
    records.At(1).Body().SetStr("a longer second body than the held one");
    EXPECT_EQ(records.At(0).Body().Str(), bodies[0]);
    EXPECT_EQ(records.At(1).Body().Str(), "a longer second body than the held one");
    EXPECT_EQ(records.At(2).Body().Str(), "replaced");
    ld.CopyTo(copied);
  }
  // The source batch is out of scope by now, so the copy must not depend on ld to keep the held
  // block alive.
  tlog::LogRecordSlice records = copied.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  EXPECT_EQ(records.At(0).Body().Str(), bodies[0]);
  EXPECT_EQ(records.At(2).Body().Str(), "replaced");
}

// Pairs appended at once after a pair already there, from one held block
// and from static texts, read as PutStr would have written them, change
// one by one, and outlive their batch in a copy; none appended, nothing
// changes.
TEST(HeldTextTest, PairsAppendedAtOnce) {
  tlog::Logs copied = tlog::NewLogs();
  {
    tlog::Logs ld = tlog::NewLogs();
    tlog::LogRecordSlice records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    const std::string texts = "cpu0modeidledevicea-device-name-too-long-for-a-small-buffer";
    char* room = HoldRoom(records.GetState(), texts.size());
    std::memcpy(room, texts.data(), texts.size());
    // Key and value lengths within texts: 3 + 1 for cpu and 0, 4 + 4 for mode and idle, then 6 for
    // device. These add up to 18, so the last value is everything from offset 18 on.
    const std::pair<size_t, size_t> lengths[] = {{3, 1}, {4, 4}, {6, texts.size() - 18}};
    tcommon::Map attrs = records.AppendEmpty().Attributes();
    attrs.PutStr("before", "b");
    const char* p = room;
    std::vector<size_t> asked;
    // The callback moves p forward on each call, so it gives the right slices only when called
    // once per index in ascending order; asked records that.
    AppendHeldStrs(attrs, std::size(lengths), [&](size_t i) {
      asked.push_back(i);
      const std::pair<std::string_view, std::string_view> pair{{p, lengths[i].first},
                                                               {p + lengths[i].first, lengths[i].second}};
      p += lengths[i].first + lengths[i].second;
      return pair;
    });
    EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2}));
    tcommon::Map statics = records.AppendEmpty().Attributes();
    // With n = 0 the helper returns before it touches the map or calls pair_at.
    AppendHeldStrs(statics, 0, [](size_t) -> std::pair<std::string_view, std::string_view> {
      ADD_FAILURE() << "asked for a pair of none";
      return {};
    });
    EXPECT_EQ(statics.Len(), 0);
    // String literals live as long as the program, so they can be borrowed without HoldText.
    AppendHeldStrs(statics, 1, [](size_t) { return std::pair(std::string_view("k"), std::string_view("static")); });

    ASSERT_EQ(attrs.Len(), 4);
    EXPECT_EQ(attrs.Get("before").first.Str(), "b");
    EXPECT_EQ(attrs.Get("cpu").first.Str(), "0");
    EXPECT_EQ(attrs.Get("mode").first.Str(), "idle");
    EXPECT_EQ(attrs.Get("device").first.Str(), "a-device-name-too-long-for-a-small-buffer");
    EXPECT_EQ(attrs.Get("device").first.Str().data(), room + 18);
    std::vector<std::string> keys;
    attrs.Range([&](std::string_view k, tcommon::Value) {
      keys.emplace_back(k);
      return true;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"before", "cpu", "mode", "device"}));
    // Changes one pair's text and another's type, while device, from the same block, must keep its
    // bytes.
    attrs.PutStr("mode", "a text longer than the held one");
    attrs.Get("cpu").first.SetInt(3);
    EXPECT_EQ(attrs.Get("mode").first.Str(), "a text longer than the held one");
    EXPECT_EQ(attrs.Get("device").first.Str(), "a-device-name-too-long-for-a-small-buffer");
    EXPECT_EQ(statics.Get("k").first.Str(), "static");
    ld.CopyTo(copied);
  }
  tlog::LogRecordSlice records = copied.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  EXPECT_EQ(records.At(0).Attributes().Get("device").first.Str(), "a-device-name-too-long-for-a-small-buffer");
  EXPECT_EQ(records.At(0).Attributes().Get("cpu").first.Int(), 3);
  EXPECT_EQ(records.At(1).Attributes().Get("k").first.Str(), "static");
}

// Both batches are destroyed at the end of the inner scope, so the names read afterwards must be
// backed by the destination trees. Borrowed text would dangle after either CopyTo or MoveTo if its
// memory went with the source.
TEST(HeldTextTest, CopiesAndMovesOutliveTheSourceBatch) {
  tlog::Logs copied = tlog::NewLogs();
  tlog::Logs moved = tlog::NewLogs();
  {
    Batch a;
    a.ld.CopyTo(copied);
    Batch b;
    b.ld.MoveTo(moved);
  }
  for (const tlog::Logs& ld : {copied, moved}) {
    tlog::LogRecordSlice records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    ASSERT_EQ(records.Len(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(records.At(i).Attributes().Get("log.file.name").first.Str(),
                "/var/log/a-path-too-long-for-any-small-buffer.log");
      EXPECT_EQ(records.At(i).Attributes().Get("n").first.Int(), i);
    }
  }
}

}  // namespace
}  // namespace quarnel::tcommon
