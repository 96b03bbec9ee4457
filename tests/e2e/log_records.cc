/*
 * Unpacks the request bodies a sink accepted on /v1/logs into a flat list of records, each copied
 * together with its resource, and renders one attribute at a time as text for tests to compare.
 */
#include "tests/e2e/log_records.h"

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quarnel::e2e {

std::vector<SeenLog> LogRecords(const OTLPSink& sink) {
  std::vector<SeenLog> out;
  for (const SinkRequest& r : sink.Accepted()) {
    if (r.path != "/v1/logs") continue;
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) out.push_back(SeenLog{.resource = rl.resource(), .record = lr});
      }
    }
  }
  return out;
}

std::string AttrText(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs,
                     std::string_view key) {
  for (const auto& kv : kvs) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    if (v.has_int_value()) return std::to_string(v.int_value());
    if (v.has_double_value()) return std::to_string(v.double_value());
    if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
    // Arrays, maps and bytes also end here and read as empty, so an empty result does not prove
    // that the key is absent.
    return v.string_value();
  }
  return "";
}

}  // namespace quarnel::e2e
