// The quarnel-agent program run as a child: the gates of what it links are
// known to its command line, it runs the configuration the repository ships
// from start to an interrupted, clean end without loading libcurl or
// OpenSSL, it carries data over TLS both ways, and a management server's
// restart command makes it reload. The program links none of the libraries
// it loads on first use.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/opamp/opamptest/server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace {

using quarnel::agenttest::Background;
using quarnel::agenttest::CommandRun;
using quarnel::agenttest::Eventually;
using quarnel::agenttest::FreePort;
using quarnel::agenttest::RunCommand;

// The libraries the program names in its dynamic section (DT_NEEDED), read
// from its ELF file; empty when it cannot be read.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto read = [&](uint64_t at, void* out, size_t n) {
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  std::vector<std::string> out;
  Elf64_Ehdr eh;
  if (!read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return out;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr dyn, strtab;
    if (!read(eh.e_shoff + i * sizeof dyn, &dyn, sizeof dyn)) return out;
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    if (!read(eh.e_shoff + dyn.sh_link * sizeof strtab, &strtab, sizeof strtab)) return out;
    std::string names(strtab.sh_size, '\0');
    std::vector<Elf64_Dyn> entries(dyn.sh_size / sizeof(Elf64_Dyn));
    if (!read(strtab.sh_offset, names.data(), names.size()) ||
        !read(dyn.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
      return out;
    }
    for (const Elf64_Dyn& d : entries) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < names.size()) out.emplace_back(names.c_str() + d.d_un.d_val);
    }
  }
  return out;
}

// How many times each shared library is mapped into the process from its
// start (offset 0), by file name.
std::map<std::string, int> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::map<std::string, int> out;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (path.find(".so") == std::string::npos || std::stoull(offset, nullptr, 16) != 0) continue;
    ++out[std::filesystem::path(path).filename().string()];
  }
  return out;
}

// Loaded on first use (internal/nethttp, internal/icu, internal/tlslib, the
// mongodb receiver's client): a library linked into the program would load
// and relocate at every start.
TEST(AgentTest, LinksNoLibraryItLoadsOnFirstUse) {
  const std::vector<std::string> needed = NeededLibraries(AGENT_BIN);
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << "no dynamic section read";
  for (const std::string& lib : needed) {
    for (const char* lazy : {"libcurl", "libssl", "libcrypto", "libicu", "libmongoc", "libbson"}) {
      EXPECT_FALSE(lib.starts_with(lazy)) << lib;
    }
  }
}

