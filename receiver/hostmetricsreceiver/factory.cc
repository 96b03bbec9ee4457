/*
 * Holds the table of scrapers and builds the receiver's metrics and logs sides. Config::Unmarshal
 * looks scrapers up in the table while decoding, and CreateMetrics looks them up again by the same
 * type names to pair each factory with its decoded configuration. The metrics side becomes a
 * scraping controller; the logs side becomes a HostEntitiesReceiver. NewFactory registers the
 * gates first, because CreateMetrics reads the receiver's gates and may switch the process
 * scraper's.
 */
#include <map>

#include "featuregate/registry.h"
#include "internal/base/misuse.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/config.h"
#include "receiver/hostmetricsreceiver/entities.h"
#include "receiver/hostmetricsreceiver/factory.h"
#include "receiver/hostmetricsreceiver/internal/envfactory.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/diskscraper/diskscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/filesystemscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/loadscraper/loadscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/memoryscraper/memoryscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/networkscraper/networkscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfsscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/pagingscraper/pagingscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/processesscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/processscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/systemscraper.h"
#include "receiver/hostmetricsreceiver/scrapers.h"

namespace quarnel::hostmetricsreceiver {

// Built once, on the first call, and unchanged afterwards, so the entry pointers FindScraper
// returns stay valid until the process ends. To add a scraper, add its factory here; the decoder
// and its list of accepted names follow the table.
const std::vector<ScraperEntry>& ScraperFactories() {
  static const std::vector<ScraperEntry>* table = [] {
    auto* t = new std::vector<ScraperEntry>{
        // never destroyed: read until the process ends
        {cpuscraper::NewFactory()},
        {diskscraper::NewFactory()},
        {filesystemscraper::NewFactory(),
         [](component::Config& c, std::string_view root_path) {
           // The cast gives null for any other configuration type, which is then left alone.
           if (auto* t = dynamic_cast<component::TypedConfig<filesystemscraper::Config>*>(&c)) {
             t->Record().SetRootPath(root_path);
           }
         }},
        {loadscraper::NewFactory()},
        {memoryscraper::NewFactory()},
        {networkscraper::NewFactory()},
        {nfsscraper::NewFactory()},
        {pagingscraper::NewFactory()},
        {processesscraper::NewFactory()},
        {processscraper::NewFactory()},
        {systemscraper::NewFactory()},
    };
    // Two factories of one type would make the second unreachable, as FindScraper returns the
    // first match.
    std::map<std::string, int> seen;
    for (const ScraperEntry& e : *t) {
      // The count is read before it is raised: 0 at the first sight of a type, 1 at the second,
      // which triggers the report.
      if (seen[e.factory->Type().String()]++ > 0)
        Misuse("duplicate scraper factory " + Quote(e.factory->Type().String()));
    }
    return t;
  }();
  return *table;
}

// A linear search by exact type name; null when there is no such scraper, which both callers turn
// into an error.
const ScraperEntry* FindScraper(std::string_view type) {
  for (const ScraperEntry& e : ScraperFactories()) {
    if (e.factory->Type().String() == type) return &e;
  }
  return nullptr;
}

namespace {

// Switches a process scraper gate on for the whole process.
Error SwitchProcessGate(const component::CreateSettings& set, std::string_view receiver_gate,
                        std::string_view scraper_gate) {
  // Logged before the switch, so the warning appears even if setting the gate fails.
  set.telemetry.logger.Warn(
      "receiver-level gate enabled, enabling process scraper gate for the entire collector process. This affects all "
      "process scrapers running in this process, not just this receiver instance",
      {{"receiver-gate", std::string(receiver_gate)}, {"scraper-gate", std::string(scraper_gate)}});
  // Nothing in this function or its caller switches the gate off again, so it stays on after this
  // receiver is gone.
  return featuregate::GlobalRegistry().Set(scraper_gate, true);
}

// Keys of the section that no field takes are ignored; one warning names them.
void WarnIgnoredKeys(const component::CreateSettings& set, const Config& c) {
  if (c.ignored_keys.empty()) return;
  std::string keys;
  // Joins the names with a comma and a space, with no separator before the first.
  for (const std::string& k : c.ignored_keys) keys += (keys.empty() ? "" : ", ") + k;
  set.telemetry.logger.Warn("Ignoring configuration keys the receiver does not take", {{"keys", keys}});
}

// The steps are ordered: the gates are switched and the host-root environment is set up before the
// controller is made, because scrapers are created along with it and may already read the host
// then. The process scraper, for example, counts the cores at creation.
Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            component::ConfigPtr cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a host metrics receiver configuration");
  // CreateLogs warns as well, so a configuration used in both a metrics and a logs pipeline gives
  // the warning once for each.
  WarnIgnoredKeys(set, *c);
  // The two gates are independent: either, both or neither may be on, and each switches only its
  // own counterpart.
  if (metadata::DontEmitV0SystemConventionsGate().IsEnabled()) {
    if (Error err = SwitchProcessGate(set, metadata::kDontEmitV0GateID, metadata::kProcessDontEmitV0GateID)) {
      return Errorf("failed to disable the process scraper v0 conventions: {}", err);
    }
  }
  if (metadata::EmitV1SystemConventionsGate().IsEnabled()) {
    if (Error err = SwitchProcessGate(set, metadata::kEmitV1GateID, metadata::kProcessEmitV1GateID)) {
      return Errorf("failed to enable the process scraper v1 conventions: {}", err);
    }
  }
  // The returned map goes into every wrapped factory below. The filesystem scraper's configuration
  // got root_path earlier, during decoding, and is not touched here.
  const hostrootenv::EnvMap env = hostrootenv::SetHostRootEnvVars(c->root_path);
  scraperhelper::ControllerOptions opts;
  // The scrapers are held in a std::map, so they are added in order of type name, whatever their
  // order in the configuration or the table.
  for (const auto& [type, scfg] : c->scrapers) {
    const ScraperEntry* entry = FindScraper(type);
    // Decoding rejects unknown types already; this catches a Config that was filled in by code.
    if (entry == nullptr) return Errorf("host metrics scraper factory not found for key: {}", Quote(type));
    opts.factories_with_config.push_back(
        scraperhelper::AddFactoryWithConfig(NewEnvVarFactory(entry->factory, env), scfg));
  }
  // The reader keeps the boot time once read (internal/hoststats); there is
  // no process-wide switch to turn on here.
  return scraperhelper::NewMetricsController(c->controller_config, set, std::move(next), opts);
}

// Uses neither the scrapers nor the gates. The receiver gets its own copy of the Config record.
Result<std::shared_ptr<component::Component>> CreateLogs(const Context&, const component::CreateSettings& set,
                                                         component::ConfigPtr cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a host metrics receiver configuration");
  WarnIgnoredKeys(set, *c);
  return std::shared_ptr<component::Component>(std::make_shared<HostEntitiesReceiver>(*c, std::move(next), set));
}

}  // namespace

// Includes the process scraper's gates because the receiver's gates switch them, even when no
// process scraper is configured.
void RegisterGates() {
  metadata::RegisterGates();
  processscraper::metadata::RegisterGates();
}

// Building the table here, and not at the first decoding, makes a duplicate scraper type show up
// as soon as the factory is made.
std::shared_ptr<xreceiver::Factory> NewFactory() {
  RegisterGates();
  (void)ScraperFactories();
  // The default configuration is a function, so each caller gets a fresh record to decode into.
  return xreceiver::NewFactory(component::MustNewType(metadata::kType),
                               {[] { return component::NewConfig(DefaultConfig()); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta},
                                .logs = {CreateLogs, component::StabilityLevel::Development},
                                .deprecated_type_alias = component::MustNewType(metadata::kDeprecatedType)});
}

}  // namespace quarnel::hostmetricsreceiver
