// One set of benchmarks per request shape and signal, through the batch
// decoders and encoders (tdata/<signal>/marshal.h), beside libprotobuf on the
// same bytes. Each is named otlp/<shape>/<signal>/<measure>; ratios.py reads
// them from one run and prints the ratios.
//
// Shapes:
//   base    the requests of otlp_bench.cc (uniform attributes): logs,
//           traces, metrics, profiles
//   sdk     what an OpenTelemetry SDK's batch processor sends (512 items, its
//           default export batch size), one resource of 15 semantic-convention
//           attributes (service.*, telemetry.sdk.*, host.*, os.*, process.*,
//           k8s.*, a string array among them), three instrumentation scopes:
//     traces: 512 spans, 8 per trace. Server spans (1 in 4): 19 attributes of
//             every type (strings, ints, a double, a bool, a string array, a
//             nested map holding an array, bytes), one message event, and on
//             errors an exception event with a ~600-byte stack trace.
//             Database spans (2 in 4): 12 attributes with a SQL statement.
//             Outgoing HTTP spans (1 in 4): 10 attributes, a retry event and
//             a link with trace state and attributes. Status on every span.
//     logs:   512 structured log records over two scopes: the body is a map
//             holding nested maps and arrays of maps (an order with 1-4
//             items), 6 attributes, 8 with an exception on errors; trace
//             context, severity, event name.
//     metrics: one collection of a periodic reader, 351 points over four
//             scopes: HTTP server duration and body-size histograms (7
//             attributes, 14 and 15 bounds, two and one exemplars with trace
//             context), exponential histograms of client durations (scale 5,
//             ~40 positive buckets, an exemplar), JVM memory, thread and GC
//             sums, gauges and a histogram, connection-pool sums, and
//             application counters (3 attributes, an exemplar) and gauges.
//   tailed  1000 lines read from a log file: string bodies of 280-320 bytes,
//           4 short string attributes, observed and parsed time, one resource
//           of 4 attributes, one unnamed scope.
//   exported  8192 such lines: the batch processor's default batch, which
//           the exporter encodes (larger than an encoder's kept buffer).
//
// Measures, for each shape and signal:
//   decode           batch decode of the request, the batch freed inside the
//                    timed loop (libprotobuf's arena parse frees its arena
//                    there too); counters: records, allocs_per_record (heap
//                    allocations of one decode, freeing excluded),
//                    request_bytes
//   pb_arena_parse   libprotobuf's parse of the same bytes into a message on
//                    a fresh arena, freed with it; allocs_per_record likewise
//   encode           batch encode of the decoded batch
//   pb_serialize     libprotobuf's serialize of the parsed message
//   size             the protobuf size of the decoded batch (the batch
//                    marshaler's size, which a sending queue's byte bound
//                    asks of every request)
//   destroy          freeing a decoded batch, on its own: each iteration
//                    decodes and frees, and counter destroy_us is the mean
//                    time of the freeing alone. The iteration time is the
//                    decode and the freeing, so the benchmark runs for
//                    --benchmark_min_time of wall time; timed as manual time,
//                    a freeing of a few microseconds after a decode of
//                    milliseconds made it run for minutes.
//   first_requests   the first 10 decodes (each freed before the next, as a
//                    receiver would) of a process that has decoded nothing,
//                    one run: time = their mean; counters first_us, warm_us
//                    (median of the 50 after them) and first_over_warm. Cold
//                    only when it is the first benchmark of the process;
//                    ratios.py runs each in a process of its own.
// Feature gates keep their defaults (record pooling off).
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/tdata_otlp/alloc_count.h"
#include "bench/tdata_otlp/requests.h"
#include "bench/tdata_otlp/tailed_lines.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "tdata/internal/pool.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tprofile/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::otlpbench {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;
using KeyValues = google::protobuf::RepeatedPtrField<common::KeyValue>;

// Appends typed attributes to a list of key-value pairs.
class Attrs {
 public:
  // Holds a plain pointer and owns nothing, so the list must outlive the object. Copies append to
  // the same list, which is why Map() can return one by value.
  explicit Attrs(KeyValues* kvs) : kvs_(kvs) {}

  // Returns *this so that calls chain. Keys are appended without a search: using a key twice
  // leaves two entries instead of replacing the first.
  Attrs& Str(const std::string& k, const std::string& v) {
    Add(k)->set_string_value(v);
    return *this;
  }
  Attrs& Int(const std::string& k, int64_t v) {
    Add(k)->set_int_value(v);
    return *this;
  }
  Attrs& Double(const std::string& k, double v) {
    Add(k)->set_double_value(v);
    return *this;
  }
  Attrs& Bool(const std::string& k, bool v) {
    Add(k)->set_bool_value(v);
    return *this;
  }
  Attrs& Bytes(const std::string& k, const std::string& v) {
    Add(k)->set_bytes_value(v);
    return *this;
  }
  // The value's array case is selected before the loop, so an empty list would still give the key
  // an array value, with no elements.
  Attrs& Strs(const std::string& k, std::initializer_list<std::string> vs) {
    auto* arr = Add(k)->mutable_array_value();
    for (const std::string& v : vs) arr->add_values()->set_string_value(v);
    return *this;
  }
  // A nested map, filled by the caller.
  Attrs Map(const std::string& k) { return Attrs(Add(k)->mutable_kvlist_value()->mutable_values()); }
  // An array, filled by the caller.
  common::ArrayValue* Array(const std::string& k) { return Add(k)->mutable_array_value(); }

 private:
  // Returns the value of the new pair with no type chosen; the caller's setter picks the oneof
  // case. RepeatedPtrField keeps its elements at fixed addresses as it grows, so nested lists
  // obtained through Map() and Array() stay usable while their parent gains more keys.
  common::AnyValue* Add(const std::string& k) {
    auto* kv = kvs_->Add();
    kv->set_key(k);
    return kv->mutable_value();
  }
  KeyValues* kvs_;
};

// Timestamps below are fixed offsets from this constant, in nanoseconds, and none is read from the
// clock, so the time fields are the same in each run.
constexpr uint64_t kT0 = 1714564800000000000ull;  // 2024-05-01T12:00:00Z