TEST(AgentTest, GatesAreKnownToTheCommandLine) {
  struct Case {
    std::string args;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"featuregate", 0, "tdata.useProtoPooling"},
      {"featuregate tdata.useProtoPooling", 0, "Feature: tdata.useProtoPooling\nEnabled: false\nStage: Alpha\n"},
      {"--feature-gates=tdata.useProtoPooling featuregate tdata.useProtoPooling", 0,
       "Feature: tdata.useProtoPooling\nEnabled: true\n"},
      {"--feature-gates=+tdata.useProtoPooling,-tdata.useProtoPooling featuregate tdata.useProtoPooling", 0,
       "Enabled: false\n"},
      {"--feature-gates=tdata.noSuchGate featuregate", 1, "no such feature gate \"tdata.noSuchGate\""},
      // A gate of every package that has one is known before the first
      // component is made, so that the command line can set it.
      {"--feature-gates=lumbra.synchronousLogEmitter featuregate lumbra.synchronousLogEmitter", 0, "Enabled: true\n"},
      {"--feature-gates=filelog.allowFileDeletion featuregate filelog.allowFileDeletion", 0, "Enabled: true\n"},
      {"featuregate extension.healthcheck.useComponentStatus", 0, "Stage: Alpha"},
      {"featuregate pkg.exporterhelper.queueBatchEnabled", 0, "Feature: pkg.exporterhelper.queueBatchEnabled"},
      {"featuregate receiverhelper.newReceiverMetrics", 0, "Feature: receiverhelper.newReceiverMetrics"},
      {"featuregate domainControllers.autodiscovery", 0, "Feature: domainControllers.autodiscovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandRun r = RunCommand(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
}

// `validate` reports a faulty key with the source whose value of it won:
// the second file over the shipped configuration, a --set source, or the
// file that wrote a pipeline's list.
TEST(AgentTest, ValidateNamesTheSourceOfAFaultyKey) {
  const std::string source = std::getenv("QUARNEL_SOURCE_DIR") != nullptr ? std::getenv("QUARNEL_SOURCE_DIR") : "";
  ASSERT_FALSE(source.empty()) << "QUARNEL_SOURCE_DIR is not set";
  const std::string shipped = "file:" + source + "/configs/default.yaml";
  const quarnel::fstest::TempDir dir("agent_validate");
  const std::string extra = "file:" + dir.Join("extra.yaml");
  std::ofstream(dir.Join("extra.yaml")) << "processors:\n  batch:\n    timeout: abc\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole output; empty: valid
  };
  const std::vector<Case> cases = {
      {{"--config=" + shipped, "--config=" + extra},
       "Error: failed to get config: cannot unmarshal the configuration: " + extra +
           ": 'processors' error reading configuration for \"batch\": 'timeout' time: invalid duration \"abc\"\n"
           "  processors::batch::timeout: value \"abc\" is not a duration; accepted: a number and a unit (ns, us, ms, "
           "s, "
           "m, h), several in a row allowed, e.g. \"10s\", \"1m30s\", \"250ms\"\n"},
      {{"--config=" + shipped, "--config=" + extra, "--set=processors.batch.timeout=2s"},
       "The configuration is valid.\n"},
      {{"--config=" + shipped, "--set=exporters.otlp_http.timeout=[1]"},
       "Error: failed to get config: cannot unmarshal the configuration: yaml:exporters::otlp_http::timeout: [1]: "
       "'exporters' error reading configuration for \"otlp_http\": 'timeout' expected type 'duration', got "
       "unconvertible type 'list'\n"
       "  exporters::otlp_http::timeout: the value is of type list; accepted: duration\n"},
      {{"--config=" + shipped, "--set=exporters.otlp_http.bogus=1"},
       "Error: failed to get config: cannot unmarshal the configuration: yaml:exporters::otlp_http::bogus: 1: "
       "'exporters' error reading configuration for \"otlp_http\": has invalid keys: bogus\n"
       "  exporters::otlp_http::bogus: unknown key; accepted keys: auth, compression, compression_params, cookies, "
       "disable_keep_alives, encoding, endpoint, force_attempt_http2, headers, http2_ping_timeout, "
       "http2_read_idle_timeout, idle_conn_timeout, keepalive, logs_endpoint, max_conns_per_host, max_idle_conns, "
       "max_idle_conns_per_host, metrics_endpoint, middlewares, profiles_endpoint, proxy_url, read_buffer_size, "
       "retry_on_failure, sending_queue, timeout, tls, traces_endpoint, write_buffer_size\n"},
      {{"--config=" + shipped, "--config=yaml:service::pipelines::logs::receivers: [nope]"},
       "Error: invalid configuration: yaml:service::pipelines::logs::receivers: [nope]: service::pipelines::logs: "
       "references receiver \"nope\" which is not configured\n"},
  };
  for (const Case& c : cases) {
    std::string line = "validate";
    for (const std::string& a : c.args) line += " '" + a + "'";
    SCOPED_TRACE(line);
    const CommandRun r = RunCommand(line);
    EXPECT_EQ(r.status, c.want.starts_with("Error: ") ? 1 : 0);
    EXPECT_EQ(r.output, c.want);
  }
}

