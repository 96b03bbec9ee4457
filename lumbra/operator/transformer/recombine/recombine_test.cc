/*
 * Drives the recombine operator through the rig, feeding entries made by Line and reading the
 * joined texts that reached the sink through Bodies. The first tests cover build errors, both
 * marker modes, the limits, the choice of carrier and the flushing thread. The later ones imitate
 * an input that can read its file again: Read marks lines with file positions, HeldPositions
 * records what pending groups hold, and the tests settle the call, then keep the positions or let
 * them go before Stop. Tests that start the thread must allow for writes from it.
 */
#include "lumbra/operator/transformer/recombine/recombine.h"

#include <algorithm>
#include <thread>

#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/helper/held.h"
#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::recombine {
namespace {

using testing::Rig;

class RecombineTest : public ::testing::Test {
 protected:
  // The rig builds operators from their `type` name, so the type is registered once before the
  // tests of this suite run.
  static void SetUpTestSuite() { Register(); }
};

// An entry from file `path` with the body text and an observed time.
entry::EntryPtr Line(std::string text, std::string path = "a.log", int observed_s = 100) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(text);
  // An empty path leaves the attribute out, which gives an entry without a source.
  if (!path.empty()) e->AddAttribute("log.file.path", path);
  // The default lies 100 seconds after the epoch, so once the flushing thread runs, such a group
  // is due at its first tick.
  e->observed_timestamp = entry::TimePoint(std::chrono::seconds(observed_s));
  return e;
}

// Reads the sink without locking; while the flushing thread may still write, the caller must hold
// the sink's mutex. A body that is not text shows as "?".
std::vector<std::string> Bodies(Rig& r) {
  std::vector<std::string> out;
  for (auto& e : r.sink->received) out.push_back(e->body.AsString() ? *e->body.AsString() : "?");
  return out;
}

TEST_F(RecombineTest, BuildErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"on_error: nope\nis_last_entry: 'true'\ncombine_field: body",
       "failed to build transformer config: operator config has an invalid `on_error` field.: {\"on_error\":\"nope\"}"},
      {"is_first_entry: 'true'\nis_last_entry: 'true'\ncombine_field: body",
       "only one of is_first_entry and is_last_entry can be set"},
      {"combine_field: body", "one of is_first_entry and is_last_entry must be set"},
      {"is_last_entry: 'body +'\ncombine_field: body", "failed to compile is_last_entry: "},
      {"is_first_entry: '1'\ncombine_field: body", "failed to compile is_first_entry: "},
      {"is_last_entry: 'true'", "missing required argument 'combine_field'"},
      {"is_last_entry: 'true'\ncombine_field: body\noverwrite_with: middle",
       "invalid value 'middle' for parameter 'overwrite_with'"},
      {"is_last_entry: 'true'\ncombine_field: body\nforce_flush_period: 0s", "'force_flush_period' must be positive"},
  };
  for (const auto& c : cases) {
    Rig r("type: recombine\n" + c.yaml);
    // Only the start is compared, because the compile errors go on with the expression compiler's
    // own text.
    EXPECT_TRUE(r.build.Message().starts_with(c.want)) << c.yaml << "\n=> " << r.build.Message();
  }
  // Setting max_batch_size alone is enough for the warning, since max_log_size is 0 unless
  // configured.
  Rig warn("type: recombine\nis_last_entry: 'true'\ncombine_field: body\nmax_batch_size: 0");
  ASSERT_FALSE(warn.build);
  EXPECT_EQ(warn.obs.core
                ->WithMessage("Both 'max_batch_size' and 'max_log_size' are set to 0. This will allow "
                              "unlimited batching with no size constraints, which may lead to excessive "
                              "memory usage.")
                .size(),
            1u);
}

