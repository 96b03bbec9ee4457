// The "zstd" gRPC message compressor: Zstandard frames written with a
// 512 KiB window; encoders and decoders pooled and shared by every call.
#pragma once

#include "config/configgrpc/compressor.h"

namespace quarnel::configgrpc::zstd {

inline constexpr int kEncoderWindowLog = 19;  // 512 KiB

std::shared_ptr<Compressor> NewCompressor();

// Free coders in the pools (for tests).
size_t FreeEncoders();
size_t FreeDecoders();

}  // namespace quarnel::configgrpc::zstd
