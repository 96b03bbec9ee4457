// What the program says about a configuration that is wrong, or right but
// not doing what its author may think: each error keeps its own line and is
// followed by a line naming the full key, the value and what is accepted;
// the keys a receiver ignores, an include pattern that matches no file and
// where the agent's own metrics are served are logged at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {
namespace {

// An exporter and one pipeline of `signal` from `receiver` (through
// `processors` when given), the agent's own metrics off.
std::string PipelineOf(const std::string& signal, const std::string& receiver, const std::string& processors = "") {
  // Yields the top-level sections `exporters` and `service`, so a configuration that appends this
  // text must not hold either itself; the cases that put their mistake in the exporter write both
  // sections out instead. The text ends inside `service`, at the indentation of the pipeline's
  // keys, so a caller can go on with a line indented by two spaces to add a key to `service`, as
  // the health_check case does with `extensions`.
  return "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
         "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    " +
         signal + ":\n      receivers: [" + receiver + "]\n" +
         (processors.empty() ? "" : "      processors: [" + processors + "]\n") + "      exporters: [otlp_http]\n";
}

// Counts occurrences that do not overlap: the search resumes after the whole match, so "aa" is
// found twice in "aaaa". `part` must not be empty, since an empty one matches where the search
// stands and the position would never advance.
size_t TimesIn(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs the validate command once per case, in a process of its own, and looks for the expected
// lines in its output. Every case has to end with status 1, so each configuration here must hold a
// mistake that is an error; one that only brings a warning belongs in the next test.
TEST(ErrorsAgent, ValidateNamesTheKeyTheValueAndWhatIsAccepted) {
  fstest::TempDir dir("errors-agent");
  // Worked out before the cases because the YAML syntax case quotes the path in the text it
  // expects. The loop drops what WriteConfig returns and validates this path, so the name here and
  // the one given to WriteConfig must stay the same.
  const std::string path = dir / "config.yaml";
  struct Case {
    const char* name;
    // The whole file, not a fragment. A case about a receiver usually gives its own sections first
    // and lets PipelineOf close the document.
    std::string config;
    // Each a whole line of the output, its start before "..." or its end after "...".
    std::vector<std::string> lines;
  } cases[] = {
      {"misspelt key of a record",
       "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoit: localhost:4318\n" +
           PipelineOf("traces", "otlp"),
       {"  receivers::otlp::protocols::http::endpoit: unknown key; did you mean `endpoint`?"}},
      {"key close to none",
       "receivers:\n  otlp:\n    protocols:\n      http:\n        zzzz: 1\n" + PipelineOf("traces", "otlp"),
       {"  receivers::otlp::protocols::http::zzzz: unknown key; accepted keys: auth, compression_algorithms, cors, "
        "dialer, endpoint, ..."}},
      {"duration that is none",
       "receivers:\n  host_metrics:\n    collection_interval: fast\n    scrapers:\n      cpu: {}\n" +
           PipelineOf("metrics", "host_metrics"),
       {"  receivers::host_metrics::collection_interval: value \"fast\" is not a duration; accepted: a number and a "
        "unit (ns, us, ms, s, m, h), several in a row allowed, e.g. \"10s\", \"1m30s\", \"250ms\""}},
      {"misspelt scraper",
       "receivers:\n  host_metrics:\n    scrapers:\n      cpuu: {}\n" + PipelineOf("metrics", "host_metrics"),
       {"  receivers::host_metrics::scrapers::cpuu: no such scraper; did you mean `cpu`?"}},
      {"misspelt key of a scrape job",
       "receivers:\n  prometheus:\n    config:\n      scrape_configs:\n        - job_name: a\n"
       "          scrape_intervl: 10s\n" +
           PipelineOf("metrics", "prometheus"),
       {"  receivers::prometheus::config::scrape_configs[0]::scrape_intervl: unknown key; did you mean "
        "`scrape_interval`?"}},
      {"misspelt context",
       "receivers:\n  otlp:\n    protocols:\n      http: {}\nprocessors:\n  transform:\n    log_statements:\n"
       "      - context: logg\n        statements:\n          - set(attributes[\"a\"], \"b\")\n" +
           PipelineOf("logs", "otlp", "transform"),
       {"  processors::transform::log_statements[0]::context: value \"logg\" is no context; did you mean `log`? "
        "accepted contexts: resource, scope, metric, datapoint, exemplar, log, span, spanevent, profile"}},
      {"statement missing its closing parenthesis",
       "receivers:\n  otlp:\n    protocols:\n      http: {}\nprocessors:\n  transform:\n    log_statements:\n"
       "      - context: log\n        statements:\n          - set(attributes[\"a\"], \"b\")\n"
       "          - set(attributes[\"c\"], \"d\")\n          - set(attributes[\"x\"], \"y\"\n" +
           PipelineOf("logs", "otlp", "transform"),
       {"  processors::transform::log_statements[0]::statements[2]: 1:25: statement has invalid syntax: (expected "
        "\")\")",
        "      set(attributes[\"x\"], \"y\"", "      " + std::string(24, ' ') + "^"}},
      {"regular expression of an operator",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    operators:\n      - type: regex_parser\n"
       "        regex: \"^(?P<a>[0-9+$\"\n" +
           PipelineOf("logs", "file_log"),
       {"  receivers::file_log::operators[0]: the operator of type \"regex_parser\" (id \"regex_parser\") cannot be "
        "built"}},
      {"operator without its required field",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    operators:\n      - type: noop\n"
       "      - type: regex_parser\n" +
           PipelineOf("logs", "file_log"),
       {"  receivers::file_log::operators[1]: the operator of type \"regex_parser\" (id \"regex_parser\") cannot be "
        "built"}},
      {"value outside an enumeration (compression)",
       "receivers:\n  otlp:\n    protocols:\n      http: {}\nexporters:\n  otlp_http:\n    endpoint: "
       "http://localhost:14318\n    compression: brotli\nservice:\n  pipelines:\n    logs:\n      receivers: [otlp]\n"
       "      exporters: [otlp_http]\n",
       {"...unsupported compression type \"brotli\" (accepted: gzip, zlib, deflate, snappy, x-snappy-framed, "
        "zstd, lz4, none, or empty)"}},
      {"value outside an enumeration (start_at)",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    start_at: begining\n" +
           PipelineOf("logs", "file_log"),
       {"...invalid start_at location 'begining' (did you mean `beginning`? accepted: beginning, end)"}},
      {"exporter endpoint without a scheme",
       "receivers:\n  otlp:\n    protocols:\n      http: {}\nexporters:\n  otlp_http:\n    endpoint: "
       "collector.example:4318\nservice:\n  pipelines:\n    logs:\n      receivers: [otlp]\n"
       "      exporters: [otlp_http]\n",
       {"...endpoint \"collector.example:4318\" has no scheme: add http:// or https:// "
        "(\"http://collector.example:4318\")"}},
      {"value of the wrong type",
       "receivers:\n  otlp:\n    protocols:\n      http: {}\nexporters:\n  otlp_http:\n    endpoint: "
       "http://localhost:14318\n    sending_queue:\n      queue_size: abc\nservice:\n  pipelines:\n    logs:\n"
       "      receivers: [otlp]\n      exporters: [otlp_http]\n",
       {"...'sending_queue.queue_size' expected type 'int', got unconvertible type 'string'",
        "  exporters::otlp_http::sending_queue::queue_size: value \"abc\" is of type string; accepted: int"}},
      {"section given where a list is taken",
       "receivers:\n  file_log:\n    include:\n      a: b\n" + PipelineOf("logs", "file_log"),
       {"...'include' source data must be an array or slice, got map",
        "  receivers::file_log::include: the value is of type section; accepted: list of string"}},
      {"misspelt key at the top of a receiver",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    includ: [/x]\n" +
           PipelineOf("logs", "file_log"),
       {"...'receivers' error reading configuration for \"file_log\": has invalid keys: includ",
        "  receivers::file_log::includ: unknown key; did you mean `include`?"}},
      {"YAML syntax error",
       "receivers:\n  file_log:\n    include: [/x\n  foo: : bar\n",
       {"Error: failed to get config: cannot resolve the configuration: file:" + path +
            ":4:6: retrieved value (type=string) cannot be used as a Conf: ...",
        "  line 4, column 6:", "        foo: : bar", "           ^"}},
  };
  // The cases share one file, rewritten for each. The checks in the loop are EXPECTs, so a case
  // that fails does not hide the results of those after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(dir, "config.yaml", c.config);
    const CommandRun run = RunCommand("validate --config=file:" + path);
    EXPECT_EQ(run.status, 1) << run.output;
    // The error's own text comes first, on the line of "Error:".
    EXPECT_EQ(run.output.rfind("Error: ", 0), 0u) << run.output;
    // A case may list several lines; each is looked for on its own, so neither their order nor
    // their being adjacent is checked.
    for (const std::string& line : c.lines) {
      // Newlines anchor the match. "...abc" becomes "abc\n", open at the front; "abc..." becomes
      // "\nabc", open at the end; plain "abc" becomes "\nabc\n", a line of its own. The whole-line
      // form is what pins the caret: the unclosed statement is 24 characters long, the error is at
      // 1:25, and so the expected line has 24 spaces after the indent before "^". The front is
      // tested first, so a line with dots at both ends would lose only the leading ones.
      const std::string want = line.starts_with("...") ? line.substr(3) + "\n"
                               : line.ends_with("...") ? "\n" + line.substr(0, line.size() - 3)
                                                       : "\n" + line + "\n";
      // The newline put before the output lets its very first line match too. The YAML syntax case
      // needs that: its first expected line is the "Error: " line, which has no newline before it.
      EXPECT_NE(("\n" + run.output).find(want), std::string::npos) << line << "\n---\n" << run.output;
    }
  }
}

// What a configuration says that is read but may not be what was meant:
// validate prints the warnings that a start logs, and the configuration
// stays valid.
TEST(ErrorsAgent, ValidateAndStartWarnOfKeysReadOtherwiseThanMeant) {
  // The message shared by the cases about ignored keys. They pair it with the `keys` field,
  // because the message alone would not show which key was reported or what was suggested.
  const std::string ignored = "Ignoring configuration keys the receiver does not take";
  // A closed port: the receivers start, their scrapes fail.
  const std::string closed = "127.0.0.1:1";
  // The same parts are looked for in the output of validate and in the log of a started agent, so
  // both must word a warning alike. A part that ends in `"}` also requires its field to be the
  // last of the record.
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> parts;  // each found in the output
  } cases[] = {
      {"misspelt key of an operator",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    operators:\n      - type: json_parser\n"
       "        parse_form: body\n" +
           PipelineOf("logs", "file_log"),
       {ignored, "\"keys\": \"receivers::file_log::operators[0]::parse_form (did you mean `parse_from`?)\"}"}},
      {"duration given as a bare number",
       "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    poll_interval: 5000000\n" +
           PipelineOf("logs", "file_log"),
       {"A duration written as a bare number is read in nanoseconds; write its unit (e.g. \"10s\")",
        "\"key\": \"receivers::file_log::poll_interval\", \"value\": \"5000000\", \"read_as\": \"5ms\"}"}},
      {"misspelt key of host metrics, told when the receiver is built",
       "receivers:\n  host_metrics:\n    colection_interval: 10s\n    scrapers:\n      load: {}\n" +
           PipelineOf("metrics", "host_metrics"),
       {ignored, "\"keys\": \"colection_interval (did you mean `collection_interval`?)\""}},
      {"misspelt key of apache",
       "receivers:\n  apache:\n    endpoint: http://" + closed + "/server-status?auto\n    colection_interval: 1h\n" +
           PipelineOf("metrics", "apache"),
       {ignored, "\"keys\": \"receivers::apache::colection_interval (did you mean `collection_interval`?)\"}"}},
      {"misspelt key of nginx",
       "receivers:\n  nginx:\n    endpoint: http://" + closed + "/status\n    colection_interval: 1h\n" +
           PipelineOf("metrics", "nginx"),
       {ignored, "\"keys\": \"receivers::nginx::colection_interval (did you mean `collection_interval`?)\"}"}},
      {"misspelt key of elasticsearch",
       "receivers:\n  elasticsearch:\n    endpoint: http://" + closed + "\n    colection_interval: 1h\n" +
           PipelineOf("metrics", "elasticsearch"),
       {ignored, "\"keys\": \"receivers::elasticsearch::colection_interval (did you mean `collection_interval`?)\"}"}},
      {"misspelt key of rabbitmq",
       "receivers:\n  rabbitmq:\n    endpoint: http://" + closed +
           "\n    username: u\n    password: p\n    colection_interval: 1h\n" + PipelineOf("metrics", "rabbitmq"),
       {ignored, "\"keys\": \"colection_interval (did you mean `collection_interval`?)\""}},
      {"exporter failure check of health_check, which has no effect",
       "extensions:\n  health_check:\n    endpoint: 127.0.0.1:0\n    check_collector_pipeline:\n      enabled: true\n"
       "receivers:\n  nginx:\n    endpoint: http://" +
           closed + "/status\n" + PipelineOf("metrics", "nginx") + "  extensions: [health_check]\n",
       {"check_collector_pipeline is enabled but has no effect: exporter failures do not change the health answer",
        "\"key\": \"extensions::health_check::check_collector_pipeline::enabled\"}"}},
      {"apache's names that will change",
       "receivers:\n  apache:\n    endpoint: http://" + closed + "/server-status?auto\n" +
           PipelineOf("metrics", "apache"),
       {"The apache receiver's metric and attribute names will change in a future release to be more consistent.",
        "docs/components/apache.md#migrating-to-the-new-names\"}"}},
  };
  // Each case runs twice on the same file: validated first, then started.
  fstest::TempDir dir("errors-agent");
  // Numbers the log files, agent0.log, agent1.log and so on, so that a warning found in a log
  // comes from this case's agent and not from an earlier one with the same message.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(dir, "config.yaml", c.config);
    const CommandRun run = RunCommand("validate --config=file:" + path);
    // The opposite of the test above: a warning must not change the status, and the verdict must
    // still be printed next to it.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("The configuration is valid."), std::string::npos) << run.output;
    for (const std::string& part : c.parts) {
      EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n" << run.output;
    }

