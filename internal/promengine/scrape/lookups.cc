#include "internal/promengine/scrape/lookups.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/ascii.h"
#include "internal/base/resolve.h"

namespace quarnel::promengine::scrape {
namespace {

// The resolver's answers that a name has no addresses, as against failures
// to get an answer (the resolver's own timeout, a server failure).
bool DefiniteAnswer(const Error& err) {
  const auto* l = As<LookupError>(err);
  if (l == nullptr) return false;
  const std::string& reason = l->Reason();
  return reason == "no addresses" || reason == gai_strerror(EAI_NONAME) || reason == gai_strerror(EAI_NODATA) ||
         reason == gai_strerror(EAI_ADDRFAMILY);
}

// A lookup error of host that no started lookup gave.
Error NotStarted(const std::string& host, std::string reason) {
  Error lookup = Error::Make<LookupError>(host, std::move(reason));
  return Error::Wrapping(lookup.Message(), {lookup, ErrLookupNotStarted()});
}

}  // namespace

const Error& ErrLookupNotStarted() {
  static const Error kErr = Error::Sentinel("no lookup started");
  return kErr;
}

Lookups::Lookups(Options opts) : opts_(std::move(opts)) {
  opts_.max_in_flight = std::max<size_t>(1, opts_.max_in_flight);
  opts_.reserved_for_known = std::min(opts_.reserved_for_known, opts_.max_in_flight - 1);
  opts_.keep_stale = std::max(opts_.keep_stale, opts_.keep);
  if (!opts_.start) {
    opts_.start = [](const std::string& host) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      return Lookup::Start(host, "", hints);
    };
  }
}

Lookups::~Lookups() = default;

