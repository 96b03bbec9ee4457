// Load for the OTLP benchmarks, run in separate processes so that the
// measuring process's CPU time is the agent's alone: a benchmark binary
// starts itself again in one of the modes below (its main calls RunMode
// first) and reads the child's one-line result.
//
//   --sink                               a discarding OTLP/HTTP sink; prints its base URL
//   --http-load URL SECONDS CONNECTIONS  posts the benchmark request; prints requests accepted
//   --grpc-load ADDR SECONDS CALLERS     the same over gRPC (logs Export)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/handler.h"

namespace quarnel::e2e {

// Records per benchmark request, each about 300 bytes encoded.
inline constexpr int kBenchRecords = 512;

// An export logs request of kBenchRecords records, serialized by libprotobuf.
std::string BenchLogsRequest();

// Runs the mode named by argv[1] and returns the exit code, or -1 when argv
// names no mode.
int RunMode(int argc, char** argv);

// A child process of this binary in one mode; its output line is read by
// Result. The destructor kills a child that is still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next output line (without its line break); empty at the end.
  std::string Line();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// CPU seconds (user + system) this process used so far.
double ProcessCPUSeconds();

struct LoadResult {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // this process's, not the load's
  uint64_t records = 0;    // in accepted requests
  bool ok = false;
};

// Runs a load child ("--http-load" or "--grpc-load") against target and,
// once it ended, drain (e.g. the pipeline's shutdown) before the clocks
// stop.
LoadResult RunLoad(const std::string& mode, const std::string& target, double seconds, int connections,
                   const std::function<void()>& drain = {});

// Serves `handler` on a loopback server of the HTTP core (2 I/O threads, 16
// handler threads: the reference servers of the benchmarks) while an HTTP
// load posts to its /v1/logs; the error when the server cannot start.
Result<LoadResult> LoadHTTPServer(nethttp::HandlerPtr handler, double seconds, int connections);

}  // namespace quarnel::e2e
