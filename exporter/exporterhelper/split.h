// Cutting a logs or traces batch into pieces no larger than a limit, in the
// unit of a count sizer (records) or a byte sizer (encoded size).
//
// Extract moves a prefix of the batch, in tree order, into a piece: whole
// resource and scope entries while they fit, then the records of the entry
// that does not, cut in two with its wrapper (resource or scope and schema
// URL) copied into both halves. A record too large for any piece is dropped.
// Entries left without records leave the source batch. Nothing is encoded:
// sizes come from the elements walked.
#pragma once

#include <cstdint>
#include <string_view>

#include "exporter/exporterhelper/sizer.h"
#include "tdata/tlog/logs.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/marshal.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/marshal.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::exporterhelper::detail {

template <typename B>
struct SplitTree;  // specialised for the batches that can be split

template <>
struct SplitTree<tlog::Logs> {
  static auto Resources(const tlog::Logs& b) { return b.ResourceLogs(); }
  static auto Scopes(const auto& r) { return r.ScopeLogs(); }
  static auto Records(const auto& s) { return s.LogRecords(); }
  static int64_t ResourceBytes(const auto& r) { return tlog::ProtoMarshaler().ResourceLogsSize(r); }
  static int64_t ScopeBytes(const auto& s) { return tlog::ProtoMarshaler().ScopeLogsSize(s); }
  static int64_t RecordBytes(const auto& x) { return tlog::ProtoMarshaler().LogRecordSize(x); }
  static constexpr std::string_view kRecordTooLarge = "single log record exceeds the max size limit, dropping items: ";
};

template <>
struct SplitTree<ttrace::Traces> {
  static auto Resources(const ttrace::Traces& b) { return b.ResourceSpans(); }
  static auto Scopes(const auto& r) { return r.ScopeSpans(); }
  static auto Records(const auto& s) { return s.Spans(); }
  static int64_t ResourceBytes(const auto& r) { return ttrace::ProtoMarshaler().ResourceSpansSize(r); }
  static int64_t ScopeBytes(const auto& s) { return ttrace::ProtoMarshaler().ScopeSpansSize(s); }
  static int64_t RecordBytes(const auto& x) { return ttrace::ProtoMarshaler().SpanSize(x); }
  static constexpr std::string_view kRecordTooLarge = "single span exceeds the max size limit, dropping items: ";
};

template <>
struct SplitTree<tprofile::Profiles> {
  static auto Resources(const tprofile::Profiles& b) { return b.ResourceProfiles(); }
  static auto Scopes(const auto& r) { return r.ScopeProfiles(); }
  static auto Records(const auto& s) { return s.Profiles(); }
  static int64_t ResourceBytes(const auto& r) { return tprofile::ProtoMarshaler().ResourceProfilesSize(r); }
  static int64_t ScopeBytes(const auto& s) { return tprofile::ProtoMarshaler().ScopeProfilesSize(s); }
  static int64_t RecordBytes(const auto& x) { return tprofile::ProtoMarshaler().ProfileSize(x); }
  static constexpr std::string_view kRecordTooLarge = "single profile exceeds the max size limit, dropping items: ";
};

template <typename B>
concept Splittable = requires {
  SplitTree<B>::kRecordTooLarge;
};

template <typename B>
class Splitter {
  using T = SplitTree<B>;

 public:
  explicit Splitter(bool bytes) : bytes_(bytes) {}

  // Moves a piece of at most m from src into piece (empty); returns the size
  // removed from src, dropped records included. limit (default m) is the
  // entry limit of the top level.
  int64_t Extract(const B& src, const B& piece, int64_t m, int64_t limit = -1) const {
    if (limit < 0) limit = m;
    int64_t cap = m;
    int64_t removed = 0;
    auto dst = T::Resources(piece);
    T::Resources(src).RemoveIf([&](auto e) {
      if (cap == 0) return false;
      const int64_t raw = ResourceSize(e);
      const int64_t d = D(raw);
      if (d <= cap) {
        cap -= d;
        removed += d;
        e.MoveTo(dst.AppendEmpty());
        return true;
      }
      auto part = dst.AppendEmpty();
      part.SetSchemaUrl(e.SchemaUrl());
      e.Resource().CopyTo(part.Resource());
      const int64_t n = ExtractResource(e, part, cap, limit);
      cap = 0;
      if (T::Scopes(part).Len() == 0) DropLast(dst);
      if (T::Scopes(e).Len() == 0) {
        removed += d;
        return true;
      }
      removed += d - D(raw - n);
      return false;
    });
    return removed;
  }

 private:
  int64_t D(int64_t n) const { return bytes_ ? BytesDeltaSize(n) : CountDeltaSize(n); }
  int64_t Ovh(int64_t n) const { return D(n) - n; }

  int64_t ResourceSize(const auto& r) const {
    if (bytes_) return T::ResourceBytes(r);
    int64_t n = 0;
    auto scopes = T::Scopes(r);
    for (int i = 0; i < scopes.Len(); ++i) n += T::Records(scopes.At(i)).Len();
    return n;
  }
  int64_t ScopeSize(const auto& s) const { return bytes_ ? T::ScopeBytes(s) : T::Records(s).Len(); }
  int64_t RecordSize(const auto& x) const { return bytes_ ? T::RecordBytes(x) : 1; }

