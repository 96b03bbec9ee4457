#include "extension/storage/storage.h"

namespace quarnel::storage {

Operation SetOperation(std::string key, std::string value) { return {std::move(key), std::move(value), OpType::Set}; }
Operation GetOperation(std::string key) { return {std::move(key), {}, OpType::Get}; }
Operation DeleteOperation(std::string key) { return {std::move(key), {}, OpType::Delete}; }

const Error& ErrKeyListingUnsupported() {
  static const Error err = Error::Sentinel("listing keys is not supported by this storage client");
  return err;
}

Result<std::vector<std::string>> Client::ListKeys(const Context&) { return ErrKeyListingUnsupported(); }

namespace {

class NopClient final : public Client {
 public:
  Error Batch(const Context&, std::vector<Operation>&) override { return {}; }
  Error Close(const Context&) override { return {}; }
  Error Delete(const Context&, std::string_view) override { return {}; }
  Result<std::string> Get(const Context&, std::string_view) override { return std::string(); }
  Error Set(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<std::vector<std::string>> ListKeys(const Context&) override { return std::vector<std::string>{}; }
};

}  // namespace

std::shared_ptr<Client> NewNopClient() { return std::make_shared<NopClient>(); }

}  // namespace quarnel::storage
