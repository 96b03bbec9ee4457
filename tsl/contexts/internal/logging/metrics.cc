#include "tsl/contexts/internal/logging/metrics.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::logging {

std::string_view MetricTypeName(int32_t type) {
  static constexpr std::string_view kNames[] = {"Empty",  "Gauge", "Sum", "Histogram", "ExponentialHistogram",
                                                "Summary"};
  if (type < 0 || type > 5) return "";
  return kNames[type];
}

std::string_view TemporalityName(int32_t temporality) {
  static constexpr std::string_view kNames[] = {"Unspecified", "Delta", "Cumulative"};
  if (temporality < 0 || temporality > 2) return "";
  return kNames[temporality];
}

Error Metric::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddString("description", v_.Description());
  enc.AddString("name", v_.Name());
  enc.AddString("unit", v_.Unit());
  enc.AddString("type", MetricTypeName(static_cast<int32_t>(v_.Type())));
  Error meta = enc.AddObject("metadata", Map(v_.Metadata()));
  switch (v_.Type()) {
    case tmetric::MetricTypeSum:
      enc.AddString("aggregation_temporality", TemporalityName(v_.Sum().AggregationTemporality()));
      enc.AddBool("is_monotonic", v_.Sum().IsMonotonic());
      return enc.AddArray("datapoints", NumberDataPointSlice(v_.Sum().DataPoints()));
    case tmetric::MetricTypeGauge: return enc.AddArray("datapoints", NumberDataPointSlice(v_.Gauge().DataPoints()));
    case tmetric::MetricTypeHistogram:
      enc.AddString("aggregation_temporality", TemporalityName(v_.Histogram().AggregationTemporality()));
      return enc.AddArray("datapoints", HistogramDataPointSlice(v_.Histogram().DataPoints()));
    case tmetric::MetricTypeExponentialHistogram:
      enc.AddString("aggregation_temporality", TemporalityName(v_.ExponentialHistogram().AggregationTemporality()));
      return enc.AddArray("datapoints", ExponentialHistogramDataPointSlice(v_.ExponentialHistogram().DataPoints()));
    case tmetric::MetricTypeSummary:
      return enc.AddArray("datapoints", SummaryDataPointSlice(v_.Summary().DataPoints()));
    default: return meta;
  }
}

Error NumberDataPoint::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("attributes", Map(v_.Attributes())));
  errs.push_back(enc.AddArray("exemplars", ExemplarSlice(v_.Exemplars())));
  enc.AddUint32("flags", v_.Flags().AsUint32());
  enc.AddUint64("start_time_unix_nano", Nanos(v_.StartTimestamp()));
  enc.AddUint64("time_unix_nano", Nanos(v_.Timestamp()));
  if (v_.ValueType() == tmetric::NumberDataPointValueTypeInt) enc.AddInt64("value_int", v_.IntValue());
  if (v_.ValueType() == tmetric::NumberDataPointValueTypeDouble) enc.AddFloat64("value_double", v_.DoubleValue());
  return JoinErrors(errs);
}

Error NumberDataPointSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendObjects<NumberDataPoint>(enc, v_); }

Error HistogramDataPoint::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("attributes", Map(v_.Attributes())));
  errs.push_back(enc.AddArray("bucket_counts", UInt64Slice(v_.BucketCounts())));
  enc.AddUint64("count", v_.Count());
  errs.push_back(enc.AddArray("exemplars", ExemplarSlice(v_.Exemplars())));
  errs.push_back(enc.AddArray("explicit_bounds", Float64Slice(v_.ExplicitBounds())));
  enc.AddUint32("flags", v_.Flags().AsUint32());
  enc.AddFloat64("max", v_.Max());
  enc.AddFloat64("min", v_.Min());
  enc.AddUint64("start_time_unix_nano", Nanos(v_.StartTimestamp()));
  enc.AddFloat64("sum", v_.Sum());
  enc.AddUint64("time_unix_nano", Nanos(v_.Timestamp()));
  return JoinErrors(errs);
}

Error HistogramDataPointSlice::MarshalLogArray(ArrayEncoder& enc) const {
  return AppendObjects<HistogramDataPoint>(enc, v_);
}

