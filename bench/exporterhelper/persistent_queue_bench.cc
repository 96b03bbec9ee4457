// Requests per second through the persistent sending queue on the file
// storage client, beside raw LMDB writes of the same sizes in the same run.
// Arguments: fsync (0/1) and the body size of the one log record of each
// request (the stored request is that plus ~60 bytes; the "stored" counter
// gives its size).
//
//   PersistentQueueOffer  offers only (the queue is emptied every 500
//                         offers, outside the timing): one transaction each
//   PersistentQueueCycle  offer, hand-out and completion of each request:
//                         three transactions
//   PersistentQueueGroup  80 offers, 80 hand-outs, and their completions
//                         in one DoneGroup (as a sent batch completes the
//                         requests merged into it): 161 transactions per 80
//   PersistentQueueHandOff  offers to a queue whose reader (another thread)
//                         waits and completes each at once: a request
//                         offered while the reader waits is handed out by
//                         the transaction that stores it (two per request,
//                         not three)
//   RawLmdbPut            one put and commit of the stored size
//   RawLmdbCycle          the queue's three transactions done by hand: the
//                         record and the item put, the record put, the
//                         record put and the item deleted
//
//   build/bench/exporterhelper/exporterhelper_persistent_bench --benchmark_filter='fsync:1'
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/queuebatch/persistent_queue.h"
#include "extension/storage/filestorage/client.h"
#include "extension/storage/filestorage/testing_host.h"

