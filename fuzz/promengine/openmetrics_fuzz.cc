// The OpenMetrics parser on any page (see drain.h).
#include "fuzz/promengine/drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quarnel::promengine::textparse::Drain(quarnel::promengine::textparse::Format::OpenMetrics, data, size);
}