TEST_F(RecombineTest, LastEntryModeAndLimits) {
  Rig r("type: recombine\nis_last_entry: 'body endsWith \".\"'\ncombine_field: body");
  ASSERT_FALSE(r.build);
  // "one" waits for "two.", which ends the group; "three." is a group of its own.
  for (const char* t : {"one", "two.", "three."}) EXPECT_FALSE(r.op->Process(Context::Background(), Line(t)));
  EXPECT_EQ(Bodies(r), (std::vector<std::string>{"one\ntwo.", "three."}));

  // 250 lines without the marker leave in batches of 100 (never matched).
  r.sink->received.clear();
  // The default limit of 100 unmatched entries applies before the 1000 of max_batch_size: 250
  // lines give two groups of 100 and leave 50 pending.
  for (int i = 0; i < 250; ++i) ASSERT_FALSE(r.op->Process(Context::Background(), Line("x")));
  EXPECT_EQ(r.sink->received.size(), 2u);
  auto t = std::static_pointer_cast<Transformer>(r.op);
  EXPECT_EQ(t->PendingSources(), 1u);
  EXPECT_FALSE(r.op->Stop());
  ASSERT_EQ(r.sink->received.size(), 3u);
  const std::string last = Bodies(r)[2];
  // The rest written by Stop holds the 50 remaining lines; counting 'x' ignores the separators.
  EXPECT_EQ(std::count(last.begin(), last.end(), 'x'), 50);
  EXPECT_EQ(t->PendingSources(), 0u);
}

TEST_F(RecombineTest, FirstEntryModeAndSources) {
  // The batch of A1 is closed by A2; B1 and A2 stay pending.
  Rig r("type: recombine\nis_first_entry: 'body startsWith \"A2\" or body startsWith \"C\"'\ncombine_field: body");
  ASSERT_FALSE(r.build);
  // A1 and B1 do not match the expression, yet each still opens a group for its source; only A2 is
  // a marker.
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Line("A1", "a"));
  batch.push_back(Line("B1", "b"));
  batch.push_back(Line("A2", "a"));
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(batch)));
  EXPECT_EQ(Bodies(r), std::vector<std::string>{"A1"});
  // The batch of three entries led to one write of one entry, the finished group of A1.
  EXPECT_EQ(r.sink->batches, std::vector<size_t>{1});

  // Entries without a source are grouped together, with a warning each.
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("n1", "")));
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("n2", "")));
  EXPECT_EQ(r.obs.core
                ->WithMessage("entry does not contain the source_identifier, so it may be pooled with other "
                              "sources")
                .size(),
            2u);
  EXPECT_FALSE(r.op->Stop());
  auto got = Bodies(r);
  // A1 had already left before Stop. The other groups come out in the order of an unordered map,
  // so only they are sorted.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A1", "A2", "B1", "n1\nn2"}));
}

TEST_F(RecombineTest, MaxSourcesFlushesEverything) {
  // The expression never matches, so no group ends by a marker and only the source limit can flush
  // here.
  Rig r("type: recombine\nis_first_entry: 'false'\ncombine_field: body\nmax_sources: 2");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("a", "a")));
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("b", "b")));
  EXPECT_TRUE(r.sink->received.empty());
  // Two sources are pending, so the third flushes both and is then the only one waiting.
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("c", "c")));
  auto got = Bodies(r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::static_pointer_cast<Transformer>(r.op)->PendingSources(), 1u);
  EXPECT_EQ(r.obs.core
                ->WithMessage("Too many sources. Flushing all batched logs. Consider increasing max_sources "
                              "parameter")
                .size(),
            1u);
}

