#include "exporter/exporterhelper/queuebatch/persistent_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "consumer/finalflush.h"
#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/sender.h"

namespace quarnel::queuebatch {
namespace {

using exporterhelper::NewLogsRequest;
using exporterhelper::SizerType;

tlog::Logs LogsToPersist(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r");
  return logs;
}

// A key-value store that outlives the queues using it (a restart is a new
// queue on the same store). Batches are all or nothing.
struct Store {
  std::mutex mu;
  std::map<std::string, std::string> data;
  int fail_batches = 0;      // the next n batches fail and change nothing
  int skip_before_fail = 0;  // batches that still succeed before those
  int closes = 0;
  int batches = 0;        // storage batches run (Get, Set and Delete are one each)
  size_t most_bytes = 0;  // the most value bytes one batch read or wrote
  bool can_list = true;   // false: key listing is not supported
};

class StoreClient final : public storage::Client {
 public:
  explicit StoreClient(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  Error Batch(const Context&, std::vector<storage::Operation>& ops) override {
    std::lock_guard lock(s_->mu);
    ++s_->batches;
    if (s_->fail_batches > 0 && s_->skip_before_fail > 0) {
      --s_->skip_before_fail;
    } else if (s_->fail_batches > 0) {
      --s_->fail_batches;
      return Error::New("the storage extension has run out of available space");
    }
    size_t bytes = 0;
    for (auto& op : ops) {
      if (op.type == storage::OpType::Get) {
        auto it = s_->data.find(op.key);
        op.value = it == s_->data.end() ? std::string() : it->second;
        bytes += op.value.size();
      } else if (op.type == storage::OpType::Set) {
        s_->data[op.key] = op.value;
        bytes += op.value.size();
      } else {
        s_->data.erase(op.key);
      }
    }
    s_->most_bytes = std::max(s_->most_bytes, bytes);
    return {};
  }
  Error Close(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    return {};
  }
  Error Delete(const Context& ctx, std::string_view key) override {
    std::vector<storage::Operation> ops = {storage::DeleteOperation(std::string(key))};
    return Batch(ctx, ops);
  }
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    std::vector<storage::Operation> ops = {storage::GetOperation(std::string(key))};
    if (Error err = Batch(ctx, ops)) return err;
    return ops[0].value;
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    std::vector<storage::Operation> ops = {storage::SetOperation(std::string(key), std::string(value))};
    return Batch(ctx, ops);
  }
  Result<std::vector<std::string>> ListKeys(const Context& ctx) override {
    std::lock_guard lock(s_->mu);
    if (!s_->can_list) return storage::Client::ListKeys(ctx);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s_->data) keys.push_back(k);
    return keys;
  }

 private:
  std::shared_ptr<Store> s_;
};

class StoreExtension final : public storage::Extension {
 public:
  explicit StoreExtension(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<storage::Client>> GetClient(const Context&, const component::Kind& kind,
                                                     const component::ID& id, std::string_view name) override {
    last_client = kind.String() + "/" + id.String() + "/" + std::string(name);
    return std::shared_ptr<storage::Client>(std::make_shared<StoreClient>(s_));
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  std::string last_client;

 private:
  std::shared_ptr<Store> s_;
};

class NotStorage final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

class TestHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return exts; }
  component::Extensions exts;
};

const component::ID kStorageID = component::MustNewID("file_storage");

struct Fixture {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::shared_ptr<StoreExtension> ext = std::make_shared<StoreExtension>(store);
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::shared_ptr<ObserverCore> logs;

  Fixture() { host->exts[kStorageID] = ext; }