Error ExponentialHistogramDataPoint::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("attributes", Map(v_.Attributes())));
  enc.AddUint64("count", v_.Count());
  errs.push_back(enc.AddArray("exemplars", ExemplarSlice(v_.Exemplars())));
  enc.AddUint32("flags", v_.Flags().AsUint32());
  enc.AddFloat64("max", v_.Max());
  enc.AddFloat64("min", v_.Min());
  errs.push_back(enc.AddObject("negative", ExponentialHistogramDataPointBuckets(v_.Negative())));
  errs.push_back(enc.AddObject("positive", ExponentialHistogramDataPointBuckets(v_.Positive())));
  enc.AddInt32("scale", v_.Scale());
  enc.AddUint64("start_time_unix_nano", Nanos(v_.StartTimestamp()));
  enc.AddFloat64("sum", v_.Sum());
  enc.AddUint64("time_unix_nano", Nanos(v_.Timestamp()));
  enc.AddUint64("zero_count", v_.ZeroCount());
  enc.AddFloat64("zero_threshold", v_.ZeroThreshold());
  return JoinErrors(errs);
}

Error ExponentialHistogramDataPointSlice::MarshalLogArray(ArrayEncoder& enc) const {
  return AppendObjects<ExponentialHistogramDataPoint>(enc, v_);
}

Error ExponentialHistogramDataPointBuckets::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddArray("bucket_counts", UInt64Slice(v_.BucketCounts()));
  enc.AddInt32("offset", v_.Offset());
  return e;
}

Error SummaryDataPoint::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("attributes", Map(v_.Attributes())));
  enc.AddUint64("count", v_.Count());
  enc.AddUint32("flags", v_.Flags().AsUint32());
  enc.AddUint64("start_time_unix_nano", Nanos(v_.StartTimestamp()));
  enc.AddFloat64("sum", v_.Sum());
  enc.AddUint64("time_unix_nano", Nanos(v_.Timestamp()));
  errs.push_back(enc.AddArray("quantile_values", SummaryDataPointValueAtQuantileSlice(v_.QuantileValues())));
  return JoinErrors(errs);
}

Error SummaryDataPointSlice::MarshalLogArray(ArrayEncoder& enc) const {
  return AppendObjects<SummaryDataPoint>(enc, v_);
}

Error SummaryDataPointValueAtQuantile::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddFloat64("value", v_.Value());
  enc.AddFloat64("quantile", v_.Quantile());
  return {};
}

Error SummaryDataPointValueAtQuantileSlice::MarshalLogArray(ArrayEncoder& enc) const {
  return AppendObjects<SummaryDataPointValueAtQuantile>(enc, v_);
}

Error Exemplar::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("filtered_attributes", Map(v_.FilteredAttributes()));
  enc.AddString("span_id", ctxcommon::HexOf(v_.SpanID()));
  enc.AddUint64("time_unix_nano", Nanos(v_.Timestamp()));
  enc.AddString("trace_id", ctxcommon::HexOf(v_.TraceID()));
  if (v_.ValueType() == tmetric::ExemplarValueTypeInt) enc.AddInt64("value_int", v_.IntValue());
  if (v_.ValueType() == tmetric::ExemplarValueTypeDouble) enc.AddFloat64("value_double", v_.DoubleValue());
  return e;
}

Error ExemplarSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendObjects<Exemplar>(enc, v_); }

Error DataPoint::MarshalLogObject(ObjectEncoder& enc) const {
  return std::visit(
      [&enc](const auto& p) -> Error {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<P, tmetric::NumberDataPoint>) {
          return NumberDataPoint(p).MarshalLogObject(enc);
        } else if constexpr (std::is_same_v<P, tmetric::HistogramDataPoint>) {
          return HistogramDataPoint(p).MarshalLogObject(enc);
        } else if constexpr (std::is_same_v<P, tmetric::ExponentialHistogramDataPoint>) {
          return ExponentialHistogramDataPoint(p).MarshalLogObject(enc);
        } else {
          return SummaryDataPoint(p).MarshalLogObject(enc);
        }
      },
      p_);
}

}  // namespace quarnel::tsl::logging
