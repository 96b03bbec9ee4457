// The receiver over the wire: real HTTP clients (libcurl) and a gRPC client
// nobody here wrote (Debian's libgrpc++), messages built and statuses read
// back with libprotobuf, compressed bodies from Python's codec modules.
#include "receiver/otlpreceiver/otlp.h"
#include "internal/grpc/interop/grpcpp_unary.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "component/componentstatus/status.h"
#include "consumer/consumererror/consumererror.h"
#include "google/rpc/status.pb.h"
#include "internal/compress/testing/python_codec.h"
#include "internal/grpc/status.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/sharedcomponent/sharedcomponent.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/otlpreceiver/internal/http.h"

// The gRPC library's DNS resolver (c-ares) keeps a few bytes to the end of
// the process; only that library's allocations are exempt.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming)
  // LeakSanitizer looks this hook up by its exact C name and reads one pattern per line; a leak
  // whose allocation stack passes through a matching module is dropped from the report. Leaks from
  // the receiver's own code still fail the run.
  return "leak:libcares.so\n";
}

namespace quarnel::otlpreceiver {
namespace {

namespace pb_logs = opentelemetry::proto::collector::logs::v1;
namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;
namespace pb_profiles = opentelemetry::proto::collector::profiles::v1development;
using httpserver::testing::CurlRequest;
using httpserver::testing::CurlResponse;
using httpserver::testing::Perform;
using httpserver::testing::Proto;

// A host that keeps every status report.
class TestHost final : public component::Host, public componentstatus::Reporter {
 public:
  // With no extensions to hand out, both ToServer calls in the receiver get an empty set.
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& event) override {
    // Reports arrive on the receiver's gRPC serve thread while the test thread polls Events, so
    // both sides take the lock.
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<componentstatus::Event> Events() {
    std::lock_guard lock(mu_);
    // A copy is made under the lock, so the caller can go through it while further reports are
    // appended.
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<componentstatus::Event> events_;
};

// What a consumer saw: each batch re-encoded as its export request, so that
// libprotobuf can compare it with what a client sent.
struct Recorded {
  // Guards the fields below against handler threads, which read the switches and append requests
  // while the test changes or counts them. Tests set a switch under it before they send the
  // request it is meant for.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requests;
  Error fail;                   // returned by the consumer
  std::atomic<int> waiting{0};  // consumers held by `hold`
  bool hold = false;
  // Stays true once set: a later request finds the wait already satisfied and passes straight
  // through, even with hold still on. One Recorded can therefore hold requests back only once.
  bool released = false;
  bool throw_bad_alloc = false;  // the consumer throws, as an allocation that failed would
};

// Builds a consumer that shares ownership of rec, so the record lives as long as either the
// receiver or the test needs it. Consumers of several signals may write into one Recorded; their
// requests then land in a single list, in order of arrival.
template <class Sig>
consumer::ConsumerPtr<typename Sig::Batch> Recording(std::shared_ptr<Recorded> rec) {
  Result<consumer::ConsumerPtr<typename Sig::Batch>> c = consumer::NewConsumer<typename Sig::Batch>(
      [rec](const Context&, typename Sig::Batch b) -> Error {
        // Held through the whole call, so batches delivered at the same time are recorded one
        // after another. The wait below gives the lock up, which lets a second consumer enter and
        // be counted while the first is still held.
        std::unique_lock lock(rec->mu);
        if (rec->hold) {
          ++rec->waiting;
          // Wakes the test, which waits on this same condition variable for the count. It must be
          // notify_all: a consumer held earlier waits here too, and a single wake-up could go to
          // it instead of the test.
          rec->cv.notify_all();
          rec->cv.wait(lock, [&] { return rec->released; });
        }
        std::vector<uint8_t> bytes;
        // Only the branch of the consumer's own signal is compiled; the other calls would not
        // accept this batch type. The result is dereferenced without a check, so a batch that
        // could not be encoded is not handled here.
        if constexpr (std::is_same_v<Sig, LogsSignal>) bytes = *tlogotlp::NewExportRequestFromLogs(b).MarshalProto();
        if constexpr (std::is_same_v<Sig, TracesSignal>) {
          bytes = *ttraceotlp::NewExportRequestFromTraces(b).MarshalProto();
        }
        if constexpr (std::is_same_v<Sig, MetricsSignal>) {
          bytes = *tmetricotlp::NewExportRequestFromMetrics(b).MarshalProto();
        }
        if constexpr (std::is_same_v<Sig, ProfilesSignal>) {
          bytes = *tprofileotlp::NewExportRequestFromProfiles(b).MarshalProto();
        }
        // Thrown before the append, so a failed request leaves no entry and Seen does not count
        // it. Unwinding releases the lock, and the next request can enter.
        if (rec->throw_bad_alloc) throw std::bad_alloc();
        // Appended whatever is returned next: a batch the consumer refuses through fail still
        // counts in Seen.
        rec->requests.emplace_back(bytes.begin(), bytes.end());
        return rec->fail;
      });
  return *c;
}

// Builds a configuration with a section for each transport asked for. The receiver skips a
// transport whose section is absent. Port 0 lets the system pick a free port, so tests can run
// side by side; the real address is read back from GRPCAddr or HTTPAddr after Start.
std::shared_ptr<const component::Config> Configure(bool grpc, bool http) {
  Config cfg = DefaultConfig();
  if (grpc) {
    cfg.protocols.grpc.GetOrInsertDefault().net_addr.endpoint = "127.0.0.1:0";
  }
  if (http) {
    cfg.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = "127.0.0.1:0";
    // 1 MiB. The receiver sizes its decoding budget from the largest body that either transport
    // accepts, so this value sets the budget when HTTP runs alone; with gRPC on as well, that
    // server's larger receive limit decides.
    cfg.protocols.http.Get()->server_config.max_request_body_size = 1 << 20;
  }
  return component::NewConfig(std::move(cfg));
}

component::CreateSettings Settings(Logger logger = Logger()) {
  component::CreateSettings set{.id = component::ID(ComponentType()), .telemetry = {}, .build_info = {}};
  set.telemetry.logger = std::move(logger);
  return set;
}

// Gives the same message for the same n, with a fixed time rather than the clock's, so a test can
// call it again to get the expected value instead of keeping what it sent. Time and text differ
// from record to record, so a lost or reordered record shows in a comparison.
pb_logs::ExportLogsServiceRequest LogsRequest(int n = 2) {
  pb_logs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* attr = rl->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("checkout");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("lib");
  for (int i = 0; i < n; ++i) {
    auto* lr = sl->add_log_records();
    lr->set_time_unix_nano(1700000000000000000ULL + i);
    lr->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    lr->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return req;
}

// Polls every 10 ms for up to 60 seconds and returns as soon as the condition holds. It is for
// state that another thread changes without signalling the test.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// A receiver serving every signal into recording consumers.
struct Running {
  std::shared_ptr<OtlpReceiver> receiver;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();

  explicit Running(bool grpc = true, bool http = true, ReceiverOptions opts = {}, Logger logger = Logger()) {
    Result<std::shared_ptr<OtlpReceiver>> r = OtlpReceiver::New(
        std::const_pointer_cast<component::Config>(Configure(grpc, http)), Settings(std::move(logger)), opts);
    // Non-fatal checks are used here because GoogleTest's ASSERT macros return from the function,
    // which a constructor does not allow.
    EXPECT_TRUE(r.ok());
    receiver = *r;
    // The consumers must be in place before Start: the gRPC services and the HTTP routes are built
    // there, once, from the consumers registered so far. One added later would get neither.
    receiver->RegisterTraceConsumer(Recording<TracesSignal>(rec));
    receiver->RegisterMetricsConsumer(Recording<MetricsSignal>(rec));
    receiver->RegisterLogsConsumer(Recording<LogsSignal>(rec));
    receiver->RegisterProfilesConsumer(Recording<ProfilesSignal>(rec));
    Error err = receiver->Start(Context::Background(), host);
    EXPECT_FALSE(err) << err.Message();
  }
  ~Running() {
    {
      std::lock_guard lock(rec->mu);
      // Held consumers are let go before the shutdown. Shutdown waits until no HTTP request is
      // inside a handler, and the background context sets no deadline, so a request still held
      // would block it for good.
      rec->released = true;
    }
    rec->cv.notify_all();
    // Also runs after a test has called Shutdown itself. The first call, even one that ran out of
    // time, has already dropped both servers, so this one finds nothing to stop and returns no
    // error.
    Error err = receiver->Shutdown(Context::Background());
    EXPECT_FALSE(err) << err.Message();
  }
  std::string URL(std::string_view path) const { return "http://" + receiver->HTTPAddr() + std::string(path); }
  size_t Seen() {
    std::lock_guard lock(rec->mu);
    return rec->requests.size();
  }
};

// Sends a POST that has a body even when body is empty: an empty protobuf message encodes to zero
// bytes, and some tests send exactly that as a valid request.
CurlResponse Post(const std::string& url, const std::string& body, std::vector<std::string> headers,
                  Proto proto = Proto::kHTTP1) {
  return Perform(
      {.url = url, .proto = proto, .method = "POST", .body = body, .has_body = true, .headers = std::move(headers)});
}

// The status of an error answer, read with libprotobuf (JSON through its
// JSON mapping).
google::rpc::Status StatusOf(const CurlResponse& r) {
  google::rpc::Status st;
  // The decoder is picked by the answer's own type, not the request's, because some refusals are
  // answered in JSON whatever the client sent.
  if (r.Header("Content-Type") == "application/x-protobuf") {
    EXPECT_TRUE(st.ParseFromString(r.body)) << r.body;
  } else {
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = true;
    // Details are Any values whose types libprotobuf's pool lacks; they are
    // checked separately.
    std::string body = r.body;
    // Cuts from the details on and closes the object again:
    // {"code":8,"message":"x","details":[...]} becomes {"code":8,"message":"x"}. This relies on
    // details being the last member and on there being no space around the comma. A status without
    // details is parsed as it came.
    if (auto at = body.find(",\"details\""); at != std::string::npos) body = body.substr(0, at) + "}";
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(body, &st, o).ok()) << r.body;
  }
  return st;
}

// Hands out its bytes at most `piece` at a time (a server's buffering),
// then its end or `err`; remembers the largest read asked for.
class PiecewiseBody final : public Reader {
 public:
  PiecewiseBody(std::string data, size_t piece, Error err = {})
      : data_(std::move(data)), piece_(piece), err_(std::move(err)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Noted before the end check, so the read that only finds the end counts too.
    largest_ask = std::max(largest_ask, buf.size());
    // The error comes from the read after the last byte, never together with data. An empty Error
    // means a normal end, reported as zero bytes.
    if (pos_ == data_.size()) {
      if (err_) return err_;
      return size_t{0};
    }
    // The smallest of the room offered, the piece size and what is left. With 200000 bytes in
    // pieces of 7, that makes 28571 full reads and a last one of 3 bytes.
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t largest_ask = 0;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  Error err_;
};

// The body arrives whole whatever length the request declares, and each read
// asks for all the room left, so a server that buffers a whole window hands
// it over in one read.
TEST(OTLPReceiverHTTPTest, BodiesAreReadWholeInLargeReads) {
  std::string data(200000, '\0');
  // Without the i / 7 term the pattern would repeat every 256 bytes; with it, every 1792. As 65536
  // is not a multiple of 1792, a piece that is lost, repeated or put in the wrong place changes
  // the bytes that are compared.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  struct Case {
    const char* name;
    int64_t declared;
    size_t piece;
    // A lower bound on the largest read, which shows that the declared length sets the first
    // request for room. A body declared empty only has to ask for one byte, yet all 200000 must
    // still be read.
    size_t want_largest_ask_at_least;
  };
  for (const Case& tc : std::vector<Case>{
           {"declared exactly", 200000, 65536, 200000},
           {"declared too short", 1000, 65536, 1000},
           {"declared too long", 300000, 65536, 300000},
           {"declared empty", 0, 65536, 1},
           {"undeclared", -1, 65536, 65536},
           {"tiny pieces", 200000, 7, 200000},
       }) {
    SCOPED_TRACE(tc.name);
    PiecewiseBody src(data, tc.piece);
    BodyBuffer out;  // appended to
    // Puts one byte in front: Reserve makes the room, Room exposes it for writing and Commit
    // counts it as content. ReadBody must append after it, so the size expected below is 200001.
    out.Reserve(1);
    out.Room()[0] = 'x';
    out.Commit(1);
    ASSERT_FALSE(ReadBody(src, tc.declared, out));
    ASSERT_EQ(out.Size(), data.size() + 1);
    EXPECT_EQ(out.Bytes().front(), 'x');
    // Compared as a plain condition, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(std::string(out.Bytes().begin() + 1, out.Bytes().end()) == data);
    EXPECT_GE(src.largest_ask, tc.want_largest_ask_at_least);
  }
  // The reader fails only after handing over all 200000 bytes. With exactly that length declared,
  // ReadBody must still read on to the end of the body, or the lost connection would pass for a
  // complete request.
  for (int64_t declared : {int64_t{-1}, int64_t{200000}}) {
    PiecewiseBody failing(data, 65536, Error::New("connection reset"));
    BodyBuffer out;
    EXPECT_EQ(ReadBody(failing, declared, out).Message(), "connection reset");
  }
}

// A body past the first reservation grows by doubling, but no further than
// its declared length: one that comes as declared fills its buffer exactly
// (and the decoded batch adopts it rather than copy it); one that stops
// short, or declares nothing, holds at most twice what came.
TEST(OTLPReceiverHTTPTest, LargeBodyFillsItsBufferAsDeclared) {
  // 5243003 bytes, which is no power of two, so a buffer growing from a power of two by doubling
  // alone would overshoot it. The exact case below passes only if the last step stops at the
  // declared length.
  const size_t size = (size_t{5} << 20) + 123;
  std::string data(size, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  struct Case {
    const char* name;
    int64_t declared;
    // For the body declared three times too long the bound is 10486006 bytes, while the declared
    // length is 15729009: reserving what the client claims up front would break it.
    size_t want_capacity_at_most;
  };
  for (const Case& tc : std::vector<Case>{
           {"declared exactly", static_cast<int64_t>(size), size},
           {"declared too long", static_cast<int64_t>(size) * 3, 2 * size},
           {"undeclared", -1, 2 * size},
       }) {
    SCOPED_TRACE(tc.name);
    PiecewiseBody src(data, 65536);
    BodyBuffer out;
    ASSERT_FALSE(ReadBody(src, tc.declared, out));
    ASSERT_EQ(out.Size(), size);
    EXPECT_TRUE(std::string(out.Bytes().begin(), out.Bytes().end()) == data);
    EXPECT_LE(out.Capacity(), tc.want_capacity_at_most);
  }
}

// A protobuf body in a buffer with little unused room is adopted by the
// decoded batch: its texts point into the buffer and stay valid once the
// handler has dropped it and its memory could be handed out again. A buffer
// with much unused room is copied instead, so a batch never keeps it alive.
// JSON bodies are always copied.
TEST(OTLPReceiverHTTPTest, DecodedBatchKeepsTheBodyItAdopts) {
  // The expected message. It is compared at the end with what the decoded batch encodes to after
  // the body's buffer has been given up.
  const pb_logs::ExportLogsServiceRequest want = LogsRequest(50);
  struct Case {
    const char* name;
    const Encoder& enc;
    std::string bytes;
    size_t room;  // capacity beyond the body
    bool adopted;
  };
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(want, &json).ok());
  const std::string proto = want.SerializeAsString();
  for (const Case& c : std::vector<Case>{
           {"protobuf, exact", kProtoEncoder, proto, 0, true},
           {"protobuf, a quarter unused", kProtoEncoder, proto, proto.size() / 4, true},
           {"protobuf, twice the body", kProtoEncoder, proto, proto.size(), false},
           {"json", kJSONEncoder, json, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    BodyBuffer body;
    body.Reserve(c.bytes.size() + c.room);
    std::memcpy(body.Room().data(), c.bytes.data(), c.bytes.size());
    body.Commit(c.bytes.size());
    // The buffer's address range is noted while the body still owns it. Kept as integers, the
    // bounds can be compared later with a pointer that may belong to a different allocation.
    const auto lo = reinterpret_cast<uintptr_t>(body.Chunk()->Data());
    const uintptr_t hi = lo + body.Capacity();
    LogsSignal::Request req = LogsSignal::NewRequest();
    ASSERT_FALSE(c.enc.UnmarshalRequest<LogsSignal>(body, req));
    // Read before Reset, because the next buffer must ask for the same size to have a chance of
    // getting the same memory back.
    const size_t capacity = body.Capacity();
    // Drops the handler's hold on the buffer. From here on its memory stays alive only if the
    // decoded batch has adopted it.
    body.Reset();
    // Whatever memory the buffer gave back is taken and overwritten.
    BodyBuffer other;
    other.Reserve(capacity);
    std::memset(other.Room().data(), 'x', other.Room().size());

    // The scope name "lib" stands for all the texts of the batch: whether its bytes lie inside the
    // old range tells whether the body was adopted or copied.
    const tdata::Text& name = (*req.GetOrig()->ResourceLogs[0]).ScopeLogs[0]->Scope.Name;
    const auto at = reinterpret_cast<uintptr_t>(name.data());
    EXPECT_EQ(at >= lo && at < hi, c.adopted);
    // Encoding reads every text again after the overwrite. A text left pointing into released
    // memory could come out as a run of x and fail the comparison.
    Result<std::vector<uint8_t>> again = req.MarshalProto();
    ASSERT_TRUE(again.ok());
    pb_logs::ExportLogsServiceRequest got;
    ASSERT_TRUE(got.ParseFromArray(again->data(), static_cast<int>(again->size())));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << got.DebugString();
  }
}

TEST(OTLPReceiverHTTPTest, RefusalsBeforeTheBody) {
  Running run;
  struct Case {
    const char* name;
    std::string method;
    // In libcurl, a header given as "Content-Type:" with nothing after the colon removes the one
    // it would add itself. That is how the "no type" case sends none.
    std::vector<std::string> headers;
    long status;
    std::string content_type;
    std::string body;
  };
  const std::string k415 = "415 unsupported media type, supported: [application/json, application/x-protobuf]";
  const Case cases[] = {
      {"GET", "GET", {}, 405, "text/plain", "405 method not allowed, supported: [POST]"},
      {"PUT with a type",
       "PUT",
       {"Content-Type: application/json"},
       405,
       "text/plain",
       "405 method not allowed, supported: [POST]"},
      {"text/plain", "POST", {"Content-Type: text/plain"}, 415, "text/plain", k415},
      {"no type", "POST", {"Content-Type:"}, 415, "text/plain", k415},
      {"unparsable type", "POST", {"Content-Type: application json"}, 415, "text/plain", k415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-byte body is no valid request in either encoding, so an answer about the method or
    // the type shows that the refusal came before any decoding. The PUT case has a supported type
    // and still gets 405: the method is judged first.
    CurlResponse r = Perform({.url = run.URL("/v1/traces"),
                              .method = c.method,
                              .body = "x",
                              .has_body = c.method != "GET",
                              .headers = c.headers});
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    // The supported method is named in the body text alone; the 405 answers carry no Allow header.
    EXPECT_EQ(r.Header("Allow"), "");
  }
  EXPECT_EQ(run.Seen(), 0U);
}

TEST(OTLPReceiverHTTPTest, SuccessEmptyBatchesAndBadBodies) {
  Running run;
  const std::string proto = LogsRequest().SerializeAsString();
  std::string json;
  google::protobuf::util::JsonPrintOptions jo;
  // OTLP's JSON form writes enums as numbers, while libprotobuf prints their names by default.
  // Other tests here send the default output, so the decoder meets both spellings.
  jo.always_print_enums_as_ints = true;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(LogsRequest(), &json, jo).ok());
  pb_logs::ExportLogsServiceRequest empty;
  // A resource and a scope but no log record. Such a request is answered as a success without the
  // consumer being called, which is why its case expects 0 seen.
  empty.add_resource_logs()->add_scope_logs();

  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    long status;
    std::string response_type;
    int code;  // of the status; -1: a success response
    size_t seen;
  };
  const Case cases[] = {
      {"proto", "application/x-protobuf", proto, 200, "application/x-protobuf", -1, 1},
      {"json with charset", "Application/JSON; charset=utf-8", json, 200, "application/json", -1, 1},
      {"empty batch", "application/x-protobuf", empty.SerializeAsString(), 200, "application/x-protobuf", -1, 0},
      {"bad proto", "application/x-protobuf", "\xff\xff\xff", 400, "application/x-protobuf", 3, 0},
      {"bad json", "application/json", "{\"resourceLogs\": 7", 400, "application/json", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One receiver serves all the cases, so each is judged by how much the count grew rather than
    // by the total.
    size_t before = run.Seen();
    CurlResponse r = Post(run.URL("/v1/logs"), c.body, {"Content-Type: " + c.content_type});
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.response_type);
    EXPECT_EQ(run.Seen() - before, c.seen);
    if (c.code < 0) {
      // The empty response: the partial-success entry and nothing in it.
      if (c.response_type == "application/json") {
        EXPECT_EQ(r.body, "{\"partialSuccess\":{}}");
      } else {
        // The length is given because the second byte is zero: built from the literal alone, the
        // string would end before it and hold one byte.
        EXPECT_EQ(r.body, std::string("\x0a\x00", 2));
      }
    } else {
      google::rpc::Status st = StatusOf(r);
      EXPECT_EQ(st.code(), c.code);
      EXPECT_FALSE(st.message().empty());
    }
  }
  // What the pipeline got is what the client sent.
  pb_logs::ExportLogsServiceRequest got;
  // Only the first two cases reached the consumer, so entry 0 is the protobuf body and entry 1 the
  // JSON one. Both must decode to the same message; comparing messages rather than bytes leaves
  // the order of fields on the wire out of it.
  ASSERT_TRUE(got.ParseFromString(run.rec->requests.at(0)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, LogsRequest()));
  ASSERT_TRUE(got.ParseFromString(run.rec->requests.at(1)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, LogsRequest()));
}

// A pipeline error carried as a gRPC status.
Error StatusWithRetry(grpc::Code code, int64_t delay_nanos) {
  // The delay is in nanoseconds, so 2500000000 is 2.5 seconds. It travels as a detail of the
  // status, from which the HTTP side also derives its Retry-After header.
  return grpc::StatusErrorOf(
      grpc::Status{.code = code, .message = "slow down", .details = {RetryInfoDetail(delay_nanos)}});
}

TEST(OTLPReceiverHTTPTest, PipelineErrorsBecomeStatuses) {
  Running run;
  struct Case {
    const char* name;
    Error err;
    long status;
    int code;
    // Whole seconds, rounded down: a delay of 2.5 s gives "2". Empty means the header must be
    // absent, as for InvalidArgument, which gets none even though its status carries a delay: only
    // the throttled and the unavailable status lead to one here.
    std::string retry_after;
    // A wrapped status keeps its code but takes the text of the whole chain: PermissionDenied "no"
    // under "export failed: " is answered 403 with "export failed: no".
    std::string message;
  };
  const Case cases[] = {
      {"plain error", Error::New("queue is full"), 503, 14, "", "queue is full"},
      {"permanent error", consumererror::NewPermanent(Error::New("bad data")), 500, 13, "",
       "Permanent error: bad data"},
      {"throttled with retry info", StatusWithRetry(grpc::Code::ResourceExhausted, 2500000000), 429, 8, "2",
       "slow down"},
      {"unavailable with retry info", StatusWithRetry(grpc::Code::Unavailable, 7000000000), 503, 14, "7", "slow down"},
      {"invalid argument keeps no retry", StatusWithRetry(grpc::Code::InvalidArgument, 2500000000), 400, 3, "",
       "slow down"},
      {"wrapped status", Errorf("export failed: {}", grpc::StatusErrorOf(grpc::Code::PermissionDenied, "no")), 403, 7,
       "", "export failed: no"},
      {"unauthenticated", grpc::StatusErrorOf(grpc::Code::Unauthenticated, "who"), 401, 16, "", "who"},
      {"unimplemented", grpc::StatusErrorOf(grpc::Code::Unimplemented, "nope"), 404, 12, "", "nope"},
      {"not found", grpc::StatusErrorOf(grpc::Code::NotFound, "gone"), 500, 5, "", "gone"},
      {"data loss", grpc::StatusErrorOf(grpc::Code::DataLoss, "lost"), 503, 15, "", "lost"},
  };
  const std::string body = LogsRequest().SerializeAsString();
  for (const char* type : {"application/x-protobuf", "application/json"}) {
    std::string sent = body;
    if (std::string_view(type) == "application/json") {
      sent.clear();
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(LogsRequest(), &sent).ok());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.name);
      {
        // Handler threads read fail under this lock. Requests go out one at a time, so the value
        // set here applies to exactly the next one.
        std::lock_guard lock(run.rec->mu);
        run.rec->fail = c.err;
      }
      CurlResponse r = Post(run.URL("/v1/logs"), sent, {std::string("Content-Type: ") + type});
      ASSERT_EQ(r.code, 0) << r.error;
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Header("Content-Type"), type);
      EXPECT_EQ(r.Header("Retry-After"), c.retry_after);
      google::rpc::Status st = StatusOf(r);
      EXPECT_EQ(st.code(), c.code);
      EXPECT_EQ(st.message(), c.message);
      if (std::string_view(type) == "application/x-protobuf" && !c.retry_after.empty()) {
        // The detail goes out as given: google.rpc.RetryInfo with its delay.
        ASSERT_EQ(st.details_size(), 1);
        EXPECT_EQ(st.details(0).type_url(), "type.googleapis.com/google.rpc.RetryInfo");
        google::protobuf::Duration d;
        std::string inner = st.details(0).value();
        ASSERT_GT(inner.size(), 2U);
        // The first two bytes are the tag and the length of the delay field, one byte each as long
        // as the duration takes fewer than 128 bytes. What follows is the Duration message itself.
        ASSERT_TRUE(d.ParseFromString(inner.substr(2)));
        // The detail keeps the fraction that the header drops: for the 429 case 2 s + 500000000 ns
        // = 2.5 s, for the 503 case exactly 7 s.
        EXPECT_EQ(d.seconds() * 1000000000 + d.nanos(),
                  std::stoll(c.retry_after) * 1000000000 + (c.status == 429 ? 500000000 : 0));
      }
      // Checked on the raw text because StatusOf cuts the details off before parsing. The protobuf
      // JSON mapping writes fractions of a second with 3, 6 or 9 digits, hence "2.500s".
      if (std::string_view(type) == "application/json" && c.code == 8) {
        EXPECT_NE(
            r.body.find(R"("details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"2.500s"}])"),
            std::string::npos)
            << r.body;
      }
    }
  }
}

