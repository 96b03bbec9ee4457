/*
 * Drives batchers built by NewBatcher through their public calls and checks what reaches the
 * export function and the completion handles. Exports records each export and RecordingDone each
 * completion, both behind a mutex and a condition variable, because batched exports run on worker
 * threads while the test thread waits. Make and MakeWith return a batcher that is already started;
 * a test then consumes requests, waits where the order matters, and calls Shutdown to push out
 * what is pending before it counts. Flush timeouts of an hour keep the timer out of tests about
 * other triggers, so there a batch leaves by size, eviction, the flush at stop or shutdown. The
 * closing tests check partition keys, merged contexts and a construction error without consuming a
 * request.
 */
#include "exporter/exporterhelper/queuebatch/batcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "client/client.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::queuebatch {
namespace {

using namespace std::chrono_literals;
using exporterhelper::NewLogsRequest;
using exporterhelper::SizerType;

// All n records sit under one resource and one scope and share one body, so the item count is n
// and any record names its request. Use n of at least 1 for requests that get exported, since
// FirstTag reads the first record.
tlog::Logs MakeLogs(int n, const std::string& tag = "r") {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr(tag);
  return logs;
}

// The first record's body of an exported request: which request its data
// came from.
std::string FirstTag(const RequestPtr& req) {
  // The downcast is unchecked: it holds because the tests feed in nothing but logs requests. In a
  // merged batch the tag is that of the data placed first, so a batch of "early" and "late"
  // records reads as "early".
  const auto& logs = static_cast<const exporterhelper::LogsRequest&>(*req).Batch();
  return std::string(logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Str());
}

// Records every export (item count, first tag, the context's tenant).
struct Exports {
  struct Export {
    int64_t items;
    std::string tag;
    std::vector<std::string> tenant;
    bool has_deadline;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Export> all;
  // Returned by every export. Set it before the first Consume, because the tests write it without
  // taking mu.
  Error result;

  // The returned function keeps a pointer to this object, so the object must outlive the batcher.
  // Tests declare it before the batcher, which makes it the later of the two to be destroyed.
  ExportFunc Func() {
    return [this](const Context& ctx, const RequestPtr& req) {
      std::lock_guard lock(mu);
      all.push_back({req->ItemsCount(), FirstTag(req), client::FromContext(ctx).metadata.Get("tenant"),
                     ctx.Deadline().has_value()});
      // Signals before the export has returned, so a test woken by WaitFor may still find the
      // request's Done not called. Tests that need the completion wait on the RecordingDone or
      // call Shutdown first.
      cv.notify_all();
      return result;
    };
  }
  // Copies the counts under the lock, in the order the exports ran. With several workers that need
  // not be the order in which the requests were consumed.
  std::vector<int64_t> Sizes() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (const auto& e : all) out.push_back(e.items);
    return out;
  }
  // Waits for at least n exports, counted from the start and not from this call. There is no time
  // limit: an export that never comes hangs the test instead of failing it.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return all.size() >= n; });
  }
};

