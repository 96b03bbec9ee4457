// Traces: the root of a traces batch, and the generated views below it.
#pragma once

#include <cstdint>

#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/ttrace/views.gen.h"

namespace quarnel::ttrace {

// A traces batch. Copies of a Traces share one tree, which stays alive while
// any copy does (views taken from it hold no ownership of their own). The
// State's reference count is the pipelines' holder count, not the lifetime.
class Traces {
 public:
  Traces() = default;  // invalid

  ttrace::ResourceSpansSlice ResourceSpans() const { return ttrace::ResourceSpansSlice(&orig_->ResourceSpans, state_); }

  // Hands the source's resource entries to dest, releasing dest's former
  // ones; the source is left with no entries and no storage.
  void MoveTo(const Traces& dest) const;
  // Replaces dest's content by a deep copy; only dest must be mutable.
  void CopyTo(const Traces& dest) const;

  void MarkReadOnly() const { state_->MarkReadOnly(); }
  bool IsReadOnly() const { return state_->IsReadOnly(); }

  // The number of spans, read from the list lengths of the scope entries.
  int64_t SpanCount() const;

  tdata::ExportTraceServiceRequest* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }
  const tdata::TreeRef& GetTree() const { return tree_; }

  // The batch view over `orig`, the root of `tree` (for the export-request
  // wrappers, which form a batch over a request record and its tree).
  static Traces FromTree(tdata::ExportTraceServiceRequest* orig, tdata::TreeRef tree) {
    return Traces(orig, std::move(tree));
  }

 private:
  friend Traces NewTraces();
  Traces(tdata::ExportTraceServiceRequest* orig, tdata::TreeRef tree)
      : orig_(orig), state_(tree.GetState()), tree_(std::move(tree)) {}

  tdata::ExportTraceServiceRequest* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::TreeRef tree_;
};

// A new, empty, mutable batch holding one reference.
Traces NewTraces();

}  // namespace quarnel::ttrace