TEST_F(RecombineTest, SizeCarrierAndMissingText) {
  // The first text has 8 bytes and stays pending; with the separator and the second it is 8 + 1 +
  // 8 = 17, past the limit of 10.
  Rig size("type: recombine\nis_first_entry: 'false'\ncombine_field: body\nmax_log_size: 10");
  ASSERT_FALSE(size.build);
  EXPECT_FALSE(size.op->Process(Context::Background(), Line("12345678")));
  EXPECT_FALSE(size.op->Process(Context::Background(), Line("abcdefgh")));
  EXPECT_EQ(Bodies(size), std::vector<std::string>{"12345678\nabcdefgh"});  // 17 bytes, nothing cut

  for (const char* mode : {"oldest", "newest"}) {
    Rig r(std::string("type: recombine\nis_last_entry: 'body == \"end\"'\ncombine_field: body\ncombine_with: '|'\n"
                      "overwrite_with: ") +
          mode);
    ASSERT_FALSE(r.build);
    auto first = Line("start", "a", 1);
    // Only the first entry has this severity, so the output shows which entry became the carrier.
    first->severity = entry::Severity::Warn;
    EXPECT_FALSE(r.op->Process(Context::Background(), std::move(first)));
    auto no_text = Line("", "a", 2);
    // A map is neither text nor bytes, so this entry is logged and adds nothing, not even a
    // separator: the result is "start|end" and not "start||end".
    no_text->body = entry::Map{{"k", 1}};
    EXPECT_FALSE(r.op->Process(Context::Background(), std::move(no_text)));
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("end", "a", 3)));
    ASSERT_EQ(r.sink->received.size(), 1u) << mode;
    const entry::Entry& out = *r.sink->received[0];
    EXPECT_EQ(*out.body.AsString(), "start|end") << mode;
    // Time and severity come from the carrier: 1s and Warn for the oldest, 3s and the default for
    // the newest.
    EXPECT_EQ(out.observed_timestamp, entry::TimePoint(std::chrono::seconds(std::string(mode) == "oldest" ? 1 : 3)));
    EXPECT_EQ(out.severity, std::string(mode) == "oldest" ? entry::Severity::Warn : entry::Severity::Default);
    EXPECT_EQ(r.obs.core->WithMessage("entry does not contain the combine_field").size(), 1u);
  }

  // An entry without text that starts a batch carries the others' text.
  Rig carrier("type: recombine\nis_first_entry: 'false'\ncombine_field: body.msg");
  ASSERT_FALSE(carrier.build);
  auto head = Line("", "a");
  // This entry lacks `msg` but is the oldest, so it stays the base, and the flush sets the joined
  // text into its body beside `id`.
  head->body = entry::Map{{"id", 7}};
  EXPECT_FALSE(carrier.op->Process(Context::Background(), std::move(head)));
  auto tail = Line("", "a");
  tail->body = entry::Map{{"msg", "text"}};
  EXPECT_FALSE(carrier.op->Process(Context::Background(), std::move(tail)));
  EXPECT_FALSE(carrier.op->Stop());
  EXPECT_EQ(carrier.Got(),
            (std::vector<std::string>{R"(body={"id":7,"msg":"text"} attributes={"log.file.path":"a"})"}));
}

// A source whose record never ends, with every configured limit open, is
// still emitted at the built-in bounds.
TEST_F(RecombineTest, OpenLimitsStillBounded) {
  Rig r(
      "type: recombine\nis_last_entry: 'false'\ncombine_field: body\nmax_batch_size: 0\n"
      "max_unmatched_batch_size: 0\nmax_log_size: 0\nforce_flush_period: 1h");
  ASSERT_FALSE(r.build);
  std::vector<entry::EntryPtr> batch;
  // Five entries more than the bound: the group is written at exactly 100000 entries, and the last
  // five stay pending.
  for (int64_t i = 0; i < kMaxBufferedEntries + 5; ++i) batch.push_back(Line("y"));
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(batch)));
  ASSERT_EQ(r.sink->received.size(), 1u);
  // 100000 one-byte texts and 99999 separators make 199999 bytes, far below the byte bound, so the
  // count is what ended the group.
  EXPECT_EQ(r.sink->received[0]->body.AsString()->size(), static_cast<size_t>(2 * kMaxBufferedEntries - 1));

  Rig bytes(
      "type: recombine\nis_last_entry: 'false'\ncombine_field: body\nmax_batch_size: 0\n"
      "max_unmatched_batch_size: 0\nforce_flush_period: 1h");
  ASSERT_FALSE(bytes.build);
  const std::string chunk(1 << 20, 'z');
  // Fifteen chunks of 1 MiB stay under the 16 MiB bound; the sixteenth adds up to 16 MiB plus 15
  // separators and is sent. The cap of 20 ends the loop if the bound does not work.
  for (int i = 0; i < 20 && bytes.sink->received.empty(); ++i)
    ASSERT_FALSE(bytes.op->Process(Context::Background(), Line(chunk)));
  ASSERT_EQ(bytes.sink->received.size(), 1u);
  EXPECT_GT(static_cast<int64_t>(bytes.sink->received[0]->body.AsString()->size()), kMaxBufferedBytes);
  EXPECT_LT(static_cast<int64_t>(bytes.sink->received[0]->body.AsString()->size()), kMaxBufferedBytes + (2 << 20));
}

