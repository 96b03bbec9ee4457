/*
 * Describes the receiver's settings to the config loader and decides which combinations of them
 * are acceptable. The field tables give keys, help text and allowed values, while rules that span
 * several fields are in Config::Validate. Validation works on the entries that EntriesWithDefaults
 * returns, so inherited intervals and the default mode are judged like written ones. When storage
 * is configured, a last pass compares the watch entries in pairs, because their saved resource
 * versions must not collide.
 */
#include "receiver/k8sobjectsreceiver/config.h"

#include <chrono>
#include <set>

#include "component/filter/filter.h"
#include "internal/k8sinventory/observer.h"

namespace quarnel::k8sobjectsreceiver {

using cfgmap::Field;

cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  return {Field<APIConfig, std::string>("auth_type", &APIConfig::auth_type)
              .Doc(std::string("How to reach the API server: serviceAccount, kubeConfig, tls or none.") +
                   std::string(k8sclient::kKubeConfigPlainTextDoc))
              .OneOf({"serviceAccount", "kubeConfig", "tls", "none"}),
          Field<APIConfig, std::string>("context", &APIConfig::context)
              .Doc("Context of the kubeconfig file (auth_type kubeConfig)."),
          Field<APIConfig, float>("kube_api_qps", &APIConfig::kube_api_qps)
              .Doc("Most requests per second to the API server."),
          Field<APIConfig, int>("kube_api_burst", &APIConfig::kube_api_burst)
              .Doc("Most requests in a burst to the API server.")};
}

// The table can't express that one of the two keys is needed; that is left to Validate below.
cfgmap::FieldList<NamespaceFilter> NamespaceFilter::Fields() {
  return {
      Field("strict", &NamespaceFilter::strict).Doc("A namespace name left out; this or regexp is required."),
      Field("regexp", &NamespaceFilter::regexp)
          .Doc("A regular expression: namespaces in which it finds a match are left out; this or strict is required.")};
}

// Has no rules of its own: both values go to filter::Config, whose verdict is returned unchanged.
Error NamespaceFilter::Validate() const { return filter::Config{.strict = strict, .regex = regexp}.Validate(); }

cfgmap::FieldList<K8sObjectsConfig> K8sObjectsConfig::Fields() {
  return {
      Field("name", &K8sObjectsConfig::name).Doc("Plural resource name as the API serves it (events, pods ...)."),
      Field("group", &K8sObjectsConfig::group)
          .Doc("API group to prefer when several groups serve a resource of that name."),
      Field("namespaces", &K8sObjectsConfig::namespaces).Doc("Namespaces to collect from; empty: the whole cluster."),
      Field("exclude_namespaces", &K8sObjectsConfig::exclude_namespaces)
          .Doc("Namespaces left out (each with strict or regexp); the others are collected one by one."),
      Field("mode", &K8sObjectsConfig::mode)
          .Doc("pull (list every interval) or watch (follow the changes).")
          .OneOf({"pull", "watch"}),
      Field("label_selector", &K8sObjectsConfig::label_selector).Doc("Label selector of every list and watch."),
      Field("field_selector", &K8sObjectsConfig::field_selector).Doc("Field selector of every list and watch."),
      Field("interval", &K8sObjectsConfig::interval)
          .Doc("Pull mode: time between two lists; 0 takes the receiver's interval, or 1h."),
      Field("initial_delay", &K8sObjectsConfig::initial_delay).Doc("Pull mode: wait before the first list."),
      Field("resource_version", &K8sObjectsConfig::resource_version)
          .Doc("Pull mode: the exact version every list asks for; watch mode without storage: the start version."),
      Field("exclude_watch_type", &K8sObjectsConfig::exclude_watch_type)
          .Doc("Watch mode: event types not sent (ADDED, MODIFIED, DELETED)."),
  };
}

cfgmap::FieldList<Config> Config::Fields() {
  return {
      Field(",squash", &Config::api_config, "APIConfig"),
      Field("interval", &Config::interval).Doc("Time between two lists of pull entries that set none; 0: 1h."),
      Field("objects", &Config::objects).Doc("The kinds of object to collect, each as logs."),
      Field("storage", &Config::storage)
          .Doc("ID of a storage extension keeping the watches' resource versions across restarts."),
      Field("error_mode", &Config::error_mode)
          .Doc("A kind the cluster does not serve: propagate (fail the start), ignore (log it) or silent.")
          .OneOf({"propagate", "ignore", "silent"}),
      Field("include_initial_state", &Config::include_initial_state)
          .Doc("Watch entries first send the existing objects as ADDED."),
      Field("k8s_leader_elector", &Config::k8s_leader_elector)
          .Doc("ID of a leader-election extension deciding when the receiver runs."),
  };
}

