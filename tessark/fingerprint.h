// What decides whether a reload may rebuild only the receivers: a
// fingerprint of the running configuration compared with the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "tessark/config.h"

namespace quarnel::tessark {

struct PipelineFingerprint {
  std::vector<component::ID> receivers{};
  std::vector<component::ID> processors{};
  std::vector<component::ID> exporters{};
};

struct ConfigFingerprint {
  uint64_t non_receiver_hash = 0;
  std::map<component::ID, uint64_t> receiver_hashes{};
  std::vector<component::ID> extensions{};
  std::map<pipeline::ID, PipelineFingerprint> pipelines{};
};

// FNV-1a (64 bits) over the value's compact JSON with keys in byte order.
// A not-a-number or infinite number hashes as its text, so it never makes
// the fingerprint fail.
Result<uint64_t> HashValue(const Plain& value);
// One hash over the values at the given "::" paths (absent: null).
Result<uint64_t> HashSections(const cfgmap::Conf& conf, const std::vector<std::string_view>& keys);
// Per entry of the map at key: "expected a map under %q, got %T",
// "invalid component id %q under %q: %w".
Result<std::map<component::ID, uint64_t>> HashEntriesByID(const cfgmap::Conf& conf, std::string_view key);

// "could not fingerprint configuration: %w", "could not fingerprint
// receiver configuration: %w".
Result<ConfigFingerprint> FingerprintForPartialReload(const cfgmap::Conf& conf, const Config& cfg);

using IsConnectorFunc = std::function<bool(const component::ID&)>;

// True when nothing but receivers (and the plain receivers listed by
// pipelines) differ.
bool ReceiversOnlyChanged(const ConfigFingerprint& current, const IsConnectorFunc& is_connector,
                          const ConfigFingerprint& next);

}  // namespace quarnel::tessark
