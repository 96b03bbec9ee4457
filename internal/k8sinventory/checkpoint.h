// Resource-version checkpoints of watches, kept in a storage client: per
// resource name and namespace the version of the last delivered object,
// buffered in memory and written on Flush.
//
// Key: "latestResourceVersion/<resource>" for a cluster-wide watch,
// "latestResourceVersion/<resource>.<namespace>" otherwise; the value is the
// version as decimal text. A missing key and an empty value both mean no
// checkpoint.
//
// Texts: "storage client is nil", "failed to retrieve checkpoint: <cause>",
// "invalid resourceVersion \"<v>\": <cause>", "one or more checkpoints failed
// to be stored", "failed to delete resourceVersion with key <key>: <cause>".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "extension/storage/storage.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::k8sinventory {

std::string CheckpointKey(std::string_view ns, std::string_view resource);

class Checkpointer {
 public:
  Checkpointer(std::shared_ptr<storage::Client> client, Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  // The stored version, "" when none is stored (the buffer is not read).
  Result<std::string> GetCheckpoint(const Context& ctx, std::string_view ns, std::string_view resource);
  // Buffers a version; a lower one than the version already buffered for
  // the key is ignored. Versions that are not decimal numbers are refused.
  Error SetCheckpoint(const Context& ctx, std::string_view ns, std::string_view resource, std::string_view version);
  // Writes the buffered versions, one write per key. Versions whose write
  // failed are dropped (they are written when recorded again).
  Error Flush(const Context& ctx);
  // Forgets the key and deletes it in storage. A flush that took the key
  // before never writes it afterwards.
  Error DeleteCheckpoint(const Context& ctx, std::string_view ns, std::string_view resource);

 private:
  std::shared_ptr<storage::Client> client_;
  Logger logger_;
  std::mutex mu_;  // pending_, deleted_
  std::map<std::string, std::string, std::less<>> pending_;
  std::set<std::string, std::less<>> deleted_;
  std::mutex storage_mu_;  // every write and delete in storage; taken before mu_
};

}  // namespace quarnel::k8sinventory
