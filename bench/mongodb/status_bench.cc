// The server status of a 7.0 server (about 30 KB of BSON) through the
// receiver against libbson reading the same paths alone.
//
// The document: the sections every record operation reads, as a 7.0
// server writes them, with wiredTiger's sections padded to their usual
// size (block-manager, cache, connection, cursor, log, transaction ... with
// their counters) and the usual other sections (metrics.commands,
// opLatencies, locks, tcmalloc-like filler): about 30 KB.
//
// BM_Paths: bson_iter_find_descendant and an integer read for each path the
// record operations read (the limit: no decoding, no recording).
// BM_Cycle: the receiver's decode of the bytes, every server-status record
// operation (admin and per database, every metric on), the builder and Emit.
// BM_TurnAbout runs both in turn in every iteration, each timed on the
// thread's CPU clock, and reports cycle_over_paths (the paths' time over
// the cycle's: a speed ratio).
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/common/cpu_clock.h"
#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace {

using namespace quarnel;
using namespace quarnel::mongodbreceiver;

// Numbers made through this helper are 64-bit integers, however small. The document's "ok" is a
// double instead, which ReadPaths accepts too.
Value I(int64_t v) { return Value::Int64(v); }
Value D(std::vector<std::pair<std::string, Value>> f) { return Value::Doc(Doc(std::move(f))); }

// A section of n counters named "<prefix> counter <i>".
Value Filler(const std::string& prefix, int n, std::vector<std::pair<std::string, Value>> keep = {}) {
  // The kept members stay in front and the counters follow: Filler("session", 20, ...) with one
  // kept member gives 21 members, the counters holding 0, 7, ... 133. BSON is searched from the
  // front, so a kept member is found before any filler is passed.
  for (int i = 0; i < n; ++i) keep.emplace_back(prefix + " counter " + std::to_string(i), I(i * 7));
  return Value::Doc(Doc(std::move(keep)));
}

