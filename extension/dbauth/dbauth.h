// What a provider of database credentials offers. An extension implements
// Provider alongside extension::Extension; configdbauth::ID finds it by
// component ID.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::dbauth {

// What the credential is for.
struct Request {
  std::string Endpoint;
  std::string Username;
};

struct Credential {
  std::optional<std::string> Username;
  std::string Secret;
  // The credential is no longer valid after this point, when set.
  std::optional<std::chrono::system_clock::time_point> NotAfter;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Credential> GetCredential(const Context& ctx, const Request& req) = 0;
};

}  // namespace quarnel::dbauth