std::string SourceDir() {
  const char* dir = std::getenv("QUARNEL_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// The command line, each argument quoted for the shell.
std::string Quoted(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + q + "'";
  }
  return line;
}

// A --set value is YAML as written after the "=": quotes make text, null is
// null, a flow list may hold maps, "#" starts a comment. Each case checks
// what only the YAML reading gives (the quoted or commented text would be
// refused, an unquoted "0750" is a number).
TEST(AgentTest, ValidateReadsSetValuesAsYaml) {
  const quarnel::fstest::TempDir dir("agent_set");
  std::filesystem::create_directories(dir.Join("storage"));
  const std::string config = "file:" + dir.Join("config.yaml");
  std::ofstream(dir.Join("config.yaml")) << "receivers:\n  file_log:\n    include: [" << dir.Join("*.log")
                                         << "]\nexporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                                         << "extensions:\n  file_storage:\n    directory: " << dir.Join("storage")
                                         << "\nservice:\n  extensions: [file_storage]\n  pipelines:\n    logs:\n"
                                         << "      receivers: [file_log]\n      exporters: [otlp_http]\n";
  struct Case {
    std::string set;
    std::string want;          // the whole output of validate
    std::string want_printed;  // a line print-config shows, when checked
  };
  const std::string valid = "The configuration is valid.\n";
  const std::vector<Case> cases = {
      {"--set=exporters.otlp_http.logs_endpoint=\"http://x/y\"", valid, "logs_endpoint: http://x/y\n"},
      {"--set=extensions.file_storage.directory_permissions=\"0750\"", valid, "directory_permissions: \"0750\"\n"},
      {"--set=extensions.file_storage.directory_permissions=0750",
       "Error: failed to get config: cannot unmarshal the configuration: "
       "yaml:extensions::file_storage::directory_permissions: 0750: 'extensions' error reading configuration for "
       "\"file_storage\": 'directory_permissions' expected type 'string', got unconvertible type 'int'\n"
       "  extensions::file_storage::directory_permissions: value 750 is of type int; accepted: string\n",
       ""},
      {"--set=exporters.otlp_http.compression=null", valid, ""},
      {"--set=exporters.otlp_http.compression=zstd # the smaller", valid, "compression: zstd\n"},
      {"--set=receivers.file_log.operators=[{type: json_parser}]", valid, "id: json_parser\n"},
      {"--set=receivers.file_log.operators=[{type: no_such_parser}]",
       "Error: failed to get config: cannot unmarshal the configuration: "
       "yaml:receivers::file_log::operators: [{type: no_such_parser}]: 'receivers' error reading configuration for "
       "\"file_log\": 'operators[0]' unsupported type 'no_such_parser'\n"
       "  receivers::file_log::operators[0]: unsupported type 'no_such_parser'\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const CommandRun r = RunCommand("validate " + Quoted({"--config=" + config, c.set}));
    EXPECT_EQ(r.status, c.want == valid ? 0 : 1);
    EXPECT_EQ(r.output, c.want);
    if (c.want_printed.empty()) continue;
    const CommandRun printed = RunCommand("print-config --mode=unredacted " + Quoted({"--config=" + config, c.set}));
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_NE(printed.output.find(c.want_printed), std::string::npos) << printed.output;
  }
}

// Like a run, validate warns about references to unset variables (on
// standard error), and says on standard output that the configuration is
// valid.
TEST(AgentTest, ValidateWarnsAboutUnsetVariables) {
  const quarnel::fstest::TempDir dir("agent_validate_env");
  const std::string shipped = "file:" + SourceDir() + "/configs/default.yaml";
  ASSERT_FALSE(SourceDir().empty()) << "QUARNEL_SOURCE_DIR is not set";
  const std::string out = dir.Join("out"), err = dir.Join("err");
  const std::string cmd = "env -u QUARNEL_SURELY_UNSET " + std::string(AGENT_BIN) + " validate " +
                          Quoted({"--config=" + shipped,
                                  "--set=exporters.otlp_http.headers={x-tenant: \"${env:QUARNEL_SURELY_UNSET}\"}"}) +
                          " >" + out + " 2>" + err;
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(quarnel::agenttest::ReadFile(out), "The configuration is valid.\n");
  const std::string warned = quarnel::agenttest::ReadFile(err);
  // One console line, with the caller of the warning.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  const size_t caller = warned.find("\twarn\tprovider/envprovider.cc:");
  ASSERT_NE(caller, std::string::npos) << warned;
  EXPECT_NE(warned.find("\tConfiguration references unset environment variable\t{\"name\": \"QUARNEL_SURELY_UNSET\"}\n",
                        caller),
            std::string::npos)
      << warned;
}

// Every command the README's "Run" section shows, on the configuration the
// repository ships: the commands in its code lines (the path placeholder
// replaced by that file) and each flag it gives as an example.
TEST(AgentTest, ReadmeCommandsWorkOnTheShippedConfiguration) {
  ASSERT_FALSE(SourceDir().empty()) << "QUARNEL_SOURCE_DIR is not set";
  const std::string shipped = SourceDir() + "/configs/default.yaml";
  std::ifstream readme(SourceDir() + "/README.md");
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> flags;
  bool in_run = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) in_run = line == "## Run";
    if (!in_run) continue;
    if (line.starts_with("    build/main/quarnel-agent")) {
      std::vector<std::string> args;
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        if (size_t at = w.find("/path/to/config.yaml"); at != std::string::npos) w.replace(at, 20, shipped);
        args.push_back(w);
      }
      args[0] = AGENT_BIN;
      commands.push_back(args);
    }
    for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string code = line.substr(open + 1, close - open - 1);
      // "--set=..." stands for any flag, not an example.
      const bool example = code.find("...") == std::string::npos;
      if (example && (code.starts_with("--set=") || code.starts_with("--feature-gates="))) flags.push_back(code);
      open = close;
    }
  }
  ASSERT_FALSE(commands.empty()) << "no command found in the README";
  ASSERT_FALSE(flags.empty()) << "no example flag found in the README";

  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(Quoted(args));
    if (args.size() > 1 && args[1].starts_with("--")) {
      // The agent itself: started with its listeners on free ports, ready,
      // then interrupted.
      const quarnel::fstest::TempDir tmp("agent_readme");
      const int grpc_port = FreePort(), http_port = FreePort(), metrics_port = FreePort();
      ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0);
      std::vector<std::string> run = args;
      run.push_back("--set=receivers.otlp.protocols.grpc.endpoint=127.0.0.1:" + std::to_string(grpc_port));
      run.push_back("--set=receivers.otlp.protocols.http.endpoint=127.0.0.1:" + std::to_string(http_port));
      run.push_back("--set=service.telemetry.metrics.readers=[{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " +
                    std::to_string(metrics_port) + "}}}}]");
      Background agent(run, "QUARNEL_README_TEST=1", std::filesystem::path(tmp.Path()) / "agent.log");
      ASSERT_TRUE(agent.Started());
      EXPECT_TRUE(Eventually(
          [&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
      agent.Signal(SIGINT);
      EXPECT_EQ(agent.Wait(), 0) << agent.Log();
      continue;
    }
    const CommandRun r = RunCommand(Quoted(std::vector<std::string>(args.begin() + 1, args.end())));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(r.output.empty());
    if (args[1] == "validate") {
      EXPECT_EQ(r.output, "The configuration is valid.\n");
    }
  }
  for (const std::string& flag : flags) {
    SCOPED_TRACE(flag);
    const CommandRun r = RunCommand("validate " + Quoted({"--config=file:" + shipped, flag}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "The configuration is valid.\n");
  }
}

// The shipped configuration is a production default: every pipeline starts
// with the memory limiter, at limits set for a small node, before batching.
TEST(AgentTest, ShippedConfigurationLimitsMemoryFirstInEveryPipeline) {
  ASSERT_FALSE(SourceDir().empty()) << "QUARNEL_SOURCE_DIR is not set";
  const CommandRun r = RunCommand(Quoted({"print-config", "--config=file:" + SourceDir() + "/configs/default.yaml"}));
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* want : {"    memory_limiter:\n        check_interval: 1s\n        limit_mib: 512\n",
                           "        spike_limit_mib: 128\n"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << r.output;
  }
  const size_t pipelines = r.output.find("\n    pipelines:\n");
  ASSERT_NE(pipelines, std::string::npos) << r.output;
  for (const char* signal : {"logs", "metrics", "traces"}) {
    SCOPED_TRACE(signal);
    const size_t at = r.output.find("\n        " + std::string(signal) + ":\n", pipelines);
    ASSERT_NE(at, std::string::npos) << r.output;
    const size_t list = r.output.find("            processors:\n", at);
    ASSERT_NE(list, std::string::npos) << r.output;
    const std::string first = "            processors:\n                - memory_limiter\n                - batch\n";
    EXPECT_EQ(r.output.compare(list, first.size(), first), 0) << r.output.substr(list, 200);
  }
}

// The shipped configuration, every listener moved to a free loopback port
// and the export endpoint to a sink here: one log record posted to the
// OTLP/HTTP receiver comes out at the sink, the self-metrics page counts it,
// and an interrupt ends the agent cleanly.
TEST(AgentTest, ShippedConfigurationCarriesALogRecordAndStopsOnInterrupt) {
  const std::string source = std::getenv("QUARNEL_SOURCE_DIR") != nullptr ? std::getenv("QUARNEL_SOURCE_DIR") : "";
  ASSERT_FALSE(source.empty()) << "QUARNEL_SOURCE_DIR is not set";
  const std::string config = source + "/configs/default.yaml";
  ASSERT_TRUE(std::filesystem::exists(config)) << config;

  quarnel::e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int grpc_port = FreePort();
  const int http_port = FreePort();
  const int metrics_port = FreePort();
  ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0);

  const quarnel::fstest::TempDir tmp("agent_default");
  const std::filesystem::path dir = tmp.Path();
  // The metric readers, a list of maps, as a yaml: source.
  Background agent(
      {AGENT_BIN, "--config=file:" + config,
       "--set=receivers::otlp::protocols::grpc::endpoint=127.0.0.1:" + std::to_string(grpc_port),
       "--set=receivers::otlp::protocols::http::endpoint=127.0.0.1:" + std::to_string(http_port),
       "--config=yaml:service::telemetry::metrics::readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, "
       "port: " +
           std::to_string(metrics_port) + "}}}}]"},
      "QUARNEL_EXPORT_ENDPOINT=" + sink.Base(), dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(
      Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
  ASSERT_TRUE(agent.Running()) << agent.Log();
  // Nothing has been sent yet and no TLS is configured: neither libcurl nor
  // OpenSSL is loaded.
  for (const auto& [lib, count] : MappedLibraries(agent.Pid())) {
    for (const char* lazy : {"libcurl", "libssl", "libcrypto"}) {
      EXPECT_FALSE(lib.starts_with(lazy)) << lib;
    }
  }

  namespace logspb = opentelemetry::proto::collector::logs::v1;
  logspb::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* attr = rl->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("default-config-test");
  auto* rec = rl->add_scope_logs()->add_log_records();
  rec->set_time_unix_nano(1700000000123456789ULL);
  rec->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
  rec->set_severity_text("WARN");
  rec->mutable_body()->set_string_value("one record through the shipped configuration");
  auto posted = quarnel::httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/logs",
       .body = req.SerializeAsString(),
       .has_body = true,
       .headers = {"Content-Type: application/x-protobuf"}});
  ASSERT_EQ(posted.code, 0) << posted.error;
  EXPECT_EQ(posted.status, 200) << posted.body;

  // The batch goes out once the batch processor's timeout has passed.
  logspb::ExportLogsServiceRequest exported;
  std::string exported_path;
  ASSERT_TRUE(Eventually([&] {
    for (const quarnel::e2e::SinkRequest& r : sink.Accepted()) {
      logspb::ExportLogsServiceRequest got;
      if (got.ParseFromString(r.body) && got.resource_logs_size() > 0) {
        exported = got;
        exported_path = r.path;
        return true;
      }
    }
    return false;
  })) << agent.Log();
  EXPECT_EQ(exported_path, "/v1/logs");
  ASSERT_EQ(exported.resource_logs_size(), 1);
  const auto& out_rl = exported.resource_logs(0);
  ASSERT_EQ(out_rl.resource().attributes_size(), 1);
  EXPECT_EQ(out_rl.resource().attributes(0).value().string_value(), "default-config-test");
  ASSERT_EQ(out_rl.scope_logs_size(), 1);
  ASSERT_EQ(out_rl.scope_logs(0).log_records_size(), 1);
  const auto& out = out_rl.scope_logs(0).log_records(0);
  EXPECT_EQ(out.body().string_value(), "one record through the shipped configuration");
  EXPECT_EQ(out.time_unix_nano(), 1700000000123456789ULL);
  EXPECT_EQ(out.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
  EXPECT_EQ(out.severity_text(), "WARN");

  auto page = quarnel::httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"});
  ASSERT_EQ(page.code, 0) << page.error;
  EXPECT_EQ(page.status, 200);
  // The receiver's count of accepted records, over HTTP: one.
  std::string accepted;
  std::istringstream lines(page.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("tessark_receiver_accepted_log_records{") &&
        line.find("transport=\"http\"") != std::string::npos) {
      accepted = line.substr(line.rfind(' ') + 1);
    }
  }
  EXPECT_EQ(accepted, "1") << page.body;

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  const std::string log = agent.Log();
  bool interrupted = false;
  std::istringstream log_lines(log);
  for (std::string line; std::getline(log_lines, line);) {
    if (line.find("Received signal from OS") != std::string::npos &&
        line.find("\"signal\": \"interrupt\"") != std::string::npos) {
      interrupted = true;
    }
  }
  EXPECT_TRUE(interrupted) << log;
  EXPECT_NE(log.find("Shutdown complete."), std::string::npos) << log;
}

