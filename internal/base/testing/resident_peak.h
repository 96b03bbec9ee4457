// How far the process's resident memory rose over a stretch of code: made,
// it resets the kernel's peak (VmHWM) to the resident size of the moment
// (writing 5 to /proc/self/clear_refs); Growth() is the peak since, less that
// size. Every thread of the process counts, a test's own servers too.
//
//   memtest::ResidentPeak peak;
//   ASSERT_TRUE(peak.ok());
//   ... read a large answer ...
//   EXPECT_LT(peak.Growth(), bound);
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace quarnel::memtest {

// A "VmRSS:"-style field of /proc/self/status, in bytes (-1 if absent).
inline int64_t StatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1)) * 1024;  // "   1234 kB"
    }
  }
  return -1;
}

class ResidentPeak {
 public:
  ResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    start_ = StatusBytes("VmRSS");
    // The reset took when the peak no longer stands above the present size.
    ok_ = clear.good() && start_ >= 0 && StatusBytes("VmHWM") <= start_ + (1 << 20);
  }

  bool ok() const { return ok_; }
  // Bytes the peak rose above the resident size at the start.
  int64_t Growth() const { return StatusBytes("VmHWM") - start_; }

 private:
  int64_t start_ = -1;
  bool ok_ = false;
};

// What reading up to cap bytes with ReadAllCapped may add to the resident
// peak: the cap, and half of it for the transport's buffers and the
// allocator's keeping of the smaller steps freed on the way (measured: the
// cap and up to an eighth). Under AddressSanitizer its quarantine keeps
// those steps (about the cap again) and its shadow adds an eighth of each
// (measured: up to 2.3 times the cap). Holding a whole 1 GiB body exceeds
// either bound for a 256 MiB cap.
inline int64_t CappedReadGrowthBound(size_t cap) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  return static_cast<int64_t>(cap) * 3;
#else
  return static_cast<int64_t>(cap) * 3 / 2;
#endif
}

}  // namespace quarnel::memtest