  // A started queue on the fixture's store; each call is a new run.
  std::shared_ptr<PersistentQueue> Start(SizerType sizer = SizerType::Requests(), int64_t cap = 100, bool block = false,
                                         int64_t max_read_bytes = 0) {
    logs = std::make_shared<ObserverCore>();
    QueueSettings set{.sizer_type = sizer,
                      .capacity = cap,
                      .block_on_overflow = block,
                      .max_read_bytes = max_read_bytes,
                      .signal = "logs",
                      .storage_id = kStorageID,
                      .encoding = exporterhelper::LogsEncoding(),
                      .id = component::MustNewID("otlp"),
                      .telemetry = {}};
    set.telemetry.logger = Logger(logs);
    auto q = std::make_shared<PersistentQueue>(set);
    EXPECT_TRUE(q->Start(Context::Background(), host).ok());
    return q;
  }
  bool Logged(std::string_view msg) const { return !logs->WithMessage(msg).empty(); }
  std::set<std::string> ItemKeys() {
    std::lock_guard lock(store->mu);
    std::set<std::string> keys;
    for (const auto& [k, v] : store->data) {
      if (k != "qmv0") keys.insert(k);
    }
    return keys;
  }
};

// Reads one request; fails the test when none comes within a second.
ReadableQueue::Item MustRead(const std::shared_ptr<PersistentQueue>& q) {
  auto f = std::async(std::launch::async, [q] { return q->Read(Context::Background()); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto item = f.get();
  if (!item) {
    ADD_FAILURE() << "no request handed out";
    std::abort();
  }
  return std::move(item).value();
}

TEST(PersistentMetadataTest, WireFormAndReading) {
  PersistentMetadata md{
      .items_size = 5, .bytes_size = 0, .read_index = 2, .write_index = 7, .currently_dispatched_items = {1, 0}};
  const std::string b = MarshalPersistentMetadata(md);
  static const char kWant[] =
      "\x09\x05\0\0\0\0\0\0\0"
      "\x19\x02\0\0\0\0\0\0\0"
      "\x21\x07\0\0\0\0\0\0\0"
      "\x2A\x10\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";
  EXPECT_EQ(b, std::string(kWant, sizeof kWant - 1));
  EXPECT_EQ(MarshalPersistentMetadata({}), "");
  ASSERT_TRUE(UnmarshalPersistentMetadata(b).ok());
  EXPECT_EQ(UnmarshalPersistentMetadata(b).value(), md);
  // Unpacked list entries and unknown fields are accepted too.
  const std::string unpacked = std::string("\x29\x03\0\0\0\0\0\0\0", 9) + "\x30\x01";
  auto u = UnmarshalPersistentMetadata(unpacked);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->currently_dispatched_items, std::vector<uint64_t>{3});
  EXPECT_FALSE(UnmarshalPersistentMetadata(b.substr(0, b.size() - 3)).ok());
}

TEST(PersistentQueueTest, RequestsSurviveARestartInOrderAndLeaveNothingWhenDone) {
  Fixture f;
  auto q = f.Start();
  EXPECT_EQ(f.ext->last_client, component::Kind::Exporter().String() + "/otlp/logs");
  // A new queue has nothing to migrate and says only that it starts.
  EXPECT_TRUE(f.Logged("Initializing new persistent queue"));
  EXPECT_FALSE(f.Logged("New queue metadata key not found, attempting to load legacy format."));
  EXPECT_FALSE(f.Logged("Successfully migrated to consolidated metadata format"));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  EXPECT_EQ(q->Size(), 3);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  EXPECT_EQ(f.store->closes, 1);

  q = f.Start();
  ASSERT_EQ(f.logs->WithMessage("Loaded queue metadata").size(), 1u);
  EXPECT_EQ(f.logs->WithMessage("Loaded queue metadata")[0].Find("writeIndex")->AsUint(), 3u);
  EXPECT_EQ(q->Size(), 3);
  for (int n = 1; n <= 3; ++n) {
    auto item = MustRead(q);
    ASSERT_NE(item.req, nullptr);
    EXPECT_EQ(item.req->ItemsCount(), n);
    item.done->OnDone({});
  }
  EXPECT_EQ(q->Size(), 0);
  EXPECT_TRUE(f.ItemKeys().empty());
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
}

TEST(PersistentQueueTest, RequestsInFlightAtAShutdownErrorComeBackAfterTheOthers) {
  Fixture f;
  auto q = f.Start();
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  auto a = MustRead(q);
  auto b = MustRead(q);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  EXPECT_EQ(f.store->closes, 0);  // two requests still open
  EXPECT_FALSE(q->Read(Context::Background()).has_value());
  a.done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  b.done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  EXPECT_EQ(f.store->closes, 1);

  q = f.Start();
  auto loaded = f.logs->WithMessage("Loaded queue metadata");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Find("dispatchedItems")->AsInt(), 2);
  auto moved = f.logs->WithMessage("Moved items for dispatching back to queue");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Find("numberOfItems")->AsInt(), 2);
  EXPECT_EQ(q->Size(), 5);
  std::vector<int64_t> order;
  for (int i = 0; i < 5; ++i) {
    auto item = MustRead(q);
    order.push_back(item.req->ItemsCount());
    item.done->OnDone({});
  }
  EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 5, 1, 2}));
  EXPECT_TRUE(f.ItemKeys().empty());
}

