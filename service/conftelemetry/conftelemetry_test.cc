/*
 * Feeds small YAML configurations to each function that builds the telemetry parts and checks what
 * comes out at the far end: lines in a log file, text scraped over HTTP, requests reaching a local
 * OTLP sink, headers written by the installed propagator. A resource is built first in most tests,
 * because the logger, meter and tracer settings take it as input. Loggers are shut down before
 * their output is read. The text map propagator is shared by the whole process, so the test that
 * installs one removes it at its end.
 */
#include "service/conftelemetry/conftelemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/config.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "service/conftelemetry/yamlconfig_test.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/otlpsink.h"

namespace quarnel::service::conftelemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The command and the version come back as service.name and service.version, so the literals in
// the tests below must change along with these. The description reaches no attribute: the default
// resource has exactly three.
const component::BuildInfo kInfo{.command = "quarnel-agent", .description = "d", .version = "1.2.3"};

// Reports a failure with EXPECT rather than ASSERT, because the fatal form can only be used in
// functions returning void. After a failure the caller gets a default CreatedResource and goes on.
selftelemetry::CreatedResource ResourceFrom(std::string_view yaml) {
  auto r = CreateResource(Context::Background(), {.build_info = kInfo}, ConfigFrom(yaml));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : selftelemetry::CreatedResource{};
}

// Keeps the iteration order of the resource's attributes, which the tests below index by position:
// 0 is service.instance.id, 1 is service.name, 2 is service.version. Values are turned into Plain
// so that they compare directly with the expected literals.
std::vector<std::pair<std::string, Plain>> Attrs(const selftelemetry::CreatedResource& r) {
  std::vector<std::pair<std::string, Plain>> out;
  for (auto [k, v] : r.resource->Attributes().All()) out.emplace_back(std::string(k), v.AsRaw());
  return out;
}

TEST(Resource, DefaultsInNameOrderWithAFreshInstanceID) {
  auto a = ResourceFrom("{}");
  auto b = ResourceFrom("{}");
  auto attrs = Attrs(a);
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].first, "service.instance.id");
  // The shape of a random (version 4) UUID: the third group begins with 4, and the fourth with 8,
  // 9, a or b.
  EXPECT_THAT(attrs[0].second.AsString(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(attrs[1], (std::pair<std::string, Plain>{"service.name", "quarnel-agent"}));
  EXPECT_EQ(attrs[2], (std::pair<std::string, Plain>{"service.version", "1.2.3"}));
  EXPECT_EQ(a.schema_url, "https://opentelemetry.io/schemas/1.40.0");
  // Both resources come from the same configuration and build info, so only an id generated on
  // each call can make them differ.
  EXPECT_NE(Attrs(b)[0].second, attrs[0].second);
}

TEST(Resource, LegacyConfiguredAndDetectedAttributes) {
  char host[256] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the name stays terminated
  // even if it is cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::string yaml;
    std::string name;
    std::optional<Plain> want;  // absent: the attribute is not there
  };
  // Precedence, from weakest to strongest: a default or detected value, then a configured
  // attribute; of two configured under one name the later wins, so d ends as b. A legacy null
  // removes the default. A map as a value leaves the attribute present with an empty Plain. An
  // excluded pattern drops what the detector found, here host.name by host.*.
  const Case cases[] = {
      {"resource: {service.name: other}", "service.name", Plain("other")},
      {"resource: {service.instance.id: null}", "service.instance.id", std::nullopt},
      {"resource: {attributes: [{name: service.version, value: '9'}]}", "service.version", Plain("9")},
      {"resource: {attributes: [{name: n, value: 3, type: int}]}", "n", Plain(int64_t{3})},
      {"resource: {attributes: [{name: l, value: [a, b]}]}", "l", Plain(Plain::List{"a", "b"})},
      {"resource: {attributes: [{name: f, value: [1.5, 2.5]}]}", "f", Plain(Plain::List{1.5, 2.5})},
      {"resource: {attributes: [{name: m, value: {k: v}}]}", "m", Plain()},
      {"resource: {attributes: [{name: d, value: a}, {name: d, value: b}]}", "d", Plain("b")},
      {"resource: {detection/development: {detectors: [{host: {}}]}}", "host.name", Plain(std::string(host))},
      {"resource: {detection/development: {detectors: [{host: {}}]}, attributes: [{name: host.name, value: mine}]}",
       "host.name", Plain("mine")},
      {"resource: {detection/development: {attributes: {excluded: ['host.*']}, detectors: [{host: {}}]}}", "host.name",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto attrs = Attrs(ResourceFrom(c.yaml));
    auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& kv) { return kv.first == c.name; });
    // Tests whether a value is expected at all, not whether it is empty: the row for m wants an
    // attribute that exists with an empty Plain, while the null row wants no attribute.
    if (!c.want) {
      EXPECT_EQ(it, attrs.end()) << c.yaml;
      continue;
    }
    ASSERT_NE(it, attrs.end()) << c.yaml;
    EXPECT_EQ(it->second, *c.want) << c.yaml;
  }
}

