/*
 * Decodes and checks the receiver's configuration. Unmarshal works in three passes: the plain
 * fields, then the names of keys no field takes, then the scrapers section, where each key picks a
 * factory from the scraper table and its settings are decoded over that factory's defaults. The
 * order matters, since root_path must be known before it is handed to a scraper's configuration.
 * Validate runs separately on the finished record.
 */
#include "receiver/hostmetricsreceiver/config.h"

#include "internal/base/hint.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/scrapers.h"

namespace quarnel::hostmetricsreceiver {

cfgmap::FieldList<Config> Config::Fields() {
  return {
      cfgmap::Field(",squash", &Config::controller_config, "ControllerConfig"),
      cfgmap::Field("scrapers", &Config::scrapers)
          .Doc("Scrapers to run, by name (cpu, disk, filesystem, load, memory, network, nfs, paging, processes, "
               "process, system), each with its settings.")
          .Required(),
      cfgmap::Field("root_path", &Config::root_path)
          .Doc("Root of the host's file system, when the agent runs in a container with it mounted (`/hostfs`); what "
               "each scraper reads under it is listed above. It must exist; empty or `/`: the agent's own root."),
      cfgmap::Field("metadata_collection_interval", &Config::metadata_collection_interval)
          .Doc("Time between two host entity events, the records it sends on a logs pipeline (the first at its "
               "start); 0: the first only.")};
}

Config DefaultConfig() { return Config{}; }

// A nil section leaves the record as it was, defaults included. On an error the record may be
// partly filled, so the caller must not use it.
Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  // A copy, because the scrapers section is deleted from it and still has to be found in conf
  // further down.
  cfgmap::Conf own = conf;
  own.Delete("scrapers");  // decoded below, through the scraper table
  // Without this, decoding into this object would call this very method again.
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  // Keys no field takes are ignored; they are kept to be named in a warning.
  ignored_keys.clear();
  // `scrapers` is added by hand, since it was taken out of the decoded copy. If the known keys
  // cannot be determined, no key is reported as ignored.
  cfgmap::detail::KeySet known;
  known.insert("scrapers");
  if (cfgmap::detail::KnownKeys<Config>(known)) {
    const std::vector<std::string> taken(known.begin(), known.end());
    for (const auto& [key, unused] : conf.Tree()) {
      if (known.count(key) != 0) continue;
      const std::string close = ClosestWord(key, taken);
      // If the closest word to `root_pth` is `root_path`, the entry reads "root_pth (did you mean
      // `root_path`?)"; with no close word it is the bare key.
      ignored_keys.push_back(close.empty() ? key : key + " (did you mean `" + close + "`?)");
    }
  }
  scrapers.clear();
  Result<cfgmap::Conf> section = conf.Sub("scrapers");
  if (!section.ok()) return section.error();
  for (const auto& [key, unused] : section->Tree()) {
    // Two different failures: `cp-u` is not a valid type name and stops here, while `cpus` is
    // valid but has no table entry and stops below.
    Result<component::Type> type = component::NewType(key);
    if (!type.ok()) return Error::New("invalid scraper key name: " + key);
    const ScraperEntry* entry = FindScraper(type->String());
    if (entry == nullptr) {
      std::vector<std::string> types;
      for (const ScraperEntry& e : ScraperFactories()) types.push_back(e.factory->Type().String());
      return WithHint(Error::New("invalid scraper key: " + type->String()), "scrapers::" + key,
                      "no such scraper; " + SuggestOrList(key, types, "accepted scrapers"));
    }
    Result<cfgmap::Conf> sub = section->Sub(key);
    if (!sub.ok()) return sub.error();
    // A key without settings, such as `cpu:`, therefore still gives a usable configuration.
    component::ConfigPtr cfg = entry->factory->CreateDefaultConfig();
    // What the scraper's decoding says names its keys below the scraper's.
    const std::string at = "scrapers::" + key;
    cfgmap::WarningPrefix below(at);
    if (Error err = sub->Unmarshal(cfg.get())) {
      return cfgmap::WrapKeepingSource(err, [&](const Error& e) {
        return Error::Make<KeyPrefixError>(
            fmt::format("error reading settings for scraper type {}: {}", Quote(type->String()), e.Message()), at, e);
      });
    }
    // Only entries with this hook take the root path; it runs after decoding so that it acts on
    // the final settings.
    if (entry->set_root_path) entry->set_root_path(*cfg, root_path);
    scrapers[type->String()] = std::move(cfg);
  }
  return {};
}

// Collects every failed check instead of stopping at the first, and joins them in this order. The
// scrapers' own settings are not checked here.
Error Config::Validate() const {
  std::vector<Error> errs;
  if (scrapers.empty())
    errs.push_back(Error::New("must specify at least one scraper when using host_metrics receiver"));
  // Zero is allowed and means a single event.
  if (metadata_collection_interval.count() < 0) {
    errs.push_back(Error::New("metadata_collection_interval must not be negative"));
  }
  if (Error err = hostrootenv::ValidateRootPath(root_path)) errs.push_back(std::move(err));
  return Join(errs);
}

}  // namespace quarnel::hostmetricsreceiver
