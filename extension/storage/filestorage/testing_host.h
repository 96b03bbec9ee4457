// A host for tests and benchmarks whose one extension, "file_storage",
// hands out file storage clients in a directory ("<dir>/queue_<name>").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"
#include "extension/storage/filestorage/client.h"
#include "extension/storage/storage.h"

namespace quarnel::filestorage::testing {

// Kind and ID are ignored and the name alone picks the file, so components sharing one host need
// different names. With the name "a" the file is "<dir>/queue_a", and with an empty name
// "<dir>/queue_".
class DirectoryStorage final : public storage::Extension {
 public:
  DirectoryStorage(std::string dir, bool fsync) : dir_(std::move(dir)), fsync_(fsync) {}
  Result<std::shared_ptr<storage::Client>> GetClient(const Context&, const component::Kind&, const component::ID&,
                                                     std::string_view name) override {
    // Built anew for each call from the defaults, with compaction pointed at the same directory as
    // the data.
    Config cfg = DefaultConfig();
    cfg.directory = dir_;
    cfg.compaction.directory = dir_;
    cfg.fsync = fsync_;
    auto c = FileStorageClient::New(Logger(), dir_ + "/queue_" + std::string(name), cfg);
    if (!c.ok()) return c.error();
    // Result holds the interface pointer, so the concrete client is converted explicitly.
    return std::shared_ptr<storage::Client>(std::move(c).value());
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }

 private:
  std::string dir_;
  bool fsync_;
};

class StorageHost final : public component::Host {
 public:
  explicit StorageHost(const std::string& dir, bool fsync = false) {
    // Lookups go by this ID, so a configuration under test must name its storage "file_storage".
    exts_[component::MustNewID("file_storage")] = std::make_shared<DirectoryStorage>(dir, fsync);
  }
  component::Extensions GetExtensions() const override { return exts_; }

 private:
  component::Extensions exts_;
};

}  // namespace quarnel::filestorage::testing
