#include "internal/promengine/scrape/lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal/base/ascii.h"
#include "internal/base/named_file.h"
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

// Whether the switch file's hosts line asks the hosts file first ("hosts:
// files dns"); without the file, or the line, the C library asks DNS first.
bool HostsFileFirst(const std::string& switch_text) {
  std::istringstream in(switch_text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string db;
    if (!(words >> db) || AsciiLower(db) != "hosts:") continue;
    for (std::string source; words >> source;) {
      if (source.starts_with('[')) continue;  // an action, not a source
      return source == "files";
    }
    return false;
  }
  return false;
}

// The addresses of each name (lower case) of a hosts file's text, each address
// once, in the file's order: every line that names it counts.
std::unordered_map<std::string, std::vector<std::string>> ParseHostsFile(const std::string& hosts_text) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  std::istringstream in(hosts_text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    in6_addr buf{};
    if (::inet_pton(AF_INET, address.c_str(), &buf) != 1 && ::inet_pton(AF_INET6, address.c_str(), &buf) != 1) {
      continue;  // not an address the resolver would give as it is
    }
    for (std::string name; words >> name;) {
      std::vector<std::string>& addresses = out[AsciiLower(name)];
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
  }
  return out;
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

bool Lookups::FileStamp::operator==(const FileStamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

const std::vector<std::string>* Lookups::FromHostsFileLocked(const std::string& host, Clock::time_point now) {
  if (opts_.hosts_file.empty()) return nullptr;
  if (!hosts_read_ || now - hosts_looked_ >= opts_.hosts_look) {
    hosts_looked_ = now;
    const auto stamp = [](const std::string& path) {
      FileStamp s;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;  // nothing that a read could hold
      s = {.exists = true, .dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
      return s;
    };
    const FileStamp hosts = stamp(opts_.hosts_file);
    const FileStamp sw = stamp(opts_.switch_file);
    if (!hosts_read_ || !(hosts == hosts_stamp_) || !(sw == switch_stamp_)) {
      hosts_read_ = true;
      hosts_stamp_ = hosts;
      switch_stamp_ = sw;
      hosts_.clear();
      if (hosts.exists && sw.exists) {
        // Read as every file the agent is pointed at: without waiting and
        // bounded (a file past the bound gives no shortcut, only lookups).
        Result<std::string> sw_text = ReadNamedFile("the name service switch file", opts_.switch_file);
        if (sw_text.ok() && HostsFileFirst(*sw_text)) {
          Result<std::string> hosts_text = ReadNamedFile("the hosts file", opts_.hosts_file);
          if (hosts_text.ok()) hosts_ = ParseHostsFile(*hosts_text);
        }
      }
    }
  }
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : &it->second;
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

void Lookups::SweepLocked(Clock::time_point now) {
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (it->second.waiters == 0 && it->second.lookup->Settled()) {
      (void)SettleLocked(it->first, *it->second.lookup, now);  // nobody waits for its outcome
      it = flights_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(kept_, [&](const auto& e) { return e.second.stale_until <= now; });
}

Result<std::vector<std::string>> Lookups::StaleLocked(const std::string& host, Error err) {
  if (auto k = kept_.find(host); k != kept_.end()) return k->second.addresses;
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
  kept_[host] = Kept{.addresses = unique, .until = now + opts_.keep, .stale_until = now + opts_.keep_stale};
  return unique;
}

Result<std::vector<std::string>> Lookups::Addresses(const Context& ctx, const std::string& name) {
  if (Error err = ctx.Err()) return err;
  const std::string host = AsciiLower(name);
  std::shared_ptr<Lookup> lookup;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    SweepLocked(now);
    auto k = kept_.find(host);
    if (k != kept_.end() && k->second.until > now) return k->second.addresses;
    if (const std::vector<std::string>* local = FromHostsFileLocked(host, now)) {
      kept_[host] = Kept{.addresses = *local, .until = now + opts_.keep, .stale_until = now + opts_.keep_stale};
      return *local;
    }
    known = k != kept_.end();
    auto f = flights_.find(host);
    if (f != flights_.end()) {
      if (f->second.waiters == 0) {
        return StaleLocked(host, NotStarted(name, "an earlier lookup of the name has not ended"));
      }
    } else {
      // The slots that names without addresses may take.
      const size_t bound = known ? opts_.max_in_flight : opts_.max_in_flight - opts_.reserved_for_known;
      const size_t taken = known ? flights_.size()
                                 : static_cast<size_t>(std::count_if(flights_.begin(), flights_.end(),
                                                                     [](const auto& e) { return !e.second.known; }));
      if (flights_.size() >= opts_.max_in_flight || taken >= bound) {
        return StaleLocked(host, NotStarted(name, std::to_string(flights_.size()) + " lookups are in flight already"));
      }
      Result<std::shared_ptr<Lookup>> started = opts_.start(name);
      if (!started.ok()) return StaleLocked(host, started.error());
      f = flights_.emplace(host, Flight{.lookup = std::move(started).value(), .known = known}).first;
    }
    ++f->second.waiters;
    lookup = f->second.lookup;
  }
  // A name with addresses leaves the scrape half its time left.
  std::optional<Clock::time_point> until;
  if (const std::optional<Clock::time_point> deadline = ctx.Deadline(); known && deadline) {
    const Clock::time_point now = Clock::now();
    until = *deadline > now ? now + (*deadline - now) / 2 : now;
  }
  Error waited = lookup->Wait(ctx, until);
  std::lock_guard lock(mu_);
  auto f = flights_.find(host);
  const bool ours = f != flights_.end() && f->second.lookup == lookup;
  if (ours) --f->second.waiters;
  if (waited) {
    // Cancelled; else the scrape's deadline or the name's share of it passed.
    if (!Is(waited, Context::DeadlineExceeded()) && As<LookupError>(waited) == nullptr) return waited;
    Error timeout = Error::Make<LookupError>(name, "i/o timeout");
    return known ? StaleLocked(host, std::move(timeout)) : timeout;
  }
  // Settled: kept by whichever waiter came back first.
  const Clock::time_point now = Clock::now();
  if (auto k = kept_.find(host); k != kept_.end() && k->second.until > now) return k->second.addresses;
  Result<std::vector<std::string>> out = SettleLocked(host, *lookup, now);
  if (ours && f->second.waiters == 0) flights_.erase(f);
  return out;
}

size_t Lookups::InFlight() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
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