TEST(OTLPReceiverHTTPTest, StatusThatCannotBeEncodedGetsTheFixedBody) {
  Running run;
  const std::string fixed = R"({"code": 13, "message": "failed to marshal error message"})";
  // Pins the expected literal itself, so an accidental edit of it is noticed here and not mistaken
  // for a change in the receiver.
  ASSERT_EQ(fixed.size(), 58U);
  struct Case {
    const char* name;
    const char* type;
    Error err;
  };
  const Case cases[] = {
      // Status texts must be UTF-8 in either encoding.
      {"proto, invalid UTF-8", "application/x-protobuf", Error::New("bad \xc3\x28 text")},
      {"json, invalid UTF-8", "application/json", Error::New("bad \xff text")},
      // A detail type the JSON mapping does not know.
      {"json, unknown detail", "application/json",
       grpc::StatusErrorOf(grpc::Status{.code = grpc::Code::Unavailable,
                                        .message = "x",
                                        .details = {{.type_url = "type.googleapis.com/acme.Hint", .value = "v"}}})},
  };
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(LogsRequest(), &json).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(run.rec->mu);
      run.rec->fail = c.err;
    }
    std::string body = std::string_view(c.type) == "application/json" ? json : LogsRequest().SerializeAsString();
    CurlResponse r = Post(run.URL("/v1/logs"), body, {std::string("Content-Type: ") + c.type});
    ASSERT_EQ(r.code, 0) << r.error;
    // A plain error would normally give 503. When its status cannot be encoded the answer becomes
    // 500 instead, in JSON even for a protobuf client, since the fixed text is JSON.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, fixed);
  }
}

