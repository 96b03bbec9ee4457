// The periodic reader of the agent's own metrics: every `interval` it
// collects the meter provider's streams and sends them as one OTLP metrics
// batch (cumulative sums, gauges and explicit-bucket histograms, under the
// agent's resource) through the OTLP/HTTP exporter's sending object; at
// shutdown it sends once more. A failed send goes to the process-wide
// telemetry error handler; the next interval sends again.
//
//   auto reader = PeriodicExport::New(reader_cfg, sdk_provider, resource, settings);
//   ...
//   reader->Shutdown();  // the last collection is sent before it returns
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "service/conftelemetry/config.h"
#include "service/internal/sdk/sdk.h"
#include "service/selftelemetry/factory.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::otlphttpexporter {
class BaseExporter;
}
namespace quarnel::configgrpc {
class UnaryClient;
}

namespace quarnel::service::conftelemetry {

// The default collection interval and collect-and-send time limit.
inline constexpr std::chrono::milliseconds kDefaultReaderInterval{60000};
inline constexpr std::chrono::milliseconds kDefaultReaderTimeout{30000};
// The exporter's own request time limit when `timeout` is absent.
inline constexpr std::chrono::milliseconds kDefaultExporterTimeout{10000};

// The sending object of one signal's OTLP exporter, started, and the URL it
// sends to. With `protocol` "http/protobuf" (also when absent or empty) or
// "http/json", the OTLP/HTTP exporter's sending object posts to the endpoint
// (completed with a scheme as the configuration does), with signal_path
// when the endpoint has no path. With "grpc", a unary gRPC client calls the
// signal's Export method at the endpoint ("localhost:4317" when absent;
// plain text for an "http://" endpoint or with insecure, else TLS) with
// the headers as metadata. An absent or empty compression is "none". Fails
// on another protocol ("unsupported protocol %q"), a compression other
// than "gzip" or "none" ("unsupported compression %q"), or an endpoint the
// exporter refuses.
struct OTLPSender {
  std::shared_ptr<otlphttpexporter::BaseExporter> exporter{};
  std::shared_ptr<configgrpc::UnaryClient> grpc{};
  std::string url{};

  Error Push(const Context& ctx, const tmetric::Metrics& md) const;
  Error Push(const Context& ctx, const ttrace::Traces& td) const;
  Error Push(const Context& ctx, const tlog::Logs& ld) const;
};
template <bool kMetric>
Result<OTLPSender> NewOTLPSender(const OTLPExporter<kMetric>& o, std::string_view signal_path,
                                 const selftelemetry::Settings& set, const Logger& logger);

// One collection as an OTLP metrics batch: one resource entry (a copy of
// resource, with schema_url), one scope entry per meter (name, version,
// attributes), one metric per instrument with a data point per stream.
// Sums and histograms are cumulative from start.
tmetric::Metrics ToMetrics(const std::vector<sdk::Point>& points, const tcommon::Resource& resource,
                           std::string_view schema_url, std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point now);

class PeriodicExport {
 public:
  // Fails on an exporter other than `otlp` or as NewOTLPSender does.
  static Result<std::unique_ptr<PeriodicExport>> New(const PeriodicReader& cfg, std::shared_ptr<sdk::MeterProvider> mp,
                                                     const selftelemetry::MeterSettings& set);
  ~PeriodicExport();
  PeriodicExport(const PeriodicExport&) = delete;
  PeriodicExport& operator=(const PeriodicExport&) = delete;

  // Stops the timer and sends the last collection, until the context ends
  // or for at most the exporters' quiet bound (exporterhelper::kDrainQuiet:
  // a second); an export under way gets until then too. Later calls do
  // nothing.
  Error Shutdown(const Context& ctx = Context::Background());
  // Collects and sends now (the timer's step).
  Error ExportOnce();

  const std::string& URL() const { return url_; }

 private:
  PeriodicExport() = default;
  void Run();
  // Shutdown's steps, within ctx (bounded).
  Error Stop(const Context& ctx);
  // Collects and sends, within `timeout` and until `parent` ends.
  Error ExportWithin(const Context& parent);

  std::shared_ptr<sdk::MeterProvider> mp_;
  OTLPSender sender_;
  tdata::Owned<tcommon::Resource> resource_ = tcommon::NewResource();
  std::string schema_url_;
  std::string url_;
  std::chrono::milliseconds interval_ = kDefaultReaderInterval;
  std::chrono::milliseconds timeout_ = kDefaultReaderTimeout;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();

  std::mutex send_mu_;  // one send at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool exporting_ = false;                    // the timer's export is under way
  Context stop_ctx_ = Context::Background();  // what the timer's exports run under; cancelled by Shutdown
  Context::CancelFunc stop_cancel_;
  std::thread thread_;
};

}  // namespace quarnel::service::conftelemetry
