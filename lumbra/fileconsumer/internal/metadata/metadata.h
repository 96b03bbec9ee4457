// The file consumer's feature gates and its two self-telemetry counters.
#pragma once

#include <memory>

#include "component/component.h"
#include "featuregate/registry.h"

namespace quarnel::fileconsumer::metadata {

inline constexpr std::string_view kScopeName = "quarnel/lumbra/fileconsumer";

// Registered in the process-wide registry on first call; RegisterGates
// registers all six in their order.
const featuregate::Gate& AllowFileDeletionGate();           // filelog.allowFileDeletion
const featuregate::Gate& AllowHeaderMetadataParsingGate();  // filelog.allowHeaderMetadataParsing
const featuregate::Gate& MtimeSortTypeGate();               // filelog.mtimeSortType
const featuregate::Gate& ProtobufCheckpointEncodingGate();  // filelog.protobufCheckpointEncoding
const featuregate::Gate& RequireExplicitTopNGate();         // filelog.requireExplicitTopN
const featuregate::Gate& WindowsCaseInsensitiveGate();      // filelog.windows.caseInsensitive
void RegisterGates();

struct TelemetryBuilder {
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> fileconsumer_open_files;
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> fileconsumer_reading_files;
};

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings);

}  // namespace quarnel::fileconsumer::metadata
