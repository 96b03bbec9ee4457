// The OTLP export requests the codec benchmarks decode and encode: each built
// once with libprotobuf messages, serialized, and kept for the life of the
// process. The shapes are described in otlp_bench.cc (base) and
// shapes_bench.cc (sdk, tailed).
#pragma once

#include <string>

namespace quarnel::otlpbench {

// base: the first requests of this benchmark (uniform attributes).
const std::string& LogsBytes();
const std::string& TracesBytes();
const std::string& MetricsBytes();
const std::string& ProfilesBytes();

// sdk: what an OpenTelemetry SDK's batch processor sends.
const std::string& SdkTracesBytes();
const std::string& SdkLogsBytes();
const std::string& SdkMetricsBytes();

// tailed: a batch of lines read from a log file.
const std::string& TailedLogsBytes();

}  // namespace quarnel::otlpbench
