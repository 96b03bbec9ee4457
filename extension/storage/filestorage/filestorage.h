// The file storage extension: hands each component that asks a persistent
// key-value client backed by one database file of its own in the configured
// directory.
//
// Storage files are named "<kind>_<type>_<name>[_<storage name>]" with every
// character other than ASCII letters, digits, ".", "-" and "_" written as
// "~%04X" of its code point, so no name can leave the directory. A name too
// long for the file system is replaced by the SHA-256 of the name (64
// lower-case hexadecimal digits). A damaged file is moved aside to
// "<file>.<YYYYMMDDTHHMMSS.mmmZ>.backup" and replaced by a fresh one when
// recreate is set. Compaction leaves temporary files named "tempdb*" in the
// compaction directory; cleanup_on_start removes leftovers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "extension/storage/filestorage/client.h"
#include "extension/storage/filestorage/config.h"
#include "extension/storage/storage.h"

namespace quarnel::filestorage {

class LocalFileStorage final : public storage::Extension {
 public:
  LocalFileStorage(Logger logger, Config cfg) : logger_(std::move(logger)), cfg_(std::move(cfg)) {}

  // Removes leftover temporary compaction files when cleanup_on_start is
  // set; fails only on a malformed file-name pattern.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Nothing to do: each owner closes its own client.
  Error Shutdown(const Context& ctx) override;

  Result<std::shared_ptr<storage::Client>> GetClient(const Context& ctx, const component::Kind& kind,
                                                     const component::ID& id, std::string_view name) override;

  // GetClient as the file storage client itself.
  Result<std::shared_ptr<FileStorageClient>> GetFileClient(const Context& ctx, const component::Kind& kind,
                                                           const component::ID& id, std::string_view name);

 private:
  Result<std::shared_ptr<FileStorageClient>> CreateClientWithPanicRecovery(const std::string& path);
  Result<std::shared_ptr<FileStorageClient>> BackupAndRecreateClient(const std::string& path);
  Result<std::shared_ptr<FileStorageClient>> CompactOnStart(const Context& ctx,
                                                            std::shared_ptr<FileStorageClient> client,
                                                            const std::string& path);

  Logger logger_;
  Config cfg_;
};

// Checks the configuration's directories, creating missing ones when
// create_directory is set, and returns the extension.
Result<std::shared_ptr<LocalFileStorage>> NewLocalFileStorage(Logger logger, const Config& cfg);

// The storage file name of a raw name: see the header comment.
std::string Sanitize(std::string_view raw);
// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string Hash(std::string_view text);
// The raw name of a (kind, ID, storage name).
std::string RawClientName(const component::Kind& kind, const component::ID& id, std::string_view name);
// The backup suffix time: 20250307T140509.123Z.
std::string BackupTime(std::chrono::system_clock::time_point t);

// Removes the files matching "<directory>/tempdb*".
Error Cleanup(const std::string& directory, const Logger& logger);

// Creates directory and its missing parents with perms (subject to the
// process's file-creation mask) when it does not exist.
Error EnsureDirectoryExists(const std::string& directory, uint32_t perms);

}  // namespace quarnel::filestorage
