/*
 * Walks a telemetry config and returns the first fault it meets, keyed by the path of the field at
 * fault. The smaller checks name fields relative to the part they are given, and Below adds the
 * outer path as the error travels up to CheckTelemetry. CheckTelemetry does not call CheckLoad,
 * which looks at an exporter's TLS settings and has to be called for each exporter on its own.
 */
#include "service/conftelemetry/check.h"

#include <string>
#include <vector>

#include "config/configtls/configtls.h"
#include "internal/base/hint.h"
#include "internal/base/log.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/conftelemetry/processor.h"
#include "service/conftelemetry/spans.h"

namespace quarnel::service::conftelemetry {

namespace {

const std::vector<std::string>& Protocols() {
  static const std::vector<std::string> names = {"http/protobuf", "http/json", "grpc"};
  return names;
}

const std::vector<std::string>& Compressions() {
  static const std::vector<std::string> names = {"gzip", "none"};
  return names;
}

bool OneOf(const std::vector<std::string>& names, std::string_view given) {
  for (const std::string& n : names) {
    if (n == given) return true;
  }
  return false;
}

// The exporter of a processor and where it stands in the processor.
template <typename Exporter>
Error CheckProcessorExporter(const Processor<Exporter>& p, std::string_view what) {
  auto [opts, exporter] = ProcessorOptionsOf(p);
  // A processor without an exporter passes, as there is nothing to check.
  if (exporter == nullptr) return {};
  // A bad protocol in a batch processor is thus reported at batch::exporter::otlp::protocol.
  const std::string at = opts.simple ? "simple::exporter" : "batch::exporter";
  if (!exporter->otlp)
    return cfgmap::AtField(at, Errorf("{} other than otlp are not supported (accepted: otlp)", what));
  return Below(at + "::otlp", CheckOTLPExporter(*exporter->otlp));
}

}  // namespace

// Puts prefix in front of the key an error already has, or makes prefix the key if it has none.
// The prefix exporter::otlp and an error at protocol give one error at exporter::otlp::protocol;
// the inner error is taken out first, so keys do not nest.
Error Below(std::string_view prefix, Error err) {
  if (!err) return err;
  if (const auto* f = dynamic_cast<const cfgmap::FieldError*>(err.get())) {
    return cfgmap::AtField(std::string(prefix) + "::" + f->Key(), f->Inner());
  }
  return cfgmap::AtField(std::string(prefix), std::move(err));
}

template <bool kMetric>
Error CheckOTLPExporter(const OTLPExporter<kMetric>& o) {
  // Absent or empty (as the older form converts an unset one): the defaults.
  const std::string protocol = o.protocol.value_or("");
  if (!protocol.empty() && !OneOf(Protocols(), protocol)) {
    return cfgmap::AtField(
        "protocol", Errorf("unsupported protocol {} {}", Quote(protocol), AcceptedValues(protocol, Protocols())));
  }
  const std::string compression = o.compression.value_or("");
  if (!compression.empty() && !OneOf(Compressions(), compression)) {
    return cfgmap::AtField("compression", Errorf("unsupported compression {} {}", Quote(compression),
                                                 AcceptedValues(compression, Compressions())));
  }
  return {};
}

template <bool kMetric>
Error OTLPExporter<kMetric>::CheckLoad() const {
  // Only an explicit grpc skips the check; an unset or empty protocol goes through it.
  if (protocol.value_or("") == "grpc") return {};
  configtls::ClientConfig tls;
  if (certificate) tls.config.ca_file = *certificate;
  if (client_certificate) tls.config.cert_file = *client_certificate;
  if (client_key) tls.config.key_file = *client_key;
  tls.insecure = insecure.value_or(false);
  // These are the exporter's own field names, passed so that an error can speak of certificate and
  // not of ca_file.
  return tls.CheckLoad({.ca_file = "certificate", .cert_file = "client_certificate", .key_file = "client_key"});
}

// The template bodies are in a source file, so both forms are instantiated here for other
// translation units to link against.
template Error OTLPExporter<true>::CheckLoad() const;
template Error OTLPExporter<false>::CheckLoad() const;

template Error CheckOTLPExporter<true>(const OTLPMetric&);
template Error CheckOTLPExporter<false>(const OTLPSpan&);

Error CheckSpanProcessor(const SpanProcessor& p) { return CheckProcessorExporter(p, "span exporters"); }

Error CheckLogRecordProcessor(const LogRecordProcessor& p) { return CheckProcessorExporter(p, "log record exporters"); }

Error CheckPeriodicReader(const PeriodicReader& r) {
  // Unlike a processor, a periodic reader without an otlp exporter is an error.
  if (!r.exporter.otlp) {
    return cfgmap::AtField("exporter", Error::New("periodic metric readers need an otlp exporter (accepted: otlp)"));
  }
  return Below("exporter::otlp", CheckOTLPExporter(*r.exporter.otlp));
}

Error CheckPrometheus(const Prometheus& p) {
  // Presence is tested before the value, so the port is dereferenced only when it is set. Port 0
  // is accepted; -1 and 65536 are not.
  if (!p.host) return cfgmap::AtField("host", Error::New("host must be specified"));
  if (!p.port) return cfgmap::AtField("port", Error::New("port must be specified"));
  if (*p.port < 0 || *p.port > 65535) {
    return cfgmap::AtField("port", Errorf("invalid port {} (accepted: 0 to 65535)", *p.port));
  }
  return {};
}

// List positions in the paths count from 0, so the second log processor is logs::processors::1.
// Parts that the level switches off are not checked, and faults in them go unreported.
Error CheckTelemetry(const Config& c) {
  // The logger: its encoding, then the processors its records also go to.
  if (Error err = CheckLogEncoding(c.logs.encoding)) return cfgmap::AtField("logs::encoding", err);
  for (size_t i = 0; i < c.logs.processors.size(); ++i) {
    if (Error err = CheckLogRecordProcessor(c.logs.processors[i])) {
      return Below("logs::processors::" + std::to_string(i), err);
    }
  }
  // The meter provider, built unless the level is none: its views, then its
  // readers.
  if (c.metrics.level != configtelemetry::kLevelNone) {
    if (c.metrics.views) {
      // The views are converted only to see whether that succeeds; the result is dropped.
      if (auto views = ToSDKViews(*c.metrics.views); !views.ok()) return Below("metrics::views", views.error());
    }
    for (size_t i = 0; i < c.metrics.readers.size(); ++i) {
      const MetricReader& r = c.metrics.readers[i];
      const std::string at = "metrics::readers::" + std::to_string(i);
      // A pull reader without prometheus falls through to the periodic test, and a reader with
      // neither passes.
      if (r.pull && r.pull->exporter.prometheus) {
        if (Error err = CheckPrometheus(*r.pull->exporter.prometheus))
          return Below(at + "::pull::exporter::prometheus", err);
      } else if (r.periodic) {
        if (Error err = CheckPeriodicReader(*r.periodic)) return Below(at + "::periodic", err);
      }
    }
  }
  // The tracer provider, built when the level is not none and a processor
  // is configured: its propagators, its sampler, then its processors.
  if (c.traces.level != configtelemetry::kLevelNone && !c.traces.processors.empty()) {
    // Another trial conversion, done before the sampler and the processors, so a bad propagator is
    // reported ahead of their faults.
    if (auto prop = TextMapPropagatorFromConfig(c.traces.propagators); !prop.ok()) {
      return Below("traces::propagators", prop.error());
    }
    if (Error err = CheckSampler(c.traces.sampler)) return Below("traces::sampler", err);
    for (size_t i = 0; i < c.traces.processors.size(); ++i) {
      if (Error err = CheckSpanProcessor(c.traces.processors[i])) {
        return Below("traces::processors::" + std::to_string(i), err);
      }
    }
  }
  return {};
}

}  // namespace quarnel::service::conftelemetry
