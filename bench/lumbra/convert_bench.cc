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
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lumbra/adapter/converter.h"
#include "lumbra/internal/metadata/metadata.h"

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

}  // namespace
}  // namespace quarnel::adapter