// The completions of a sent batch: one storage batch removes every request
// that completed; one that ended with a shutdown error stays listed and
// comes back at the next start, after the one never handed out.
TEST(PersistentQueueTest, CompletionsInAGroupRemoveTheirRequestsInOneStorageBatch) {
  Fixture f;
  auto q = f.Start();
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  std::vector<ReadableQueue::Item> items;
  for (int i = 0; i < 4; ++i) items.push_back(MustRead(q));
  const int before = f.store->batches;
  {
    DoneGroup group;
    items[0].done->OnDone({});
    items[1].done->OnDone(Error::New("refused"));  // not retried: done with it all the same
    items[2].done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
    items[3].done->OnDone({});
    EXPECT_EQ(f.store->batches, before);  // nothing before the group ends
    EXPECT_EQ(f.ItemKeys().size(), 5u);
  }
  EXPECT_EQ(f.store->batches, before + 1);
  EXPECT_EQ(f.ItemKeys(), (std::set<std::string>{"2", "4"}));
  EXPECT_EQ(q->Metadata().currently_dispatched_items, (std::vector<uint64_t>{2}));
  EXPECT_EQ(q->Size(), 2);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  EXPECT_EQ(f.store->closes, 1);  // the group gave the client back for all four

  q = f.Start();
  std::vector<int64_t> order;
  for (int i = 0; i < 2; ++i) {
    auto item = MustRead(q);
    order.push_back(item.req->ItemsCount());
    item.done->OnDone({});
  }
  EXPECT_EQ(order, (std::vector<int64_t>{5, 3}));
  EXPECT_TRUE(f.ItemKeys().empty());
}

// Waits, for at most 5 s, until a reader waits in q.
bool ReaderWaits(const std::shared_ptr<PersistentQueue>& q) {
  for (int i = 0; i < 2500 && q->WaitingReaders() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return q->WaitingReaders() == 1;
}

// An offer that finds a reader waiting and nothing queued before it hands
// its request out in the batch that stores it: one storage batch, the
// record listing it as dispatched, so a crash before its completion (a new
// run on the same store, no stop) queues it again. An offer whose batch
// fails lists nothing and the reader goes on waiting for the next one.
TEST(PersistentQueueTest, OfferToAWaitingReaderHandsOutInTheBatchThatStores) {
  Fixture f;
  auto q = f.Start();
  auto reader = std::async(std::launch::async, [q] { return q->Read(Context::Background()); });
  ASSERT_TRUE(ReaderWaits(q));
  f.store->fail_batches = 1;
  EXPECT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(7))).ok());
  EXPECT_TRUE(q->Metadata().currently_dispatched_items.empty());
  EXPECT_EQ(q->Metadata().read_index, q->Metadata().write_index);
  ASSERT_TRUE(ReaderWaits(q));
  const int before = f.store->batches;
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(2))).ok());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto item = reader.get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->req->ItemsCount(), 2);
  EXPECT_EQ(f.store->batches, before + 1);  // stored and handed out together
  auto stored = UnmarshalPersistentMetadata(f.store->data.at("qmv0"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->currently_dispatched_items, (std::vector<uint64_t>{0}));
  EXPECT_EQ(stored->read_index, 1u);

  auto again = f.Start();  // as after a kill: the request was never completed
  auto back = MustRead(again);
  EXPECT_EQ(back.req->ItemsCount(), 2);
  back.done->OnDone({});
  item->done->OnDone({});  // twice is allowed; nothing is lost
  EXPECT_TRUE(f.ItemKeys().empty());
}

