// What `validate` says of a configuration with a mistake in it, checked as a
// user meets it: a misspelt key at any depth of a section is refused where
// its component refuses one at its top and warned of where it ignores one;
// a value outside a fixed set is refused with the values accepted (and the
// one likely meant); a refusal names the key as the user wrote it; and what
// print-config prints reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {
namespace {

// Joins YAML fragments into whole configurations, runs the agent binary on them and judges the
// exit status and printed text by substring search. Three tests fill a table of Case rows and give
// each to Check, which runs `validate` once per row. The other three have a flow of their own: one
// compares `validate` with a real start on the same file, one also reads the log of an agent left
// running, and one feeds printed configurations back in. Fragments are joined by plain
// concatenation, so their indentation and order decide which section a line belongs to.
const std::string kOTLPIn = "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:0\n";
// Ends inside the otlp_http mapping, so a fragment appended next with four spaces of indentation
// becomes a further key of the exporter: kOTLPOut + "    encoding: protobuf\n" sets
// exporters::otlp_http::encoding. A fragment that starts at column 0, as Service's result does,
// closes the exporter and opens a new top-level section. Exporter keys must therefore come before
// Service(...).
const std::string kOTLPOut = "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n";

// The service section: one pipeline of `signal` from `receiver` (through
// `processors` when given) to otlp_http, the agent's own metrics off unless
// `telemetry` replaces that.
std::string Service(const std::string& signal, const std::string& receiver, const std::string& processors = "",
                    const std::string& telemetry = "  telemetry:\n    metrics:\n      level: none\n") {
  // `telemetry` must be whole lines indented by two spaces and ending in a newline, since it is
  // pasted straight under `service:`. A caller that passes its own text also loses the default
  // `level: none` and has to write it again if it wants the metrics off. Empty `processors` drops
  // the line altogether instead of writing an empty list. The result ends in a newline at the
  // depth of the pipelines' exporters, so "  extensions: [opamp]\n" can be appended as one more
  // key of `service`.
  return "service:\n" + telemetry + "  pipelines:\n    " + signal + ":\n      receivers: [" + receiver + "]\n" +
         (processors.empty() ? "" : "      processors: [" + processors + "]\n") + "      exporters: [otlp_http]\n";
}

// Rows are aggregate-initialized in this field order. `once` has a default and may be left out; a
// row that needs only `once` must still give an empty `{}` for `wanted`, as the row "TLS version,
// told once" does.
struct Case {
  // Used only to label failures, so that a failing row can be told from the others in its table.
  const char* name;
  // The complete text of the file, written as it stands; nothing is added to it later.
  std::string config;
  bool refused;                     // else valid, with a warning
  std::vector<std::string> wanted;  // each found in the output
  std::vector<std::string> once{};  // each found exactly once
};

// Uses EXPECT throughout, so a row that fails still reports its other mismatches and the loop that
// calls this goes on to the next row.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  // Each case gets a directory of its own, held until the end of the function, so the file is
  // still there while the command reads it.
  fstest::TempDir dir("config-refusals");
  const std::string path = WriteConfig(dir, "config.yaml", c.config);
  const CommandRun run = RunCommand("validate --config=file:" + path);
  if (c.refused) {
    EXPECT_EQ(run.status, 1) << run.output;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the output
    // has to open with the error, and a warning printed ahead of it would fail the row.
    EXPECT_EQ(run.output.rfind("Error: ", 0), 0u) << run.output;
  } else {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("The configuration is valid."), std::string::npos) << run.output;
  }
  // The parts are searched independently, so neither their order nor their being next to each
  // other is checked. A part ties itself to a line where that matters: a leading "\n" fixes the
  // start of the line, a trailing "\n" shows that nothing follows the text.
  for (const std::string& part : c.wanted) {
    EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n---\n" << run.output;
  }
  for (const std::string& part : c.once) {
    const size_t first = run.output.find(part);
    EXPECT_NE(first, std::string::npos) << part << "\n---\n" << run.output;
    // The second search starts one character after the first match, so even an overlapping repeat
    // is found. When the text is missing, `first` is npos and first + 1 wraps to 0; this search
    // then finds nothing either, and only the expectation above fails.
    EXPECT_EQ(run.output.find(part, first + 1), std::string::npos) << "twice: " << part << "\n---\n" << run.output;
  }
}

