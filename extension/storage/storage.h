// The key-value client that a storage extension hands out, one per
// component, for state kept across restarts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/identity.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::storage {

enum class OpType : int { Get = 0, Set = 1, Delete = 2 };

struct Operation {
  std::string key;
  // The value to store for a set; the value read for a get (filled by Batch).
  std::string value;
  OpType type = OpType::Get;
};

Operation SetOperation(std::string key, std::string value);
Operation GetOperation(std::string key);
Operation DeleteOperation(std::string key);

class Client {
 public:
  virtual ~Client() = default;
  // Applies the operations in order, filling the values of gets.
  virtual Error Batch(const Context& ctx, std::vector<Operation>& ops) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  // An absent key gives an empty value and no error.
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Every key stored, in ascending byte order. A client that cannot list
  // its keys answers ErrKeyListingUnsupported() (the default).
  virtual Result<std::vector<std::string>> ListKeys(const Context& ctx);
};

// "listing keys is not supported by this storage client"
const Error& ErrKeyListingUnsupported();

// The contract of a storage extension.
class Extension : public component::Component {
 public:
  // A client private to (kind, id, name); name is empty or a sub-name.
  virtual Result<std::shared_ptr<Client>> GetClient(const Context& ctx, const component::Kind& kind,
                                                    const component::ID& id, std::string_view name) = 0;
};

// A client whose every operation succeeds and does nothing; Get returns an
// empty value. Used when no storage is configured.
std::shared_ptr<Client> NewNopClient();

// A client that keeps its keys in memory for as long as it lives, whoever
// holds it; Close keeps them. Safe for concurrent use.
std::shared_ptr<Client> NewMemoryClient();

}  // namespace quarnel::storage
