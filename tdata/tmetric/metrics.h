// Metrics: the root of a metrics batch, and the generated views below it.
#pragma once

#include <cstdint>

#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/tmetric/views.gen.h"

namespace quarnel::tmetric {

// A metrics batch. Copies of a Metrics share one tree, which stays alive
// while any copy does (views taken from it hold no ownership of their own).
// The State's reference count is the pipelines' holder count, not the
// lifetime.
class Metrics {
 public:
  Metrics() = default;  // invalid

  tmetric::ResourceMetricsSlice ResourceMetrics() const {
    return tmetric::ResourceMetricsSlice(&orig_->ResourceMetrics, state_);
  }

  // Hands the source's resource entries to dest, releasing dest's former
  // ones; the source is left with no entries and no storage.
  void MoveTo(const Metrics& dest) const;
  // Replaces dest's content by a deep copy; only dest must be mutable.
  void CopyTo(const Metrics& dest) const;

  void MarkReadOnly() const { state_->MarkReadOnly(); }
  bool IsReadOnly() const { return state_->IsReadOnly(); }

  // Every metric counts once, whatever its kind.
  int64_t MetricCount() const;
  // The points of the kind each metric holds, from list lengths alone.
  int64_t DataPointCount() const;

  tdata::ExportMetricsServiceRequest* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }
  const tdata::TreeRef& GetTree() const { return tree_; }

  // The batch view over `orig`, the root of `tree` (for the export-request
  // wrappers, which form a batch over a request record and its tree).
  static Metrics FromTree(tdata::ExportMetricsServiceRequest* orig, tdata::TreeRef tree) {
    return Metrics(orig, std::move(tree));
  }

 private:
  friend Metrics NewMetrics();
  Metrics(tdata::ExportMetricsServiceRequest* orig, tdata::TreeRef tree)
      : orig_(orig), state_(tree.GetState()), tree_(std::move(tree)) {}

  tdata::ExportMetricsServiceRequest* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::TreeRef tree_;
};

// A new, empty, mutable batch holding one reference.
Metrics NewMetrics();

}  // namespace quarnel::tmetric