TEST(Resource, FixedConfiguration) {
  auto r = ResourceFrom("{}");
  auto fixed = CreateFixedResourceConfig(r.resource, "");
  ASSERT_TRUE(fixed.ok());
  // An empty schema URL becomes an absent one rather than an empty string in the configuration.
  EXPECT_FALSE(fixed->schema_url);
  ASSERT_EQ(fixed->attributes.size(), 3u);
  EXPECT_EQ(fixed->attributes[1].name, "service.name");
  auto with_url = CreateFixedResourceConfig(r.resource, "https://x");
  EXPECT_EQ(with_url->schema_url, "https://x");
  auto none = CreateFixedResourceConfig(std::nullopt, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "collector resource must be initialized before creating telemetry providers");
}

// A file that cannot be opened yields no lines, so the callers' size assertions also catch a log
// that was never written.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct BuiltLogger {
  Logger logger;
  std::string path;
};

// The output path is appended as one more key indented by two spaces, so the yaml must end inside
// a block-style logs section with that indentation. A logs section written in braces, or another
// section placed last, would not take the key.
Result<selftelemetry::CreatedLogger> LoggerFrom(const std::string& yaml, const std::string& out,
                                                const selftelemetry::CreatedResource& res) {
  selftelemetry::LoggerSettings set;
  set.build_info = kInfo;
  set.resource = res.resource;
  set.schema_url = res.schema_url;
  return CreateLogger(Context::Background(), set, ConfigFrom(yaml + "\n  output_paths: [" + out + "]"));
}

TEST(Logger, DefaultRecordsCarryTheResourceInConsoleForm) {
  const fstest::TempDir dir("conftelemetry");
  const std::string out = dir.Join("out.log");
  auto res = ResourceFrom("{}");
  auto lg = LoggerFrom("logs:\n  level: info", out, res);
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  lg->logger.Debug("below the level");
  lg->logger.Info("Everything is ready.");
  // Shutdown comes before the file is read, so that the line count below is taken on finished
  // output. The result is an error that tests false when there is none.
  ASSERT_FALSE(lg->shutdown(Context::Background()));
  auto lines = ReadLines(out);
  ASSERT_EQ(lines.size(), 1u);
  const std::string id = Attrs(res)[0].second.AsString();
  // The time may end in Z or in a numeric offset, depending on the machine's zone. The caller is
  // cut to its last directory and file name. The id can be spliced into the pattern unescaped,
  // since it holds only hex digits and hyphens.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{4})\tinfo\t"
                            "conftelemetry/conftelemetry_test.cc:[0-9]+\tEverything is ready.\t"
                            "\\{\"resource\": \\{\"service.instance.id\":\"" +
                            id + "\",\"service.name\":\"quarnel-agent\",\"service.version\":\"1.2.3\"\\}\\}"));
}