TEST(OTLPReceiverHTTPTest, ProfilesVersionHeader) {
  Running run;
  pb_profiles::ExportProfilesServiceRequest req;  // no samples: accepted without a pipeline call
  // A message with no field set encodes to zero bytes, so this body is empty and still a valid
  // request. What differs between the cases is the header alone.
  const std::string body = req.SerializeAsString();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"no header", {}, 200, ""},
      {"version 1", {"otlp-profiles-development-version: 1"}, 200, ""},
      {"two values",
       {"otlp-profiles-development-version: 1", "otlp-profiles-development-version: 1"},
       400,
       "otlp-profiles-development-version must contain exactly one value"},
      {"version 2",
       {"otlp-profiles-development-version: 2"},
       400,
       "invalid or unsupported otlp-profiles-development-version: supported version is 1"},
  };
  // Run over HTTP/1.1 and over cleartext HTTP/2, which carry headers differently: a repeated
  // header must be seen as two values in both.
  for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> headers = c.headers;
      headers.emplace_back("Content-Type: application/x-protobuf");
      CurlResponse r = Post(run.URL("/v1development/profiles"), body, headers, proto);
      ASSERT_EQ(r.code, 0) << r.error;
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        google::rpc::Status st = StatusOf(r);
        EXPECT_EQ(st.code(), 3);
        EXPECT_EQ(st.message(), c.message);
      }
    }
  }
}

