/*
 * Creates metric batches, moves or copies them whole, and counts what they hold. A transfer first
 * checks the States for write access, then works on the raw request records. The counters walk
 * resource entries, scope entries and metrics, read list lengths without checking access, and so
 * also serve a read-only batch.
 */
#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetric {

Metrics NewMetrics() {
  auto* root = tdata::NewExportMetricsServiceRequest();
  return Metrics(root, tdata::MakeTree(root));
}

void Metrics::MoveTo(const Metrics& dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Both access checks come first, so moving a read-only batch onto itself is still refused.
  if (orig_ == dest.orig_) return;
  tdata::AdoptMemory(dest.state_, state_);
  // The old entries go before the assignment below overwrites the list that leads to them.
  tdata::ReleaseBlocksExportMetricsServiceRequest(dest.orig_, &dest.state_->GetArena());
  tdata::DeleteExportMetricsServiceRequest(dest.orig_, false);
  dest.orig_->ResourceMetrics = std::move(orig_->ResourceMetrics);
  tdata::PtrList<tdata::ResourceMetrics>().swap(orig_->ResourceMetrics);
}

void Metrics::CopyTo(const Metrics& dest) const {
  dest.state_->AssertMutable();
  tdata::CopyExportMetricsServiceRequest(dest.orig_, orig_, &dest.state_->GetArena());
}

int64_t Metrics::MetricCount() const {
  int64_t n = 0;
  for (const auto& rm : orig_->ResourceMetrics) {
    for (const auto& sm : rm->ScopeMetrics) n += static_cast<int64_t>(sm->Metrics.size());
  }
  return n;
}

namespace {

size_t PointsOf(const tdata::Metric& m) {
  if (auto* g = m.GetGauge()) return g->DataPoints.size();
  if (auto* s = m.GetSum()) return s->DataPoints.size();
  if (auto* h = m.GetHistogram()) return h->DataPoints.size();
  if (auto* e = m.GetExponentialHistogram()) return e->DataPoints.size();
  if (auto* s = m.GetSummary()) return s->DataPoints.size();
  // A metric with no kind set adds 0.
  return 0;
}

}  // namespace

int64_t Metrics::DataPointCount() const {
  int64_t n = 0;
  for (const auto& rm : orig_->ResourceMetrics) {
    for (const auto& sm : rm->ScopeMetrics) {
      for (const auto& m : sm->Metrics) n += static_cast<int64_t>(PointsOf(*m));
    }
  }
  return n;
}

}  // namespace quarnel::tmetric
