/*
 * Cuts the first size items off a batch by walking resource entries, then scope entries, then the
 * items, taking them out of the source as it goes. SplitLevel is the generic walk, and the
 * overloads of ScopeCount, Scopes and DivideScope fit it to the four signals. One counter, moved,
 * passes by reference through the nested calls, so an inner level that reaches the size also stops
 * the outer walks. The public functions compare the total with size first, and the walk below
 * relies on that check.
 */
#include "processor/batchprocessor/split.h"

namespace quarnel::batchprocessor {

namespace {

// Moves the first items of a list into dest while fewer than size were
// moved; the running counter is shared with the outer levels.
template <class List, class Dest>
void MoveItems(const List& src, const Dest& dest, int64_t size, int64_t& moved) {
  // The predicate does the moving itself, so the result depends on RemoveIf visiting the items
  // front to back, once each.
  src.RemoveIf([&](const auto& item) {
    if (moved >= size) return false;
    item.MoveTo(dest.AppendEmpty());
    ++moved;
    return true;
  });
}

// One level of the tree: walks the entries of src in order, moving whole
// entries while they fit and dividing the one that straddles the cut with
// divide(entry, new destination entry). Returns nothing; moved grows.
template <class List, class Dest, class Count, class Divide>
void SplitLevel(const List& src, const Dest& dest, int64_t size, int64_t& moved, Count count, Divide divide) {
  src.RemoveIf([&](const auto& entry) {
    // Testing the limit before the count matters for entries without items: with n = 0 they would
    // still fit after the cut, yet they stay in the source.
    if (moved >= size) return false;
    const int64_t n = count(entry);
    if (moved + n <= size) {
      moved += n;
      entry.MoveTo(dest.AppendEmpty());
      return true;
    }
    // Here moved < size < moved + n, so both halves get at least one item. divide has to raise
    // moved to size, or the walk would go on and take later entries.
    divide(entry, dest.AppendEmpty());
    return false;  // the straddling entry keeps the items after the cut
  });
}

// Items of a resource or scope entry of traces, logs and profiles.
int64_t ScopeCount(const ttrace::ScopeSpans& s) { return s.Spans().Len(); }
int64_t ScopeCount(const tlog::ScopeLogs& s) { return s.LogRecords().Len(); }
int64_t ScopeCount(const tmetric::ScopeMetrics& s) {
  int64_t n = 0;
  auto ms = s.Metrics();
  for (int i = 0; i < ms.Len(); ++i) n += MetricDPC(ms.At(i));
  return n;
}
int64_t ScopeCount(const tprofile::ScopeProfiles& s) {
  int64_t n = 0;
  auto ps = s.Profiles();
  for (int i = 0; i < ps.Len(); ++i) n += ps.At(i).Samples().Len();
  return n;
}
auto Scopes(const ttrace::ResourceSpans& r) { return r.ScopeSpans(); }
auto Scopes(const tlog::ResourceLogs& r) { return r.ScopeLogs(); }
auto Scopes(const tmetric::ResourceMetrics& r) { return r.ScopeMetrics(); }
auto Scopes(const tprofile::ResourceProfiles& r) { return r.ScopeProfiles(); }
template <class R>
int64_t ResourceCount(const R& r) {
  int64_t n = 0;
  auto ss = Scopes(r);
  for (int i = 0; i < ss.Len(); ++i) n += ScopeCount(ss.At(i));
  return n;
}

// Divides the scope entry that straddles the cut.
void DivideScope(const ttrace::ScopeSpans& s, const ttrace::ScopeSpans& d, int64_t size, int64_t& moved) {
  s.Scope().CopyTo(d.Scope());
  d.SetSchemaUrl(s.SchemaUrl());
  MoveItems(s.Spans(), d.Spans(), size, moved);
}
void DivideScope(const tlog::ScopeLogs& s, const tlog::ScopeLogs& d, int64_t size, int64_t& moved) {
  s.Scope().CopyTo(d.Scope());
  d.SetSchemaUrl(s.SchemaUrl());
  MoveItems(s.LogRecords(), d.LogRecords(), size, moved);
}
void DivideScope(const tmetric::ScopeMetrics& s, const tmetric::ScopeMetrics& d, int64_t size, int64_t& moved) {
  s.Scope().CopyTo(d.Scope());
  d.SetSchemaUrl(s.SchemaUrl());
  // SplitMetric gets the room that is left, not the full size. With size 4 and 2 points already
  // moved, a histogram of 3 points is asked for 2, and moved becomes 4.
  SplitLevel(s.Metrics(), d.Metrics(), size, moved, MetricDPC,
             [&](const tmetric::Metric& m, const tmetric::Metric& dm) { moved += SplitMetric(m, dm, size - moved); });
}
void DivideScope(const tprofile::ScopeProfiles& s, const tprofile::ScopeProfiles& d, int64_t size, int64_t& moved) {
  s.Scope().CopyTo(d.Scope());
  d.SetSchemaUrl(s.SchemaUrl());
  SplitLevel(
      s.Profiles(), d.Profiles(), size, moved, [](const tprofile::Profile& p) -> int64_t { return p.Samples().Len(); },
      [&](const tprofile::Profile& p, const tprofile::Profile& dp) {
        // The profile's description is copied without its samples: they are
        // parked in a standalone profile for the copy, then the first ones
        // move to the destination and the rest go back.
        auto parked = tprofile::NewProfile();
        p.Samples().MoveAndAppendTo(parked->Samples());
        // dp must get an empty sample list here: MoveItems appends, so samples copied along would
        // show up in the result besides the moved ones.
        p.CopyTo(dp);
        parked->Samples().MoveAndAppendTo(p.Samples());
        MoveItems(p.Samples(), dp.Samples(), size, moved);
      });
}

// With size 6 and resources of 3 items and of scopes 2 and 4, the first resource moves whole
// (moved 3). The second holds 6 and is divided: its first scope moves whole (moved 5) and its
// second gives one item.
template <class Resources>
void SplitResources(const Resources& src, const Resources& dest, int64_t size, int64_t& moved) {
  SplitLevel(
      src, dest, size, moved, [](const auto& r) { return ResourceCount(r); },
      [&](const auto& r, const auto& dr) {
        r.Resource().CopyTo(dr.Resource());
        dr.SetSchemaUrl(r.SchemaUrl());
        SplitLevel(
            Scopes(r), Scopes(dr), size, moved, [](const auto& s) { return ScopeCount(s); },
            [&](const auto& s, const auto& ds) { DivideScope(s, ds, size, moved); });
      });
}

}  // namespace

int64_t MetricDPC(const tmetric::Metric& m) {
  switch (m.Type()) {
    case tmetric::MetricTypeGauge: return m.Gauge().DataPoints().Len();
    case tmetric::MetricTypeSum: return m.Sum().DataPoints().Len();
    case tmetric::MetricTypeHistogram: return m.Histogram().DataPoints().Len();
    case tmetric::MetricTypeExponentialHistogram: return m.ExponentialHistogram().DataPoints().Len();
    case tmetric::MetricTypeSummary: return m.Summary().DataPoints().Len();
    // A weight of 0 lets SplitLevel move such a metric whole before the cut, so it is not handed
    // to SplitMetric.
    default: return 0;
  }
}

int64_t SplitMetric(const tmetric::Metric& src, const tmetric::Metric& dest, int64_t size) {
  dest.SetName(src.Name());
  dest.SetDescription(src.Description());
  dest.SetUnit(src.Unit());
  src.Metadata().CopyTo(dest.Metadata());
  auto move = [size](const auto& from, const auto& to) {
    if (to.Len() < size) to.EnsureCapacity(static_cast<int>(size));
    int64_t moved = 0;
    MoveItems(from, to, size, moved);
  };
  switch (src.Type()) {
    case tmetric::MetricTypeGauge: move(src.Gauge().DataPoints(), dest.SetEmptyGauge().DataPoints()); break;
    case tmetric::MetricTypeSum: {
      auto d = dest.SetEmptySum();
      d.SetAggregationTemporality(src.Sum().AggregationTemporality());
      d.SetIsMonotonic(src.Sum().IsMonotonic());
      move(src.Sum().DataPoints(), d.DataPoints());
      break;
    }
    case tmetric::MetricTypeHistogram: {
      auto d = dest.SetEmptyHistogram();
      d.SetAggregationTemporality(src.Histogram().AggregationTemporality());
      move(src.Histogram().DataPoints(), d.DataPoints());
      break;
    }
    case tmetric::MetricTypeExponentialHistogram: {
      auto d = dest.SetEmptyExponentialHistogram();
      d.SetAggregationTemporality(src.ExponentialHistogram().AggregationTemporality());
      move(src.ExponentialHistogram().DataPoints(), d.DataPoints());
      break;
    }
    case tmetric::MetricTypeSummary: move(src.Summary().DataPoints(), dest.SetEmptySummary().DataPoints()); break;
    default: return 0;
  }
  // This is the requested number, not a counted one, and the caller adds it to its running total;
  // it is right only while src holds at least size points.
  return size;
}

// The reference is const, but the batch behind it changes: the spans taken are removed from src.
// After the early return the result and src are the same batch, so src is no remainder then. A
// size of 0 with spans present gives a new empty batch and leaves src as it was.
ttrace::Traces SplitTraces(int64_t size, const ttrace::Traces& src) {
  if (src.SpanCount() <= size) return src;
  ttrace::Traces dest = ttrace::NewTraces();
  int64_t moved = 0;
  SplitResources(src.ResourceSpans(), dest.ResourceSpans(), size, moved);
  return dest;
}

tlog::Logs SplitLogs(int64_t size, const tlog::Logs& src) {
  if (src.LogRecordCount() <= size) return src;
  tlog::Logs dest = tlog::NewLogs();
  int64_t moved = 0;
  SplitResources(src.ResourceLogs(), dest.ResourceLogs(), size, moved);
  return dest;
}

tmetric::Metrics SplitMetrics(int64_t size, const tmetric::Metrics& src) {
  if (src.DataPointCount() <= size) return src;
  tmetric::Metrics dest = tmetric::NewMetrics();
  int64_t moved = 0;
  SplitResources(src.ResourceMetrics(), dest.ResourceMetrics(), size, moved);
  return dest;
}

tprofile::Profiles SplitProfiles(int64_t size, const tprofile::Profiles& src) {
  if (src.SampleCount() <= size) return src;
  tprofile::Profiles dest = tprofile::NewProfiles();
  // The whole dictionary is copied however few samples are taken, so each split costs time and
  // memory in proportion to it.
  src.Dictionary().CopyTo(dest.Dictionary());
  int64_t moved = 0;
  SplitResources(src.ResourceProfiles(), dest.ResourceProfiles(), size, moved);
  return dest;
}

}  // namespace quarnel::batchprocessor
