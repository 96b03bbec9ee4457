// The transform processor's log-format parsers, in records per second,
// beside the floor of splitting the same record at its delimiters into
// views; and the conversion of one exponential histogram point into
// explicit buckets. The ratio of each parser to its floor is the figure to
// watch:
//   transformfuncs_bench --benchmark_filter='CEF|LEEF|CLF|Floor'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "expohisto/conversion.h"
#include "internal/base/log.h"
#include "processor/transformprocessor/internal/logparsingfuncs/logformats.h"

namespace quarnel::transformprocessor::logparsingfuncs {
namespace {

// The extension holds what a plain split gets wrong: msg has blanks inside its value, so a blank
// alone does not end a value, and cs1 reaches the parser as default\=strict, with an escaped
// equals sign.
std::vector<std::string> CefLines() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "<134>Jan 18 11:07:53 host%d CEF:0|Security|threatmanager|1.0|%d|worm successfully stopped|%d|"
                  "src=10.0.0.%d dst=2.1.2.%d spt=%d dpt=80 msg=Detected a threat. No action needed act=blocked "
                  "cs1Label=policy cs1=default\\=strict suser=user%d",
                  i, 100 + i, i % 10, i % 256, (i * 3) % 256, 1024 + i, i);
    v.emplace_back(buf);
  }
  return v;
}

// The sixth header field, ^, names the separator of the key=value pairs that follow. The modulo
// keeps the last octet in range: for i = 60, dst ends in 300 % 256 = 44.
std::vector<std::string> LeefLines() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "LEEF:2.0|Lancope|StealthWatch|1.0|%d|^|src=10.0.1.%d^dst=10.0.0.%d^sev=%d^cat=Traffic^"
                  "usrName=user%d^proto=tcp^srcPort=%d^dstPort=443",
                  41 + i, i % 256, (i * 5) % 256, i % 10, i, 2000 + i);
    v.emplace_back(buf);
  }
  return v;
}

// The request and the user agent hold blanks inside their quotes, so blanks alone do not bound the
// fields. The two quoted fields at the end are those the combined format has beyond the common
// one.
std::vector<std::string> ClfLines() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "10.0.%d.%d - user%d [10/Oct/2000:13:%02d:%02d -0700] \"GET /api/v1/items/%d HTTP/1.1\" %d %d "
                  "\"http://example.com/start\" \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\"",
                  i % 256, (i * 7) % 256, i, i % 60, (i * 3) % 60, i * 13, 200 + i % 5, 512 + i * 31);
    v.emplace_back(buf);
  }
  return v;
}

// The floor: the record cut at every occurrence of its delimiters into views.
size_t SplitFloor(std::string_view s, std::string_view delims, std::vector<std::string_view>& out) {
  // Clearing keeps the vector's capacity, so calls stop allocating once it has grown to the
  // longest record. The views point into s and must not be read after its text is gone.
  out.clear();
  size_t b = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (delims.find(s[i]) == std::string_view::npos) continue;
    out.push_back(s.substr(b, i - b));
    b = i + 1;
  }
  // The rest is pushed even when empty, so the result is one more than the number of delimiters:
  // "a|b=" cut at "|=" gives "a", "b" and "".
  out.push_back(s.substr(b));
  return out.size();
}

// Times one call of parse per iteration, going round the lines, which must not be empty because
// the index is taken modulo their number. The callers return only a bool or a count, so a parser's
// full result is built and destroyed inside the timed call.
template <class F>
void RunLines(benchmark::State& state, const std::vector<std::string>& lines, F parse) {
  size_t i = 0;
  for (auto _ : state) {
    auto m = parse(lines[i++ % lines.size()]);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ParseCEF(benchmark::State& state) {
  RunLines(state, CefLines(), [](const std::string& l) { return ParseCEF(l).ok(); });
}
void BM_ParseLEEF(benchmark::State& state) {
  RunLines(state, LeefLines(), [](const std::string& l) { return ParseLEEF(l).ok(); });
}
void BM_ParseCLF(benchmark::State& state) {
  RunLines(state, ClfLines(), [](const std::string& l) { return ParseCLF(l, ClfFormat::kCombined).ok(); });
}
void BM_ParseELF(benchmark::State& state) {
  // Unlike the other parsers this one takes a whole document, so one iteration reads the two
  // directive lines and 16 records. The item count is multiplied by 16 to match; change it
  // together with the loop below.
  std::string doc = "#Version: 1.0\n#Fields: date time c-ip cs-method cs-uri-stem sc-status\n";
  for (int i = 0; i < 16; ++i) doc += "2000-01-01 00:00:" + std::to_string(10 + i) + " 10.0.0.1 GET /a.gif 200\n";
  const Logger logger;
  for (auto _ : state) {
    bool ok = ParseELF(doc, logger).ok();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
void BM_FloorCEF(benchmark::State& state) {
  // Kept outside the lambda so that its capacity carries over from record to record and the floor
  // is not charged for growing it.
  std::vector<std::string_view> out;
  RunLines(state, CefLines(), [&](const std::string& l) { return SplitFloor(l, "| =", out); });
}
void BM_FloorLEEF(benchmark::State& state) {
  std::vector<std::string_view> out;
  RunLines(state, LeefLines(), [&](const std::string& l) { return SplitFloor(l, "|^=", out); });
}
void BM_FloorCLF(benchmark::State& state) {
  std::vector<std::string_view> out;
  RunLines(state, ClfLines(), [&](const std::string& l) { return SplitFloor(l, " \"[]", out); });
}

// One point of 160 buckets at scale 3 into 12 explicit buckets.
void BM_ToExplicit(benchmark::State& state) {
  std::vector<uint64_t> counts(160);
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = i % 7 + 1;
  // The point's count has to agree with its buckets, so it is summed from them: the values run 1
  // to 7 over and over, which gives 22 * 28 + 21 = 637.
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  const std::vector<double> bounds = {0.5, 1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 5000};
  expohisto::ExpPoint p{.count = total, .scale = 3, .positive = {-16, counts}, .negative = {}};
  // The benchmark argument picks the mode: 0 is "uniform", 1 is "midpoint".
  const char* mode = state.range(0) == 0 ? "uniform" : "midpoint";
  for (auto _ : state) {
    auto c = expohisto::ToExplicit(p, bounds, mode);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each floor is registered right after its parser, so the two figures of a ratio stand next to
// each other in the output.
BENCHMARK(BM_ParseCEF);
BENCHMARK(BM_FloorCEF);
BENCHMARK(BM_ParseLEEF);
BENCHMARK(BM_FloorLEEF);
BENCHMARK(BM_ParseCLF);
BENCHMARK(BM_FloorCLF);
BENCHMARK(BM_ParseELF);
BENCHMARK(BM_ToExplicit)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quarnel::transformprocessor::logparsingfuncs

BENCHMARK_MAIN();
