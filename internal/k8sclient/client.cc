/*
 * Reads from a Kubernetes API server over HTTP with GET requests. Client::New checks the address
 * and builds the transport; after that, calls go through Impl::Send, which takes a rate limit
 * token, adds the credentials and turns a non-2xx answer into a StatusError. Single objects, lists
 * and discovery documents are read whole under a timeout and a size limit by ReadBody, then
 * decoded. Watch instead keeps the response open and hands it to a StreamWatcher, which cuts the
 * stream into events as they are asked for.
 */
#include "internal/k8sclient/client.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/confighttp/client_transport.h"
#include "config/configtls/configtls.h"
#include "internal/base/loopback.h"
#include "internal/base/named_file.h"
#include "internal/base/plain.h"
#include "internal/base/query_escape.h"
#include "internal/k8sclient/selector.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::k8sclient {

// The core group has an empty name and lives under /api, the others under /apis. Group "apps",
// version "v1", resource "deployments" in namespace "web" gives
// /apis/apps/v1/namespaces/web/deployments. An empty namespace leaves that part out and so
// addresses all namespaces; for a resource without namespaces the argument is ignored.
std::string Resource::Path(std::string_view ns) const {
  std::string p = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  if (namespaced && !ns.empty()) p += "/namespaces/" + PercentEscape(ns);
  return p + "/" + resource;
}

// Reason and message are left out when empty, for example "the server answered 404 (NotFound): no
// such pod", or just "the server answered 502".
std::string StatusError::Message() const {
  std::string out = "the server answered " + std::to_string(code_);
  if (!reason_.empty()) out += " (" + reason_ + ")";
  if (!message_.empty()) out += ": " + message_;
  return out;
}

// Kubernetes answers 410 when a resource version or continue token is too old to serve, and the
// caller must list afresh. An error that is no StatusError gives false.
bool IsGone(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  return s != nullptr && s->Code() == 410;
}

namespace {

// Asks for metadata only, with plain JSON as the second choice for a server that cannot give it.
// Lists and single objects have separate kinds; a watch uses the single one, since its events
// carry one object each.
constexpr std::string_view kMetadataListAccept =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
constexpr std::string_view kMetadataAccept =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";

// A token bucket: `burst` tokens, refilled at `qps` a second.
class RateLimiter {
 public:
  // Starts with a full bucket, so the first calls pass at once. A burst below 1 becomes 1, as a
  // smaller bucket could never hold a whole token. qps must be above 0 because the wait is divided
  // by it.
  RateLimiter(double qps, int burst) : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_) {}
  Error Wait(const Context& ctx) {
    for (;;) {
      std::chrono::duration<double> wait{};
      {
        std::lock_guard lock(mu_);
        auto now = std::chrono::steady_clock::now();
        // Refills for the time since the last look, in fractions, and never above the burst. At 5
        // a second, 0.5 tokens become 1 after 0.1 s.
        tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
        last_ = now;
        if (tokens_ >= 1) {
          tokens_ -= 1;
          return {};
        }
        wait = std::chrono::duration<double>((1 - tokens_) / qps_);
      }
      // Sleeps without the lock, so other callers are not held up. No token is set aside for the
      // sleeper: it goes round again and may find that another caller took it. The context's end
      // breaks the wait.
      if (!ctx.Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) return ctx.Err();
    }
  }

