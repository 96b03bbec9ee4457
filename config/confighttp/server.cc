/*
 * Turns the decoded settings of an HTTP server into a listener and a running chain of handlers.
 * Unmarshal folds the old flat keep-alive fields and the keepalive section into one form, chosen
 * by a feature gate, and ToServer later reads whichever form is there. ToServer builds the chain
 * from the inside out, so the step added last runs first: client info, tracing, fixed response
 * headers, CORS, authentication, the raw body limit, decoding, the middlewares and then the
 * caller's handler. A step ends a request by answering it without calling the next one. The steps
 * keep copies or shared pointers, not references to the settings.
 */
#include "config/confighttp/server.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "client/client.h"
#include "component/telemetry/propagation.h"
#include "internal/base/ascii.h"

namespace quarnel::confighttp {

namespace {

using nethttp::Handler;
using nethttp::HandlerPtr;
using Request = nethttp::ServerRequest;
using nethttp::ResponseWriter;

// Unmarshal has no logger, so it collects these two texts in warnings, and ToServer logs them.
constexpr std::string_view kIdleTimeoutWarning = "'idle_timeout' is deprecated; use 'keepalive::idle_timeout' instead";
constexpr std::string_view kKeepAlivesWarning =
    "'keep_alives_enabled' is deprecated; set 'keepalive::enabled' to false to disable keep-alives";
// Returned by Unmarshal when the section is given together with a flat field that earned one of
// the warnings above.
constexpr std::string_view kMixedKeepalive =
    "confighttp.ServerConfig: cannot use deprecated keepalive fields (idle_timeout, keep_alives_enabled) alongside "
    "the 'keepalive' section; migrate to the 'keepalive' section";

// "content-type" -> "Content-Type", as header maps key their names.
std::string CanonicalHeaderKey(std::string_view name) {
  // A letter is upper case at the start and after each '-', and lower case elsewhere:
  // "WWW-AUTHENTICATE" gives "Www-Authenticate". A name with a space or a non-ASCII byte comes
  // back untouched, even if earlier letters were already converted in out.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Wraps a handler in a step: fn(w, r, next).
HandlerPtr Step(HandlerPtr next, std::function<void(ResponseWriter&, Request&, Handler&)> fn) {
  // The returned handler owns next, so the whole inner chain lives as long as its outermost step.
  // fn decides whether next runs at all, and can act both before and after it.
  return nethttp::MakeHandler(
      [next = std::move(next), fn = std::move(fn)](ResponseWriter& w, Request& r) { fn(w, r, *next); });
}

// The request's header fields as a propagator's carrier.
class RequestHeaderCarrier final : public telemetry::TextMapCarrier {
 public:
  // Keeps a reference only, so the carrier must not outlive the request's headers; ToServer uses
  // it as a temporary for a single Extract call.
  explicit RequestHeaderCarrier(nethttp::HeaderFields& h) : h_(h) {}
  std::optional<std::string> Get(std::string_view key) const override {
    // Tells an absent header (nullopt) from one that is present but empty.
    if (!h_.Has(key)) return std::nullopt;
    return std::string(h_.Get(key));
  }
  std::vector<std::string> Values(std::string_view key) const override { return h_.Values(key); }
  void Set(std::string_view key, std::string_view value) override { h_.Set(key, value); }

 private:
  nethttp::HeaderFields& h_;
};

// Guarantees a callable handler, so the steps in ToServer can call err_handler without testing it.
ErrorHandler OrPlain(ErrorHandler h) {
  if (h) return h;
  return [](ResponseWriter& w, Request&, std::string_view msg, int status) { nethttp::PlainError(w, msg, status); };
}

// ---- CORS ----

class Cors {
 public:
  // Prepares the settings once, so that requests only compare strings. Origins and header names
  // are stored in lower case, and MatchOrigin and Preflight lower the request's values to match.
  // Only an entry that is exactly "*" admits everything; a '*' inside a longer origin stays in the
  // list as a pattern.
  explicit Cors(const CORSConfig& c) : max_age_(c.max_age) {
    for (const std::string& o : c.allowed_origins) {
      if (o == "*") {
        all_origins_ = true;
      } else {
        origins_.push_back(AsciiLower(o));
      }
    }
    // These defaults apply only when no header is listed; listing a single one replaces all three.
    if (c.allowed_headers.empty()) {
      headers_ = {"accept", "content-type", "x-requested-with"};
    }
    for (const std::string& h : c.allowed_headers) {
      if (h == "*") {
        all_headers_ = true;
      } else {
        headers_.push_back(AsciiLower(h));
      }
    }
    // Added whatever the settings say, so a preflight that names Origin among its headers is not
    // refused for it.
    headers_.push_back("origin");
    // Joined once into the finished header value: "x-a" and "x-b" become "X-A, X-B".
    for (size_t i = 0; i < c.exposed_headers.size(); ++i) {
      if (i > 0) exposed_ += ", ";
      exposed_ += CanonicalHeaderKey(c.exposed_headers[i]);
    }
  }

  void Serve(ResponseWriter& w, Request& r, Handler& next) const {
    std::string_view origin = r.header.Get("Origin");
    // A plain OPTIONS request without Access-Control-Request-Method is not a preflight and goes on
    // to the handler.
    bool preflight = r.method == "OPTIONS" && r.header.Has("Access-Control-Request-Method");
    if (preflight) {
      Preflight(w, r, origin);
      // The answer is 204 whether or not the preflight was granted; a refusal shows only in the
      // missing Access-Control-Allow headers. The next handler is not called, so a preflight never
      // reaches authentication or the middlewares.
      w.WriteHeader(204);
      return;
    }
    nethttp::HeaderFields& h = w.Headers();
    // Added even when the request has no Origin, since the same URL can answer differently for
    // another origin and a shared cache must keep the answers apart.
    h.Add("Vary", "Origin");
    if (!origin.empty()) {
      Match m = MatchOrigin(origin);
      // A request that fails this test is still served, only without the CORS headers. It is then
      // the browser that withholds the answer from the calling page.
      if (m != Match::kNone && MethodAllowed(r.method)) {
        AllowOrigin(h, origin, m);
        if (!exposed_.empty()) h.Set("Access-Control-Expose-Headers", exposed_);
      }
    }
    next.ServeHTTP(w, r);
  }

 private:
  enum class Match { kNone, kListed, kAny };

  Match MatchOrigin(std::string_view origin) const {
    std::string o = AsciiLower(origin);
    // The list is searched before all_origins_ is looked at, so an origin that is listed and also
    // covered by "*" counts as kListed and may use credentials.
    for (const std::string& allowed : origins_) {
      size_t star = allowed.find('*');
      if (star == std::string::npos) {
        if (allowed == o) return Match::kListed;
        continue;
      }
      // Only the first '*' is a wildcard; a second one ends up in the suffix and is compared
      // literally.
      std::string_view prefix = std::string_view(allowed).substr(0, star);
      std::string_view suffix = std::string_view(allowed).substr(star + 1);
      // The length test keeps prefix and suffix from sharing characters. With the pattern "ab*bc",
      // the text "abc" starts with "ab" and ends with "bc", but has 3 characters where 4 are
      // needed, so it does not match. The '*' may stand for nothing: "abbc" does match.
      if (o.size() >= prefix.size() + suffix.size() && o.starts_with(prefix) && o.ends_with(suffix)) {
        return Match::kListed;
      }
    }
    return all_origins_ ? Match::kAny : Match::kNone;
  }

  static bool MethodAllowed(std::string_view m) { return m == "GET" || m == "POST" || m == "HEAD" || m == "OPTIONS"; }

  // Credentials are allowed only for origins the settings name (exactly or
  // by a pattern); an origin admitted by "*" alone gets the wildcard answer,
  // which browsers never combine with credentials.
  static void AllowOrigin(nethttp::HeaderFields& h, std::string_view origin, Match m) {
    if (m == Match::kAny) {
      h.Set("Access-Control-Allow-Origin", "*");
      return;
    }
    // Echoes the origin as the client spelled it, not the lower-case copy used for matching.
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Credentials", "true");
  }

  // Writes the permission headers only once every check has passed, so each early return leaves a
  // plain refusal with no half-granted permission. The Vary headers come before the checks because
  // refusals depend on the same request headers.
  void Preflight(ResponseWriter& w, Request& r, std::string_view origin) const {
    nethttp::HeaderFields& h = w.Headers();
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (origin.empty()) return;
    Match m = MatchOrigin(origin);
    if (m == Match::kNone) return;
    std::string method(r.header.Get("Access-Control-Request-Method"));
    std::transform(method.begin(), method.end(), method.begin(), [](char c) { return std::toupper(c); });
    if (method != "GET" && method != "POST" && method != "HEAD") return;
    std::vector<std::string> requested;
    for (const std::string& line : r.header.Values("Access-Control-Request-Headers")) {
      size_t pos = 0;
      // Splits each header line at the commas; "X-A, ,x-b" gives "x-a" and "x-b". The <= lets a
      // trailing comma yield one last empty part, which is skipped like any blank one.
      while (pos <= line.size()) {
        size_t comma = line.find(',', pos);
        std::string part = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // For a blank part the search gives npos and everything is erased; the next line then gets
        // npos + 1, which is 0, and erases from the start of an empty string.
        part.erase(0, part.find_first_not_of(" \t"));
        part.erase(part.find_last_not_of(" \t") + 1);
        if (!part.empty()) requested.push_back(AsciiLower(part));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
    if (!all_headers_) {
      for (const std::string& want : requested) {
        // One header outside the list refuses the whole preflight, not just that header.
        if (std::find(headers_.begin(), headers_.end(), want) == headers_.end()) return;
      }
    }
    AllowOrigin(h, origin, m);
    // Names only the method asked for, and below only the headers asked for, rather than the full
    // lists.
    h.Set("Access-Control-Allow-Methods", method);
    if (!requested.empty()) {
      std::string joined;
      for (size_t i = 0; i < requested.size(); ++i) joined += (i > 0 ? ", " : "") + requested[i];
      h.Set("Access-Control-Allow-Headers", joined);
    }
    // Zero sends no header and leaves the caching time to the browser; a negative value sends "0",
    // which turns caching of the preflight off.
    if (max_age_ > 0) {
      h.Set("Access-Control-Max-Age", std::to_string(max_age_));
    } else if (max_age_ < 0) {
      h.Set("Access-Control-Max-Age", "0");
    }
  }

  bool all_origins_ = false;
  std::vector<std::string> origins_;
  bool all_headers_ = false;
  std::vector<std::string> headers_;
  std::string exposed_;
  int64_t max_age_;
};

// Drops any fraction of a millisecond: 1500 microseconds become 1 ms.
std::chrono::milliseconds Millis(cfgmap::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

cfgmap::FieldList<ServerConfig> ServerConfig::Fields() {
  using cfgmap::Field;
  // The ",squash" entry puts the keys of net_addr at the same level as the others, which is why
  // Validate reports its error at "endpoint" and not below a section.
  return {
      Field(",squash", &ServerConfig::net_addr, "NetAddr"),
      Field("auth", &ServerConfig::auth).Doc("Authentication of incoming requests by an authenticator extension."),
      Field("compression_algorithms", &ServerConfig::compression_algorithms)
          .Doc("Content encodings of request bodies the server accepts."),
      Field("cors", &ServerConfig::cors)
          .Doc("Cross-origin resource sharing: the origins and headers browsers may use."),
      Field("idle_timeout", &ServerConfig::idle_timeout)
          .Doc("Close a kept-alive connection idle for this long; 0 takes the read timeout."),
      Field("include_metadata", &ServerConfig::include_metadata)
          .Doc("Pass the request's headers on as client metadata (for batching by metadata keys)."),
      Field("keep_alives_enabled", &ServerConfig::keep_alives_enabled).Doc("Keep connections open between requests."),
      Field("keepalive", &ServerConfig::keepalive).Doc("Settings of kept-alive connections."),
      Field("max_request_body_size", &ServerConfig::max_request_body_size)
          .Doc("Largest request body accepted, in bytes, after decompression; 0 takes 20 MiB."),
      Field("middlewares", &ServerConfig::middlewares)
          .Doc("Middleware extensions every request goes through, in order."),
      Field("read_header_timeout", &ServerConfig::read_header_timeout)
          .Doc("Time a client gets to send the request's headers."),
      Field("read_timeout", &ServerConfig::read_timeout)
          .Doc("Time a client gets to send the whole request; 0 is no limit."),
      Field("response_headers", &ServerConfig::response_headers).Doc("Headers added to every response."),
      Field("tls", &ServerConfig::tls).Doc("TLS of the listener; absent, the server speaks plain HTTP."),
      Field("write_timeout", &ServerConfig::write_timeout)
          .Doc("Time the server gets to write the response; 0 is no limit.")};
}

// Fills the keep-alive form that the gate selects and clears the other, with 60 seconds of idle
// time either way. GetOrInsertDefault turns the stored default into a section that is present, so
// ToServer finds one even if the user writes none.
ServerConfig NewDefaultServerConfig() {
  ServerConfig c;
  c.net_addr.transport = "tcp";
  c.read_header_timeout = std::chrono::seconds(60);
  c.write_timeout = std::chrono::seconds(30);
  if (PrioritizeNewKeepaliveGate().IsEnabled()) {
    c.keepalive = configoptional::Optional<KeepaliveServerConfig>::Default({.idle_timeout = std::chrono::seconds(60)});
    c.keepalive.GetOrInsertDefault();
    c.idle_timeout = {};
    c.keep_alives_enabled = false;
  } else {
    c.idle_timeout = std::chrono::seconds(60);
    c.keep_alives_enabled = true;
  }
  return c;
}

// Decodes into a copy and assigns it to *this only at the end, so a failed decode leaves the
// settings as they were. The copy starts from the current values, so keys that conf lacks keep
// their defaults.
Error ServerConfig::Unmarshal(cfgmap::Conf& conf) {
  bool gate_on = PrioritizeNewKeepaliveGate().IsEnabled();
  ServerConfig decoded = *this;
  if (!gate_on) {
    // With the gate off the flat fields are what counts, so a section already present before
    // decoding is carried over to them first; keys in conf can then override the values.
    if (const KeepaliveServerConfig* ka = decoded.keepalive.Get()) {
      decoded.idle_timeout = ka->idle_timeout;
      decoded.keep_alives_enabled = true;
    }
  }
  cfgmap::Conf fields = conf;
  // Without this, decoding a ServerConfig would call this same method again and never end.
  fields.SetSkipTopLevelUnmarshaler(true);
  if (Error err = fields.Unmarshal(&decoded, {.ignore_unused = true})) return err;

  bool idle_given = conf.IsSet("idle_timeout");
  // A keepalive key with a null value counts as not given.
  bool keepalive_given = conf.IsSet("keepalive") && !conf.Get("keepalive").IsNull();
  std::vector<std::string> found;
  // Only a value that departs from zero is reported, so "idle_timeout: 0" next to a keepalive
  // section is accepted, while "idle_timeout: 30s" next to one is an error.
  if (idle_given && decoded.idle_timeout.count() != 0) found.emplace_back(kIdleTimeoutWarning);
  if (conf.IsSet("keep_alives_enabled") && !decoded.keep_alives_enabled) found.emplace_back(kKeepAlivesWarning);
  if (keepalive_given && !found.empty()) return Error::New(std::string(kMixedKeepalive));

  if (gate_on) {
    // Moves the flat value into the section, creating the section if needed: "idle_timeout: 30s"
    // ends as 30 seconds in keepalive and zero in the flat field. A given zero goes into a section
    // that exists but does not create one.
    if (idle_given && decoded.idle_timeout.count() != 0) decoded.keepalive.GetOrInsertDefault();
    if (KeepaliveServerConfig* ka = decoded.keepalive.Get(); ka != nullptr && idle_given) {
      ka->idle_timeout = decoded.idle_timeout;
      decoded.idle_timeout = {};
    }
    decoded.keep_alives_enabled = false;
  } else {
    if (keepalive_given) {
      const KeepaliveServerConfig* ka = decoded.keepalive.Get();
      // Checks the key itself, so a section without idle_timeout keeps the flat value, 60 seconds
      // by default, instead of replacing it. A section that decodes to nothing turns keep-alives
      // off on the next line.
      if (ka != nullptr && conf.IsSet("keepalive::idle_timeout")) decoded.idle_timeout = ka->idle_timeout;
      decoded.keep_alives_enabled = ka != nullptr;
    }
    // Emptied so that ToServer, which prefers the section, falls through to the flat fields just
    // set.
    decoded.keepalive = configoptional::Optional<KeepaliveServerConfig>();
  }
  decoded.warnings = std::move(found);
  *this = std::move(decoded);
  return {};
}

Error ServerConfig::Marshal(cfgmap::Conf& conf) const {
  if (Error err = conf.Marshal(*this)) return err;
  if (!PrioritizeNewKeepaliveGate().IsEnabled()) return {};
  // Decoding sets keep_alives_enabled to false whatever it reads, and moves
  // a zero idle_timeout into the section.
  conf.Delete("keep_alives_enabled");
  // A nonzero flat value is still written out. With the gate off the method has already returned,
  // and both flat keys stay.
  if (idle_timeout.count() == 0) conf.Delete("idle_timeout");
  return {};
}

Error ServerConfig::Validate() const {
  // Only TCP transports with an endpoint are checked; an empty endpoint passes here.
  if (!confignet::IsTCPTransport(net_addr.transport) || net_addr.endpoint.empty()) return {};
  if (Error err = confignet::ValidateListenEndpoint(net_addr.endpoint)) return cfgmap::AtField("endpoint", err);
  return {};
}

Error ServerConfig::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  const AuthConfig* a = auth.Get();
  if (a == nullptr) return {};
  return extension::CheckReference(refs, "auth::authenticator", a->authenticator_config.authenticator,
                                   extension::Offer::ServerAuthenticator);
}

Result<httpserver::Listener> ServerConfig::ToListener(const Context& ctx, const Logger& logger) const {
  Result<confignet::Socket> sock = net_addr.Listen(ctx);
  if (!sock.ok()) return sock.error();
  // The listener gets a descriptor of its own, which stays open when the one held by sock is
  // closed.
  int fd = ::dup(sock->fd());
  if (fd < 0) return Error::New(std::string("listen: ") + std::strerror(errno));
  httpserver::Listener l(fd);
  if (const configtls::ServerConfig* t = tls.Get()) {
    Result<std::shared_ptr<configtls::TLSContext>> loaded = t->LoadTLSConfig({.logger = logger});
    if (!loaded.ok()) return loaded.error();
    std::shared_ptr<configtls::TLSContext> tls_ctx = *loaded;
    httpserver::SetServerALPN(tls_ctx->Ctx());
    // tls_ctx is passed along with the raw context so that the listener can share ownership of it;
    // the local pointer ends with this function.
    l.SetTLS(tls_ctx->Ctx(), tls_ctx);
  }
  return l;
}

Result<std::unique_ptr<httpserver::Server>> ServerConfig::ToServer(const Context& ctx,
                                                                   const component::Extensions* extensions,
                                                                   const component::TelemetrySettings& settings,
                                                                   nethttp::HandlerPtr handler, ToServerOptions opts) {
  for (const std::string& w : warnings) settings.logger.Warn(w);
  // This and the next line write the resolved defaults back into the settings, so ToServer changes
  // the object it is called on. An absent algorithm list takes the defaults, while a list that is
  // given but empty stays empty.
  if (max_request_body_size <= 0) max_request_body_size = kDefaultMaxRequestBodySize;
  if (!compression_algorithms) compression_algorithms = DefaultCompressionAlgorithms();

  // Middlewares: the last listed wraps first, so the first listed sees a request first.
  if (!middlewares.empty() && extensions == nullptr) {
    return Error::New("middlewares were configured but this component or its host does not support extensions");
  }
  // Being wrapped before the steps below, the middlewares sit inside them and see requests that
  // are already authenticated and decoded.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    Result<extensionmiddleware::WrapHTTPHandlerFunc> wrap = it->GetHTTPServerHandler(ctx, *extensions);
    if (!wrap.ok()) return wrap.error();
    Result<std::shared_ptr<nethttp::Handler>> wrapped = (*wrap)(ctx, handler);
    if (!wrapped.ok()) return wrapped.error();
    handler = *wrapped;
  }

  ErrorHandler err_handler = OrPlain(opts.err_handler);

  // Content decoding; the decoded body is limited inside the decoder.
  auto decompressor = std::make_shared<Decompressor>(max_request_body_size, *compression_algorithms,
                                                     DecompressorOptions{.decoders = opts.decoders});
  handler = Step(handler, [decompressor, err_handler](ResponseWriter& w, Request& r, Handler& next) {
    if (decompressor->Empty()) return next.ServeHTTP(w, r);
    std::string encoding(r.header.Get("Content-Encoding"));
    Result<bool> replaced = decompressor->DecodeBody(encoding, r.body);
    // A failure to set up decoding is answered with 400 here, and the handler never runs.
    if (!replaced.ok()) return err_handler(w, r, replaced.error().Message(), 400);
    if (*replaced) {
      // These headers describe the encoded bytes. Left in place, they would make a later reader
      // decode twice or trust a wrong length; -1 marks the length as unknown.
      r.header.Del("Content-Encoding");
      r.header.Del("Content-Length");
      r.content_length = -1;
    }
    next.ServeHTTP(w, r);
  });

  // The raw body limit.
  int64_t limit = max_request_body_size;
  // Wrapped around the decoding step, so the decoder already reads through this limit. The same
  // number therefore bounds the bytes on the wire and, in the decoder, the decoded bytes: with 20
  // MiB, a 1 MiB body that unpacks to 30 MiB passes here and is stopped there.
  handler = Step(handler, [limit](ResponseWriter& w, Request& r, Handler& next) {
    r.body = LimitBody(std::move(r.body), limit);
    next.ServeHTTP(w, r);
  });

  if (const AuthConfig* a = auth.Get()) {
    if (extensions == nullptr) {
      return Error::New("authentication was configured but this component or its host does not support extensions");
    }
    Result<std::shared_ptr<extensionauth::Server>> authenticator = a->authenticator_config.GetServerAuthenticator(
        ctx, *extensions);
    if (!authenticator.ok()) return authenticator.error();
    std::vector<std::string> params = a->request_params;
    // Copies the configured query parameters into the request's headers, so the authenticator
    // finds them where it would find a header. They stay there for the handlers further in.
    handler = Step(handler,
                   [authn = *authenticator, params, err_handler](ResponseWriter& w, Request& r, Handler& next) {
                     for (const std::string& name : params) {
                       std::vector<std::string> values = r.QueryValues(name);
                       if (values.empty()) continue;
                       // A header the request carries wins over a query parameter.
                       if (r.header.Has(name)) continue;
                       for (const std::string& v : values) r.header.Add(name, v);
                     }
                     std::map<std::string, std::vector<std::string>> headers;
                     for (const auto& [k, v] : r.header.Fields()) {
                       // A header spelled exactly like a configured parameter keeps that spelling;
                       // others are made canonical. With the parameter "token", "token" stays as
                       // it is and "authorization" becomes "Authorization". Repeated headers
                       // collect their values under one key.
                       bool exact = std::find(params.begin(), params.end(), k) != params.end();
                       headers[exact ? k : CanonicalHeaderKey(k)].push_back(v);
                     }
                     Result<Context> authed = authn->Authenticate(r.ctx, headers);
                     if (!authed.ok()) return err_handler(w, r, authed.error().Message(), 401);
                     // The authenticator's context replaces the request's, which is how the inner
                     // handlers learn who is calling.
                     r.ctx = *authed;
                     next.ServeHTTP(w, r);
                   });
  }

  if (const CORSConfig* c = cors.Get()) {
    if (!c->allowed_origins.empty()) {
      auto layer = std::make_shared<Cors>(*c);
      // Placed outside authentication because browsers send preflights without credentials; the
      // other way round they would be answered with 401.
      handler = Step(handler, [layer](ResponseWriter& w, Request& r, Handler& next) { layer->Serve(w, r, next); });
    } else if (!c->allowed_headers.empty()) {
      settings.logger.Warn(
          "The CORS configuration specifies allowed headers but no allowed origins, and is therefore ignored.");
    }
  }

  if (response_headers.size() > 0) {
    std::vector<std::pair<std::string, std::string>> fixed;
    for (const configopaque::Pair& p : response_headers.Elements()) {
      fixed.emplace_back(p.name, static_cast<std::string>(p.value));
    }
    handler = Step(handler, [fixed](ResponseWriter& w, Request& r, Handler& next) {
      // Set before the inner steps run, since headers are fixed once the status is written.
      // Preflight answers carry them too, and an inner step that sets the same name replaces the
      // value.
      for (const auto& [k, v] : fixed) w.Headers().Set(k, v);
      next.ServeHTTP(w, r);
    });
  }

  // Request instrumentation: one span per request, the child of the trace
  // context the request carries (read by the process-wide propagator).
  std::shared_ptr<telemetry::Tracer> tracer;
  if (settings.tracer_provider) tracer = settings.tracer_provider->GetTracer("confighttp");
  if (tracer) {
    std::shared_ptr<const telemetry::TextMapPropagator> propagator = telemetry::GetTextMapPropagator();
    // Outside CORS and authentication, so requests that are refused there get a span as well.
    handler = Step(handler, [tracer, propagator](ResponseWriter& w, Request& r, Handler& next) {
      r.ctx = propagator->Extract(r.ctx, RequestHeaderCarrier(r.header));
      telemetry::Span span = tracer->Start(r.ctx, SpanName(r.method, ""));
      r.ctx = telemetry::ContextWithSpan(r.ctx, span);
      next.ServeHTTP(w, r);
      // Read after the handler has run. Only server errors mark the span: a 404 leaves it
      // unmarked, a 503 does not.
      if (w.Status() >= 500) span.SetError("HTTP status " + std::to_string(w.Status()));
      span.End();
    });
  }

  // Copied to a local so that the lambda does not capture this and depend on the settings object
  // staying alive.
  bool include_metadata = this->include_metadata;
  // Added last and so run first: the client info is in the context before authentication, and the
  // metadata holds the headers as received, without the query parameters that authentication adds.
  handler = Step(handler, [include_metadata](ResponseWriter& w, Request& r, Handler& next) {
    client::Info info = client::FromContext(r.ctx);
    // An address that does not parse leaves info.addr as the context had it.
    if (std::optional<std::string> ip = ParseIP(r.remote_addr)) info.addr = client::Addr{"ip", *ip};
    if (include_metadata) {
      std::map<std::string, std::vector<std::string>> md;
      for (const auto& [k, v] : r.header.Fields()) md[k].push_back(v);
      // Takes the host from r.host only if no Host header is present, so the key never gets both.
      if (!r.header.Has("Host") && !r.host.empty()) md["Host"].push_back(r.host);
      info.metadata = client::NewMetadata(std::move(md));
    }
    r.ctx = client::NewContext(r.ctx, std::move(info));
    next.ServeHTTP(w, r);
  });

  httpserver::Options core = opts.core;
  // This and the assignments below overwrite what opts.core brought for the handler, the timeouts,
  // keep-alives and the error log; its other options are kept.
  core.handler = handler;
  core.read_timeout = Millis(read_timeout);
  core.read_header_timeout = Millis(read_header_timeout);
  core.write_timeout = Millis(write_timeout);
  // A keepalive section wins over the flat fields, and its mere presence turns keep-alives on.
  if (const KeepaliveServerConfig* ka = keepalive.Get()) {
    core.idle_timeout = Millis(ka->idle_timeout);
    core.keep_alives = true;
  } else {
    core.idle_timeout = Millis(idle_timeout);
    core.keep_alives = keep_alives_enabled;
  }
  Logger logger = settings.logger;
  core.error_log = [logger](std::string_view line) { logger.Error(line); };
  return httpserver::Server::New(std::move(core));
}

std::optional<std::string> ParseIP(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(remote_addr.substr(1, close - 1));
  } else if (std::count(remote_addr.begin(), remote_addr.end(), ':') == 1) {
    host = std::string(remote_addr.substr(0, remote_addr.find(':')));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // Printing the parsed bytes gives equal addresses equal text: the IPv6 branch below turns
    // "0:0:0:0:0:0:0:1" into "::1".
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

std::string SpanName(std::string_view method, std::string_view route) {
  static const std::set<std::string, std::less<>> kKnown = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                            "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  // Unknown methods share the name "HTTP", so clients cannot create endless span names. "get" with
  // the route "/v1" gives "GET /v1"; ToServer passes no route and gets just "GET".
  std::string name = kKnown.contains(upper) ? upper : "HTTP";
  if (!route.empty()) name += " " + std::string(route);
  return name;
}

}  // namespace quarnel::confighttp