TEST(Logger, NoResourceFieldWhenDisabledOrEmpty) {
  const fstest::TempDir dir("conftelemetry");
  struct Case {
    std::string yaml;
    bool empty_resource;
  };
  const Case cases[] = {{"logs:\n  disable_logger_resource: true", false}, {"logs:\n  level: info", true}};
  for (const Case& c : cases) {
    const std::string out = dir.Join("out.log");
    // Both cases write to the same path; without the removal, the record of the first could be
    // counted in the second.
    std::filesystem::remove(out);
    // A default CreatedResource still counts as a resource that was given, so the logger is built
    // and merely lacks the field. Settings whose resource was never assigned are refused instead,
    // as the Failures test shows.
    selftelemetry::CreatedResource res = c.empty_resource ? selftelemetry::CreatedResource{} : ResourceFrom("{}");
    auto lg = LoggerFrom(c.yaml, out, res);
    ASSERT_TRUE(lg.ok()) << lg.error().Message();
    lg->logger.Info("m");
    ASSERT_FALSE(lg->shutdown(Context::Background()));
    auto lines = ReadLines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("resource"))) << c.yaml;
  }
}

TEST(Logger, SamplingWithTheDefaultFigures) {
  const fstest::TempDir dir("conftelemetry");
  const std::string out = dir.Join("out.log");
  // A tick long enough that the loop stays inside one.
  auto lg = LoggerFrom(
      "logs:\n  encoding: json\n  sampling: {enabled: true, tick: 10000h, initial: 10, thereafter: 100}", out,
      ResourceFrom("{}"));
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  for (int i = 0; i < 300; ++i) lg->logger.Info("same", {{"i", i + 1}});
  ASSERT_FALSE(lg->shutdown(Context::Background()));
  auto lines = ReadLines(out);
  // Records 1 to 10 pass as the initial ones, then every hundredth after them: 110 and 210. The
  // next would be 310, past the 300 logged, which makes 10 + 2 = 12 lines. The field i counts from
  // 1, so lines[10] holds 110.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(lines[10], HasSubstr(R"("i":110)"));
  EXPECT_THAT(lines[11], HasSubstr(R"("i":210)"));
}