// Builds the document as a tree first and encodes it once at the end. Both sides then start from
// the same bytes: ReadPaths searches them in place, while Cycle::Run has to decode them.
std::string MakeStatus() {
  // The members named in the Filler calls are ones Paths() asks for, and the spellings must agree,
  // spaces and units included. A name changed on one side only would raise no error: ReadPaths
  // skips a path it can't find and simply does less work.
  std::vector<std::pair<std::string, Value>> wt = {
      {"cache", Filler("cache", 200,
                       {{"bytes read into cache", I(53248)},
                        {"pages read into cache", I(40)},
                        {"pages requested from the cache", I(10040)}})},
      {"checkpoint", Filler("checkpoint", 20, {{"total succeed number of checkpoints", I(1440)}})},
      {"connection", Filler("connection", 20, {{"total fsync I/Os", I(3000)}})},
      {"log", Filler("log", 40,
                     {{"log bytes written", I(4096000)},
                      {"log flush operations", I(86000)},
                      {"log sync operations", I(500)},
                      {"log sync time duration (usecs)", I(2500000)},
                      {"log write operations", I(16000)}})},
      {"session", Filler("session", 20, {{"open session count", I(9)}})},
      {"concurrentTransactions", D({{"write", D({{"out", I(0)}})}, {"read", D({{"out", I(1)}})}})},
  };
  // Nine sections of 45 counters, 405 in all, that no entry of Paths() reads. They are weight that
  // the decoder has to take in, whereas an iterator can step over a whole section by its length.
  for (const char* s : {"block-manager", "cursor", "data-handle", "lock", "reconciliation", "thread-yield",
                        "transaction", "perf", "capacity"}) {
    wt.emplace_back(s, Filler(s, 45));
  }
  std::vector<std::pair<std::string, Value>> locks;
  // The same eight lock types are listed in Paths(). Each type gets 8 of the 16 values asked for
  // there: four modes under acquireCount, two each under acquireWaitCount and timeAcquiringMicros,
  // and no deadlockCount. Failed lookups are therefore part of the measured work.
  for (const char* t : {"ParallelBatchWriterMode", "ReplicationStateTransition", "Global", "Database", "Collection",
                        "Mutex", "Metadata", "oplog"}) {
    locks.emplace_back(t, D({{"acquireCount", D({{"r", I(5000)}, {"w", I(300)}, {"R", I(2)}, {"W", I(4)}})},
                             {"acquireWaitCount", D({{"r", I(1)}, {"W", I(1)}})},
                             {"timeAcquiringMicros", D({{"r", I(10)}, {"W", I(20)}})}}));
  }
  std::vector<std::pair<std::string, Value>> commands;
  // 60 commands with two counters each, placed first in "metrics", so a search for metrics.cursor
  // or metrics.document has to pass this subdocument.
  for (int i = 0; i < 60; ++i) {
    commands.emplace_back("command" + std::to_string(i), D({{"failed", I(0)}, {"total", I(i)}}));
  }
  // Member order matters to the cost of the paths, because each search starts at the front:
  // "uptimeMillis" is the fourth member, while "wiredTiger" comes after nearly everything else.
  Document d = Doc({
      {"host", Value::Text("db1:27017")},
      {"version", Value::Text("7.0.14")},
      {"process", Value::Text("mongod")},
      {"uptimeMillis", I(86400000)},
      {"asserts", D({{"regular", I(0)}, {"warning", I(0)}, {"msg", I(0)}, {"user", I(12)}, {"tripwire", I(0)}})},
      {"connections", D({{"current", I(7)}, {"available", I(838853)}, {"totalCreated", I(40)}, {"active", I(3)}})},
      {"extra_info", D({{"note", Value::Text("fields vary by platform")}, {"page_faults", I(12)}})},
      {"globalLock", D({{"totalTime", I(86400000000)},
                        {"currentQueue", D({{"total", I(0)}, {"readers", I(0)}, {"writers", I(0)}})},
                        {"activeClients", D({{"total", I(0)}, {"readers", I(0)}, {"writers", I(0)}})}})},
      {"locks", Value::Doc(Doc(std::move(locks)))},
      {"mem", D({{"bits", I(64)}, {"resident", I(120)}, {"virtual", I(2700)}, {"supported", Value::Bool(true)}})},
      {"metrics",
       D({{"commands", Value::Doc(Doc(std::move(commands)))},
          {"cursor", D({{"timedOut", I(1)}, {"open", D({{"noTimeout", I(0)}, {"total", I(2)}})}})},
          {"document", D({{"deleted", I(5)}, {"inserted", I(1500)}, {"returned", I(30000)}, {"updated", I(40)}})},
          {"getLastError", D({{"wtime", D({{"num", I(0)}, {"totalMillis", I(0)}})}})},
          {"queryExecutor", D({{"scanned", I(900)},
                               {"scannedObjects", I(1800)},
                               {"collectionScans", D({{"nonTailable", I(3)}, {"total", I(4)}})}})}})},
      {"network", D({{"bytesIn", I(123456)}, {"bytesOut", I(654321)}, {"numRequests", I(999)}})},
      {"opLatencies", D({{"reads", D({{"latency", I(1000)}, {"ops", I(10)}})},
                         {"writes", D({{"latency", I(2000)}, {"ops", I(20)}})},
                         {"commands", D({{"latency", I(3000)}, {"ops", I(30)}})}})},
      {"opcounters", D({{"insert", I(1500)},
                        {"query", I(250)},
                        {"update", I(40)},
                        {"delete", I(5)},
                        {"getmore", I(3)},
                        {"command", I(4000)}})},
      {"opcountersRepl", D({{"insert", I(0)},
                            {"query", I(0)},
                            {"update", I(0)},
                            {"delete", I(0)},
                            {"getmore", I(0)},
                            {"command", I(0)}})},
      {"queues", D({{"execution", D({{"write", D({{"out", I(0)}})}, {"read", D({{"out", I(1)}})}})}})},
      {"storageEngine", D({{"name", Value::Text("wiredTiger")}, {"persistent", Value::Bool(true)}})},
      {"tcmalloc", Filler("tcmalloc", 80)},
      {"wiredTiger", Value::Doc(Doc(std::move(wt)))},
      {"ok", Value::Double(1.0)},
  });
  return EncodeDocument(d);
}

