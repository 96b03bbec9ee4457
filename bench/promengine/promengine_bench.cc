// The exposition parsers on a prometheus-node-exporter page (started on
// loopback; the benchmarks of that page are skipped without it) and on a
// generated page of 100,000 series, in samples per second, beside their
// references measured in the same run: a plain memchr line split of the same
// text, python3-prometheus-client's parser (testdata/oracle.py, timed by the
// script itself), and libprotobuf's decoding of the same protobuf page. The
// last benchmark reports the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "bench/common/cpu_clock.h"
#include "internal/base/testing/tempdir.h"
#include "internal/promengine/textparse/negotiate.h"
#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/testing/oracle.h"
#include "io/prometheus/client/metrics.pb.h"

namespace quarnel::promengine::textparse {
namespace {

namespace pb = io::prometheus::client;

// Both generators write kSeries / 100 families of 100 series each, so keep this a multiple of 100:
// 100050 would still give 1000 families and 100,000 series.
constexpr int kSeries = 100000;

// Filled once by TestPages() and only read afterwards. An empty node_text or node_proto means the
// exporter's page could not be had, and the benchmarks of that page skip on it.
struct Pages {
  std::string node_text, node_proto;
  std::string big_text, big_om, big_proto;
  std::string dir;
};

// With om the page differs only in its last line. For f = 3 and s = 7 the sample has the labels
// instance "host-7.example.org:9100", route "/api/v1/items/7" and status "500", and the value
// 3007.25.
std::string GenerateText(bool om) {
  std::string out;
  // About 110 bytes a series; a wrong estimate costs a reallocation or some memory, not
  // correctness.
  out.reserve(kSeries * 110);
  for (int f = 0; f < kSeries / 100; ++f) {
    std::string family = "app_requests_handled_" + std::to_string(f);
    out += "# HELP " + family + " Requests handled by the application, by route and status.\n";
    out += "# TYPE " + family + " gauge\n";
    for (int s = 0; s < 100; ++s) {
      out += family + "{instance=\"host-" + std::to_string(s % 10) + ".example.org:9100\",route=\"/api/v1/items/" +
             std::to_string(s) + "\",status=\"" + (s % 7 == 0 ? "500" : "200") + "\"} " + std::to_string(f * 1000 + s) +
             ".25\n";
    }
  }
  // OpenMetrics requires this terminator as the last line of an exposition.
  if (om) out += "# EOF\n";
  return out;
}

// Has to mirror GenerateText() in names, labels and values, so that the protobuf and text rates
// are about the same samples. Each family is written as a varint length followed by the message,
// the framing that BM_Libprotobuf reads back.
std::string GenerateProto() {
  std::string out;
  google::protobuf::io::StringOutputStream s(&out);
  google::protobuf::io::CodedOutputStream c(&s);
  for (int f = 0; f < kSeries / 100; ++f) {
    pb::MetricFamily fam;
    fam.set_name("app_requests_handled_" + std::to_string(f));
    fam.set_help("Requests handled by the application, by route and status.");
    fam.set_type(pb::GAUGE);
    for (int i = 0; i < 100; ++i) {
      pb::Metric* m = fam.add_metric();
      auto label = [&](const char* n, const std::string& v) {
        auto* l = m->add_label();
        l->set_name(n);
        l->set_value(v);
      };
      label("instance", "host-" + std::to_string(i % 10) + ".example.org:9100");
      label("route", "/api/v1/items/" + std::to_string(i));
      label("status", i % 7 == 0 ? "500" : "200");
      m->mutable_gauge()->set_value(f * 1000 + i + 0.25);
    }
    // ByteSizeLong() must come first: besides giving the length prefix it caches the sizes that
    // SerializeWithCachedSizes() relies on.
    c.WriteVarint32(static_cast<uint32_t>(fam.ByteSizeLong()));
    fam.SerializeWithCachedSizes(&c);
  }
  // The coded stream works in a buffer that StringOutputStream has already added to the string.
  // Trim() flushes it and gives back the unused tail; without it, out could end in bytes that
  // belong to no message when it is returned.
  c.Trim();
  return out;
}

// Builds the pages on the first call, which the benchmarks make through PageOf() before their
// timing starts. The object is never deleted, so references into it stay good until the process
// exits.
Pages& TestPages() {
  static Pages* pages = [] {
    // As ctest gives the tests: where testdata/oracle.py is.
    ::setenv("QUARNEL_SOURCE_DIR", QUARNEL_BENCH_SOURCE_DIR, 0);
    auto* p = new Pages;
    // Static because BM_PythonClient writes into this directory long after the lambda has
    // returned.
    static fstest::TempDir dir("promengine-bench");
    p->dir = dir.Path();
    p->big_text = GenerateText(false);
    p->big_om = GenerateText(true);
    p->big_proto = GenerateProto();
    testing::NodeExporter exporter;
    // If either is missing, both node pages stay empty; the generated pages do not depend on them.
    if (exporter.Started() && testing::OracleAvailable()) {
      const ScrapeProtocol text[] = {ScrapeProtocol::PrometheusText004};
      const ScrapeProtocol proto[] = {ScrapeProtocol::PrometheusProto};
      exporter.Fetch(AcceptHeader(text), p->dir + "/node.txt");
      exporter.Fetch(AcceptHeader(proto), p->dir + "/node.pb");
      p->node_text = testing::ReadFile(p->dir + "/node.txt");
      p->node_proto = testing::ReadFile(p->dir + "/node.pb");
    }
    return p;
  }();
  return *pages;
}

// which is the benchmark's argument: 0 for the exporter's page, 1 for the generated one. The
// exporter's page is kept as text and protobuf only, hence openmetrics is registered with Arg(1)
// alone.
const std::string& PageOf(int which, Format format) {
  Pages& p = TestPages();
  if (which == 0) return format == Format::PrometheusProto ? p.node_proto : p.node_text;
  if (format == Format::PrometheusProto) return p.big_proto;
  return format == Format::OpenMetrics ? p.big_om : p.big_text;
}

const char* PageName(int which) { return which == 0 ? "node_exporter" : "100k_series"; }

// Samples per second of each benchmark, for the ratios at the end.
std::map<std::string, double>& Rates() {
  // Keyed "parser/page", as in "text/100k_series". The library may call a benchmark several times
  // while it settles the iteration count; each call overwrites the entry, so the last one stands.
  static std::map<std::string, double> rates;
  return rates;
}

// CPU time, not wall time: the machine is shared, and the Python side
// reports its process's CPU time too.
template <typename F>
void Measure(benchmark::State& state, const std::string& key, F one_pass) {
  size_t samples = 0;
  double start = benchutil::ThreadCpuSeconds();
  for (auto _ : state) samples += one_pass();
  double secs = benchutil::ThreadCpuSeconds() - start;
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  // With no measurable CPU time the key is left as it was, which avoids a division by zero.
  if (secs > 0) Rates()[key] = static_cast<double>(samples) / secs;
}

void BM_Parse(benchmark::State& state, Format format) {
  int which = static_cast<int>(state.range(0));
  const std::string& page = PageOf(which, format);
  if (page.empty()) {
    state.SkipWithError("prometheus-node-exporter is not installed");
    return;
  }
  state.SetLabel(PageName(which));
  // Indexed by the numeric value of Format, so the order must follow that enum. BM_Ratios looks
  // the rates up by these same words.
  const char* names[] = {"text", "openmetrics", "proto"};
  Measure(state, std::string(names[static_cast<int>(format)]) + "/" + PageName(which), [&] {
    auto p = NewParser(format, page);
    size_t n = 0;
    double sum = 0;
    for (Entry e = p->Next(); e != Entry::Eof; e = p->Next()) {
      // A rate over a page that was only partly parsed would mean nothing, so stop outright.
      if (e == Entry::Invalid) std::abort();
      if (e == Entry::Series) {
        ++n;
        // Reading the value and the labels makes each pass pay for them, and the sum keeps the
        // compiler from dropping the work.
        sum += p->Value() + static_cast<double>(p->Labels().size());
      }
    }
    benchmark::DoNotOptimize(sum);
    return n;
  });
}
BENCHMARK_CAPTURE(BM_Parse, text, Format::PrometheusText)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Parse, openmetrics, Format::OpenMetrics)->Arg(1);
BENCHMARK_CAPTURE(BM_Parse, proto, Format::PrometheusProto)->Arg(0)->Arg(1);

// The floor: split the same text into lines with memchr and count the lines
// that are samples, touching nothing else.
void BM_MemchrLines(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const std::string& page = PageOf(which, Format::PrometheusText);
  if (page.empty()) {
    state.SkipWithError("prometheus-node-exporter is not installed");
    return;
  }
  state.SetLabel(PageName(which));
  Measure(state, std::string("memchr/") + PageName(which), [&] {
    size_t n = 0;
    const char* p = page.data();
    const char* end = p + page.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      // A last line without a newline ends at the end of the page; p then steps past end and the
      // loop stops.
      if (nl == nullptr) nl = end;
      // The length test comes first, so an empty line is not counted. "a 1\n\n# x\n" adds 1.
      n += nl > p && *p != '#';
      p = nl + 1;
    }
    benchmark::DoNotOptimize(n);
    return n;
  });
}
BENCHMARK(BM_MemchrLines)->Arg(0)->Arg(1);