TEST_F(RecombineTest, FlushingTaskEmitsOldBatches) {
  Rig r("type: recombine\nis_last_entry: 'false'\ncombine_field: body\nforce_flush_period: 50ms");
  ASSERT_FALSE(r.build);
  ASSERT_FALSE(r.op->Start(nullptr));
  entry::EntryPtr e = Line("old");
  e->observed_timestamp = entry::TimePoint();  // the zero time counts as old
  EXPECT_FALSE(r.op->Process(Context::Background(), std::move(e)));
  auto fresh = Line("fresh", "b");
  // An hour ahead makes the age of the group negative, so the thread never finds it due during the
  // test and only Stop writes it.
  fresh->observed_timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() +
                                                                                     std::chrono::hours(1));
  EXPECT_FALSE(r.op->Process(Context::Background(), std::move(fresh)));
  // Waits up to about 5 seconds (500 times 10 ms) and ends as soon as the thread has written
  // something.
  for (int i = 0; i < 500; ++i) {
    {
      // The flushing thread writes to the sink, so the list is read under the sink's mutex.
      std::lock_guard lock(r.sink->mu);
      if (!r.sink->received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(r.sink->mu);
    EXPECT_EQ(Bodies(r), std::vector<std::string>{"old"});
  }
  // Stop joins the thread, so the sink can be read without the lock afterwards.
  EXPECT_FALSE(r.op->Stop());
  EXPECT_EQ(Bodies(r), (std::vector<std::string>{"old", "fresh"}));
  EXPECT_FALSE(r.op->Stop());  // a second stop does nothing

  // Stop writes pending groups even if Start never ran; there is simply no thread to join.
  Rig never_started("type: recombine\nis_last_entry: 'false'\ncombine_field: body");
  ASSERT_FALSE(never_started.build);
  EXPECT_FALSE(never_started.op->Process(Context::Background(), Line("x")));
  EXPECT_FALSE(never_started.op->Stop());
  EXPECT_EQ(Bodies(never_started), std::vector<std::string>{"x"});
}

TEST_F(RecombineTest, ErrorsGoThroughOnError) {
  Rig r("type: recombine\nis_last_entry: 'body.n > 1'\ncombine_field: body.t\non_error: send");
  ASSERT_FALSE(r.build);
  // The body is replaced below by a map whose `n` is text, so comparing it with a number fails
  // while the entry is processed, not at build.
  auto e = Line("");
  e->body = entry::Map{{"n", "text"}, {"t", "x"}};
  // The error still comes back to the caller although `send` passes the entry on.
  EXPECT_FALSE(r.op->Process(Context::Background(), std::move(e)).ok());
  EXPECT_EQ(r.sink->received.size(), 1u);  // sent on, never batched
  EXPECT_EQ(std::static_pointer_cast<Transformer>(r.op)->PendingSources(), 0u);

  Rig skip("type: recombine\nis_last_entry: 'true'\ncombine_field: body\nif: 'body != \"raw\"'");
  ASSERT_FALSE(skip.build);
  EXPECT_FALSE(skip.op->Process(Context::Background(), Line("raw")));
  EXPECT_EQ(Bodies(skip), std::vector<std::string>{"raw"});
}

// One call of an input that reads its file again: the lines, one per
// position (3 bytes each, from `first`), marked as the call's records.
struct ReadCall {
  Context ctx = Context::Background();
  std::shared_ptr<helper::Reading> reading;
  std::vector<entry::EntryPtr> lines;
};
ReadCall Read(const std::shared_ptr<helper::HeldPositions>& holds, std::vector<std::string> texts, int64_t first) {
  ReadCall c;
  std::vector<helper::ReadPosition> at;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The third line, with index 2, starts at offset 6 with 2 records before it; `first` lets a
    // later call continue where the one before ended.
    at.push_back({.offset = (first + static_cast<int64_t>(i)) * 3, .records = first + static_cast<int64_t>(i)});
  }
  c.reading = std::make_shared<helper::Reading>(holds, std::move(at));
  for (size_t i = 0; i < texts.size(); ++i) {
    c.lines.push_back(Line(texts[i]));
    // The index ties the line to its position in `at`, so both must be built in the same order.
    c.reading->Mark(*c.lines.back(), i);
  }
  c.ctx = helper::WithReading(helper::WithRereads(Context::Background()), c.reading);
  return c;
}

