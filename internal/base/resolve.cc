#include "internal/base/resolve.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/resolve_cares.h"
#include "internal/base/thread.h"

namespace quarnel {
namespace {

// How often a wait looks at its lookup when no notice of its end came (the
// C library could not start the thread that brings it).
constexpr auto kSlice = std::chrono::milliseconds(50);

// The notices of ended lookups: the C library calls Noticed on a thread of
// its own as each lookup ends, and every wait looks at its own lookup again.
struct Notices {
  std::mutex mu;
  std::condition_variable_any cv;
};

Notices& EndedLookups() {
  static auto* n = new Notices();  // outlives every lookup, reachable at exit
  return *n;
}

void Noticed(sigval) {
  Notices& n = EndedLookups();
  { std::lock_guard lock(n.mu); }  // a wait between its look and its sleep sees this notice
  n.cv.notify_all();
}

}  // namespace

// One lookup handed to the resolver; its strings and hints live as long as
// the resolver may read them.
struct PendingLookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  // The resolver is done with it (finished or cancelled before it began).
  bool Settled() const { return gai_error(const_cast<gaicb*>(&request)) != EAI_INPROGRESS; }
  ~PendingLookup() {
    if (gai_error(&request) == 0) freeaddrinfo(request.ar_result);
  }
};

namespace {

// Lookups given up while the resolver ran them, freed once it is done.
struct Abandoned {
  std::mutex mu;
  std::vector<std::unique_ptr<PendingLookup>> pending;

  void Sweep() {
    std::lock_guard lock(mu);
    std::erase_if(pending, [](const std::unique_ptr<PendingLookup>& p) { return p->Settled(); });
  }
  void Add(std::unique_ptr<PendingLookup> p) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(p));
  }
};

Abandoned& AbandonedLookups() {
  static auto* a = new Abandoned();  // outlives every caller, reachable at exit
  return *a;
}

// The numeric host's addresses, or null when host is a name.
AddrInfoPtr Numeric(const std::string& host, const std::string& service, const addrinfo& hints) {
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  const char* service_or_none = service.empty() ? nullptr : service.c_str();
  if (getaddrinfo(host.c_str(), service_or_none, &numeric_hints, &numeric) == 0) return AddrInfoPtr(numeric);
  return nullptr;
}

// Hands host to the resolver's threads.
Result<std::unique_ptr<PendingLookup>> Begin(const std::string& host, const std::string& service,
                                             const addrinfo& hints) {
  AbandonedLookups().Sweep();
  auto p = std::make_unique<PendingLookup>();
  p->host = host;
  p->service = service;
  p->hints = hints;
  p->request.ar_name = p->host.c_str();
  p->request.ar_service = p->service.empty() ? nullptr : p->service.c_str();
  p->request.ar_request = &p->hints;
  gaicb* list[] = {&p->request};
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = Noticed;
  (void)EndedLookups();  // made before any notice can come
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
    return Error::Make<LookupError>(host, gai_strerror(rc));
  }
  return p;
}

// Waits until p settles (true), or until ctx ends or deadline passes
// (false). An ended context is seen at once, an ended lookup as soon as its
// notice comes.
bool AwaitSettled(const Context& ctx, const PendingLookup& p, std::optional<Context::Clock::time_point> deadline) {
  if (auto d = ctx.Deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
  Notices& n = EndedLookups();
  std::unique_lock lock(n.mu);
  for (;;) {
    if (p.Settled()) return true;
    if (ctx.Done()) return false;
    auto until = Context::Clock::now() + kSlice;
    if (deadline) {
      if (Context::Clock::now() >= *deadline) return false;
      until = std::min(until, *deadline);
    }
    n.cv.wait_until(lock, ctx.StopToken(), until, [&] { return p.Settled(); });
  }
}

// Cancels p, or leaves it to finish on the resolver's thread and a later
// call to free it.
void GiveUp(std::unique_ptr<PendingLookup> p) {
  if (p == nullptr) return;
  // Taken out of the resolver's queue before it began, the request is never
  // touched again, though gai_error still reads EAI_INPROGRESS: freed now.
  if (gai_cancel(&p->request) == EAI_CANCELED) return;
  if (!p->Settled()) AbandonedLookups().Add(std::move(p));
}

}  // namespace