  static void DropLast(const auto& list) {
    const int last = list.Len() - 1;
    int i = 0;
    list.RemoveIf([&](const auto&) { return i++ == last; });
  }

  int64_t ExtractResource(const auto& e, const auto& part, int64_t c, int64_t l) const {
    const int64_t w = ResourceSize(part);
    int64_t cap = c - Ovh(c) - w;
    const int64_t limit = l - Ovh(l) - w;
    int64_t removed = 0;
    auto dst = T::Scopes(part);
    T::Scopes(e).RemoveIf([&](auto s) {
      if (cap == 0) return false;
      const int64_t raw = ScopeSize(s);
      const int64_t d = D(raw);
      if (d <= cap) {
        cap -= d;
        removed += d;
        s.MoveTo(dst.AppendEmpty());
        return true;
      }
      auto sp = dst.AppendEmpty();
      sp.SetSchemaUrl(s.SchemaUrl());
      s.Scope().CopyTo(sp.Scope());
      const int64_t n = ExtractScope(s, sp, cap, limit);
      cap = 0;
      if (T::Records(sp).Len() == 0) DropLast(dst);
      if (T::Records(s).Len() == 0) {
        removed += d;
        return true;
      }
      removed += d - D(raw - n);
      return false;
    });
    return removed;
  }

  int64_t ExtractScope(const auto& s, const auto& part, int64_t c, int64_t l) const {
    const int64_t w = ScopeSize(part);
    int64_t cap = c - Ovh(c) - w;
    const int64_t limit = l - Ovh(l) - w;
    int64_t removed = 0;
    auto dst = T::Records(part);
    T::Records(s).RemoveIf([&](auto x) {
      if (cap == 0) return false;
      const int64_t d = D(RecordSize(x));
      if (d > limit) {  // fits in no piece: dropped
        removed += d;
        return true;
      }
      if (d > cap) {
        cap = 0;
        return false;
      }
      cap -= d;
      removed += d;
      x.MoveTo(dst.AppendEmpty());
      return true;
    });
    return removed;
  }

  bool bytes_;
};

// Cutting a metrics batch: four levels (resource entries, scope entries,
// metrics, data points), nothing dropped. A cut element stays in the source
// (emptied or not) and its part joins the piece when it holds a data point;
// a cut metric's part carries its name, description, unit, metadata, data
// kind and, after the walk, its temporality and monotonic flag.
class MetricsSplitter {
 public:
  explicit MetricsSplitter(bool bytes) : bytes_(bytes) {}

  int64_t Extract(const tmetric::Metrics& src, const tmetric::Metrics& piece, int64_t m) const {
    int64_t cap = m;
    int64_t removed = 0;
    Walk(
        src.ResourceMetrics(), piece.ResourceMetrics(), cap, removed, [&](const auto& r) { return Size(r); },
        [&](const auto& e, const auto& part, int64_t c) {
          part.SetSchemaUrl(e.SchemaUrl());
          e.Resource().CopyTo(part.Resource());
          int64_t left = c - Ovh(c) - Size(part);
          int64_t n = 0;
          Walk(
              e.ScopeMetrics(), part.ScopeMetrics(), left, n, [&](const auto& x) { return Size(x); },
              [&](const auto& se, const auto& sp, int64_t sc) { return CutScope(se, sp, sc); },
              [](const auto& sp) { return Points(sp) > 0; });
          return n;
        },
        [](const auto& part) { return Points(part) > 0; });
    return removed;
  }

  static int64_t Points(const tmetric::ResourceMetrics& r) {
    int64_t n = 0;
    for (int i = 0; i < r.ScopeMetrics().Len(); ++i) n += Points(r.ScopeMetrics().At(i));
    return n;
  }
  static int64_t Points(const tmetric::ScopeMetrics& s) {
    int64_t n = 0;
    for (int i = 0; i < s.Metrics().Len(); ++i) n += Points(s.Metrics().At(i));
    return n;
  }
  static int64_t Points(const tmetric::Metric& x) {
    switch (x.Type()) {
      case tmetric::MetricTypeGauge: return x.Gauge().DataPoints().Len();
      case tmetric::MetricTypeSum: return x.Sum().DataPoints().Len();
      case tmetric::MetricTypeHistogram: return x.Histogram().DataPoints().Len();
      case tmetric::MetricTypeExponentialHistogram: return x.ExponentialHistogram().DataPoints().Len();
      case tmetric::MetricTypeSummary: return x.Summary().DataPoints().Len();
      default: return 0;
    }
  }

 private:
  int64_t D(int64_t n) const { return bytes_ ? BytesDeltaSize(n) : CountDeltaSize(n); }
  int64_t Ovh(int64_t n) const { return D(n) - n; }

