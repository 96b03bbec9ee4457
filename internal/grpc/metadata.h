// Call metadata, its HTTP/2 header form, and what the gRPC layer puts into a
// call's context.
//
// Keys are lower case. Values of keys ending in "-bin" are binary: they
// travel base64-encoded (sent padded, accepted with or without padding) and
// are held decoded here.
//
//   const grpc::Metadata* md = grpc::IncomingMetadata(ctx);   // in a handler
//   auto d = grpc::ParseTimeout("100m");                       // 100 ms
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::grpc {

using Metadata = std::map<std::string, std::vector<std::string>, std::less<>>;

// One header field of a request or response; names are lower case.
struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using HeaderList = std::vector<HeaderField>;

// Binary ("-bin") values: written padded, read padded or not, one
// encoding per byte string.
inline constexpr Base64Rules kBinaryValueBase64{.padding_optional = true, .canonical = true};

// "grpc-timeout": 1 to 8 digits and a unit (H, M, S, m, u, n). nullopt for
// anything else. Values beyond the clock's range saturate.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);
// The shortest exact-or-rounded-up form with at most 8 digits.
std::string EncodeTimeout(std::chrono::nanoseconds d);

// The request headers that are call metadata: every header except the
// pseudo-headers other than ":authority" and the transport's own ("te",
// "content-type", "grpc-timeout", "grpc-encoding", "grpc-accept-encoding").
// A binary value that is not base64 fails with an error naming the key.
Result<Metadata> MetadataFromHeaders(const HeaderList& headers);
// The error MetadataFromHeaders would return for headers, without building
// the metadata.
Error CheckMetadataHeaders(const HeaderList& headers);
// Appends md as header fields; binary values are base64-encoded. Keys that
// the transport reserves (pseudo-headers, "grpc-" keys, "te",
// "content-type") are skipped.
void AppendMetadataHeaders(const Metadata& md, HeaderList& out);

// The peer of a call, as the transport knows it.
struct Peer {
  std::string network;  // "tcp", "unix"
  std::string address;  // "10.0.0.1:5000"
};

// The incoming metadata and the peer of the call that ctx belongs to, or
// nullptr when ctx is not a call's.
const Metadata* IncomingMetadata(const Context& ctx);
const Peer* PeerFromContext(const Context& ctx);
Context WithIncomingMetadata(const Context& ctx, Metadata md);
// The same for the metadata of headers (checked with CheckMetadataHeaders
// first), built when IncomingMetadata first asks for it.
Context WithIncomingHeaders(const Context& ctx, HeaderList headers);
Context WithPeer(const Context& ctx, Peer peer);

}  // namespace quarnel::grpc
