/*
 * Declares the file consumer's feature gates to the global registry and creates its two file
 * counters. Each gate accessor registers its gate the first time it is called and afterwards
 * returns the same reference, so a gate can be queried without any set-up call. RegisterGates
 * simply calls the accessors in turn, which makes the gates known to the registry before any of
 * them is queried. The counters are separate from the gates and are made anew for each set of
 * telemetry settings.
 */
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileconsumer::metadata {

namespace {

// Returns a reference to the gate the registry hands back, which the accessors keep for the rest
// of the process.
const featuregate::Gate& Gate(std::string_view id, featuregate::Stage stage, std::string description,
                              std::string from_version) {
  return featuregate::GlobalRegistry().MustRegister(
      id, stage, {.description = std::move(description), .from_version = std::move(from_version)});
}

}  // namespace

const featuregate::Gate& AllowFileDeletionGate() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. Later calls skip the registration, so the same id is not registered twice from here.
  static const featuregate::Gate& gate = Gate("filelog.allowFileDeletion", featuregate::Stage::Beta,
                                              "When enabled, allows usage of the `delete_after_read` setting.",
                                              "v0.70.0");
  return gate;
}

const featuregate::Gate& AllowHeaderMetadataParsingGate() {
  static const featuregate::Gate& gate = Gate("filelog.allowHeaderMetadataParsing", featuregate::Stage::Beta,
                                              "When enabled, allows usage of the `header` setting.", "v0.73.0");
  return gate;
}

const featuregate::Gate& MtimeSortTypeGate() {
  static const featuregate::Gate& gate = Gate("filelog.mtimeSortType", featuregate::Stage::Beta,
                                              "When enabled, allows usage of `ordering_criteria.mode` = `mtime`.",
                                              "v0.89.0");
  return gate;
}

const featuregate::Gate& ProtobufCheckpointEncodingGate() {
  static const featuregate::Gate& gate = Gate("filelog.protobufCheckpointEncoding", featuregate::Stage::Beta,
                                              "Use protobuf encoding for checkpoint storage instead of JSON.",
                                              "v0.148.0");
  return gate;
}

const featuregate::Gate& RequireExplicitTopNGate() {
  // The only gate registered as Alpha; the other five are Beta.
  static const featuregate::Gate& gate = Gate(
      "filelog.requireExplicitTopN", featuregate::Stage::Alpha,
      "When enabled, requires `ordering_criteria.top_n` to be set explicitly when `ordering_criteria.sort_by` "
      "is configured. When disabled, an unset `top_n` falls back to the legacy default of 1.",
      "v0.159.0");
  return gate;
}

const featuregate::Gate& WindowsCaseInsensitiveGate() {
  static const featuregate::Gate& gate = Gate("filelog.windows.caseInsensitive", featuregate::Stage::Beta,
                                              "On Windows, make matching patterns in include/exclude case insensitive.",
                                              "v0.142.0");
  return gate;
}

// Only the registration matters here, so the returned gates are discarded. Calling this again, or
// after some gates have been used, registers just those still outstanding.
void RegisterGates() {
  (void)AllowFileDeletionGate();
  (void)AllowHeaderMetadataParsingGate();
  (void)MtimeSortTypeGate();
  (void)ProtobufCheckpointEncodingGate();
  (void)RequireExplicitTopNGate();
  (void)WindowsCaseInsensitiveGate();
}

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings) {
  // Requires a meter provider in the settings, since the pointer is used without a check.
  auto meter = settings.meter_provider->GetMeter(kScopeName);
  auto tb = std::make_shared<TelemetryBuilder>();
  // An up-down counter because the number falls again as files are closed; a plain counter could
  // only grow. The builder shares ownership of both instruments, so they stay usable after the
  // local meter pointer is gone.
  tb->fileconsumer_open_files = meter->Int64UpDownCounter(
      "tessark_fileconsumer_open_files", {.description = "Number of open files [Development]", .unit = "1"});
  tb->fileconsumer_reading_files = meter->Int64UpDownCounter(
      "tessark_fileconsumer_reading_files",
      {.description = "Number of open files that are being read [Development]", .unit = "1"});
  return tb;
}

}  // namespace quarnel::fileconsumer::metadata
