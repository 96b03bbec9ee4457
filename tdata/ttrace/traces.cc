/*
 * Creates, moves, copies and counts traces batches; moves and copies refill the destination's
 * existing record, so each Traces sharing it sees the new content.
 */
#include "tdata/ttrace/traces.h"

namespace quarnel::ttrace {

Traces NewTraces() {
  auto* root = tdata::NewExportTraceServiceRequest();
  return Traces(root, tdata::MakeTree(root));
}

void Traces::MoveTo(const Traces& dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Placed after the checks, so a read-only batch is refused even here. Without this return a
  // self-move would release the batch's own entries.
  if (orig_ == dest.orig_) return;
  // The entries are not copied, so dest takes on the source's memory before it takes them over.
  tdata::AdoptMemory(dest.state_, state_);
  tdata::ReleaseBlocksExportTraceServiceRequest(dest.orig_, &dest.state_->GetArena());
  tdata::DeleteExportTraceServiceRequest(dest.orig_, false);
  dest.orig_->ResourceSpans = std::move(orig_->ResourceSpans);
  // Swapping with a fresh list gives up the storage as well as the entries.
  tdata::PtrList<tdata::ResourceSpans>().swap(orig_->ResourceSpans);
}

void Traces::CopyTo(const Traces& dest) const {
  dest.state_->AssertMutable();
  tdata::CopyExportTraceServiceRequest(dest.orig_, orig_, &dest.state_->GetArena());
}

int64_t Traces::SpanCount() const {
  int64_t n = 0;
  // Only ScopeSpans is walked; spans in DeprecatedScopeSpans are not counted.
  for (const auto& rs : orig_->ResourceSpans) {
    for (const auto& ss : rs->ScopeSpans) n += static_cast<int64_t>(ss->Spans.size());
  }
  return n;
}

}  // namespace quarnel::ttrace
