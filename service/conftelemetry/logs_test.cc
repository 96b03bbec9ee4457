// The agent's own log records sent through the logs section's processors to
// loopback sinks that decode them with libprotobuf.
#include "service/conftelemetry/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "component/config.h"
#include "component/telemetry/propagation.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/conftelemetry/yamlconfig_test.h"
#include "service/internal/componentattribute/componentattribute.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/otlpsink.h"

namespace quarnel::service::conftelemetry {
namespace {

namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace pblogs = opentelemetry::proto::logs::v1;
namespace pbcommon = opentelemetry::proto::common::v1;
using LogSink = testutil::OTLPSink<collogs::ExportLogsServiceRequest>;
using ::testing::HasSubstr;

// Names a file for a logger to write to and removes it at the end. It does not create the file.
class TempFile {
 public:
  // The process ID keeps parallel test processes apart, and the counter keeps the files of one
  // process apart.
  TempFile() : path_(std::filesystem::temp_directory_path() / fmt::format("selflogs-{}-{}.log", getpid(), n_++)) {}
  ~TempFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }
  std::vector<std::string> Lines() const {
    // A file that was never written cannot be opened and reads as no lines.
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  static inline int n_ = 0;
  std::filesystem::path path_;
};

// Builds a logger from a logs section that writes JSON to `out`. The text in logs_yaml is appended
// to that section, so its keys must be indented by two spaces.
Result<selftelemetry::CreatedLogger> LoggerFrom(const std::string& logs_yaml, const std::string& out) {
  selftelemetry::LoggerSettings set;
  // The command shows up as the resource's service.name, which Records looks for in each request.
  set.build_info = {.command = "quarnel-agent", .description = "d", .version = "1.2.3"};
  auto r = CreateResource(Context::Background(), {.build_info = set.build_info}, ConfigFrom("{}"));
  EXPECT_TRUE(r.ok());
  if (r.ok()) set.resource = std::move(r->resource);
  set.schema_url = "https://example.org/schema";
  return CreateLogger(Context::Background(), set,
                      ConfigFrom("logs:\n  encoding: json\n  output_paths: [" + out + "]\n" + logs_yaml));
}

// Covers the two value kinds these tests send; any other shows as "<other>" and fails the
// comparison.
std::string Text(const pbcommon::AnyValue& v) {
  if (v.has_string_value()) return v.string_value();
  if (v.has_int_value()) return std::to_string(v.int_value());
  return "<other>";
}

// One bridged record as text: scope name, scope attributes, severity,
// body and attributes in order (the caller's code attributes left out).
std::vector<std::string> Records(const std::vector<LogSink::Received>& reqs) {
  std::vector<std::string> out;
  for (const auto& req : reqs) {
    EXPECT_TRUE(req.decoded);
    EXPECT_EQ(req.target, "/v1/logs");
    for (const auto& rl : req.request.resource_logs()) {
      EXPECT_EQ(rl.schema_url(), "https://example.org/schema");
      // The resource may hold other attributes in any order, so one match is enough.
      bool named = false;
      for (const auto& kv : rl.resource().attributes()) {
        named = named || (kv.key() == "service.name" && Text(kv.value()) == "quarnel-agent");
      }
      EXPECT_TRUE(named) << "the agent's resource";
      for (const auto& sl : rl.scope_logs()) {
        std::string scope = sl.scope().name() + "{";
        for (const auto& kv : sl.scope().attributes()) scope += kv.key() + "=" + Text(kv.value()) + ";";
        scope += "}";
        for (const pblogs::LogRecord& r : sl.log_records()) {
          std::string s = fmt::format("{} {}/{} {}", scope, static_cast<int>(r.severity_number()), r.severity_text(),
                                      Text(r.body()));
          for (const auto& kv : r.attributes()) {
            // Left out because the line number changes with each edit of this file.
            if (!kv.key().starts_with("code.")) s += " " + kv.key() + "=" + Text(kv.value());  // caller: tested apart
          }
          EXPECT_GT(r.time_unix_nano(), 0u);
          // The bridge takes the observed time when it writes, after the entry got its own time.
          EXPECT_GE(r.observed_time_unix_nano(), r.time_unix_nano());
          out.push_back(s);
        }
      }
    }
  }
  return out;
}

TEST(SelfLogs, RecordsThatPassLevelAndSamplerGoThroughEveryProcessor) {
  LogSink simple_sink, batch_sink;
  TempFile out;
  // The long tick keeps the sampler from starting a new window during the test, so exactly the
  // first two "same" entries pass; the next would be let through only after a hundred more. The
  // batch delay of 3600000 ms is an hour, so only the shutdown can send that batch.
  auto lg = LoggerFrom(fmt::format("  level: info\n"
                                   "  sampling: {{enabled: true, tick: 10000h, initial: 2, thereafter: 100}}\n"
                                   "  initial_fields: {{team: core}}\n"
                                   "  processors:\n"
                                   "    - simple: {{exporter: {{otlp: {{endpoint: \"http://127.0.0.1:{}\"}}}}}}\n"
                                   "    - batch:\n"
                                   "        schedule_delay: 3600000\n"
                                   "        exporter: {{otlp: {{endpoint: \"http://127.0.0.1:{}\"}}}}\n",
                                   simple_sink.Port(), batch_sink.Port()),
                       out.Path());
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  const Logger& logger = lg->logger;
  logger.Debug("below the level");
  for (int i = 0; i < 3; ++i) logger.Info("same", {{"i", i}});  // the third is sampled out
  logger.With({{"k", "v"}}).Warn("with fields", {{"n", 7}});
  // "before" is a plain field set ahead of the attributes, so it must stay on the record, while
  // the two component attributes must move to the scope.
  const Logger component = componentattribute::LoggerWithAttributes(
      logger.With({{"before", "b"}}),
      {{"tessark.component.id", std::string("otlp")}, {"tessark.component.kind", std::string("receiver")}});
  component.Error("from a component", {{"x", 1}});

  const std::string scope(metadata::kScopeName);
  // Each line reads scope, severity number and text, body, attributes. The initial field "team" is
  // missing on purpose, since it belongs to the outputs alone.
  const std::vector<std::string> want = {
      scope + "{} 9/info same i=0",
      scope + "{} 9/info same i=1",
      scope + "{} 13/warn with fields k=v n=7",
      scope + "{tessark.component.id=otlp;tessark.component.kind=receiver;} 17/error from a component before=b x=1",
  };
  // The simple processor has sent each record before the call returned.
  EXPECT_EQ(Records(simple_sink.Requests()), want);
  EXPECT_TRUE(batch_sink.Requests().empty()) << "the batch waits for its delay";

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // shutdown succeeded.
  ASSERT_FALSE(lg->shutdown(Context::Background()));  // flushes the batch
  std::vector<std::string> batched = Records(batch_sink.Requests());
  std::vector<std::string> sorted_want = want;  // one request, grouped by scope
  // Sorting both sides leaves the comparison independent of the order in which scopes are grouped
  // within the batch.
  std::stable_sort(batched.begin(), batched.end());
  std::stable_sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(batched, sorted_want);

  // The outputs have the same entries with the fields that stay there.
  const std::vector<std::string> lines = out.Lines();
  // Two "same" entries, the warning and the component's error; the sampled-out and debug entries
  // are missing here as well.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"("team":"core")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("resource":{)"));
  // The outputs know no scope, so they show the component's attributes as fields.
  EXPECT_THAT(lines[3], HasSubstr(R"("tessark.component.id":"otlp")"));
}

std::string HexID(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative, and the width
  // of two keeps leading zeros: the bytes 00 f0 give "00f0", as the span ID below begins.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Bridged records carry the caller as code attributes where the logger
// records it, and the IDs and flags of the span whose context the call
// passes in a span-context field, which is no attribute of theirs.
TEST(SelfLogs, BridgedRecordsCarryTheCallerAndTheSpanOfTheCallersContext) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  // A W3C traceparent is version, trace ID, span ID and flags joined by dashes. The final 01 marks
  // the trace as sampled and is the flags value of 1 expected below.
  const Context ctx = telemetry::TraceContextPropagator()->Extract(
      Context::Background(), telemetry::MapCarrier{{"traceparent", "00-" + trace + "-" + span + "-01"}});
  for (bool disable_caller : {false, true}) {
    SCOPED_TRACE(disable_caller ? "caller disabled" : "caller recorded");
    LogSink sink;
    TempFile out;
    auto lg = LoggerFrom(fmt::format("  disable_caller: {}\n"
                                     "  processors: [{{simple: {{exporter: {{otlp: {{endpoint: "
                                     "\"http://127.0.0.1:{}\"}}}}}}}}]\n",
                                     disable_caller, sink.Port()),
                         out.Path());
    ASSERT_TRUE(lg.ok()) << lg.error().Message();
    // Must stay directly above the first log call, with the three calls on consecutive lines:
    // record i is expected at line + i. A line inserted among them, even a comment, breaks the
    // check.
    const int64_t line = __LINE__ + 1;
    lg->logger.Info("under a span", {{"k", "v"}, telemetry::SpanContextField(ctx)});
    lg->logger.With({telemetry::SpanContextField(ctx)}).Warn("span from the logger's fields");
    lg->logger.Info("without a span", {telemetry::SpanContextField(Context::Background())});
    ASSERT_FALSE(lg->shutdown(Context::Background()));

    std::vector<pblogs::LogRecord> records;
    for (const auto& req : sink.Requests()) {
      for (const auto& rl : req.request.resource_logs()) {
        for (const auto& sl : rl.scope_logs())
          records.insert(records.end(), sl.log_records().begin(), sl.log_records().end());
      }
    }
    // The simple processor sends one request per record, so the records arrive in call order and
    // the index tells which call made them.
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
      const pblogs::LogRecord& r = records[i];
      std::map<std::string, std::string> attrs;
      for (const auto& kv : r.attributes()) attrs[kv.key()] = Text(kv.value());
      EXPECT_EQ(attrs.count("span_context"), 0u) << i;
      // Records 0 and 1 took the span from the call's field and from the logger's own field. The
      // third was given a context without a span, so its IDs must be empty rather than zero bytes.
      if (i < 2) {
        EXPECT_EQ(HexID(r.trace_id()), trace) << i;
        EXPECT_EQ(HexID(r.span_id()), span) << i;
        EXPECT_EQ(r.flags(), 1u) << i;
      } else {
        EXPECT_TRUE(r.trace_id().empty());
        EXPECT_TRUE(r.span_id().empty());
        EXPECT_EQ(r.flags(), 0u);
      }
      if (disable_caller) {
        EXPECT_EQ(attrs.count("code.file.path"), 0u) << i;
        EXPECT_EQ(attrs.count("code.line.number"), 0u) << i;
      } else {
        // The caller holds only the last directory and the file name, not the full path.
        EXPECT_EQ(attrs["code.file.path"], "conftelemetry/logs_test.cc") << i;
        EXPECT_EQ(attrs["code.line.number"], std::to_string(line + static_cast<int64_t>(i))) << i;
      }
    }
    // The call's own fields come before the code attributes, so "k" is first with either setting.
    EXPECT_EQ(Text(records[0].attributes(0).value()), "v");
    // The outputs show the field as it is.
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr(R"("span_context":{"span_id":")" + span + R"(","trace_flags":1,"trace_id":")" +
                                    trace + R"("})"));
  }
}