const std::string& TheStatus() {
  // Built on the first call and shared by all three benchmarks, which take the reference before
  // their loops, so building the document is not timed.
  static const std::string s = MakeStatus();
  return s;
}

// The dotted paths the record operations read.
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> p = [] {
    // 41 paths stand here and the loops below add 5 for asserts, 12 for the two opcounters
    // sections and 128 for locks (8 types by 4 counters by 4 modes): 186 in all, of which the
    // document answers 122. A dot separates levels, so a key may hold spaces but no dot.
    std::vector<std::string> out = {"globalLock.activeClients.readers",
                                    "globalLock.activeClients.writers",
                                    "metrics.cursor.open.total",
                                    "metrics.cursor.timedOut",
                                    "globalLock.totalTime",
                                    "metrics.getLastError.wtime.totalMillis",
                                    "uptimeMillis",
                                    "ok",
                                    "extra_info.page_faults",
                                    "metrics.queryExecutor.scanned",
                                    "metrics.queryExecutor.scannedObjects",
                                    "metrics.queryExecutor.collectionScans.total",
                                    "wiredTiger.cache.bytes read into cache",
                                    "wiredTiger.log.log bytes written",
                                    "wiredTiger.log.log sync time duration (usecs)",
                                    "wiredTiger.connection.total fsync I/Os",
                                    "opLatencies.reads.latency",
                                    "opLatencies.writes.latency",
                                    "opLatencies.commands.latency",
                                    "globalLock.currentQueue.readers",
                                    "globalLock.currentQueue.writers",
                                    "wiredTiger.log.log write operations",
                                    "wiredTiger.log.log sync operations",
                                    "wiredTiger.log.log flush operations",
                                    "network.bytesIn",
                                    "network.bytesOut",
                                    "network.numRequests",
                                    "wiredTiger.session.open session count",
                                    "wiredTiger.cache.pages read into cache",
                                    "wiredTiger.cache.pages requested from the cache",
                                    "queues.execution.read.out",
                                    "queues.execution.write.out",
                                    "wiredTiger.checkpoint.total succeed number of checkpoints",
                                    "connections.active",
                                    "connections.available",
                                    "connections.current",
                                    "metrics.document.inserted",
                                    "metrics.document.updated",
                                    "metrics.document.deleted",
                                    "mem.resident",
                                    "mem.virtual"};
    for (const char* a : {"msg", "regular", "user", "warning", "tripwire"}) out.push_back(std::string("asserts.") + a);
    for (const char* k : {"insert", "query", "update", "delete", "getmore", "command"}) {
      out.push_back(std::string("opcounters.") + k);
      out.push_back(std::string("opcountersRepl.") + k);
    }
    for (const char* t : {"ParallelBatchWriterMode", "ReplicationStateTransition", "Global", "Database", "Collection",
                          "Mutex", "Metadata", "oplog"}) {
      for (const char* c : {"acquireCount", "acquireWaitCount", "timeAcquiringMicros", "deadlockCount"}) {
        for (const char* m : {"R", "W", "r", "w"}) out.push_back(std::string("locks.") + t + "." + c + "." + m);
      }
    }
    return out;
  }();
  return p;
}

// Returns the sum of the numbers found, which gives the caller a result that depends on every
// read, or -1 if the bytes are not framed as a BSON document.
int64_t ReadPaths(const std::string& bytes) {
  bson_t b;
  // The bson_t only points into bytes, with no copy made, so bytes must outlive it and there is
  // nothing to destroy.
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return -1;
  int64_t sum = 0;
  for (const std::string& p : Paths()) {
    bson_iter_t it, found;
    // The iterator is set up anew for each path because a search moves it forward, and the paths
    // are not in document order. A path that is absent or holds no number adds nothing; "ok", a
    // double of 1.0, adds 1.
    if (bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, p.c_str(), &found) &&
        BSON_ITER_HOLDS_NUMBER(&found)) {
      sum += bson_iter_as_int64(&found);
    }
  }
  return sum;
}

