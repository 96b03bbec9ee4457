// File-system statistics read under a deadline: a statfs on a hung network
// mount never returns, so each read runs on a helper thread and the caller
// waits at most the deadline (or the context's, when sooner). A path whose
// earlier read is still blocked is not read again, so a hung mount holds one
// thread however many scrapes ask for it; the next read of that path starts
// once the blocked one returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hoststats/devices.h"

namespace quarnel::filesystemscraper {

class BoundedUsage {
 public:
  using Read = std::function<Result<hoststats::FsUsage>(const std::string& path)>;

  BoundedUsage(Read read, std::chrono::milliseconds deadline);

  // The read's result, or "timed out reading usage at <path>", or
  // "usage at <path> is still blocked in an earlier read".
  Result<hoststats::FsUsage> Get(const Context& ctx, const std::string& path) const;

  // Reads still blocked (for tests).
  size_t Blocked() const;

 private:
  struct Shared;
  Read read_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnel::filesystemscraper