 private:
  std::mutex mu_;
  double qps_;
  int burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A bearer token, fixed or read from a file again whenever the file changed.
class TokenSource {
 public:
  TokenSource(std::string token, std::string file) : token_(std::move(token)), file_(std::move(file)) {}
  std::string Get() {
    // Without a file the token never changes after construction, so no lock is needed.
    if (file_.empty()) return token_;
    struct stat st {};
    std::lock_guard lock(mu_);
    if (::stat(file_.c_str(), &st) != 0) return token_;  // keep the last token read
    // Inode, modification time and size together stand for the file's content. read_ forces the
    // first read, before there is anything to compare with.
    if (st.st_ino == ino_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_ && read_) {
      return token_;
    }
    Result<std::string> text = ReadNamedFile("bearer_token_file", file_);
    // On a failed read the recorded file state stays as it was, so the next call tries again, and
    // the token in hand is used meanwhile.
    if (!text.ok()) return token_;
    std::string t = std::move(*text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    token_ = std::move(t);
    // The state recorded is the one taken before the read. If the file is replaced in between, the
    // next call sees a difference and reads again, rather than holding an old token as current.
    ino_ = st.st_ino;
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    read_ = true;
    return token_;
  }
  bool Empty() const { return token_.empty() && file_.empty(); }

 private:
  std::mutex mu_;
  std::string token_;
  std::string file_;
  ino_t ino_ = 0;
  timespec mtime_{};
  off_t size_ = 0;
  bool read_ = false;
};

bool LoopbackHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return IsLoopbackHost(host);
}

// Builds the query string, or "" when no option is set. A limit of 500 with continue token "abc"
// gives "?limit=500&continue=abc". Paging options and the version match are for lists only,
// bookmarks for watches only; values are escaped, keys are fixed words.
std::string Query(const ListOptions& o, bool watch) {
  std::string q;
  auto add = [&](std::string_view k, std::string_view v) {
    q += q.empty() ? "?" : "&";
    q += k;
    q += "=";
    q += PercentEscape(v);
  };
  if (watch) add("watch", "true");
  if (!o.label_selector.empty()) add("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) add("fieldSelector", o.field_selector);
  if (!o.resource_version.empty()) add("resourceVersion", o.resource_version);
  if (!watch && !o.resource_version_match.empty()) add("resourceVersionMatch", o.resource_version_match);
  if (!watch && o.limit > 0) add("limit", std::to_string(o.limit));
  if (!watch && !o.continue_token.empty()) add("continue", o.continue_token);
  if (o.timeout_seconds > 0) add("timeoutSeconds", std::to_string(o.timeout_seconds));
  if (watch && o.allow_watch_bookmarks) add("allowWatchBookmarks", "true");
  return q;
}

// The text of a list page, in pages of its own (mmap, grown by mremap):
// unmapped when it goes, so that a page of several megabytes leaves no hole
// in the heap for the cache records decoded from it to fragment.
class MappedPageBuffer {
 public:
  MappedPageBuffer() = default;
  ~MappedPageBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }
  MappedPageBuffer(const MappedPageBuffer&) = delete;
  MappedPageBuffer& operator=(const MappedPageBuffer&) = delete;

  char* data() { return static_cast<char*>(data_); }  // NOLINT(readability-identifier-naming): std::string's names
  size_t size() const { return size_; }               // NOLINT(readability-identifier-naming)
  size_t capacity() const { return capacity_; }       // NOLINT(readability-identifier-naming)
  // Cuts to the capacity instead of growing, so callers must reserve first.
  void resize(size_t n) { size_ = std::min(n, capacity_); }  // NOLINT(readability-identifier-naming)
  // Room for at least n bytes; false when the memory cannot be had.
  bool reserve(size_t n) {  // NOLINT(readability-identifier-naming)
    if (n <= capacity_) return true;
    const size_t page = 4096;
    // Rounds up to whole pages: 5000 becomes 8192, and 65536 stays as it is.
    n = (n + page - 1) / page * page;
    // mremap may move the mapping, so pointers from data() and views do not outlive a call that
    // grows the buffer. When it fails, the old mapping and its bytes are still in place.
    void* p = data_ == nullptr ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = p;
    capacity_ = n;
    return true;
  }
  std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

// The state behind a Client. cfg is declared before limiter and token because their initializers
// read it, and members are built in order of declaration.
struct Client::Impl {
  RestConfig cfg;
  ClientOptions opts;
  std::shared_ptr<confighttp::Transport> transport;
  RateLimiter limiter;
  TokenSource token;

  Impl(RestConfig c, ClientOptions o)
      : cfg(std::move(c)),
        opts(std::move(o)),
        limiter(cfg.qps > 0 ? cfg.qps : kDefaultQPS, cfg.burst > 0 ? cfg.burst : kDefaultBurst),
        token(cfg.bearer_token, cfg.bearer_token_file) {}

  // Sends a GET and returns the answer once its headers are in; an answer
  // other than 2xx becomes a StatusError.
  Result<std::unique_ptr<nethttp::Response>> Send(const Context& ctx, const std::string& path_and_query,
                                                  std::string_view accept) {
    // The limiter comes first, so a cancelled context ends the call before anything is sent.
    if (Error err = limiter.Wait(ctx)) return err;
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = cfg.host + path_and_query};
    req.header.Set("Accept", std::string(accept));
    req.header.Set("User-Agent", opts.user_agent);
    // A bearer token wins over user name and password. It is fetched for each request, so a
    // renewed token file takes effect without a new client.
    if (std::string t = token.Get(); !t.empty()) {
      req.header.Set("Authorization", "Bearer " + t);
    } else if (!cfg.username.empty() || !cfg.password.empty()) {
      std::string up = cfg.username + ":" + cfg.password;
      req.header.Set("Authorization", "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
    }
    Result<std::unique_ptr<nethttp::Response>> r = transport->RoundTrip(req);
    if (!r.ok()) return Errorf("GET {}: {}", path_and_query, r.error());
    // The body of a good answer is still open here; whoever receives it must read and close it.
    if ((*r)->status_code / 100 == 2) return r;
    std::vector<uint8_t> body;
    (void)ReadAll(*(*r)->body, body, 64 * 1024);
    (void)(*r)->body->Close();
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    StatusBody st = DecodeStatus(text);
    // A Status object from the server gives the message. Any other text, such as a proxy's error
    // page, is cut to its first 256 bytes. The code reported is the HTTP one in both cases.
    std::string message = st.code != 0 ? st.message : std::string(text.substr(0, 256));
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Error::Make<StatusError>((*r)->status_code, st.reason, message);
  }

  // Reads an answer into body (a std::string or a MappedPageBuffer): one
  // buffer, no copy, grown by doubling up to the limit.
  template <class Buffer>
  Error ReadBody(const Context& parent, const std::string& path, std::string_view accept, size_t max, Buffer& body) {
    // The timeout spans the wait for the rate limiter, the headers and the whole body.
    auto [ctx, cancel] = parent.WithTimeout(opts.request_timeout);
    Result<std::unique_ptr<nethttp::Response>> r = Send(ctx, path, accept);
    if (!r.ok()) {
      cancel();
      return r.error();
    }
    Error err;
    for (;;) {
      // Grows only when full. A buffer that starts with no capacity goes to 64 KiB, then 128 KiB,
      // then 256 KiB.
      if (body.size() == body.capacity() && !Reserve(body, std::max<size_t>(body.capacity() * 2, 64 * 1024))) {
        err = Error::New("out of memory for the answer");
        break;
      }
      size_t at = body.size();
      // Opens the whole capacity for the read to write into; the resize after it cuts back to the
      // bytes that came, or to the old size on an error.
      body.resize(body.capacity());
      Result<size_t> n = (*r)->body->Read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + at, body.size() - at));
      body.resize(at + (n.ok() ? *n : 0));
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      // Checked after each read, so the buffer can briefly hold more than max. An answer of
      // exactly max bytes passes.
      if (body.size() > max) {
        (void)(*r)->body->Close();
        cancel();
        return Errorf("GET {}: the answer is larger than the limit of {} bytes", path, max);
      }
    }
    (void)(*r)->body->Close();
    cancel();
    if (err) return Errorf("GET {}: {}", path, err);
    return {};
  }
  static bool Reserve(std::string& s, size_t n) {
    s.reserve(n);
    return true;
  }
  static bool Reserve(MappedPageBuffer& b, size_t n) { return b.reserve(n); }

