// The "snappy" gRPC message compressor: the snappy framing format; framing
// writers (buffering up to 65536 bytes per chunk) and readers pooled and
// shared by every call.
#pragma once

#include "config/configgrpc/compressor.h"

namespace quarnel::configgrpc::snappy {

std::shared_ptr<Compressor> NewCompressor();

// Free coders in the pools (for tests).
size_t FreeWriters();
size_t FreeReaders();

}  // namespace quarnel::configgrpc::snappy