// An empty result means that no group holds a position.
std::optional<int64_t> EarliestOffset(helper::HeldPositions& holds) {
  auto at = holds.Earliest();
  return at ? std::optional<int64_t>(at->offset) : std::nullopt;
}

TEST_F(RecombineTest, APendingGroupHoldsWhereItBeganAndIsReadAgainWhenTheStopKeptIt) {
  // X0 x1 | Y0 y1 pending. At the stop the input kept the position (the
  // group is read again: dropped), let go of it (written on), or the lines
  // came from an input that cannot read them again (written on).
  enum class AtStop { kKept, kLetGo, kNotReadAgain };
  for (AtStop how : {AtStop::kKept, AtStop::kLetGo, AtStop::kNotReadAgain}) {
    SCOPED_TRACE(static_cast<int>(how));
    Rig r("type: recombine\nis_first_entry: 'body matches \"^[A-Z]\"'\ncombine_field: body");
    ASSERT_FALSE(r.build);
    auto holds = std::make_shared<helper::HeldPositions>();
    ReadCall call = Read(holds, {"X0", "x1", "Y0", "y1"}, 0);
    // The plain context carries no reading, so the group takes no hold although its lines were
    // marked.
    const Context ctx = how == AtStop::kNotReadAgain ? Context::Background() : call.ctx;
    EXPECT_FALSE(r.op->ProcessBatch(ctx, std::move(call.lines)));
    // Ends the call as taken. X was written during it, so its position is gone and only Y's
    // remains.
    call.reading->Settle(true);
    EXPECT_EQ(Bodies(r), std::vector<std::string>{"X0\nx1"});
    // Y's first line is at 6; X's position went with X.
    EXPECT_EQ(EarliestOffset(*holds), how == AtStop::kNotReadAgain ? std::nullopt : std::optional<int64_t>(6));
    // Stands for the input's own stop, which has to come before the operator's Stop: that is where
    // the groups with kept positions are dropped.
    if (how == AtStop::kKept) holds->Keep();
    if (how == AtStop::kLetGo) holds->LetGo();
    EXPECT_FALSE(r.op->Stop());
    if (how == AtStop::kKept) {
      EXPECT_EQ(Bodies(r), std::vector<std::string>{"X0\nx1"});
      // Dropping the group does not release its position, so the input can still start again at Y.
      EXPECT_EQ(EarliestOffset(*holds), std::optional<int64_t>(6)) << "the saved position went past Y";
    } else {
      EXPECT_EQ(Bodies(r), (std::vector<std::string>{"X0\nx1", "Y0\ny1"}));
      EXPECT_EQ(EarliestOffset(*holds), std::nullopt);
    }
  }
}

