// quarnel-docgen: writes or checks the configuration reference under
// docs/components/ (see README.md beside this file).
//
//   quarnel-docgen --source-dir=. --build-dir=build --agent=build/main/quarnel-agent --out=docs/components
//   quarnel-docgen --source-dir=. --build-dir=build --agent=build/main/quarnel-agent --check=docs/components
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cfgmap/yaml.h"
#include "component/internal/alias.h"
#include "components/components.h"
#include "internal/docgen/docgen.h"
#include "internal/docgen/servicepage.h"
#include "internal/docgen/statements.h"
#include "internal/promengine/config/config.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/operator.h"
#include "processor/deltatocumulativeprocessor/factory.h"
#include "receiver/hostmetricsreceiver/scrapers.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/sdk/sdk.h"
#include "service/pipelines/config.h"
#include "tessark/config.h"

namespace fs = std::filesystem;
using namespace quarnel;

namespace {

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class K>
std::vector<docgen::Signal> PipelineSignals(const component::factory::Factory<K>& f) {
  std::vector<docgen::Signal> out;
  auto add = [&](const char* name, component::StabilityLevel l) {
    if (l != component::StabilityLevel::Undefined) out.push_back({name, std::string(component::StabilityString(l))});
  };
  add("logs", f.LogsStability());
  add("metrics", f.MetricsStability());
  add("traces", f.TracesStability());
  if (const auto* x = dynamic_cast<const component::factory::XFactory<K>*>(&f)) {
    add("profiles", x->ProfilesStability());
  }
  return out;
}

// The component folder of a kind and type: "receiver/hostmetricsreceiver" for host_metrics.
std::string Folder(const std::string& kind, const std::string& type) {
  std::string name;
  for (char c : type) {
    if (c != '_') name += c;
  }
  return kind + "/" + name + kind;
}

// The documentation.md files metadatagen wrote under the component's folder of the build tree.
std::vector<std::string> MemberDocs(const fs::path& build, const std::string& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(build / folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "documentation.md") found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const fs::path& p : found) out.push_back(ReadText(p));
  return out;
}

docgen::Component Make(const std::string& kind, const std::string& type,
                       const std::shared_ptr<const component::Factory>& f, const fs::path& source,
                       const fs::path& build) {
  docgen::Component c{.kind = kind, .type = type};
  c.config = f->CreateDefaultConfig();
  // What a section without keys decodes to: the defaults the decoding fills
  // in for keys left out, as print-config shows them.
  if (c.config != nullptr) {
    if (Error err = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{}).Unmarshal(c.config.get())) {
      std::cerr << "quarnel-docgen: " << kind << " " << type << ": an empty section does not decode: " << err.Message()
                << "\n";
      c.config = f->CreateDefaultConfig();
    }
  }
  c.fresh = [f] { return f->CreateDefaultConfig(); };
  if (const auto* holder = dynamic_cast<const component::TypeAliasHolder*>(f.get())) {
    if (!holder->DeprecatedAlias().empty()) c.aliases.push_back(holder->DeprecatedAlias().String());
  }
  const fs::path dir = source / "internal/docgen/components";
  c.about = ReadText(dir / (type + ".md"));
  c.example = ReadText(dir / (type + ".yaml"));
  // Recipes: recipes/<type>-<name>.md (a "# title" line, then the paragraph) beside <type>-<name>.yaml.
  std::vector<fs::path> recipes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "recipes", ec)) {
    const std::string stem = e.path().stem().string();
    if (e.path().extension() == ".md" && stem.starts_with(type + "-")) recipes.push_back(e.path());
  }
  std::sort(recipes.begin(), recipes.end());
  for (const fs::path& p : recipes) {
    const std::string text = ReadText(p);
    const size_t end = text.find('\n');
    docgen::PageRecipe r{.title = text.substr(0, end),
                         .about = end == std::string::npos ? "" : text.substr(end + 1),
                         .example = ReadText(fs::path(p).replace_extension(".yaml"))};
    if (r.title.starts_with("# ")) r.title.erase(0, 2);
    while (r.about.starts_with("\n")) r.about.erase(0, 1);
    c.recipes.push_back(std::move(r));
  }
  c.member_docs = MemberDocs(build, Folder(kind, type));
  return c;
}

