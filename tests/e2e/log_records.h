// The log records an OTLP/HTTP sink accepted, decoded, each with its
// resource, for tests of receivers through the agent:
//
//   for (const e2e::SeenLog& l : e2e::LogRecords(sink)) {
//     if (e2e::AttrText(l.record.attributes(), "db.query.text").find("pg_sleep") != std::string::npos) ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::e2e {

struct SeenLog {
  opentelemetry::proto::resource::v1::Resource resource;
  opentelemetry::proto::logs::v1::LogRecord record;
};

// Every record of the accepted /v1/logs requests, in arrival order (the
// sink must keep bodies); a body that does not decode is passed over.
std::vector<SeenLog> LogRecords(const OTLPSink& sink);

// The text of the attribute `key` (empty when absent): strings as they
// are, integers, doubles and flags printed.
std::string AttrText(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs,
                     std::string_view key);

}  // namespace quarnel::e2e
