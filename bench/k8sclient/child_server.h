// Benchmarks of memory: a fake API server in a child process (so that its
// own memory is not counted), filled by the caller, and this process's
// memory figures.
//
//   ChildServer api([](FakeServer& s) { for (...) s.Put("pods", ...); });
//   if (!api.ok()) return state.SkipWithError("fake server");
//   auto client = *k8s::Client::New(api.Config());
//   int64_t rss = ProcStatusBytes("VmRSS:");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "internal/k8sclient/config.h"
#include "internal/k8sclient/k8stest/fake_server.h"

namespace quarnel::k8sclient::k8stest {

class ChildServer {
 public:
  explicit ChildServer(const std::function<void(FakeServer&)>& fill);
  ~ChildServer();  // ends the child and waits for it
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  bool ok() const { return pid_ > 0; }
  // Settings reaching the server (its token and CA; a high rate limit).
  const RestConfig& Config() const { return config_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;  // written to end the child
  RestConfig config_;
};

// "VmRSS:", "VmHWM:" ... of /proc/self/status, in bytes (0 when absent).
int64_t ProcStatusBytes(const char* key);
// Bytes the allocator has handed out and not had back (without pages
// freed but kept by the allocator).
int64_t HeapBytesInUse();

}  // namespace quarnel::k8sclient::k8stest