// A key misspelt inside a nested section follows the rule of its
// component's top: otlp_http and resource_detection refuse an unknown key,
// nginx (over the HTTP client settings it embeds) and the telemetry's
// exporter types warn of it.
TEST(ConfigRefusalsAgent, NestedTyposFollowTheirComponentsRule) {
  // Shared by the two rows that expect a warning. The telemetry row gets the same wording although
  // its section is no receiver, so a change to this text touches both.
  const std::string ignored = "Ignoring configuration keys the receiver does not take";
  // Refusals are matched by the line that gives the whole key path joined with `::` and the
  // suggested key; some rows also match the shorter sentence that names only the section, such as
  // 'tls' has invalid keys. Warnings carry the path inside a quoted "keys" field instead, and
  // there a list entry is written in brackets, `readers[0]`, while refusals elsewhere in these
  // tests write it as `::0`.
  const Case cases[] = {
      {"TLS of the HTTP client",
       kOTLPIn + kOTLPOut + "    tls:\n      min_verison: \"1.3\"\n" + Service("logs", "otlp"),
       true,
       {"'tls' has invalid keys: min_verison",
        "\n  exporters::otlp_http::tls::min_verison: unknown key; did you mean `min_version`?\n"}},
      {"section of the HTTP client",
       kOTLPIn + kOTLPOut + "    keepalive:\n      idle_conn_timout: 10s\n" + Service("logs", "otlp"),
       true,
       {"\n  exporters::otlp_http::keepalive::idle_conn_timout: unknown key; did you mean `idle_conn_timeout`?\n"}},
      {"retry",
       kOTLPIn + kOTLPOut + "    retry_on_failure:\n      enabeld: false\n" + Service("logs", "otlp"),
       true,
       {"'retry_on_failure' has invalid keys: enabeld",
        "\n  exporters::otlp_http::retry_on_failure::enabeld: unknown key; did you mean `enabled`?\n"}},
      {"queue",
       kOTLPIn + kOTLPOut + "    sending_queue:\n      queue_sise: 10\n" + Service("logs", "otlp"),
       true,
       {"\n  exporters::otlp_http::sending_queue::queue_sise: unknown key; did you mean `queue_size`?\n"}},
      {"detector",
       kOTLPIn +
           "processors:\n  resource_detection:\n    detectors: [system]\n    system:\n"
           "      hostname_sorces: [os]\n" +
           kOTLPOut + Service("logs", "otlp", "resource_detection"),
       true,
       {"'system' has invalid keys: hostname_sorces",
        "\n  processors::resource_detection::system::hostname_sorces: unknown key; did you mean "
        "`hostname_sources`?\n"}},
      {"TLS of a receiver that warns",
       "receivers:\n  nginx:\n    endpoint: http://127.0.0.1:1/status\n    tls:\n      insecure_skip_verfy: true\n" +
           kOTLPOut + Service("metrics", "nginx"),
       false,
       {ignored, "\"keys\": \"receivers::nginx::tls::insecure_skip_verfy (did you mean `insecure_skip_verify`?)\"}"}},
      {"telemetry reader",
       kOTLPIn + kOTLPOut +
           Service("logs", "otlp", "",
                   "  telemetry:\n    metrics:\n      readers:\n        - pull:\n            exporter:\n"
                   "              promethues:\n                host: 127.0.0.1\n                port: 18888\n"),
       false,
       {ignored,
        "\"keys\": \"service::telemetry::metrics::readers[0]::pull::exporter::promethues (did you mean "
        "`prometheus`?)\"}"}},
  };
  for (const Case& c : cases) Check(c);
}