// A completion handle that remembers its one call.
class RecordingDone final : public Done {
 public:
  void OnDone(const Error& err) override {
    std::lock_guard lock(mu_);
    // Counted rather than flagged, so that a second completion of the same request shows up as
    // Calls() == 2.
    ++calls_;
    err_ = err;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Returns at once if the completion came before the call, because the predicate looks at the
  // count and not at the notification. It does not show that no second call follows; check Calls()
  // after Shutdown for that.
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  Error err_;
};

// Leaves the partition section at its defaults, where cache_size is 0, so tests that pass a
// partitioner fill that section in themselves.
BatchConfig Items(int64_t min, int64_t max, std::chrono::nanoseconds flush = 1h) {
  BatchConfig cfg;
  cfg.sizer = SizerType::Items();
  cfg.min_size = min;
  cfg.max_size = max;
  cfg.flush_timeout = flush;
  return cfg;
}

// A started batcher exporting through `fn`.
BatcherPtr MakeWith(const BatchConfig* cfg, ExportFunc fn, int64_t workers = 4,
                    std::shared_ptr<const Partitioner> partitioner = nullptr, MergeCtxFunc merge = nullptr,
                    component::TelemetrySettings tel = {}) {
  auto b = NewBatcher(cfg, BatcherParams{.partitioner = std::move(partitioner),
                                         .merge_ctx = std::move(merge),
                                         .export_func = std::move(fn),
                                         .worker_count = workers,
                                         .id = component::MustNewID("otlp_http"),
                                         .signal = "logs",
                                         .telemetry = tel});
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(b.ok());
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that Start succeeded. The
  // same reading applies to the Shutdown checks below.
  EXPECT_FALSE(b.value()->Start(Context::Background(), nullptr));
  return b.value();
}

BatcherPtr Make(const BatchConfig* cfg, Exports& ex, int64_t workers = 4,
                std::shared_ptr<const Partitioner> partitioner = nullptr, MergeCtxFunc merge = nullptr,
                component::TelemetrySettings tel = {}) {
  return MakeWith(cfg, ex.Func(), workers, std::move(partitioner), std::move(merge), std::move(tel));
}

// The metadata key is written "Tenant" while Exports looks up "tenant", so the tests rely on
// lookups that ignore case. The address gives the context client information beyond the metadata.
Context Tenant(const std::vector<std::string>& values) {
  return client::NewContext(Context::Background(), client::Info{.addr = client::Addr{"tcp", "10.0.0.1:1"},
                                                                .auth = {},
                                                                .metadata = client::NewMetadata({{"Tenant", values}})});
}

TEST(BatcherTest, WithoutBatchSectionEachRequestIsExportedAlone) {
  Exports ex;
  ex.result = Error::New("refused");
  auto b = Make(nullptr, ex);
  auto done = std::make_shared<RecordingDone>();
  b->Consume(Context::Background(), NewLogsRequest(MakeLogs(3)), done);
  // Exported on the calling task: finished when Consume returns.
  EXPECT_EQ(ex.Sizes(), std::vector<int64_t>{3});
  EXPECT_EQ(done->Calls(), 1);
  // The export's error reaches Done as it was returned, with nothing joined or wrapped around it.
  EXPECT_EQ(done->Wait(), ex.result);
}

TEST(BatcherTest, GathersUntilMinSizeAndSendsLargeRequestsUnsplit) {
  Exports ex;
  // Two requests of 3000 make 6000, still below 8192; the third brings the batch to 9000 and sends
  // it whole. A max_size of 0 sets no upper bound, so the later request of 20000 is exported in
  // one piece.
  const BatchConfig cfg = Items(8192, 0);
  auto b = Make(&cfg, ex);
  std::vector<std::shared_ptr<RecordingDone>> dones;
  for (int i = 0; i < 3; ++i) {
    dones.push_back(std::make_shared<RecordingDone>());
    b->Consume(Context::Background(), NewLogsRequest(MakeLogs(3000, "batch")), dones.back());
  }
  // The batch of 9000 must be out before the large request is offered, so that the two are seen as
  // separate exports.
  ex.WaitFor(1);
  dones.push_back(std::make_shared<RecordingDone>());
  b->Consume(Context::Background(), NewLogsRequest(MakeLogs(20000, "big")), dones.back());
  ex.WaitFor(2);
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  std::vector<int64_t> sizes = ex.Sizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int64_t>{9000, 20000}));
  for (const auto& d : dones) EXPECT_EQ(d->Calls(), 1);
}