TEST(Logger, WarningsForLegacyAttributesAndTheOlderForm) {
  const fstest::TempDir dir("conftelemetry");
  const std::string out = dir.Join("out.log");
  testutil::OTLPSink<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest> sink;
  // Doubled braces are fmt's escape for a single one; the only placeholder is the port. Headers
  // written as a map, k: v, belong to the older form that triggers the migration warning. The
  // resource handed over is built from an empty configuration and has neither a nor b, so the
  // legacy warning must take its names from the logger's own configuration.
  auto lg = LoggerFrom(fmt::format("resource: {{b: x, a: y}}\n"
                                   "logs:\n  encoding: json\n  processors: [{{simple: {{exporter: {{otlp: {{endpoint: "
                                   "\"http://127.0.0.1:{}\", headers: {{k: v}}}}}}}}}}]",
                                   sink.Port()),
                       out, ResourceFrom("{}"));
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  ASSERT_FALSE(lg->shutdown(Context::Background()));
  auto lines = ReadLines(out);
  // Only the first and the last line are pinned down, which leaves room for other records in
  // between.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines.front(), HasSubstr("is using the deprecated v0.2.0 Declarative Configuration format"));
  EXPECT_THAT(lines.front(), HasSubstr(R"("url":"https://)"));
  EXPECT_THAT(lines.back(), HasSubstr("Using legacy service.telemetry.resource inline map format; prefer "
                                      "service.telemetry.resource.attributes (array of maps with `name` and `value` "
                                      "keys)"));
  // The names are listed in sorted order, although the configuration gives b before a.
  EXPECT_THAT(lines.back(), HasSubstr(R"("legacy_resource_attributes":["a","b"])"));
  // The older form's processor is converted and used; the migration warning
  // went to the outputs only.
  ASSERT_EQ(sink.Requests().size(), 1u);
  // The header arriving at the sink shows that the map form survived the conversion into the
  // current one.
  EXPECT_EQ(sink.Requests()[0].headers["k"], "v");
}

TEST(Logger, Failures) {
  const fstest::TempDir dir("conftelemetry");
  struct Case {
    std::string yaml;
    bool with_resource;
    std::string error;
  };
  const Case cases[] = {
      {"logs:\n  level: info", false, "collector resource must be initialized before creating telemetry providers"},
      {"logs:\n  encoding: xml", true, R"(no encoder registered for name "xml" (accepted: console, json))"},
  };
  for (const Case& c : cases) {
    selftelemetry::LoggerSettings set;
    // Left unassigned otherwise, which is what the first case relies on.
    if (c.with_resource) set.resource = ResourceFrom("{}").resource;
    auto lg = CreateLogger(Context::Background(), set,
                           ConfigFrom(c.yaml + "\n  output_paths: [" + dir.Join("x.log") + "]"));
    ASSERT_FALSE(lg.ok());
    EXPECT_EQ(lg.error().Message(), c.error);
  }
}

int FreePort() { return nettest::FreeLoopbackPort(); }

// Keeps the log observer next to the provider, so that a test can look up what was logged while it
// was being built. The provider starts out as an error, so a Meter that was never built reads as a
// failure.
struct Meter {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  Result<std::shared_ptr<selftelemetry::MeterProvider>> mp = Error::New("not built");
};

Meter MeterFrom(const std::string& yaml, bool with_resource = true) {
  Meter m;
  selftelemetry::MeterSettings set;
  if (with_resource) set.resource = ResourceFrom("{}").resource;
  set.logger = Logger(m.logs);
  // These views are what drop instruments below their level; the absence of
  // tessark.processor.consumed.size in the scrape test depends on them.
  set.default_views = metadata::DefaultViews;
  m.mp = CreateMeterProvider(Context::Background(), set, ConfigFrom(yaml));
  return m;
}

// As a scraper that takes UTF-8 names.
std::string Scrape(int port, std::string path = "/metrics") {
  auto r = httpserver::testing::Perform({.url = fmt::format("http://localhost:{}{}", port, path),
                                         .headers = {"Accept: text/plain;version=1.0.0;escaping=allow-utf-8"}});
  EXPECT_EQ(r.code, 0) << r.error;
  // Status and body are joined as "200 <body>", so one string serves both checks; the caller cuts
  // off the first four characters to get at the body.
  return fmt::format("{} {}", r.status, r.body);
}

TEST(MeterProvider, ServesTheMetricsAsPrometheusText) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  Meter m = MeterFrom(fmt::format(
      "metrics: {{readers: [{{pull: {{exporter: {{prometheus: {{host: localhost, port: {}}}}}}}}}]}}", port));
  ASSERT_TRUE(m.mp.ok()) << m.mp.error().Message();
  auto meter = (*m.mp)->GetMeter(metadata::kScopeName);
  meter->Int64Counter("tessark.processor.consumed.items")->Add(7);
  meter->Int64Counter("tessark.processor.consumed.size")->Add(100);  // dropped below detailed
  meter->Float64Counter("tessark_process_uptime", {.unit = "s"})->Add(1.5);

  const std::string text = Scrape(port);
  EXPECT_THAT(text, ::testing::StartsWith("200 "));
  // Parse the exposition back: name (plain or quoted) and value per sample line.
  std::map<std::string, std::string> samples;
  std::istringstream in(text.substr(4));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Two forms occur. In `tessark_process_uptime 1.5` the name runs up to the first space or
    // brace. In `{"tessark.processor.consumed.items"} 7` this first cut gives an empty name, and
    // the next line replaces it with the text between the quotes. The value is whatever follows
    // the last space.
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (line.starts_with("{\"")) name = line.substr(2, line.find('"', 2) - 2);
    samples[name] = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(line.find("otel_scope"), std::string::npos) << line;  // without scope labels
  }
  EXPECT_EQ(samples["tessark.processor.consumed.items"], "7");
  EXPECT_EQ(samples["tessark_process_uptime"], "1.5");  // no unit or type suffix
  // Uses contains because operator[] would insert the missing name and hide the difference between
  // dropped and empty.
  EXPECT_FALSE(samples.contains("tessark.processor.consumed.size"));
  EXPECT_THAT(Scrape(port, "/other"), ::testing::StartsWith("404 "));

  // A second provider on the same address fails to bind.
  Meter second = MeterFrom(fmt::format(
      "metrics: {{readers: [{{pull: {{exporter: {{prometheus: {{host: localhost, port: {}}}}}}}}}]}}", port));
  // The first provider must still be running here. The port is bound while the provider is being
  // created, so the clash is an error of that call and not of a later scrape. The system's own
  // reason follows the prefix and is not compared.
  ASSERT_FALSE(second.mp.ok());
  EXPECT_THAT(second.mp.error().Message(),
              ::testing::StartsWith(fmt::format("binding address localhost:{} for Prometheus exporter: ", port)));

  ASSERT_FALSE((*m.mp)->Shutdown(Context::Background()));
  // Calls Perform directly, since Scrape expects the transfer to succeed; here a nonzero transfer
  // code is the wanted result.
  auto after = httpserver::testing::Perform({.url = fmt::format("http://localhost:{}/metrics", port), .timeout_s = 5});
  EXPECT_NE(after.code, 0);  // the port is closed
}

