// The time parser of the log parsers against the C library on the same
// inputs: our strptime parser (remembered layout, so one reference-date
// parse per value) and the C library's strptime followed by timegm. The
// ratio of the two is the figure to watch:
//   timeutils_bench --benchmark_filter=Strptime
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/coreinternal/timeutils/timeutils.h"

namespace quarnel::timeutils {
namespace {

// Typical log timestamps of one shape.
std::vector<std::string> Inputs() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "2024-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                  (i * 7) % 60);
    v.emplace_back(buf);
  }
  return v;
}

void BM_OurStrptime(benchmark::State& state) {
  auto inputs = Inputs();
  auto parser = NewStrptimeParser("%Y-%m-%d %H:%M:%S");
  const LocationPtr& utc = UTC();
  size_t i = 0;
  for (auto _ : state) {
    Result<Time> t = (*parser)->Parse(inputs[i++ % inputs.size()], utc);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OurStrptime);

void BM_GlibcStrptime(benchmark::State& state) {
  auto inputs = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    std::tm tm{};
    const char* end = strptime(inputs[i++ % inputs.size()].c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    benchmark::DoNotOptimize(end);
    std::time_t t = timegm(&tm);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_GlibcStrptime);

// In a zone of the database: the wall-clock time needs a zone lookup.
void BM_OurStrptimeInZone(benchmark::State& state) {
  auto inputs = Inputs();
  auto parser = NewStrptimeParser("%Y-%m-%d %H:%M:%S");
  LocationPtr ny = *LoadLocation("America/New_York");
  size_t i = 0;
  for (auto _ : state) {
    Result<Time> t = (*parser)->Parse(inputs[i++ % inputs.size()], ny);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OurStrptimeInZone);

// Values that carry their offset ("+0200"), which no location in use has:
// the result is at a fixed zone of that offset.
void BM_OurStrptimeWithOffset(benchmark::State& state) {
  std::vector<std::string> inputs = Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i] += i % 2 ? " +0200" : " -0530";
  auto parser = NewStrptimeParser("%Y-%m-%d %H:%M:%S %z");
  const LocationPtr& utc = UTC();
  size_t i = 0;
  for (auto _ : state) {
    Result<Time> t = (*parser)->Parse(inputs[i++ % inputs.size()], utc);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OurStrptimeWithOffset);

// The first value of a shape: the full search over alternatives.
void BM_OurStrptimeSearch(benchmark::State& state) {
  auto inputs = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    StrptimeParser parser("%Y-%m-%d %H:%M:%S");
    Result<Time> t = parser.Parse(inputs[i++ % inputs.size()], UTC());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OurStrptimeSearch);

}  // namespace
}  // namespace quarnel::timeutils
