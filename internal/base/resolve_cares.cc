/*
 * Runs the process's name lookups on one detached thread around c-ares, whose functions are loaded
 * at run time. StartAsyncLookup fills an AsyncLookup and queues it under a mutex; an eventfd then
 * wakes the loop in Run, which starts queued lookups, looks for changed resolver files, polls the
 * sockets and hands the ready ones to c-ares. Done copies each result into its lookup, marks it
 * settled and notifies the waiters. Once the thread runs, only it touches the channels, so the
 * mutex guards the queue alone.
 */
#include "internal/base/resolve_cares.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "internal/base/dynlib.h"
#include "internal/base/named_file.h"
#include "internal/base/resolve.h"
#include "internal/base/thread.h"

namespace quarnel {
namespace {

constexpr const char* kAresLibrary = "libcares.so.2";

// The files the resolver reads when its channel is made; a change to one
// makes a new channel for the lookups after it.
constexpr const char* kChannelFiles[] = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/host.conf"};
constexpr auto kChannelFilesLook = std::chrono::seconds(1);

struct AresTable {
  int (*ares_library_init)(int) = nullptr;
  int (*ares_init_options)(ares_channel*, ares_options*, int) = nullptr;
  void (*ares_destroy)(ares_channel) = nullptr;
  void (*ares_getaddrinfo)(ares_channel, const char*, const char*, const ares_addrinfo_hints*, ares_addrinfo_callback,
                           void*) = nullptr;
  void (*ares_freeaddrinfo)(ares_addrinfo*) = nullptr;
  timeval* (*ares_timeout)(ares_channel, timeval*, timeval*) = nullptr;
  void (*ares_process_fd)(ares_channel, ares_socket_t, ares_socket_t) = nullptr;
  const char* (*ares_strerror)(int) = nullptr;
};

const LoadedFunctions<AresTable>& Ares() {
  static const LoadedFunctions<AresTable> loaded([](AresTable& t) {
    DynamicLibrary lib("libcares", kAresLibrary);
    lib.Resolve(t.ares_library_init, "ares_library_init");
    lib.Resolve(t.ares_init_options, "ares_init_options");
    lib.Resolve(t.ares_destroy, "ares_destroy");
    lib.Resolve(t.ares_getaddrinfo, "ares_getaddrinfo");
    lib.Resolve(t.ares_freeaddrinfo, "ares_freeaddrinfo");
    lib.Resolve(t.ares_timeout, "ares_timeout");
    lib.Resolve(t.ares_process_fd, "ares_process_fd");
    lib.Resolve(t.ares_strerror, "ares_strerror");
    // Checked before the first call through the table, as a function that was not found has no
    // usable pointer.
    if (Error err = lib.Done()) return err;
    if (int rc = t.ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS) {
      return Errorf("cannot start libcares: {}", t.ares_strerror(rc));
    }
    return Error();
  });
  return loaded;
}

// The C library's text for what c-ares answered, so that a lookup fails
// with the same reason whichever resolver ran it (and callers tell a
// definite answer from a failure to get one as before).
std::string Reason(const AresTable& t, int status) {
  // Failures to get an answer share EAI_AGAIN: a timeout, a SERVFAIL and a refused connection read
  // alike, while a name that does not exist gives the EAI_NONAME text. A status not listed keeps
  // c-ares's own words.
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME: return gai_strerror(EAI_NONAME);
    case ARES_ENODATA: return gai_strerror(EAI_NODATA);
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED: return gai_strerror(EAI_AGAIN);
    case ARES_EBADFAMILY: return gai_strerror(EAI_FAMILY);
    case ARES_ENOMEM: return gai_strerror(EAI_MEMORY);
    default: return t.ares_strerror(status);
  }
}

// The C library's names of the time of a try and of the number of tries
// ("options timeout:5 attempts:2"), which c-ares 1.18 does not read from
// resolv.conf (it reads "retrans:" and "retry:"): given to the channel, so
// that a lookup gives up when the C library's would. None: -1.
struct TryOptions {
  int timeout_ms = -1;
  int tries = -1;
};

// Takes only lines whose first word is exactly "options"; when an option is given twice, the later
// one wins.
TryOptions TryOptionsOf(const std::string& resolv_conf) {
  TryOptions out;
  std::istringstream lines(resolv_conf);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      // The C library's bounds: 30 s a try, 5 tries.
      if (word.starts_with("timeout:")) {
        // "timeout:5" gives 5000 and "timeout:90" gives 30000. Text that is no number reads as 0
        // and is raised to 1, so a match is at least 1000 and cannot be taken for the unset -1.
        out.timeout_ms = std::clamp(std::atoi(word.c_str() + 8), 1, 30) * 1000;
      } else if (word.starts_with("attempts:")) {
        out.tries = std::clamp(std::atoi(word.c_str() + 9), 1, 5);
      }
    }
  }
  return out;
}