// A group whose storage batch fails still removes the requests (the items
// first, then the record), as a single completion does.
TEST(PersistentQueueTest, GroupedCompletionWhoseBatchFailsDeletesTheItemsFirst) {
  Fixture f;
  auto q = f.Start();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  std::vector<ReadableQueue::Item> items;
  for (int i = 0; i < 3; ++i) items.push_back(MustRead(q));
  f.store->fail_batches = 1;
  {
    DoneGroup group;
    for (auto& item : items) item.done->OnDone({});
  }
  EXPECT_TRUE(f.Logged("Failed updating currently dispatched items, trying to delete the item first"));
  EXPECT_TRUE(f.ItemKeys().empty());
  EXPECT_TRUE(q->Metadata().currently_dispatched_items.empty());
  EXPECT_EQ(q->Size(), 0);
}

TEST(PersistentQueueTest, RequestsMovedBackAtStartStayListedWhenTheMoveFails) {
  Fixture f;
  auto q = f.Start();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  MustRead(q).done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  MustRead(q).done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());

  // Reading the record and the two items succeeds, the move fails: nothing
  // is lost, the two stay listed for the next start.
  f.store->skip_before_fail = 2;
  f.store->fail_batches = 1;
  q = f.Start();
  EXPECT_TRUE(f.Logged("Errors occurred while moving items for dispatching back to queue"));
  EXPECT_EQ(q->Size(), 3);
  EXPECT_EQ(f.ItemKeys(), (std::set<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());

  q = f.Start();
  EXPECT_TRUE(f.Logged("Moved items for dispatching back to queue"));
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    auto item = MustRead(q);
    order.push_back(item.req->ItemsCount());
    item.done->OnDone({});
  }
  EXPECT_EQ(order, (std::vector<int64_t>{3, 1, 2}));
  EXPECT_TRUE(f.ItemKeys().empty());
}

// One request of n records with a body of body_bytes each.
exporterhelper::RequestPtr LargeRequest(int n, size_t body_bytes) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr(std::string(body_bytes, 'x'));
  return NewLogsRequest(std::move(logs));
}

// Waits, for at most 5 s, until n readers wait for read bytes to come back.
bool ReadersWaitForRoom(const std::shared_ptr<PersistentQueue>& q, int64_t n) {
  for (int i = 0; i < 2500 && q->ReadersWaitingForRoom() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return q->ReadersWaitingForRoom() == n;
}

// What the queue holds read for sending stays within max_read_bytes: once
// the stored bytes of the requests handed out reach it, a reader waits
// instead of reading on, however much is stored; a request offered then is
// stored, not handed over past the bound. A completion gives its bytes back
// (one that ends with a shutdown error too, its request staying stored),
// and the shutdown ends the wait. Nothing is lost: the next start hands out
// what was never read and what ended with the shutdown.
TEST(PersistentQueueTest, ReadingForSendingStaysWithinTheByteBound) {
  Fixture sizing;
  ASSERT_TRUE(sizing.Start()->Offer(Context::Background(), NewLogsRequest(LogsToPersist(50))).ok());
  // What a request of 50 records counts for: its stored size and its items.
  const auto one = static_cast<int64_t>(sizing.store->data.at("0").size()) + 50 * kHeldBytesPerItem;

  Fixture f;
  auto q = f.Start(SizerType::Requests(), 100, false, /*max_read_bytes=*/2 * one + one / 2);
  for (int n = 50; n <= 54; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  std::vector<ReadableQueue::Item> out;
  for (int i = 0; i < 3; ++i) out.push_back(MustRead(q));  // two are below the bound, the third passes it
  int64_t held = 0;
  for (int i = 0; i < 3; ++i) {
    held += static_cast<int64_t>(f.store->data.at(std::to_string(i)).size()) + (50 + i) * kHeldBytesPerItem;
  }
  EXPECT_EQ(q->ReadBytes(), held);

  auto waiting = std::async(std::launch::async, [q] { return q->Read(Context::Background()); });
  ASSERT_TRUE(ReadersWaitForRoom(q, 1));
  EXPECT_EQ(q->Metadata().read_index, 3u) << "read past the bound";
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(55))).ok());
  EXPECT_EQ(q->Metadata().read_index, 3u) << "handed over past the bound";
  EXPECT_EQ(q->Metadata().currently_dispatched_items.size(), 3u);

  out[0].done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "no room came back";
  auto next = waiting.get();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->req->ItemsCount(), 53);

  auto stuck = std::async(std::launch::async, [q] { return q->Read(Context::Background()); });
  ASSERT_TRUE(ReadersWaitForRoom(q, 1));
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the shutdown did not end the wait";
  EXPECT_FALSE(stuck.get().has_value());
  out[1].done->OnDone({});
  out[2].done->OnDone({});
  next->done->OnDone({});
  EXPECT_EQ(q->ReadBytes(), 0);
  EXPECT_EQ(f.store->closes, 1);

  q = f.Start();
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    auto item = MustRead(q);
    order.push_back(item.req->ItemsCount());
    item.done->OnDone({});
  }
  EXPECT_EQ(order, (std::vector<int64_t>{54, 55, 50}));
  EXPECT_TRUE(f.ItemKeys().empty());
}