// The agent managed over OpAMP (WebSocket), accepting restarts: the
// server's Restart command makes it send itself SIGHUP and reload its whole
// configuration, after which a new OpAMP agent (a new instance UID) reports
// to the server; the agent goes on running until it is terminated.
TEST(AgentTest, OpAMPRestartCommandReloadsThroughHangup) {
  quarnel::opamptest::Server server;
  const int http_port = FreePort();
  const int metrics_port = FreePort();
  ASSERT_TRUE(http_port != 0 && metrics_port != 0);
  const quarnel::fstest::TempDir tmp("agent_opamp");
  const std::filesystem::path dir = tmp.Path();
  const std::filesystem::path config = dir / "agent.yaml";
  std::ofstream(config) << "receivers:\n"
                           "  otlp:\n"
                           "    protocols:\n"
                           "      http:\n"
                           "        endpoint: 127.0.0.1:"
                        << http_port
                        << "\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: http://127.0.0.1:1\n"
                           "extensions:\n"
                           "  opamp:\n"
                           "    server:\n"
                           "      ws:\n"
                           "        endpoint: "
                        << server.WSURL()
                        << "\n"
                           "    capabilities:\n"
                           "      accepts_restart_command: true\n"
                           "service:\n"
                           "  extensions: [opamp]\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: "
                        << metrics_port
                        << "}}}}]\n"
                           "  pipelines:\n"
                           "    logs:\n"
                           "      receivers: [otlp]\n"
                           "      exporters: [otlp_http]\n";
  Background agent(
      {AGENT_BIN, "--feature-gates=extension.opampextension.RemoteRestarts", "--config=file:" + config.string()},
      "QUARNEL_AGENT_TEST=opamp", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(
      Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
  ASSERT_TRUE(agent.Running()) << agent.Log();

  // The first status report names the agent and announces restarts.
  auto reports = [](const std::vector<quarnel::opamptest::Received>& got) {
    std::vector<std::string> uids;
    for (const auto& r : got) {
      if (r.message.has_agent_description()) uids.push_back(r.message.instance_uid());
    }
    return uids;
  };
  ASSERT_TRUE(server.WaitFor([&](const auto& got) { return !reports(got).empty(); })) << agent.Log();
  const std::vector<quarnel::opamptest::Received> first = server.Messages();
  const std::string first_uid = reports(first).front();
  constexpr uint64_t kAcceptsRestartCommand = 1024;
  EXPECT_NE(first.front().message.capabilities() & kAcceptsRestartCommand, 0u);

  quarnel::opamp::wire::ServerToAgent restart;
  restart.set_instance_uid(first_uid);
  restart.mutable_command()->set_type(quarnel::opamp::wire::CommandType_Restart);
  server.Push(restart);

  // The old OpAMP agent leaves, a new one reports under another UID.
  ASSERT_TRUE(server.WaitFor([&](const auto& got) {
    for (const std::string& uid : reports(got)) {
      if (uid != first_uid) return true;
    }
    return false;
  })) << agent.Log();
  ASSERT_TRUE(Eventually([&] {
    const std::string log = agent.Log();
    return log.find("Everything is ready.") != log.rfind("Everything is ready.") || !agent.Running();
  })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  EXPECT_EQ(server.WebSocketConnections(), 2);
  bool disconnected = false;
  for (const auto& r : server.Messages()) {
    if (r.message.has_agent_disconnect() && r.message.instance_uid() == first_uid) disconnected = true;
  }
  EXPECT_TRUE(disconnected);

  // In this order: the command, the hang-up the agent sent itself, the full
  // reload, and the second readiness.
  const std::string log = agent.Log();
  size_t at = 0;
  for (const std::string want : {"received restart command, sending SIGHUP to reload", "Received signal from OS",
                                 "\"signal\": \"hangup\"", "Config updated, restart service", "Everything is ready."}) {
    const size_t found = log.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << log;
    at = found + want.size();
  }

  // The rebuilt pipeline answers on the same port.
  auto posted = quarnel::httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/logs",
       .body = "",
       .has_body = true,
       .headers = {"Content-Type: application/x-protobuf"}});
  ASSERT_EQ(posted.code, 0) << posted.error;
  EXPECT_EQ(posted.status, 200) << posted.body;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
}

// TLS both ways in the program: a log record posted over HTTPS to one OTLP
// receiver is exported over HTTPS (verified against the test CA) to a second
// receiver of the same agent, whose pipeline sends it on to the sink. Both
// ends of TLS run through the OpenSSL the program loads on first use, one
// instance of each library shared with libcurl.
TEST(AgentTest, CarriesALogRecordOverTlsBothWays) {
  const quarnel::httpserver::testing::TestPKI pki;
  quarnel::e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int in_port = FreePort();
  const int relay_port = FreePort();
  const int metrics_port = FreePort();
  ASSERT_TRUE(in_port != 0 && relay_port != 0 && metrics_port != 0);
  const quarnel::fstest::TempDir tmp("agent_tls");
  const std::filesystem::path dir = tmp.Path();
  const std::filesystem::path config = dir / "agent.yaml";
  const std::string tls = "        tls: {cert_file: " + pki.server_cert + ", key_file: " + pki.server_key + "}\n";
  std::ofstream(config) << "receivers:\n"
                           "  otlp/in:\n"
                           "    protocols:\n"
                           "      http:\n"
                           "        endpoint: 127.0.0.1:"
                        << in_port << "\n"
                        << tls
                        << "  otlp/relay:\n"
                           "    protocols:\n"
                           "      http:\n"
                           "        endpoint: 127.0.0.1:"
                        << relay_port << "\n"
                        << tls
                        << "exporters:\n"
                           "  otlp_http/relay:\n"
                           "    endpoint: https://localhost:"
                        << relay_port
                        << "\n"
                           "    tls: {ca_file: "
                        << pki.ca
                        << "}\n"
                           "  otlp_http/sink:\n"
                           "    endpoint: "
                        << sink.Base()
                        << "\n"
                           "service:\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: "
                        << metrics_port
                        << "}}}}]\n"
                           "  pipelines:\n"
                           "    logs/in:\n"
                           "      receivers: [otlp/in]\n"
                           "      exporters: [otlp_http/relay]\n"
                           "    logs/out:\n"
                           "      receivers: [otlp/relay]\n"
                           "      exporters: [otlp_http/sink]\n";
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "QUARNEL_AGENT_TEST=tls", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(
      Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
  ASSERT_TRUE(agent.Running()) << agent.Log();

  namespace logspb = opentelemetry::proto::collector::logs::v1;
  logspb::ExportLogsServiceRequest req;
  auto* rec = req.add_resource_logs()->add_scope_logs()->add_log_records();
  rec->mutable_body()->set_string_value("one record over TLS twice");
  // A plain request to the TLS port is not answered as HTTP.
  auto plain = quarnel::httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(in_port) + "/v1/logs", .timeout_s = 5});
  EXPECT_NE(plain.status, 200);
  auto posted = quarnel::httpserver::testing::Perform(
      {.url = "https://localhost:" + std::to_string(in_port) + "/v1/logs",
       .proto = quarnel::httpserver::testing::Proto::kHTTP1TLS,
       .body = req.SerializeAsString(),
       .has_body = true,
       .headers = {"Content-Type: application/x-protobuf"},
       .ca_file = pki.ca});
  ASSERT_EQ(posted.code, 0) << posted.error;
  EXPECT_EQ(posted.status, 200) << posted.body;

  std::string body;
  ASSERT_TRUE(Eventually([&] {
    for (const quarnel::e2e::SinkRequest& r : sink.Accepted()) {
      logspb::ExportLogsServiceRequest got;
      if (got.ParseFromString(r.body) && got.resource_logs_size() > 0 && got.resource_logs(0).scope_logs_size() > 0 &&
          got.resource_logs(0).scope_logs(0).log_records_size() > 0) {
        body = got.resource_logs(0).scope_logs(0).log_records(0).body().string_value();
        return true;
      }
    }
    return false;
  })) << agent.Log();
  EXPECT_EQ(body, "one record over TLS twice");

  // Files by their real names (libcurl.so.4 is a link to libcurl.so.4.8.0).
  std::map<std::string, int> instances;
  for (const auto& [file, count] : MappedLibraries(agent.Pid())) {
    for (const char* lib : {"libssl.so.3", "libcrypto.so.3", "libcurl.so.4"}) {
      if (file.starts_with(lib)) instances[lib] += count;
    }
  }
  EXPECT_EQ(instances, (std::map<std::string, int>{{"libcrypto.so.3", 1}, {"libcurl.so.4", 1}, {"libssl.so.3", 1}}));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// When OpenSSL cannot be loaded, what needed it fails the start with the
// library's name and the loader's reason: a TLS receiver needs libssl (and
// libcrypto under it), a resource processor that hashes needs libcrypto.
// A file that is no library, found first on the library path, stands for a
// missing or broken OpenSSL.
TEST(AgentTest, NamesTheOpenSslLibraryItCannotLoad) {
  const quarnel::fstest::TempDir tmp("agent_nossl");
  const std::filesystem::path dir = tmp.Path();
  struct Case {
    std::string broken;  // the file name on the library path
    std::string config;  // the pipeline's receiver and processor
    std::string want;
  };
  const std::string tls_receiver =
      "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:PORT\n"
      "        tls: {cert_file: /nonexistent/cert.pem, key_file: /nonexistent/key.pem}\n";
  const std::string plain_receiver =
      "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:PORT\n";
  const std::string hashing = "processors:\n  resource:\n    attributes: [{key: host.name, action: hash}]\n";
  const std::vector<Case> cases = {
      {"libssl.so.3", tls_receiver,
       "failed to start \"otlp\" receiver: failed to load TLS config: cannot load libssl (libssl.so.3): " +
           (dir / "libssl.so.3").string() + ": file too short"},
      {"libcrypto.so.3", tls_receiver,
       "failed to load TLS config: cannot load libcrypto (libcrypto.so.3): " + (dir / "libcrypto.so.3").string() +
           ": file too short"},
      {"libcrypto.so.3", plain_receiver + hashing,
       "cannot load libcrypto (libcrypto.so.3): " + (dir / "libcrypto.so.3").string() + ": file too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken + "\n" + c.config);
    std::filesystem::remove(dir / "libssl.so.3");
    std::filesystem::remove(dir / "libcrypto.so.3");
    std::ofstream(dir / c.broken) << "not a library\n";
    std::string config = c.config;
    config.replace(config.find("PORT"), 4, std::to_string(FreePort()));
    const bool hashes = config.find("processors:") != std::string::npos;
    std::ofstream(dir / "agent.yaml") << config
                                      << "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                                         "service:\n  telemetry:\n    metrics:\n      level: none\n"
                                         "  pipelines:\n    logs:\n      receivers: [otlp]\n"
                                      << (hashes ? "      processors: [resource]\n" : "")
                                      << "      exporters: [otlp_http]\n";
    Background agent({AGENT_BIN, "--config=file:" + (dir / "agent.yaml").string()}, "LD_LIBRARY_PATH=" + dir.string(),
                     dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_EQ(agent.Wait(), 1) << agent.Log();
    EXPECT_NE(agent.Log().find(c.want), std::string::npos) << agent.Log();
  }
}

}  // namespace
