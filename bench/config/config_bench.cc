// Resolving and decoding a large configuration: 2,000 lines of YAML from a
// file, with environment references, merged, expanded and decoded into
// typed records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/resolver.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configretry/backoff.h"

namespace {

using namespace quarnel;

// The tls block of a component. Fields() pairs a YAML key with the member it fills, so a renamed
// key has to change here and in Section() together. Section() writes no cert_file.
struct TLS {
  std::string ca_file;
  std::string cert_file;
  configopaque::String key;
  static cfgmap::FieldList<TLS> Fields() {
    return {cfgmap::Field("ca_file", &TLS::ca_file), cfgmap::Field("cert_file", &TLS::cert_file),
            cfgmap::Field("key", &TLS::key)};
  }
};

// One receiver or exporter, with members of many kinds so that the decoding covers scalars, a
// duration, lists, maps, an optional record and a nested one.
struct Component {
  std::string endpoint;
  cfgmap::Duration timeout{};
  int64_t max_items = 0;
  double ratio = 0;
  bool include_metadata = false;
  std::vector<std::string> paths;
  std::map<std::string, std::string> labels;
  configopaque::MapList headers;
  configoptional::Optional<TLS> tls;
  configretry::BackOffConfig retry;
  static cfgmap::FieldList<Component> Fields() {
    using cfgmap::Field;
    // The first arguments are the keys Section() writes, not the member names: retry is filled
    // from retry_on_failure.
    return {Field("endpoint", &Component::endpoint),
            Field("timeout", &Component::timeout),
            Field("max_items", &Component::max_items),
            Field("ratio", &Component::ratio),
            Field("include_metadata", &Component::include_metadata),
            Field("paths", &Component::paths),
            Field("labels", &Component::labels),
            Field("headers", &Component::headers),
            Field("tls", &Component::tls),
            Field("retry_on_failure", &Component::retry)};
  }
};

// The root record. Both maps are keyed by the full section name, such as otlp/7 or otlp_http/7.
struct Agent {
  std::map<std::string, Component> receivers;
  std::map<std::string, Component> exporters;
  static cfgmap::FieldList<Agent> Fields() {
    return {cfgmap::Field("receivers", &Agent::receivers), cfgmap::Field("exporters", &Agent::exporters)};
  }
};

// Builds one component's YAML, indented to sit under a top-level key. Adding or removing a line
// here changes the 2,000-line total that the benchmark's name states.
std::string Section(const std::string& name, int i) {
  std::string s;
  s += "  " + name + "/" + std::to_string(i) + ":\n";                         // 1
  // For i = 7 this gives ${env:BENCH_HOST}:4007, a reference inside a longer string; the timeout
  // and the API key below consist of a reference alone.
  s += "    endpoint: ${env:BENCH_HOST}:" + std::to_string(4000 + i) + "\n";  // 2
  s += "    timeout: ${env:BENCH_TIMEOUT}\n";                                 // 3
  s += "    max_items: " + std::to_string(i * 100) + "\n";                    // 4
  s += "    ratio: 0.5\n";                                                    // 5
  s += "    include_metadata: true\n";                                        // 6
  s += "    paths: [/var/log/a.log, /var/log/b.log]\n";                       // 7
  s += "    labels:\n";                                                       // 8
  s += "      team: core\n";                                                  // 9
  // Quoted so that YAML reads the index as a string, as the string-to-string labels map wants; a
  // bare 7 would be an integer.
  s += "      index: \"" + std::to_string(i) + "\"\n";                        // 10
  s += "    headers:\n";                                                      // 11
  s += "      X-Api-Key: ${env:BENCH_KEY}\n";                                 // 12
  s += "      X-Tenant: t" + std::to_string(i) + "\n";                        // 13
  s += "    tls:\n";                                                          // 14
  s += "      ca_file: /etc/ssl/ca.pem\n";                                    // 15
  s += "      key: $${not-a-reference}\n";                                    // 16
  s += "    retry_on_failure:\n";                                             // 17
  s += "      enabled: true\n";                                               // 18
  s += "      initial_interval: 5s\n";                                        // 19
  s += "      max_interval: 30s\n";                                           // 20
  return s;
}

// 100 sections of 20 lines: 2,000 lines (plus the two section headers).
std::string MakeConfig() {
  std::string y = "receivers:\n";
  for (int i = 0; i < 50; ++i) y += Section("otlp", i);
  y += "exporters:\n";
  for (int i = 0; i < 50; ++i) y += Section("otlp_http", i);
  return y;
}

void BM_ResolveAndDecode2000Lines(benchmark::State& state) {
  // Set before the first Resolve(), since the YAML refers to all three. The final 1 overwrites a
  // value already in the environment, so the input does not depend on the caller's shell.
  setenv("BENCH_HOST", "localhost", 1);
  setenv("BENCH_TIMEOUT", "10s", 1);
  setenv("BENCH_KEY", "secret", 1);
  std::string yaml = MakeConfig();
  std::string path = (std::filesystem::temp_directory_path() / "quarnel-config-bench.yaml").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the resolver reads it.
  std::ofstream(path) << yaml;
  state.counters["lines"] = double(std::count(yaml.begin(), yaml.end(), '\n'));

  cfgmap::ResolverSettings s;
  s.uris = {"file:" + path};
  // The file factory serves the URI above, the env factory the references inside the YAML.
  s.provider_factories = {cfgmap::envprovider::NewFactory(), cfgmap::fileprovider::NewFactory()};
  s.default_scheme = "env";
  auto r = cfgmap::NewResolver(s);
  if (!r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  // The resolver is built once, untimed; resolving, decoding and validating are timed together.
  // Failures in the loop break rather than return, so the file is still removed below.
  for (auto _ : state) {
    Result<cfgmap::Conf> conf = (*r)->Resolve(Context::Background());
    if (!conf.ok()) {
      state.SkipWithError(conf.error().Message().c_str());
      break;
    }
    // A new record per iteration, so decoding starts from empty maps; its destruction is timed
    // too.
    Agent agent;
    if (Error err = conf->Unmarshal(&agent)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    if (Error err = cfgmap::Validate(agent)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(agent);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ResolveAndDecode2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