// Decodes the component's section of its example into a fresh default and validates it.
Error CheckExample(const docgen::Component& c, const std::string& example) {
  Result<cfgmap::Value> parsed = cfgmap::ParseYAML(example);
  if (!parsed.ok()) return parsed.error();
  const cfgmap::Value* at = &*parsed;
  for (const std::string& key : {c.kind + "s", c.type}) {
    if (!at->IsMap() || !at->map().contains(key)) return Errorf("has no section {}s::{}", c.kind, c.type);
    at = &at->map().at(key);
  }
  component::ConfigPtr cfg = c.fresh ? c.fresh() : nullptr;
  if (cfg == nullptr) return Error::New("no factory to decode it with");
  cfgmap::Value section = at->IsNull() ? cfgmap::Value(cfgmap::Value::Map{}) : *at;
  if (!section.IsMap()) return Errorf("section {}s::{} is not a map", c.kind, c.type);
  if (Error err = cfgmap::Conf::NewFromStringMap(section.map()).Unmarshal(cfg.get())) return err;
  return cfgmap::Validate(*cfg);
}

int Usage() {
  std::cerr << "usage: quarnel-docgen --source-dir=DIR --build-dir=DIR --agent=PROGRAM (--out=DIR | --check=DIR)\n";
  return 2;
}

// What a command wrote to its standard output; an error when it failed.
Result<std::string> Output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Errorf("cannot run {}", cmd);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("{} failed (status {})", cmd, status);
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// feature-gates.md: every gate the agent knows, as its `featuregate` command
// lists them (the gates of every component and of the service alike), with
// the versions of each gate's own entry.
Result<std::string> RenderGates(const fs::path& agent) {
  Result<std::string> list = Output(Quote(agent.string()) + " featuregate");
  if (!list.ok()) return list.error();
  std::string page =
      "<!-- Generated by quarnel-docgen from `quarnel-agent featuregate`. Do not edit: see "
      "internal/docgen/README.md. -->\n# Feature gates\n\n"
      "Switched with `--feature-gates=<id>,-<id>` (see the README). Alpha gates are off by default, beta gates "
      "on; a stable gate cannot be switched off, a deprecated one not on.\n\n"
      "| gate | stage | on by default | since | until | description |\n|---|---|---|---|---|---|\n";
  std::istringstream lines(*list);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string id, enabled, stage;
    if (!(in >> id >> enabled >> stage)) continue;
    std::string description;
    std::getline(in, description);
    description.erase(0, description.find_first_not_of(' '));
    Result<std::string> one = Output(Quote(agent.string()) + " featuregate " + Quote(id));
    if (!one.ok()) return one.error();
    std::string from, to;
    std::istringstream fields(*one);
    for (std::string f; std::getline(fields, f);) {
      if (f.starts_with("From Version: ")) from = f.substr(14);
      if (f.starts_with("To Version: ")) to = f.substr(12);
    }
    std::string text;
    for (char c : description) text += c == '|' ? std::string("\\|") : std::string(1, c);
    page += "| <a id=\"" + id + "\"></a>`" + id + "` | " + stage + " | " + (enabled == "true" ? "yes" : "no") + " | " +
            from + " | " + to + " | " + text + " |\n";
  }
  return page;
}

// Every gate of the agent, as its `featuregate` command lists them.
Result<std::vector<docgen::Gate>> AgentGates(const fs::path& agent) {
  Result<std::string> list = Output(Quote(agent.string()) + " featuregate");
  if (!list.ok()) return list.error();
  std::vector<docgen::Gate> out;
  std::istringstream lines(*list);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    docgen::Gate g;
    std::string enabled;
    if (!(in >> g.id >> enabled >> g.stage)) continue;
    g.enabled = enabled == "true";
    std::getline(in, g.description);
    g.description.erase(0, g.description.find_first_not_of(' '));
    for (char& ch : g.stage) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(std::move(g));
  }
  return out;
}