TEST(MeterProvider, LevelNoneAndFailures) {
  // Level none is settled before the resource is looked at, so the missing resource does no harm,
  // whereas level basic without one fails below. The provider still hands out meters and
  // instruments, and these report themselves as not enabled.
  Meter none = MeterFrom("metrics: {level: none, readers: []}", /*with_resource=*/false);
  ASSERT_TRUE(none.mp.ok());
  EXPECT_EQ(none.logs->WithMessage("Internal metrics telemetry disabled").size(), 1u);
  auto c = (*none.mp)->GetMeter("x")->Int64Counter("c");
  EXPECT_FALSE(c->Enabled());
  EXPECT_FALSE((*none.mp)->Shutdown(Context::Background()));

  struct Case {
    std::string yaml;
    bool with_resource;
    std::string error;
  };
  // The last case guards the range check: cut to 16 bits, 70000 would become 70000 - 65536 = 4464,
  // a valid port that nobody asked for.
  const Case cases[] = {
      {"metrics: {level: basic}", false, "collector resource must be initialized before creating telemetry providers"},
      {"metrics: {readers: [{pull: {exporter: {prometheus: {port: 1}}}}]}", true, "host must be specified"},
      {"metrics: {readers: [{pull: {exporter: {prometheus: {host: localhost}}}}]}", true, "port must be specified"},
      // Not bound to the port it wraps around to.
      {"metrics: {readers: [{pull: {exporter: {prometheus: {host: localhost, port: 70000}}}}]}", true,
       "invalid port 70000 (accepted: 0 to 65535)"},
  };
  for (const Case& k : cases) {
    Meter m = MeterFrom(k.yaml, k.with_resource);
    ASSERT_FALSE(m.mp.ok()) << k.yaml;
    EXPECT_EQ(m.mp.error().Message(), k.error) << k.yaml;
  }
}

