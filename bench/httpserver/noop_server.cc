// A server answering every request with an empty 200, for load tests of the
// server core (run_load.sh drives it with h2load).
//
//   noop_server 127.0.0.1:18080 [io_threads] [workers] [blocking]
//
// The handler declares that it never blocks, so the server runs it on the
// connection's thread; with "blocking" it does not, and every request goes
// through the worker threads (the path of handlers that call pipelines).
//
// GET /requests answers the number of POST requests served so far (the
// agent's exports, for bench/exporters/run.py).
//
// Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/httpserver/server.h"

int main(int argc, char** argv) {
  using namespace quarnel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [io_threads] [workers]\n", argv[0]);
    return 2;
  }
  int io_threads = argc > 2 ? std::atoi(argv[2]) : 1;
  int workers = argc > 3 ? std::atoi(argv[3]) : 4;
  bool blocking = argc > 4 && std::string(argv[4]) == "blocking";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block before any thread starts, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Result<httpserver::Listener> l = httpserver::Listener::Tcp(argv[1]);
  if (!l.ok()) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  static std::atomic<uint64_t> posts{0};
  auto noop = [](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.method == "POST") {
      posts.fetch_add(1, std::memory_order_relaxed);
    } else if (r.method == "GET" && r.path == "/requests") {
      w.WriteHeader(200);
      (void)w.Write(std::to_string(posts.load(std::memory_order_relaxed)));
      return;
    }
    w.WriteHeader(200);
  };
  auto handler = blocking ? nethttp::MakeHandler(noop) : nethttp::MakeNonBlockingHandler(noop);
  auto server = httpserver::Server::New({.handler = handler, .io_threads = io_threads, .workers = workers});
  if (Error err = server->Serve(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