namespace quarnel::queuebatch {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pqueue_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Host = filestorage::testing::StorageHost;

RequestPtr MakeRequest(int64_t body) {
  tlog::Logs logs = tlog::NewLogs();
  auto r = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  r.SetTimestamp(tcommon::Timestamp(1'700'000'000'000'000'000ULL));
  r.Body().SetStr(std::string(static_cast<size_t>(body), 'x'));
  return exporterhelper::NewLogsRequest(logs);
}

int64_t StoredSize(const RequestPtr& req) {
  auto b = exporterhelper::LogsEncoding()->Marshal(Context::Background(), *req);
  return b.ok() ? static_cast<int64_t>(b->size()) : 0;
}

std::shared_ptr<PersistentQueue> OpenQueue(const BenchDir& dir, bool fsync, benchmark::State& state) {
  QueueSettings set{.sizer_type = exporterhelper::SizerType::Requests(),
                    .capacity = 100000,
                    .block_on_overflow = false,
                    .signal = "logs",
                    .storage_id = component::MustNewID("file_storage"),
                    .encoding = exporterhelper::LogsEncoding(),
                    .id = component::MustNewID("otlp"),
                    .telemetry = {}};
  auto q = std::make_shared<PersistentQueue>(set);
  if (Error err = q->Start(Context::Background(), std::make_shared<Host>(dir.Path(), fsync))) {
    state.SkipWithError(err.Message().c_str());
    return nullptr;
  }
  return q;
}

bool Drain(PersistentQueue& q) {
  while (q.Size() > 0) {
    auto item = q.Read(Context::Background());
    if (!item) return false;
    item->done->OnDone({});
  }
  return true;
}

void BM_PersistentQueueOffer(benchmark::State& state) {
  BenchDir dir;
  auto q = OpenQueue(dir, state.range(0) != 0, state);
  if (q == nullptr) return;
  const RequestPtr req = MakeRequest(state.range(1));
  const Context ctx = Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    if (Error err = q->Offer(ctx, req)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    if (++n % 500 == 0) {
      state.PauseTiming();
      if (!Drain(*q)) state.SkipWithError("drain failed");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(StoredSize(req));
  (void)Drain(*q);
  (void)q->Shutdown(ctx);  // nothing to report from a benchmark's teardown
}

void BM_PersistentQueueCycle(benchmark::State& state) {
  BenchDir dir;
  auto q = OpenQueue(dir, state.range(0) != 0, state);
  if (q == nullptr) return;
  const RequestPtr req = MakeRequest(state.range(1));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (Error err = q->Offer(ctx, req)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    auto item = q->Read(ctx);
    if (!item) {
      state.SkipWithError("nothing handed out");
      break;
    }
    item->done->OnDone({});
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(StoredSize(req));
  (void)q->Shutdown(ctx);
}

void BM_PersistentQueueGroup(benchmark::State& state) {
  BenchDir dir;
  auto q = OpenQueue(dir, state.range(0) != 0, state);
  if (q == nullptr) return;
  const RequestPtr req = MakeRequest(state.range(1));
  const Context ctx = Context::Background();
  constexpr int kGroup = 80;
  std::vector<DonePtr> dones;
  for (auto _ : state) {
    for (int i = 0; i < kGroup; ++i) {
      if (Error err = q->Offer(ctx, req)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    for (int i = 0; i < kGroup; ++i) {
      auto item = q->Read(ctx);
      if (!item) {
        state.SkipWithError("nothing handed out");
        return;
      }
      dones.push_back(std::move(item->done));
    }
    {
      DoneGroup group;
      for (const auto& d : dones) d->OnDone({});
    }
    dones.clear();
  }
  state.SetItemsProcessed(state.iterations() * kGroup);
  state.counters["stored"] = static_cast<double>(StoredSize(req));
  (void)q->Shutdown(ctx);
}

void BM_PersistentQueueHandOff(benchmark::State& state) {
  BenchDir dir;
  auto q = OpenQueue(dir, state.range(0) != 0, state);
  if (q == nullptr) return;
  const RequestPtr req = MakeRequest(state.range(1));
  const Context ctx = Context::Background();
  std::thread reader([q] {
    while (auto item = q->Read(Context::Background())) item->done->OnDone({});
  });
  for (auto _ : state) {
    if (Error err = q->Offer(ctx, req)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  while (q->Size() > 0) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(StoredSize(req));
  (void)q->Shutdown(ctx);
  reader.join();
}

// A raw environment opened with the file storage client's flags.
class RawEnv {
 public:
  RawEnv(const std::string& path, bool fsync) {
    mdb_env_create(&env_);
    mdb_env_set_maxdbs(env_, 2);
    mdb_env_set_mapsize(env_, size_t{1} << 32);
    rc_ = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | (fsync ? 0u : MDB_NOSYNC), 0600);
  }
  ~RawEnv() { mdb_env_close(env_); }
  int Status() const { return rc_; }
  // One write transaction: the puts, then the deletes.
  int Write(std::initializer_list<std::pair<std::string_view, std::string_view>> puts,
            std::initializer_list<std::string_view> dels) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return rc;
    rc = mdb_dbi_open(txn, "default", MDB_CREATE, &dbi);
    for (const auto& [key, value] : puts) {
      if (rc != 0) break;
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      rc = mdb_put(txn, dbi, &k, &v, 0);
    }
    for (std::string_view key : dels) {
      if (rc != 0) break;
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      rc = mdb_del(txn, dbi, &k, nullptr);
    }
    if (rc != 0) {
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }

 private:
  MDB_env* env_ = nullptr;
  int rc_ = 0;
};

void BM_RawLmdbPut(benchmark::State& state) {
  BenchDir dir;
  RawEnv env(dir.Join("f"), state.range(0) != 0);
  if (env.Status() != 0) {
    state.SkipWithError(mdb_strerror(env.Status()));
    return;
  }
  const int64_t stored = StoredSize(MakeRequest(state.range(1)));
  const std::string value(static_cast<size_t>(stored), 'v');
  uint64_t i = 0;
  for (auto _ : state) {
    // The same key set as the queue's offers between two drains.
    const std::string key = std::to_string(i++ % 500);
    if (int rc = env.Write({{key, value}}, {})) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(stored);
}

void BM_RawLmdbCycle(benchmark::State& state) {
  BenchDir dir;
  RawEnv env(dir.Join("f"), state.range(0) != 0);
  if (env.Status() != 0) {
    state.SkipWithError(mdb_strerror(env.Status()));
    return;
  }
  const int64_t stored = StoredSize(MakeRequest(state.range(1)));
  const std::string value(static_cast<size_t>(stored), 'v');
  const std::string record(36, 'm');
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string key = std::to_string(i++);
    int rc = env.Write({{"qmv0", record}, {key, value}}, {});
    if (rc == 0) rc = env.Write({{"qmv0", record}}, {});
    if (rc == 0) rc = env.Write({{"qmv0", record}}, {key});
    if (rc != 0) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(stored);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"fsync", "body"});
  for (int64_t fsync : {0, 1}) {
    for (int64_t body : {64, 4000, 65000}) b->Args({fsync, body});
  }
}

BENCHMARK(BM_PersistentQueueOffer)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_RawLmdbPut)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_PersistentQueueCycle)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_RawLmdbCycle)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_PersistentQueueGroup)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_PersistentQueueHandOff)->Apply(Sizes)->UseRealTime();

}  // namespace
}  // namespace quarnel::queuebatch
