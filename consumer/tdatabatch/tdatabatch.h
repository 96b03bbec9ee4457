// The consumer framework's batch traits (consumer/batch.h) for the data
// model's batch types: tlog::Logs, tmetric::Metrics, ttrace::Traces and
// tprofile::Profiles. Include this header wherever a consumer, fan-out or
// pipeline component is instantiated over a real batch type.
//
// Ref and Unref are the pipelines' logical holder count (xtdata/pref): they
// never free memory; the last Unref with pooling on empties the batch into
// the record pools, after which no view of its content may be used.
// ProtoSize is the OTLP protobuf encoded size of the export request as the
// batch is now. A profiles batch is encoded with its resource and scope
// attributes turned into string-table references, so its size equals the
// encoded length once the batch has been encoded (or holds no such
// attributes and a non-empty string table).
#pragma once

#include <cstdint>

#include "consumer/batch.h"
#include "tdata/tlog/logs.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/marshal.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/marshal.h"
#include "tdata/ttrace/traces.h"
#include "tdata/xtdata/pref/pref.h"

template <>
struct quarnel::consumer::BatchTraits<quarnel::tlog::Logs> {
  using B = quarnel::tlog::Logs;
  static B New() { return quarnel::tlog::NewLogs(); }
  static void Ref(const B& b) { quarnel::xtdata::pref::RefLogs(b); }
  static void Unref(const B& b) { quarnel::xtdata::pref::UnrefLogs(b); }
  static bool IsPipelineOwned(const B& b) { return b.GetState()->IsPipelineOwned(); }
  // True for the one caller that claims the batch.
  static bool MarkPipelineOwned(const B& b) { return quarnel::xtdata::pref::MarkPipelineOwnedLogs(b); }
  static int64_t ItemCount(const B& b) { return b.LogRecordCount(); }
  static int64_t ProtoSize(const B& b) { return quarnel::tlog::ProtoMarshaler().LogsSize(b); }
};

template <>
struct quarnel::consumer::BatchTraits<quarnel::tmetric::Metrics> {
  using B = quarnel::tmetric::Metrics;
  static B New() { return quarnel::tmetric::NewMetrics(); }
  static void Ref(const B& b) { quarnel::xtdata::pref::RefMetrics(b); }
  static void Unref(const B& b) { quarnel::xtdata::pref::UnrefMetrics(b); }
  static bool IsPipelineOwned(const B& b) { return b.GetState()->IsPipelineOwned(); }
  static bool MarkPipelineOwned(const B& b) { return quarnel::xtdata::pref::MarkPipelineOwnedMetrics(b); }
  // Data points, not metrics.
  static int64_t ItemCount(const B& b) { return b.DataPointCount(); }
  static int64_t ProtoSize(const B& b) { return quarnel::tmetric::ProtoMarshaler().MetricsSize(b); }
};

template <>
struct quarnel::consumer::BatchTraits<quarnel::ttrace::Traces> {
  using B = quarnel::ttrace::Traces;
  static B New() { return quarnel::ttrace::NewTraces(); }
  static void Ref(const B& b) { quarnel::xtdata::pref::RefTraces(b); }
  static void Unref(const B& b) { quarnel::xtdata::pref::UnrefTraces(b); }
  static bool IsPipelineOwned(const B& b) { return b.GetState()->IsPipelineOwned(); }
  static bool MarkPipelineOwned(const B& b) { return quarnel::xtdata::pref::MarkPipelineOwnedTraces(b); }
  static int64_t ItemCount(const B& b) { return b.SpanCount(); }
  static int64_t ProtoSize(const B& b) { return quarnel::ttrace::ProtoMarshaler().TracesSize(b); }
};

template <>
struct quarnel::consumer::BatchTraits<quarnel::tprofile::Profiles> {
  using B = quarnel::tprofile::Profiles;
  static B New() { return quarnel::tprofile::NewProfiles(); }
  static void Ref(const B& b) { quarnel::xtdata::pref::RefProfiles(b); }
  static void Unref(const B& b) { quarnel::xtdata::pref::UnrefProfiles(b); }
  static bool IsPipelineOwned(const B& b) { return b.GetState()->IsPipelineOwned(); }
  static bool MarkPipelineOwned(const B& b) { return quarnel::xtdata::pref::MarkPipelineOwnedProfiles(b); }
  // Samples, not profiles.
  static int64_t ItemCount(const B& b) { return b.SampleCount(); }
  static int64_t ProtoSize(const B& b) { return quarnel::tprofile::ProtoMarshaler().ProfilesSize(b); }
};

static_assert(quarnel::consumer::Batch<quarnel::tlog::Logs>);
static_assert(quarnel::consumer::Batch<quarnel::tmetric::Metrics>);
static_assert(quarnel::consumer::Batch<quarnel::ttrace::Traces>);
static_assert(quarnel::consumer::Batch<quarnel::tprofile::Profiles>);

namespace quarnel::tdatabatch {

// The resource list of a batch, for code written once over the four signals:
//   for (auto rs : tdatabatch::Resources(batch)) ...
inline auto Resources(const tlog::Logs& b) { return b.ResourceLogs(); }
inline auto Resources(const tmetric::Metrics& b) { return b.ResourceMetrics(); }
inline auto Resources(const ttrace::Traces& b) { return b.ResourceSpans(); }
inline auto Resources(const tprofile::Profiles& b) { return b.ResourceProfiles(); }

}  // namespace quarnel::tdatabatch
