// Batch references for the holders of a batch: the pipeline's ownership
// wrapper claims a batch and drops its first reference when the pipeline is
// done; a queue or batcher that keeps a batch past the call takes a
// reference and drops it when done.
//
// The count is the pipelines' logical holder count; it never frees memory.
// The holder whose drop releases the last reference empties the batch into
// the record pools when "tdata.useProtoPooling" is on; the root record and
// its tree go when the last Logs (Metrics, Traces) handle does. With pooling
// off the drop changes nothing and the tree goes with its last handle.
#pragma once

#include <type_traits>

#include "tdata/internal/owner.h"
#include "tdata/internal/pool.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::xtdata::pref {

namespace detail {

// Plain (not atomic) read and write of the flag word: call it before the
// batch is handed to other threads.
template <class Batch>
bool MarkPipelineOwned(const Batch& b) {
  return b.GetState()->MarkPipelineOwned();
}

template <class Batch>
void Ref(const Batch& b) {
  b.GetState()->Ref();
}

// Throws MisuseError("Cannot unref freed data") when the batch was dropped
// more often than referenced. After the last drop with pooling on, no view
// of the batch's content may be used again: its memory serves other batches.
template <class Batch>
void Unref(const Batch& b) {
  if (!b.GetState()->Unref()) return;
  if (!tdata::PoolingEnabled()) return;
  using Root = std::remove_pointer_t<decltype(b.GetOrig())>;
  // The root record stays with the tree that owns it, empty; everything
  // below it goes now: heap records to the pools, and the tree's chunks to
  // the thread's chunk cache (those no other tree adopted).
  if (!tdata::ForgetArenaHeld(b.GetOrig(), b.GetState()->GetArena())) {
    tdata::RecordOps<Root>::Delete(b.GetOrig(), false);
  }
  b.GetState()->GetArena().Clear();
}

}  // namespace detail

// Defines MarkPipelineOwned<Signal>, Ref<Signal> and Unref<Signal> for one
// batch type.
#define QUARNEL_PREF_SIGNAL(Signal, BatchType)                                                       \
  inline bool MarkPipelineOwned##Signal(const BatchType& b) { return detail::MarkPipelineOwned(b); } \
  inline void Ref##Signal(const BatchType& b) { detail::Ref(b); }                                    \
  inline void Unref##Signal(const BatchType& b) { detail::Unref(b); }

QUARNEL_PREF_SIGNAL(Logs, tlog::Logs)
QUARNEL_PREF_SIGNAL(Metrics, tmetric::Metrics)
QUARNEL_PREF_SIGNAL(Traces, ttrace::Traces)
QUARNEL_PREF_SIGNAL(Profiles, tprofile::Profiles)

}  // namespace quarnel::xtdata::pref
