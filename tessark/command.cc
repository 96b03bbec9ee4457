#include "tessark/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>

#include "component/factory/pipeline_factory.h"
#include "featuregate/flags.h"
#include "internal/base/hint.h"
#include "tessark/encode.h"
#include "tessark/print_config.h"

namespace quarnel::tessark {
namespace {

constexpr std::string_view kConfigUsage =
    "Locations to the config file(s), note that only a single location can be set per flag entry e.g. "
    "`--config=file:/path/to/first --config=file:path/to/second`.";
constexpr std::string_view kSetUsage =
    "Set arbitrary component config property. The component has to be defined in the config file and the flag has "
    "a higher precedence. Array config properties are overridden and maps are joined. Example "
    "--set=processors.batch.timeout=2s";
constexpr std::string_view kPrintConfigLong =
    "Prints the Collector's configuration with different levels of processing:\n\n- redacted: Shows the resolved "
    "configuration with sensitive data redacted (default)\n- unredacted: Shows the resolved configuration with all "
    "sensitive data visible\n\nThe output prints in YAML by default. To print JSON use --format=json,\nhowever this "
    "is considered unstable.\n\nValidation is enabled by default, as a safety measure.";

constexpr std::string_view kFeatureGateLong = "Display information about available feature gates and their status";
constexpr std::string_view kComponentsLong =
    "Outputs available components in this collector distribution including their stability levels. The output "
    "format is not stable and can change between releases.";

// The parser's help layout, with two things of our own: a command's own
// help opens with its long text when it has one (the short text is for the
// list of sub-commands), and its usage line names its arguments.
class HelpFormatter final : public CLI::Formatter {
 public:
  struct Texts {
    std::string long_help;
    std::string arguments;  // after the command's name in its usage line, e.g. "[feature-id]"
  };
  void Set(const CLI::App* app, Texts texts) { texts_[app] = std::move(texts); }

  std::string make_description(const CLI::App* app) const override {
    auto it = texts_.find(app);
    if (it == texts_.end() || it->second.long_help.empty()) return CLI::Formatter::make_description(app);
    return it->second.long_help + "\n";
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    auto it = texts_.find(app);
    if (it == texts_.end() || it->second.arguments.empty()) return usage;
    const std::string head = get_label("Usage") + ": " + name;
    if (usage.rfind(head, 0) != 0) return usage;
    return head + " " + it->second.arguments + usage.substr(head.size());
  }

