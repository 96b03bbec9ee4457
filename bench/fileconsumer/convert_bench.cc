// The tailing path after the scanner, on the benchmark's thread alone (no
// file, no other task): lines shaped like those of the tailing benchmark,
// cut into the reader's batches of 100, become entries through the file
// input's callback conversion (with the file-name attribute the reader
// passes), the adapter converts them into one logs batch, the entries go
// back to the pool and the batch is dropped, as the receiver does with a
// discarding consumer. Times are CPU times of that work, so they move less
// with the machine's load than the whole-file figure.
//
//   tail/entries:         tokens -> entries, entries back to the pool.
//   tail/entries_to_logs: tokens -> entries -> logs batch, both dropped.
//   tail/plain_to_logs:   tokens -> logs batch as a plain batch (the path
//                         the file input takes without configured
//                         attributes or resource), dropped.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lumbra/adapter/converter.h"
#include "lumbra/fileconsumer/attrs/attrs.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/input/file/input.h"

namespace quarnel::fileinput {
namespace {

constexpr size_t kBatch = 100;  // the reader hands tokens on 100 at a time

struct Lines {
  std::vector<std::string> texts;
  std::vector<std::string_view> tokens;  // views of texts
  std::vector<int64_t> offsets;
  int64_t bytes = 0;

  Lines() {
    for (int64_t i = 0; i < 100 * static_cast<int64_t>(kBatch); ++i) {
      std::string buf = std::to_string(10 + i % 240) + "." + std::to_string(i % 200) + ".1." + std::to_string(i % 250);
      buf += " - frank [18/Dec/2026:03:00:00 +0000] \"GET /apache_pb.gif?id=" + std::to_string(i);
      buf += " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"";
      offsets.push_back(bytes);
      bytes += static_cast<int64_t>(buf.size()) + 1;
      texts.push_back(std::move(buf));
    }
    offsets.push_back(bytes);
    tokens.assign(texts.begin(), texts.end());
  }
};

const Lines& TheLines() {
  static const Lines lines;
  return lines;
}

template <bool kToLogs>
void BM_Convert(benchmark::State& state) {
  lumbra::metadata::RegisterGates();
  const Lines& lines = TheLines();
  Config cfg;
  cfg.consumer.criteria.include = {"/var/log/access.log"};
  auto built = cfg.Build({});
  if (!built.ok()) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  const auto* input = dynamic_cast<const Input*>(built->get());
  // The attribute the reader passes for a file of a typical path length.
  entry::Map attrs{{std::string(fileconsumer::attrs::kLogFileName), "quarnel_tail_bench_4711/access.log"}};
  const size_t batches = lines.tokens.size() / kBatch;
  size_t b = 0;
  int64_t bytes = 0;
  int64_t count = 0;
  for (auto _ : state) {
    std::span<const std::string_view> tokens(lines.tokens.data() + b * kBatch, kBatch);
    std::span<const int64_t> offsets(lines.offsets.data() + b * kBatch, kBatch + 1);
    b = (b + 1) % batches;
    auto [entries, err] = input->ConvertTokens(tokens, attrs, static_cast<int64_t>((b + 1) * kBatch), offsets);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    if constexpr (kToLogs) {
      tlog::Logs ld = adapter::ConvertEntries(entries, "file_log", "1.0.0");
      benchmark::DoNotOptimize(ld);
      entry::PutAll(entries);
    } else {
      entry::PutAll(entries);
    }
    bytes += offsets.back() - offsets.front();
    count += kBatch;
  }
  state.SetBytesProcessed(bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert<false>)->Name("tail/entries");
BENCHMARK(BM_Convert<true>)->Name("tail/entries_to_logs");

void BM_PlainToLogs(benchmark::State& state) {
  lumbra::metadata::RegisterGates();
  const Lines& lines = TheLines();
  const entry::Map attrs{{std::string(fileconsumer::attrs::kLogFileName), "quarnel_tail_bench_4711/access.log"}};
  const size_t batches = lines.tokens.size() / kBatch;
  size_t b = 0;
  int64_t bytes = 0;
  int64_t count = 0;
  for (auto _ : state) {
    const helper::PlainBatch batch{
        .bodies = std::span<const std::string_view>(lines.tokens.data() + b * kBatch, kBatch),
        .observed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        .attributes = &attrs,
    };
    tlog::Logs ld = adapter::ConvertPlain(batch, "file_log", "1.0.0");
    benchmark::DoNotOptimize(ld);
    bytes += lines.offsets[(b + 1) * kBatch] - lines.offsets[b * kBatch];
    count += kBatch;
    b = (b + 1) % batches;
  }
  state.SetBytesProcessed(bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainToLogs)->Name("tail/plain_to_logs");

}  // namespace
}  // namespace quarnel::fileinput
