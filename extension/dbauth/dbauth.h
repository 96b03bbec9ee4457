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
  std::string endpoint;
  std::string username;
};

struct Credential {
  std::optional<std::string> username;
  std::string secret;
  // The credential is no longer valid after this point, when set.
  std::optional<std::chrono::system_clock::time_point> not_after;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Credential> GetCredential(const Context& ctx, const Request& req) = 0;
};

}  // namespace quarnel::dbauth
