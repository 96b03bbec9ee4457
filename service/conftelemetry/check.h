// The refusals a build of the agent's own telemetry makes from its
// configuration alone, each named by its key below service::telemetry. The
// builds (CreateLogger, CreateMeterProvider, CreateTracerProvider) refuse
// through these functions, and Config::Validate runs them all, in the order
// of the builds and under the same conditions, so that `validate` refuses
// what the start would.
//
//   if (Error err = CheckOTLPExporter(*exporter.otlp)) return err;   // at "protocol" or "compression"
#pragma once

#include <string_view>

#include "service/conftelemetry/config.h"

namespace quarnel::service::conftelemetry {

// "unsupported protocol %q" (at "protocol"), "unsupported compression %q"
// (at "compression"), each followed by the values accepted.
template <bool kMetric>
Error CheckOTLPExporter(const OTLPExporter<kMetric>& o);

// The exporter of a span or log-record processor: otlp, "<what> other than
// otlp are not supported (accepted: otlp)" else (at "batch::exporter" or
// "simple::exporter"), then CheckOTLPExporter below it. A processor of a
// kind this build does not know is passed over, as its build does.
Error CheckSpanProcessor(const SpanProcessor& p);
Error CheckLogRecordProcessor(const LogRecordProcessor& p);

// A periodic reader's exporter: "periodic metric readers need an otlp
// exporter (accepted: otlp)" at "exporter", then CheckOTLPExporter below it.
Error CheckPeriodicReader(const PeriodicReader& r);
// "host must be specified" at "host"; "port must be specified", "invalid
// port %d (accepted: 0 to 65535)" at "port".
Error CheckPrometheus(const Prometheus& p);

// Everything above for the whole section, the first refusal at its key
// below the section ("logs::encoding", "metrics::readers::0::periodic::
// exporter", "traces::propagators::1").
Error CheckTelemetry(const Config& c);

// err placed below prefix: an error already at a key keeps it, prefix
// before it.
Error Below(std::string_view prefix, Error err);

}  // namespace quarnel::service::conftelemetry
