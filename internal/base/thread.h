// Names of the program's threads, as `top -H`, `ps -L`, gdb and
// /proc/PID/task/TID/comm show them.
#pragma once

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

}  // namespace quarnel
