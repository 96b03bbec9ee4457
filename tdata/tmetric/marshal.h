// Encoders and decoders of whole metrics batches (OTLP protobuf and JSON).
//
//   tmetric::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalMetrics(batch);   // never fails
//   Result<tmetric::Metrics> back = tmetric::ProtoUnmarshaler().UnmarshalMetrics(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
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

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP metrics export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalMetrics(const Metrics& md) const override;
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t MetricsSize(const Metrics& md) const override;
  int64_t ResourceMetricsSize(const ResourceMetrics& rl) const;
  int64_t ScopeMetricsSize(const ScopeMetrics& sl) const;
  int64_t MetricSize(const Metric& v) const;
  int64_t NumberDataPointSize(const NumberDataPoint& v) const;
  int64_t HistogramDataPointSize(const HistogramDataPoint& v) const;
  int64_t ExponentialHistogramDataPointSize(const ExponentialHistogramDataPoint& v) const;
  int64_t SummaryDataPointSize(const SummaryDataPoint& v) const;
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Metrics> UnmarshalMetrics(std::span<const uint8_t> buf) const override;
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalMetrics(const Metrics& md) const override;
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Metrics> UnmarshalMetrics(std::span<const uint8_t> buf) const override;
};

}  // namespace quarnel::tmetric
