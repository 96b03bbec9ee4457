// Information about the client that sent a request, carried by the
// request's context through the pipeline.
//
//   ctx = client::NewContext(ctx, client::Info{.metadata = client::NewMetadata({{"X-Tenant", {"a"}}})});
//   client::FromContext(ctx).metadata.Get("x-tenant")  // {"a"}
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/plain.h"

namespace quarnel::client {

// A network address: the network name ("tcp", "udp", "unix") and the
// address text.
struct Addr {
  std::string network;
  std::string address;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// What an authenticator established about the client.
class AuthData {
 public:
  virtual ~AuthData() = default;
  // The value of one attribute, or nullopt.
  virtual std::optional<Plain> GetAttribute(std::string_view name) const = 0;
  virtual std::vector<std::string> GetAttributeNames() const = 0;
};

// Request metadata (HTTP headers, gRPC metadata) with case-insensitive keys.
class Metadata {
 public:
  Metadata() = default;
  // Values for the lower-cased key, as a new list; empty when absent.
  std::vector<std::string> Get(std::string_view key) const;
  // The stored keys, in lower case, in no fixed order.
  std::vector<std::string> Keys() const;

 private:
  friend Metadata NewMetadata(std::map<std::string, std::vector<std::string>> md);
  std::map<std::string, std::vector<std::string>, std::less<>> data_;
};

// Keys are lower-cased; of keys differing only in case one list survives.
Metadata NewMetadata(std::map<std::string, std::vector<std::string>> md);

struct Info {
  std::optional<Addr> addr;
  std::shared_ptr<const AuthData> auth;
  client::Metadata metadata;
};

// A context carrying a copy of info.
Context NewContext(const Context& ctx, Info info);
// The Info carried by ctx, or an empty Info.
Info FromContext(const Context& ctx);

}  // namespace quarnel::client
