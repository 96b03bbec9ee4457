// Logs: the root of a logs batch, and the generated views below it.
#pragma once

#include <cstdint>

#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/tlog/types.h"
#include "tdata/tlog/views.gen.h"

namespace quarnel::tlog {

// A logs batch. Copies of a Logs share one tree, which stays alive while any
// copy does (views taken from it hold no ownership of their own). The
// State's reference count is the pipelines' holder count, not the lifetime.
class Logs {
 public:
  Logs() = default;  // invalid

  tlog::ResourceLogsSlice ResourceLogs() const { return tlog::ResourceLogsSlice(&orig_->ResourceLogs, state_); }

  // Hands the source's resource entries to dest, releasing dest's former ones.
  void MoveTo(const Logs& dest) const;
  // Replaces dest's content by a deep copy; only dest must be mutable.
  void CopyTo(const Logs& dest) const;

  void MarkReadOnly() const { state_->MarkReadOnly(); }
  bool IsReadOnly() const { return state_->IsReadOnly(); }

  // The number of log records, read from the list lengths of the scope entries.
  int64_t LogRecordCount() const;

  tdata::ExportLogsServiceRequest* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }
  const tdata::TreeRef& GetTree() const { return tree_; }

  // The batch view over `orig`, the root of `tree` (for the export-request
  // wrappers, which form a batch over a request record and its tree).
  static Logs FromTree(tdata::ExportLogsServiceRequest* orig, tdata::TreeRef tree) {
    return Logs(orig, std::move(tree));
  }

 private:
  friend Logs NewLogs();
  Logs(tdata::ExportLogsServiceRequest* orig, tdata::TreeRef tree)
      : orig_(orig), state_(tree.GetState()), tree_(std::move(tree)) {}

  tdata::ExportLogsServiceRequest* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::TreeRef tree_;
};

// A new, empty, mutable batch holding one reference.
Logs NewLogs();

}  // namespace quarnel::tlog