TEST(BatcherTest, SplitsAtMaxSizeAndCompletesARequestAfterAllItsPieces) {
  Exports ex;
  // With both sizes at 8192, the 5000 + 20000 = 25000 records leave as three pieces of 8192 (24576
  // in all) and a rest of 424. The first piece holds the 5000 early records and 3192 of the late
  // ones.
  const BatchConfig cfg = Items(8192, 8192);
  auto b = Make(&cfg, ex);
  auto first = std::make_shared<RecordingDone>();
  auto big = std::make_shared<RecordingDone>();
  b->Consume(Tenant({"early"}), NewLogsRequest(MakeLogs(5000, "early")), first);
  b->Consume(Tenant({"late"}), NewLogsRequest(MakeLogs(20000, "late")), big);
  // The three full pieces leave without a flush; the rest of 424 is below min_size and stays until
  // Shutdown.
  ex.WaitFor(3);
  EXPECT_EQ(first->Wait(), Error());
  EXPECT_EQ(big->Calls(), 0);  // its last 424 items are still pending
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  EXPECT_EQ(big->Calls(), 1);
  // Taken by hand because the loops below read ex.all directly. Calling Sizes() while holding it
  // would lock the same non-recursive mutex twice.
  std::lock_guard lock(ex.mu);
  ASSERT_EQ(ex.all.size(), 4u);
  // Four workers may export the pieces in any order, so the sizes are compared without regard to
  // it.
  std::multiset<int64_t> sizes;
  for (const auto& e : ex.all) sizes.insert(e.items);
  EXPECT_EQ(sizes, (std::multiset<int64_t>{8192, 8192, 8192, 424}));
  // The earlier request's data travels in the first piece, under a merged
  // context that carries no client information; the pending rest keeps the
  // request's own context.
  for (const auto& e : ex.all) {
    if (e.tag == "early") {
      EXPECT_TRUE(e.tenant.empty());
    }
    if (e.items == 424) {
      EXPECT_EQ(e.tenant, std::vector<std::string>{"late"});
    }
  }
}

TEST(BatcherTest, ErrorsOfPiecesReachTheRequestJoined) {
  Exports ex;
  ex.result = Error::New("down");
  // 25 records are cut into 10, 10 and 5. The first two pieces leave because they are full and the
  // last at Shutdown; each fails with "down", and the request gets all three errors in its single
  // completion.
  const BatchConfig cfg = Items(10, 10);
  auto b = Make(&cfg, ex);
  auto done = std::make_shared<RecordingDone>();
  b->Consume(Context::Background(), NewLogsRequest(MakeLogs(25)), done);
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  EXPECT_EQ(done->Calls(), 1);
  EXPECT_EQ(done->Wait().Message(), "down; down; down");
}

TEST(BatcherTest, RequestThatCannotBeSplitIsCompletedWithItsError) {
  Exports ex;
  BatchConfig cfg;
  cfg.sizer = SizerType::Bytes();
  cfg.min_size = 1;
  cfg.max_size = 5;  // smaller than any record
  cfg.flush_timeout = 1h;
  auto b = Make(&cfg, ex);
  auto done = std::make_shared<RecordingDone>();
  b->Consume(Context::Background(), NewLogsRequest(MakeLogs(2)), done);
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  // Neither record fits into 5 bytes, so no piece exists to export, and Shutdown finds nothing
  // pending. The request is completed with the splitting error, which counts both records as
  // dropped.
  EXPECT_TRUE(ex.Sizes().empty());
  EXPECT_EQ(done->Calls(), 1);
  const std::string msg = done->Wait().Message();
  EXPECT_EQ(msg, "single log record exceeds the max size limit, dropping items: 2");
}

TEST(BatcherTest, FlushTimeoutSendsABatchBelowMinSize) {
  Exports ex;
  // 7 records are far below min_size 1000, and the test waits for the export before it calls
  // Shutdown, which leaves the 5 ms timer as the trigger.
  const BatchConfig cfg = Items(1000, 0, 5ms);
  auto b = Make(&cfg, ex);
  auto done = std::make_shared<RecordingDone>();
  b->Consume(Context::Background(), NewLogsRequest(MakeLogs(7)), done);
  ex.WaitFor(1);  // only the timer can send it
  EXPECT_EQ(ex.Sizes(), std::vector<int64_t>{7});
  EXPECT_EQ(done->Wait(), Error());
  EXPECT_FALSE(b->Shutdown(Context::Background()));
}