// libprotobuf decoding the same delimited page into MetricFamily messages.
void BM_Libprotobuf(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const std::string& page = PageOf(which, Format::PrometheusProto);
  if (page.empty()) {
    state.SkipWithError("prometheus-node-exporter is not installed");
    return;
  }
  state.SetLabel(PageName(which));
  // Kept across families and passes, since Clear() lets the message reuse memory it has already
  // allocated.
  pb::MetricFamily fam;
  Measure(state, std::string("libprotobuf/") + PageName(which), [&] {
    google::protobuf::io::ArrayInputStream in(page.data(), static_cast<int>(page.size()));
    google::protobuf::io::CodedInputStream c(&in);
    c.SetTotalBytesLimit(INT32_MAX);
    uint32_t len;
    size_t n = 0;
    while (c.ReadVarint32(&len)) {
      // The messages carry no end marker of their own: the limit makes the merge stop after len
      // bytes, and PopLimit() then opens the stream for the next length.
      auto limit = c.PushLimit(static_cast<int>(len));
      fam.Clear();
      if (!fam.MergeFromCodedStream(&c)) std::abort();
      c.PopLimit(limit);
      // The samples the page holds, as our parser counts them.
      for (const auto& m : fam.metric()) {
        // One metric can stand for several samples: a summary with 3 quantiles adds 5, a histogram
        // with 10 buckets adds 13.
        if (fam.type() == pb::SUMMARY) {
          n += 2 + static_cast<size_t>(m.summary().quantile_size());
        } else if (fam.type() == pb::HISTOGRAM || fam.type() == pb::GAUGE_HISTOGRAM) {
          n += 3 + static_cast<size_t>(m.histogram().bucket_size());
        } else {
          n += 1;
        }
      }
    }
    return n;
  });
}
BENCHMARK(BM_Libprotobuf)->Arg(0)->Arg(1);