 private:
  std::map<const CLI::App*, Texts> texts_;
};

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The stability entries of each kind; "profiles" for a factory that makes
// the signal.
template <class K>
Plain::Map PipelineStability(const component::factory::Factory<K>& f) {
  Plain::Map out = {{"logs", std::string(component::StabilityString(f.LogsStability()))},
                    {"metrics", std::string(component::StabilityString(f.MetricsStability()))},
                    {"traces", std::string(component::StabilityString(f.TracesStability()))}};
  const auto* x = dynamic_cast<const component::factory::XFactory<K>*>(&f);
  if (x != nullptr && x->ProfilesStability() != component::StabilityLevel::Undefined) {
    out.emplace("profiles", std::string(component::StabilityString(x->ProfilesStability())));
  }
  return out;
}

Plain::Map ConnectorStability(const connector::Factory& f) {
  return {{"logs-to-logs", std::string(component::StabilityString(f.LogsToLogsStability()))},
          {"logs-to-metrics", std::string(component::StabilityString(f.LogsToMetricsStability()))},
          {"logs-to-traces", std::string(component::StabilityString(f.LogsToTracesStability()))},
          {"metrics-to-logs", std::string(component::StabilityString(f.MetricsToLogsStability()))},
          {"metrics-to-metrics", std::string(component::StabilityString(f.MetricsToMetricsStability()))},
          {"metrics-to-traces", std::string(component::StabilityString(f.MetricsToTracesStability()))},
          {"traces-to-logs", std::string(component::StabilityString(f.TracesToLogsStability()))},
          {"traces-to-metrics", std::string(component::StabilityString(f.TracesToMetricsStability()))},
          {"traces-to-traces", std::string(component::StabilityString(f.TracesToTracesStability()))}};
}

// Every factory once, under its own type, in ascending type order.
template <class F, class StabilityFn>
Plain::List SortedEntries(const component::factory::FactoryMap<F>& m, const ModuleMap& modules, StabilityFn stab) {
  std::vector<std::pair<std::string, std::shared_ptr<F>>> canonical;
  for (const auto& [type, f] : m) {
    if (f->Type() == type) canonical.emplace_back(type.String(), f);
  }
  std::sort(canonical.begin(), canonical.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Plain::List out;
  for (const auto& [type, f] : canonical) {
    auto mod = modules.find(f->Type());
    out.push_back(Plain::Map{
        {"name", type}, {"module", mod == modules.end() ? std::string() : mod->second}, {"stability", stab(*f)}});
  }
  return out;
}

// The count check of a command's positional arguments.
Error CheckArgs(const std::vector<std::string>& extras, size_t max, bool at_most) {
  for (const std::string& e : extras) {
    if (e.rfind("-", 0) == 0 && e.size() > 1) return Errorf("unknown flag: {}", e.substr(0, e.find('=')));
  }
  if (extras.size() > max || (!at_most && extras.size() != max)) {
    return at_most ? Errorf("accepts at most {} arg(s), received {}", max, extras.size())
                   : Errorf("accepts {} arg(s), received {}", max, extras.size());
  }
  return {};
}

struct SharedFlags {
  std::vector<std::string> configs;
  std::vector<std::string> sets;
};

void AddSharedFlags(CLI::App& app, SharedFlags& flags) {
  app.add_option("--config", flags.configs, std::string(kConfigUsage))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("TEXT");
  app.add_option("--set", flags.sets, std::string(kSetUsage))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("TEXT");
  featuregate::RegisterFlags(featuregate::GlobalRegistry(), app);
}

// The shared flags of the command that runs: those given before its name
// (the root's), then those given after it, so that a later --config wins
// over an earlier one wherever both stand; every --set still comes after
// every --config (UpdateSettingsUsingFlags).
Result<ConfigFlagValue> FlagValueOf(const SharedFlags& root, const SharedFlags* sub = nullptr) {
  ConfigFlagValue v{.values = root.configs, .sets = {}};
  std::vector<const std::string*> sets;
  for (const std::string& s : root.sets) sets.push_back(&s);
  if (sub != nullptr) {
    v.values.insert(v.values.end(), sub->configs.begin(), sub->configs.end());
    for (const std::string& s : sub->sets) sets.push_back(&s);
  }
  for (const std::string* s : sets) {
    Result<std::string> src = ConvertSetFlag(*s);
    if (!src.ok()) return src.error();
    v.sets.push_back(*src);
  }
  return v;
}

}  // namespace

std::string ConfigFlagValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out + "]";
}

Result<std::string> ConvertSetFlag(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return Error::New("missing equal sign");
  std::string key(arg.substr(0, eq));
  for (size_t pos = 0; (pos = key.find('.', pos)) != std::string::npos; pos += 2) key.replace(pos, 1, "::");
  key = Trim(key);
  std::string value = Trim(arg.substr(eq + 1));
  return "yaml:" + key + ": " + value;
}

Error UpdateSettingsUsingFlags(CollectorSettings& set, const ConfigFlagValue& flags) {
  cfgmap::ResolverSettings& rs = set.config_provider_settings.resolver_settings;
  std::vector<std::string> uris = flags.values;
  uris.insert(uris.end(), flags.sets.begin(), flags.sets.end());
  if (!uris.empty()) rs.uris = std::move(uris);
  if (rs.uris.empty()) return Error::New("at least one config flag must be provided");
  if (rs.default_scheme.empty()) rs.default_scheme = "env";
  if (rs.provider_factories.empty()) return Error::New("at least one Provider must be supplied");
  return {};
}

Result<std::string> ComponentsOutput(const CollectorSettings& set) {
  Result<Factories> f = set.factories ? set.factories() : Result<Factories>(Factories{});
  if (!f.ok()) return Errorf("failed to initialize factories: {}", f.error());
  auto pipeline_stab = [](const auto& factory) { return Plain(PipelineStability(factory)); };
  Plain::Map doc{
      {"buildinfo", Plain::Map{{"command", set.build_info.command},
                               {"description", set.build_info.description},
                               {"version", set.build_info.version}}},
      {"receivers", SortedEntries(f->receivers, f->receiver_modules, pipeline_stab)},
      {"processors", SortedEntries(f->processors, f->processor_modules, pipeline_stab)},
      {"exporters", SortedEntries(f->exporters, f->exporter_modules, pipeline_stab)},
      {"connectors", SortedEntries(f->connectors, f->connector_modules,
                                   [](const connector::Factory& c) { return Plain(ConnectorStability(c)); })},
      {"extensions",
       SortedEntries(f->extensions, f->extension_modules,
                     [](const extension::Factory& e) {
                       return Plain(Plain::Map{{"extension", std::string(component::StabilityString(e.Stability()))}});
                     })},
  };
  const cfgmap::ResolverSettings& rs = set.config_provider_settings.resolver_settings;
  std::vector<std::string> schemes;
  for (const cfgmap::ProviderFactory& pf : rs.provider_factories) {
    schemes.push_back(pf.Create(rs.provider_settings)->Scheme());
  }
  std::sort(schemes.begin(), schemes.end());
  Plain::List providers;
  for (const std::string& s : schemes) {
    auto it = set.provider_modules.find(s);
    providers.push_back(
        Plain::Map{{"scheme", s}, {"module", it == set.provider_modules.end() ? std::string() : it->second}});
  }
  doc["providers"] = providers;
  if (!set.converter_modules.empty()) {
    std::vector<std::string> mods = set.converter_modules;
    std::sort(mods.begin(), mods.end());
    Plain::List converters;
    for (const std::string& m : mods) converters.push_back(Plain::Map{{"module", m}});
    doc["converters"] = converters;
  }
  return EncodeYAML(Plain(std::move(doc)));
}

std::string AlignColumns(std::string_view text, size_t padding) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string> cells;
    size_t cs = 0;
    for (;;) {
      size_t tab = line.find('\t', cs);
      cells.emplace_back(line.substr(cs, tab == std::string_view::npos ? std::string_view::npos : tab - cs));
      if (tab == std::string_view::npos) break;
      cs = tab + 1;
    }
    rows.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(width[i] + padding - r[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

Error PrintFeatureGates(std::ostream& out, const featuregate::Registry& reg, const std::vector<std::string>& args) {
  std::vector<const featuregate::Gate*> gates;
  reg.VisitAll([&](const featuregate::Gate& g) { gates.push_back(&g); });
  std::sort(gates.begin(), gates.end(), [](const auto* a, const auto* b) { return a->ID() < b->ID(); });
  if (args.empty()) {
    std::string table = "ID\tEnabled\tStage\tDescription\n";
    for (const auto* g : gates) {
      table += fmt::format("{}\t{}\t{}\t{}\n", g->ID(), g->IsEnabled() ? "true" : "false",
                           featuregate::StageString(g->GetStage()), g->Description());
    }
    out << AlignColumns(table.substr(0, table.size() - 1), 2);
    out.flush();
    return out ? Error() : Error::New("write error");
  }
  for (const auto* g : gates) {
    if (g->ID() != args[0]) continue;
    out << "Feature: " << g->ID() << "\n"
        << "Enabled: " << (g->IsEnabled() ? "true" : "false") << "\n"
        << "Stage: " << featuregate::StageString(g->GetStage()) << "\n"
        << "Description: " << g->Description() << "\n"
        << "From Version: " << g->FromVersion() << "\n";
    if (!g->ToVersion().empty()) out << "To Version: " << g->ToVersion() << "\n";
    return {};
  }
  return Errorf("feature {} not found", Quote(args[0]));
}

int RunCommand(const CollectorSettings& base, const std::vector<std::string>& args, const IO& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;
  CLI::App app{"", base.build_info.command};
  // Set before the sub-commands are added: they share it.
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.set_version_flag("-v,--version", base.build_info.command + " version " + base.build_info.version);
  SharedFlags root_flags, validate_flags, print_flags;
  AddSharedFlags(app, root_flags);

  CLI::App* fg = app.add_subcommand("featuregate", "Display feature gates information");
  formatter->Set(fg, {.long_help = std::string(kFeatureGateLong), .arguments = "[feature-id]"});
  fg->allow_extras();
  CLI::App* comps = app.add_subcommand("components", "Outputs available components in this collector distribution");
  formatter->Set(comps, {.long_help = std::string(kComponentsLong), .arguments = ""});
  comps->allow_extras();
  CLI::App* validate = app.add_subcommand("validate", "Validates the config without running the collector");
  validate->allow_extras();
  AddSharedFlags(*validate, validate_flags);
  CLI::App* print = app.add_subcommand("print-config", "Prints the Collector's configuration in the specified mode");
  print->alias("print-initial-config");
  formatter->Set(print, {.long_help = std::string(kPrintConfigLong), .arguments = ""});
  print->allow_extras();
  AddSharedFlags(*print, print_flags);
  std::string format = "yaml", mode = "redacted";
  bool validate_config = true;
  print->add_option("--format", format, "Output format: yaml (default), json (unstable))");
  print->add_option("--mode", mode, "Operating mode: redacted (default), unredacted");
  print->add_flag("--validate", validate_config, "Validation mode: true (default), false");
  CLI::App* help = app.add_subcommand("help", "Help about any command");
  formatter->Set(help, {.long_help = "", .arguments = "[command]"});
  help->allow_extras();
  app.require_subcommand(0, 1);

  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }

  auto fail = [&](const Error& e) {
    err << "Error: " << MessageWithHints(e) << "\n";
    return 1;
  };
  CollectorSettings set = base;
  const Context ctx = Context::Background();
  if (help->parsed()) {
    const std::vector<std::string> topic = help->remaining();
    if (topic.empty()) {
      out << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return 0;
    }
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : {fg, comps, validate, print, help}) {
      if (topic.size() == 1 && s->check_name(topic[0])) sub = s;
    }
    if (sub == nullptr) {
      std::string words;
      for (const std::string& w : topic) words += (words.empty() ? "" : " ") + w;
      return fail(Errorf("unknown help topic {}", Quote(words)));
    }
    out << formatter->make_help(sub, app.get_name() + " " + sub->get_name(), CLI::AppFormatMode::Normal);
    return 0;
  }
  if (fg->parsed()) {
    std::vector<std::string> extras = fg->remaining();
    if (Error e = CheckArgs(extras, 1, true)) return fail(e);
    if (Error e = PrintFeatureGates(out, featuregate::GlobalRegistry(), extras)) return fail(e);
    return 0;
  }
  if (comps->parsed()) {
    if (Error e = CheckArgs(comps->remaining(), 0, false)) return fail(e);
    Result<std::string> doc = ComponentsOutput(set);
    if (!doc.ok()) return fail(doc.error());
    out << *doc;
    return 0;
  }
  if (validate->parsed()) {
    if (Error e = CheckArgs(validate->remaining(), 0, false)) return fail(e);
    Result<ConfigFlagValue> fv = FlagValueOf(root_flags, &validate_flags);
    if (!fv.ok()) return fail(fv.error());
    if (Error e = UpdateSettingsUsingFlags(set, *fv)) return fail(e);
    Result<std::unique_ptr<Collector>> c = Collector::New(set);
    if (!c.ok()) return fail(c.error());
    if (Error e = (*c)->DryRun(ctx)) return fail(e);
    out << "The configuration is valid.\n";
    return 0;
  }
  if (print->parsed()) {
    if (Error e = CheckArgs(print->remaining(), 0, false)) return fail(e);
    Result<ConfigFlagValue> fv = FlagValueOf(root_flags, &print_flags);
    if (!fv.ok()) return fail(fv.error());
    if (Error e = UpdateSettingsUsingFlags(set, *fv)) return fail(e);
    PrintContext pc{.ctx = ctx, .out = &out, .set = set, .format = format, .validate = validate_config};
    std::string lowered = mode;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    Error e;
    if (lowered == "redacted") {
      e = PrintRedactedConfig(pc);
    } else if (lowered == "unredacted") {
      e = PrintUnredactedConfig(pc);
    } else {
      e = Errorf("invalid mode {}: modes are: redacted, unredacted", Quote(mode));
    }
    return e ? fail(e) : 0;
  }
  Result<ConfigFlagValue> fv = FlagValueOf(root_flags);
  if (!fv.ok()) return fail(fv.error());
  if (Error e = UpdateSettingsUsingFlags(set, *fv)) return fail(e);
  Result<std::unique_ptr<Collector>> c = Collector::New(set);
  if (!c.ok()) return fail(c.error());
  if (Error e = (*c)->Run(ctx)) return fail(e);
  return 0;
}

}  // namespace quarnel::tessark