TEST(BatcherTest, ShutdownSendsEveryPendingBatchOfEveryPartition) {
  Exports ex;
  BatchConfig cfg = Items(1000, 0);
  cfg.partition.metadata_keys = {"tenant"};
  cfg.partition.cache_size = 10;
  cfg.partition.idle_timeout = 1h;
  auto b = Make(&cfg, ex, 2, std::make_shared<MetadataKeysPartitioner>(cfg.partition.metadata_keys),
                NewMetadataKeysMergeCtx(cfg.partition.metadata_keys));
  std::vector<std::shared_ptr<RecordingDone>> dones;
  for (const char* t : {"a", "b", "c", "a"}) {
    dones.push_back(std::make_shared<RecordingDone>());
    b->Consume(Tenant({t}), NewLogsRequest(MakeLogs(2, t)), dones.back());
  }
  // Nothing may have left yet: each partition is far below 1000 items, the timeout is an hour, and
  // three partitions fit into a cache of 10, so none is evicted.
  EXPECT_TRUE(ex.Sizes().empty());
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  for (const auto& d : dones) EXPECT_EQ(d->Calls(), 1);
  std::lock_guard lock(ex.mu);
  ASSERT_EQ(ex.all.size(), 3u);
  for (const auto& e : ex.all) {
    // The two requests of tenant a were merged into 2 + 2 = 4 items, while b and c kept their 2
    // each. The check goes by tag because two workers may export the partitions in any order.
    EXPECT_EQ(e.items, e.tag == "a" ? 4 : 2) << e.tag;
    // The merged batch keeps only the partition's metadata.
    if (e.tag == "a") {
      EXPECT_EQ(e.tenant, std::vector<std::string>{"a"});
    }
  }
}

// As the stop begins, the batches begun leave at once, without their flush
// timeout, even while every worker is busy (the caller does not wait for
// one); a request consumed afterwards batches as before and leaves at
// Shutdown.
TEST(BatcherTest, FlushAtStopSendsTheBatchesBegunWithoutWaitingForAWorker) {
  // Runs once with a partitioner and once without, since FlushAtStop has to behave alike in both
  // setups.
  for (const bool partitioned : {false, true}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "one partition");
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::pair<std::string, int64_t>> sent;
    // Captures the locals of this loop turn by reference, so every export must be over before the
    // turn ends. Shutdown below sees to that.
    ExportFunc fn = [&](const Context&, const RequestPtr& req) {
      std::unique_lock lock(mu);
      sent.emplace_back(FirstTag(req), req->ItemsCount());
      cv.notify_all();
      // Holds the worker inside the export until the test sets open. The wait releases mu, so the
      // test thread can still read sent and open the gate.
      if (FirstTag(req) == "busy") cv.wait(lock, [&] { return open; });
      return Error();
    };
    BatchConfig cfg = Items(1000, 0);
    cfg.partition.metadata_keys = {"tenant"};
    cfg.partition.cache_size = 10;
    cfg.partition.idle_timeout = 1h;
    BatcherPtr b = MakeWith(
        &cfg, fn, 1, partitioned ? std::make_shared<MetadataKeysPartitioner>(cfg.partition.metadata_keys) : nullptr);
    // The one worker is held by a full batch.
    auto busy = std::make_shared<RecordingDone>();
    // 1000 items equal min_size, and reaching it is enough: the batch is sent at once.
    b->Consume(Tenant({"a"}), NewLogsRequest(MakeLogs(1000, "busy")), busy);
    {
      std::unique_lock lock(mu);
      // Waits until the worker is inside the export. Without this, the next request could arrive
      // while the worker is still free, and the test would not show what it is for.
      cv.wait(lock, [&] { return !sent.empty(); });
    }
    auto begun = std::make_shared<RecordingDone>();
    b->Consume(Tenant({"b"}), NewLogsRequest(MakeLogs(3, "begun")), begun);
    // If this call waited for a free worker it would hang here, because the gate that frees the
    // worker is opened below, on this same thread.
    b->FlushAtStop();  // returns with the worker still held
    {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    EXPECT_EQ(begun->Wait(), Error());  // sent long before its timeout of an hour
    auto later = std::make_shared<RecordingDone>();
    b->Consume(Tenant({"b"}), NewLogsRequest(MakeLogs(2, "later")), later);
    // Gives a wrong early export time to show itself. A slow machine cannot make a correct batcher
    // fail here, as the batch's own timeout is an hour away.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later->Calls(), 0) << "a request after the flush was sent alone";
    EXPECT_FALSE(b->Shutdown(Context::Background()));
    EXPECT_EQ(later->Calls(), 1);
    EXPECT_EQ(busy->Calls(), 1);
    std::lock_guard lock(mu);
    // The order is fixed even though it is compared exactly: busy was recorded before begun was
    // consumed, and begun was completed before later was consumed.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, int64_t>>{{"busy", 1000}, {"begun", 3}, {"later", 2}}));
  }
}