TEST(OTLPReceiverHTTPTest, CompressedBodies) {
  Running run;
  // Forty similar records give the codecs something to compress, and the comparison below covers
  // all of them after the round trip.
  const std::string proto = LogsRequest(40).SerializeAsString();
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(LogsRequest(40), &json).ok());
  for (const char* encoding : {"gzip", "zstd", "snappy", "deflate", "lz4", "zlib", "x-snappy-framed"}) {
    for (const auto& [type, plain] : {std::pair<std::string, std::string>{"application/x-protobuf", proto},
                                      std::pair<std::string, std::string>{"application/json", json}}) {
      SCOPED_TRACE(std::string(encoding) + " " + type);
      // The body is packed by Python's codecs, not by the project's own, so a mistake shared by an
      // encoder and decoder written together cannot cancel itself out.
      std::vector<uint8_t> packed = compress::testing::PythonCodec(
          "encode", encoding, std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
      size_t before = run.Seen();
      CurlResponse r = Post(run.URL("/v1/logs"), std::string(packed.begin(), packed.end()),
                            {"Content-Type: " + type, std::string("Content-Encoding: ") + encoding});
      ASSERT_EQ(r.code, 0) << r.error;
      ASSERT_EQ(r.status, 200) << r.body;
      // Must hold before the last entry is read: otherwise back() could return the request of the
      // previous round, which has the same content and would pass.
      ASSERT_EQ(run.Seen(), before + 1);
      pb_logs::ExportLogsServiceRequest got;
      ASSERT_TRUE(got.ParseFromString(run.rec->requests.back()));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, LogsRequest(40)));
    }
  }
}

