#include "tessark/fingerprint.h"

#include "internal/hash/fnv.h"
#include "tessark/encode.h"

namespace quarnel::tessark {

Result<uint64_t> HashValue(const Plain& value) {
  Result<std::string> bytes = EncodeJSON(value, {.indent = 0, .non_finite_as_text = true});
  if (!bytes.ok()) return Errorf("could not encode value for fingerprint: {}", bytes.error());
  return hash::Fnv1a64(*bytes);
}

Result<uint64_t> HashSections(const cfgmap::Conf& conf, const std::vector<std::string_view>& keys) {
  Plain::Map m;
  for (std::string_view k : keys) m[std::string(k)] = conf.Get(k).ToPlain();
  return HashValue(Plain(std::move(m)));
}

Result<std::map<component::ID, uint64_t>> HashEntriesByID(const cfgmap::Conf& conf, std::string_view key) {
  std::map<component::ID, uint64_t> out;
  Plain v = conf.Get(key).ToPlain();
  if (v.IsNull()) return out;
  if (!v.IsMap()) return Errorf("expected a map under {}, got {}", Quote(key), v.TypeName());
  for (const auto& [k, entry] : v.AsMap()) {
    component::ID id;
    if (Error err = id.UnmarshalText(k)) {
      return Errorf("invalid component id {} under {}: {}", Quote(k), Quote(key), err);
    }
    Result<uint64_t> h = HashValue(entry);
    if (!h.ok()) return h.error();
    out[id] = *h;
  }
  return out;
}

Result<ConfigFingerprint> FingerprintForPartialReload(const cfgmap::Conf& conf, const Config& cfg) {
  ConfigFingerprint fp;
  Result<uint64_t> h = HashSections(conf,
                                    {"service::telemetry", "extensions", "processors", "exporters", "connectors"});
  if (!h.ok()) return Errorf("could not fingerprint configuration: {}", h.error());
  fp.non_receiver_hash = *h;
  auto r = HashEntriesByID(conf, "receivers");
  if (!r.ok()) return Errorf("could not fingerprint receiver configuration: {}", r.error());
  fp.receiver_hashes = std::move(*r);
  for (const auto& [pid, p] : cfg.service.pipelines) {
    fp.pipelines[pid] = {.receivers = p.receivers, .processors = p.processors, .exporters = p.exporters};
  }
  fp.extensions = cfg.service.extensions;
  return fp;
}

bool ReceiversOnlyChanged(const ConfigFingerprint& current, const IsConnectorFunc& is_connector,
                          const ConfigFingerprint& next) {
  if (current.non_receiver_hash != next.non_receiver_hash) return false;
  if (current.extensions != next.extensions) return false;
  if (current.pipelines.size() != next.pipelines.size()) return false;
  auto connectors = [&](const std::vector<component::ID>& ids) {
    std::vector<component::ID> out;
    for (const component::ID& id : ids) {
      if (is_connector(id)) out.push_back(id);
    }
    return out;
  };
  for (const auto& [pid, cur] : current.pipelines) {
    auto it = next.pipelines.find(pid);
    if (it == next.pipelines.end()) return false;
    if (cur.processors != it->second.processors || cur.exporters != it->second.exporters) return false;
    if (connectors(cur.receivers) != connectors(it->second.receivers)) return false;
  }
  return true;
}

}  // namespace quarnel::tessark
