#include "internal/promengine/scrape/lookups.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/resolve.h"

namespace quarnel::promengine::scrape {

Lookups::Lookups(Options opts) : opts_(opts) { opts_.max_in_flight = std::max<size_t>(1, opts_.max_in_flight); }

Lookups::~Lookups() = default;

void Lookups::SweepLocked(Clock::time_point now) {
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (it->second.waiters == 0 && it->second.lookup->Settled()) {
      (void)SettleLocked(it->first, *it->second.lookup, now);  // nobody waits for its error
      it = flights_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(kept_, [&](const auto& e) { return e.second.until <= now; });
}

Result<std::vector<std::string>> Lookups::SettleLocked(const std::string& host, const Lookup& l,
                                                       Clock::time_point now) {
  Result<const addrinfo*> found = l.Addresses();
  if (!found.ok()) return found.error();
  std::vector<std::string> addresses = NumericAddresses(*found);
  // Each address once (the resolver gives one per socket type it was not
  // asked to leave out).
  std::vector<std::string> unique;
  for (std::string& a : addresses) {
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
  }
  if (unique.empty()) return Error::Make<LookupError>(host, "no addresses");
  kept_[host] = Kept{.addresses = unique, .until = now + opts_.keep};
  return unique;
}

Result<std::vector<std::string>> Lookups::Addresses(const Context& ctx, const std::string& name) {
  if (Error err = ctx.Err()) return err;
  const std::string host = AsciiLower(name);
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    SweepLocked(now);
    if (auto k = kept_.find(host); k != kept_.end()) return k->second.addresses;
    auto f = flights_.find(host);
    if (f != flights_.end()) {
      if (f->second.waiters == 0) {
        return Error::Make<LookupError>(name, "an earlier lookup of the name has not ended");
      }
    } else {
      if (flights_.size() >= opts_.max_in_flight) {
        return Error::Make<LookupError>(name, std::to_string(flights_.size()) + " lookups are in flight already");
      }
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      Result<std::shared_ptr<Lookup>> started = Lookup::Start(name, "", hints);
      if (!started.ok()) return started.error();
      f = flights_.emplace(host, Flight{.lookup = std::move(started).value()}).first;
    }
    ++f->second.waiters;
    lookup = f->second.lookup;
  }
  Error waited = lookup->Wait(ctx);
  std::lock_guard lock(mu_);
  auto f = flights_.find(host);
  const bool ours = f != flights_.end() && f->second.lookup == lookup;
  if (ours) --f->second.waiters;
  if (waited) {
    if (Is(waited, Context::DeadlineExceeded())) return Error::Make<LookupError>(name, "i/o timeout");
    return waited;
  }
  // Settled: kept by whichever waiter came back first.
  if (auto k = kept_.find(host); k != kept_.end()) return k->second.addresses;
  Result<std::vector<std::string>> out = SettleLocked(host, *lookup, Clock::now());
  if (ours && f->second.waiters == 0) flights_.erase(f);
  return out;
}

size_t Lookups::InFlight() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  return flights_.size();
}

const std::shared_ptr<Lookups>& SharedLookups() {
  static const auto* shared = new std::shared_ptr<Lookups>(std::make_shared<Lookups>());  // used until exit
  return *shared;
}

}  // namespace quarnel::promengine::scrape