// A value outside a fixed set is refused with the text it always had, then
// the values accepted, after the one likely meant when one is close.
TEST(ConfigRefusalsAgent, EnumRefusalsNameWhatIsAccepted) {
  // A suggestion is expected only for a near miss: `upsrt` gives `upsert` and `TLS1.2` gives
  // `1.2`, but `verbose` as a log level and `1.4` as a TLS version get the accepted list alone.
  // Where the set is long, as for detectors and component types, the row matches the text before
  // and after the list, or one member such as ", system, ", so that adding a detector or component
  // does not break it. Short sets are spelled out in full, and a new accepted value there has to
  // be added to the row.
  const Case cases[] = {
      {"error mode",
       kOTLPIn +
           "processors:\n  transform:\n    error_mode: ignor\n    log_statements:\n"
           "      - context: log\n        statements:\n          - set(attributes[\"a\"], \"b\")\n" +
           kOTLPOut + Service("logs", "otlp", "transform"),
       true,
       {"unknown error mode ignor (did you mean `ignore`? accepted: ignore, silent, propagate)\n"}},
      {"attributes action",
       kOTLPIn +
           "processors:\n  attributes:\n    actions:\n      - key: a\n        value: b\n"
           "        action: upsrt\n" +
           kOTLPOut + Service("logs", "otlp", "attributes"),
       true,
       {"unsupported action \"upsrt\" (did you mean `upsert`? accepted: insert, update, upsert, delete, hash, "
        "extract, convert)\n"}},
      {"resource action",
       kOTLPIn +
           "processors:\n  resource:\n    attributes:\n      - key: a\n        value: b\n"
           "        action: upsrt\n" +
           kOTLPOut + Service("logs", "otlp", "resource"),
       true,
       {"unsupported action \"upsrt\" (did you mean `upsert`? accepted: insert, update, upsert, delete, hash, "
        "extract, convert)\n"}},
      {"detector",
       kOTLPIn + "processors:\n  resource_detection:\n    detectors: [sytem]\n" + kOTLPOut +
           Service("logs", "otlp", "resource_detection"),
       true,
       {"invalid detector key: sytem (did you mean `system`? accepted: ", ", system, "}},
      {"encoding of otlp_http",
       kOTLPIn + kOTLPOut + "    encoding: protobuf\n" + Service("logs", "otlp"),
       true,
       {"invalid encoding type: protobuf (did you mean `proto`? accepted: proto, json)\n"}},
      {"log level",
       kOTLPIn + kOTLPOut +
           Service("logs", "otlp", "",
                   "  telemetry:\n    metrics:\n      level: none\n    logs:\n      level: verbose\n"),
       true,
       {"unrecognized level: \"verbose\" (accepted: debug, info, warn, error, dpanic, panic, fatal)\n"}},
      {"component type",
       "receivers:\n  otlpp:\n    protocols:\n      http: {}\n" + kOTLPOut + Service("logs", "otlpp"),
       true,
       {"unknown type: \"otlpp\" for id: \"otlpp\" (valid values: [", "]); did you mean `otlp`?\n"}},
      {"component type close to a deprecated alias: the type itself",
       "receivers:\n  filelogs:\n    include: [/nonexistent/*.log]\n" + kOTLPOut + Service("logs", "filelogs"),
       true,
       {"]); did you mean `file_log`?\n",
        "\n  receivers::filelogs: unknown component type; did you mean `file_log`?\n"}},
      {"component of a pipeline that is not configured",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n" + kOTLPOut + Service("logs", "filelogs"),
       true,
       {"references receiver \"filelogs\" which is not configured\n"
        "  service::pipelines::logs::receivers: did you mean `file_log`?\n"}},
      {"queue sizer",
       kOTLPIn + kOTLPOut + "    sending_queue:\n      sizer: item\n" + Service("logs", "otlp"),
       true,
       {"invalid sizer: \"item\" (did you mean `items`? accepted: items, bytes, requests)\n"}},
      {"TLS version, told once",
       kOTLPIn + kOTLPOut + "    tls:\n      min_version: \"1.4\"\n" + Service("logs", "otlp"),
       true,
       {},
       {"exporters::otlp_http::tls: invalid TLS min_version: unsupported TLS version: \"1.4\" (accepted: 1.0, 1.1, "
        "1.2, 1.3)\n"}},
      {"TLS version written with the protocol's name",
       kOTLPIn + kOTLPOut + "    tls:\n      min_version: TLS1.2\n" + Service("logs", "otlp"),
       true,
       {"unsupported TLS version: \"TLS1.2\" (did you mean `1.2`? accepted: 1.0, 1.1, 1.2, 1.3)\n"}},
      {"metrics level",
       kOTLPIn + kOTLPOut + Service("logs", "otlp", "", "  telemetry:\n    metrics:\n      level: detaild\n"),
       true,
       {"unknown metrics level \"detaild\" (did you mean `detailed`? accepted: none, basic, normal, detailed)\n"}},
  };
  for (const Case& c : cases) Check(c);
}

