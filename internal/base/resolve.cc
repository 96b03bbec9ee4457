#include "internal/base/resolve.h"

#include <algorithm>
#include <mutex>
#include <vector>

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
  if (getaddrinfo(host.c_str(), service.c_str(), &numeric_hints, &numeric) == 0) return AddrInfoPtr(numeric);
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
    return Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  if (auto d = ctx.Deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
  for (;;) {
    const int state = gai_error(&p->request);
    if (state == 0) {
      AddrInfoPtr out(p->request.ar_result);
      p->request.ar_result = nullptr;  // the caller's now
      return out;
    }
    if (state != EAI_INPROGRESS) return Errorf("lookup {}: {}", host, gai_strerror(state));
    const bool ended = ctx.Done();
    const bool late = deadline && Context::Clock::now() >= *deadline;
    if (ended || late) {
      // Cancelled before the resolver began it, it is settled now; else it
      // finishes on the resolver's thread and a later call frees it.
      (void)gai_cancel(&p->request);
      if (!p->Settled()) AbandonedLookups().Add(std::move(p));
      if (ended) return ctx.Err();
      return Errorf("lookup {}: i/o timeout", host);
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

}  // namespace quarnel