TEST_F(RecombineTest, AGroupWrittenOnInALaterCallIsReadAgainFromItsStartWhenThatCallIsNotTaken) {
  // X0 x1 read in one call, x2 and Y0 (which ends X) in the next.
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    Rig r("type: recombine\nis_first_entry: 'body matches \"^[A-Z]\"'\ncombine_field: body");
    ASSERT_FALSE(r.build);
    auto holds = std::make_shared<helper::HeldPositions>();
    // After this call X is still open, so the earliest position held is its first line, at offset
    // 0.
    ReadCall first = Read(holds, {"X0", "x1"}, 0);
    EXPECT_FALSE(r.op->ProcessBatch(first.ctx, std::move(first.lines)));
    first.reading->Settle(true);
    EXPECT_EQ(EarliestOffset(*holds), std::optional<int64_t>(0));
    // These lines start at record 2, which puts x2 at offset 6 and Y0 at offset 9.
    ReadCall second = Read(holds, {"x2", "Y0"}, 2);
    EXPECT_FALSE(r.op->ProcessBatch(second.ctx, std::move(second.lines)));
    EXPECT_EQ(Bodies(r), std::vector<std::string>{"X0\nx1\nx2"});
    // X was written during the second call, but its first lines came from the first. Whether that
    // write counts depends on how this call is settled.
    second.reading->Settle(taken);
    auto back = holds->TakeGoBack();
    if (taken) {
      EXPECT_FALSE(back.has_value());
    } else {
      ASSERT_TRUE(back.has_value()) << "the input reads again from the second call only: X0 x1 lost";
      // Offset 0 is where X began; going back just to the second call, at offset 6, would bring
      // back x2 without X0 and x1.
      EXPECT_EQ(back->offset, 0);
      EXPECT_EQ(back->records, 0);
    }
    EXPECT_EQ(EarliestOffset(*holds), std::optional<int64_t>(9));  // Y0
  }
}

TEST_F(RecombineTest, AGroupJoinedByALineNotReadAgainIsWrittenOnAsItStands) {
  Rig r("type: recombine\nis_first_entry: 'body matches \"^[A-Z]\"'\ncombine_field: body");
  ASSERT_FALSE(r.build);
  auto holds = std::make_shared<helper::HeldPositions>();
  ReadCall call = Read(holds, {"X0"}, 0);
  EXPECT_FALSE(r.op->ProcessBatch(call.ctx, std::move(call.lines)));
  call.reading->Settle(true);
  EXPECT_EQ(EarliestOffset(*holds), std::optional<int64_t>(0));
  // A line of another call (not marked by it) joins: the group can no
  // longer be read again whole, so the position is let go.
  ReadCall other = Read(holds, {}, 1);
  EXPECT_FALSE(r.op->Process(other.ctx, Line("x1")));
  EXPECT_EQ(EarliestOffset(*holds), std::nullopt);
  // Comes too late for X, whose hold was released when x1 joined, so Stop writes the group instead
  // of dropping it.
  holds->Keep();
  EXPECT_FALSE(r.op->Stop());
  EXPECT_EQ(Bodies(r), std::vector<std::string>{"X0\nx1"});
}

TEST_F(RecombineTest, AKeptGroupIsNeitherForcedOutNorJoined) {
  Rig r("type: recombine\nis_first_entry: 'body matches \"^[A-Z]\"'\ncombine_field: body\nforce_flush_period: 50ms");
  ASSERT_FALSE(r.build);
  ASSERT_FALSE(r.op->Start(nullptr));
  auto holds = std::make_shared<helper::HeldPositions>();
  ReadCall call = Read(holds, {"X0", "x1"}, 0);
  // Observed long ago: due at the first tick.
  EXPECT_FALSE(r.op->ProcessBatch(call.ctx, std::move(call.lines)));
  call.reading->Settle(true);
  holds->Keep();
  // Long enough for many ticks: the first is due 50 ms after the build, and later ones follow
  // about 10 ms apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(r.sink->received.empty()) << "a group read again at the next start was forced out";
  // FlushSource reports success for a kept group but leaves it in the map, so it still counts as
  // pending.
  EXPECT_EQ(std::static_pointer_cast<Transformer>(r.op)->PendingSources(), 1u);
  // A line that comes after the stop kept the group starts a group of its own.
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("x2")));
  EXPECT_FALSE(r.op->Stop());
  // X was dropped when x2 arrived, since its kept position could no longer be released; x2 was
  // alone in its group when Stop wrote it.
  EXPECT_EQ(Bodies(r), std::vector<std::string>{"x2"});
  // The position of X outlives its group, so the input reads X0 and x1 again from offset 0.
  EXPECT_EQ(EarliestOffset(*holds), std::optional<int64_t>(0));
}

}  // namespace
}  // namespace quarnel::transformer::recombine