// Whether a gate changes the component: its id starts with the component's
// name ("receiver.apache.", "postgresqlreceiver.", "processor.k8sattributes."),
// or it is one of the gates of the log library and the component is a log
// receiver built on it (one with an `operators` list).
bool GateOf(const docgen::Gate& g, const docgen::Component& c, bool log_receiver) {
  std::string name;
  for (char ch : c.type) {
    if (ch != '_') name += ch;
  }
  for (const std::string& p : {c.kind + "." + name + ".", c.kind + "." + name + c.kind + ".", name + c.kind + ".",
                               name + ".", "processor." + name + "."}) {
    if (g.id.starts_with(p)) return true;
  }
  if (c.type == "host_metrics" && g.id.starts_with("scraper.")) return true;  // its scrapers' gates
  return log_receiver && (g.id == "lumbra.synchronousLogEmitter" || g.id == "pkg.lumbra.addDefaultScopeName");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path source, build, out, check, agent;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view flag, fs::path& into) {
      if (!a.starts_with(flag)) return false;
      into = a.substr(flag.size());
      return true;
    };
    if (!value("--source-dir=", source) && !value("--build-dir=", build) && !value("--out=", out) &&
        !value("--check=", check) && !value("--agent=", agent)) {
      return Usage();
    }
  }
  if (source.empty() || build.empty() || agent.empty() || out.empty() == check.empty()) return Usage();

  Result<component::factory::Factories> table = components::Components();
  if (!table.ok()) {
    std::cerr << "quarnel-docgen: " << table.error().Message() << "\n";
    return 1;
  }
  std::vector<docgen::Component> all;
  auto each = [&](const char* kind, const auto& map, auto signals) {
    for (const auto& [type, f] : map) {
      if (type != f->Type()) continue;  // a deprecated alias
      docgen::Component c = Make(kind, type.String(), f, source, build);
      c.signals = signals(*f);
      all.push_back(std::move(c));
    }
  };
  auto pipeline = [](const auto& f) { return PipelineSignals(f); };
  each("receiver", table->receivers, pipeline);
  for (docgen::Component& c : all) {
    if (c.type == "iis" || c.type == "windows_perf_counters" || c.type == "windows_event_log") {
      c.example_check =
          "its section is checked against the receiver's record; on Linux `quarnel-agent validate` reads it and "
          "then refuses the receiver, which runs on Windows only";
    }
  }
  for (docgen::Component& c : all) {
    if (c.type != "prometheus") continue;
    // The Prometheus configuration encodes itself in the server's own form.
    c.encoded_docs = {
        {"config::global", "Settings every scrape job takes unless it sets its own."},
        {"config::global::evaluation_interval", "Accepted for Prometheus configurations; no rules are evaluated."},
        {"config::global::metric_name_escaping_scheme", "How names outside the legacy character set are escaped."},
        {"config::global::metric_name_validation_scheme", "Which metric names are valid: utf8 or legacy."},
        {"config::global::scrape_interval", "Time between two scrapes of a target."},
        {"config::global::scrape_protocols", "Exposition formats asked for, in order of preference."},
        {"config::global::scrape_timeout", "Time one scrape may take."},
    };
    c.free_rows = {
        {.path = "config::scrape_configs",
         .type = "list of section",
         .default_value = {},
         .description =
             "The scrape jobs, each in the Prometheus server's own form; required unless target_allocator is set."},
    };
    // A scrape job's keys, from the texts beside the job's field table.
    std::vector<docgen::KeyRow> job_keys;
    for (const promengine::config::KeyText& t : promengine::config::ScrapeConfigKeyTexts()) {
      job_keys.push_back({.path = std::string(t.key),
                          .type = std::string(t.type),
                          .default_value = std::string(t.default_value),
                          .description = std::string(t.description)});
    }
    Result<std::vector<docgen::KeyRow>> job_rows = docgen::ListedRows("config::scrape_configs[]", job_keys);
    if (!job_rows.ok()) {
      std::cerr << "quarnel-docgen: prometheus: " << job_rows.error().Message() << "\n";
      return 1;
    }
    c.free_rows.insert(c.free_rows.end(), job_rows->begin(), job_rows->end());
  }
  for (docgen::Component& c : all) {
    if (c.type != "host_metrics") continue;
    for (const hostmetricsreceiver::ScraperEntry& e : hostmetricsreceiver::ScraperFactories()) {
      const std::string type = e.factory->Type().String();
      c.parts.push_back({.path = "scrapers::" + type,
                         .description = "The " + type + " scraper: present, it runs; its settings below.",
                         .config = e.factory->CreateDefaultConfig()});
    }
  }
  each("processor", table->processors, pipeline);
  each("exporter", table->exporters, pipeline);
  each("extension", table->extensions, [](const extension::Factory& f) {
    return std::vector<docgen::Signal>{{"extension", std::string(component::StabilityString(f.Stability()))}};
  });
  each("connector", table->connectors, [](const auto&) { return std::vector<docgen::Signal>{}; });
  {
    auto f = deltatocumulativeprocessor::NewFactory();
    docgen::Component c = Make("processor", f->Type().String(), f, source, build);
    c.signals = PipelineSignals(*f);
    c.note = "Not in the agent's factory table: a configuration cannot name it yet.";
    c.aliases.clear();  // nor by its old name
    c.example_check =
        "its section is checked against the processor's record; `quarnel-agent validate` refuses it, since the "
        "agent's table does not hold the processor";
    all.push_back(std::move(c));
  }

  // Shared keys whose record's text is not true of the component, by kind/type.
  const std::map<std::string, std::map<std::string, std::string>> own_texts = {
      {"receiver/postgresql",
       {{"tls::insecure",
         "Connect without TLS (sslmode disable): the connection and the password go in clear. False: TLS, the "
         "server's certificate verified (verify-full) unless insecure_skip_verify (require)."}}},
      {"receiver/mysql",
       {{"tls::insecure",
         "Connect without TLS unless ca_file or ca_pem is set: the connection and the password then go in clear. "
         "True while the section leaves `tls` out; a `tls` section that leaves it out turns TLS on."}}},
      {"receiver/kubelet_stats",
       {{"dialer", "Accepted; the kubelet connection does not use it."},
        {"dialer::timeout", "Accepted; has no effect on the kubelet connection."},
        {"k8s_api_config::auth_type",
         "How to authenticate to the API server: serviceAccount (the pod's account), kubeConfig (the kubeconfig "
         "file's context), tls or none."},
        {"k8s_api_config::kube_api_qps", "Requests per second to the API server (auth_type kubeConfig)."},
        {"k8s_api_config::kube_api_burst", "Burst of requests to the API server (auth_type kubeConfig)."}}},
      {"receiver/file_log",
       {{"id",
         "ID of the receiver's file-reading stage (file_input); the read positions kept in `storage` are kept under "
         "it, so a new id reads the files afresh."},
        {"type", "Type of the receiver's file-reading stage: file_input."},
        {"output",
         "IDs of the `operators` entries the read records go to; empty: the first of the list (or straight out of "
         "the receiver when the list is empty)."}}},
      {"exporter/otlp_http",
       {{"endpoint",
         "URL of the server to send to; a signal's path (/v1/traces ...) is added to it. Required unless each "
         "signal's own endpoint (traces_endpoint ...) is set."}}},
  };
  for (docgen::Component& c : all) {
    if (auto it = own_texts.find(c.kind + "/" + c.type); it != own_texts.end()) c.key_texts = it->second;
  }
  // Keys of shared records that a component refuses left out.
  const std::map<std::string, std::vector<std::string>> own_required = {
      {"mongodb", {"hosts[]::endpoint"}},
      {"redis", {"endpoint"}},
  };
  for (docgen::Component& c : all) {
    if (auto it = own_required.find(c.type); it != own_required.end()) c.required_keys = it->second;
  }

  // Each example's section must decode into the component's record and pass its checks.
  bool bad = false;
  for (const docgen::Component& c : all) {
    if (Error err = CheckExample(c, c.example)) {
      std::cerr << "quarnel-docgen: internal/docgen/components/" << c.type << ".yaml: " << err.Message() << "\n";
      bad = true;
    }
    for (const docgen::PageRecipe& r : c.recipes) {
      if (Error err = r.example.empty() ? Error::New("no configuration beside it") : CheckExample(c, r.example)) {
        std::cerr << "quarnel-docgen: internal/docgen/components/recipes/ (" << c.type << ", " << r.title
                  << "): " << err.Message() << "\n";
        bad = true;
      }
    }
  }
  // The gates of each component, with the log library's on its log receivers.
  Result<std::vector<docgen::Gate>> gate_list = AgentGates(agent);
  if (!gate_list.ok()) {
    std::cerr << "quarnel-docgen: " << gate_list.error().Message() << "\n";
    return 1;
  }
  for (docgen::Component& c : all) {
    Result<std::vector<docgen::KeyRow>> rows = docgen::KeyRows(c);
    const std::string key = c.kind + "s::" + c.type + "::operators";
    const bool log_receiver = rows.ok() && std::any_of(rows->begin(), rows->end(),
                                                       [&](const docgen::KeyRow& r) { return r.path == key; });
    for (const docgen::Gate& g : *gate_list) {
      if (GateOf(g, c, log_receiver)) c.gates.push_back(g);
    }
  }
  Result<docgen::Pages> pages = docgen::Render(all);
  if (!pages.ok()) {
    std::cerr << "quarnel-docgen: " << pages.error().Message() << "\n";
    return 1;
  }
  if (bad) return 1;
  Result<std::vector<docgen::ContextDoc>> contexts = docgen::StatementContexts();
  if (!contexts.ok()) {
    std::cerr << "quarnel-docgen: " << contexts.error().Message() << "\n";
    return 1;
  }
  (*pages)["statements.md"] = docgen::RenderStatements(*contexts);
  // Every operator type the registry holds once the factories are made, each from its default record.
  std::vector<docgen::Component> ops;
  const operators::Registry& registry = operators::DefaultRegistry();
  // An operator's paragraph, shown above its example: components/operators/<type>.md, when there is one.
  const fs::path op_dir = source / "internal/docgen/components/operators";
  {
    const std::vector<std::string> types = registry.Types();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(op_dir, ec)) {
      const std::string stem = e.path().stem().string();
      if (e.path().extension() == ".md" && std::find(types.begin(), types.end(), stem) == types.end()) {
        std::cerr << "quarnel-docgen: " << e.path().string() << ": no operator type " << stem << "\n";
        bad = true;
      }
    }
  }
  for (const std::string& type : registry.Types()) {
    docgen::Component c{.kind = "operator", .type = type};
    c.config = registry.DefaultConfig(type);
    c.example = std::string(registry.Example(type));
    c.about = ReadText(op_dir / (type + ".md"));
    c.prefix = "";
    if (type == "assign_keys") {
      c.note = "Present while the feature gate `" + std::string(lumbra::metadata::LogsAssignKeysGate().ID()) +
               "` is on (its default; see [feature-gates.md](feature-gates.md)).";
    }
    ops.push_back(std::move(c));
    // Its example entry must decode into its configuration and build.
    if (Error err = operators::CheckExample(type, component::TelemetrySettings{})) {
      std::cerr << "quarnel-docgen: " << err.Message() << "\n";
      bad = true;
    }
  }
  if (bad) return 1;
  std::vector<std::string> users;  // the components with an `operators` list
  for (const docgen::Component& c : all) {
    Result<std::vector<docgen::KeyRow>> rows = docgen::KeyRows(c);
    if (!rows.ok()) continue;  // Render named it
    const std::string key = c.kind + "s::" + c.type + "::operators";
    if (std::any_of(rows->begin(), rows->end(), [&](const docgen::KeyRow& r) { return r.path == key; })) {
      users.push_back(c.type);
    }
  }
  Result<std::string> op_page = docgen::RenderOperators(ops, users);
  if (!op_page.ok()) {
    std::cerr << "quarnel-docgen: " << op_page.error().Message() << "\n";
    return 1;
  }
  (*pages)["operators.md"] = *op_page;
  // service.md: the service record's keys, a pipeline's and the telemetry
  // factory's default configuration (decoded from an empty section, as
  // print-config shows it), with the paragraph and examples of
  // internal/docgen/service/.
  {
    Result<tessark::Factories> dist = components::Distribution();
    if (!dist.ok() || dist->telemetry == nullptr) {
      std::cerr << "quarnel-docgen: no telemetry factory: " << (dist.ok() ? "" : dist.error().Message()) << "\n";
      return 1;
    }
    component::ConfigPtr telemetry = dist->telemetry->CreateDefaultConfig();
    if (Error err = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{}).Unmarshal(telemetry.get())) {
      std::cerr << "quarnel-docgen: service::telemetry: an empty section does not decode: " << err.Message() << "\n";
      return 1;
    }
    std::vector<docgen::Component> sections = {
        {.kind = "service",
         .type = "service",
         .config = std::make_shared<component::TypedConfig<tessark::ServiceConfig>>(),
         .prefix = "service"},
        {.kind = "service",
         .type = "service",
         .config = std::make_shared<component::TypedConfig<service::pipelines::PipelineConfig>>(),
         .about = "One pipeline: the components it runs.",
         .prefix = "service::pipelines::<name>"},
        {.kind = "service", .type = "service", .config = telemetry, .prefix = "service::telemetry"},
    };
    const fs::path dir = source / "internal/docgen/service";
    std::vector<docgen::ServiceExample> examples;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".yaml") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) examples.push_back({f.filename().string(), ReadText(f)});
    Result<std::string> page = docgen::RenderService(ReadText(dir / "service.md"), sections, examples);
    if (!page.ok()) {
      std::cerr << "quarnel-docgen: " << page.error().Message() << "\n";
      return 1;
    }
    (*pages)["service.md"] = *page;
    // The instruments of every component table, as the build generated them.
    const fs::path manifest = build / "telemetry-tables.txt";
    if (!fs::exists(manifest)) {
      std::cerr << "quarnel-docgen: " << manifest.string() << " is missing (configure the build)\n";
      return 1;
    }
    std::vector<std::pair<std::string, std::string>> tables;
    std::istringstream listed(ReadText(manifest));
    for (std::string line; std::getline(listed, line);) {
      if (line.empty()) continue;
      if (!fs::exists(build / line)) {
        std::cerr << "quarnel-docgen: " << (build / line).string() << " is missing (build the agent first)\n";
        return 1;
      }
      tables.emplace_back(line, ReadText(build / line));
    }
    // In pipeline order: receivers, scrapers, processors, exporters, then the
    // rest; a kind's helper before its members, then by path.
    auto rank = [](const std::string& path) {
      static const std::vector<std::string> kKinds = {"receiver/", "scraper/", "processor/", "exporter/"};
      size_t kind = kKinds.size();
      for (size_t i = 0; i < kKinds.size(); ++i) {
        if (path.starts_with(kKinds[i])) kind = i;
      }
      const std::string member = path.substr(0, path.find('/', path.find('/') + 1));
      return std::make_tuple(kind, !member.ends_with("helper"), path);
    };
    std::stable_sort(tables.begin(), tables.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    // The instruments the HTTP and gRPC libraries make, which no table declares.
    const std::string instrumentation = "internal/docgen/instrumentation.yaml";
    tables.emplace_back(instrumentation, ReadText(source / instrumentation));
    Result<docgen::Catalogue> catalogue = docgen::ParseCatalogues(tables);
    if (!catalogue.ok()) {
      std::cerr << "quarnel-docgen: " << catalogue.error().Message() << "\n";
      return 1;
    }
    auto served = [](const std::string& level, const std::string& meter, const std::string& name) {
      const configtelemetry::Level l = level == "basic"    ? configtelemetry::kLevelBasic
                                       : level == "normal" ? configtelemetry::kLevelNormal
                                                           : configtelemetry::kLevelDetailed;
      for (const service::sdk::View& v : service::metadata::DefaultViews(l)) {
        if (v.drop && v.meter_name == meter &&
            (v.instrument_pattern.empty() || service::sdk::MatchPattern(v.instrument_pattern, name))) {
          return false;
        }
      }
      return true;
    };
    (*pages)["self-metrics.md"] = docgen::RenderSelfMetrics(*catalogue, served);
  }
  Result<std::string> gates = RenderGates(agent);
  if (!gates.ok()) {
    std::cerr << "quarnel-docgen: " << gates.error().Message() << "\n";
    return 1;
  }
  (*pages)["feature-gates.md"] = *gates;
  // The repository README's list of components, between its markers.
  const fs::path readme_path = source / "README.md";
  const std::string readme = ReadText(readme_path);
  Result<std::string> readme_now = docgen::ReplaceReadmeList(readme, docgen::RenderReadmeList(all));
  if (!readme_now.ok()) {
    std::cerr << "quarnel-docgen: " << readme_path.string() << ": " << readme_now.error().Message() << "\n";
    return 1;
  }
  if (!check.empty()) {
    if (*readme_now != readme) {
      std::cerr << "quarnel-docgen: " << readme_path.string()
                << ": its list of components differs from the factory table\nregenerate with: quarnel-docgen "
                   "--source-dir="
                << source.string() << " --build-dir=" << build.string() << " --agent=" << agent.string()
                << " --out=" << check.string() << "\n";
      return 1;
    }
    if (Error err = docgen::Check(*pages, check)) {
      std::cerr << err.Message() << "\nregenerate with: quarnel-docgen --source-dir=" << source.string()
                << " --build-dir=" << build.string() << " --agent=" << agent.string() << " --out=" << check.string()
                << "\n";
      return 1;
    }
    return 0;
  }
  if (Error err = docgen::Write(*pages, out)) {
    std::cerr << "quarnel-docgen: " << err.Message() << "\n";
    return 1;
  }
  if (*readme_now != readme) {
    std::ofstream f(readme_path, std::ios::binary | std::ios::trunc);
    f << *readme_now;
    if (!f) {
      std::cerr << "quarnel-docgen: cannot write " << readme_path.string() << "\n";
      return 1;
    }
  }
  return 0;
}
