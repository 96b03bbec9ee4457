#include "internal/base/thread.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace quarnel {

void NameThisThread(std::string_view name) {
  constexpr size_t kMax = 15;  // the kernel's limit, without the NUL
  size_t n = name.size() < kMax ? name.size() : kMax;
  // Do not end inside a multi-byte character: back off continuation bytes.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string cut(name.substr(0, n));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string ThisThreadName() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace quarnel
