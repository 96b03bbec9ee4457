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
#include <functional>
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

// What both splitters share: the unit's delta size and the walk of one level.
class SplitWalker {
 protected:
  explicit SplitWalker(bool bytes) : bytes_(bytes) {}

  bool Bytes() const { return bytes_; }
  int64_t D(int64_t n) const { return bytes_ ? BytesDeltaSize(n) : CountDeltaSize(n); }
  int64_t Ovh(int64_t n) const { return D(n) - n; }

  static void DropLast(const auto& list) {
    const int last = list.Len() - 1;
    int i = 0;
    list.RemoveIf([&](const auto&) { return i++ == last; });
  }

  // One level: whole elements move into dst while they fit, the first that
  // does not is cut (cut fills a part appended to dst and returns what it
  // took). The part is dropped unless kept(part); the cut element leaves the
  // source when gone(element). Returns the size removed from src.
  template <typename SizeFn, typename CutFn, typename KeptFn, typename GoneFn>
  int64_t Walk(const auto& src, const auto& dst, int64_t cap, SizeFn size, CutFn cut, KeptFn kept, GoneFn gone) const {
    int64_t removed = 0;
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
      if (!kept(part)) DropLast(dst);
      if (gone(e)) {
        removed += d;
        return true;
      }
      removed += d - D(raw - n);
      return false;
    });
    return removed;
  }

 private:
  bool bytes_;
};

template <typename B>
class Splitter : SplitWalker {
  using T = SplitTree<B>;

 public:
  explicit Splitter(bool bytes) : SplitWalker(bytes) {}

  // Moves a piece of at most m from src into piece (empty); returns the size
  // removed from src, dropped records included. limit (default m) is the
  // entry limit of the top level.
  int64_t Extract(const B& src, const B& piece, int64_t m, int64_t limit = -1) const {
    if (limit < 0) limit = m;
    const auto scopes = [](const auto& r) { return T::Scopes(r).Len() > 0; };
    return Walk(
        T::Resources(src), T::Resources(piece), m, [&](const auto& r) { return ResourceSize(r); },
        [&](const auto& e, const auto& part, int64_t cap) {
          part.SetSchemaUrl(e.SchemaUrl());
          e.Resource().CopyTo(part.Resource());
          return ExtractResource(e, part, cap, limit);
        },
        scopes, std::not_fn(scopes));
  }

 private:
  int64_t ResourceSize(const auto& r) const {
    if (Bytes()) return T::ResourceBytes(r);
    int64_t n = 0;
    auto scopes = T::Scopes(r);
    for (int i = 0; i < scopes.Len(); ++i) n += T::Records(scopes.At(i)).Len();
    return n;
  }
  int64_t ScopeSize(const auto& s) const { return Bytes() ? T::ScopeBytes(s) : T::Records(s).Len(); }
  int64_t RecordSize(const auto& x) const { return Bytes() ? T::RecordBytes(x) : 1; }

  int64_t ExtractResource(const auto& e, const auto& part, int64_t c, int64_t l) const {
    const int64_t w = ResourceSize(part);
    const int64_t limit = l - Ovh(l) - w;
    const auto records = [](const auto& s) { return T::Records(s).Len() > 0; };
    return Walk(
        T::Scopes(e), T::Scopes(part), c - Ovh(c) - w, [&](const auto& s) { return ScopeSize(s); },
        [&](const auto& s, const auto& sp, int64_t cap) {
          sp.SetSchemaUrl(s.SchemaUrl());
          s.Scope().CopyTo(sp.Scope());
          return ExtractScope(s, sp, cap, limit);
        },
        records, std::not_fn(records));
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
};

// Cutting a metrics batch: four levels (resource entries, scope entries,
// metrics, data points), nothing dropped. A cut element stays in the source
// (emptied or not) and its part joins the piece when it holds a data point;
// a cut metric's part carries its name, description, unit, metadata, data
// kind and, after the walk, its temporality and monotonic flag.
class MetricsSplitter : SplitWalker {
 public:
  explicit MetricsSplitter(bool bytes) : SplitWalker(bytes) {}

  int64_t Extract(const tmetric::Metrics& src, const tmetric::Metrics& piece, int64_t m) const {
    return Walk(
        src.ResourceMetrics(), piece.ResourceMetrics(), m, [&](const auto& r) { return Size(r); },
        [&](const auto& e, const auto& part, int64_t c) {
          part.SetSchemaUrl(e.SchemaUrl());
          e.Resource().CopyTo(part.Resource());
          return Walk(
              e.ScopeMetrics(), part.ScopeMetrics(), c - Ovh(c) - Size(part), [&](const auto& x) { return Size(x); },
              [&](const auto& se, const auto& sp, int64_t sc) { return CutScope(se, sp, sc); }, HasPoints{}, Stays{});
        },
        HasPoints{}, Stays{});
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
  struct HasPoints {
    bool operator()(const auto& part) const { return Points(part) > 0; }
  };
  struct Stays {  // a cut element stays in the source, emptied or not
    bool operator()(const auto& /*element*/) const { return false; }
  };

  int64_t Size(const tmetric::ResourceMetrics& r) const {
    return Bytes() ? tmetric::ProtoMarshaler().ResourceMetricsSize(r) : Points(r);
  }
  int64_t Size(const tmetric::ScopeMetrics& s) const {
    return Bytes() ? tmetric::ProtoMarshaler().ScopeMetricsSize(s) : Points(s);
  }
  int64_t Size(const tmetric::Metric& x) const { return Bytes() ? tmetric::ProtoMarshaler().MetricSize(x) : Points(x); }
  int64_t Size(const tmetric::NumberDataPoint& p) const {
    return Bytes() ? tmetric::ProtoMarshaler().NumberDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::HistogramDataPoint& p) const {
    return Bytes() ? tmetric::ProtoMarshaler().HistogramDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::ExponentialHistogramDataPoint& p) const {
    return Bytes() ? tmetric::ProtoMarshaler().ExponentialHistogramDataPointSize(p) : 1;
  }
  int64_t Size(const tmetric::SummaryDataPoint& p) const {
    return Bytes() ? tmetric::ProtoMarshaler().SummaryDataPointSize(p) : 1;
  }

  int64_t CutScope(const tmetric::ScopeMetrics& s, const tmetric::ScopeMetrics& part, int64_t c) const {
    part.SetSchemaUrl(s.SchemaUrl());
    s.Scope().CopyTo(part.Scope());
    return Walk(
        s.Metrics(), part.Metrics(), c - Ovh(c) - Size(part), [&](const auto& x) { return Size(x); },
        [&](const auto& x, const auto& mp, int64_t mc) { return CutMetric(x, mp, mc); }, HasPoints{}, Stays{});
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
};

}  // namespace quarnel::exporterhelper::detail