TEST(OTLPReceiverHTTPTest, RefusalsOfTheServerChain) {
  Running run;
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    // The refusal uses the request's type if that is a supported one. With a missing or foreign
    // type it falls back to JSON.
    std::string response_type;
  };
  // 2097152 bytes of one letter shrink to a small fraction under gzip, so the body is well within
  // the 1048576-byte limit on the wire and exceeds it only while being unpacked.
  std::string big(2 << 20, 'a');  // over the 1 MiB limit once decoded
  std::vector<uint8_t> bomb = compress::testing::PythonCodec(
      "encode", "gzip", std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  const Case cases[] = {
      {"bad gzip, protobuf",
       {"Content-Type: application/x-protobuf", "Content-Encoding: gzip"},
       "not gzip",
       "application/x-protobuf"},
      {"bad gzip, json", {"Content-Type: application/json", "Content-Encoding: gzip"}, "not gzip", "application/json"},
      {"bad gzip, no type", {"Content-Type:", "Content-Encoding: gzip"}, "not gzip", "application/json"},
      {"bad gzip, other type", {"Content-Type: text/plain", "Content-Encoding: gzip"}, "not gzip", "application/json"},
      {"unknown encoding",
       {"Content-Type: application/x-protobuf", "Content-Encoding: br2"},
       "x",
       "application/x-protobuf"},
      {"over the limit once decoded",
       {"Content-Type: application/x-protobuf", "Content-Encoding: gzip"},
       std::string(bomb.begin(), bomb.end()),
       "application/x-protobuf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResponse r = Post(run.URL("/v1/logs"), c.body, c.headers);
    ASSERT_EQ(r.code, 0) << r.error;
    // Even text/plain gets 400 here, though without an encoding it is answered 415. The body is
    // unpacked in front of the route, so a failure there reaches the error handler before the type
    // is looked at.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.response_type);
    EXPECT_EQ(r.Header("Retry-After"), "");
    google::rpc::Status st = StatusOf(r);
    EXPECT_EQ(st.code(), 3);
    EXPECT_FALSE(st.message().empty());
  }
  EXPECT_EQ(run.Seen(), 0U);
}

TEST(OTLPReceiverHTTPTest, FloodIsThrottledNotQueued) {
  // Two slots in total, so that two held requests are enough to fill the receiver.
  Running run(false, true, {.max_requests_in_flight = 2});
  {
    std::lock_guard lock(run.rec->mu);
    run.rec->hold = true;
  }
  const std::string body = LogsRequest().SerializeAsString();
  std::vector<std::thread> held;
  // Sized before the threads start: each writes its own element, and the vector never reallocates
  // under them.
  std::vector<CurlResponse> held_responses(2);
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(
        [&, i] { held_responses[i] = Post(run.URL("/v1/logs"), body, {"Content-Type: application/x-protobuf"}); });
  }
  {
    std::unique_lock lock(run.rec->mu);
    // Both requests must be inside the consumer, and so hold both slots, before the next one is
    // sent. Otherwise that one could take a slot and be held itself instead of being refused.
    ASSERT_TRUE(run.rec->cv.wait_for(lock, std::chrono::seconds(20), [&] { return run.rec->waiting == 2; }));
  }
  for (const char* type : {"application/x-protobuf", "application/json"}) {
    SCOPED_TRACE(type);
    // The same "{}" goes out under both types, although it is no logs request in protobuf. The 429
    // shows that the limit is applied before the body is decoded.
    CurlResponse r = Post(run.URL("/v1/logs"), "{}", {std::string("Content-Type: ") + type});
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(StatusOf(r).code(), 8);
  }
  {
    std::lock_guard lock(run.rec->mu);
    run.rec->released = true;
  }
  run.rec->cv.notify_all();
  // The responses are written by these threads, so they may be read only after the joins.
  for (auto& t : held) t.join();
  for (const CurlResponse& r : held_responses) EXPECT_EQ(r.status, 200);
  // The slots are free again.
  EXPECT_EQ(Post(run.URL("/v1/logs"), body, {"Content-Type: application/x-protobuf"}).status, 200);
}

// A logs request whose one record has `n` empty attributes: two bytes each
// on the wire, a few dozen once decoded.
std::string ManyEmptyAttributes(int n) {
  pb_logs::ExportLogsServiceRequest req;
  auto* lr = req.add_resource_logs()->add_scope_logs()->add_log_records();
  // An empty attribute is a tag byte and a zero length, so n of them take 2n bytes plus a few for
  // the messages around them.
  for (int i = 0; i < n; ++i) lr->add_attributes();
  return req.SerializeAsString();
}