TEST(Views, DefaultViewsSurviveTheConfigurationForm) {
  for (auto level : {configtelemetry::kLevelBasic, configtelemetry::kLevelNormal}) {
    auto views = metadata::DefaultViews(level);
    // Adds a view that keeps its instruments and sets bucket bounds, so the bounds are covered
    // whatever the default views contain. They ascend, as ToSDKViews requires.
    views.push_back({.meter_name = "m", .instrument_pattern = "h*", .drop = false, .histogram_bounds = {{0, 2.5, 10}}});
    const auto back = *ToSDKViews(FromSDKViews(views));
    ASSERT_EQ(back.size(), views.size());
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(back[i].meter_name, views[i].meter_name);
      EXPECT_EQ(back[i].instrument_pattern, views[i].instrument_pattern);
      EXPECT_EQ(back[i].drop, views[i].drop);
      EXPECT_EQ(back[i].excluded_attribute_keys, views[i].excluded_attribute_keys);
      EXPECT_EQ(back[i].histogram_bounds, views[i].histogram_bounds);
    }
  }
}

TEST(TracerProvider, OffUnlessALevelAndProcessorsAndPropagatorsChecked) {
  struct Case {
    std::string yaml;
    bool with_resource;
    std::string error;  // empty: a provider that records nothing
  };
  const std::string one = "processors: [{simple: {exporter: {console: {}}}}]";
  // Tracing is off at level none and also without processors, and then the propagator names are
  // not checked: jaeger passes in the second and third rows and fails only once both a level and a
  // processor are there. Names are matched case-sensitively, with a hint for a near miss. A
  // missing resource fails even where no processor is configured.
  const Case cases[] = {
      {"{}", true, ""},
      {"traces: {level: none, propagators: [jaeger], " + one + "}", true, ""},
      {"traces: {level: basic, propagators: [jaeger]}", true, ""},
      {"traces: {level: basic, propagators: [jaeger], " + one + "}", true,
       "error creating propagator: unsupported trace propagator \"jaeger\" (accepted: tracecontext, b3)"},
      {"traces: {level: basic, propagators: [TraceContext], " + one + "}", true,
       "error creating propagator: unsupported trace propagator \"TraceContext\" (did you mean `tracecontext`? "
       "accepted: tracecontext, b3)"},
      {"{}", false, "collector resource must be initialized before creating telemetry providers"},
  };
  for (const Case& c : cases) {
    auto logs = std::make_shared<ObserverCore>();
    selftelemetry::TracerSettings set;
    if (c.with_resource) set.resource = ResourceFrom("{}").resource;
    set.logger = Logger(logs);
    auto tp = CreateTracerProvider(Context::Background(), set, ConfigFrom(c.yaml));
    if (!c.error.empty()) {
      ASSERT_FALSE(tp.ok()) << c.yaml;
      EXPECT_EQ(tp.error().Message(), c.error) << c.yaml;
      continue;
    }
    ASSERT_TRUE(tp.ok()) << c.yaml << ": " << tp.error().Message();
    // An empty error stands for a provider that is off: it says so exactly once in the log and
    // still hands out tracers, whose spans do not record.
    EXPECT_EQ(logs->WithMessage("Internal trace telemetry disabled").size(), 1u) << c.yaml;
    EXPECT_FALSE((*tp)->GetTracer("t")->Start(Context::Background(), "s").IsRecording());
    EXPECT_FALSE((*tp)->Shutdown(Context::Background()));
  }
}

