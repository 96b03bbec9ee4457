// SHA256 as a bound call on the bodies of the tailed-log request (1,000 log
// lines of about 300 bytes), beside OpenSSL's SHA-256 over the same bodies
// rendered as lower-case hexadecimal text by hand. BM_SHA256Ratio runs one
// pass of each alternately per iteration and reports the bound call's time
// over the direct code's; both report their heap allocations per body.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/common/run_counted.h"
#include "bench/tdata_otlp/requests.h"
#include "component/component.h"
#include "tdata/tlog/marshal.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"
#include "tsl/tslfuncs/hash.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;

struct Bodies {
  tlog::Logs logs;
  std::vector<tlog::LogRecord> records;
  Bodies() : logs(Decode()) {
    for (auto [i, rl] : logs.ResourceLogs().All()) {
      for (auto [j, sl] : rl.ScopeLogs().All()) {
        for (auto [k, r] : sl.LogRecords().All()) records.push_back(r);
      }
    }
  }
  static tlog::Logs Decode() {
    const std::string& b = otlpbench::TailedLogsBytes();
    return *tlog::ProtoUnmarshaler().UnmarshalLogs(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }
};

Bodies& SharedBodies() {
  static Bodies b;
  return b;
}

std::shared_ptr<const ValueExpression<LogContext>> BoundSha256() {
  component::TelemetrySettings settings;
  FactoryMap<LogContext> m = testing::LogFunctions();
  m["SHA256"] = tslfuncs::NewSHA256Factory<LogContext>();
  auto parser = NewParser<LogContext>(std::move(m), testing::ParseLogPath, settings, {});
  auto e = parser->ParseValueExpression("SHA256(body)");
  return e.ok() ? *e : nullptr;
}

size_t BoundPass(const ValueExpression<LogContext>& e, Bodies& b) {
  const Context& ctx = BindingContext();
  size_t n = 0;
  for (const tlog::LogRecord& r : b.records) {
    LogContext tctx{r};
    Result<Val> v = e.Eval(ctx, &tctx);
    n += v.ok() ? v->AsStr().size() : 0;
  }
  return n;
}

size_t DirectPass(Bodies& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t n = 0;
  for (const tlog::LogRecord& r : b.records) {
    const std::string_view body = r.Body().Str();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
      hex[2 * i] = kDigits[md[i] >> 4];
      hex[2 * i + 1] = kDigits[md[i] & 15];
    }
    benchmark::DoNotOptimize(hex.data());
    n += hex.size();
  }
  return n;
}

void BM_SHA256Bound(benchmark::State& state) {
  auto e = BoundSha256();
  if (!e) return state.SkipWithError("SHA256(body) does not bind");
  Bodies& b = SharedBodies();
  auto run = [&] { return BoundPass(*e, b); };
  benchutil::RunCounted(state, run, static_cast<int64_t>(b.records.size()), "allocs/body");
}
BENCHMARK(BM_SHA256Bound);

void BM_SHA256Direct(benchmark::State& state) {
  Bodies& b = SharedBodies();
  auto run = [&] { return DirectPass(b); };
  benchutil::RunCounted(state, run, static_cast<int64_t>(b.records.size()), "allocs/body");
}
BENCHMARK(BM_SHA256Direct);

// Speed relative to the direct code: direct time over bound time (1 is as
// fast; the goal is at least 0.8).
void BM_SHA256Ratio(benchmark::State& state) {
  auto e = BoundSha256();
  if (!e) return state.SkipWithError("SHA256(body) does not bind");
  Bodies& b = SharedBodies();
  BoundPass(*e, b);
  DirectPass(b);
  std::chrono::steady_clock::duration bound{}, direct{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BoundPass(*e, b));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(DirectPass(b));
    auto t2 = std::chrono::steady_clock::now();
    bound += t1 - t0;
    direct += t2 - t1;
  }
  state.counters["speed"] = static_cast<double>(direct.count()) / static_cast<double>(bound.count());
}
BENCHMARK(BM_SHA256Ratio)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::tsl