// Takes the metric names from the default configuration itself, by marshalling it and writing a
// YAML text that enables every name found. A metric added to the configuration is thus switched on
// here without an edit.
Config AllOn() {
  Config cfg;
  cfgmap::Conf shown = cfgmap::Conf::New();
  (void)shown.Marshal(cfg.metrics_builder.metrics);
  std::string yaml = "metrics:\n";
  // Kept in a local so that the map walked by the loop below stays alive until the loop ends.
  const Plain all = shown.ToStringMap();
  for (const auto& [name, unused] : all.AsMap()) yaml += "  " + name + ": {enabled: true}\n";
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  // The text is laid over the defaults already in cfg. If it does not parse, cfg is returned with
  // those defaults, which would show as a lower "points" counter in BM_Cycle.
  if (v.ok()) (void)cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg);
  return cfg;
}

// Holds what lasts from one scrape to the next, the scraper and its clock, so that repeated runs
// resemble a receiver that stays up rather than one started afresh each time.
struct Cycle {
  MongodbScraper s{AllOn(), nullptr, scraper::Settings{}};
  uint64_t now = 1'767'000'000'000'000'000u;
  // The same version as in the document's "version" member, set before the first Run. The literal
  // is known to parse, so the result is dereferenced directly.
  Cycle() { s.SetVersion(*featuregate::ParseVersion("7.0.14")); }
  // One whole scrape: decode, begin, record, emit, in that order, as the records go into the
  // builder between BeginScrape and Emit. Returns the number of data points, or -1 if the bytes do
  // not decode, in which case neither the clock nor the builder has been touched.
  int Run(const std::string& bytes) {
    Result<Document> doc = DecodeDocument(bytes);
    if (!doc.ok()) return -1;
    scrapererror::ScrapeErrors errs;
    s.Builder().BeginScrape();
    // The clock moves on by a fixed step before it is read, so no two runs of one Cycle share a
    // timestamp and the results do not depend on the real time.
    const tcommon::Timestamp ts(now += 10'000'000'000u);
    s.RecordAdminStats(ts, *doc, errs);
    // The same document serves as the admin statistics and as those of one database, "app", so
    // both groups of record operations run on a single decode.
    s.RecordNormalServerStats(ts, *doc, "app", errs);
    tmetric::Metrics md = s.Builder().Emit();
    return static_cast<int>(md.DataPointCount());
  }
};

void BM_Paths(benchmark::State& state) {
  const std::string& s = TheStatus();
  for (auto _ : state) benchmark::DoNotOptimize(ReadPaths(s));
  // BM_Cycle counts the same bytes per iteration, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  state.counters["bytes"] = static_cast<double>(s.size());
  state.counters["paths"] = static_cast<double>(Paths().size());
}
BENCHMARK(BM_Paths);

void BM_Cycle(benchmark::State& state) {
  const std::string& s = TheStatus();
  // Made outside the loop: building the configuration and the scraper is not timed.
  Cycle c;
  int points = 0;
  for (auto _ : state) benchmark::DoNotOptimize(points = c.Run(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  // The count from the last iteration; -1 here means that the document did not decode.
  state.counters["points"] = points;
}
BENCHMARK(BM_Cycle);

// Running both sides within one iteration exposes them to the same changes in clock speed and
// load, which makes the ratio steadier than one taken from two separate rows.
void BM_TurnAbout(benchmark::State& state) {
  const std::string& s = TheStatus();
  Cycle c;
  double paths = 0, cycle = 0;
  for (auto _ : state) {
    const double t0 = benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(ReadPaths(s));
    // One reading ends the paths' share and starts the cycle's, so no time falls between the two.
    const double t1 = benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(c.Run(s));
    const double t2 = benchutil::ThreadCpuSeconds();
    paths += t1 - t0;
    cycle += t2 - t1;
  }
  // Below 1 the cycle is the slower side: 1 ms of paths against 4 ms of cycle gives 0.25, and a
  // faster receiver raises the figure. The test avoids a division by zero when the clock has shown
  // no time.
  state.counters["cycle_over_paths"] = cycle > 0 ? paths / cycle : 0;
}
BENCHMARK(BM_TurnAbout);

}  // namespace