// Decoding takes no more memory than the budget: a chunk that does not fit
// abandons the decoding before it is allocated, and what the lease took
// goes back with it.
TEST(OTLPReceiverHTTPTest, DecodingStopsAtTheBudget) {
  const std::string wire = ManyEmptyAttributes(100000);
  // 4 MiB for 100000 attributes leaves about 42 bytes each. The wire form of some 200 KB would fit
  // easily; the decoded form does not.
  DecodeBudget budget(4 << 20);
  BodyBuffer body;
  body.Reserve(wire.size());
  std::memcpy(body.Room().data(), wire.data(), wire.size());
  body.Commit(wire.size());
  {
    LogsSignal::Request req = LogsSignal::NewRequest();
    DecodeBudget::Lease lease(budget);
    Error err;
    // False means that the budget stopped the decoding. A malformed message is reported through
    // err instead, with the call itself returning true, so callers must check both.
    EXPECT_FALSE(DecodeWithin(lease, req.GetState()->GetArena(), err,
                              [&] { return kProtoEncoder.UnmarshalRequest<LogsSignal>(body, req); }));
    EXPECT_LE(budget.InUse(), budget.Limit());
    EXPECT_LE(req.GetState()->GetArena().BytesReserved(), static_cast<size_t>(budget.Limit()));
    // Chunks granted before the refusal stay charged until the lease is destroyed at the end of
    // this block; the check after it sees them given back.
    EXPECT_GT(budget.InUse(), 0);
  }
  EXPECT_EQ(budget.InUse(), 0);
  // With room enough the same bytes decode, every chunk charged.
  DecodeBudget roomy(int64_t{1} << 30);
  LogsSignal::Request req = LogsSignal::NewRequest();
  DecodeBudget::Lease lease(roomy);
  Error err;
  ASSERT_TRUE(DecodeWithin(lease, req.GetState()->GetArena(), err,
                           [&] { return kProtoEncoder.UnmarshalRequest<LogsSignal>(body, req); }));
  EXPECT_FALSE(err) << err.Message();
  // Here the lease covers the arena alone, so the two figures match exactly. The gRPC export also
  // charges the message's own size before it decodes.
  EXPECT_EQ(roomy.InUse(), static_cast<int64_t>(req.GetState()->GetArena().BytesReserved()));
  EXPECT_EQ((*req.GetOrig()->ResourceLogs[0]).ScopeLogs[0]->LogRecords[0]->Attributes.size(), 100000U);
}