// Shared by the three sdk requests, so a change here alters the size and the allocation counts of
// their traces, logs and metrics together.
void SdkResource(opentelemetry::proto::resource::v1::Resource* r) {
  Attrs(r->mutable_attributes())
      .Str("service.name", "checkout")
      .Str("service.namespace", "shop")
      .Str("service.version", "2.14.1")
      .Str("service.instance.id", Uuid(7))
      .Str("telemetry.sdk.name", "opentelemetry")
      .Str("telemetry.sdk.language", "java")
      .Str("telemetry.sdk.version", "1.37.0")
      .Str("host.name", "ip-10-0-12-34.eu-west-1.compute.internal")
      .Str("host.arch", "amd64")
      .Str("os.type", "linux")
      .Int("process.pid", 4312)
      .Str("process.runtime.name", "OpenJDK Runtime Environment")
      .Strs("process.command_args", {"/usr/bin/java", "-Xmx2g", "-jar", "/app/checkout.jar"})
      .Str("k8s.namespace.name", "shop")
      .Str("k8s.pod.name", "checkout-7d9f8b6c5-x2x9k");
}

const char kStackTrace[] =
    "java.lang.IllegalStateException: payment declined\n"
    "\tat com.example.checkout.PaymentClient.charge(PaymentClient.java:118)\n"
    "\tat com.example.checkout.OrderService.placeOrder(OrderService.java:87)\n"
    "\tat com.example.checkout.OrderController.create(OrderController.java:42)\n"
    "\tat jdk.internal.reflect.GeneratedMethodAccessor31.invoke(Unknown Source)\n"
    "\tat java.base/java.lang.reflect.Method.invoke(Method.java:568)\n"
    "\tat org.springframework.web.method.support.InvocableHandlerMethod.doInvoke(InvocableHandlerMethod.java:205)\n"
    "\tat org.springframework.web.servlet.FrameworkServlet.service(FrameworkServlet.java:885)\n"
    "\tat org.apache.catalina.core.ApplicationFilterChain.doFilter(ApplicationFilterChain.java:166)\n";

// The caller must have set the start and end times already, because the event times are computed
// from them. Status and ids are left to the caller.
void ServerSpan(trace::Span* s, int i, bool failed) {
  s->set_name(i % 2 ? "POST /api/orders" : "GET /api/orders/{id}");
  s->set_kind(trace::Span::SPAN_KIND_SERVER);
  Attrs a(s->mutable_attributes());
  a.Str("http.request.method", i % 2 ? "POST" : "GET")
      .Str("url.scheme", "https")
      .Str("url.path", "/api/orders/ord-" + std::to_string(100000 + i))
      .Str("url.query", "page=2&size=50")
      .Str("http.route", i % 2 ? "/api/orders" : "/api/orders/{id}")
      .Int("http.response.status_code", failed ? 500 : 200)
      .Str("server.address", "shop.example.com")
      .Int("server.port", 443)
      .Str("client.address", "10.1." + std::to_string(i % 250) + "." + std::to_string(i * 7 % 250))
      .Str("network.protocol.version", "1.1")
      .Str("user_agent.original",
           "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36")
      .Int("http.request.body.size", 200 + i % 900)
      .Bool("app.cache.hit", i % 3 == 0)
      .Double("app.sampling.ratio", 0.25)
      .Strs("app.feature_flags", {"new-checkout", "dark-mode", "fast-path"})
      .Bytes("app.session.token", Id(16, 1000 + i))
      .Int("thread.id", 40 + i % 16)
      .Str("thread.name", "http-nio-8080-exec-" + std::to_string(1 + i % 16));
  // The nineteenth attribute: a view of the nested map inside the span's own attribute list, so
  // what is added to headers lands in the span directly.
  Attrs headers = a.Map("app.request.headers");
  headers.Str("content-type", "application/json").Str("x-request-id", Uuid(i)).Int("retry", i % 3);
  auto* accept = headers.Array("accept");
  accept->add_values()->set_string_value("application/json");
  accept->add_values()->set_string_value("text/plain");

  // 20 µs after the start. The shortest span built below lasts 150 µs, so the event falls inside
  // its span.
  auto* e = s->add_events();
  e->set_time_unix_nano(s->start_time_unix_nano() + 20000);
  e->set_name("message");
  Attrs(e->mutable_attributes())
      .Str("message.type", "RECEIVED")
      .Int("message.id", 1)
      .Int("message.uncompressed_size", 200 + i % 900);
  // Placed 1 µs before the end, hence after the message event in both list order and time. Of the
  // 512 spans, those with i divisible by both 4 and 17 reach this branch: 0, 68, ... 476, eight in
  // all.
  if (failed) {
    auto* x = s->add_events();
    x->set_time_unix_nano(s->end_time_unix_nano() - 1000);
    x->set_name("exception");
    Attrs(x->mutable_attributes())
        .Str("exception.type", "java.lang.IllegalStateException")
        .Str("exception.message", "payment declined")
        .Str("exception.stacktrace", kStackTrace)
        .Bool("exception.escaped", true);
  }
}

// Takes no failure flag: on a failed span only the status set by SdkTracesBytes() differs. Zero
// values still take space on the wire, since AnyValue is a oneof: i = 14 gives db.rows_returned 0,
// and it is encoded.
void DatabaseSpan(trace::Span* s, int i) {
  s->set_name("SELECT orders.order_items");
  s->set_kind(trace::Span::SPAN_KIND_CLIENT);
  Attrs(s->mutable_attributes())
      .Str("db.system", "postgresql")
      .Str("db.name", "orders")
      .Str("db.user", "checkout")
      .Str("db.operation", "SELECT")
      .Str("db.sql.table", "order_items")
      .Str("db.statement",
           "SELECT id, sku, quantity, unit_price FROM order_items WHERE order_id = $1 AND status = $2 ORDER BY id "
           "LIMIT 100")
      .Str("server.address", "db-primary.orders.svc.cluster.local")
      .Int("server.port", 5432)
      .Int("db.rows_returned", i % 7)
      .Double("db.pool.wait_ms", (i % 13) * 0.37)
      .Int("thread.id", 40 + i % 16)
      .Str("thread.name", "http-nio-8080-exec-" + std::to_string(1 + i % 16));
}

// Failure changes values and not structure: there are ten attributes, one event and one link
// either way. Like ServerSpan(), it reads the start time, which must be set first.
void HttpClientSpan(trace::Span* s, int i, bool failed) {
  s->set_name("POST");
  s->set_kind(trace::Span::SPAN_KIND_CLIENT);
  Attrs(s->mutable_attributes())
      .Str("http.request.method", "POST")
      .Str("url.full", "https://payments.internal:8443/v1/charges/ch-" + std::to_string(500000 + i))
      .Str("server.address", "payments.internal")
      .Int("server.port", 8443)
      .Int("http.response.status_code", failed ? 503 : 201)
      .Str("network.peer.address", "10.2.0." + std::to_string(i % 250))
      .Int("http.resend_count", failed ? 1 : 0)
      .Bool("app.retry", failed)
      .Double("app.latency_budget_ms", 250.0)
      .Str("peer.service", "payments");
  auto* e = s->add_events();
  e->set_time_unix_nano(s->start_time_unix_nano() + 5000);
  e->set_name(failed ? "retry" : "request.sent");
  Attrs(e->mutable_attributes()).Int("attempt", failed ? 2 : 1).Str("reason", failed ? "503" : "first");
  // The id seeds start at 90000 and 91000, away from the seeds of the request's own traces (0 to
  // 63) and spans (10000 to 10511).
  auto* l = s->add_links();
  l->set_trace_id(Id(16, 90000 + i));
  l->set_span_id(Id(8, 91000 + i));
  l->set_trace_state("rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  l->set_flags(0x301);
  Attrs(l->mutable_attributes()).Str("link.reason", "follows_from").Int("messaging.batch.index", i % 10);
}

}  // namespace

