// Set requests per second of the file storage client, beside raw LMDB
// writes of the same sizes (one put and one commit per request, the same
// environment flags), with and without a flush per commit. Arguments:
// fsync (0/1), value size in bytes. Keys cycle over 1,000 names, so the
// file stays small and every request after the first thousand overwrites.
//
//   filestorage_bench --benchmark_filter='fsync:0'
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "extension/storage/filestorage/client.h"

namespace quarnel::filestorage {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/filestorage_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("checkpoint.file." + std::to_string(i));
  return keys;
}

void BM_ClientSet(benchmark::State& state) {
  BenchDir dir;
  Config cfg = DefaultConfig();
  cfg.fsync = state.range(0) != 0;
  Result<std::shared_ptr<FileStorageClient>> c = FileStorageClient::New(Logger(), dir.Join("f"), cfg);
  if (!c.ok()) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  const std::string value(static_cast<size_t>(state.range(1)), 'v');
  const std::vector<std::string> keys = Keys();
  const Context ctx = Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = (*c)->Set(ctx, keys[i++ % keys.size()], value)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*c)->Close(ctx);  // nothing to report from a benchmark's teardown
}

void BM_RawLmdbPut(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.Join("f");
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 2);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (state.range(0) != 0 ? 0u : MDB_NOSYNC);
  if (int rc = mdb_env_open(env, path.c_str(), flags, 0600)) {
    state.SkipWithError(mdb_strerror(rc));
    mdb_env_close(env);
    return;
  }
  const std::string value(static_cast<size_t>(state.range(1)), 'v');
  const std::vector<std::string> keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, "default", MDB_CREATE, &dbi);
    const std::string& key = keys[i++ % keys.size()];
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (rc == 0) rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
    if (rc != 0) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  mdb_env_close(env);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"fsync", "bytes"});
  for (int64_t fsync : {0, 1}) {
    for (int64_t bytes : {100, 4096, 65536}) b->Args({fsync, bytes});
  }
}

BENCHMARK(BM_ClientSet)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_RawLmdbPut)->Apply(Sizes)->UseRealTime();

}  // namespace
}  // namespace quarnel::filestorage
