/*
 * The untemplated half of starting threads, with the system calls for thread names and usable
 * CPUs. StartThread asks InjectedFailure first and goes on only if the Error is empty; the new
 * thread then calls NameThisThread before its own work. Injected and real failures both get their
 * text from CreationFailed, so they read alike.
 */
#include "internal/base/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quarnel {

namespace thread_internal {
namespace {

// One entry of QUARNEL_TEST_FAIL_THREADS.
struct Injection {
  std::string name;  // "*": any
  long from = 1;     // the first creation that fails
  std::atomic<long> seen{0};
};

// The environment is read once, at the first call. "a@3,*" gives {a, from 3} and {*, from 1}. The
// entries sit behind pointers because their atomic counter cannot be moved.
const std::vector<std::unique_ptr<Injection>>& Injections() {
  static const std::vector<std::unique_ptr<Injection>> list = [] {
    std::vector<std::unique_ptr<Injection>> out;
    const char* env = std::getenv("QUARNEL_TEST_FAIL_THREADS");
    std::string_view rest = env != nullptr ? env : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      auto inj = std::make_unique<Injection>();
      if (const size_t at = item.find('@'); at != std::string_view::npos) {
        inj->from = std::atol(std::string(item.substr(at + 1)).c_str());
        item = item.substr(0, at);
      }
      inj->name = std::string(item);
      out.push_back(std::move(inj));
    }
    return out;
  }();
  return list;
}

}  // namespace

Error InjectedFailure(std::string_view name) {
  for (const auto& inj : Injections()) {
    if (inj->name != "*" && inj->name != name) continue;
    // fetch_add returns the count before this creation, so concurrent starts get distinct numbers.
    // With from = 3, counts 0 and 1 pass, and 2 + 1 >= 3 fails, as does each later one.
    if (inj->seen.fetch_add(1, std::memory_order_relaxed) + 1 >= inj->from) {
      return CreationFailed(name, std::strerror(EAGAIN));
    }
  }
  return {};
}

Error CreationFailed(std::string_view name, std::string_view what) {
  return Errorf("cannot start thread {}: {}", Quote(name), what);
}

}  // namespace thread_internal

void NameThisThread(std::string_view name) {
  constexpr size_t kMax = 15;  // the kernel's limit, without the NUL
  // name[n] is the first byte dropped. For 14 ASCII letters and a two-byte character, n = 15
  // points at its second byte, so n backs off to 14 and the whole character goes.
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
  // Reached when the affinity cannot be read, for instance when the kernel's CPU mask is larger
  // than cpu_set_t; hardware_concurrency may answer 0, hence the floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace quarnel
