// The Community ID converter: one identifier for a network flow seen from
// either end.
//
//   NewCommunityIDFactory<K>()  CommunityID(SourceIP, SourcePort, DestinationIP, DestinationPort,
//                                           Protocol optional = "TCP", Seed optional = 0) -> "1:" + 28 base64
//
// Per call, the first error ends it: "failed to get %s IP: %w", "failed to
// get %s port: %w", "%s port must be between 0 and 65535, got %d", "invalid
// %s IP: %s" (role "source", then "destination"); "failed to get protocol:
// %w", "unsupported protocol: %s" (ICMP, TCP, UDP, RSVP, ICMP6, SCTP, exact
// case); "failed to get seed: %w", "seed must be between 0 and 65535, got %d".
// libcrypto (SHA-1) is loaded when the statement is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/internal/communityid/communityid.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace communityidfuncs {

const std::vector<ParamSpec>& Params();
Error Prepare();
// One endpoint: the getters' results (their errors wrapped) checked and
// parsed into out.
Error Endpoint(std::string_view role, const Result<Text>& ip, const Result<int64_t>& port, communityid::Endpoint& out);
Error Protocol(const Result<Text>& name, uint8_t& out);
Error Seed(const Result<int64_t>& seed, uint16_t& out);
Val Compute(const communityid::Flow& flow);

}  // namespace communityidfuncs

template <class K>
FactoryPtr<K> NewCommunityIDFactory() {
  namespace cf = communityidfuncs;
  using SG = std::shared_ptr<const StringGetter<K>>;
  using IG = std::shared_ptr<const IntGetter<K>>;
  return NewFactory<K>("CommunityID", cf::Params(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, cf::Params(), "CommunityID")) return e;
    if (Error e = cf::Prepare()) return e;
    SG src_ip = a->Get<SG>(0), dst_ip = a->Get<SG>(2);
    IG src_port = a->Get<IG>(1), dst_port = a->Get<IG>(3);
    std::optional<SG> protocol = a->GetOptional<SG>(4);
    std::optional<IG> seed = a->GetOptional<IG>(5);
    return ExprFunc<K>([=](const Context& ctx, K* t) -> Result<Val> {
      communityid::Flow flow;
      {
        Result<Text> ip = src_ip->Get(ctx, t);
        Result<int64_t> port = ip.ok() ? src_port->Get(ctx, t) : Result<int64_t>(int64_t{0});
        if (Error e = cf::Endpoint("source", ip, port, flow.source)) return e;
      }
      {
        Result<Text> ip = dst_ip->Get(ctx, t);
        Result<int64_t> port = ip.ok() ? dst_port->Get(ctx, t) : Result<int64_t>(int64_t{0});
        if (Error e = cf::Endpoint("destination", ip, port, flow.destination)) return e;
      }
      if (protocol) {
        if (Error e = cf::Protocol((*protocol)->Get(ctx, t), flow.protocol)) return e;
      }
      if (seed) {
        if (Error e = cf::Seed((*seed)->Get(ctx, t), flow.seed)) return e;
      }
      return cf::Compute(flow);
    });
  });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kCommunityIDDocs[] = {
    {"CommunityID", "The Community ID of a network flow, the same seen from either end (protocol TCP by default).",
     R"(CommunityID("10.0.0.1", 51000, "10.0.0.2", 443))", R"("1:9TD1/n8+yCqzce6RpyFms8F7kdI=")"},
};

}  // namespace quarnel::tsl::tslfuncs
