/*
 * Tests Checkpointer against MapStorage, an in-memory client that logs its calls, can be told to
 * fail and can run a hook in the middle of a flush. The tests check both the returned errors and
 * what reached storage, using the call log to show that a flush wrote nothing. The last test uses
 * the hook and a second thread to delete a key while a flush is holding it.
 */
#include "internal/k8sinventory/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace quarnel::k8sinventory {
namespace {

// A storage client over a map, with failures and a hook on writes.
class MapStorage final : public storage::Client {
 public:
  std::map<std::string, std::string, std::less<>> data;
  // Failed gets and sets are logged too, so an empty log means that storage was not called, not
  // merely that nothing succeeded.
  std::vector<std::string> ops;  // "set <key>", "get <key>", "delete <key>"
  bool fail_set = false, fail_get = false;
  std::function<void(std::string_view key)> on_set;
  std::mutex mu;

  Error Batch(const Context&, std::vector<storage::Operation>&) override { return Error::New("unused"); }
  Error Close(const Context&) override { return {}; }
  Error Delete(const Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    ops.push_back("delete " + std::string(key));
    data.erase(std::string(key));
    return {};
  }
  Result<std::string> Get(const Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    ops.push_back("get " + std::string(key));
    if (fail_get) return Error::New("disk on fire");
    auto it = data.find(key);
    // A missing key reads as an empty text, not as an error, which is how GetCheckpoint recognizes
    // that there is no checkpoint.
    return it == data.end() ? std::string() : it->second;
  }
  Error Set(const Context&, std::string_view key, std::string_view value) override {
    // The hook runs before mu is taken, so other threads can still use the store while it sleeps.
    if (on_set) on_set(key);
    std::lock_guard lock(mu);
    ops.push_back("set " + std::string(key));
    if (fail_set) return Error::New("disk full");
    data[std::string(key)] = std::string(value);
    return {};
  }
};

const Context kCtx = Context::Background();

TEST(CheckpointTest, Keys) {
  EXPECT_EQ(CheckpointKey("", "events"), "latestResourceVersion/events");
  EXPECT_EQ(CheckpointKey("default", "events"), "latestResourceVersion/events.default");
  EXPECT_EQ(CheckpointKey("kube-system", "pods"), "latestResourceVersion/pods.kube-system");
}

TEST(CheckpointTest, RecordingKeepsTheHighestVersionUntilAFlush) {
  struct Case {
    const char* name;
    // Each inner list is recorded in order and then flushed. {{"120"}, {"110"}} ends at 110
    // because the first flush empties the buffer, while {{"120", "110"}} stays at 120.
    std::vector<std::vector<std::string>> rounds;  // versions recorded before each flush
    std::string stored;                            // after the last flush
  };
  const std::vector<Case> cases = {
      {"lower after higher is ignored", {{"120", "110"}}, "120"},
      {"higher after lower replaces", {{"110", "120"}}, "120"},
      {"lower after a flush is written", {{"120"}, {"110"}}, "110"},
      {"numbers, not texts, are compared", {{"99", "100"}}, "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MapStorage>();
    Checkpointer cp(store, Logger::Nop());
    for (const auto& round : c.rounds) {
      // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
      for (const std::string& v : round) ASSERT_FALSE(cp.SetCheckpoint(kCtx, "default", "events", v));
      ASSERT_FALSE(cp.Flush(kCtx));
    }
    EXPECT_EQ(store->data["latestResourceVersion/events.default"], c.stored);
    Result<std::string> got = cp.GetCheckpoint(kCtx, "default", "events");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.stored);
  }
}

TEST(CheckpointTest, RefusesVersionsThatAreNotDecimalNumbers) {
  auto store = std::make_shared<MapStorage>();
  Checkpointer cp(store, Logger::Nop());
  // The last text has twenty digits and overflows 64 bits; " 12" fails because leading spaces are
  // not skipped.
  for (const char* bad : {"", "12a", "abc", " 12", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    Error err = cp.SetCheckpoint(kCtx, "", "events", bad);
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so this is a prefix test. The cause after
    // the colon is left open, since it differs between the empty text and the others.
    EXPECT_EQ(err.Message().rfind("invalid resourceVersion " + Quote(bad) + ": ", 0), 0u) << err.Message();
  }
  ASSERT_FALSE(cp.Flush(kCtx));
  EXPECT_TRUE(store->ops.empty()) << "nothing was buffered, so the flush touched no storage";
}

TEST(CheckpointTest, ReadsGoToStorageAndEmptyMeansNone) {
  auto store = std::make_shared<MapStorage>();
  // An empty value is stored on purpose, to show that it reads the same as a missing key. Version
  // 5, buffered below for the same key, must not show up in the read.
  store->data["latestResourceVersion/events"] = "";
  Checkpointer cp(store, Logger::Nop());
  ASSERT_FALSE(cp.SetCheckpoint(kCtx, "", "events", "5"));
  Result<std::string> got = cp.GetCheckpoint(kCtx, "", "events");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "") << "the buffer is not consulted and an empty value is no checkpoint";
  store->fail_get = true;
  got = cp.GetCheckpoint(kCtx, "", "events");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to retrieve checkpoint: disk on fire");
}

TEST(CheckpointTest, FailedWritesAreReportedAndDropped) {
  auto store = std::make_shared<MapStorage>();
  Checkpointer cp(store, Logger::Nop());
  ASSERT_FALSE(cp.SetCheckpoint(kCtx, "a", "events", "7"));
  store->fail_set = true;
  Error err = cp.Flush(kCtx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "one or more checkpoints failed to be stored");
  store->fail_set = false;
  // Clearing the log drops the failed write, so anything found in it later comes from the second
  // flush.
  store->ops.clear();
  ASSERT_FALSE(cp.Flush(kCtx));
  EXPECT_TRUE(store->ops.empty()) << "the failed version is not put back";
}

TEST(CheckpointTest, WithoutStorageClient) {
  Checkpointer cp(nullptr, Logger::Nop());
  EXPECT_FALSE(cp.SetCheckpoint(kCtx, "", "events", "1")) << "recording needs no storage";
  EXPECT_EQ(cp.Flush(kCtx).Message(), "storage client is nil");
  EXPECT_EQ(cp.GetCheckpoint(kCtx, "", "events").error().Message(), "storage client is nil");
  EXPECT_EQ(cp.DeleteCheckpoint(kCtx, "", "events").Message(), "storage client is nil");
}

// A key deleted while a flush holds it is never left written; recording it
// again clears the deletion mark.
TEST(CheckpointTest, DeleteDuringFlushWins) {
  auto store = std::make_shared<MapStorage>();
  Checkpointer cp(store, Logger::Nop());
  ASSERT_FALSE(cp.SetCheckpoint(kCtx, "a", "events", "10"));
  ASSERT_FALSE(cp.SetCheckpoint(kCtx, "b", "events", "20"));
  std::jthread deleter;
  store->on_set = [&](std::string_view key) {
    // Keys are flushed in map order, so events.a is written first, when the flush has already
    // taken events.b but not reached it. The joinable test keeps a second thread from being
    // started.
    if (key != "latestResourceVersion/events.a" || deleter.joinable()) return;
    // The flush holds the storage lock now: the deletion marks b at once and
    // waits for the lock.
    deleter = std::jthread([&] { ASSERT_FALSE(cp.DeleteCheckpoint(kCtx, "b", "events")); });
    // Gives the deletion time to set its mark, so that the flush normally takes the skipping path.
    // The result doesn't depend on it: if b were written first, the waiting delete would remove it
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  ASSERT_FALSE(cp.Flush(kCtx));
  // The deletion may still be waiting for storage when Flush returns, so it has to finish before
  // data is read without a lock.
  deleter.join();
  store->on_set = nullptr;
  // Uses count because operator[] would insert the missing key.
  EXPECT_EQ(store->data.count("latestResourceVersion/events.b"), 0u);
  EXPECT_EQ(store->data["latestResourceVersion/events.a"], "10");
  // Without the mark being lifted here, the next flush would skip b and 21 would not be stored.
  ASSERT_FALSE(cp.SetCheckpoint(kCtx, "b", "events", "21"));
  ASSERT_FALSE(cp.Flush(kCtx));
  EXPECT_EQ(store->data["latestResourceVersion/events.b"], "21");
}

}  // namespace
}  // namespace quarnel::k8sinventory
