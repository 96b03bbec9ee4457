// Decode and encode of realistic OTLP export requests: our codec against
// libprotobuf's parse (arena, and a reused message) and serialize of the same
// bytes. These requests are the "base" shape; shapes_bench.cc adds the "sdk"
// and "tailed" shapes and measures all three through the batch API (decode,
// encode, destroy, allocations, first requests of a process); ratios.py
// prints the ratios.
//
//   logs:    512 log records of ~300 bytes with 10 attributes
//   traces:  1000 spans with 10 attributes and one event
//   metrics: 1000 points over gauges, sums and histograms
//   profiles: ~1 MB: 28000 samples over a dictionary of 4000 strings, 2000
//            functions, 5000 locations and 3000 stacks; resource attributes
//            sent as string-table references. Besides the record codec, the
//            batch encoders: decode with reference resolution, and encode of
//            a mutable (already converted) and of a read-only batch (copy and
//            conversion included).
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <span>
#include <string>
#include <vector>

#include "bench/tdata_otlp/requests.h"
#include "featuregate/registry.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/pool.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/proto_fwd.gen.h"
#include "tdata/tprofile/marshal.h"

namespace quarnel::otlpbench {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

// Picks the value kind from i alone: multiples of 3 give an int, other multiples of 7 a bool, the
// rest a string. The order of the tests matters for 21, which is an int. Ten attributes numbered 0
// to 9 therefore hold ints at 0, 3, 6 and 9, a bool at 7 and strings at the other five.
void Attr(common::KeyValue* kv, const std::string& key, int i) {
  kv->set_key(key);
  if (i % 3 == 0) {
    kv->mutable_value()->set_int_value(1000 + i);
  } else if (i % 7 == 0) {
    kv->mutable_value()->set_bool_value(true);
  } else {
    // The multiplication spreads neighbouring numbers over suffixes of one to five digits, so
    // string lengths vary: 1 gives value-7919 and 4 gives value-31676. The product is computed in
    // int, which the largest i passed here, 1008, leaves far from overflowing.
    kv->mutable_value()->set_string_value("value-" + std::to_string(i * 7919 % 100000));
  }
}

// M can be any message with a resource submessage and a schema URL, which lets logs, traces and
// metrics share this. ProfilesBytes builds its own resource, because its attributes refer to the
// string table instead of carrying text.
template <class M>
void Resource(M* rm) {
  auto* r = rm->mutable_resource();
  const char* keys[] = {"service.name", "service.version", "host.name", "os.type", "cloud.region"};
  for (int i = 0; i < 5; ++i) {
    auto* kv = r->add_attributes();
    kv->set_key(keys[i]);
    kv->mutable_value()->set_string_value(std::string("resource-value-") + keys[i]);
  }
  rm->set_schema_url("https://opentelemetry.io/schemas/1.21.0");
}

// Derives an id of n bytes from the seed, the same on each run. Setting the low bit keeps each
// byte nonzero, so the id can never be the all-zero one that OTLP treats as invalid. Seed 0 starts
// with bytes 1, 17, 35. Only the low eight bits of seed * 131 survive the cast, so seeds 256 apart
// yield equal ids, and Id(8, s) is the first half of Id(16, s).
std::string Id(int n, int seed) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 131 + i * 17) | 1);
  return s;
}

// Logs and spans index this with 0 to 9 and metric points with 0 to 2, so it must keep at least
// ten entries or those loops read past its end.
const char* kAttrKeys[] = {"http.method",         "http.route", "http.status_code", "net.peer.name", "net.peer.port",
                           "user_agent.original", "thread.id",  "code.function",    "code.lineno",   "component"};

}  // namespace

