/*
 * Buffers watch versions in memory and moves them to storage on request. SetCheckpoint works on
 * the buffer alone, Flush swaps the buffer out and writes its entries one by one, and
 * GetCheckpoint reads only storage. DeleteCheckpoint leaves a mark in deleted_ that Flush looks up
 * before each write and that a later SetCheckpoint of the key lifts. mu_ guards the two containers
 * and storage_mu_ serializes writes and deletes; where both are held, storage_mu_ is taken first.
 */
#include "internal/k8sinventory/checkpoint.h"

#include <charconv>
#include <optional>
#include <vector>

namespace quarnel::k8sinventory {

namespace {

constexpr std::string_view kKeyPrefix = "latestResourceVersion/";

std::optional<int64_t> ParseVersion(std::string_view v) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

Error NilClient() { return Error::New("storage client is nil"); }

}  // namespace

// The namespace is the first argument but the last part of the key. Both are string views, so
// swapped arguments still compile and yield a different key.
std::string CheckpointKey(std::string_view ns, std::string_view resource) {
  std::string key(kKeyPrefix);
  key += resource;
  if (!ns.empty()) {
    key += '.';
    key += ns;
  }
  return key;
}

Result<std::string> Checkpointer::GetCheckpoint(const Context& ctx, std::string_view ns, std::string_view resource) {
  if (!client_) return NilClient();
  std::string key = CheckpointKey(ns, resource);
  logger_.Debug("Retrieving checkpoint, key: " + key,
                {{"namespace", std::string(ns)}, {"objectType", std::string(resource)}});
  Result<std::string> got = client_->Get(ctx, key);
  if (!got.ok()) {
    logger_.Warn("Error retrieving checkpoint",
                 {{"namespace", std::string(ns)}, {"objectType", std::string(resource)}, ErrorField(got.error())});
    return Errorf("failed to retrieve checkpoint: {}", got.error());
  }
  if (!got->empty()) return std::move(*got);
  logger_.Debug("No checkpoint found, starting from the beginning", {{"key", key}});
  return std::string();
}

Error Checkpointer::SetCheckpoint(const Context&, std::string_view ns, std::string_view resource,
                                  std::string_view version) {
  std::string key = CheckpointKey(ns, resource);
  std::optional<int64_t> v = ParseVersion(version);
  if (!v) {
    return Errorf("invalid resourceVersion {}: {}", Quote(version),
                  version.empty() ? "empty text" : "not a decimal 64-bit integer");
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      std::optional<int64_t> have = ParseVersion(it->second);
      // Compares numbers, since as text "99" would rank above "100". The comparison reaches only
      // as far as the buffer: after a flush has emptied it, a lower version is accepted and
      // overwrites the stored one.
      if (have && *have >= *v) return {};
      it->second = std::string(version);
    } else {
      pending_.emplace(key, std::string(version));
    }
    // Done under the same lock as the insert, so a key is never in pending_ and deleted_ at once.
    deleted_.erase(key);
  }
  logger_.Debug("buffered resourceVersion checkpoint", {{"key", key}, {"resourceVersion", std::string(version)}});
  return {};
}

Error Checkpointer::Flush(const Context& ctx) {
  if (!client_) return NilClient();
  std::map<std::string, std::string, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return {};
    // Taking the whole map lets the storage writes run without mu_, so recording is not held up by
    // slow storage.
    taken.swap(pending_);
  }
  bool failed = false;
  for (const auto& [key, version] : taken) {
    // Locked per key, so a deletion can get in between two writes. The mark is read with this lock
    // held, which keeps a storage delete from running between the check and the write.
    std::unique_lock storage_lock(storage_mu_);
    bool deleted;
    {
      std::lock_guard lock(mu_);
      deleted = deleted_.contains(key);
    }
    if (deleted) {
      storage_lock.unlock();
      logger_.Debug("skipping flush of deleted checkpoint", {{"key", key}, {"resourceVersion", version}});
      continue;
    }
    Error err = client_->Set(ctx, key, version);
    storage_lock.unlock();
    if (err) {
      logger_.Error("failed to flush checkpoint", {{"key", key}, {"resourceVersion", version}, ErrorField(err)});
      // A failure doesn't stop the loop; the remaining keys are still tried and one error is
      // returned at the end.
      failed = true;
    } else {
      logger_.Debug("flushed resourceVersion checkpoint", {{"key", key}, {"resourceVersion", version}});
    }
  }
  if (failed) return Error::New("one or more checkpoints failed to be stored");
  return {};
}

Error Checkpointer::DeleteCheckpoint(const Context& ctx, std::string_view ns, std::string_view resource) {
  if (!client_) return NilClient();
  std::string key = CheckpointKey(ns, resource);
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    // The mark is set before waiting for storage_mu_. A flush that reaches the key meanwhile skips
    // it, and a write already under way is removed by the delete that follows.
    deleted_.insert(key);
  }
  Error err;
  {
    std::lock_guard storage_lock(storage_mu_);
    err = client_->Delete(ctx, key);
  }
  if (err) return Errorf("failed to delete resourceVersion with key {}: {}", key, err);
  logger_.Debug("Checkpoint deleted with key: " + key,
                {{"namespace", std::string(ns)}, {"objectType", std::string(resource)}});
  return {};
}

}  // namespace quarnel::k8sinventory