// The request is built and serialized on the first call and kept for the rest of the process.
// Later calls return the same string, so benchmarks may hold the reference, and the cost of
// building falls outside their timed loops because RegisterShape() calls this before entering
// them.
const std::string& SdkTracesBytes() {
  static const std::string bytes = [] {
    coltrace::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    SdkResource(rs->mutable_resource());
    rs->set_schema_url("https://opentelemetry.io/schemas/1.24.0");
    const char* scopes[] = {"io.opentelemetry.tomcat-10.0", "io.opentelemetry.jdbc", "io.opentelemetry.okhttp-3.0"};
    // The three scopes are created up front so that their order is fixed. The pointers stay valid
    // while spans are added, and spans generated in turn end up grouped by scope in the serialized
    // bytes.
    trace::ScopeSpans* ss[3];
    for (int k = 0; k < 3; ++k) {
      ss[k] = rs->add_scope_spans();
      ss[k]->mutable_scope()->set_name(scopes[k]);
      ss[k]->mutable_scope()->set_version("2.3.0-alpha");
    }
    for (int i = 0; i < 512; ++i) {
      // The spans come in groups of four: one server span, two database spans, one outgoing call.
      // This gives 128, 256 and 128 spans for the three scopes.
      int kind = i % 4;  // 0 server, 1-2 database, 3 outgoing HTTP
      bool failed = i % 17 == 0;
      // Maps kind to scope index: 0 to 0, 1 and 2 to 1, 3 to 2.
      auto* s = ss[kind == 0 ? 0 : kind == 3 ? 2 : 1]->add_spans();
      // Eight consecutive spans share a trace, which makes 64 traces of two groups each. As 8 is a
      // multiple of 4, a group never straddles two traces.
      s->set_trace_id(Id(16, i / 8));
      s->set_span_id(Id(8, 10000 + i));
      // i - kind is the index of the server span that opened the group. For i = 7, kind is 3 and
      // the parent seed is 10004, the seed of span 4. Server spans get no parent and are roots.
      if (kind != 0) s->set_parent_span_id(Id(8, 10000 + i - kind));
      s->set_flags(0x301);
      // The times have to be set before the span builders run, as these derive event times from
      // them.
      s->set_start_time_unix_nano(kT0 + 1000000ull * i);
      // Spans start 1 ms apart and last 150 µs plus 997 ns per index: span 100 lasts 249,700 ns
      // and span 511 lasts 659,467 ns.
      s->set_end_time_unix_nano(kT0 + 1000000ull * i + 150000 + 997ull * i);
      if (kind == 0) {
        ServerSpan(s, i, failed);
      } else if (kind == 3) {
        HttpClientSpan(s, i, failed);
      } else {
        DatabaseSpan(s, i);
      }
      // 31 of the 512 spans fail: 8 server spans, 16 database spans and 7 outgoing calls.
      if (failed) {
        s->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
        s->mutable_status()->set_message("payment declined");
      } else {
        // UNSET is the enum's zero, which proto3 leaves out, but mutable_status() has made the
        // submessage present. Such a span therefore still carries a status field of length zero,
        // which a decoder has to handle.
        s->mutable_status()->set_code(kind == 0 ? trace::Status::STATUS_CODE_OK : trace::Status::STATUS_CODE_UNSET);
      }
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

// Built once on first use and kept, as in SdkTracesBytes().
const std::string& SdkLogsBytes() {
  static const std::string bytes = [] {
    collogs::ExportLogsServiceRequest req;
    auto* rl = req.add_resource_logs();
    SdkResource(rl->mutable_resource());
    rl->set_schema_url("https://opentelemetry.io/schemas/1.24.0");
    const char* scopes[] = {"com.example.checkout.OrderService", "com.example.checkout.PaymentClient"};
    logs::ScopeLogs* sl[2];
    for (int k = 0; k < 2; ++k) {
      sl[k] = rl->add_scope_logs();
      sl[k]->mutable_scope()->set_name(scopes[k]);
    }
    const char* skus[] = {"SKU-10042", "SKU-20017", "SKU-31337", "SKU-40404"};
    for (int i = 0; i < 512; ++i) {
      bool failed = i % 17 == 0;
      // A third of the records go to the second scope: 170 against 342. The same i % 3 == 2 test
      // picks code.namespace and code.function below, so the three must change together to keep a
      // record consistent with its scope.
      auto* l = sl[i % 3 == 2 ? 1 : 0]->add_log_records();
      l->set_time_unix_nano(kT0 + 1000000ull * i);
      l->set_observed_time_unix_nano(kT0 + 1000000ull * i + 40000);
      // Failure is tested first, so a record that is a multiple of both 17 and 5, such as 85, is
      // an error and not a warning. The result is 31 errors, 96 warnings and 385 informational
      // records.
      l->set_severity_number(failed       ? logs::SEVERITY_NUMBER_ERROR
                             : i % 5 == 0 ? logs::SEVERITY_NUMBER_WARN
                                          : logs::SEVERITY_NUMBER_INFO);
      // Must test in the same order as the severity number, or the text and the number would
      // disagree.
      l->set_severity_text(failed ? "ERROR" : i % 5 == 0 ? "WARN" : "INFO");
      l->set_event_name(failed ? "order.failed" : "order.placed");
      // Four consecutive records share a trace id, while the span id seed is different for each
      // record.
      l->set_trace_id(Id(16, i / 4));
      l->set_span_id(Id(8, 20000 + i));
      l->set_flags(1);

      // Here the map is the body itself, not a value under a key, so Attrs is put directly on its
      // list.
      Attrs body(l->mutable_body()->mutable_kvlist_value()->mutable_values());
      body.Str("message", failed ? "order could not be placed" : "order placed");
      // order points into body's list and stays valid when body gains "tags" further down.
      Attrs order = body.Map("order");
      order.Str("id", "ord-" + std::to_string(100000 + i)).Str("currency", "EUR").Bool("express", i % 4 == 0);
      // % binds as tightly as * and before +, so the id is 70000 + ((i * 13) % 5000): record 511
      // gives 6643 % 5000 = 1643, hence 71643.
      order.Map("customer").Int("id", 70000 + i * 13 % 5000).Str("tier", i % 3 ? "standard" : "gold");
      auto* items = order.Array("items");
      double total = 0;
      // The bound is inclusive, so a record has i % 4 + 1 items. Record 6 has three, priced 10.99,
      // 11.99 and 12.99 with quantities 1, 2 and 3, and its total is 73.94.
      for (int k = 0; k <= i % 4; ++k) {
        // An array element has no key, so the element's map is filled through a fresh Attrs for
        // each item.
        Attrs item(items->add_values()->mutable_kvlist_value()->mutable_values());
        double price = 4.99 + (i + k) % 40;
        item.Str("sku", skus[(i + k) % 4]).Int("quantity", 1 + k).Double("unit_price", price);
        total += price * (1 + k);
      }
      // Known only after the loop, so it follows "items" in the order map.
      order.Double("total", total);
      auto* tags = body.Array("tags");
      tags->add_values()->set_string_value("web");
      tags->add_values()->set_string_value("eu-west-1");

      Attrs a(l->mutable_attributes());
      a.Str("code.namespace", scopes[i % 3 == 2 ? 1 : 0])
          .Str("code.function", i % 3 == 2 ? "charge" : "placeOrder")
          .Int("code.lineno", 80 + i % 40)
          .Str("thread.name", "http-nio-8080-exec-" + std::to_string(1 + i % 16))
          .Int("thread.id", 40 + i % 16)
          .Str("enduser.id", "user-" + std::to_string(i * 37 % 9000));
      // Adds three entries, so a failed record ends with nine attributes instead of six.
      if (failed) {
        a.Str("exception.type", "java.lang.IllegalStateException")
            .Str("exception.message", "payment declined")
            .Str("exception.stacktrace", kStackTrace);
      }
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

namespace {

// Starts a metric of the given scope.
metrics::Metric* NewMetric(metrics::ScopeMetrics* sm, const char* name, const char* unit, const char* description) {
  // The metric has no kind of data yet. The caller selects it with mutable_sum(), mutable_gauge()
  // or a histogram accessor; these are cases of one oneof, so calling a second kind on the same
  // metric would discard the first with its points.
  auto* m = sm->add_metrics();
  m->set_name(name);
  m->set_unit(unit);
  m->set_description(description);
  return m;
}

// An exemplar of a sampled measurement: its span, and the time and value.
void AddExemplar(google::protobuf::RepeatedPtrField<metrics::Exemplar>* exemplars, int seed, double value) {
  // The time is 7 s before kT0 plus about 1 ms per seed. The largest seed used is 4095, which
  // leaves it some 2.9 s before the collection time. Callers offset their seeds by 0, 1000, 2000,
  // 3000 or 4000, so no two exemplars share one. The value is stored as a double even for integer
  // sums.
  auto* ex = exemplars->Add();
  ex->set_time_unix_nano(kT0 - 7000000000ull + 1000003ull * seed);
  ex->set_as_double(value);
  ex->set_trace_id(Id(16, 50000 + seed));
  ex->set_span_id(Id(8, 60000 + seed));
}

// A template because number, histogram and exponential histogram points are unrelated message
// types with the same two setters. The start lies one hour before kT0, the same for all its
// callers, as for cumulative data since one process start.
template <typename Point>
void PointTimes(Point* dp) {
  dp->set_start_time_unix_nano(kT0 - 3600000000000ull);
  dp->set_time_unix_nano(kT0);
}

// bounds must not be empty, because back() is called on it. The caller adds attributes and
// exemplars itself.
void ExplicitHistogramPoint(metrics::HistogramDataPoint* dp, std::span<const double> bounds, int seed) {
  PointTimes(dp);
  uint64_t count = 0;
  // One more bucket than bounds, as OTLP requires: the last counts values above the highest bound.
  // 14 bounds give 15 counts.
  for (size_t b = 0; b <= bounds.size(); ++b) {
    // Mixes empty buckets with counts below 400, repeatably for a given seed. With seed 1, bucket
    // 0 gets 7 and bucket 1 gets 20, while bucket 4 gets 0 because 31 + 68 = 99 is a multiple of
    // 9.
    uint64_t c = (seed * 31 + b * 17) % 9 == 0 ? 0 : (seed * 7 + b * 13) % 400;
    dp->add_bucket_counts(c);
    count += c;
  }
  for (double b : bounds) dp->add_explicit_bounds(b);
  // The count is the true total of the buckets and has to stay so for the point to be valid. Sum,
  // min and max are plausible figures that are not derived from the buckets; the max is set above
  // the last bound, 13 for a last bound of 10.
  dp->set_count(count);
  dp->set_sum(static_cast<double>(count) * 0.137);
  dp->set_min(0.0012);
  dp->set_max(bounds.back() * 1.3);
}

}  // namespace

// Built once on first use and kept. The 351 points are 130 from the HTTP scope, 53 from the JVM, 8
// from the connection pool and 160 from the application meters.
const std::string& SdkMetricsBytes() {
  static const std::string bytes = [] {
    colmetrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    SdkResource(rm->mutable_resource());
    rm->set_schema_url("https://opentelemetry.io/schemas/1.24.0");
    // A null version leaves the field unset, which the application scope uses. The returned
    // pointer stays valid as further scopes are added.
    auto scope = [rm](const char* name, const char* version) {
      auto* sm = rm->add_scope_metrics();
      sm->mutable_scope()->set_name(name);
      if (version != nullptr) sm->mutable_scope()->set_version(version);
      return sm;
    };
    constexpr auto kCumulative = metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;

    // HTTP server and client instrumentation.
    metrics::ScopeMetrics* http = scope("io.opentelemetry.tomcat-10.0", "2.3.0-alpha");
    // The array length decides the number of buckets through the span parameter, so adding a bound
    // changes the bucket counts too. Bounds must stay in increasing order.
    static constexpr double kSeconds[] = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10};
    static constexpr double kBytes[] = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
    const char* routes[] = {"/api/orders",  "/api/orders/{id}", "/api/cart",   "/api/cart/items",
                            "/api/payment", "/api/catalog",     "/api/search", "/api/users/{id}",
                            "/api/login",   "/api/logout",      "/health",     "/metrics"};
    const int statuses[] = {200, 201, 404, 500};
    // route and status are indexes into the arrays above, not values: status 2 stands for 404.
    // Sharing the function gives a duration point and its body-size point identical attributes.
    auto server_attrs = [&](KeyValues* kvs, int route, int status) {
      Attrs(kvs)
          .Str("http.request.method", route % 3 == 0 ? "POST" : "GET")
          .Int("http.response.status_code", statuses[status])
          .Str("http.route", routes[route])
          .Str("network.protocol.version", "1.1")
          .Str("server.address", "shop.example.com")
          .Int("server.port", 443)
          .Str("url.scheme", "https");
    };
    auto* duration = NewMetric(http, "http.server.request.duration", "s", "Duration of HTTP server requests.")
                         ->mutable_histogram();
    duration->set_aggregation_temporality(kCumulative);
    auto* body = NewMetric(http, "http.server.request.body.size", "By", "Size of HTTP server request bodies.")
                     ->mutable_histogram();
    body->set_aggregation_temporality(kCumulative);
    // The limits 12 and 4 repeat the lengths of routes and statuses and must follow them if
    // entries are removed. Each histogram gets 48 points.
    for (int r = 0; r < 12; ++r) {
      for (int st = 0; st < 4; ++st) {
        // Numbers the route and status pairs 0 to 47 without repeats.
        const int seed = r * 4 + st;
        auto* dp = duration->add_data_points();
        server_attrs(dp->mutable_attributes(), r, st);
        ExplicitHistogramPoint(dp, kSeconds, seed);
        // Cycles through eleven values, so values repeat across points: seed 12 gives 0.0173 * 2 =
        // 0.0346.
        AddExemplar(dp->mutable_exemplars(), seed, 0.0173 * (1 + seed % 11));
        AddExemplar(dp->mutable_exemplars(), seed + 1000, 0.412 * (1 + seed % 5));
        auto* bp = body->add_data_points();
        server_attrs(bp->mutable_attributes(), r, st);
        // The shifted seed keeps the bucket counts from following those of the duration point of
        // the same route and status.
        ExplicitHistogramPoint(bp, kBytes, seed + 7);
        AddExemplar(bp->mutable_exemplars(), seed + 2000, 180.0 + seed);
      }
    }
    auto* active = NewMetric(http, "http.server.active_requests", "{request}", "Number of active HTTP server requests.")
                       ->mutable_sum();
    // is_monotonic is left at its default of false, since a number of active requests can fall.
    // The sums that only grow set it explicitly.
    active->set_aggregation_temporality(kCumulative);
    for (const char* method : {"GET", "POST"}) {
      auto* dp = active->add_data_points();
      PointTimes(dp);
      dp->set_as_int(method[0] == 'G' ? 14 : 3);
      Attrs(dp->mutable_attributes()).Str("http.request.method", method).Str("url.scheme", "https");
    }
    auto* client = NewMetric(http, "http.client.request.duration", "s", "Duration of HTTP client requests.")
                       ->mutable_exponential_histogram();
    client->set_aggregation_temporality(kCumulative);
    const char* peers[] = {"payments.internal",  "catalog.internal",  "users.internal", "search.internal",
                           "inventory.internal", "shipping.internal", "tax.internal",   "fraud.internal"};
    for (int h = 0; h < 8; ++h) {
      for (int st = 0; st < 4; ++st) {
        const int seed = h * 4 + st;
        auto* dp = client->add_data_points();
        PointTimes(dp);
        Attrs(dp->mutable_attributes())
            .Str("http.request.method", "GET")
            .Int("http.response.status_code", statuses[st])
            .Str("server.address", peers[h])
            .Int("server.port", 8443)
            .Str("network.protocol.version", "1.1");
        // At scale 5 a bucket's upper bound is 2^(1/32) times its lower one, about 2.2 % wider, so
        // 32 buckets cover a doubling.
        dp->set_scale(5);
        dp->set_zero_count(seed % 3);
        auto* pos = dp->mutable_positive();
        // The offset is the index of the first bucket. For seed 0 that is -180, with a lower bound
        // of 2^(-180/32), about 0.020 s; its 36 buckets reach up to 2^(-144/32), about 0.044 s.
        pos->set_offset(-180 + seed);
        // Starts from the zero count because in OTLP the point's count covers the zero bucket as
        // well as the positive ones. zero_count must therefore be set before this line.
        uint64_t count = dp->zero_count();
        for (int b = 0; b < 36 + seed % 9; ++b) {
          // One bucket in five is empty and the others hold 1 to 150. With seed 0, bucket 0 gets
          // 0, bucket 1 gets 12 and bucket 5 gets 0 again.
          uint64_t c = (b * 7 + seed) % 5 == 0 ? 0 : 1 + (b * 11 + seed * 3) % 150;
          pos->add_bucket_counts(c);
          count += c;
        }
        dp->set_count(count);
        dp->set_sum(static_cast<double>(count) * 0.0481);
        dp->set_min(0.0009);
        dp->set_max(2.75 + h);
        AddExemplar(dp->mutable_exemplars(), seed + 3000, 0.0391 * (1 + seed % 7));
      }
    }

    // JVM runtime metrics.
    metrics::ScopeMetrics* jvm = scope("io.opentelemetry.runtime-telemetry-java17", "2.3.0-alpha");
    // The order matters: the first five pools are labelled non_heap and the last three heap, by
    // index alone.
    const char* pools[] = {"CodeHeap 'non-nmethods'",
                           "CodeHeap 'profiled nmethods'",
                           "CodeHeap 'non-profiled nmethods'",
                           "Metaspace",
                           "Compressed Class Space",
                           "G1 Eden Space",
                           "G1 Old Gen",
                           "G1 Survivor Space"};
    // Runs on across the four metrics, 0 to 31, and is not reset, so the same pool has a different
    // value in each.
    int memory_seed = 0;
    for (const char* name :
         {"jvm.memory.used", "jvm.memory.committed", "jvm.memory.limit", "jvm.memory.used_after_last_gc"}) {
      auto* sum = NewMetric(jvm, name, "By", "Measure of memory of the Java virtual machine.")->mutable_sum();
      sum->set_aggregation_temporality(kCumulative);
      for (int k = 0; k < 8; ++k, ++memory_seed) {
        auto* dp = sum->add_data_points();
        PointTimes(dp);
        // The ll suffix makes the arithmetic 64-bit. For the first pool of the second metric, k is
        // 0 and memory_seed is 8: 3 * 1048576 + 8 * 4096 = 3178496.
        dp->set_as_int(1048576ll * (3 + k * 37) + memory_seed * 4096);
        Attrs(dp->mutable_attributes())
            .Str("jvm.memory.pool.name", pools[k])
            .Str("jvm.memory.type", k < 5 ? "non_heap" : "heap");
      }
    }
    auto* threads = NewMetric(jvm, "jvm.thread.count", "{thread}", "Number of executing platform threads.")
                        ->mutable_sum();
    threads->set_aggregation_temporality(kCumulative);
    const char* states[] = {"runnable", "blocked", "waiting", "timed_waiting", "new", "terminated"};
    // Twelve points are six states times two daemon flags: k / 2 picks the state and k % 2 the
    // flag. k = 5 is a non-daemon "waiting" point with the value 1 + 25 % 23 = 3.
    for (int k = 0; k < 12; ++k) {
      auto* dp = threads->add_data_points();
      PointTimes(dp);
      dp->set_as_int(1 + k * 5 % 23);
      Attrs(dp->mutable_attributes()).Bool("jvm.thread.daemon", k % 2 == 0).Str("jvm.thread.state", states[k / 2]);
    }
    auto* classes = NewMetric(jvm, "jvm.class.loaded", "{class}", "Number of classes loaded since JVM start.")
                        ->mutable_sum();
    classes->set_aggregation_temporality(kCumulative);
    classes->set_is_monotonic(true);
    auto* loaded = classes->add_data_points();
    PointTimes(loaded);
    loaded->set_as_int(18234);
    auto* cpu = NewMetric(jvm, "jvm.cpu.time", "s", "CPU time used by the process as reported by the JVM.")
                    ->mutable_sum();
    cpu->set_aggregation_temporality(kCumulative);
    cpu->set_is_monotonic(true);
    auto* cpu_dp = cpu->add_data_points();
    PointTimes(cpu_dp);
    cpu_dp->set_as_double(1234.56);
    // Unlike its neighbours, this chain ends at the data point, not at the metric's data. A gauge
    // has no temporality to set.
    auto* util = NewMetric(jvm, "jvm.cpu.recent_utilization", "1", "Recent CPU utilization for the process.")
                     ->mutable_gauge()
                     ->add_data_points();
    PointTimes(util);
    util->set_as_double(0.173);
    auto* gc = NewMetric(jvm, "jvm.gc.duration", "s", "Duration of JVM garbage collection actions.")
                   ->mutable_histogram();
    gc->set_aggregation_temporality(kCumulative);
    static constexpr double kGcBounds[] = {0.01, 0.1, 1, 10};
    // Counts the six action and name pairs, so that their bucket counts differ.
    int gc_seed = 0;
    for (const char* action : {"end of minor GC", "end of major GC"}) {
      for (const char* name : {"G1 Young Generation", "G1 Old Generation", "G1 Concurrent GC"}) {
        auto* dp = gc->add_data_points();
        ExplicitHistogramPoint(dp, kGcBounds, gc_seed++);
        Attrs(dp->mutable_attributes()).Str("jvm.gc.action", action).Str("jvm.gc.name", name);
      }
    }

    // Connection pool.
    metrics::ScopeMetrics* pool = scope("io.opentelemetry.hikaricp-3.0", "2.3.0-alpha");
    for (const char* name : {"db.client.connections.usage", "db.client.connections.idle.min",
                             "db.client.connections.max", "db.client.connections.pending_requests"}) {
      auto* sum = NewMetric(pool, name, "{connection}", "Connections of the pool.")->mutable_sum();
      sum->set_aggregation_temporality(kCumulative);
      for (const char* state : {"idle", "used"}) {
        auto* dp = sum->add_data_points();
        PointTimes(dp);
        // Distinguishes "idle" from "used" by the first letter; a new state would get 3 unless it
        // also began with i.
        dp->set_as_int(state[0] == 'i' ? 7 : 3);
        Attrs(dp->mutable_attributes()).Str("pool.name", "HikariPool-1").Str("state", state);
      }
    }

    // Application meters.
    metrics::ScopeMetrics* app = scope("com.example.checkout", nullptr);
    const char* payments[] = {"card", "paypal", "invoice"};
    const char* currencies[] = {"EUR", "USD", "GBP", "CHF"};
    const char* regions[] = {"eu-west-1",  "eu-central-1",   "us-east-1", "us-west-2",
                             "ap-south-1", "ap-northeast-1", "sa-east-1", "ca-central-1"};
    auto* orders = NewMetric(app, "orders.placed", "{order}", "Orders placed.")->mutable_sum();
    orders->set_aggregation_temporality(kCumulative);
    orders->set_is_monotonic(true);
    auto* cart = NewMetric(app, "cart.value", "EUR", "Value of the last cart checked out.")->mutable_gauge();
    // 3 payment methods, 4 currencies and 8 regions make 96 combinations. The limits repeat the
    // array lengths above.
    for (int p = 0; p < 3; ++p) {
      for (int c = 0; c < 4; ++c) {
        for (int g = 0; g < 8; ++g) {
          // A mixed-radix number for the combination, 0 to 95: p = 2, c = 3, g = 7 gives (8 + 3) *
          // 8 + 7 = 95.
          const int seed = (p * 4 + c) * 8 + g;
          auto* dp = orders->add_data_points();
          PointTimes(dp);
          // The product is reduced before 100 is added: seed 30 gives 1110 % 900 = 210, hence 310.
          dp->set_as_int(100 + seed * 37 % 900);
          Attrs(dp->mutable_attributes())
              .Str("payment.method", payments[p])
              .Str("currency", currencies[c])
              .Str("cloud.region", regions[g]);
          AddExemplar(dp->mutable_exemplars(), seed + 4000, 1);
          // Skips the gauge for 32 of the 96 combinations, which leaves 64 cart points. Code
          // placed after this line would be skipped with it, so additions to the orders counter
          // belong above.
          if (seed % 3 == 0) continue;
          auto* v = cart->add_data_points();
          v->set_time_unix_nano(kT0);
          v->set_as_double(12.5 + seed * 3.25);
          Attrs(v->mutable_attributes()).Str("currency", currencies[c]).Str("cloud.region", regions[g]);
        }
      }
    }
    return req.SerializeAsString();
  }();
  return bytes;
}

// Tailed lines of ~300 bytes with the file input's attributes, n records.
std::string TailedLogs(int n) {
  {
    collogs::ExportLogsServiceRequest req;
    auto* rl = req.add_resource_logs();
    Attrs(rl->mutable_resource()->mutable_attributes())
        .Str("host.name", "node-17")
        .Str("k8s.namespace.name", "shop")
        .Str("k8s.pod.name", "checkout-7d9f8b6c5-x2x9k")
        .Str("k8s.container.name", "checkout");
    auto* sl = rl->add_scope_logs();
    // Called for its effect: it makes the scope present with no name or version, so the request
    // carries a scope field of length zero.
    sl->mutable_scope();
    for (int i = 0; i < n; ++i) {
      std::string line = TailedLine(i);

      auto* l = sl->add_log_records();
      // The observed time is 250 µs after the line's own time, and lines are 1 ms apart.
      l->set_observed_time_unix_nano(kT0 + 1000000ull * i + 250000);
      l->set_time_unix_nano(kT0 + 1000000ull * i);
      l->mutable_body()->set_string_value(line);
      Attrs(l->mutable_attributes())
          .Str("log.file.name", "checkout.log")
          .Str("log.iostream", "stdout")
          .Str("logtag", "F")
          .Str("log.format", "spring");
    }
    return req.SerializeAsString();
  }
}

const std::string& TailedLogsBytes() {
  // Separate from the exported request, and built only when asked for, so a process that runs only
  // the tailed benchmarks does not build the 8192-record one.
  static const std::string bytes = TailedLogs(1000);
  return bytes;
}

// A batch as the batch processor sends it by default (8,192 records): what
// the exporter encodes.
const std::string& ExportedLogsBytes() {
  static const std::string bytes = TailedLogs(8192);
  return bytes;
}

namespace {

// The batch API of one signal, and the libprotobuf message of its requests.
struct LogsSignal {
  // Becomes part of the benchmark names. The signal structs have no common base: the templates
  // below rely on each having the same members, namely kName, Batch, Message, Decode, Encode,
  // Records and Size, so a new signal must supply all of them.
  static constexpr const char* kName = "logs";
  using Batch = tlog::Logs;
  using Message = collogs::ExportLogsServiceRequest;
  // The unmarshaler is constructed for each call, so its construction is part of what the
  // benchmarks time. The marshalers are used the same way.
  static Result<Batch> Decode(std::span<const uint8_t> in) { return tlog::ProtoUnmarshaler().UnmarshalLogs(in); }
  static Result<std::vector<uint8_t>> Encode(const Batch& b) { return tlog::ProtoMarshaler().MarshalLogs(b); }
  static int64_t Records(const Batch& b) { return b.LogRecordCount(); }
  static int64_t Size(const Batch& b) { return tlog::ProtoMarshaler().LogsSize(b); }
};
struct TracesSignal {
  static constexpr const char* kName = "traces";
  using Batch = ttrace::Traces;
  using Message = coltrace::ExportTraceServiceRequest;
  static Result<Batch> Decode(std::span<const uint8_t> in) { return ttrace::ProtoUnmarshaler().UnmarshalTraces(in); }
  static Result<std::vector<uint8_t>> Encode(const Batch& b) { return ttrace::ProtoMarshaler().MarshalTraces(b); }
  // A record of this signal is a span, which makes it the divisor of allocs_per_record.
  static int64_t Records(const Batch& b) { return b.SpanCount(); }
  static int64_t Size(const Batch& b) { return ttrace::ProtoMarshaler().TracesSize(b); }
};
struct MetricsSignal {
  static constexpr const char* kName = "metrics";
  using Batch = tmetric::Metrics;
  using Message = colmetrics::ExportMetricsServiceRequest;
  static Result<Batch> Decode(std::span<const uint8_t> in) { return tmetric::ProtoUnmarshaler().UnmarshalMetrics(in); }
  static Result<std::vector<uint8_t>> Encode(const Batch& b) { return tmetric::ProtoMarshaler().MarshalMetrics(b); }
  // Records are data points, not metrics, so the per-record figures of the sdk shape are per 351
  // points.
  static int64_t Records(const Batch& b) { return b.DataPointCount(); }
  static int64_t Size(const Batch& b) { return tmetric::ProtoMarshaler().MetricsSize(b); }
};
// Decoding resolves the string references of resource and scope attributes;
// encoding converts them back (see tdata/tprofile/marshal.h).
struct ProfilesSignal {
  static constexpr const char* kName = "profiles";
  using Batch = tprofile::Profiles;
  using Message = colprofiles::ExportProfilesServiceRequest;
  static Result<Batch> Decode(std::span<const uint8_t> in) {
    return tprofile::ProtoUnmarshaler().UnmarshalProfiles(in);
  }
  static Result<std::vector<uint8_t>> Encode(const Batch& b) { return tprofile::ProtoMarshaler().MarshalProfiles(b); }
  // Records are samples, so a request's per-record figures also bear the cost of its shared
  // tables.
  static int64_t Records(const Batch& b) { return b.SampleCount(); }
  static int64_t Size(const Batch& b) { return tprofile::ProtoMarshaler().ProfilesSize(b); }
};

// A view without a copy: the string must outlive the span. The callers pass strings held in
// function-local statics.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Call it after the benchmark loop, when state.iterations() is the number actually run; the rates
// are computed from it. bytes is the size of the request, also for the benchmarks that write
// output.
void SetCounts(benchmark::State& state, int64_t records, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(records);
  state.counters["request_bytes"] = static_cast<double>(bytes);
}

// Decodes once untimed to count allocations and records and to detect bad input, then times the
// decoding. The block around the first decode frees its batch before timing starts, so no second
// batch is alive during the loop.
template <class S>
void Decode(benchmark::State& state, const std::string& bytes) {
  int64_t records = 0;
  uint64_t allocs = 0;
  {
    uint64_t before = AllocationCount();
    Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
    // Taken right after the decode, so allocations made by later calls are not counted.
    allocs = AllocationCount() - before;
    if (!b.ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    records = S::Records(*b);
  }
  // The batch is destroyed at the end of the loop body, which puts its freeing inside the measured
  // time. Success is not tested again, as the same bytes have just been decoded.
  for (auto _ : state) {
    Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
    benchmark::DoNotOptimize(b);
  }
  SetCounts(state, records, bytes.size());
  state.counters["allocs_per_record"] = static_cast<double>(allocs) / static_cast<double>(records);
}

// Laid out like Decode(), so that the two can be compared.
template <class S>
void ArenaParse(benchmark::State& state, const std::string& bytes) {
  int64_t records = 0;
  uint64_t allocs = 0;
  {
    // Read before the arena exists, so that the blocks the arena allocates are counted along with
    // whatever the parse allocates elsewhere.
    uint64_t before = AllocationCount();
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<typename S::Message>(&arena);
    bool ok = m->ParseFromString(bytes);
    allocs = AllocationCount() - before;
    if (!ok) {
      state.SkipWithError("parse failed");
      return;
    }
    // Decoded only for the record count, after the allocation count has been taken. Dividing by
    // the same number as Decode() does makes the two per-record figures comparable.
    Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
    if (!b.ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    records = S::Records(*b);
  }
  for (auto _ : state) {
    // A new arena for each iteration, destroyed at its end within the timing. It owns the message,
    // so m must not be deleted.
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<typename S::Message>(&arena);
    if (!m->ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  SetCounts(state, records, bytes.size());
  state.counters["allocs_per_record"] = static_cast<double>(allocs) / static_cast<double>(records);
}

// Decodes once before the loop, so the time covers only the marshaling and the freeing of its
// output vector.
template <class S>
void Encode(benchmark::State& state, const std::string& bytes) {
  Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
  if (!b.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    Result<std::vector<uint8_t>> out = S::Encode(*b);
    benchmark::DoNotOptimize(out);
  }
  SetCounts(state, S::Records(*b), bytes.size());
}

// The size is asked for again in each iteration on the same unchanged batch; DoNotOptimize keeps
// the unused result from being dropped.
template <class S>
void Size(benchmark::State& state, const std::string& bytes) {
  Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
  if (!b.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(S::Size(*b));
  SetCounts(state, S::Records(*b), bytes.size());
}

// The message lives outside any arena and is parsed once. The batch is decoded only to supply the
// record count.
template <class S>
void Serialize(benchmark::State& state, const std::string& bytes) {
  typename S::Message m;
  if (!m.ParseFromString(bytes)) {
    state.SkipWithError("parse failed");
    return;
  }
  Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
  if (!b.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    // A new string per iteration, so that its allocation and freeing are timed, as those of the
    // output vector are in Encode().
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounts(state, S::Records(*b), bytes.size());
}

template <class S>
void Destroy(benchmark::State& state, const std::string& bytes) {
  int64_t records = 0;
  double freeing = 0;
  for (auto _ : state) {
    // The optional lets reset() run the batch's destructor at a chosen point between two clock
    // readings instead of at the end of the scope.
    std::optional<Result<typename S::Batch>> b(S::Decode(AsBytes(bytes)));
    if (!b->ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    // The first * opens the optional and the second the Result. Counting happens before the clock
    // is read, so it stays out of the freeing time.
    records = S::Records(**b);
    Clock::time_point start = Clock::now();
    b.reset();
    freeing += Seconds(Clock::now() - start);
  }
  SetCounts(state, records, bytes.size());
  // freeing is a sum over all iterations, and kAvgIterations divides it by their number: 0.02 s
  // over 400 iterations is reported as 50 µs.
  state.counters["destroy_us"] = benchmark::Counter(freeing * 1e6, benchmark::Counter::kAvgIterations);
}

// Times 60 decodes in a row within a single iteration and reports them by hand. The request itself
// is ready before the first clock reading, because the caller passes it in.
template <class S>
void FirstRequests(benchmark::State& state, const std::string& bytes) {
  constexpr int kFirst = 10;
  constexpr int kWarm = 50;
  (void)tdata::UseProtoPoolingGate();  // registered at start-up in an agent, not on its first request
  std::vector<double> times;
  for (auto _ : state) {
    // Keeps exactly 60 entries whatever the number of iterations; the counters after the loop
    // index into them and describe the last iteration.
    times.clear();
    for (int i = 0; i < kFirst + kWarm; ++i) {
      Clock::time_point start = Clock::now();
      Result<typename S::Batch> b = S::Decode(AsBytes(bytes));
      // The clock is read before push_back() runs, so growth of the vector is not measured. The
      // batch is freed at the end of the loop body, outside the measured time but before the next
      // decode.
      times.push_back(Seconds(Clock::now() - start));
      if (!b.ok()) {
        state.SkipWithError("decode failed");
        return;
      }
    }
    double first_sum = 0;
    for (int i = 0; i < kFirst; ++i) first_sum += times[i];
    // Takes effect because the benchmark is registered with UseManualTime().
    state.SetIterationTime(first_sum / kFirst);
  }
  std::vector<double> warm(times.begin() + kFirst, times.end());
  // Works on a copy, since nth_element reorders and times[0] must remain the first decode. With 50
  // values, index 25 is the upper of the two middle ones.
  std::nth_element(warm.begin(), warm.begin() + kWarm / 2, warm.end());
  double warm_median = warm[kWarm / 2];
  // This is the very first decode alone, whereas the iteration time is the mean of the first ten.
  // A first decode of 900 µs against a warm median of 300 µs gives first_over_warm 3.
  state.counters["first_us"] = times[0] * 1e6;
  state.counters["warm_us"] = warm_median * 1e6;
  state.counters["first_over_warm"] = times[0] / warm_median;
}

// Takes the function that yields the request, not the request, and calls it only when a benchmark
// runs. Registering thus builds nothing, and a process pays only for the shapes it runs.
template <class S>
void RegisterShape(const char* shape, const std::string& (*bytes)()) {
  std::string prefix = std::string("otlp/") + shape + "/" + S::kName + "/";
  // The lambda captures the function pointer by value, because it runs long after this function
  // has returned.
  benchmark::RegisterBenchmark((prefix + "decode").c_str(), [bytes](benchmark::State& s) { Decode<S>(s, bytes()); });
  benchmark::RegisterBenchmark((prefix + "pb_arena_parse").c_str(),
                               [bytes](benchmark::State& s) { ArenaParse<S>(s, bytes()); });
  benchmark::RegisterBenchmark((prefix + "encode").c_str(), [bytes](benchmark::State& s) { Encode<S>(s, bytes()); });
  benchmark::RegisterBenchmark((prefix + "pb_serialize").c_str(),
                               [bytes](benchmark::State& s) { Serialize<S>(s, bytes()); });
  benchmark::RegisterBenchmark((prefix + "size").c_str(), [bytes](benchmark::State& s) { Size<S>(s, bytes()); });
  benchmark::RegisterBenchmark((prefix + "destroy").c_str(), [bytes](benchmark::State& s) { Destroy<S>(s, bytes()); });
  // Limited to one iteration, since a second would no longer start cold and the library would
  // otherwise repeat it to fill its minimum time.
  benchmark::RegisterBenchmark((prefix + "first_requests").c_str(),
                               [bytes](benchmark::State& s) { FirstRequests<S>(s, bytes()); })
      ->Iterations(1)
      ->UseManualTime();
}

// Registration happens as a side effect of initializing this constant, before main() runs. Nothing
// reads the constant, hence the attribute. The request functions are passed uncalled, so this does
// not depend on the initialization order of other files.
[[maybe_unused]] const bool registered = [] {
  RegisterShape<LogsSignal>("base", LogsBytes);
  RegisterShape<TracesSignal>("base", TracesBytes);
  RegisterShape<MetricsSignal>("base", MetricsBytes);
  RegisterShape<ProfilesSignal>("base", ProfilesBytes);
  RegisterShape<TracesSignal>("sdk", SdkTracesBytes);
  RegisterShape<LogsSignal>("sdk", SdkLogsBytes);
  RegisterShape<MetricsSignal>("sdk", SdkMetricsBytes);
  RegisterShape<LogsSignal>("tailed", TailedLogsBytes);
  RegisterShape<LogsSignal>("exported", ExportedLogsBytes);
  return true;
}();

}  // namespace
}  // namespace quarnel::otlpbench