// A refusal names the key as the user wrote it: no level for a record the
// section embeds, the scraper's own keys below `scrapers::<name>`, a
// metric's dotted name as one key; a key inside a record that decodes
// itself once, by its whole path, and in full on the line after the error;
// a fault of a list entry by the entry's place.
TEST(ConfigRefusalsAgent, RefusalsNameTheUsersPath) {
  // Stops right below `metrics:`, which stands at eight spaces, so a row goes on with a metric's
  // name at ten and that metric's keys at twelve.
  const std::string metrics = "receivers:\n  host_metrics:\n    scrapers:\n      cpu:\n        metrics:\n";
  // Several rows match the same fault in two spellings: the dotted key inside the error,
  // 'sending_queue.sizer', and the full `::` path on the indented line after it. Their texts stop
  // at the opening parenthesis, leaving the accepted values to the test of fixed sets above. List
  // places count from zero, so the only attributes action is `actions::0`. A metric's name keeps
  // its dots within one step of the path: `metrics::system.cpu.tme`, not four steps.
  const Case cases[] = {
      {"encoding of file_log",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    encoding: utf-9\n" + kOTLPOut +
           Service("logs", "file_log"),
       true,
       {": receivers::file_log::encoding: unsupported encoding 'utf-9'"}},
      {"queue sizer",
       kOTLPIn + kOTLPOut + "    sending_queue:\n      sizer: item\n" + Service("logs", "otlp"),
       true,
       {"error reading configuration for \"otlp_http\": 'sending_queue.sizer' invalid sizer: \"item\" (",
        "\n  exporters::otlp_http::sending_queue::sizer: invalid sizer: \"item\" ("}},
      {"error mode",
       kOTLPIn +
           "processors:\n  transform:\n    error_mode: ignor\n    log_statements:\n"
           "      - context: log\n        statements:\n          - set(attributes[\"a\"], \"b\")\n" +
           kOTLPOut + Service("logs", "otlp", "transform"),
       true,
       {"error reading configuration for \"transform\": 'error_mode' unknown error mode ignor (",
        "\n  processors::transform::error_mode: unknown error mode ignor ("}},
      {"log level",
       kOTLPIn + kOTLPOut +
           Service("logs", "otlp", "",
                   "  telemetry:\n    metrics:\n      level: none\n    logs:\n      level: verbose\n"),
       true,
       {": 'service.telemetry.logs.level' unrecognized level: \"verbose\" (",
        "\n  service::telemetry::logs::level: unrecognized level: \"verbose\" ("}},
      {"attributes action",
       kOTLPIn +
           "processors:\n  attributes:\n    actions:\n      - key: a\n        value: b\n"
           "        action: upsrt\n" +
           kOTLPOut + Service("logs", "otlp", "attributes"),
       true,
       {": processors::attributes::actions::0: error with key \"a\" (0-th action): error creating AttrProc due to "
        "unsupported action \"upsrt\" ("}},
      {"metric of a host_metrics scraper",
       metrics + "          system.cpu.tme:\n            enabled: true\n" + kOTLPOut +
           Service("metrics", "host_metrics"),
       true,
       {"\n  receivers::host_metrics::scrapers::cpu::metrics::system.cpu.tme: unknown key; did you mean "
        "`system.cpu.time`?\n"}},
      {"key of a host_metrics metric",
       metrics + "          system.cpu.time:\n            enabld: true\n" + kOTLPOut +
           Service("metrics", "host_metrics"),
       true,
       {"\n  receivers::host_metrics::scrapers::cpu::metrics::system.cpu.time::enabld: unknown key; did you mean "
        "`enabled`?\n"}},
      {"key of a redis metric",
       "receivers:\n  redis:\n    endpoint: 127.0.0.1:1\n    metrics:\n      redis.clients.connected:\n"
       "        enabld: true\n" +
           kOTLPOut + Service("metrics", "redis"),
       true,
       {"\n  receivers::redis::metrics::redis.clients.connected::enabld: unknown key; did you mean `enabled`?\n"}},
      {"a list for a number of a scrape config",
       "receivers:\n  prometheus:\n    config:\n      scrape_configs:\n        - job_name: a\n"
       "          sample_limit: [1]\n          static_configs:\n            - targets: [127.0.0.1:1]\n" +
           kOTLPOut + Service("metrics", "prometheus"),
       true,
       {"\n  receivers::prometheus::config: prometheus receiver: failed to unmarshal yaml to prometheus config "
        "object: scrape_configs: sample_limit: cannot unmarshal !!seq into uint\n"}},
  };
  for (const Case& c : cases) Check(c);
}