  Result<std::string> GetBody(const Context& parent, const std::string& path, std::string_view accept, size_t max) {
    std::string body;
    if (Error err = ReadBody(parent, path, accept, max, body)) return err;
    return body;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr must be able to destroy it.
Client::~Client() = default;

// Checks the address and loads the TLS files but sends nothing, so a server that is down shows
// only at the first call. The scheme decides about TLS and must be in lower case.
Result<std::shared_ptr<Client>> Client::New(const RestConfig& cfg, ClientOptions opts) {
  bool tls = cfg.host.rfind("https://", 0) == 0;
  if (!tls && cfg.host.rfind("http://", 0) != 0) return Errorf("invalid cluster API address {}", Quote(cfg.host));
  bool credentials = !cfg.bearer_token.empty() || !cfg.bearer_token_file.empty() || !cfg.password.empty();
  if (!tls && credentials && !LoopbackHost(cfg.host)) {
    return Errorf("refusing to send credentials in plain text to {}", cfg.host);
  }
  auto impl = std::make_unique<Impl>(cfg, std::move(opts));
  confighttp::TransportOptions topts;
  topts.environment = {};  // never a proxy
  topts.connect_timeout = impl->opts.connect_timeout;
  if (tls) {
    configtls::ClientConfig tc;
    // Inline data wins over a file for the CA, the certificate and the key alike; the file name is
    // then left empty so that only one source is set.
    tc.config.ca_file = cfg.ca_data.empty() ? cfg.ca_file : std::string();
    tc.config.ca_pem = configopaque::String(cfg.ca_data);
    // The system's CAs count only when the configuration names no CA of its own.
    tc.config.include_system_ca_certs_pool = cfg.ca_file.empty() && cfg.ca_data.empty();
    tc.config.cert_file = cfg.cert_data.empty() ? cfg.cert_file : std::string();
    tc.config.cert_pem = configopaque::String(cfg.cert_data);
    tc.config.key_file = cfg.key_data.empty() ? cfg.key_file : std::string();
    tc.config.key_pem = configopaque::String(cfg.key_data);
    tc.insecure_skip_verify = cfg.insecure_skip_verify;
    tc.server_name = cfg.tls_server_name;
    if (Error err = tc.Validate()) return err;
    Result<std::shared_ptr<configtls::TLSContext>> ctx = tc.LoadTLSConfig();
    if (!ctx.ok()) return ctx.error();
    topts.tls = *ctx;
  }
  impl->transport = std::make_shared<confighttp::Transport>(std::move(topts));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Result<ObjectPtr> Client::Get(const Context& ctx, const Resource& r, std::string_view ns, std::string_view name,
                              Form form, const Transform& transform) {
  Result<std::string> body = impl_->GetBody(ctx, r.Path(ns) + "/" + PercentEscape(name),
                                            form == Form::kMetadata ? kMetadataAccept : "application/json",
                                            impl_->opts.limits.max_object_bytes);
  if (!body.ok()) return body.error();
  return DecodeObject(*body, transform, impl_->opts.limits);
}

Result<ListPage> Client::ListOnePage(const Context& ctx, const Resource& r, std::string_view ns,
                                     const ListOptions& opts, Form form, const Transform& transform) {
  // The page is unmapped when this returns, so what DecodeList gives back must not point into the
  // text.
  MappedPageBuffer body;
  if (Error err = impl_->ReadBody(ctx, r.Path(ns) + Query(opts, false),
                                  form == Form::kMetadata ? kMetadataListAccept : "application/json",
                                  impl_->opts.limits.max_page_bytes, body)) {
    return err;
  }
  return DecodeList(body.View(), transform, impl_->opts.limits);
}

// Follows continue tokens until a page comes without one and joins the items. An error on a later
// page drops what was already gathered, so a caller gets a full list or none. Without a limit the
// server normally answers in one page.
Result<ListResult> Client::List(const Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts,
                                Form form, const Transform& transform) {
  ListResult out;
  ListOptions page_opts = opts;
  for (;;) {
    Result<ListPage> page = ListOnePage(ctx, r, ns, page_opts, form, transform);
    if (!page.ok()) return page.error();
    out.items.insert(out.items.end(), std::make_move_iterator(page->items.begin()),
                     std::make_move_iterator(page->items.end()));
    out.resource_version = page->resource_version;
    if (page->continue_token.empty()) return out;
    page_opts.continue_token = page->continue_token;
    // Later pages are read at the version of the first.
    page_opts.resource_version.clear();
  }
}

namespace {

// Turns an open watch response into events. It owns the response and closes its body when
// destroyed, which ends the watch.
class StreamWatcher final : public Watcher {
 public:
  StreamWatcher(std::unique_ptr<nethttp::Response> resp, Transform transform, const Limits& limits)
      : resp_(std::move(resp)), transform_(std::move(transform)), limits_(limits), framer_(limits) {}
  ~StreamWatcher() override { (void)resp_->body->Close(); }

  Result<bool> Next(WatchEvent& ev) override {
    for (;;) {
      // Looks for a buffered event before reading, because one read can bring several events, or
      // only part of one.
      Result<std::optional<std::string>> frame = framer_.Next();
      if (!frame.ok()) return frame.error();
      if (*frame) {
        Result<WatchEvent> decoded = DecodeEvent(**frame, transform_, limits_);
        if (!decoded.ok()) return decoded.error();
        ev = std::move(*decoded);
        return true;
      }
      uint8_t buf[16384];
      Result<size_t> n = resp_->body->Read(buf);
      // The cause is wrapped beside kErrWatchCut, so callers can test for a broken stream as well
      // as for the underlying error. Framing and decoding errors are returned without that mark.
      if (!n.ok()) return Error::Wrapping("watch stream cut: " + n.error().Message(), {kErrWatchCut, n.error()});
      if (*n == 0) {
        // The stream's end is clean only between events, and then the result is false with ev
        // untouched. Bytes left of an unfinished event mean the connection broke.
        if (framer_.Pending()) return Error::Wrapping("watch stream cut inside an event", {kErrWatchCut});
        return false;
      }
      framer_.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n));
    }
  }

 private:
  std::unique_ptr<nethttp::Response> resp_;
  Transform transform_;
  Limits limits_;
  EventFramer framer_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> Client::Watch(const Context& ctx, const Resource& r, std::string_view ns,
                                               const ListOptions& opts, Form form, Transform transform) {
  // Uses the caller's context without the request timeout, since a watch is meant to last; ending
  // that context is what stops it. A refusal such as 410 is returned here, before there is a
  // watcher.
  Result<std::unique_ptr<nethttp::Response>> resp = impl_->Send(
      ctx, r.Path(ns) + Query(opts, true), form == Form::kMetadata ? kMetadataAccept : "application/json");
  if (!resp.ok()) return resp.error();
  return std::unique_ptr<Watcher>(new StreamWatcher(std::move(*resp), std::move(transform), impl_->opts.limits));
}

Result<std::vector<std::string>> Client::ServerGroupVersions(const Context& ctx) {
  std::vector<std::string> out;
  Result<std::string> core = impl_->GetBody(ctx, "/api", "application/json", impl_->opts.limits.max_object_bytes);
  if (!core.ok()) return core.error();
  // The transform serves as a visitor: it collects strings into out while the document is decoded
  // and returns null, as no object is wanted.
  Transform versions = [&](const ObjectView& v) -> ObjectPtr {
    v.ForEachItem({"versions"}, [&](const ObjectView& s) { out.emplace_back(s.String()); });
    return nullptr;
  };
  if (auto r = DecodeObject(*core, versions, impl_->opts.limits); !r.ok()) return r.error();
  // The core versions come from /api as bare names such as "v1"; the named groups come from /apis
  // as "apps/v1". If either request fails, the result is an error and not half a list.
  Result<std::string> groups = impl_->GetBody(ctx, "/apis", "application/json", impl_->opts.limits.max_object_bytes);
  if (!groups.ok()) return groups.error();
  Transform group_versions = [&](const ObjectView& v) -> ObjectPtr {
    v.ForEachItem({"groups"}, [&](const ObjectView& g) {
      g.ForEachItem({"versions"}, [&](const ObjectView& gv) { out.emplace_back(gv.String({"groupVersion"})); });
    });
    return nullptr;
  };
  if (auto r = DecodeObject(*groups, group_versions, impl_->opts.limits); !r.ok()) return r.error();
  return out;
}

Result<std::vector<APIResourceInfo>> Client::ServerResources(const Context& ctx, std::string_view group_version) {
  // A slash tells the two forms apart: "v1" becomes /api/v1, "apps/v1" becomes /apis/apps/v1.
  std::string path = group_version.find('/') == std::string_view::npos ? "/api/" + std::string(group_version)
                                                                       : "/apis/" + std::string(group_version);
  Result<std::string> body = impl_->GetBody(ctx, path, "application/json", impl_->opts.limits.max_object_bytes);
  if (!body.ok()) return body.error();
  std::vector<APIResourceInfo> out;
  Transform resources = [&](const ObjectView& v) -> ObjectPtr {
    v.ForEachItem({"resources"}, [&](const ObjectView& r) {
      APIResourceInfo info{.name = std::string(r.String({"name"})),
                           .kind = std::string(r.String({"kind"})),
                           .namespaced = r.Bool({"namespaced"}).value_or(false)};
      r.ForEachItem({"verbs"}, [&](const ObjectView& verb) { info.verbs.emplace_back(verb.String()); });
      out.push_back(std::move(info));
    });
    return nullptr;
  };
  if (auto r = DecodeObject(*body, resources, impl_->opts.limits); !r.ok()) return r.error();
  return out;
}

// The path is put right after the host as it stands, so it must start with "/" and already be
// escaped. The size limit is the one for single objects.
Result<std::string> Client::GetRaw(const Context& ctx, std::string_view path) {
  return impl_->GetBody(ctx, std::string(path), "application/json", impl_->opts.limits.max_object_bytes);
}

// Validates first, so that CreateRestConfig sees only a configuration that passed, then builds a
// client with the default options.
Result<std::shared_ptr<Client>> MakeClient(const APIConfig& cfg, const Environment& env) {
  if (Error err = cfg.Validate()) return err;
  Result<RestConfig> rc = CreateRestConfig(cfg, env);
  if (!rc.ok()) return rc.error();
  return Client::New(*rc);
}

}  // namespace quarnel::k8sclient
