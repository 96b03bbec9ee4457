// The OTLP/JSON decoder on arbitrary text. The first byte picks the request
// type. Whatever decodes must encode to protobuf in exactly SizeProto bytes,
// and its JSON must read back to a record with the same protobuf bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/otlp/codec.h"

namespace {

using namespace quarnel::tdata;

template <class Rec>
void Check(std::string_view json) {
  Rec rec;
  if (otlp::UnmarshalJSON(json, rec)) return;  // an error is fine
  std::vector<uint8_t> bytes = otlp::MarshalProto(rec);
  if (bytes.size() != otlp::SizeProto(rec)) std::abort();
  std::string again;
  otlp::MarshalJSON(rec, again);
  Rec back;
  if (otlp::UnmarshalJSON(again, back)) std::abort();
  if (otlp::MarshalProto(back) != bytes) {
    // NaN payloads are the one thing JSON cannot carry bit for bit.
    if (again.find("NaN") == std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (kind % 4) {
    case 0: Check<ExportLogsServiceRequest>(json); break;
    case 1: Check<ExportTraceServiceRequest>(json); break;
    case 2: Check<ExportMetricsServiceRequest>(json); break;
    default: Check<ExportProfilesServiceRequest>(json); break;
  }
  return 0;
}