// What tells one state of a file from another. The inode shows a file replaced by a rename even
// when size and time agree, and a missing file keeps the defaults, so its appearing or going
// counts as a change too.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::vector<FileStamp> ChannelFilesStamp() {
  std::vector<FileStamp> out;
  for (const char* path : kChannelFiles) {
    FileStamp s;
    struct stat st {};
    if (::stat(path, &st) == 0)
      s = {.exists = true, .dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
    out.push_back(s);
  }
  return out;
}

class Resolver;

// A channel of the resolver, with the sockets it asked to be watched and the
// lookups it runs.
struct Channel {
  // Lets the static callback Done get from a lookup back to the resolver's function table.
  Resolver* resolver = nullptr;
  ares_channel channel = nullptr;
  std::unordered_map<ares_socket_t, short> sockets;  // fd -> poll events
  // Lookups handed to c-ares whose Done has not run yet; LookAtFiles keeps a replaced channel
  // until this is 0.
  size_t running = 0;
};

// What a lookup's callback gets.
struct Running {
  std::shared_ptr<AsyncLookup> lookup;
  Channel* channel = nullptr;
};

class Resolver {
 public:
  static Result<Resolver*> Get() {
    // Made once, by the first caller, while others arriving at the same time wait. An error is
    // kept like a success, so later calls get the same one.
    static const auto* made = new Result<Resolver*>(Make());  // used until exit
    return *made;
  }

  Error Submit(std::shared_ptr<AsyncLookup> l) {
    {
      // The lookup is queued before the eventfd is written. One pushed just after StartQueued took
      // the queue leaves the counter above 0, so the next poll returns at once instead of sleeping
      // out its timeout.
      std::lock_guard lock(mu_);
      queued_.push_back(std::move(l));
    }
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    return {};
  }