// Marks, at the end of a thread that exported, that the thread has ended:
// as a library's per-thread state is freed by a handler run at the
// thread's exit, after the export returned. The handler takes its time.
struct ThreadEnd {
  // Null on threads that did not export, whose destructor then does nothing. Shared ownership
  // keeps the counter alive even if a thread outlasts the test body that made it.
  std::shared_ptr<std::atomic<int>> ended;
  ~ThreadEnd() {
    if (ended == nullptr) return;
    // Widens the gap between the end of the export and the end of the thread, so that a Shutdown
    // that did not wait for the thread would return with the count still too low.
    std::this_thread::sleep_for(100ms);
    ended->fetch_add(1);
  }
};
// A thread's thread_local objects are destroyed before a join on it returns, so joining is enough
// to have this destructor finished.
thread_local ThreadEnd thread_end;

// Every thread that exported has ended, its exit handlers run, once
// Shutdown returns: the process may exit then, and a thread still ending
// would leave what its handlers free unfreed (a leak at exit). Exports
// sent at once, at the flush as the stop begins and at Shutdown.
TEST(BatcherTest, ShutdownReturnsOnceEveryThreadThatExportedHasEnded) {
  for (const bool partitioned : {false, true}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "one partition");
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> exporters{0};  // the threads that exported
    ExportFunc fn = [&exporters, ended](const Context&, const RequestPtr&) {
      // The first export on a thread marks it; later ones on the same thread find the mark and are
      // not counted again.
      if (thread_end.ended == nullptr) {
        thread_end.ended = ended;
        exporters.fetch_add(1);
      }
      return Error();
    };
    BatchConfig cfg = Items(100, 0);
    cfg.partition.metadata_keys = {"tenant"};
    cfg.partition.cache_size = 10;
    cfg.partition.idle_timeout = 1h;
    BatcherPtr b = MakeWith(
        &cfg, fn, 2, partitioned ? std::make_shared<MetadataKeysPartitioner>(cfg.partition.metadata_keys) : nullptr);
    std::vector<std::shared_ptr<RecordingDone>> dones;
    auto consume = [&](const char* tenant, int n) {
      dones.push_back(std::make_shared<RecordingDone>());
      b->Consume(Tenant({tenant}), NewLogsRequest(MakeLogs(n, tenant)), dones.back());
    };
    consume("a", 100);  // full: sent at once
    consume("b", 100);
    EXPECT_EQ(dones[0]->Wait(), Error());
    EXPECT_EQ(dones[1]->Wait(), Error());
    consume("a", 3);  // begun: sent as the stop begins
    b->FlushAtStop();
    EXPECT_EQ(dones.back()->Wait(), Error());
    consume("b", 5);  // begun after it: sent at Shutdown
    EXPECT_FALSE(b->Shutdown(Context::Background()));
    // Read right after Shutdown, before the other checks, which would give a late thread time to
    // finish and hide the fault this test looks for.
    const int at_return = ended->load();
    for (const auto& d : dones) EXPECT_EQ(d->Calls(), 1);
    // How many threads share the exports is left open; one is enough to make the comparison below
    // mean something.
    EXPECT_GE(exporters.load(), 1);
    EXPECT_EQ(at_return, exporters.load()) << "threads that exported were still ending when Shutdown returned";
  }
}