// python3-prometheus-client's text parser on the same pages, timed by the
// script (one run: it is slow).
void BM_PythonClient(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const std::string& page = PageOf(which, Format::PrometheusText);
  if (page.empty() || !testing::OracleAvailable()) {
    state.SkipWithError("prometheus-node-exporter or python3-prometheus-client is not installed");
    return;
  }
  state.SetLabel(PageName(which));
  std::string path = TestPages().dir + "/python_page";
  testing::WriteFile(path, page);
  double rate = 0;
  for (auto _ : state) {
    std::string out = testing::Run(std::string(testing::kPython) + " " + testing::OracleScript() + " time text " +
                                   path + (which == 0 ? " 20" : " 1"));
    // Output that does not begin with a number reads as 0, which BM_Ratios then treats as not
    // measured.
    rate = std::atof(out.c_str());
  }
  // A plain counter, not kIsRate: the script's figure is already per second.
  state.counters["samples/s"] = rate;
  Rates()[std::string("python/") + PageName(which)] = rate;
}
BENCHMARK(BM_PythonClient)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Depends on the rates the other benchmarks left behind, so it has to stay registered last.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Rates().size());
  auto ratio = [&](const std::string& a, const std::string& b) {
    auto& r = Rates();
    // The count() checks come before operator[], which would insert missing keys. A ratio of 0
    // means that a side was not measured, for instance because it was skipped or filtered out.
    return r.count(a) != 0 && r.count(b) != 0 && r[b] > 0 ? r[a] / r[b] : 0.0;
  };
  for (const char* page : {"node_exporter", "100k_series"}) {
    std::string p = page;
    state.counters["text/memchr " + p] = ratio("text/" + p, "memchr/" + p);
    state.counters["text/python " + p] = ratio("text/" + p, "python/" + p);
    state.counters["proto/libprotobuf " + p] = ratio("proto/" + p, "libprotobuf/" + p);
  }
  state.counters["openmetrics/memchr 100k_series"] = ratio("openmetrics/100k_series", "memchr/100k_series");
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
}  // namespace quarnel::promengine::textparse
