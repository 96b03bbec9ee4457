// The heap bytes live in the process and their peak, kept by the
// replacement global operator new and delete of alloc_peak.cc (every form:
// plain, array, nothrow, aligned; each block counted at its usable size).
// Blocks taken with malloc directly are not seen; the receivers, simdjson
// and the telemetry data's arenas all allocate through operator new.
//
//   allocpeak::Window w;            // the peak restarts at the bytes live now
//   Scrape();
//   uint64_t grew = w.PeakGrowth(); // the highest the live bytes rose above that
#pragma once

#include <cstdint>

namespace quarnel::allocpeak {

uint64_t LiveBytes();
// Makes the peak the bytes live now.
void ResetPeak();
uint64_t PeakBytes();

class Window {
 public:
  Window() : start_((ResetPeak(), LiveBytes())) {}
  uint64_t PeakGrowth() const { return PeakBytes() - start_; }
  uint64_t LiveGrowth() const { return LiveBytes() - start_; }

 private:
  uint64_t start_;
};

}  // namespace quarnel::allocpeak