TEST(BatcherTest, EvictionSendsTheLeastRecentlyUsedPartitionsBatch) {
  Exports ex;
  BatchConfig cfg = Items(1000, 0);
  cfg.partition.metadata_keys = {"tenant"};
  // With room for one partition, each request for the other tenant evicts the current one. Its
  // batch of 1 item is then sent, though it is far below 1000 and its timeout is an hour.
  cfg.partition.cache_size = 1;
  cfg.partition.idle_timeout = 1h;
  auto mp = service::sdk::NewMeterProvider();
  component::TelemetrySettings tel;
  tel.meter_provider = mp;
  auto b = Make(&cfg, ex, 1, std::make_shared<MetadataKeysPartitioner>(cfg.partition.metadata_keys), nullptr, tel);
  b->Consume(Tenant({"a"}), NewLogsRequest(MakeLogs(1, "a")), std::make_shared<RecordingDone>());
  b->Consume(Tenant({"b"}), NewLogsRequest(MakeLogs(1, "b")), std::make_shared<RecordingDone>());
  // Waiting for each evicted batch before the next request is consumed keeps the recorded order
  // fixed.
  ex.WaitFor(1);
  b->Consume(Tenant({"a"}), NewLogsRequest(MakeLogs(1, "a")), std::make_shared<RecordingDone>());
  ex.WaitFor(2);
  // Gives no value when the gauge is not reported at all, which the last check tells apart from a
  // gauge that reports 0.
  auto gauge = [&](std::string_view name) -> std::optional<int64_t> {
    for (const auto& p : mp->Collect()) {
      if (p.name == name) return std::get<int64_t>(p.value);
    }
    return std::nullopt;
  };
  EXPECT_EQ(gauge("tessark_exporter_queue_batch_partition_cache_size"), 1);
  EXPECT_EQ(gauge("tessark_exporter_queue_batch_partition_cache_capacity"), 1);
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  std::lock_guard lock(ex.mu);
  std::vector<std::string> tags;
  for (const auto& e : ex.all) tags.push_back(e.tag);
  // Evicted a (with one worker: the eviction's flush still finds it), then
  // b, then the last a at shutdown.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "a"}));
  // After Shutdown the batcher no longer reports its gauge, although the meter provider is still
  // alive.
  EXPECT_EQ(gauge("tessark_exporter_queue_batch_partition_cache_size"), std::nullopt);
}

TEST(BatcherTest, IdlePartitionIsRemovedAtItsTimerTick) {
  Exports ex;
  BatchConfig cfg = Items(1000, 0, 2ms);
  cfg.partition.metadata_keys = {"tenant"};
  cfg.partition.cache_size = 5;
  // Shorter than the 2 ms flush timer, so a partition that gets nothing new has passed its idle
  // limit by the time a later tick looks at it.
  cfg.partition.idle_timeout = 1ms;
  auto mp = service::sdk::NewMeterProvider();
  component::TelemetrySettings tel;
  tel.meter_provider = mp;
  auto b = Make(&cfg, ex, 2, std::make_shared<MetadataKeysPartitioner>(cfg.partition.metadata_keys), nullptr, tel);
  b->Consume(Tenant({"a"}), NewLogsRequest(MakeLogs(1, "a")), std::make_shared<RecordingDone>());
  ex.WaitFor(1);
  // Returns -1 for a missing gauge, so that the loop below ends on a reported size of 0 and not on
  // a gauge that is absent.
  auto count = [&] {
    for (const auto& p : mp->Collect()) {
      if (p.name == "tessark_exporter_queue_batch_partition_cache_size") return std::get<int64_t>(p.value);
    }
    return int64_t{-1};
  };
  while (count() != 0) std::this_thread::yield();
  // The next request for the key makes a new partition.
  b->Consume(Tenant({"a"}), NewLogsRequest(MakeLogs(1, "a")), std::make_shared<RecordingDone>());
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(b->Shutdown(Context::Background()));
  // Two exports of 1 item, not one of 2: the second request began a batch of its own.
  EXPECT_EQ(ex.Sizes(), (std::vector<int64_t>{1, 1}));
}

