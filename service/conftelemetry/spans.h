// The recording tracer provider of the agent's own spans, built when the
// traces section has processors: spans get random trace and span IDs, their
// attributes, errors (an "exception" event with "exception.message") and
// status, and at End go to every processor. A `simple` processor sends each
// span at once; a `batch` processor queues them (at most max_queue_size,
// later ones dropped) and sends every schedule_delay or once
// max_export_batch_size are waiting; shutdown sends what is left. Spans go
// out as OTLP traces through the OTLP/HTTP exporter's sending object.
//
// A span started under a context that carries a span context (one made by
// this provider, or one a propagator extracted from a request) is its
// child: same trace ID, flags and trace state, the parent's span ID as its
// parent span ID; otherwise it starts a new trace.
//
// Samplers: `always_off` records nothing; any other sampler records every
// span.
#pragma once

#include <memory>

#include "service/conftelemetry/config.h"
#include "service/selftelemetry/factory.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::service::conftelemetry {

// Defaults of the batch processor.
inline constexpr int64_t kDefaultScheduleDelayMs = 5000;
inline constexpr int64_t kDefaultExportTimeoutMs = 30000;
inline constexpr int64_t kDefaultMaxQueueSize = 2048;
inline constexpr int64_t kDefaultMaxExportBatchSize = 512;

// Fails with "span exporters other than otlp are not supported" or as the
// OTLP sender does.
Result<std::shared_ptr<selftelemetry::TracerProvider>> NewRecordingTracerProvider(
    const TracesConfigV030& traces, const selftelemetry::TracerSettings& set);

}  // namespace quarnel::service::conftelemetry