TEST(TracerProvider, InstallsThePropagatorsNamedWhenTracingIsOn) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  const std::string processors = "processors: [{simple: {exporter: {otlp: {endpoint: \"http://127.0.0.1:1\"}}}}]";
  // Builds a provider and shuts it down at once; the propagator it installed outlives it, and that
  // is what injected looks at. No span is started, so nothing has to listen at the exporter's
  // endpoint.
  auto build = [&](const std::string& traces) {
    selftelemetry::TracerSettings set;
    set.resource = ResourceFrom("{}").resource;
    auto tp = CreateTracerProvider(Context::Background(), set, ConfigFrom("traces: {" + traces + "}"));
    EXPECT_TRUE(tp.ok()) << traces;
    if (tp.ok()) {
      EXPECT_FALSE((*tp)->Shutdown(Context::Background()));
    }
  };
  // What the installed propagator writes for one span context.
  auto injected = [&] {
    // One nonzero byte in each id is enough: W3C Trace Context regards an all-zero trace or span
    // id as invalid.
    telemetry::SpanContext sc;
    sc.trace_id[0] = 0x4b;
    sc.span_id[7] = 0xb7;
    sc.trace_flags = telemetry::SpanContext::kSampled;
    telemetry::MapCarrier out;
    telemetry::GetTextMapPropagator()->Inject(telemetry::ContextWithSpanContext(Context::Background(), sc), out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.Pairs()) keys.push_back(k);
    return keys;
  };

  build("propagators: [tracecontext, b3], " + processors);
  // The keys follow the order in which the propagators were named; sorted by name, b3 would come
  // first.
  EXPECT_THAT(injected(), ElementsAre("traceparent", "b3"));
  // Both are tried in turn: a traceparent alone, or a b3 header alone, is read.
  for (const telemetry::MapCarrier& in : {telemetry::MapCarrier{{"traceparent", "00-" + trace + "-" + span + "-01"}},
                                          telemetry::MapCarrier{{"b3", trace + "-" + span + "-1"}}}) {
    const Context got = telemetry::GetTextMapPropagator()->Extract(Context::Background(), in);  // sc points into it
    const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(got);
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(sc->remote);
  }
  // Off: the propagator of the last build with tracing on stays.
  build("level: none, propagators: [b3], " + processors);
  // Off for want of processors, where the build before it is off by its level. Had either
  // installed its list, b3 alone would come out below.
  build("propagators: [b3]");
  EXPECT_THAT(injected(), ElementsAre("traceparent", "b3"));
  build("propagators: [b3], " + processors);
  EXPECT_THAT(injected(), ElementsAre("b3"));
  // An empty list with tracing on is not the same as tracing off: it replaces the earlier
  // propagator with one that writes nothing.
  build("propagators: [], " + processors);
  EXPECT_TRUE(injected().empty());

  // The refusal names the propagator, its place in the list and what is
  // accepted.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"jaeger"}, "0: unsupported trace propagator \"jaeger\" (accepted: tracecontext, b3)"},
      {{"tracecontext", "TraceContext"},
       "1: unsupported trace propagator \"TraceContext\" (did you mean `tracecontext`? accepted: tracecontext, b3)"},
  };
  for (const auto& [names, error] : refused) {
    auto p = TextMapPropagatorFromConfig(names);
    ASSERT_FALSE(p.ok());
    // The position in the list travels as the key of the error and not in its message, so the two
    // are joined to compare them with the expected text, as in "1: unsupported ...".
    const auto* at = dynamic_cast<const cfgmap::FieldError*>(p.error().get());
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->Key() + ": " + p.error().Message(), error);
  }
  // Naming a propagator twice is accepted, and its header is still listed once.
  auto twice = TextMapPropagatorFromConfig({"b3", "b3"});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ((*twice)->Fields(), std::vector<std::string>{"b3"});
  // Clears the process-wide propagator, so that tests running later in this process do not inherit
  // it.
  telemetry::SetTextMapPropagator(nullptr);
}

TEST(Factory, BuildsFromItsOwnDefaults) {
  auto f = NewFactory();
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  ASSERT_NE(component::RecordOf<Config>(cfg), nullptr);
  // Separate records let one caller change its defaults without altering those of another.
  EXPECT_NE(f->CreateDefaultConfig(), cfg);  // a new record each time
  auto res = f->CreateResource(Context::Background(), {.build_info = kInfo}, cfg);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->resource->Attributes().Len(), 3);
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
