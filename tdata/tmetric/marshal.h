// Encoders and decoders of whole metrics batches (OTLP protobuf and JSON);
// the code is shared with the other signals (tdata/otlp/batch_marshal.h).
//
//   tmetric::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalMetrics(batch);   // never fails
//   Result<tmetric::Metrics> back = tmetric::ProtoUnmarshaler().UnmarshalMetrics(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "tdata/otlp/batch_marshal.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetric {

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t MetricsSize(const Metrics& md) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Metrics> UnmarshalMetrics(std::span<const uint8_t> buf) const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::vector<uint8_t>> MarshalMetrics(const Metrics& md) const = 0;
};

// The shared implementation of the classes below.
using Codec = tdata::otlp::BatchCodec<Metrics>;

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP metrics export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalMetrics(const Metrics& md) const override { return Codec::MarshalProto(md); }
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t MetricsSize(const Metrics& md) const override { return tdata::otlp::ProtoSize(*md.GetOrig()); }
  int64_t ResourceMetricsSize(const ResourceMetrics& rm) const { return tdata::otlp::ProtoSize(*rm.GetOrig()); }
  int64_t ScopeMetricsSize(const ScopeMetrics& sm) const { return tdata::otlp::ProtoSize(*sm.GetOrig()); }
  int64_t MetricSize(const Metric& m) const { return tdata::otlp::ProtoSize(*m.GetOrig()); }
  int64_t NumberDataPointSize(const NumberDataPoint& dp) const { return tdata::otlp::ProtoSize(*dp.GetOrig()); }
  int64_t HistogramDataPointSize(const HistogramDataPoint& dp) const { return tdata::otlp::ProtoSize(*dp.GetOrig()); }
  int64_t ExponentialHistogramDataPointSize(const ExponentialHistogramDataPoint& dp) const {
    return tdata::otlp::ProtoSize(*dp.GetOrig());
  }
  int64_t SummaryDataPointSize(const SummaryDataPoint& dp) const { return tdata::otlp::ProtoSize(*dp.GetOrig()); }
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Metrics> UnmarshalMetrics(std::span<const uint8_t> buf) const override { return Codec::UnmarshalProto(buf); }
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalMetrics(const Metrics& md) const override { return Codec::MarshalJSON(md); }
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Metrics> UnmarshalMetrics(std::span<const uint8_t> buf) const override { return Codec::UnmarshalJSON(buf); }
};

}  // namespace quarnel::tmetric
