/*
 * Wraps the next sender and reports on each request that passes through: a span, the in-flight
 * count, optional batch sizes, and items sent or failed. New binds the instruments whose
 * attributes are known up front. The failed counters also depend on the error, so FailedCounter
 * binds them on first need and keeps them in a map under a mutex. Send and RecordDropped share
 * that map, so a request dropped early lands in the same series as one that failed in sending.
 */
#include "exporter/exporterhelper/obsreport.h"

#include "consumer/consumererror/consumererror.h"
#include "internal/grpc/status.h"

namespace quarnel::exporterhelper {

namespace {

std::string GrpcCodeName(int32_t code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The index in the table is the code itself, so the order of the names must not change: 14 gives
  // "Unavailable". Codes below 0 or above 16 fall through, and 42 becomes "Code(42)".
  if (code >= 0 && code < static_cast<int32_t>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace

std::string DetermineErrorType(const Error& err) {
  // The order decides when an error matches several classes: a shutdown error around a gRPC status
  // is "Shutdown".
  if (IsShutdownErr(err)) return "Shutdown";
  if (Is(err, Context::Canceled())) return "Canceled";
  if (Is(err, Context::DeadlineExceeded())) return "Deadline_Exceeded";
  // A status with code 0 is passed over, so a failure is never labelled "OK".
  if (const auto* st = As<grpc::StatusError>(err); st != nullptr && st->Code() != 0) return GrpcCodeName(st->Code());
  return "_OTHER";
}

telemetry::AttributeSet ExtractFailureAttributes(const Error& err) {
  if (!err) return {};
  return {{"error.type", DetermineErrorType(err)}, {"error.permanent", consumererror::IsPermanent(err)}};
}

Result<std::shared_ptr<ObsReportSender>> ObsReportSender::New(const component::ID& id,
                                                              const component::TelemetrySettings& telemetry,
                                                              std::string_view signal, SenderPtr next,
                                                              bool batch_enabled,
                                                              const std::vector<telemetry::KeyValue>& extra_attrs) {
  auto tb = TelemetryBuilder::New(telemetry);
  if (!tb.ok()) return tb.error();
  const TelemetryBuilder& b = *tb.value();
  std::shared_ptr<ObsReportSender> s(new ObsReportSender());
  const std::string exporter = id.String();
  s->span_name_ = "exporter/" + exporter + "/" + std::string(signal);
  s->tracer_ = telemetry.tracer_provider->GetTracer(kScopeName);
  std::vector<telemetry::KeyValue> attrs = {{"exporter", exporter}};
  attrs.insert(attrs.end(), extra_attrs.begin(), extra_attrs.end());
  s->metric_attr_ = telemetry::AttributeSet(attrs);
  // The extra attributes are left out here; they go only to the series bound with metric_attr_.
  const telemetry::AttributeSet in_flight_attr = {{"exporter", exporter}, {"data_type", std::string(signal)}};
  s->in_flight_ = b.exporter_in_flight_requests.Bind(in_flight_attr);
  s->send_size_ = b.exporter_queue_batch_send_size.Bind(s->metric_attr_);
  s->send_size_bytes_ = b.exporter_queue_batch_send_size_bytes.Bind(s->metric_attr_);
  // For a signal not named below, sent stays null and the failed instrument keeps its default
  // value; Send and RecordDropped test for both before they count.
  const CounterInstrument* sent = nullptr;
  if (signal == "traces") {
    sent = &b.exporter_sent_spans;
    s->items_failed_inst_ = b.exporter_send_failed_spans;
  } else if (signal == "metrics") {
    sent = &b.exporter_sent_metric_points;
    s->items_failed_inst_ = b.exporter_send_failed_metric_points;
  } else if (signal == "logs") {
    sent = &b.exporter_sent_log_records;
    s->items_failed_inst_ = b.exporter_send_failed_log_records;
  } else if (signal == "profiles") {
    sent = &b.exporter_sent_profile_samples;
    s->items_failed_inst_ = b.exporter_send_failed_profile_samples;
  }
  if (sent != nullptr) s->items_sent_ = sent->Bind(s->metric_attr_);
  s->batch_enabled_ = batch_enabled;
  s->next_ = std::move(next);
  return s;
}

std::shared_ptr<telemetry::Counter<int64_t>> ObsReportSender::FailedCounter(const Error& err) {
  telemetry::AttributeSet failure = ExtractFailureAttributes(err);
  // The key holds the two values that ExtractFailureAttributes turns into attributes, so one entry
  // stands for one attribute set.
  auto key = std::make_pair(DetermineErrorType(err), consumererror::IsPermanent(err));
  std::lock_guard lock(failed_mu_);
  auto it = failed_.find(key);
  if (it != failed_.end()) return it->second;
  std::vector<telemetry::KeyValue> attrs = metric_attr_.Items();
  attrs.insert(attrs.end(), failure.Items().begin(), failure.Items().end());
  auto counter = items_failed_inst_.Bind(telemetry::AttributeSet(attrs));
  failed_.emplace(key, counter);
  return counter;
}

void ObsReportSender::RecordDropped(int64_t n, const Error& err) {
  if (n > 0 && err && !items_failed_inst_.Name().empty()) FailedCounter(err)->Add(n);
}

Error ObsReportSender::Send(const Context& ctx, const RequestPtr& req) {
  in_flight_->Add(1);
  telemetry::Span span = tracer_->Start(ctx, span_name_);
  const int64_t n = req->ItemsCount();
  if (batch_enabled_) {
    send_size_->Record(n);
    // BytesSize is asked for only when the histogram is enabled, which saves the work of measuring
    // the request otherwise.
    if (send_size_bytes_->Enabled()) send_size_bytes_->Record(req->BytesSize());
  }
  Error err = next_->Send(ctx, req);
  in_flight_->Add(-1);
  // A request counts as a whole: with 100 items and an error, sent is 0 and failed is 100. The
  // sent counter still gets its Add(0), while the failed counter is left alone at zero.
  const int64_t sent = err ? 0 : n;
  const int64_t failed = err ? n : 0;
  if (items_sent_) items_sent_->Add(sent);
  if (failed > 0 && !items_failed_inst_.Name().empty()) FailedCounter(err)->Add(failed);
  if (span.IsRecording()) {
    span.SetAttributes({{"items.sent", sent}, {"items.failed", failed}});
    if (err) span.SetError(err.Message());
  }
  span.End();
  return err;
}

}  // namespace quarnel::exporterhelper
