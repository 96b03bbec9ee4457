// The export service of one signal, called by the gRPC server for the
// method "Export" and by the HTTP route handlers: counts the request's
// items, hands the decoded batch to the signal's consumer and turns the
// consumer's error into a gRPC status error.
//
//   Export<LogsSignal> svc(next_logs, obsrep_http);
//   ExportResult<LogsSignal> r = svc.Export(ctx, request);   // r.err: a status error or none
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "consumer/consumer.h"
#include "receiver/otlpreceiver/internal/errors.h"
#include "receiver/receiverhelper/obsreport.h"
#include "tdata/tlog/tlogotlp/export.h"
#include "tdata/tmetric/tmetricotlp/export.h"
#include "tdata/tprofile/tprofileotlp/export.h"
#include "tdata/ttrace/ttraceotlp/export.h"

namespace quarnel::otlpreceiver {

// What differs between the four signals.
struct TracesSignal {
  using Batch = ttrace::Traces;
  using Export = ttraceotlp::TracesExport;
  using Request = ttraceotlp::ExportRequest;
  using Response = ttraceotlp::ExportResponse;
  // Passed to both StartOp and EndOp, so the two reports of one request name the same signal.
  static constexpr receiverhelper::Signal kSignal = receiverhelper::Signal::Traces;
  static constexpr std::string_view kServiceName = ttraceotlp::kServiceName;
  static Batch BatchOf(const Request& r) { return r.Traces(); }
  static int64_t Count(const Batch& b) { return b.SpanCount(); }
  // ExportOverHTTP starts from this empty request and lets the decoder fill it. The templates
  // reach the members of these structs by name, so a further signal has to supply the same set.
  static Request NewRequest() { return ttraceotlp::NewExportRequest(); }
  static Response NewResponse() { return ttraceotlp::NewExportResponse(); }
};

struct MetricsSignal {
  using Batch = tmetric::Metrics;
  using Export = tmetricotlp::MetricsExport;
  using Request = tmetricotlp::ExportRequest;
  using Response = tmetricotlp::ExportResponse;
  static constexpr receiverhelper::Signal kSignal = receiverhelper::Signal::Metrics;
  static constexpr std::string_view kServiceName = tmetricotlp::kServiceName;
  static Batch BatchOf(const Request& r) { return r.Metrics(); }
  // Data points are counted, not metrics: one metric with 500 points counts as 500, and a request
  // whose metrics hold no points counts as 0.
  static int64_t Count(const Batch& b) { return b.DataPointCount(); }
  static Request NewRequest() { return tmetricotlp::NewExportRequest(); }
  static Response NewResponse() { return tmetricotlp::NewExportResponse(); }
};

struct LogsSignal {
  using Batch = tlog::Logs;
  using Export = tlogotlp::LogsExport;
  using Request = tlogotlp::ExportRequest;
  using Response = tlogotlp::ExportResponse;
  static constexpr receiverhelper::Signal kSignal = receiverhelper::Signal::Logs;
  static constexpr std::string_view kServiceName = tlogotlp::kServiceName;
  static Batch BatchOf(const Request& r) { return r.Logs(); }
  static int64_t Count(const Batch& b) { return b.LogRecordCount(); }
  static Request NewRequest() { return tlogotlp::NewExportRequest(); }
  static Response NewResponse() { return tlogotlp::NewExportResponse(); }
};

struct ProfilesSignal {
  using Batch = tprofile::Profiles;
  using Export = tprofileotlp::ProfilesExport;
  using Request = tprofileotlp::ExportRequest;
  using Response = tprofileotlp::ExportResponse;
  static constexpr receiverhelper::Signal kSignal = receiverhelper::Signal::Profiles;
  static constexpr std::string_view kServiceName = tprofileotlp::kServiceName;
  static Batch BatchOf(const Request& r) { return r.Profiles(); }
  // Samples are counted, not profiles, so a profile without samples adds nothing to the count.
  static int64_t Count(const Batch& b) { return b.SampleCount(); }
  static Request NewRequest() { return tprofileotlp::NewExportRequest(); }
  static Response NewResponse() { return tprofileotlp::NewExportResponse(); }
};

// The response is present even when err is set, so a caller looks at err first, as ExportOverHTTP
// does, and encodes the response only when there is none.
template <class Sig>
struct ExportResult {
  typename Sig::Response response;
  Error err;
};

// Holds one consumer and one reporter from construction on. Both are dereferenced for every
// request that has items, so neither may be null.
template <class Sig>
class ExportService {
 public:
  ExportService(consumer::ConsumerPtr<typename Sig::Batch> next, std::shared_ptr<receiverhelper::ObsReport> obsreport)
      : next_(std::move(next)), obsreport_(std::move(obsreport)) {}

  // Safe from any number of threads at once.
  ExportResult<Sig> Export(const Context& ctx, const typename Sig::Request& req) const {
    typename Sig::Batch batch = Sig::BatchOf(req);
    // Taken before the batch is moved into Consume: EndOp needs the number afterwards, when the
    // batch can no longer be relied on.
    int64_t count = Sig::Count(batch);
    // A request without items succeeds at once; neither the consumer nor the reporter hears of it.
    if (count == 0) return {Sig::NewResponse(), {}};
    // The context StartOp returns, not the caller's, goes to the consumer and to EndOp, which ties
    // the three calls together.
    Context op = obsreport_->StartOp(ctx, Sig::kSignal);
    Error err = next_->Consume(op, std::move(batch));
    obsreport_->EndOp(op, "protobuf", count, err, Sig::kSignal);
    // The reporter was given the consumer's own error; only the caller's copy is translated to a
    // status.
    return {Sig::NewResponse(), GetStatusFromError(err)};
  }

 private:
  consumer::ConsumerPtr<typename Sig::Batch> next_;
  std::shared_ptr<receiverhelper::ObsReport> obsreport_;
};

}  // namespace quarnel::otlpreceiver