    // Declared inside the loop and waited for at its end, so the agent has exited before the next
    // case overwrites the configuration file.
    Background agent({AGENT_BIN, "--config=file:" + path}, "", dir / ("agent" + std::to_string(n++) + ".log"));
    // An ASSERT, since the waiting and the signal below mean nothing without a started process; it
    // ends the whole test, not just this case.
    ASSERT_TRUE(agent.Started());
    // Each try takes one copy of the log and wants all parts and the ready message in it, in any
    // order. Asking for the ready message as well shows that the agent goes on to a full start
    // despite the warnings.
    EXPECT_TRUE(Eventually([&] {
      const std::string log = agent.Log();
      for (const std::string& part : c.parts) {
        if (log.find(part) == std::string::npos) return false;
      }
      return log.find("Everything is ready") != std::string::npos;
    })) << agent.Log();
    agent.Signal(SIGTERM);
    // The exit status has to be 0 even though the scraped endpoints of several cases refuse every
    // connection.
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

// With several configuration files, each warning of validate names the file
// of the key it is about; with one, none does.
TEST(ErrorsAgent, WarningsOfSeveralFilesNameTheirFile) {
  fstest::TempDir dir("errors-agent");
  // Only a receiver, with no exporter or service, so this file is no configuration by itself. Read
  // in nanoseconds, 5000000 is 5ms, which gives this file its one warning.
  const std::string inputs = WriteConfig(dir, "inputs.yaml",
                                         "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n"
                                         "    poll_interval: 5000000\n");
  // Its logs pipeline uses the file_log receiver that only the other file defines, so the run
  // passes only if the `receivers` sections of both are merged. The misspelt key of nginx is this
  // file's own warning.
  const std::string rest = WriteConfig(
      dir, "rest.yaml",
      "receivers:\n  nginx:\n    endpoint: http://127.0.0.1:1/status\n    colection_interval: 1h\n"
      "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
      "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    logs:\n"
      "      receivers: [file_log]\n      exporters: [otlp_http]\n    metrics:\n      receivers: [nginx]\n"
      "      exporters: [otlp_http]\n");
  // Gives the line around the first occurrence of `part`, without its newline, or an empty string
  // when there is none. In "ab\ncd\nef" the part "d" is at 4 and the newline before it at 2, so
  // the result starts at 3 and is 5 - 2 - 1 = 2 long: "cd".
  auto line_of = [](const std::string& output, const std::string& part) {
    const size_t at = output.find(part);
    if (at == std::string::npos) return std::string();
    const size_t begin = output.rfind('\n', at);
    // On the first line `begin` is npos, and the unsigned subtraction wraps around to give exactly
    // the position of the line's end as the length. On a last line without a newline the length
    // comes out huge and substr cuts it at the end of the text.
    return output.substr(begin == std::string::npos ? 0 : begin + 1, output.find('\n', at) - begin - 1);
  };
  const CommandRun run = RunCommand("validate --config=file:" + inputs + " --config=file:" + rest);
  EXPECT_EQ(run.status, 0) << run.output;
  // The source is looked for in the warning's own line, not in the whole output, where the other
  // warning's source could satisfy the check. A missing warning gives an empty line, so the check
  // below fails for that as well.
  const std::string duration = line_of(run.output, "A duration written as a bare number");
  EXPECT_NE(duration.find("\"source\": \"file:" + inputs + "\""), std::string::npos) << run.output;
  const std::string ignored = line_of(run.output, "Ignoring configuration keys");
  EXPECT_NE(ignored.find("\"source\": \"file:" + rest + "\""), std::string::npos) << run.output;

  // The same bare number as in inputs.yaml, now in a single complete file, so the number of files
  // is what makes the difference.
  const std::string whole = WriteConfig(
      dir, "whole.yaml",
      "receivers:\n  file_log:\n    include: [/nonexistent/*.log]\n    poll_interval: 5000000\n" +
          PipelineOf("logs", "file_log"));
  const CommandRun one = RunCommand("validate --config=file:" + whole);
  EXPECT_EQ(one.status, 0) << one.output;
  // Needed before the next check: without a warning in the output, the absence of `source` would
  // prove nothing.
  EXPECT_NE(one.output.find("A duration written as a bare number"), std::string::npos) << one.output;
  EXPECT_EQ(one.output.find("\"source\""), std::string::npos) << one.output;
}

// Looks at one agent's log only, without validate, since patterns are matched and metrics served
// by a running agent.
TEST(ErrorsAgent, StartUpNamesIgnoredKeysUnmatchedPatternsAndTheOwnMetrics) {
  fstest::TempDir dir("errors-agent");
  // The pattern that does match. It stands in the same include list as the missing one, to show
  // that patterns are judged one by one and not the list as a whole.
  const std::string present = WriteConfig(dir, "present.log", "a line\n");
  // The directory itself does not exist, so the pattern cannot come to match while the agent runs.
  const std::string missing = dir / "nothing-here/*.log";
  const int port = FreePort();
  // One misspelt key is close to a real one and the other close to none, to get both forms in one
  // warning. The poll interval of 20ms makes room for some 25 polls in the 500ms pause below.
  const std::string config =
      "receivers:\n  host_metrics:\n    colection_interval: 10s\n    zzzz: 1\n    scrapers:\n      load: {}\n"
      "  file_log:\n    include: [" +
      present + ", " + missing +
      "]\n    poll_interval: 20ms\n"
      "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
      "service:\n  telemetry:\n    metrics:\n      readers:\n        - pull:\n            exporter:\n"
      "              prometheus:\n                host: localhost\n                port: " +
      std::to_string(port) +
      "\n  pipelines:\n    metrics:\n      receivers: [host_metrics]\n      exporters: [otlp_http]\n"
      "    logs:\n      receivers: [file_log]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + WriteConfig(dir, "config.yaml", config)}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string unmatched = "No file matches the include pattern";
  // Waits for the first mention before the pause starts, so that the pause covers later polls and
  // not the start-up.
  ASSERT_TRUE(Eventually([&] { return agent.Log().find(unmatched) != std::string::npos; })) << agent.Log();
  // Many polls later the pattern has still been named once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Read after the agent has exited, so the count below is taken over the complete log and no late
  // line can be missed.
  const std::string log = agent.Log();
  EXPECT_EQ(TimesIn(log, unmatched), 1u) << log;
  EXPECT_NE(log.find("\"pattern\": \"" + missing + "\""), std::string::npos) << log;
  // Relies on the pattern being logged in the same quoted form that the check above has just found
  // for the missing one.
  EXPECT_EQ(log.find("\"pattern\": \"" + present + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("Ignoring configuration keys the receiver does not take"), std::string::npos) << log;
  // Both keys come in one list, in the order of the file, and only the one with a near match
  // carries a suggestion.
  EXPECT_NE(log.find("\"keys\": \"colection_interval (did you mean `collection_interval`?), zzzz\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("Internal metrics telemetry started"), std::string::npos) << log;
  // The address is made from the host and port of the configured reader, so it must show the port
  // chosen above and not a default.
  EXPECT_NE(log.find("\"served_at\": \"http://localhost:" + std::to_string(port) + "/metrics\""), std::string::npos)
      << log;
}

}  // namespace
}  // namespace quarnel::agenttest
