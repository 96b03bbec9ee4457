/*
 * Checks and converts the arguments of a CommunityID call and computes the identifier from the
 * finished flow. The factory runs Prepare while building; per call it fills a Flow through
 * Endpoint, Protocol and Seed, stopping at the first error, and then calls Compute.
 */
#include "tsl/tslfuncs/community_id.h"

#include "internal/hash/digest.h"

namespace quarnel::tsl::tslfuncs::communityidfuncs {

const std::vector<ParamSpec>& Params() {
  static const std::vector<ParamSpec> kParams = {
      {"SourceIP", "StringGetter"},     {"SourcePort", "IntGetter"},        {"DestinationIP", "StringGetter"},
      {"DestinationPort", "IntGetter"}, {"Protocol", "StringGetter", true}, {"Seed", "IntGetter", true},
  };
  return kParams;
}

Error Prepare() { return hash::LoadDigests(); }

Error Endpoint(std::string_view role, const Result<Text>& ip, const Result<int64_t>& port, communityid::Endpoint& out) {
  // The IP comes first because the factory does not read the port after a failed IP and passes 0
  // instead.
  if (!ip.ok()) return Errorf("failed to get {} IP: {}", role, ip.error());
  if (!port.ok()) return Errorf("failed to get {} port: {}", role, port.error());
  // Checked before narrowing to 16 bits, where 65536 would become 0.
  if (*port < 0 || *port > 65535) return Errorf("{} port must be between 0 and 65535, got {}", role, *port);
  std::optional<cidr::Address> addr = cidr::ParseAddress(ip->View());
  if (!addr) return Errorf("invalid {} IP: {}", role, ip->View());
  out.address = *addr;
  out.port = static_cast<uint16_t>(*port);
  return {};
}

Error Protocol(const Result<Text>& name, uint8_t& out) {
  if (!name.ok()) return Errorf("failed to get protocol: {}", name.error());
  std::optional<uint8_t> n = communityid::ProtocolNumber(name->View());
  if (!n) return Errorf("unsupported protocol: {}", name->View());
  out = *n;
  return {};
}

// Called only when a seed was given; otherwise the flow keeps its default.
Error Seed(const Result<int64_t>& seed, uint16_t& out) {
  if (!seed.ok()) return Errorf("failed to get seed: {}", seed.error());
  if (*seed < 0 || *seed > 65535) return Errorf("seed must be between 0 and 65535, got {}", *seed);
  out = static_cast<uint16_t>(*seed);
  return {};
}

Val Compute(const communityid::Flow& flow) { return Val::Str(communityid::Compute(flow)); }

}  // namespace quarnel::tsl::tslfuncs::communityidfuncs
