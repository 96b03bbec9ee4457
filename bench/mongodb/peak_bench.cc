// The heap the receiver's listDatabases needs on a server with 500,000
// databases (names of 34 characters; a reply of about 29 MB of BSON): the
// test double answers over loopback, the client reads the reply and keeps
// the names. On the agent's allocator (jemalloc): "peak_over_reply" is the
// calling thread's peak of live heap bytes during the call (libmongoc's
// buffers included) over the reply's bytes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "bench/common/heap_peak.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/client.h"
#include "tests/testservers/mongofake.h"

namespace mr = quarnel::mongodbreceiver;
namespace bu = quarnel::benchutil;

namespace {

constexpr int kDatabases = 500000;

std::string Name(int i) { return fmt::format("tenant-{:06d}-orders-archive-2026", i); }

std::string ReplyJSON() {
  std::string out = R"({"databases": [)";
  for (int i = 0; i < kDatabases; ++i) {
    if (i > 0) out += ',';
    out += R"({"name": ")" + Name(i) + "\"}";
  }
  out += R"(], "ok": 1})";
  return out;
}

// The reply's BSON size, as the server sends it.
size_t ReplyBytes() {
  std::vector<mr::Value> dbs;
  dbs.reserve(kDatabases);
  for (int i = 0; i < kDatabases; ++i) dbs.push_back(mr::Value::Doc(mr::Doc({{"name", mr::Value::Text(Name(i))}})));
  return mr::EncodeDocument(mr::Doc({{"databases", mr::Value::Arr(std::move(dbs))}, {"ok", mr::Value::Int32(1)}}))
      .size();
}

void BM_PeakOfListDatabases(benchmark::State& state) {
  if (!bu::HeapPeakAvailable()) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  quarnel::testservers::MongoFake fake;
  fake.SetReply("listDatabases", ReplyJSON());
  mr::Config cfg;
  cfg.hosts[0].endpoint = fake.Endpoint();
  cfg.tls.insecure = true;
  cfg.timeout = std::chrono::seconds(60);
  cfg.direct_connection = true;
  auto client = mr::NewMongoClientFactory(quarnel::Logger::Nop())(cfg, false);
  if (!client.ok()) {
    state.SkipWithError("no client");
    return;
  }
  const quarnel::Context ctx = quarnel::Context::Background();
  if (auto warm = (*client)->ListDatabaseNames(ctx); !warm.ok()) {  // connected before the measure
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  uint64_t peak = 0;
  size_t names = 0;
  for (auto _ : state) {
    bu::ResetHeapPeak();
    {
      auto got = (*client)->ListDatabaseNames(ctx);
      if (!got.ok()) {
        state.SkipWithError(got.error().Message().c_str());
        break;
      }
      names = got->size();
    }
    peak = std::max(peak, bu::HeapPeakBytes());
  }
  const double reply = static_cast<double>(ReplyBytes());
  state.counters["reply_mb"] = reply / 1e6;
  state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_over_reply"] = static_cast<double>(peak) / reply;
  state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_PeakOfListDatabases)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