Result<AddrInfoPtr> Resolve(const Context& ctx, const std::string& host, const std::string& service,
                            const addrinfo& hints, std::optional<Context::Clock::time_point> deadline) {
  if (AddrInfoPtr numeric = Numeric(host, service, hints)) return numeric;
  if (Error err = ctx.Err()) return err;
  Result<std::unique_ptr<PendingLookup>> begun = Begin(host, service, hints);
  if (!begun.ok()) return begun.error();
  std::unique_ptr<PendingLookup> p = std::move(begun).value();
  if (!AwaitSettled(ctx, *p, deadline)) {
    GiveUp(std::move(p));
    if (Error err = ctx.Err()) return err;
    return Error::Make<LookupError>(host, "i/o timeout");
  }
  if (const int state = gai_error(&p->request); state != 0) return Error::Make<LookupError>(host, gai_strerror(state));
  AddrInfoPtr out(p->request.ar_result);
  p->request.ar_result = nullptr;  // the caller's now
  return out;
}

Result<std::shared_ptr<Lookup>> Lookup::Start(const std::string& host, const std::string& service,
                                              const addrinfo& hints) {
  auto l = std::shared_ptr<Lookup>(new Lookup());
  l->host_ = host;
  if (AddrInfoPtr numeric = Numeric(host, service, hints)) {
    l->numeric_ = std::move(numeric);
    return l;
  }
  if ((hints.ai_flags & AI_NUMERICHOST) != 0) {
    // Not numeric, and no name may be looked up.
    l->pending_ = std::make_shared<AsyncLookup>();
    l->pending_->host = host;
    l->pending_->reason = gai_strerror(EAI_NONAME);
    l->pending_->settled = true;
    return l;
  }
  Result<std::shared_ptr<AsyncLookup>> begun = StartAsyncLookup(host, hints);
  if (!begun.ok()) return begun.error();
  l->pending_ = std::move(begun).value();
  return l;
}

Lookup::Lookup() = default;

Lookup::~Lookup() {
  if (pending_ != nullptr) pending_->dropped = true;  // not started when still queued
}

bool Lookup::Settled() const { return pending_ == nullptr || pending_->Settled(); }

Error Lookup::Wait(const Context& ctx, std::optional<Context::Clock::time_point> deadline) const {
  if (pending_ == nullptr) return {};
  if (auto d = ctx.Deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
  AsyncLookupNotices& n = AsyncLookupsEnded();
  std::unique_lock lock(n.mu);
  for (;;) {
    if (pending_->Settled()) return {};
    if (ctx.Done()) break;
    if (deadline) {
      if (Context::Clock::now() >= *deadline) break;
      n.cv.wait_until(lock, ctx.StopToken(), *deadline, [&] { return pending_->Settled(); });
    } else {
      n.cv.wait(lock, ctx.StopToken(), [&] { return pending_->Settled(); });
    }
  }
  if (Error err = ctx.Err()) return err;
  return Error::Make<LookupError>(host_, "i/o timeout");
}

bool Lookup::OnSettled(std::function<void()> fn) const {
  if (pending_ == nullptr) return false;
  std::lock_guard lock(AsyncLookupsEnded().mu);
  if (pending_->Settled()) return false;
  pending_->on_settled.push_back(std::move(fn));
  return true;
}

Result<const addrinfo*> Lookup::Addresses() const {
  if (pending_ == nullptr) return static_cast<const addrinfo*>(numeric_.get());
  return pending_->Addresses();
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