// The program run to its end, started on the configuration at `path` (a
// start that is not refused is stopped after 20 s: status -1 or 124).
CommandRun StartOn(const std::string& path) {
  // Sends SIGKILL after 20 s, so an agent that accepts the configuration and keeps running cannot
  // hang the test. A run ended that way does not give the status 1 that the caller expects, so it
  // counts as a failure. `2>&1` puts the error stream into the same output as the rest, where the
  // message is searched for.
  const std::string cmd = "timeout -s KILL 20 " + std::string(AGENT_BIN) + " --config=file:" + path + " 2>&1";
  return RunShell(cmd);
}

// Every refusal the start makes from the configuration alone is made by
// `validate` too, with the same message: the file, the key path, the value
// and what is accepted. A case here is a refusal met where the start builds
// the service (its own telemetry, the extensions); the check of each runs in
// the validation both commands go through.
TEST(ConfigRefusalsAgent, StartRefusalsAreValidateRefusals) {
  const std::string logs_pipeline = kOTLPIn + kOTLPOut;
  // `section` goes below `telemetry:` and so has to start at four spaces. It replaces the default
  // of Service, which is why rows about logs or traces put metrics_off in front.
  auto telemetry = [&](const std::string& section) {
    return logs_pipeline + Service("logs", "otlp", "", "  telemetry:\n" + section);
  };
  // Left out by the rows that write a `metrics:` section themselves, since the key would otherwise
  // stand twice in the same mapping.
  const std::string metrics_off = "    metrics:\n      level: none\n";
  // Ends inside the `otlp` mapping at sixteen spaces, so a row can append `protocol:` or
  // `compression:` at that depth. Despite its name it also serves the log processors and the
  // periodic metric reader, whose `exporter:` key sits at the same indentation.
  const std::string otlp_span =
      "            exporter:\n              otlp:\n                endpoint: http://127.0.0.1:1\n";
  // Has no flag for the outcome, unlike Case, because each row must be refused by both commands.
  struct StartCase {
    const char* name;
    std::string config;
    // One text searched for in both outputs. Most begin with ": " so that the key path must follow
    // a colon directly, and the closing "\n" shows that the message ends there.
    std::string wanted;
  };
  // Each row leaves one thing wrong for the start to meet. `jaeger` is the second of two
  // propagators and is reported as `propagators::1`. The row without a host gives port 0, which
  // lies in the accepted range 0 to 65535, so only the host is at fault; the row with port -1
  // gives a host for the same reason. Boundaries [5, 1] are numbers but descend. In the last row
  // health_check is configured yet not listed under `service::extensions`, so the dependency of
  // opamp cannot be met.
  const StartCase cases[] = {
      {"log encoding", telemetry(metrics_off + "    logs:\n      encoding: jsn\n"),
       ": service::telemetry::logs::encoding: no encoder registered for name \"jsn\" (did you mean `json`? accepted: "
       "console, json)\n"},
      {"log record exporter",
       telemetry(metrics_off + "    logs:\n      processors:\n        - simple:\n"
                               "            exporter:\n              console: {}\n"),
       ": service::telemetry::logs::processors::0::simple::exporter: log record exporters other than otlp are not "
       "supported (accepted: otlp)\n"},
      {"protocol of a log record exporter",
       telemetry(metrics_off + "    logs:\n      processors:\n        - batch:\n" + otlp_span +
                 "                protocol: http/protobof\n"),
       ": service::telemetry::logs::processors::0::batch::exporter::otlp::protocol: unsupported protocol "
       "\"http/protobof\" (did you mean `http/protobuf`? accepted: http/protobuf, http/json, grpc)\n"},
      {"compression of a span exporter",
       telemetry(metrics_off + "    traces:\n      processors:\n        - batch:\n" + otlp_span +
                 "                compression: zstd\n"),
       ": service::telemetry::traces::processors::0::batch::exporter::otlp::compression: unsupported compression "
       "\"zstd\" (accepted: gzip, none)\n"},
      {"span exporter",
       telemetry(metrics_off + "    traces:\n      processors:\n        - simple:\n"
                               "            exporter:\n              console: {}\n"),
       ": service::telemetry::traces::processors::0::simple::exporter: span exporters other than otlp are not "
       "supported (accepted: otlp)\n"},
      {"trace propagator",
       telemetry(metrics_off +
                 "    traces:\n      propagators: [tracecontext, jaeger]\n      processors:\n"
                 "        - simple:\n" +
                 otlp_span),
       ": service::telemetry::traces::propagators::1: unsupported trace propagator \"jaeger\" (accepted: "
       "tracecontext, b3)\n"},
      {"sampler",
       telemetry(metrics_off +
                 "    traces:\n      sampler:\n        always_of: {}\n      processors:\n"
                 "        - simple:\n" +
                 otlp_span),
       ": service::telemetry::traces::sampler: unsupported sampler type (accepted: parent_based, always_off, "
       "always_on, trace_id_ratio_based)\n"},
      {"sampler ratio",
       telemetry(metrics_off +
                 "    traces:\n      sampler:\n        trace_id_ratio_based:\n          ratio: half\n"
                 "      processors:\n        - simple:\n" +
                 otlp_span),
       ": service::telemetry::traces::sampler: trace_id_ratio_based: ratio must be a number\n"},
      {"periodic metric exporter",
       telemetry(
           "    metrics:\n      readers:\n        - periodic:\n            exporter:\n              console: {}\n"),
       ": service::telemetry::metrics::readers::0::periodic::exporter: periodic metric readers need an otlp exporter "
       "(accepted: otlp)\n"},
      {"protocol of a periodic metric exporter",
       telemetry("    metrics:\n      readers:\n        - periodic:\n" + otlp_span +
                 "                protocol: grcp\n"),
       ": service::telemetry::metrics::readers::0::periodic::exporter::otlp::protocol: unsupported protocol \"grcp\" "
       "(did you mean `grpc`? accepted: http/protobuf, http/json, grpc)\n"},
      {"Prometheus port",
       telemetry("    metrics:\n      readers:\n        - pull:\n            exporter:\n"
                 "              prometheus:\n                host: 127.0.0.1\n"),
       ": service::telemetry::metrics::readers::0::pull::exporter::prometheus::port: port must be specified\n"},
      {"Prometheus port out of range",
       telemetry("    metrics:\n      readers:\n        - pull:\n            exporter:\n"
                 "              prometheus:\n                host: 127.0.0.1\n                port: -1\n"),
       ": service::telemetry::metrics::readers::0::pull::exporter::prometheus::port: invalid port -1 (accepted: 0 to "
       "65535)\n"},
      {"Prometheus host",
       telemetry("    metrics:\n      readers:\n        - pull:\n            exporter:\n"
                 "              prometheus:\n                port: 0\n"),
       ": service::telemetry::metrics::readers::0::pull::exporter::prometheus::host: host must be specified\n"},
      {"histogram boundaries",
       telemetry("    metrics:\n      level: detailed\n      readers:\n        - pull:\n            exporter:\n"
                 "              prometheus:\n                host: 127.0.0.1\n                port: 0\n      views:\n  "
                 "      - selector:\n"
                 "            instrument_name: x\n          stream:\n            aggregation:\n"
                 "              explicit_bucket_histogram:\n                boundaries: [5, 1]\n"),
       ": service::telemetry::metrics::views::0::stream::aggregation: explicit_bucket_histogram boundaries must be "
       "finite numbers in ascending order\n"},
      {"OpAMP server scheme",
       "extensions:\n  opamp:\n    server:\n      ws:\n        endpoint: ftp://127.0.0.1:1/v1/opamp\n" + logs_pipeline +
           Service("logs", "otlp") + "  extensions: [opamp]\n",
       ": extensions::opamp::server::ws::endpoint: unsupported OpAMP server URL scheme \"ftp\" (accepted: ws, wss, "
       "http, https)\n"},
      {"extension depended on, not run",
       "extensions:\n  health_check:\n    endpoint: 127.0.0.1:0\n  opamp:\n    server:\n      ws:\n"
       "        endpoint: ws://127.0.0.1:1/v1/opamp\n        auth: health_check\n" +
           logs_pipeline + Service("logs", "otlp") + "  extensions: [opamp]\n",
       "failed to build extensions: unable to find extension health_check on which extension opamp depends\n"
       "  service::extensions: lists no `health_check`, which opamp depends on\n"},
  };
  // One directory serves the whole table and config.yaml is written anew for each row, so both
  // commands of a row have to finish before the next round begins.
  fstest::TempDir dir("start-refusals");
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(dir, "config.yaml", c.config);
    // Reads the very file that the start below is given, so a difference between the two results
    // comes from the commands and not from their input.
    const CommandRun validate = RunCommand("validate --config=file:" + path);
    EXPECT_EQ(validate.status, 1) << validate.output;
    EXPECT_NE(validate.output.find(c.wanted), std::string::npos) << c.wanted << "\n---\n" << validate.output;
    const CommandRun start = StartOn(path);
    // Status 1 shows that the agent ended by itself with a refusal; without this check, a message
    // that was merely logged by an agent that went on running would pass.
    EXPECT_EQ(start.status, 1) << start.output;
    // Only the wanted text is compared, not the two outputs as a whole, so the start may print
    // other lines around it.
    EXPECT_NE(start.output.find(c.wanted), std::string::npos) << c.wanted << "\n---\n" << start.output;
  }
}