// A body within max_request_body_size whose decoded form is many times
// larger than the receiver's decoding budget (8 bodies of 1 MiB here) is
// refused with 503 and a retry delay instead of being held; the budget is
// whole again for the next request.
TEST(OTLPReceiverHTTPTest, DecodedFormOverTheBudgetIsRefused) {
  // gRPC is off so that the 1 MiB HTTP limit alone sets the budget: 8 x 1048576 = 8388608 bytes,
  // the figure in the message below. With gRPC on, its receive limit would make the budget larger.
  Running run(false, true);
  const std::string amplified = ManyEmptyAttributes(500000);
  // 500000 attributes at two bytes make about 1000000 bytes, just under 1048576. The size limit
  // lets the body through, and the refusal must come from the budget.
  ASSERT_LT(amplified.size(), size_t{1} << 20);
  // The empty entry sends the body as it is. The gzip one shows that the budget also holds for a
  // body that was unpacked first.
  for (const char* encoding : {"", "gzip"}) {
    SCOPED_TRACE(encoding);
    std::vector<std::string> headers = {"Content-Type: application/x-protobuf"};
    std::string body = amplified;
    if (*encoding != '\0') {
      headers.push_back(std::string("Content-Encoding: ") + encoding);
      std::vector<uint8_t> packed = compress::testing::PythonCodec(
          "encode", encoding, std::span(reinterpret_cast<const uint8_t*>(amplified.data()), amplified.size()));
      body.assign(packed.begin(), packed.end());
    }
    CurlResponse r = Post(run.URL("/v1/logs"), body, headers);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Retry-After"), "1");
    google::rpc::Status st = StatusOf(r);
    // Code 8 is ResourceExhausted, as for a full limiter, but the HTTP status differs: 503 here,
    // 429 there.
    EXPECT_EQ(st.code(), 8);
    EXPECT_EQ(st.message(), "requests being decoded hold the receiver's memory budget (8388608 bytes)");
  }
  EXPECT_EQ(run.Seen(), 0U);
  // A normal request of 2000 records fits only if the two refused ones have returned what they
  // took.
  CurlResponse ok = Post(run.URL("/v1/logs"), LogsRequest(2000).SerializeAsString(),
                         {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(run.Seen(), 1U);
}

TEST(OTLPReceiverHTTPTest, ShutdownWaitsForRunningRequestsWithinItsContext) {
  Running run(false, true);
  {
    std::lock_guard lock(run.rec->mu);
    run.rec->hold = true;
  }
  const std::string body = LogsRequest().SerializeAsString();
  CurlResponse held;
  std::thread client([&] { held = Post(run.URL("/v1/logs"), body, {"Content-Type: application/x-protobuf"}); });
  {
    std::unique_lock lock(run.rec->mu);
    ASSERT_TRUE(run.rec->cv.wait_for(lock, std::chrono::seconds(20), [&] { return run.rec->waiting == 1; }));
  }
  // The request is let go only after the shutdown's context has ended.
  std::thread release([&] {
    // Longer than the 100 ms given to the shutdown below, so its context always ends while the
    // request is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard lock(run.rec->mu);
    run.rec->released = true;
    run.rec->cv.notify_all();
  });
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  Error err = run.receiver->Shutdown(ctx);
  // The wait for running handlers ends with the context's own error, which Shutdown returns after
  // it has still closed the server.
  EXPECT_TRUE(Is(err, Context::DeadlineExceeded())) << err.Message();
  release.join();
  // The status of the held request is not checked: once the context has ended, Shutdown no longer
  // waits for answers to be written, so the client may or may not get one.
  client.join();
  cancel();
}

// ---------------------------------------------------------------- gRPC

class GRPCClient {
 public:
  explicit GRPCClient(const std::string& addr) {
    // Everything after the last colon, so an IPv6 address with colons of its own would give the
    // right port too.
    std::string port = addr.substr(addr.rfind(':') + 1);
    // The leading :: names the gRPC library; a plain grpc inside this namespace is the project's
    // own. The name localhost goes through the library's resolver, whose leftover memory the
    // suppression at the top of the file covers.
    channel_ = ::grpc::CreateChannel("localhost:" + port, ::grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = std::make_unique<::grpc::GenericStub>(channel_);
  }

  ::grpc::Status Unary(const std::string& method, const std::string& req, std::string* resp = nullptr,
                       const std::vector<std::pair<std::string, std::string>>& md = {}) {
    ::grpc::ClientContext ctx;
    // A call that never gets an answer ends with DEADLINE_EXCEEDED after 20 seconds instead of
    // hanging the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    return grpc::interop::UnaryCall(*stub_, ctx, method, req, resp);
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::grpc::GenericStub> stub_;
};

// A gRPC path is the full service name, then the method. The receiver registers one method named
// Export for each service.
constexpr const char* kLogsExport = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";

TEST(OTLPReceiverGRPCTest, PipelineErrorsBecomeCodes) {
  Running run(true, false);
  GRPCClient client(run.receiver->GRPCAddr());
  struct Case {
    const char* name;
    Error err;
    ::grpc::StatusCode code;
    std::string message;
    // Whether the retry delay must reach the client as a status detail. gRPC has no Retry-After
    // header here, so the detail is the only place to look for it.
    bool retry_detail;
  };
  const Case cases[] = {
      {"success", {}, ::grpc::StatusCode::OK, "", false},
      {"plain error", Error::New("queue is full"), ::grpc::StatusCode::UNAVAILABLE, "queue is full", false},
      {"permanent error", consumererror::NewPermanent(Error::New("bad data")), ::grpc::StatusCode::INTERNAL,
       "Permanent error: bad data", false},
      {"kept status", StatusWithRetry(grpc::Code::ResourceExhausted, 2500000000),
       ::grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", true},
      {"kept wrapped status", Errorf("export: {}", grpc::StatusErrorOf(grpc::Code::InvalidArgument, "bad")),
       ::grpc::StatusCode::INVALID_ARGUMENT, "export: bad", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(run.rec->mu);
      run.rec->fail = c.err;
    }
    std::string resp;
    ::grpc::Status st = client.Unary(kLogsExport, LogsRequest().SerializeAsString(), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (c.code == ::grpc::StatusCode::OK) {
      pb_logs::ExportLogsServiceResponse out;
      ASSERT_TRUE(out.ParseFromString(resp));
      // Present but empty, the same success answer that the HTTP tests expect: nothing was
      // rejected.
      EXPECT_TRUE(out.has_partial_success());
      EXPECT_EQ(out.partial_success().rejected_log_records(), 0);
    }
    google::rpc::Status details;
    if (c.retry_detail) {
      // The library hands the binary details over undecoded: they hold a whole google.rpc.Status,
      // of which only the list of details matters here.
      ASSERT_TRUE(details.ParseFromString(st.error_details()));
      ASSERT_EQ(details.details_size(), 1);
      EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.RetryInfo");
    }
  }
}

// The same over gRPC: a message within the receive limit (4 MiB) whose
// decoded form exceeds the budget (8 such messages) is refused with
// RESOURCE_EXHAUSTED and a retry delay; an ordinary call then goes through.
TEST(OTLPReceiverGRPCTest, DecodedFormOverTheBudgetIsRefused) {
  // With HTTP off, the default receive limit of 4 MiB sets the budget: 8 x 4194304 = 33554432
  // bytes, as in the message below.
  Running run(true, false);
  GRPCClient client(run.receiver->GRPCAddr());
  const std::string amplified = ManyEmptyAttributes(2000000);
  // 2000000 attributes at two bytes make about 4000000 bytes, under the limit of 4194304. The
  // server takes the message in, and the budget is what refuses it.
  ASSERT_LT(amplified.size(), size_t{4} << 20);
  ::grpc::Status st = client.Unary(kLogsExport, amplified);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "requests being decoded hold the receiver's memory budget (33554432 bytes)");
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.RetryInfo");
  EXPECT_EQ(run.Seen(), 0U);
  EXPECT_TRUE(client.Unary(kLogsExport, LogsRequest(2000).SerializeAsString()).ok());
  EXPECT_EQ(run.Seen(), 1U);
}

TEST(OTLPReceiverGRPCTest, EmptyRequestsBadMessagesAndProfilesHeader) {
  Running run(true, false);
  GRPCClient client(run.receiver->GRPCAddr());
  pb_logs::ExportLogsServiceRequest empty;
  empty.add_resource_logs()->add_scope_logs();
  EXPECT_TRUE(client.Unary(kLogsExport, empty.SerializeAsString()).ok());
  EXPECT_EQ(run.Seen(), 0U);
  // A message that cannot be parsed is answered INTERNAL over gRPC, while the same bytes over HTTP
  // give 400 with code 3.
  EXPECT_EQ(client.Unary(kLogsExport, "\xff\xff\xff").error_code(), ::grpc::StatusCode::INTERNAL);
  const std::string profiles = "/opentelemetry.proto.collector.profiles.v1development.ProfilesService/Export";
  ::grpc::Status st = client.Unary(profiles, "", nullptr, {{"otlp-profiles-development-version", "2"}});
  // The version is checked before a slot is taken or the message decoded. Without the header the
  // call is accepted, as the last line shows.
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "invalid or unsupported otlp-profiles-development-version: supported version is 1");
  EXPECT_TRUE(client.Unary(profiles, "").ok());
}

// ---------------------------------------------------------------- lifecycle

// A pipeline that throws (an allocation that failed) ends only its own
// request, over both transports: answered with Internal (HTTP 500), logged,
// and the count of running requests given back, so that the next request
// is served (one at a time here) and Shutdown returns.
TEST(OTLPReceiverTest, AThrowingPipelineEndsItsOwnRequestOnly) {
  auto core = std::make_shared<ObserverCore>(Level::Error);
  // A single slot makes any leak visible at once: if one failed request kept it, the next would be
  // answered 429 or RESOURCE_EXHAUSTED rather than as an internal error.
  Running run(true, true, {.max_requests_in_flight = 1}, Logger(core));
  GRPCClient client(run.receiver->GRPCAddr());
  const std::string body = LogsRequest().SerializeAsString();
  {
    std::lock_guard lock(run.rec->mu);
    run.rec->throw_bad_alloc = true;
  }
  for (const char* type : {"application/x-protobuf", "application/json"}) {
    SCOPED_TRACE(type);
    std::string sent = body;
    if (std::string_view(type) == "application/json") {
      sent.clear();
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(LogsRequest(), &sent).ok());
    }
    for (int i = 0; i < 3; ++i) {
      CurlResponse r = Post(run.URL("/v1/logs"), sent, {std::string("Content-Type: ") + type});
      EXPECT_EQ(r.status, 500);
      google::rpc::Status st = StatusOf(r);
      EXPECT_EQ(st.code(), 13);  // Internal
      EXPECT_EQ(st.message(), "internal error while handling the request");
    }
  }
  for (int i = 0; i < 3; ++i) {
    ::grpc::Status st = client.Unary(kLogsExport, body);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "internal error while handling the request");
  }
  auto lines = core->WithMessage("A request failed with an exception; answered with an internal error");
  ASSERT_FALSE(lines.empty());
  // Nine requests failed: three for each of the two HTTP types and three over gRPC. Fewer lines
  // than that proves that some were held back.
  EXPECT_LT(lines.size(), 9u);  // later ones within a second are counted, not written
  ASSERT_NE(lines[0].Find("error"), nullptr);
  EXPECT_EQ(lines[0].Find("error")->AsString(), "std::bad_alloc");
  // The HTTP requests were sent first, so the first line written must name that transport.
  EXPECT_EQ(lines[0].Find("transport")->AsString(), "http");

  {
    std::lock_guard lock(run.rec->mu);
    run.rec->throw_bad_alloc = false;
  }
  EXPECT_EQ(Post(run.URL("/v1/logs"), body, {"Content-Type: application/x-protobuf"}).status, 200);
  EXPECT_TRUE(client.Unary(kLogsExport, body).ok());
  // If a failed request had not given its count back, Shutdown would wait for it. The deadline
  // turns that into an error here instead of a test that never ends.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
  Error err = run.receiver->Shutdown(ctx);
  EXPECT_FALSE(err) << err.Message();
  cancel();
}

TEST(OTLPReceiverTest, HTTPStartFailureStopsTheGRPCServer) {
  // Hold a port for the HTTP section.
  Result<httpserver::Listener> held = httpserver::Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  Config cfg = DefaultConfig();
  cfg.protocols.grpc.GetOrInsertDefault().net_addr.endpoint = "127.0.0.1:0";
  // This port stays taken for as long as held exists. The gRPC server therefore starts first and
  // succeeds, and the failure comes when the HTTP side tries to listen.
  cfg.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = held->Addr();
  Result<std::shared_ptr<OtlpReceiver>> r = OtlpReceiver::New(component::NewConfig(std::move(cfg)), Settings());
  ASSERT_TRUE(r.ok());
  (*r)->RegisterLogsConsumer(Recording<LogsSignal>(std::make_shared<Recorded>()));
  // Start undoes its own work: when HTTP fails it shuts down the gRPC server already running and
  // returns the HTTP error, joined with one from the shutdown if there is any.
  Error err = (*r)->Start(Context::Background(), std::make_shared<TestHost>());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos) << err.Message();
  // The gRPC server that was listening is gone.
  std::string grpc_addr = (*r)->GRPCAddr();
  // The address is still known because Shutdown does not clear it. The probe below needs it to
  // show that nothing answers there any more.
  ASSERT_FALSE(grpc_addr.empty());
  CurlResponse probe = Perform({.url = "http://" + grpc_addr + "/", .proto = Proto::kH2C, .timeout_s = 5});
  EXPECT_NE(probe.code, 0);
  // Shutdown after a failed Start finds both servers already gone and must report no error.
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

TEST(OTLPReceiverTest, GRPCServingEndingOnItsOwnIsReportedAsFatal) {
  // The serve task's listener fails at once (its socket is closed); a
  // server stopped by anything else than Shutdown ends quietly.
  struct Case {
    const char* name;
    Error serve_result;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"unexpected error", Error::New("listener: Bad file descriptor"), true},
      {"stopped server", grpc::ErrServerStopped(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on the serve thread and read on this one. Both it and the case outlive the receiver,
    // which is declared later and so destroyed first; the function below can hold them by
    // reference.
    std::atomic<bool> served{false};
    ReceiverOptions opts;
    opts.serve_grpc = [&](grpc::Server&, httpserver::Listener l) {
      // Assigning an empty listener closes the socket that was handed over, as if serving had lost
      // it.
      l = httpserver::Listener();  // closes the socket
      served = true;
      return c.serve_result;
    };
    Running run(true, true, opts);
    ASSERT_TRUE(Eventually([&] { return served.load(); }));
    if (c.fatal) {
      // Serving having ended is not enough to look for the event: the report is made after this
      // function has returned, so it needs a wait of its own.
      ASSERT_TRUE(Eventually([&] { return !run.host->Events().empty(); }));
      std::vector<componentstatus::Event> events = run.host->Events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Status(), componentstatus::Status::StatusFatalError);
      EXPECT_EQ(events[0].Err().Message(), "listener: Bad file descriptor");
    }
    // The HTTP side still answers, and Shutdown (in ~Running) returns.
    CurlResponse ok = Post(run.URL("/v1/logs"), LogsRequest(1).SerializeAsString(),
                           {"Content-Type: application/x-protobuf"});
    EXPECT_EQ(ok.status, 200) << ok.body;
    if (!c.fatal) {
      // ErrServerStopped is the ordinary end of serving and must not reach the host. This is
      // looked at last, after a whole HTTP exchange, which leaves a wrong report some time to show
      // up.
      EXPECT_TRUE(run.host->Events().empty());
    }
  }
}

TEST(OTLPReceiverTest, OneInstancePerConfigurationServingOnlyItsSignals) {
  auto factory = NewFactory();
  component::ConfigPtr cfg = std::const_pointer_cast<component::Config>(Configure(true, true));
  auto rec = std::make_shared<Recorded>();
  component::CreateSettings set = Settings();
  auto traces = factory->CreateTraces(Context::Background(), set, cfg, Recording<TracesSignal>(rec));
  auto logs = factory->CreateLogs(Context::Background(), set, cfg, Recording<LogsSignal>(rec));
  ASSERT_TRUE(traces.ok() && logs.ok());
  // Both calls passed the same configuration record, so both must get the same component. The
  // record's address is what identifies it, not its content, as the next check shows.
  EXPECT_EQ(traces->get(), logs->get());
  // An equal configuration in another record is another receiver.
  component::ConfigPtr other = std::const_pointer_cast<component::Config>(Configure(true, true));
  auto logs2 = factory->CreateLogs(Context::Background(), set, other, Recording<LogsSignal>(rec));
  ASSERT_TRUE(logs2.ok());
  EXPECT_NE(logs2->get(), logs->get());

  auto host = std::make_shared<TestHost>();
  ASSERT_FALSE((*traces)->Start(Context::Background(), host));
  // The second Start goes to an instance that is already running and must succeed without binding
  // anything again.
  ASSERT_FALSE((*logs)->Start(Context::Background(), host));
  // The factory returns a wrapper that the pipelines share. The receiver inside it is needed for
  // the addresses it was bound to.
  auto* shared = dynamic_cast<sharedcomponent::Component<OtlpReceiver>*>(traces->get());
  ASSERT_NE(shared, nullptr);
  std::string http = "http://" + shared->Unwrap()->HTTPAddr();
  const std::string body = LogsRequest().SerializeAsString();
  EXPECT_EQ(Post(http + "/v1/logs", body, {"Content-Type: application/x-protobuf"}).status, 200);
  // An empty body is a valid request without spans, so 200 shows that the route exists. The next
  // two have no consumer, hence no route, and get 404.
  EXPECT_EQ(Post(http + "/v1/traces", "", {"Content-Type: application/x-protobuf"}).status, 200);
  EXPECT_EQ(Post(http + "/v1/metrics", "", {"Content-Type: application/x-protobuf"}).status, 404);
  EXPECT_EQ(Post(http + "/v1development/profiles", "", {"Content-Type: application/x-protobuf"}).status, 404);
  GRPCClient client(shared->Unwrap()->GRPCAddr());
  EXPECT_TRUE(client.Unary(kLogsExport, body).ok());
  EXPECT_EQ(client.Unary("/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", "").error_code(),
            ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_FALSE((*logs)->Shutdown(Context::Background()));
  // Each pipeline shuts down the shared component on its own, so the second call on the same
  // instance must be harmless too. The one after it stops a receiver that was never started.
  EXPECT_FALSE((*traces)->Shutdown(Context::Background()));
  EXPECT_FALSE((*logs2)->Shutdown(Context::Background()));
  // A configuration dropped by its caller stays owned by its entry, so a new
  // record never takes its address and its instance.
  const component::Config* dropped_addr = nullptr;
  std::shared_ptr<component::Component> first;
  {
    component::ConfigPtr dropped = std::const_pointer_cast<component::Config>(Configure(false, true));
    // Kept only for comparing addresses. The test's own reference ends with this block; if the
    // factory did not hold the record, the next one could be allocated at the same address and be
    // taken for it.
    dropped_addr = dropped.get();
    first = *factory->CreateLogs(Context::Background(), set, dropped, Recording<LogsSignal>(rec));
  }
  component::ConfigPtr fresh = std::const_pointer_cast<component::Config>(Configure(false, true));
  auto second = factory->CreateLogs(Context::Background(), set, fresh, Recording<LogsSignal>(rec));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(fresh.get(), dropped_addr);
  EXPECT_NE(second->get(), first.get());
  EXPECT_FALSE(first->Shutdown(Context::Background()));
  EXPECT_FALSE((*second)->Shutdown(Context::Background()));
  // Once stopped, the configuration builds a new instance.
  auto again = factory->CreateLogs(Context::Background(), set, cfg, Recording<LogsSignal>(rec));
  ASSERT_TRUE(again.ok());
  // The old component is still held by logs, so its memory cannot have been reused, and a
  // different pointer really means a new instance.
  EXPECT_NE(again->get(), logs->get());
  EXPECT_FALSE((*again)->Shutdown(Context::Background()));
  // The two are the logs sent over HTTP and over gRPC. The empty traces request was answered
  // without reaching a consumer.
  EXPECT_EQ(rec->requests.size(), 2U);
}

}  // namespace
}  // namespace quarnel::otlpreceiver