TEST(MetadataKeysPartitionerTest, Keys) {
  const MetadataKeysPartitioner p({"tenant", "env"});
  const auto req = NewLogsRequest(MakeLogs(1));
  auto key = [&](std::map<std::string, std::vector<std::string>> md) {
    return p.GetKey(client::NewContext(Context::Background(),
                                       client::Info{.addr = {}, .auth = {}, .metadata = client::NewMetadata(md)}),
                    *req);
  };
  // A context without metadata and one with other keys alone both give the empty key, so such
  // requests share one partition.
  EXPECT_EQ(p.GetKey(Context::Background(), *req), "");
  EXPECT_EQ(key({{"other", {"x"}}}), "");
  EXPECT_EQ(key({{"TENANT", {"a"}}}), key({{"tenant", {"a"}}}));
  // The order of the values counts: x, y and y, x are different partitions.
  EXPECT_NE(key({{"env", {"x", "y"}}}), key({{"env", {"y", "x"}}}));
  // Values that contain the separators of a plain joined key stay apart.
  EXPECT_NE(key({{"tenant", {"a", "b"}}}), key({{"tenant", {std::string("a\0b", 3)}}}));
  // The explicit length 7 covers a, NUL, env, NUL, x; without it the string would end at the first
  // NUL. Joined by NUL alone, this single value would look like tenant a followed by env x.
  EXPECT_NE(key({{"tenant", {"a"}}, {"env", {"x"}}}), key({{"tenant", {std::string("a\0env\0x", 7)}}}));
  EXPECT_NE(key({{"tenant", {"a"}}}), key({{"env", {"a"}}}));
}

TEST(MetadataKeysMergeCtxTest, KeepsOnlyTheConfiguredKeysWithValues) {
  auto merge = NewMetadataKeysMergeCtx({"tenant", "missing"});
  // Carries an address, an Authorization value and a deadline besides the tenant, each of which
  // the merged context has to leave behind.
  auto [first, cancel] = client::NewContext(Context::Background(),
                                            client::Info{.addr = client::Addr{"tcp", "10.0.0.1:1"},
                                                         .auth = {},
                                                         .metadata = client::NewMetadata(
                                                             {{"Tenant", {"a"}}, {"Authorization", {"x"}}})})
                             .WithTimeout(1h);
  Context merged = merge(first, Context::Background());
  // Cancelled after the merge, so the final check shows that the merged context does not follow
  // the cancellation of the one it came from.
  cancel();
  const client::Info info = client::FromContext(merged);
  EXPECT_EQ(info.metadata.Get("TENANT"), std::vector<std::string>{"a"});
  // The configured key "missing" had no values and so is absent, rather than present with an empty
  // list.
  EXPECT_EQ(info.metadata.Keys(), std::vector<std::string>{"tenant"});
  EXPECT_FALSE(info.addr.has_value());
  EXPECT_FALSE(merged.Deadline().has_value());
  EXPECT_FALSE(merged.Done());
}

TEST(NewBatcherTest, MultiBatcherNeedsAPositiveCacheSize) {
  Exports ex;
  // Leaves cache_size at 0. PartitionConfig::Validate would refuse that, but NewBatcher is called
  // here directly, so its own check has to catch it.
  BatchConfig cfg = Items(10, 0);
  auto b = NewBatcher(
      &cfg, BatcherParams{.partitioner = std::make_shared<MetadataKeysPartitioner>(std::vector<std::string>{"tenant"}),
                          .export_func = ex.Func()});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "error during creating multi batcher: must provide a positive size");
}

}  // namespace
}  // namespace quarnel::queuebatch
