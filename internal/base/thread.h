// Names of the program's threads, as `top -H`, `ps -L`, gdb and
// /proc/PID/task/TID/comm show them, and the CPUs they may run on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace quarnel
