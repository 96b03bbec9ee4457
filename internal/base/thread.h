// Starting the program's threads; their names, as `top -H`, `ps -L`, gdb
// and /proc/PID/task/TID/comm show them; the CPUs they may run on.
//
// Every thread goes through StartThread, so that a thread the system
// cannot make (a pids cgroup's limit, RLIMIT_NPROC, no room for its stack:
// pthread_create's EAGAIN) is an error for the one start, request or
// scrape that needed it, never an exception that ends the process:
//
//   Result<std::jthread> t = StartThread("export-queue", [this](std::stop_token st) { Loop(st); });
//   if (!t.ok()) return Errorf("cannot start the sending queue: {}", t.error());
//   consumer_ = std::move(t.value());
//
// Error text: "cannot start thread \"export-queue\": Resource temporarily
// unavailable". Tests make creations fail through the environment:
// QUARNEL_TEST_FAIL_THREADS is a comma-separated list of thread names
// ("*" for any), each optionally with "@N": creations of that name from
// its Nth on (1 the first) fail, as they would once a limit is reached.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace quarnel {

// Names the calling thread. The kernel keeps 15 bytes: a longer name is cut
// there (never inside a UTF-8 sequence). Threads a component starts name
// themselves first thing, with a short name saying what they serve
// ("batch-worker", "otlp-grpc").
void NameThisThread(std::string_view name);

// The calling thread's name (the program's name until it names itself).
std::string ThisThreadName();

// The CPUs the process may run on: its affinity (taskset, a cpuset), not
// every CPU of the machine; at least 1.
size_t UsableCPUs();

namespace thread_internal {
// The injected failure for a creation of a thread named `name`, counted
// (QUARNEL_TEST_FAIL_THREADS); empty when it may go ahead.
Error InjectedFailure(std::string_view name);
// The error of a creation that failed with `what`.
Error CreationFailed(std::string_view name, std::string_view what);
}  // namespace thread_internal

// Starts a thread that names itself `name` (NameThisThread) and runs fn,
// given the thread's stop token when it takes one. Fails, without throwing,
// when the thread cannot be made.
template <class F>
Result<std::jthread> StartThread(std::string_view name, F&& fn) {
  if (Error err = thread_internal::InjectedFailure(name)) return err;
  try {
    return std::jthread([n = std::string(name), f = std::forward<F>(fn)](std::stop_token st) mutable {
      NameThisThread(n);
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
        f(std::move(st));
      } else {
        f();
      }
    });
  } catch (const std::system_error& e) {
    return thread_internal::CreationFailed(name, e.code().message());
  } catch (const std::bad_alloc&) {
    return thread_internal::CreationFailed(name, "out of memory");
  }
}

}  // namespace quarnel