// A request larger than the bound alone is handed out while nothing else
// is out (else it would never be), and the next waits for its completion.
TEST(PersistentQueueTest, ARequestLargerThanTheByteBoundIsHandedOutAlone) {
  Fixture f;
  auto q = f.Start(SizerType::Requests(), 100, false, /*max_read_bytes=*/1);
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  auto first = MustRead(q);
  EXPECT_EQ(first.req->ItemsCount(), 1);
  auto waiting = std::async(std::launch::async, [q] { return q->Read(Context::Background()); });
  ASSERT_TRUE(ReadersWaitForRoom(q, 1));
  first.done->OnDone(Error::New("refused"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto second = waiting.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->req->ItemsCount(), 2);
  second->done->OnDone({});
  EXPECT_TRUE(f.ItemKeys().empty());
}

// Requests that were out at a stop are moved back at the next start a few
// at a time: no storage batch holds more than a couple of megabytes of
// them, however many there are (40 of 200 KB here). A batch that fails,
// while they are read or while they are moved, leaves those not moved
// listed: every request comes out once at the following start, those never
// handed out first.
TEST(PersistentQueueTest, RequestsMovedBackAtStartAreReadAFewMegabytesAtATime) {
  constexpr int kOut = 40;
  for (int skip : {-1, 2, 5}) {  // -1: no batch fails
    Fixture f;
    auto q = f.Start(SizerType::Requests(), 100);
    for (int n = 1; n <= kOut + 2; ++n) ASSERT_TRUE(q->Offer(Context::Background(), LargeRequest(n, 200000 / n)).ok());
    for (int i = 0; i < kOut; ++i) MustRead(q).done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
    ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
    f.store->most_bytes = 0;
    if (skip >= 0) {
      f.store->skip_before_fail = skip;
      f.store->fail_batches = 1;
    }
    q = f.Start(SizerType::Requests(), 100);
    EXPECT_LE(f.store->most_bytes, size_t{3} << 20) << "skip " << skip;
    EXPECT_EQ(q->Size(), kOut + 2) << "skip " << skip;
    if (skip >= 0) {
      EXPECT_EQ(f.store->fail_batches, 0) << "skip " << skip;
      ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
      q = f.Start(SizerType::Requests(), 100);
    }
    std::vector<int64_t> order;
    for (int i = 0; i < kOut + 2; ++i) {
      auto item = MustRead(q);
      order.push_back(item.req->ItemsCount());
      item.done->OnDone({});
    }
    std::vector<int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kOut + 2; ++i) ASSERT_EQ(sorted[i], i + 1) << "skip " << skip << ": lost or twice";
    EXPECT_EQ(order[0], kOut + 1) << "skip " << skip;
    EXPECT_EQ(order[1], kOut + 2) << "skip " << skip;
    EXPECT_TRUE(f.ItemKeys().empty()) << "skip " << skip;
  }
}