// The lambda runs on the first call, and C++ guarantees a single initialization even when threads
// race to it; later calls return the same string. The benchmarks fetch it before entering their
// timed loop, so building the request is not measured. The other three builders work the same way.
const std::string& LogsBytes() {
  static const std::string bytes = [] {
    collogs::ExportLogsServiceRequest req;
    auto* rl = req.add_resource_logs();
    Resource(rl);
    auto* sl = rl->add_scope_logs();
    sl->mutable_scope()->set_name("io.quarnel.logger");
    sl->mutable_scope()->set_version("1.0.0");
    for (int i = 0; i < 512; ++i) {
      auto* l = sl->add_log_records();
      l->set_time_unix_nano(1700000000000000000ull + i);
      l->set_observed_time_unix_nano(1700000000000000100ull + i);
      l->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
      l->set_severity_text("INFO");
      l->mutable_body()->set_string_value("request handled in " + std::to_string(i) + "ms: GET /api/items");
      // Adding the record number shifts the value kinds from record to record: http.method is the
      // int 1000 in record 0 and the string value-7919 in record 1. A key therefore has no fixed
      // value type across the batch.
      for (int a = 0; a < 10; ++a) Attr(l->add_attributes(), kAttrKeys[a], i + a);
      l->set_flags(1);
      l->set_trace_id(Id(16, i));
      l->set_span_id(Id(8, i));
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

const std::string& TracesBytes() {
  static const std::string bytes = [] {
    coltrace::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    Resource(rs);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("io.quarnel.tracer");
    for (int i = 0; i < 1000; ++i) {
      auto* s = ss->add_spans();
      s->set_trace_id(Id(16, i));
      s->set_span_id(Id(8, i));
      // The parent is the id made from the next seed, so span 0 names span 1 as its parent. It is
      // well-formed data for the codec, not a realistic call tree.
      s->set_parent_span_id(Id(8, i + 1));
      s->set_name("GET /api/items/{id}");
      s->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
      s->set_start_time_unix_nano(1700000000000000000ull + i);
      s->set_end_time_unix_nano(1700000000000500000ull + i);
      s->set_flags(0x301);
      for (int a = 0; a < 10; ++a) Attr(s->add_attributes(), kAttrKeys[a], i + a);
      auto* e = s->add_events();
      // Lies 100 microseconds after the span's start and 400 before its end, since both are offset
      // by the same i.
      e->set_time_unix_nano(1700000000000100000ull + i);
      e->set_name("cache.miss");
      Attr(e->add_attributes(), "cache.key", i);
      s->mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

const std::string& MetricsBytes() {
  static const std::string bytes = [] {
    namespace m = opentelemetry::proto::metrics::v1;
    colmetrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    Resource(rm);
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name("io.quarnel.meter");
    // Counts points across metrics and is not reset per metric, so point p of metric k has number
    // 10 * k + p, from 0 to 999. Timestamps, values and attribute kinds derive from it and differ
    // between metrics.
    int point = 0;
    for (int k = 0; k < 100; ++k) {  // 40 gauges, 30 sums, 30 histograms of 10 points
      auto* metric = sm->add_metrics();
      metric->set_name("quarnel.metric." + std::to_string(k));
      metric->set_unit("ms");
      metric->set_description("a metric of the benchmark");
      for (int p = 0; p < 10; ++p, ++point) {
        // A generic lambda, because number points and histogram points are unrelated message types
        // that share these setters.
        auto fill = [&](auto* dp) {
          dp->set_start_time_unix_nano(1700000000000000000ull);
          dp->set_time_unix_nano(1700000060000000000ull + point);
          for (int a = 0; a < 3; ++a) Attr(dp->add_attributes(), kAttrKeys[a], point + a);
        };
        // The data kinds of a metric form a oneof, so a metric must stay in one branch for its ten
        // points: touching another accessor would discard the points added so far. Choosing by k,
        // not by point, ensures that. The mutable_ calls create the submessage on the first pass
        // and return the same one afterwards.
        if (k < 40) {
          auto* dp = metric->mutable_gauge()->add_data_points();
          fill(dp);
          dp->set_as_double(point * 1.25);
        } else if (k < 70) {
          auto* sum = metric->mutable_sum();
          sum->set_aggregation_temporality(m::AGGREGATION_TEMPORALITY_CUMULATIVE);
          sum->set_is_monotonic(true);
          auto* dp = sum->add_data_points();
          fill(dp);
          dp->set_as_int(point * 3);
        } else {
          auto* h = metric->mutable_histogram();
          h->set_aggregation_temporality(m::AGGREGATION_TEMPORALITY_DELTA);
          auto* dp = h->add_data_points();
          fill(dp);
          dp->set_count(100);
          dp->set_sum(1234.5);
          dp->set_min(0.5);
          dp->set_max(99.5);
          // Ten buckets of 10 add up to the count of 100 set above. OTLP wants one bucket more
          // than there are bounds, hence nine bounds, 0 to 80; change these numbers together.
          for (int b = 0; b < 10; ++b) dp->add_bucket_counts(10);
          for (int b = 0; b < 9; ++b) dp->add_explicit_bounds(b * 10.0);
        }
      }
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

// Each dictionary table starts with an empty entry, so index 0 can mean "not set". The references
// made below start at 1 and use the form 1 + x % (size - 1), which stays within 1 to size - 1: for
// the 5000 locations, 1 + x % 4999. Resizing a table means adjusting the moduli that point into
// it.
const std::string& ProfilesBytes() {
  static const std::string bytes = [] {
    colprofiles::ExportProfilesServiceRequest req;
    auto* dict = req.mutable_dictionary();
    for (int i = 0; i < 4000; ++i) {
      // Package names repeat every 97 entries but the function number keeps each string distinct:
      // entry 100 ends in pkg3.Function100.
      dict->add_string_table(i == 0 ? std::string()
                                    : "github.com/example/service/pkg" + std::to_string(i % 97) + ".Function" +
                                          std::to_string(i));
    }
    dict->add_mapping_table();
    for (int i = 1; i < 50; ++i) {
      auto* m = dict->add_mapping_table();
      m->set_memory_start(0x400000ull * i);
      m->set_memory_limit(0x400000ull * i + 0x200000);
      m->set_filename_strindex(i);
    }
    dict->add_function_table();
    for (int i = 1; i < 2000; ++i) {
      auto* f = dict->add_function_table();
      f->set_name_strindex(i);
      f->set_system_name_strindex(i);
      f->set_filename_strindex(1 + i % 200);
      f->set_start_line(10 + i % 500);
    }
    dict->add_location_table();
    for (int i = 1; i < 5000; ++i) {
      auto* l = dict->add_location_table();
      l->set_mapping_index(1 + i % 49);
      l->set_address(0x401000ull + 16ull * i);
      // Gives a location one to three lines: i = 3 has one, i = 1 two and i = 2 three. Several
      // lines on one location stand for inlined calls.
      for (int k = 0; k <= i % 3; ++k) {
        auto* line = l->add_lines();
        line->set_function_index(1 + (i + k) % 1999);
        line->set_line(20 + (i * 7 + k) % 900);
      }
    }
    dict->add_stack_table();
    for (int i = 1; i < 3000; ++i) {
      auto* st = dict->add_stack_table();
      // Stacks are 8 to 16 locations deep. Stack 1 has nine, starting with locations 14, 115 and
      // 216.
      for (int k = 0; k < 8 + i % 9; ++k) st->add_location_indices(1 + (i * 13 + k * 101) % 4999);
    }
    dict->add_link_table();
    dict->add_attribute_table();
    for (int i = 1; i < 100; ++i) {
      auto* a = dict->add_attribute_table();
      a->set_key_strindex(1 + i % 10);
      a->mutable_value()->set_int_value(i);
    }
    auto* rp = req.add_resource_profiles();
    for (int i = 0; i < 5; ++i) {
      auto* kv = rp->mutable_resource()->add_attributes();
      // Keys and values are indexes into the string table, 3000 to 3004 and 3100 to 3104, so the
      // table must stay larger than 3104 entries. These are the references that the batch decoder
      // resolves; the first key is the string ending in pkg90.Function3000.
      kv->set_key_strindex(3000 + i);
      kv->mutable_value()->set_string_value_strindex(3100 + i);
    }
    auto* sp = rp->add_scope_profiles();
    sp->mutable_scope()->set_name("io.quarnel.profiler");
    for (int p = 0; p < 4; ++p) {
      auto* prof = sp->add_profiles();
      prof->mutable_sample_type()->set_type_strindex(1);
      prof->mutable_sample_type()->set_unit_strindex(2);
      prof->set_time_unix_nano(1700000000000000000ull);
      prof->set_duration_nano(10000000000ull);
      prof->set_period(10000000);
      prof->set_profile_id(Id(16, p));
      for (int i = 0; i < 7000; ++i) {
        auto* smp = prof->add_samples();
        // 31 and 2999 share no factor, so the 7000 samples of a profile reach each nonempty stack
        // two or three times in a scattered order. Adding p shifts the sequence per profile:
        // sample 0 uses stack 1 in profile 0 and stack 2 in profile 1.
        smp->set_stack_index(1 + (i * 31 + p) % 2999);
        smp->add_attribute_indices(1 + i % 99);
        smp->add_values(1 + i % 5);
        smp->add_timestamps_unix_nano(1700000000000000000ull + i * 1000);
      }
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

}  // namespace quarnel::otlpbench

namespace {

using namespace quarnel::tdata;
using namespace quarnel::otlpbench;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

// The gate is process-wide, so it stays as set until the next call. A failed Set aborts, since
// going on would report numbers under the wrong pooling mode.
void SetPooling(bool on) {
  (void)UseProtoPoolingGate();
  if (quarnel::Error err = quarnel::featuregate::GlobalRegistry().Set("tdata.useProtoPooling", on)) std::abort();
}

// Times the whole life of a record: allocation, decode and destruction. Pooling is switched off
// again at the end because OursCopy and the batch benchmarks never set the gate themselves and
// would otherwise inherit it.
template <class Rec>
void OursDecode(benchmark::State& state, const std::string& bytes, bool pooling) {
  SetPooling(pooling);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    Rec* rec = RecordOps<Rec>::New();
    // A true result means failure here, the opposite of ParseFromString below. SkipWithError does
    // not leave the iteration, so the record is still deleted.
    if (quarnel::tdata::otlp::UnmarshalProto(p, bytes.size(), *rec)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rec);
    RecordOps<Rec>::Delete(rec, true);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  SetPooling(false);
}

// The arena lives inside the loop, so its setup and the release of the whole message tree are
// timed, as in OursDecode. The arena owns the message, which must not be deleted separately.
template <class Msg>
void ArenaParse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<Msg>(&arena);
    if (!m->ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The message outlives the iterations. Parsing clears it first but keeps memory for reuse, so
// after the first pass this measures parsing with few allocations and no teardown.
template <class Msg>
void ReusedParse(benchmark::State& state, const std::string& bytes) {
  Msg m;
  for (auto _ : state) {
    if (!m.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The decode happens once, before timing. Each iteration then produces a new vector, so output
// allocation counts, just as ProtobufSerialize pays for a new string. Throughput is based on the
// input size, which puts encode and decode on the same scale.
template <class Rec>
void OursEncode(benchmark::State& state, const std::string& bytes) {
  Rec rec;
  if (quarnel::tdata::otlp::UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rec)) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out = quarnel::tdata::otlp::MarshalProto(rec);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The same bytes front to back, after a size pass that caches every nested
// size: the alternative to the library's back-to-front writer.
template <class Rec>
void OursEncodeForward(benchmark::State& state, const std::string& bytes) {
  Rec rec;
  if (quarnel::tdata::otlp::UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rec)) {
    state.SkipWithError("decode failed");
    return;
  }
  // Scratch space for the size pass, declared outside the loop so that its capacity can carry over
  // between iterations.
  std::vector<uint32_t> sizes;
  // Compares both encoders once, untimed, because a speed comparison means nothing unless they
  // write identical bytes.
  if (quarnel::tdata::otlp::fwd::MarshalProto(rec, sizes) != quarnel::tdata::otlp::MarshalProto(rec)) {
    state.SkipWithError("front-to-back bytes differ");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out = quarnel::tdata::otlp::fwd::MarshalProto(rec, sizes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A deep copy of a decoded request into a fresh record: what a fan-out pays
// for each mutating consumer but the last. Compare with the decode of the
// same request.
template <class Rec>
void OursCopy(benchmark::State& state, const std::string& bytes) {
  Rec src;
  if (quarnel::tdata::otlp::UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), src)) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    Rec* dest = RecordOps<Rec>::New();
    RecordOps<Rec>::Copy(dest, &src);
    benchmark::DoNotOptimize(dest);
    // Deleting inside the loop keeps memory bounded and includes teardown in the figure, as
    // OursDecode does, so the two can be compared.
    RecordOps<Rec>::Delete(dest, true);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Msg>
void ProtobufSerialize(benchmark::State& state, const std::string& bytes) {
  Msg m;
  m.ParseFromString(bytes);
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Bytes is the name of a builder function, called inside each wrapper, so a request is built when
// the first benchmark using it runs; filtering out a signal also skips building its request. Rec
// is the library's record type and Msg the libprotobuf message for the same request.
#define SIGNAL_BENCHES(Name, Rec, Msg, Bytes)                                                      \
  void BM_##Name##_Decode_Ours(benchmark::State& s) { OursDecode<Rec>(s, Bytes(), false); }        \
  void BM_##Name##_Decode_OursPooled(benchmark::State& s) { OursDecode<Rec>(s, Bytes(), true); }   \
  void BM_##Name##_Decode_ProtobufArena(benchmark::State& s) { ArenaParse<Msg>(s, Bytes()); }      \
  void BM_##Name##_Decode_ProtobufReused(benchmark::State& s) { ReusedParse<Msg>(s, Bytes()); }    \
  void BM_##Name##_Encode_Ours(benchmark::State& s) { OursEncode<Rec>(s, Bytes()); }               \
  void BM_##Name##_Encode_OursForward(benchmark::State& s) { OursEncodeForward<Rec>(s, Bytes()); } \
  void BM_##Name##_Encode_Protobuf(benchmark::State& s) { ProtobufSerialize<Msg>(s, Bytes()); }    \
  void BM_##Name##_CopyTo_Ours(benchmark::State& s) { OursCopy<Rec>(s, Bytes()); }                 \
  BENCHMARK(BM_##Name##_Decode_Ours);                                                              \
  BENCHMARK(BM_##Name##_Decode_OursPooled);                                                        \
  BENCHMARK(BM_##Name##_Decode_ProtobufArena);                                                     \
  BENCHMARK(BM_##Name##_Decode_ProtobufReused);                                                    \
  BENCHMARK(BM_##Name##_Encode_Ours);                                                              \
  BENCHMARK(BM_##Name##_Encode_OursForward);                                                       \
  BENCHMARK(BM_##Name##_Encode_Protobuf);                                                          \
  BENCHMARK(BM_##Name##_CopyTo_Ours);

SIGNAL_BENCHES(Logs, ExportLogsServiceRequest, collogs::ExportLogsServiceRequest, LogsBytes)
SIGNAL_BENCHES(Traces, ExportTraceServiceRequest, coltrace::ExportTraceServiceRequest, TracesBytes)
SIGNAL_BENCHES(Metrics, ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceRequest, MetricsBytes)
SIGNAL_BENCHES(Profiles, ExportProfilesServiceRequest, colprofiles::ExportProfilesServiceRequest, ProfilesBytes)

// The profiles batch decoder: the record decode plus the resolution of the
// resource and scope attributes' string references.
void BM_Profiles_Decode_Batch(benchmark::State& state) {
  const std::string& bytes = ProfilesBytes();
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    // The batch is destroyed at the end of each iteration, so its teardown is part of the time.
    quarnel::Result<quarnel::tprofile::Profiles> pd = quarnel::tprofile::ProtoUnmarshaler().UnmarshalProfiles(in);
    if (!pd.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Profiles_Decode_Batch);

// The profiles batch encoder: the conversion to string references, then the
// record encode. A mutable batch is converted in place on the first call, so
// the timed calls pay only the attribute walk; a read-only batch is copied
// and converted (look-up over the string table included) on every call.
void ProfilesEncodeBatch(benchmark::State& state, bool read_only) {
  const std::string& bytes = ProfilesBytes();
  quarnel::Result<quarnel::tprofile::Profiles> pd = quarnel::tprofile::ProtoUnmarshaler().UnmarshalProfiles(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!pd.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  // Must come before the first marshal, which would otherwise convert the batch in place and leave
  // the read-only case with nothing to convert.
  if (read_only) pd->MarkReadOnly();
  quarnel::tprofile::ProtoMarshaler m;
  // For a mutable batch this untimed call does the one-time conversion, keeping it out of the
  // first measured iteration. For both kinds it shows that the batch encodes, so the loop does not
  // check again.
  if (!m.MarshalProfiles(*pd).ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    quarnel::Result<std::vector<uint8_t>> out = m.MarshalProfiles(*pd);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_Profiles_Encode_Batch(benchmark::State& s) { ProfilesEncodeBatch(s, false); }
void BM_Profiles_Encode_BatchReadOnly(benchmark::State& s) { ProfilesEncodeBatch(s, true); }
BENCHMARK(BM_Profiles_Encode_Batch);
BENCHMARK(BM_Profiles_Encode_BatchReadOnly);

}  // namespace
