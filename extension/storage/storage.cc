/*
 * Provides the helpers that build batch operations, the default answer for clients that cannot
 * list keys, and two clients that need no file. NopClient drops what it is given, while
 * MemoryClient keeps it in a map behind a mutex. Both classes stay private to this file and are
 * reached through the factory functions at the end.
 */
#include "extension/storage/storage.h"

#include <map>
#include <mutex>

namespace quarnel::storage {

// The braces fill Operation by position, so the order key, value, type must match the struct.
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
  // Leaves the operations untouched, so a get keeps whatever value it came with.
  Error Batch(const Context&, std::vector<Operation>&) override { return {}; }
  Error Close(const Context&) override { return {}; }
  Error Delete(const Context&, std::string_view) override { return {}; }
  Result<std::string> Get(const Context&, std::string_view) override { return std::string(); }
  Error Set(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<std::vector<std::string>> ListKeys(const Context&) override { return std::vector<std::string>{}; }
};

class MemoryClient final : public Client {
 public:
  Error Batch(const Context&, std::vector<Operation>& ops) override {
    // Held for the whole batch, so other callers never see it half applied.
    std::lock_guard lock(mu_);
    for (Operation& op : ops) {
      switch (op.type) {
        case OpType::Get: {
          auto it = kv_.find(op.key);
          // Sees earlier operations of the same batch: after a set of k to "1", a get of k yields
          // "1". A missing key clears any old value.
          op.value = it != kv_.end() ? it->second : std::string();
          break;
        }
        case OpType::Set: kv_.insert_or_assign(op.key, op.value); break;
        case OpType::Delete: kv_.erase(op.key); break;
      }
    }
    return {};
  }
  Error Close(const Context&) override { return {}; }
  Error Delete(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto it = kv_.find(key); it != kv_.end()) kv_.erase(it);
    return {};
  }
  Result<std::string> Get(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = kv_.find(key);
    return it != kv_.end() ? it->second : std::string();
  }
  Error Set(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    kv_.insert_or_assign(std::string(key), std::string(value));
    return {};
  }
  Result<std::vector<std::string>> ListKeys(const Context&) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(kv_.size());
    for (const auto& [k, v] : kv_) keys.push_back(k);
    return keys;
  }

 private:
  std::mutex mu_;
  // The ordering gives ListKeys its ascending result, and the transparent comparator lets find
  // take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> kv_;
};

}  // namespace

std::shared_ptr<Client> NewNopClient() { return std::make_shared<NopClient>(); }
std::shared_ptr<Client> NewMemoryClient() { return std::make_shared<MemoryClient>(); }

}  // namespace quarnel::storage