TEST(PersistentQueueTest, CapacityInEachUnit) {
  {
    Fixture f;
    auto q = f.Start(SizerType::Requests(), 2);
    ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
    ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(0))).ok());  // size 0 is stored too
    auto item = MustRead(q);
    EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))), ErrQueueIsFull());
    item.done->OnDone(Error::New("export failed"));  // any error but shutdown ends it
    EXPECT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
  }
  for (bool block : {false, true}) {
    Fixture f;
    auto q = f.Start(SizerType::Items(), 10, block);
    EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(11))), ErrQueueIsFull()) << block;
    ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(6))).ok());
    EXPECT_EQ(q->Size(), 6);
    EXPECT_EQ(q->Metadata().bytes_size, exporterhelper::NewLogsRequest(LogsToPersist(6))->BytesSize());
    auto item = MustRead(q);
    item.done->OnDone({});
    EXPECT_EQ(q->Size(), 0);
    EXPECT_EQ(q->Metadata().bytes_size, 0);
  }
}

TEST(PersistentQueueTest, BlockedOfferWaitsForRoomAndEndsAtShutdown) {
  Fixture f;
  auto q = f.Start(SizerType::Requests(), 1, /*block=*/true);
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
  auto item = MustRead(q);
  auto waiting = std::async(std::launch::async,
                            [q] { return q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(2))); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  item.done->OnDone({});
  EXPECT_TRUE(waiting.get().ok());

  auto stuck = std::async(std::launch::async,
                          [q] { return q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(3))); });
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(stuck.get(), ErrQueueStopped());
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))), ErrQueueStopped());
  // The request stored before the shutdown is still there for the next run.
  q = f.Start();
  EXPECT_EQ(MustRead(q).req->ItemsCount(), 2);
}

// The service begins to stop: a blocked offer ends as refused by a full
// queue (nothing hands out room while the exporter is still running behind
// the components being shut down), and so does at once a later one; a
// final flush is stored past the capacity, for the next start.
TEST(PersistentQueueTest, ReleaseWaitersEndsBlockedOffersAndStoresAFinalFlush) {
  Fixture f;
  auto q = f.Start(SizerType::Requests(), 1, /*block=*/true);
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
  auto item = MustRead(q);
  auto blocked = std::async(std::launch::async, [q] {
    // The deadline only keeps a fault from hanging the test for long.
    return q->Offer(Context::Background().WithTimeout(std::chrono::seconds(20)).first,
                    NewLogsRequest(LogsToPersist(2)));
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  q->ReleaseWaiters();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the offer still waits";
  EXPECT_EQ(blocked.get(), ErrQueueIsFull());
  EXPECT_EQ(
      q->Offer(Context::Background().WithTimeout(std::chrono::seconds(60)).first, NewLogsRequest(LogsToPersist(3))),
      ErrQueueIsFull());
  EXPECT_TRUE(q->Offer(consumer::WithFinalFlush(Context::Background()), NewLogsRequest(LogsToPersist(4))).ok());
  EXPECT_EQ(q->Size(), 2);
  // The request in flight ends with the shutdown; both are there at the
  // next start, the final flush first.
  item.done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopped")));
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  q = f.Start(SizerType::Requests(), 1, /*block=*/true);
  EXPECT_EQ(MustRead(q).req->ItemsCount(), 4);
  EXPECT_EQ(MustRead(q).req->ItemsCount(), 1);
}

TEST(PersistentQueueTest, FailedWriteLeavesNoGapAndCountsNothing) {
  Fixture f;
  auto q = f.Start(SizerType::Items(), 100);
  f.store->fail_batches = 1;
  Error err = q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(4)));
  EXPECT_EQ(err.Message(), "the storage extension has run out of available space");
  EXPECT_EQ(q->Size(), 0);
  EXPECT_EQ(q->Metadata().write_index, 0u);
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(2))).ok());
  EXPECT_EQ(q->Size(), 2);
  auto item = MustRead(q);
  EXPECT_EQ(item.req->ItemsCount(), 2);
  EXPECT_EQ(f.ItemKeys(), std::set<std::string>{"0"});
}

