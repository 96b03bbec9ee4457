// The CSV and key-value splitters of the log parsers, in bytes of input per
// second, against the floor of splitting the same line on its delimiter
// into views (no quoting, no copies). The ratio of each to the floor is the
// figure to watch:
//   parseutils_bench --benchmark_filter='CSV|KeyValue|Floor'
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coreinternal/parseutils/parseutils.h"

namespace quarnel::parseutils {
namespace {

// ~200-byte access-log records as CSV rows: ten fields, two of them quoted
// (one with a delimiter inside).
std::vector<std::string> CSVRows() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "10.0.%d.%d,-,user%d,2024-03-%02dT10:%02d:%02dZ,GET,\"/api/v1/items?id=%d,%d\",HTTP/1.1,%d,%d,"
                  "\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0\"",
                  i % 256, (i * 7) % 256, i, 1 + i % 28, i % 60, (i * 3) % 60, i * 13, i, 200 + i % 5, 512 + i * 31);
    v.emplace_back(buf);
  }
  return v;
}

// The same records as key-value pairs separated by spaces, values with
// spaces quoted.
std::vector<std::string> KeyValueLines() {
  std::vector<std::string> v;
  for (int i = 0; i < 64; ++i) {
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "remote_addr=10.0.%d.%d user=user%d time=2024-03-%02dT10:%02d:%02dZ method=GET "
                  "path=/api/v1/items?id=%d proto=HTTP/1.1 status=%d bytes=%d "
                  "agent=\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0\"",
                  i % 256, (i * 7) % 256, i, 1 + i % 28, i % 60, (i * 3) % 60, i * 13, 200 + i % 5, 512 + i * 31);
    v.emplace_back(buf);
  }
  return v;
}

int64_t TotalBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size());
  return n;
}

void BM_CSVRow(benchmark::State& state) {
  const auto rows = CSVRows();
  for (auto _ : state) {
    for (const auto& r : rows) {
      auto fields = ReadCSVRow(r, U',', false);
      benchmark::DoNotOptimize(fields);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(rows));
}
BENCHMARK(BM_CSVRow);

// The whole CSV parser step: the row, then each header to its field.
void BM_CSVRowWithHeaders(benchmark::State& state) {
  const auto rows = CSVRows();
  const std::vector<std::string> headers = {"remote_addr", "ident", "user",   "time",  "method",
                                            "path",        "proto", "status", "bytes", "agent"};
  for (auto _ : state) {
    for (const auto& r : rows) {
      auto fields = ReadCSVRow(r, U',', false);
      auto m = MapCSVHeaders(headers, *fields);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(rows));
}
BENCHMARK(BM_CSVRowWithHeaders);

void BM_KeyValue(benchmark::State& state) {
  const auto lines = KeyValueLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto pairs = SplitString(l, " ");
      auto m = ParseKeyValuePairs(*pairs, "=");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_KeyValue);

// The floor: views between delimiters, nothing else.
void SplitViews(std::string_view s, char delim, std::vector<std::string_view>& out) {
  out.clear();
  while (true) {
    const void* p = std::memchr(s.data(), delim, s.size());
    if (p == nullptr) {
      out.push_back(s);
      return;
    }
    const size_t at = static_cast<const char*>(p) - s.data();
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

void BM_FloorCSV(benchmark::State& state) {
  const auto rows = CSVRows();
  std::vector<std::string_view> out;
  for (auto _ : state) {
    for (const auto& r : rows) {
      SplitViews(r, ',', out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(rows));
}
BENCHMARK(BM_FloorCSV);

void BM_FloorKeyValue(benchmark::State& state) {
  const auto lines = KeyValueLines();
  std::vector<std::string_view> out;
  for (auto _ : state) {
    for (const auto& l : lines) {
      SplitViews(l, ' ', out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_FloorKeyValue);

}  // namespace
}  // namespace quarnel::parseutils
