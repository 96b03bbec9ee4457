// The protobuf decoder of the export requests and responses on arbitrary
// bytes. The first byte picks the message type; whatever decodes must
// re-encode into exactly SizeProto bytes and read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tdata/otlp/codec.h"

namespace {

using namespace quarnel::tdata;

template <class Rec>
void Check(const uint8_t* data, size_t size) {
  Rec rec;
  if (otlp::UnmarshalProto(data, size, rec)) return;  // an error is fine
  size_t n = otlp::SizeProto(rec);
  std::vector<uint8_t> out = otlp::MarshalProto(rec);
  if (out.size() != n) std::abort();
  Rec again;
  if (otlp::UnmarshalProto(out.data(), out.size(), again)) std::abort();
  if (otlp::MarshalProto(again) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  ++data;
  --size;
  switch (kind % 8) {
    case 0: Check<ExportLogsServiceRequest>(data, size); break;
    case 1: Check<ExportTraceServiceRequest>(data, size); break;
    case 2: Check<ExportMetricsServiceRequest>(data, size); break;
    case 3: Check<ExportProfilesServiceRequest>(data, size); break;
    case 4: Check<ExportLogsServiceResponse>(data, size); break;
    case 5: Check<ExportTraceServiceResponse>(data, size); break;
    case 6: Check<ExportMetricsServiceResponse>(data, size); break;
    default: Check<ExportProfilesServiceResponse>(data, size); break;
  }
  return 0;
}