 private:
  static Result<Resolver*> Make() {
    const LoadedFunctions<AresTable>& lib = Ares();
    if (lib.err) return lib.err;
    auto* r = new Resolver(lib.table);  // used until exit
    r->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake_ < 0) return Errorf("cannot start the resolver: {}", std::strerror(errno));
    // Stamped before the channel reads the files: a change that falls between the two then shows
    // as a difference at the next look, instead of going unnoticed.
    r->stamp_ = ChannelFilesStamp();
    r->looked_ = std::chrono::steady_clock::now();
    Result<Channel*> first = r->NewChannel();
    if (!first.ok()) return first.error();
    r->current_ = *first;
    // Started last, so that the thread finds the eventfd, the stamp and the first channel in
    // place; from here on they are its own to use.
    Result<std::jthread> t = StartThread("name-lookups", [r] { r->Run(); });
    if (!t.ok()) return Errorf("cannot start the resolver: {}", t.error());
    t.value().detach();
    return r;
  }

  explicit Resolver(const AresTable& t) : t_(t) {}

  // c-ares calls this as its interest in a socket changes. Neither direction wanted means that it
  // is done with the socket, which must leave the map before Run polls again, since the number may
  // be reused.
  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* c = static_cast<Channel*>(data);
    if (!readable && !writable) {
      c->sockets.erase(fd);
      return;
    }
    c->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }

  Result<Channel*> NewChannel() {
    auto c = std::make_unique<Channel>();
    c->resolver = this;
    ares_options opts{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    opts.sock_state_cb = &Resolver::SocketState;
    // The address stays good when the unique_ptr moves into channels_, because the Channel itself
    // does not move.
    opts.sock_state_cb_data = c.get();
    // Read as every file the agent is pointed at: without waiting and
    // bounded (past the bound, c-ares's own reading alone).
    if (Result<std::string> text = ReadNamedFile("resolv.conf", kChannelFiles[0]); text.ok()) {
      const TryOptions tries = TryOptionsOf(*text);
      if (tries.timeout_ms > 0) {
        opts.timeout = tries.timeout_ms;
        // c-ares takes an option only when its mask bit is set, so one missing from resolv.conf
        // leaves the library's own default.
        mask |= ARES_OPT_TIMEOUTMS;
      }
      if (tries.tries > 0) {
        opts.tries = tries.tries;
        mask |= ARES_OPT_TRIES;
      }
    }
    if (int rc = t_.ares_init_options(&c->channel, &opts, mask); rc != ARES_SUCCESS) {
      return Errorf("cannot start the resolver: {}", t_.ares_strerror(rc));
    }
    channels_.push_back(std::move(c));
    return channels_.back().get();
  }

  // Ends one lookup, on the resolver's thread, and frees the Running that StartQueued made for it.
  // That Running holds a reference, so the lookup outlives this call even when every caller has
  // dropped it.
  static void Done(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<Running> run(static_cast<Running*>(arg));
    Resolver* r = run->channel->resolver;
    --run->channel->running;
    AsyncLookup& l = *run->lookup;
    if (status == ARES_SUCCESS && res != nullptr) {
      size_t n = 0;
      // Counted first so that both vectors get their final size before pointers into them are
      // taken; growing them later would leave ai_addr and ai_next dangling. Of 20 addresses n is
      // 16, and the node at index 15 ends the list.
      for (const ares_addrinfo_node* a = res->nodes; a != nullptr && n < kMaxAddressesPerLookup; a = a->ai_next) ++n;
      l.storage.resize(n);
      l.nodes.resize(n);
      size_t i = 0;
      for (const ares_addrinfo_node* a = res->nodes; a != nullptr && i < n; a = a->ai_next, ++i) {
        const size_t len = std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_storage));
        std::memcpy(&l.storage[i], a->ai_addr, len);
        l.nodes[i] = addrinfo{.ai_flags = 0,
                              .ai_family = a->ai_family,
                              .ai_socktype = a->ai_socktype != 0 ? a->ai_socktype : l.socktype,
                              .ai_protocol = a->ai_protocol != 0 ? a->ai_protocol : l.protocol,
                              .ai_addrlen = static_cast<socklen_t>(len),
                              .ai_addr = reinterpret_cast<sockaddr*>(&l.storage[i]),
                              .ai_canonname = nullptr,
                              .ai_next = i + 1 < n ? &l.nodes[i + 1] : nullptr};
      }
      // An empty success becomes an error, so that Addresses() does not hand out a null list for
      // it.
      if (n == 0) l.reason = "no addresses";
    } else {
      l.reason = Reason(r->t_, status);
    }
    if (res != nullptr) r->t_.ares_freeaddrinfo(res);
    AsyncLookupNotices& notices = AsyncLookupsEnded();
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(notices.mu);
      // The release store makes the reason and nodes written above visible to whoever sees
      // Settled() true. Storing under mu means that a waiter checking Settled() under the same
      // mutex cannot miss the notice that follows.
      l.settled.store(true, std::memory_order_release);
      callbacks.swap(l.on_settled);
    }
    notices.cv.notify_all();
    // Called with the mutex released, so a callback may take it itself. Other lookups stand still
    // meanwhile, as this is the thread that serves them.
    for (std::function<void()>& fn : callbacks) fn();
  }

  void StartQueued() {
    std::vector<std::shared_ptr<AsyncLookup>> queued;
    {
      std::lock_guard lock(mu_);
      // The whole queue is taken in one swap and mu_ released before c-ares is called. A lookup
      // can end inside ares_getaddrinfo, and a callback run from there may submit another, which
      // would deadlock if mu_ were still held.
      queued.swap(queued_);
    }
    for (std::shared_ptr<AsyncLookup>& l : queued) {
      if (l->dropped.load()) continue;  // nobody waits for it any more
      ares_addrinfo_hints hints{
          .ai_flags = 0, .ai_family = l->family, .ai_socktype = l->socktype, .ai_protocol = l->protocol};
      // Raised before the call because Done may run inside it, for instance when the family is
      // refused; lowering a count of 0 would wrap around.
      ++current_->running;
      auto* run = new Running{.lookup = l, .channel = current_};  // the callback's own
      t_.ares_getaddrinfo(current_->channel, l->host.c_str(), nullptr, &hints, &Resolver::Done, run);
    }
  }

  // A new channel for the lookups after a change of the files it read; the
  // old ones are destroyed once their lookups ended.
  void LookAtFiles() {
    const auto now = std::chrono::steady_clock::now();
    if (now - looked_ >= kChannelFilesLook) {
      looked_ = now;
      std::vector<FileStamp> stamp = ChannelFilesStamp();
      if (!(stamp == stamp_)) {
        stamp_ = std::move(stamp);
        if (Result<Channel*> c = NewChannel(); c.ok()) current_ = *c;  // else the old one serves on
      }
    }
    for (auto it = channels_.begin(); it != channels_.end();) {
      // Old channels are destroyed here rather than in Done, which runs inside a c-ares call on
      // that very channel. ares_destroy comes before the erase because closing sockets can still
      // call SocketState with this Channel.
      if (it->get() != current_ && (*it)->running == 0) {
        t_.ares_destroy((*it)->channel);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Each pass builds fds and owners afresh, in step: owners[i] is the channel of fds[i], and index
  // 0 is the eventfd. Channels are destroyed only in LookAtFiles, before the two are filled, so
  // the owners stay valid for the whole pass.
  void Run() {
    std::vector<pollfd> fds;
    std::vector<Channel*> owners;
    for (;;) {
      StartQueued();
      LookAtFiles();
      fds.assign(1, pollfd{.fd = wake_, .events = POLLIN, .revents = 0});
      owners.assign(1, nullptr);
      // Starts at 1000 ms, so the files are looked at even while nothing is running, and shrinks
      // to the nearest deadline of any channel.
      int timeout_ms = static_cast<int>(std::chrono::milliseconds(kChannelFilesLook).count());
      for (const std::unique_ptr<Channel>& c : channels_) {
        for (const auto& [fd, events] : c->sockets) {
          fds.push_back(pollfd{.fd = fd, .events = events, .revents = 0});
          owners.push_back(c.get());
        }
        timeval most{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
        timeval tv{};
        if (const timeval* next = t_.ares_timeout(c->channel, &most, &tv); next != nullptr) {
          // Rounded up: 400 us left becomes 1 ms. Rounded down it would be 0, and the loop would
          // spin until the deadline came.
          timeout_ms = std::min<int>(timeout_ms, static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000));
        }
      }
      (void)::poll(fds.data(), fds.size(), timeout_ms);
      if (fds[0].revents != 0) {
        uint64_t n = 0;
        (void)::read(wake_, &n, sizeof n);
      }
      // Walks the copied fds, not the sockets maps, which SocketState may change during
      // ares_process_fd.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // An error or hang-up counts as both readable and writable, so that c-ares meets the
        // failure on its next read or write.
        const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        t_.ares_process_fd(owners[i]->channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                           writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // The lookups whose time passed.
      for (const std::unique_ptr<Channel>& c : channels_)
        t_.ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  const AresTable t_;
  int wake_ = -1;
  std::mutex mu_;
  std::vector<std::shared_ptr<AsyncLookup>> queued_;
  // The resolver's thread's own.
  std::list<std::unique_ptr<Channel>> channels_;
  Channel* current_ = nullptr;
  std::vector<FileStamp> stamp_;
  std::chrono::steady_clock::time_point looked_;
};

}  // namespace

// Settled() comes first because the resolver's thread may still be writing reason and nodes before
// that. The list returned points into this object and lives no longer than it does.
Result<const addrinfo*> AsyncLookup::Addresses() const {
  if (!Settled()) return Error::Make<LookupError>(host, "lookup not ended");
  if (!reason.empty()) return Error::Make<LookupError>(host, reason);
  return nodes.empty() ? static_cast<const addrinfo*>(nullptr) : &nodes.front();
}

AsyncLookupNotices& AsyncLookupsEnded() {
  static auto* n = new AsyncLookupNotices();  // outlives every lookup, reachable at exit
  return *n;
}

Result<std::shared_ptr<AsyncLookup>> StartAsyncLookup(const std::string& host, const addrinfo& hints) {
  (void)AsyncLookupsEnded();  // made before any notice can come
  Result<Resolver*> r = Resolver::Get();
  if (!r.ok()) return Error::Make<LookupError>(host, r.error().Message());
  auto l = std::make_shared<AsyncLookup>();
  // All fields are set before Submit, after which the resolver's thread reads them. Of the hints,
  // the family, socket type and protocol are taken; the flags are not.
  l->host = host;
  l->family = hints.ai_family;
  l->socktype = hints.ai_socktype;
  l->protocol = hints.ai_protocol;
  if (Error err = (*r)->Submit(l)) return Error::Make<LookupError>(host, err.Message());
  return l;
}

}  // namespace quarnel
