// Entry-to-batch conversion, per entry.
//
// Reference: building the same records directly through the tdata view API
// in the same run (the least any conversion has to do). Both build batches
// of 10,000 records from ~200-byte access-log lines with two attributes and
// one resource (so one resource and one scope entry); the ratio ours over
// reference is what to compare between machines.
//
//   convert/entries:  ConvertEntries over 10,000 prepared entries.
//   convert/direct:   the same records written with the tdata setters.
//   encode/parsed_cold: the protobuf encoding of the batch the regex path
//                     sends: 8,192 records of 12 text attributes (the file
//                     name and the combined-log expression's 11 groups) and
//                     the line as body, converted 100 at a time and appended
//                     into one batch as the batch processor does, with the
//                     caches overwritten before each encoding (the exporter
//                     reaches a batch's records after the reader has moved
//                     on). Per record; what it shows is the encoder waiting
//                     on records it reaches cold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/common/access_log.h"
#include "lumbra/adapter/converter.h"
#include "lumbra/internal/metadata/metadata.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::adapter {
namespace {

constexpr int kEntries = 10000;

std::string Line(int i) {
  return "192.168.1." + std::to_string(i % 250) +
         " - frank [18/Dec/2026:03:00:00 +0000] \"GET /apache_pb.gif?id=" + std::to_string(i) +
         " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"";
}

std::vector<entry::EntryPtr> Entries() {
  std::vector<entry::EntryPtr> out;
  out.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    entry::EntryPtr e = entry::New();
    e->body = Line(i);
    e->AddAttribute("log.file.name", "access.log");
    e->AddAttribute("log.file.path", "/var/log/apache2/access.log");
    e->AddResourceKey("host.name", "web-1");
    e->severity = entry::Severity::Info;
    e->timestamp = entry::TimePoint(std::chrono::nanoseconds(1766026800000000000 + i));
    out.push_back(std::move(e));
  }
  return out;
}

void BM_ConvertEntries(benchmark::State& state) {
  lumbra::metadata::RegisterGates();
  std::vector<entry::EntryPtr> entries = Entries();
  for (auto _ : state) {
    tlog::Logs ld = ConvertEntries(entries, "scope", "1.0");
    benchmark::DoNotOptimize(ld.LogRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ConvertEntries)->Name("convert/entries")->Unit(benchmark::kMicrosecond);

void BM_DirectBuild(benchmark::State& state) {
  std::vector<entry::EntryPtr> entries = Entries();
  for (auto _ : state) {
    tlog::Logs ld = tlog::NewLogs();
    tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("host.name", "web-1");
    tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
    sl.Scope().SetName("scope");
    sl.Scope().SetVersion("1.0");
    tlog::LogRecordSlice lrs = sl.LogRecords();
    for (const entry::EntryPtr& e : entries) {
      tlog::LogRecord r = lrs.AppendEmpty();
      r.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(e->timestamp.time_since_epoch().count())));
      r.SetObservedTimestamp(
          tcommon::Timestamp(static_cast<uint64_t>(e->observed_timestamp.time_since_epoch().count())));
      r.SetSeverityNumber(tlog::SeverityNumber(9));
      r.SetSeverityText("INFO");
      tcommon::Map attrs = r.Attributes();
      attrs.EnsureCapacity(2);
      for (const auto& [k, v] : *e->Attributes()) attrs.PutStr(k, *v.AsString());
      r.Body().SetStr(*e->body.AsString());
    }
    benchmark::DoNotOptimize(ld.LogRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DirectBuild)->Name("convert/direct")->Unit(benchmark::kMicrosecond);

// The entry the regex parser leaves for one generated combined-log line.
entry::EntryPtr ParsedEntry(std::mt19937& rng) {
  const auto& methods = benchutil::kAccessLogMethods;
  const auto& paths = benchutil::kAccessLogPaths;
  const auto& agents = benchutil::kAccessLogAgents;
  const std::string ip = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                         std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
  const std::string time = "18/Dec/2026:10:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) +
                           " +0000";
  const std::string method = methods[rng() % 4];
  const std::string path = paths[rng() % 5];
  const std::string status = std::to_string(200 + 100 * (rng() % 4));
  const std::string size = std::to_string(rng() % 50000);
  const std::string referer = "https://example.com/start";
  const std::string agent = agents[rng() % 3];
  entry::EntryPtr e = entry::New();
  e->body = ip + " - frank [" + time + "] \"" + method + " " + path + " HTTP/1.1\" " + status + " " + size + " \"" +
            referer + "\" \"" + agent + "\"";
  e->AddAttribute("log.file.name", "access.log");
  const std::pair<const char*, std::string> fields[] = {
      {"remote_addr", ip}, {"ident", "-"},       {"remote_user", "frank"}, {"time", time},
      {"method", method},  {"path", path},       {"protocol", "HTTP/1.1"}, {"status", status},
      {"size", size},      {"referer", referer}, {"user_agent", agent}};
  for (const auto& [k, v] : fields) e->AddAttribute(k, v);
  return e;
}

void BM_EncodeParsedCold(benchmark::State& state) {
  lumbra::metadata::RegisterGates();
  constexpr int kBatch = 8192;
  constexpr int kPart = 100;  // the reader's batches
  std::mt19937 rng(42);
  tlog::Logs batch = tlog::NewLogs();
  for (int done = 0; done < kBatch; done += kPart) {
    std::vector<entry::EntryPtr> part;
    for (int i = 0; i < kPart && done + i < kBatch; ++i) part.push_back(ParsedEntry(rng));
    tlog::Logs ld = ConvertEntries(part, "", "");
    ld.ResourceLogs().MoveAndAppendTo(batch.ResourceLogs());
  }
  // Larger than the last-level cache: written over before each encoding.
  std::vector<uint64_t> evict(size_t{64} << 17);
  const tlog::ProtoMarshaler marshaler;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint64_t& w : evict) w += 1;
    benchmark::ClobberMemory();
    state.ResumeTiming();
    auto bytes = marshaler.MarshalLogs(batch);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EncodeParsedCold)->Name("encode/parsed_cold")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::adapter