TEST(PersistentQueueTest, UndecodableItemIsSkippedAndDeleted) {
  Fixture f;
  auto q = f.Start();
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(2))).ok());
  {
    std::lock_guard lock(f.store->mu);
    f.store->data["0"] = std::string("\x0D\x01\0\0\0\x1A\x09", 7);  // an envelope cut short
  }
  auto item = MustRead(q);
  EXPECT_EQ(item.req->ItemsCount(), 2);
  EXPECT_TRUE(f.Logged("Failed to dispatch item"));
  EXPECT_EQ(f.ItemKeys(), std::set<std::string>{"1"});
  EXPECT_EQ(q->Metadata().currently_dispatched_items, std::vector<uint64_t>{1});
}

TEST(PersistentQueueTest, DamagedMetadata) {
  // Cut short after its indexes: the queue goes on from them instead of
  // writing new requests over the stored ones.
  {
    Fixture f;
    auto q = f.Start();
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
    auto first = MustRead(q);
    {
      std::lock_guard lock(f.store->mu);
      std::string& md = f.store->data["qmv0"];
      md.resize(md.size() - 4);
    }
    q = f.Start();
    EXPECT_FALSE(f.Logged("Failed getting metadata, starting with new ones"));
    ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(4))).ok());
    std::vector<int64_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(MustRead(q).req->ItemsCount());
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4}));
  }
  // Nothing readable and nothing stored: a fresh start, reported.
  {
    Fixture f;
    f.store->data["qmv0"] = "\xFF";
    auto q = f.Start();
    EXPECT_TRUE(f.Logged("Failed getting metadata, starting with new ones"));
    EXPECT_EQ(q->Metadata(), PersistentMetadata{});
  }
}

// A record unreadable from its first byte: the indexes are rebuilt from the
// stored keys, so the requests left (in flight ones included) come back in
// order, their sizes count again, and a new offer lands after them instead
// of on index 0.
TEST(PersistentQueueTest, UnreadableMetadataIsRebuiltFromTheStoredKeys) {
  Fixture f;
  auto q = f.Start(SizerType::Items(), 1000);
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  MustRead(q).done->OnDone({});  // 1 exported and deleted
  auto in_flight = MustRead(q);  // 2 never completes
  f.store->data["qmv0"] = "\xFF\xFF";
  {
    // Unrelated keys are no requests.
    std::lock_guard lock(f.store->mu);
    f.store->data["01"] = "x";
    f.store->data["note"] = "x";
  }

  q = f.Start(SizerType::Items(), 1000);
  auto rebuilt = f.logs->WithMessage("Failed getting metadata, rebuilding it from the stored requests");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].Find("numberOfItems")->AsInt(), 4);
  EXPECT_FALSE(f.Logged("Failed getting metadata, starting with new ones"));
  EXPECT_EQ(q->Size(), 2 + 3 + 4 + 5);
  EXPECT_EQ(q->Metadata().read_index, 5u);
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(6))).ok());
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) {
    auto item = MustRead(q);
    got.push_back(item.req->ItemsCount());
    item.done->OnDone({});
  }
  EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(q->Size(), 0);
  EXPECT_EQ(f.ItemKeys(), (std::set<std::string>{"01", "note"}));
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());

  // The rebuilt record was written: the next start reads it.
  q = f.Start(SizerType::Items(), 1000);
  EXPECT_TRUE(f.Logged("Loaded queue metadata"));
}

// A client that cannot list its keys: the start fails rather than write new
// requests over stored ones, and the client is closed.
TEST(PersistentQueueTest, UnreadableMetadataWithoutKeyListingFailsTheStart) {
  Fixture f;
  auto q = f.Start();
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))).ok());
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  f.store->data["qmv0"] = "\xFF";
  f.store->can_list = false;
  const int closes = f.store->closes;
  QueueSettings set{.sizer_type = SizerType::Requests(),
                    .capacity = 10,
                    .signal = "logs",
                    .storage_id = kStorageID,
                    .encoding = exporterhelper::LogsEncoding()};
  q = std::make_shared<PersistentQueue>(set);
  Error err = q->Start(Context::Background(), f.host);
  EXPECT_NE(err.Message().find("the stored requests cannot be listed: "
                               "listing keys is not supported by this storage client"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(f.store->closes, closes + 1);
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))), ErrQueueStopped());
  EXPECT_EQ(f.ItemKeys(), std::set<std::string>{"0"});
}

