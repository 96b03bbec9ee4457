#include "internal/base/resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/thread.h"

namespace quarnel {
namespace {

// The slice of a wait for the resolver: how soon an ended context is seen.
constexpr auto kSlice = std::chrono::milliseconds(50);

// One lookup handed to the resolver; its strings and hints live as long as
// the resolver may read them.
struct Pending {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  // The resolver is done with it (finished or cancelled before it began).
  bool Settled() const { return gai_error(const_cast<gaicb*>(&request)) != EAI_INPROGRESS; }
  ~Pending() {
    if (gai_error(&request) == 0) freeaddrinfo(request.ar_result);
  }
};

// Lookups given up while the resolver ran them, freed once it is done.
struct Abandoned {
  std::mutex mu;
  std::vector<std::unique_ptr<Pending>> pending;

  void Sweep() {
    std::lock_guard lock(mu);
    std::erase_if(pending, [](const std::unique_ptr<Pending>& p) { return p->Settled(); });
  }
  void Add(std::unique_ptr<Pending> p) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(p));
  }
};

Abandoned& AbandonedLookups() {
  static auto* a = new Abandoned();  // outlives every caller, reachable at exit
  return *a;
}

}  // namespace

Result<AddrInfoPtr> Resolve(const Context& ctx, const std::string& host, const std::string& service,
                            const addrinfo& hints, std::optional<Context::Clock::time_point> deadline) {
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  const char* service_or_none = service.empty() ? nullptr : service.c_str();
  if (getaddrinfo(host.c_str(), service_or_none, &numeric_hints, &numeric) == 0) return AddrInfoPtr(numeric);
  if (Error err = ctx.Err()) return err;

  AbandonedLookups().Sweep();
  auto p = std::make_unique<Pending>();
  p->host = host;
  p->service = service;
  p->hints = hints;
  p->request.ar_name = p->host.c_str();
  p->request.ar_service = p->service.empty() ? nullptr : p->service.c_str();
  p->request.ar_request = &p->hints;
  gaicb* list[] = {&p->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Error::Make<LookupError>(host, gai_strerror(rc));
  }
  if (auto d = ctx.Deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
  for (;;) {
    const int state = gai_error(&p->request);
    if (state == 0) {
      AddrInfoPtr out(p->request.ar_result);
      p->request.ar_result = nullptr;  // the caller's now
      return out;
    }
    if (state != EAI_INPROGRESS) return Error::Make<LookupError>(host, gai_strerror(state));
    const bool ended = ctx.Done();
    const bool late = deadline && Context::Clock::now() >= *deadline;
    if (ended || late) {
      // Cancelled before the resolver began it, it is settled now; else it
      // finishes on the resolver's thread and a later call frees it.
      (void)gai_cancel(&p->request);
      if (!p->Settled()) AbandonedLookups().Add(std::move(p));
      if (ended) return ctx.Err();
      return Error::Make<LookupError>(host, "i/o timeout");
    }
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice);
    if (deadline) {
      slice = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now()),
                         std::chrono::nanoseconds(1'000'000), slice);
    }
    const timespec wait{0, static_cast<long>(slice.count())};
    const gaicb* one[] = {&p->request};
    (void)gai_suspend(one, 1, &wait);
  }
}

std::vector<std::string> NumericAddresses(const addrinfo* list) {
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(text);
    }
  }
  return out;
}

Result<std::string> NameOf(const Context& ctx, const std::string& address, int flags) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return Error::New("unrecognized address: " + address);
  }
  if (Error err = ctx.Err()) return err;
  // Shared with the lookup's thread, which may outlive the wait.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::string name;
  };
  auto answer = std::make_shared<Answer>();
  Result<std::jthread> lookup = StartThread("name-lookup", [answer, ss, len, flags] {
    char host[NI_MAXHOST] = {};
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, flags);
    std::lock_guard lock(answer->mu);
    answer->rc = rc;
    answer->name = host;
    answer->done = true;
    answer->cv.notify_all();
  });
  if (!lookup.ok()) return Errorf("lookup {}: {}", address, lookup.error());
  lookup.value().detach();
  std::unique_lock lock(answer->mu);
  if (!ctx.Wait(answer->cv, lock, [&] { return answer->done; })) return ctx.Err();
  if (answer->rc != 0) return Errorf("lookup {}: {}", address, gai_strerror(answer->rc));
  return answer->name;
}

}  // namespace quarnel