TEST(SelfLogs, WithoutProcessorsRecordsGoNowhereElse) {
  auto lp = NewSDKLoggerProvider({}, {}, Logger::Nop());
  ASSERT_TRUE(lp.ok());
  // An empty processor list is enough to disable a logger, so callers can skip building records.
  EXPECT_FALSE((*lp)->GetLogger("quarnel/service")->Enabled());
  EXPECT_FALSE((*lp)->Shutdown(Context::Background()));

  TempFile out;
  // The same through the whole logger: without a processors key, the entry still reaches the file
  // and the shutdown has nothing to fail on.
  auto lg = LoggerFrom("", out.Path());
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  lg->logger.Info("only the outputs");
  ASSERT_FALSE(lg->shutdown(Context::Background()));
  EXPECT_EQ(out.Lines().size(), 1u);
}

TEST(SelfLogs, RefusedProcessorsAndAFailingSendThatDoesNotLoop) {
  struct Case {
    std::string processor;
    std::string error;
  };
  // Each of these is refused while the logger is created, not at the first send, and the message
  // must match in full because it lists the accepted values.
  for (const Case& c : std::vector<Case>{
           {"{simple: {exporter: {console: {}}}}",
            "log record exporters other than otlp are not supported (accepted: otlp)"},
           {"{batch: {exporter: {otlp: {protocol: thrift}}}}",
            "unsupported protocol \"thrift\" (accepted: http/protobuf, http/json, grpc)"},
           {"{simple: {exporter: {otlp: {compression: zstd}}}}",
            "unsupported compression \"zstd\" (accepted: gzip, none)"},
       }) {
    TempFile out;
    auto lg = LoggerFrom("  processors: [" + c.processor + "]\n", out.Path());
    ASSERT_FALSE(lg.ok()) << c.processor;
    EXPECT_EQ(lg.error().Message(), c.error);
  }

  int closed = 0;
  {
    // Port 0 lets the system pick a free port. Once the listener is closed nothing accepts there,
    // so a send to it fails quickly instead of waiting for the timeout.
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");  // closed at the end of the block
    ASSERT_TRUE(l.ok());
    closed = l->Port();
  }
  TempFile out;
  auto lg = LoggerFrom(
      fmt::format(
          "  processors: [{{simple: {{exporter: {{otlp: {{endpoint: \"http://127.0.0.1:{}\", timeout: 2000}}}}}}}}]\n",
          closed),
      out.Path());
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  lg->logger.Info("cannot be sent");
  // Shutdown succeeds even though the send failed, as that failure was already reported when the
  // record was emitted.
  ASSERT_FALSE(lg->shutdown(Context::Background()));
  // The failed send is reported once through the logger; that report is not
  // sent again.
  const std::vector<std::string> lines = out.Lines();
  // A report that was itself sent would fail in turn and add further lines, so exactly two lines
  // show that there is no loop.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("cannot be sent"));
  EXPECT_THAT(lines[1], HasSubstr("OpenTelemetry internal telemetry error"));
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
