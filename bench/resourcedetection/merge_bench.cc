// The per-batch merge of a detected resource: a 20-attribute snapshot into
// every resource of a batch, with override on and off, beside the same work
// written as a plain loop of Map puts. Shapes: the sdk trace and log
// batches of bench/tdata_otlp (attribute-rich SDK resources) and a batch of
// 1,000 resource entries of 4 attributes each. Each iteration merges into a
// fresh copy of the batch (the copy is not timed); the counter `allocs` is
// the allocations of the timed part per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bench/tdata_otlp/alloc_count.h"
#include "bench/tdata_otlp/requests.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::resourcedetectionbench {
namespace {

using otlpbench::AllocationCount;

tdata::Owned<tcommon::Resource> Snapshot() {
  tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
  const tcommon::Map m = r->Attributes();
  // Keys an SDK resource also carries, so override has values to replace.
  m.PutStr("service.name", "detected-service");
  m.PutStr("host.name", "node1.example.org");
  m.PutStr("os.type", "linux");
  m.PutStr("host.arch", "amd64");
  m.PutStr("host.id", "0123456789abcdef0123456789abcdef");
  m.PutStr("os.description", "Debian GNU/Linux 12 (bookworm) (Linux node1 6.1.0-18-amd64)");
  m.PutStr("os.version", "12");
  m.PutStr("cloud.provider", "aws");
  m.PutStr("cloud.platform", "aws_ec2");
  m.PutStr("cloud.region", "eu-west-1");
  m.PutStr("cloud.availability_zone", "eu-west-1a");
  m.PutStr("cloud.account.id", "123456789012");
  m.PutStr("host.type", "m5.xlarge");
  m.PutStr("host.image.id", "ami-0123456789abcdef0");
  m.PutStr("k8s.cluster.name", "prod-eu");
  m.PutStr("k8s.node.name", "node1");
  m.PutStr("container.runtime", "containerd");
  m.PutStr("deployment.environment.name", "production");
  m.PutStr("os.name", "debian");
  m.PutInt("host.cpu.cache.l2.size", 2048);
  return r;
}

ttrace::Traces Decode(const std::string& bytes) {
  const std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return *ttrace::ProtoUnmarshaler().UnmarshalTraces(buf);
}

tlog::Logs DecodeLogs(const std::string& bytes) {
  const std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return *tlog::ProtoUnmarshaler().UnmarshalLogs(buf);
}

ttrace::Traces ThousandResources() {
  ttrace::Traces t = ttrace::NewTraces();
  for (int i = 0; i < 1000; ++i) {
    const tcommon::Map m = t.ResourceSpans().AppendEmpty().Resource().Attributes();
    m.PutStr("service.name", "svc-" + std::to_string(i % 50));
    m.PutStr("service.instance.id", "instance-" + std::to_string(i));
    m.PutStr("telemetry.sdk.language", "go");
    m.PutStr("host.name", "own-host");
  }
  return t;
}

// The same merge as a hand-written loop of puts.
void PutLoop(tcommon::Resource to, tcommon::Resource from, bool override) {
  const tcommon::Map dst = to.Attributes();
  for (auto [key, value] : from.Attributes().All()) {
    if (!override && dst.Get(key).second) continue;
    if (value.Type() == tcommon::ValueType::Int) {
      dst.PutInt(key, value.Int());
    } else {
      dst.PutStr(key, value.Str());
    }
  }
}

template <class Batch, class Resources>
void Run(benchmark::State& state, const Batch& source, Batch (*fresh)(), Resources resources, bool override,
         bool loop) {
  const tdata::Owned<tcommon::Resource> snap = Snapshot();
  uint64_t allocs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Batch b = fresh();
    source.CopyTo(b);
    state.ResumeTiming();
    const uint64_t before = AllocationCount();
    auto rs = resources(b);
    for (int i = 0; i < rs.Len(); ++i) {
      if (loop) {
        PutLoop(rs.At(i).Resource(), *snap, override);
      } else {
        resourcedetectionprocessor::internal::MergeResource(rs.At(i).Resource(), *snap, override);
      }
    }
    allocs += AllocationCount() - before;
    ++n;
    benchmark::DoNotOptimize(b);
    state.counters["resources"] = rs.Len();
    state.PauseTiming();
    { Batch gone = std::move(b); }
    state.ResumeTiming();
  }
  state.counters["allocs"] = n > 0 ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
}

template <class Batch, class Resources>
void Register(const std::string& shape, Batch (*make)(), Batch (*fresh)(), Resources resources) {
  // Built on first use, once per shape.
  auto source = std::make_shared<std::optional<Batch>>();
  for (bool override : {true, false}) {
    for (bool loop : {false, true}) {
      const std::string name = "resourcedetection/" + shape + (override ? "/override" : "/keep") +
                               (loop ? "/put_loop" : "/merge");
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
        if (!source->has_value()) source->emplace(make());
        Run(s, **source, fresh, resources, override, loop);
      });
    }
  }
}

[[maybe_unused]] const bool registered = [] {
  const auto spans = [](const ttrace::Traces& t) { return t.ResourceSpans(); };
  const auto logs = [](const tlog::Logs& l) { return l.ResourceLogs(); };
  Register<ttrace::Traces>(
      "sdk_traces", [] { return Decode(otlpbench::SdkTracesBytes()); }, ttrace::NewTraces, spans);
  Register<tlog::Logs>(
      "sdk_logs", [] { return DecodeLogs(otlpbench::SdkLogsBytes()); }, tlog::NewLogs, logs);
  Register<ttrace::Traces>("resources_1000", ThousandResources, ttrace::NewTraces, spans);
  return true;
}();

}  // namespace
}  // namespace quarnel::resourcedetectionbench
