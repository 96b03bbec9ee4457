// The whole-batch protobuf and JSON codecs behind the marshalers of logs,
// traces and metrics (tdata/<signal>/marshal.h). Each of those batches is a
// view over one export request record, so one template serves the three;
// it is instantiated in batch_marshal.cc, which keeps the generated codec's
// declarations out of the signal headers. (Profiles convert their attribute
// dictionary on the way and have marshalers of their own.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::tdata::otlp {

// The encoded protobuf length of a record, without the tag and length prefix
// it has when nested.
template <class Record>
int64_t ProtoSize(const Record& rec);

template <class Batch>
struct BatchCodec {
  // The batch as its OTLP export request; an empty batch gives no bytes.
  static Result<std::vector<uint8_t>> MarshalProto(const Batch& batch);
  // A new batch; deprecated scope lists stay where they were decoded.
  static Result<Batch> UnmarshalProto(std::span<const uint8_t> buf);
  // The batch in the OTLP JSON mapping.
  static Result<std::vector<uint8_t>> MarshalJSON(const Batch& batch);
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  static Result<Batch> UnmarshalJSON(std::span<const uint8_t> buf);
};

}  // namespace quarnel::tdata::otlp