// A retry without end (max_elapsed_time 0) is bounded by the default 5
// minutes where the exporter has no sending queue: `validate` and the start
// say so, naming the key; with a queue it is taken as written, unwarned.
TEST(ConfigRefusalsAgent, UnboundedRetryWithoutQueueIsWarned) {
  // The wording is kept apart from the key so that it can be counted by itself, and its absence
  // checked, whatever fields surround it.
  const std::string warning =
      "max_elapsed_time 0 is taken as 5m0s: without a sending queue the caller waits out the retries";
  // Includes the quotes and the field name, so the whole path has to match and not just a part of
  // a longer one.
  const std::string key = "\"key\": \"exporters::otlp_http::retry_on_failure::max_elapsed_time\"";
  const std::string retry = "    retry_on_failure:\n      max_elapsed_time: 0\n";
  fstest::TempDir dir("unbounded-retry");
  // Turns the queue off explicitly. The file with a queue has no `sending_queue` section at all,
  // so the second half of the comparison rests on the queue being on by default.
  const std::string without_queue = WriteConfig(
      dir, "without.yaml",
      kOTLPIn + kOTLPOut + retry + "    sending_queue:\n      enabled: false\n" + Service("logs", "otlp"));
  const std::string with_queue = WriteConfig(dir, "with.yaml", kOTLPIn + kOTLPOut + retry + Service("logs", "otlp"));

  const CommandRun warned = RunCommand("validate --config=file:" + without_queue);
  EXPECT_EQ(warned.status, 0) << warned.output;
  // Counts instead of searching, because a warning given twice would be wrong as well. A status of
  // 0 together with the warning shows that the setting is accepted and not refused.
  EXPECT_EQ(Occurrences(warned.output, warning), 1u) << warned.output;
  EXPECT_NE(warned.output.find(key), std::string::npos) << warned.output;
  const CommandRun quiet = RunCommand("validate --config=file:" + with_queue);
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(quiet.output.find(warning), std::string::npos) << quiet.output;

  // Declared after `dir`, so it is destroyed before it and the directory that holds its log
  // outlives the agent.
  Background agent({AGENT_BIN, "--config=file:" + without_queue}, "QUARNEL_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Also stops waiting when the process has ended, so an agent that dies during start-up does not
  // use up the whole waiting time; its exit status is then judged by Wait below.
  ASSERT_TRUE(Eventually([&] {
    return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
  })) << agent.Log();
  // SIGTERM asks for an orderly stop, unlike the SIGKILL of StartOn, and the agent is expected to
  // answer it with status 0.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  // Read only after Wait has returned, so the count covers the whole run, shutdown included, and
  // no line can still be on its way.
  const std::string log = agent.Log();
  EXPECT_EQ(Occurrences(log, warning), 1u) << log;
  EXPECT_NE(log.find(key), std::string::npos) << log;
}

// What print-config prints, in the clear and redacted, passes `validate`
// again when the configuration holds no secret: the section not in use is
// read as left out, and an empty secret is printed empty.
TEST(ConfigRefusalsAgent, PrintedConfigurationsReadBack) {
  fstest::TempDir dir("config-refusals");
  // The two syslog rows differ only in the transport they set, so each leaves the other one
  // unused, which is the section that has to survive being printed and read back. The TLS row sets
  // a version but no key material, which covers secrets that are empty.
  const std::pair<const char*, std::string> configs[] = {
      {"syslog over UDP",
       "receivers:\n  syslog:\n    protocol: rfc5424\n    udp:\n      listen_address: 127.0.0.1:0\n" + kOTLPOut +
           Service("logs", "syslog")},
      {"syslog over TCP",
       "receivers:\n  syslog:\n    protocol: rfc5424\n    tcp:\n      listen_address: 127.0.0.1:0\n" + kOTLPOut +
           Service("logs", "syslog")},
      {"TLS without a secret", kOTLPIn + "exporters:\n  otlp_http:\n    endpoint: https://localhost:14318\n" +
                                   "    tls:\n      min_version: \"1.3\"\n" + Service("logs", "otlp")},
  };
  for (const auto& [name, config] : configs) {
    // The trailing space separates the flag from `--config`, which is appended directly. The empty
    // entry passes no flag and so tests the mode the command takes by default, the redacted one.
    for (const std::string mode : {"--mode=unredacted ", ""}) {
      SCOPED_TRACE(std::string(name) + (mode.empty() ? " (redacted)" : " (in the clear)"));
      const CommandRun printed = RunCommand("print-config " + mode +
                                            "--config=file:" + WriteConfig(dir, "config.yaml", config));
      // Ends the whole test and not just this round, since output from a failed command is no
      // configuration to read back.
      ASSERT_EQ(printed.status, 0) << printed.output;
      // Expected of both modes: as no configuration here holds a secret, the marker would mean
      // that an empty one was printed as though it had a value.
      EXPECT_EQ(printed.output.find("[REDACTED]"), std::string::npos) << printed.output;
      // The captured output goes into the file unchanged, so print-config must print nothing but a
      // readable configuration. It gets a file name of its own, which leaves the source beside it
      // for comparison.
      const CommandRun v = RunCommand("validate --config=file:" + WriteConfig(dir, "printed.yaml", printed.output));
      EXPECT_EQ(v.status, 0) << v.output << "\n---\n" << printed.output;
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
