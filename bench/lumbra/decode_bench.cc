// The file reader's decoding of a batch of tokens into one buffer: 100
// Apache access-log lines of about 200 bytes, appended as they are (what a
// UTF-8 token cost before it was checked) and through the input's encoding:
// UTF-8 (a ValidUtf8 pass, then the bytes; an invalid byte would read as
// U+FFFD), utf-8-raw (a decoder made for the token) and utf-16 (the same
// lines in UTF-16LE).
//
//   decode/append:     std::string::append of each token.
//   decode/utf-8:      Encoding::AppendDecoded in UTF-8.
//   decode/utf-8-raw:  the same in utf-8-raw.
//   decode/utf-16:     the same in utf-16, over the lines' UTF-16 form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lumbra/split/split.h"

namespace {

std::vector<std::string> Lines(bool utf16) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    std::string line =
        "192.168.1." + std::to_string(i) +
        " - frank [10/Oct/2026:13:55:36 -0700] \"GET /apache_pb.gif?item=" + std::to_string(i * 7919) +
        " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"";
    if (utf16) {
      std::string wide;
      for (char c : line) wide += std::string{c, '\0'};
      line = wide;
    }
    out.push_back(line);
  }
  return out;
}

void BM_Append(benchmark::State& state) {
  const std::vector<std::string> lines = Lines(false);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    for (const std::string& l : lines) bytes.append(l);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Append)->Name("decode/append");

void BM_Decode(benchmark::State& state, const char* name, bool utf16) {
  const std::vector<std::string> lines = Lines(utf16);
  const quarnel::split::Encoding enc = quarnel::split::Encoding::Lookup(name).value();
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    for (const std::string& l : lines) {
      if (quarnel::Error err = enc.AppendDecoded(bytes, l)) state.SkipWithError(err.Message().c_str());
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK_CAPTURE(BM_Decode, utf8, "utf-8", false)->Name("decode/utf-8");
BENCHMARK_CAPTURE(BM_Decode, raw, "utf-8-raw", false)->Name("decode/utf-8-raw");
BENCHMARK_CAPTURE(BM_Decode, utf16, "utf-16", true)->Name("decode/utf-16");

}  // namespace