TEST(PersistentQueueTest, LegacyLayoutIsMigrated) {
  auto le64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto plain = [](int n) {
    auto b = tlog::ProtoMarshaler().MarshalLogs(LogsToPersist(n)).value();
    return std::string(b.begin(), b.end());
  };
  {
    Fixture f;
    f.store->data = {{"ri", le64(0)},
                     {"wi", le64(2)},
                     {"0", plain(1)},
                     {"1", plain(2)},
                     {"di", std::string("\x01\0\0\0", 4) + le64(7)},
                     {"7", plain(5)}};
    auto q = f.Start();
    EXPECT_TRUE(f.Logged("New queue metadata key not found, attempting to load legacy format."));
    EXPECT_TRUE(f.Logged("Moved items for dispatching back to queue"));
    EXPECT_TRUE(f.Logged("Successfully migrated to consolidated metadata format"));
    EXPECT_FALSE(f.Logged("Initializing new persistent queue"));
    EXPECT_EQ(f.store->data.count("ri") + f.store->data.count("wi") + f.store->data.count("di"), 0u);
    EXPECT_EQ(f.store->data.count("qmv0"), 1u);
    std::vector<int64_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(MustRead(q).req->ItemsCount());
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 5}));
  }
  {
    Fixture f;
    f.store->data = {{"di", std::string("\x01\0\0", 3)}};
    auto q = f.Start();
    auto failed = f.logs->WithMessage("Could not fetch items left for dispatch by consumers");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Find("error")->AsString(), "invalid value");
    EXPECT_EQ(f.store->data.count("di"), 0u);
    EXPECT_EQ(f.store->data.count("qmv0"), 1u);
  }
}

// Requests stored by an earlier run are exported after a start without any
// new offer: the consumers start at once when the queue is not empty.
TEST(PersistentQueueTest, StoredRequestsAreExportedWithoutANewOffer) {
  Fixture f;
  auto q = f.Start();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(n))).ok());
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());

  std::promise<void> all;
  std::atomic<int64_t> consumed{0};
  QueueSettings set{.sizer_type = SizerType::Requests(),
                    .capacity = 10,
                    .num_consumers = 2,
                    .signal = "logs",
                    .storage_id = kStorageID,
                    .encoding = exporterhelper::LogsEncoding(),
                    .id = component::MustNewID("otlp")};
  auto async = NewQueue(set, [&](const Context&, const RequestPtr& req, DonePtr done) {
    if ((consumed += req->ItemsCount()) == 6) all.set_value();
    done->OnDone({});
  });
  ASSERT_TRUE(async.ok());
  ASSERT_FALSE(async.value()->Start(Context::Background(), f.host));
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_FALSE(async.value()->Shutdown(Context::Background()));
  EXPECT_TRUE(f.ItemKeys().empty());
}

TEST(PersistentQueueTest, StartErrors) {
  Fixture f;
  f.host->exts.erase(kStorageID);
  QueueSettings set{.sizer_type = SizerType::Requests(),
                    .capacity = 10,
                    .signal = "logs",
                    .storage_id = kStorageID,
                    .encoding = exporterhelper::LogsEncoding()};
  auto q = std::make_shared<PersistentQueue>(set);
  EXPECT_EQ(q->Start(Context::Background(), f.host).Message(), "no storage client extension found");
  f.host->exts[kStorageID] = std::make_shared<NotStorage>();
  EXPECT_EQ(q->Start(Context::Background(), f.host).Message(), "requested extension is not a storage extension");
  // Never started: offers are refused, shutdown succeeds.
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToPersist(1))), ErrQueueStopped());
  EXPECT_TRUE(q->Shutdown(Context::Background()).ok());
}

}  // namespace
}  // namespace quarnel::queuebatch