void Lookups::SweepLocked(Clock::time_point now, bool only_when_due) {
  // Each pass goes over every flight and kept name: thousands of them, so
  // not at every scrape; between passes a settled flight is settled when
  // its name is asked for, and a name too old is not taken.
  if (only_when_due && now - swept_ < kSweepEvery) return;
  swept_ = now;
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (it->second.waiters == 0 && it->second.lookup->Settled()) {
      (void)SettleLocked(it->first, *it->second.lookup, now);  // nobody waits for its outcome
      if (!it->second.known) --unknown_in_flight_;
      it = flights_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(kept_, [&](const auto& e) { return e.second.stale_until <= now; });
}

Result<std::vector<std::string>> Lookups::StaleLocked(const std::string& host, Error err) {
  if (auto k = kept_.find(host); k != kept_.end() && k->second.stale_until > Clock::now()) return k->second.addresses;
  return err;
}

Result<std::vector<std::string>> Lookups::SettleLocked(const std::string& host, const Lookup& l,
                                                       Clock::time_point now) {
  Result<const addrinfo*> found = l.Addresses();
  Error failed;
  std::vector<std::string> unique;
  if (found.ok()) {
    // Each address once (the resolver gives one per socket type it was not
    // asked to leave out).
    for (std::string& a : NumericAddresses(*found)) {
      if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
    }
    if (unique.empty()) failed = Error::Make<LookupError>(host, "no addresses");
  } else {
    failed = found.error();
  }
  if (failed) {
    if (DefiniteAnswer(failed)) {
      kept_.erase(host);
      return failed;
    }
    return StaleLocked(host, std::move(failed));
  }
  if (auto k = kept_.find(host); k != kept_.end()) {
    k->second = Kept{.addresses = unique, .until = now + opts_.keep, .stale_until = now + opts_.keep_stale};
  } else if (kept_.size() < opts_.max_kept) {
    kept_.emplace(host, Kept{.addresses = unique, .until = now + opts_.keep, .stale_until = now + opts_.keep_stale});
  }
  return unique;
}

Lookups::Wait::Wait(Wait&& other) noexcept { *this = std::move(other); }

Lookups::Wait& Lookups::Wait::operator=(Wait&& other) noexcept {
  if (this == &other) return *this;
  if (Pending()) {
    std::lock_guard lock(owner_->mu_);
    owner_->ReleaseLocked(*this);
  }
  owner_ = other.owner_;
  name_ = std::move(other.name_);
  host_ = std::move(other.host_);
  lookup_ = std::move(other.lookup_);
  other.lookup_.reset();
  known_ = other.known_;
  brief_ = other.brief_;
  until_ = other.until_;
  outcome_ = std::move(other.outcome_);
  return *this;
}

Lookups::Wait::~Wait() {
  if (!Pending()) return;
  std::lock_guard lock(owner_->mu_);
  owner_->ReleaseLocked(*this);
}

void Lookups::ReleaseLocked(Wait& wait) {
  if (!wait.known_ && !wait.brief_) --waiting_unknown_;
  if (auto f = flights_.find(wait.host_); f != flights_.end() && f->second.lookup == wait.lookup_) {
    --f->second.waiters;
  }
  wait.lookup_.reset();
}

Lookups::Wait Lookups::Begin(const Context& ctx, const std::string& name) {
  Wait w;
  w.owner_ = this;
  w.name_ = name;
  if (Error err = ctx.Err()) {
    w.outcome_ = err;
    return w;
  }
  w.host_ = AsciiLower(name);
  const std::string& host = w.host_;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  SweepLocked(now, true);
  auto f = flights_.find(host);
  if (f != flights_.end() && f->second.waiters == 0 && f->second.lookup->Settled()) {
    (void)SettleLocked(host, *f->second.lookup, now);  // outlived, and ended since
    if (!f->second.known) --unknown_in_flight_;
    flights_.erase(f);
    f = flights_.end();
  }
  auto k = kept_.find(host);
  if (k != kept_.end() && k->second.until > now) {
    w.outcome_ = k->second.addresses;
    return w;
  }
  const bool known = k != kept_.end() && k->second.stale_until > now;
  if (f != flights_.end()) {
    if (f->second.waiters == 0) {
      w.outcome_ = StaleLocked(host, NotStarted(name, "an earlier lookup of the name has not ended"));
      return w;
    }
  } else {
    // The lookups in flight that names without addresses may take.
    const size_t bound = known ? opts_.max_in_flight : opts_.max_in_flight - opts_.reserved_for_known;
    const size_t taken = known ? flights_.size() : unknown_in_flight_;
    if (flights_.size() >= opts_.max_in_flight || taken >= bound) {
      w.outcome_ = StaleLocked(host,
                               NotStarted(name, std::to_string(flights_.size()) + " lookups are in flight already"));
      return w;
    }
    Result<std::shared_ptr<Lookup>> started = opts_.start(name);
    if (!started.ok()) {
      w.outcome_ = StaleLocked(host, started.error());
      return w;
    }
    f = flights_.emplace(host, Flight{.lookup = std::move(started).value(), .known = known}).first;
    if (!known) ++unknown_in_flight_;
  }
  ++f->second.waiters;
  w.lookup_ = f->second.lookup;
  w.known_ = known;
  if (!known) {
    w.brief_ = waiting_unknown_ >= opts_.max_waiting_unknown;
    if (!w.brief_) ++waiting_unknown_;
  }
  // A name with addresses leaves the scrape half its time left; a name
  // without, the time left, or only a brief wait once enough scrapes wait
  // so.
  if (const std::optional<Clock::time_point> deadline = ctx.Deadline(); known && deadline) {
    w.until_ = *deadline > now ? now + (*deadline - now) / 2 : now;
  } else if (w.brief_) {
    w.until_ = now + opts_.brief_wait;
  }
  return w;
}

Result<std::vector<std::string>> Lookups::Finish(const Context& ctx, Wait& w) {
  if (!w.Pending()) return w.outcome_;
  const std::shared_ptr<Lookup> lookup = w.lookup_;
  const std::string& host = w.host_;
  const std::string& name = w.name_;
  // Cancelled; else the scrape's deadline or the name's share of it passed.
  Error waited;
  if (!lookup->Settled()) {
    waited = ctx.Err() ? ctx.Err() : Error::Make<LookupError>(name, "i/o timeout");
  }
  std::lock_guard lock(mu_);
  const bool known = w.known_;
  const bool brief = w.brief_;
  auto f = flights_.find(host);
  const bool ours = f != flights_.end() && f->second.lookup == lookup;
  ReleaseLocked(w);
  if (waited) {
    if (!Is(waited, Context::DeadlineExceeded()) && As<LookupError>(waited) == nullptr) return waited;
    if (brief && !ctx.Err()) return NotStarted(name, "i/o timeout");  // one of many names not answered at once
    Error timeout = Error::Make<LookupError>(name, "i/o timeout");
    return known ? StaleLocked(host, std::move(timeout)) : timeout;
  }
  // Settled: kept by whichever waiter came back first.
  const Clock::time_point now = Clock::now();
  if (auto k = kept_.find(host); k != kept_.end() && k->second.until > now) return k->second.addresses;
  Result<std::vector<std::string>> out = SettleLocked(host, *lookup, now);
  if (ours && f->second.waiters == 0) {
    if (!f->second.known) --unknown_in_flight_;
    flights_.erase(f);
  }
  return out;
}

Result<std::vector<std::string>> Lookups::Addresses(const Context& ctx, const std::string& name) {
  Wait w = Begin(ctx, name);
  if (!w.Pending()) return w.Outcome();
  (void)w.Waited()->Wait(ctx, w.Until());  // what it ended with, Finish tells
  return Finish(ctx, w);
}

size_t Lookups::InFlight() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now(), false);
  return flights_.size();
}

const std::shared_ptr<Lookups>& SharedLookups() {
  static const auto* shared = new std::shared_ptr<Lookups>([] {
    Lookups::Options opts;
    if (const char* env = std::getenv("QUARNEL_TEST_LOOKUP_KEEP_MS"); env != nullptr && std::atol(env) > 0) {
      opts.keep = std::chrono::milliseconds(std::atol(env));
      opts.keep_stale = kKeepStaleLookups / kKeepLookups * opts.keep;
    }
    return std::make_shared<Lookups>(std::move(opts));
  }());  // used until exit
  return *shared;
}

}  // namespace quarnel::promengine::scrape
