// The legacy log skip expression of
//   exclude: {match_type: regexp, log_bodies: ["/health"], log_severity_texts: ["^(DEBUG|TRACE)"],
//             attributes: [{key: log.file.name, value: "access"}]}
// over a batch shaped like a tailed file (10,000 lines of one resource and
// scope, text bodies, a file name attribute), taking and closing the log
// transform context per record, against a hand-written loop doing the same
// tests (RE2 searches of the body, severity text and attribute) on the same
// records in the same run. Items/s are records per second on one core.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "internal/filter/filterlog/filterlog.h"
#include "internal/filter/filterset/filterset.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel {
namespace {

constexpr int kRecords = 10000;

struct Batch {
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  Batch() {
    rl.Resource().Attributes().PutStr("host.name", "web-1");
    for (int i = 0; i < kRecords; ++i) {
      tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
      const bool health = i % 4 == 0;
      lr.Body().SetStr(std::string("10.0.0.") + std::to_string(i % 250) + " - - \"GET " +
                       (health ? "/health" : "/api/orders/") + std::to_string(i) + " HTTP/1.1\" 200 512");
      lr.SetSeverityText(i % 3 == 0 ? "DEBUG" : "INFO");
      lr.Attributes().PutStr("log.file.name", i % 2 == 0 ? "access.log" : "app.log");
      lr.Attributes().PutStr("log.file.path", "/var/log/app/access.log");
    }
  }
};

Batch& SharedBatch() {
  static Batch b;
  return b;
}

constexpr char kRule[] = R"yaml(
exclude:
  match_type: regexp
  log_bodies: ["/health"]
  log_severity_texts: ["^(DEBUG|TRACE)"]
  attributes: [{key: log.file.name, value: "access"}]
)yaml";

void BM_LegacyLogSkipExpr(benchmark::State& state) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(kRule);
  filterconfig::MatchConfig mc;
  if (!v.ok() || cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&mc)) {
    state.SkipWithError("rule does not decode");
    return;
  }
  auto skip = filterlog::NewSkipExpr(mc);
  if (!skip.ok() || *skip == nullptr) {
    state.SkipWithError("rule does not build");
    return;
  }
  Batch& b = SharedBatch();
  const Context ctx = Context::Background();
  int64_t skipped = 0;
  for (auto _ : state) {
    skipped = 0;
    for (auto [i, lr] : b.sl.LogRecords().All()) {
      auto tc = tsl::tsllog::NewTransformContext(b.rl, b.sl, lr);
      Result<bool> r = (*skip)->Eval(ctx, tc.get());
      skipped += r.ok() && *r;
    }
    benchmark::DoNotOptimize(skipped);
  }
  state.counters["skipped"] = static_cast<double>(skipped);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_HandWrittenLogTests(benchmark::State& state) {
  const RE2 body("/health");
  const RE2 severity("^(DEBUG|TRACE)");
  const RE2 file("access");
  Batch& b = SharedBatch();
  int64_t skipped = 0;
  for (auto _ : state) {
    skipped = 0;
    for (auto [i, lr] : b.sl.LogRecords().All()) {
      tcommon::Value bv = lr.Body();
      bool match = bv.Type() == tcommon::ValueType::Str && RE2::PartialMatch(bv.Str(), body) &&
                   RE2::PartialMatch(lr.SeverityText(), severity);
      if (match) {
        auto [fv, found] = lr.Attributes().Get("log.file.name");
        match = found && fv.Type() == tcommon::ValueType::Str && RE2::PartialMatch(fv.Str(), file);
      }
      skipped += match;
    }
    benchmark::DoNotOptimize(skipped);
  }
  state.counters["skipped"] = static_cast<double>(skipped);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// A million distinct texts through a cached regexp set with no size given:
// the cache keeps its default bound. "rss_growth_mb" is the growth of the
// process's peak resident memory over the run.
void BM_CachedSetMillionDistinctTexts(benchmark::State& state) {
  auto peak_kb = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss);
  };
  const double before = peak_kb();
  std::string text;
  for (auto _ : state) {
    auto fs = filterset::CreateFilterSet({"^keep", "7$"},
                                         {.match_type = "regexp", .regexp = filterset::regexp::Config{true, 0}});
    if (!fs.ok()) {
      state.SkipWithError("set does not build");
      return;
    }
    int64_t hits = 0;
    for (int i = 0; i < 1'000'000; ++i) {
      text.assign("service-instance-").append(std::to_string(i));
      hits += (*fs)->Matches(text);
    }
    benchmark::DoNotOptimize(hits);
    state.counters["cached"] = static_cast<double>(filterset::CachedCount(**fs));
  }
  state.counters["rss_growth_mb"] = (peak_kb() - before) / 1024.0;
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}

// Cache hits from several tasks at once (each task asks 64 texts that are
// all cached): items/s should grow with the threads, as hits share the lock.
void BM_CachedSetHits(benchmark::State& state) {
  static std::shared_ptr<const filterset::FilterSet> fs = [] {
    auto r = filterset::CreateFilterSet({"^a", "b$"},
                                        {.match_type = "regexp", .regexp = filterset::regexp::Config{true, 1024}});
    return r.ok() ? *r : nullptr;
  }();
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back("text-" + std::to_string(i) + (i % 2 ? "b" : ""));
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) hits += fs->Matches(t);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_LegacyLogSkipExpr);
BENCHMARK(BM_HandWrittenLogTests);
BENCHMARK(BM_CachedSetMillionDistinctTexts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedSetHits)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace quarnel