namespace {

// Never returns an empty string, which lets SharedCheckpoint use an empty result to mean that no
// overlap was found.
std::string Where(const std::string& ns) { return ns.empty() ? "the whole cluster" : "namespace " + Quote(ns); }

// Two watches of one resource name would resume from each other's
// checkpoints when their namespace keys meet. A watch that leaves
// namespaces out may reach any namespace.
Error SharedCheckpoint(const std::vector<K8sObjectsConfig>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const K8sObjectsConfig& a = entries[i];
    if (a.mode != k8sinventory::kModeWatch) continue;
    // Starting at i + 1 visits each pair once and never compares an entry with itself.
    for (size_t j = i + 1; j < entries.size(); ++j) {
      const K8sObjectsConfig& b = entries[j];
      // Only the resource name is compared, so entries that differ just in group or selectors
      // still count as the same resource.
      if (b.mode != k8sinventory::kModeWatch || a.name != b.name) continue;
      std::string where;
      // The exclusion filters are not evaluated here. One such entry in the pair is enough to
      // count as an overlap, whatever namespaces the other one lists.
      if (!a.exclude_namespaces.empty() || !b.exclude_namespaces.empty()) {
        where = "namespaces that both may collect";
      } else {
        // An empty list stands for the whole cluster and gets the single key "". Two cluster-wide
        // watches therefore meet on "", while a cluster-wide watch and one of "default" have
        // different keys and pass.
        std::vector<std::string> na = a.namespaces.empty() ? std::vector<std::string>{""} : a.namespaces;
        std::vector<std::string> nb = b.namespaces.empty() ? std::vector<std::string>{""} : b.namespaces;
        for (const std::string& n : na) {
          if (std::find(nb.begin(), nb.end(), n) != nb.end()) {
            where = Where(n);
            break;
          }
        }
      }
      if (where.empty()) continue;
      // The first clash ends the search, so a config with several is reported one pair at a time.
      // The indexes are zero-based positions in the objects list.
      return Errorf("objects[{}] and objects[{}] both watch {} in {}: they would share one checkpoint", i, j, a.name,
                    where);
    }
  }
  return {};
}

}  // namespace

// Returns a completed copy in the same order and leaves cfg untouched, so indexes into the result
// also fit cfg.objects.
std::vector<K8sObjectsConfig> EntriesWithDefaults(const Config& cfg) {
  std::vector<K8sObjectsConfig> out = cfg.objects;
  for (K8sObjectsConfig& o : out) {
    // Must come before the interval step: an entry without a mode has to become a pull entry
    // first, or it would keep an interval of 0.
    if (o.mode.empty()) o.mode = std::string(k8sinventory::kModePull);
    if (o.mode == k8sinventory::kModePull && o.interval.count() == 0) {
      // With a receiver interval of 30s, a pull entry with 0 gets 30s and one with 10s keeps it;
      // if both are 0 the result is 1h. Negative values pass through for Validate to refuse.
      o.interval = cfg.interval.count() != 0 ? cfg.interval : cfgmap::Duration(std::chrono::hours(1));
    }
  }
  return out;
}

Error Config::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  // Storage is optional, so leaving it out is a success and not a missing reference.
  if (!storage) return {};
  return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
}

Error Config::Validate() const {
  // An empty error_mode is refused too, which is why CreateDefaultConfig has to fill it in.
  if (error_mode != kErrorModePropagate && error_mode != kErrorModeIgnore && error_mode != kErrorModeSilent) {
    return Errorf("invalid error_mode {}: must be one of 'propagate', 'ignore', or 'silent'", Quote(error_mode));
  }
  // Checked before the defaults are applied; otherwise a negative receiver interval would be
  // copied into pull entries and reported as theirs.
  if (interval.count() < 0) return Error::New("interval must not be negative");
  std::vector<K8sObjectsConfig> entries = EntriesWithDefaults(*this);
  for (const K8sObjectsConfig& o : entries) {
    const bool pull = o.mode == k8sinventory::kModePull;
    if (!pull && o.mode != k8sinventory::kModeWatch) return Errorf("invalid mode: {}", o.mode);
    if (o.interval.count() < 0) return Error::New("objects[*].interval must not be negative");
    if (pull && !o.exclude_watch_type.empty()) return Error::New("the Exclude config can only be used with watch mode");
    if (!pull && o.initial_delay.count() != 0) return Error::New("initial_delay can only be used with pull mode");
    // Compares with the effective interval. If no interval is set anywhere, a delay of 30m passes
    // against the 1h default, while 1h or 90m is refused.
    if (pull && o.initial_delay.count() > 0 && o.initial_delay >= o.interval) {
      return Error::New("initial_delay must be less than interval");
    }
    // Applies to pull and watch entries alike.
    if (storage && !o.resource_version.empty()) {
      return Error::New("resource_version cannot be set on an object when storage is configured for persistence");
    }
    // The switch is receiver-wide, so a single pull entry, including one that leaves mode out,
    // makes the whole config fail.
    if (pull && include_initial_state) return Error::New("include_initial_state can only be used with watch mode");
    if (!o.namespaces.empty() && !o.exclude_namespaces.empty()) {
      return Error::New("namespaces and exclude_namespaces cannot both be set at the same time");
    }
  }
  // Runs after the loop, when each mode is known to be pull or watch. Without storage no
  // checkpoints are kept, so overlapping watches are allowed.
  if (storage) return SharedCheckpoint(entries);
  return {};
}

// The intervals are not set here; EntriesWithDefaults supplies the 1h fallback, so 0 can keep
// meaning "not set".
Config CreateDefaultConfig() {
  Config c;
  c.api_config.auth_type = std::string(k8sclient::kAuthTypeServiceAccount);
  c.api_config.kube_api_qps = 5;
  c.api_config.kube_api_burst = 10;
  c.error_mode = std::string(kErrorModePropagate);
  return c;
}

}  // namespace quarnel::k8sobjectsreceiver
