// The recording tracer provider of the agent's own spans, built when the
// traces section has processors: spans get random trace and span IDs, their
// attributes, errors (an "exception" event with "exception.message") and
// status, and at End go to every processor (processor.h). Spans go out as
// OTLP traces through the OTLP/HTTP exporter's sending object.
//
// A span started under a context that carries a span context (one made by
// this provider, or one a propagator extracted from a request) is its
// child: same trace ID, flags and trace state, the parent's span ID as its
// parent span ID; otherwise it starts a new trace.
//
// The `sampler` section decides which spans are sampled (recorded and
// exported, the sampled flag set): `always_on`, `always_off`,
// `trace_id_ratio_based` (`ratio`), and `parent_based`, the default (with an
// always-on root): a child follows its parent's sampled flag, each of the
// four kinds of parent (remote or local, sampled or not) with its own
// sampler when configured. A span that is not sampled records nothing, yet
// carries its IDs with the flag cleared, so that its children and the
// requests made under it are not sampled either. Another form of the
// section fails with "unsupported sampler type".
#pragma once

#include <memory>
#include <optional>

#include "service/conftelemetry/config.h"
#include "service/conftelemetry/processor.h"
#include "service/selftelemetry/factory.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::service::conftelemetry {

// Fails with "span exporters other than otlp are not supported" or as the
// OTLP sender does.
// Nothing when the `sampler` section builds: "unsupported sampler type
// (accepted: ...)" for a section that names no known sampler,
// "trace_id_ratio_based: ratio must be a number".
Error CheckSampler(const std::optional<Plain>& sampler);

Result<std::shared_ptr<selftelemetry::TracerProvider>> NewRecordingTracerProvider(
    const TracesConfigV030& traces, const selftelemetry::TracerSettings& set);

}  // namespace quarnel::service::conftelemetry