  int64_t Size(const tmetric::ResourceMetrics& r) const {
    return bytes_ ? tmetric::ProtoMarshaler().ResourceMetricsSize(r) : Points(r);
  }
  int64_t Size(const tmetric::ScopeMetrics& s) const {
    return bytes_ ? tmetric::ProtoMarshaler().ScopeMetricsSize(s) : Points(s);
  }
  int64_t Size(const tmetric::Metric& x) const { return bytes_ ? tmetric::ProtoMarshaler().MetricSize(x) : Points(x); }
  int64_t Size(const tmetric::NumberDataPoint& p) const {
    return bytes_ ? tmetric::ProtoMarshaler().NumberDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::HistogramDataPoint& p) const {
    return bytes_ ? tmetric::ProtoMarshaler().HistogramDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::ExponentialHistogramDataPoint& p) const {
    return bytes_ ? tmetric::ProtoMarshaler().ExponentialHistogramDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::SummaryDataPoint& p) const {
    return bytes_ ? tmetric::ProtoMarshaler().SummaryDataPointSize(p) : 1;
  }

  static void DropLast(const auto& list) {
    const int last = list.Len() - 1;
    int i = 0;
    list.RemoveIf([&](const auto&) { return i++ == last; });
  }

  // One level: whole elements move while they fit, the first that does not
  // is cut (cut fills the part appended to dst and returns what it took).
  template <typename List, typename SizeFn, typename CutFn, typename HasFn>
  void Walk(const List& src, const auto& dst, int64_t& cap, int64_t& removed, SizeFn size, CutFn cut,
            HasFn has_points) const {
    src.RemoveIf([&](auto e) {
      if (cap == 0) return false;
      const int64_t raw = size(e);
      const int64_t d = D(raw);
      if (d <= cap) {
        cap -= d;
        removed += d;
        e.MoveTo(dst.AppendEmpty());
        return true;
      }
      auto part = dst.AppendEmpty();
      const int64_t n = cut(e, part, cap);
      cap = 0;
      removed += d - D(raw - n);
      if (!has_points(part)) DropLast(dst);
      return false;
    });
  }

  int64_t CutScope(const tmetric::ScopeMetrics& s, const tmetric::ScopeMetrics& part, int64_t c) const {
    part.SetSchemaUrl(s.SchemaUrl());
    s.Scope().CopyTo(part.Scope());
    int64_t left = c - Ovh(c) - Size(part);
    int64_t n = 0;
    Walk(
        s.Metrics(), part.Metrics(), left, n, [&](const auto& x) { return Size(x); },
        [&](const auto& x, const auto& mp, int64_t mc) { return CutMetric(x, mp, mc); },
        [](const auto& mp) { return Points(mp) > 0; });
    return n;
  }

  int64_t CutMetric(const tmetric::Metric& x, const tmetric::Metric& part, int64_t c) const {
    part.SetName(x.Name());
    part.SetDescription(x.Description());
    part.SetUnit(x.Unit());
    x.Metadata().CopyTo(part.Metadata());
    switch (x.Type()) {
      case tmetric::MetricTypeGauge: {
        auto data = part.SetEmptyGauge();
        return MovePoints(x.Gauge().DataPoints(), data.DataPoints(), c - Ovh(c) - Size(part));
      }
      case tmetric::MetricTypeSum: {
        auto data = part.SetEmptySum();
        const int64_t n = MovePoints(x.Sum().DataPoints(), data.DataPoints(), c - Ovh(c) - Size(part));
        data.SetIsMonotonic(x.Sum().IsMonotonic());
        data.SetAggregationTemporality(x.Sum().AggregationTemporality());
        return n;
      }
      case tmetric::MetricTypeHistogram: {
        auto data = part.SetEmptyHistogram();
        const int64_t n = MovePoints(x.Histogram().DataPoints(), data.DataPoints(), c - Ovh(c) - Size(part));
        data.SetAggregationTemporality(x.Histogram().AggregationTemporality());
        return n;
      }
      case tmetric::MetricTypeExponentialHistogram: {
        auto data = part.SetEmptyExponentialHistogram();
        const int64_t n = MovePoints(x.ExponentialHistogram().DataPoints(), data.DataPoints(), c - Ovh(c) - Size(part));
        data.SetAggregationTemporality(x.ExponentialHistogram().AggregationTemporality());
        return n;
      }
      case tmetric::MetricTypeSummary: {
        auto data = part.SetEmptySummary();
        return MovePoints(x.Summary().DataPoints(), data.DataPoints(), c - Ovh(c) - Size(part));
      }
      default: return 0;
    }
  }

  int64_t MovePoints(const auto& src, const auto& dst, int64_t cap) const {
    int64_t removed = 0;
    src.RemoveIf([&](auto p) {
      if (cap == 0) return false;
      const int64_t d = D(Size(p));
      if (d > cap) {
        cap = 0;
        return false;
      }
      cap -= d;
      removed += d;
      p.MoveTo(dst.AppendEmpty());
      return true;
    });
    return removed;
  }

  bool bytes_;
};

}  // namespace quarnel::exporterhelper::detail
