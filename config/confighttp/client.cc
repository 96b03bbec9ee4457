/*
 * Decodes the settings of an HTTP client and builds from them a chain of round trippers around one
 * shared transport. Unmarshal reconciles the deprecated flat keep-alive keys with the keepalive
 * section, and a feature gate decides which of the two holds the result. ToClient then wraps the
 * transport from the inside out, so a request passes instrumentation, compression, headers,
 * authentication and the middlewares before it reaches the transport; stages that are not
 * configured are left out. Client only puts its timeout on the request's context and hands the
 * request to the outermost stage.
 */
#include "config/confighttp/client.h"

#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "cfgmap/codec.h"
#include "component/telemetry/propagation.h"
#include "extension/extensionauth/auth.h"
#include "extension/extensionmiddleware/middleware.h"
#include "internal/nethttp/curl_global.h"

namespace quarnel::confighttp {

namespace {

using cfgmap::Field;
using nethttp::Response;
using nethttp::RoundTripper;

// The platform transport's connection-reuse defaults.
constexpr auto kDefaultIdleConnTimeout = std::chrono::seconds(90);
constexpr int kDefaultMaxIdleConns = 100;

constexpr const char* kIdleConnTimeoutWarning =
    "'idle_conn_timeout' is deprecated; use 'keepalive::idle_conn_timeout' instead";
constexpr const char* kMaxIdleConnsWarning = "'max_idle_conns' is deprecated; use 'keepalive::max_idle_conns' instead";
constexpr const char* kMaxIdleConnsPerHostWarning =
    "'max_idle_conns_per_host' is deprecated; use 'keepalive::max_idle_conns_per_host' instead";
constexpr const char* kDisableKeepAlivesWarning =
    "'disable_keep_alives' is deprecated; set 'keepalive::enabled' to false to disable keep-alives";

// One static object, so both decoding paths return the same sentinel error.
const Error& ErrMixedKeepalive() {
  static const Error err = Error::Sentinel(
      "confighttp.ClientConfig: cannot use deprecated keepalive fields (idle_conn_timeout, max_idle_conns, "
      "max_idle_conns_per_host, disable_keep_alives) alongside the 'keepalive' section; migrate to the 'keepalive' "
      "section");
  return err;
}

// A bare "keepalive:" with no value is null and does not count as supplied, so deprecated keys are
// still accepted beside it.
bool KeepaliveSupplied(const cfgmap::Conf& conf) { return conf.IsSet("keepalive") && !conf.Get("keepalive").IsNull(); }

// The warnings of the deprecated keys that are present with a non-zero value,
// in the documented order.
std::vector<std::string> DeprecatedKeyWarnings(const cfgmap::Conf& conf, const ClientConfig& c) {
  std::vector<std::string> w;
  // Both tests are needed. IsSet keeps a default such as 90 s from being reported as if the user
  // had written it, and the zero test lets a key written with its zero value pass without a
  // warning. The config must therefore be decoded before this runs.
  if (conf.IsSet("idle_conn_timeout") && c.idle_conn_timeout != cfgmap::Duration::zero()) {
    w.emplace_back(kIdleConnTimeoutWarning);
  }
  if (conf.IsSet("max_idle_conns") && c.max_idle_conns != 0) w.emplace_back(kMaxIdleConnsWarning);
  if (conf.IsSet("max_idle_conns_per_host") && c.max_idle_conns_per_host != 0) {
    w.emplace_back(kMaxIdleConnsPerHostWarning);
  }
  if (conf.IsSet("disable_keep_alives") && c.disable_keep_alives) w.emplace_back(kDisableKeepAlivesWarning);
  return w;
}

// Decoding with the gate on: the section ends up holding the settings. From the defaults (90 s,
// 100), "max_idle_conns: 50" gives a section of 90 s and 50, a flat field of 0 and one warning. If
// an error is returned, c may already have been changed.
Error UnmarshalPrioritizeKeepalive(cfgmap::Conf& conf, ClientConfig& c) {
  if (Error err = conf.Unmarshal(&c, {.ignore_unused = true})) return err;
  bool supplied = KeepaliveSupplied(conf);
  std::vector<std::string> warnings;
  // Makes an empty section on first use, for a config that has none at that point; a deprecated
  // key then still has somewhere to go.
  auto section = [&c]() -> KeepaliveClientConfig& {
    if (!c.keepalive.HasValue()) c.keepalive = configoptional::Optional<KeepaliveClientConfig>::Some({});
    return *c.keepalive.Get();
  };
  if (conf.IsSet("idle_conn_timeout") && c.idle_conn_timeout != cfgmap::Duration::zero()) {
    section().idle_conn_timeout = c.idle_conn_timeout;
    warnings.emplace_back(kIdleConnTimeoutWarning);
  }
  if (conf.IsSet("max_idle_conns") && c.max_idle_conns != 0) {
    section().max_idle_conns = c.max_idle_conns;
    warnings.emplace_back(kMaxIdleConnsWarning);
  }
  if (conf.IsSet("max_idle_conns_per_host") && c.max_idle_conns_per_host != 0) {
    section().max_idle_conns_per_host = c.max_idle_conns_per_host;
    warnings.emplace_back(kMaxIdleConnsPerHostWarning);
  }
  // Handled last on purpose: it drops the whole section, including what the deprecated keys above
  // have just put there, so switching keep-alives off wins over tuning them.
  if (conf.IsSet("disable_keep_alives") && c.disable_keep_alives) {
    c.keepalive = configoptional::Optional<KeepaliveClientConfig>::None();
    warnings.emplace_back(kDisableKeepAlivesWarning);
  }
  // A warning stands for a deprecated key with a non-zero value, so only such keys clash with a
  // supplied section.
  if (supplied && !warnings.empty()) return ErrMixedKeepalive();
  c.deprecation_warnings = std::move(warnings);
  // Moves each flat key that is present, zeros included, and clears the flat field so that the
  // value lives in one place. "idle_conn_timeout: 0" gave no warning above, yet here it replaces
  // the default 90 s with 0. Keys that are absent leave the section alone.
  if (KeepaliveClientConfig* ka = c.keepalive.Get()) {
    if (conf.IsSet("idle_conn_timeout")) {
      ka->idle_conn_timeout = c.idle_conn_timeout;
      c.idle_conn_timeout = {};
    }
    if (conf.IsSet("max_idle_conns")) {
      ka->max_idle_conns = c.max_idle_conns;
      c.max_idle_conns = 0;
    }
    if (conf.IsSet("max_idle_conns_per_host")) {
      ka->max_idle_conns_per_host = c.max_idle_conns_per_host;
      c.max_idle_conns_per_host = 0;
    }
  }
  // Derived from the section, whatever was decoded into it, so the switch and the section cannot
  // disagree.
  c.disable_keep_alives = !c.keepalive.HasValue();
  return {};
}

// Decoding with the gate off: the flat fields end up holding the settings and the section is
// emptied, which makes ToClient read the flat ones.
Error UnmarshalPrioritizeDeprecatedFields(cfgmap::Conf& conf, ClientConfig& c) {
  // Values already in a section serve as defaults for the flat fields. This has to come before the
  // decoding, which would otherwise be overwritten by them.
  if (const KeepaliveClientConfig* ka = c.keepalive.Get()) {
    c.idle_conn_timeout = ka->idle_conn_timeout;
    c.max_idle_conns = ka->max_idle_conns;
    c.max_idle_conns_per_host = ka->max_idle_conns_per_host;
    c.disable_keep_alives = false;
  }
  if (Error err = conf.Unmarshal(&c, {.ignore_unused = true})) return err;
  bool supplied = KeepaliveSupplied(conf);
  std::vector<std::string> warnings = DeprecatedKeyWarnings(conf, c);
  if (supplied && !warnings.empty()) return ErrMixedKeepalive();
  c.deprecation_warnings = std::move(warnings);
  // Only keys written in the section are copied. With "keepalive::max_idle_conns: 20" alone, the
  // flat limit becomes 20 and the idle timeout keeps the value it had. A section that is switched
  // off has no value, so nothing is copied and keep-alives are disabled.
  if (supplied) {
    if (const KeepaliveClientConfig* ka = c.keepalive.Get()) {
      if (conf.IsSet("keepalive::idle_conn_timeout")) c.idle_conn_timeout = ka->idle_conn_timeout;
      if (conf.IsSet("keepalive::max_idle_conns")) c.max_idle_conns = ka->max_idle_conns;
      if (conf.IsSet("keepalive::max_idle_conns_per_host")) c.max_idle_conns_per_host = ka->max_idle_conns_per_host;
    }
    c.disable_keep_alives = !c.keepalive.HasValue();
  }
  // Cleared only after its values were copied out, since ToClient prefers a section whenever there
  // is one.
  c.keepalive = configoptional::Optional<KeepaliveClientConfig>::None();
  return {};
}

// Parses an absolute URL; the error names the URL with its password masked.
Error ParseAbsoluteURL(const std::string& url) {
  // Before any other libcurl call; its error says why libcurl cannot be had.
  if (Error err = nethttp::CurlGlobalInit()) return Errorf("parse {}: {}", Quote(RedactURL(url)), err);
  CURLU* u = curl_url();
  // The flag accepts schemes this libcurl was not built for, but nothing asks it to guess a
  // missing one, so "localhost:3128" is refused. Only the return code is of interest, which is why
  // the handle can be freed before it is looked at.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return Errorf("parse {}: {}", Quote(RedactURL(url)), curl_url_strerror(rc));
}

// A client span and the request duration for every request.
class InstrumentedRoundTripper final : public RoundTripper {
 public:
  // Both providers are dereferenced here, so neither may be null; ToClient checks that before it
  // adds this stage.
  InstrumentedRoundTripper(std::shared_ptr<RoundTripper> next, const component::TelemetrySettings& set)
      : next_(std::move(next)),
        tracer_(set.tracer_provider->GetTracer("quarnel/confighttp")),
        duration_(set.meter_provider->GetMeter("quarnel/confighttp")
                      ->Float64Histogram("http.client.request.duration",
                                         {.description = "Duration of HTTP client requests.", .unit = "s"})) {}

  // Starts a span, injects its context into the outgoing header, runs the inner stages and records
  // how long they took. It changes the caller's request header, and the result of the inner stages
  // is returned unchanged.
  Result<std::unique_ptr<Response>> RoundTrip(nethttp::Request& req) override {
    telemetry::Span span = tracer_->Start(req.ctx, "HTTP " + req.method);
    // The trace context goes out with the request: the client span's when it
    // records, else the one the caller's context carries.
    RequestHeaderCarrier carrier(req.header);
    // Has to happen before the inner round trip, or the server would never see the trace context.
    propagator_->Inject(telemetry::ContextWithSpan(req.ctx, span), carrier);
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Response>> r = next_->RoundTrip(req);
    // Recorded before the result is examined, so failed requests count in the histogram too.
    duration_->Record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) {
      span.RecordError(r.error());
      span.SetError(r.error().Message());
    } else {
      span.SetAttributes({{"http.request.method", req.method},
                          {"http.response.status_code", static_cast<int64_t>((*r)->status_code)}});
      // An answer of 400 or above marks the span as failed although the round trip itself
      // succeeded: 404 does, 304 does not. The caller still gets the response.
      if ((*r)->status_code >= 400) span.SetError("");
    }
    span.End();
    return r;
  }

 private:
  // The outgoing header as a propagator's carrier.
  class RequestHeaderCarrier final : public telemetry::TextMapCarrier {
   public:
    // Keeps a reference, so the carrier must not outlive the request whose header it wraps.
    explicit RequestHeaderCarrier(nethttp::Header& h) : h_(h) {}
    std::optional<std::string> Get(std::string_view key) const override {
      // Tells a missing header from one that is present with an empty value.
      if (!h_.Has(key)) return std::nullopt;
      return h_.Get(key);
    }
    void Set(std::string_view key, std::string_view value) override { h_.Set(key, std::string(value)); }

   private:
    nethttp::Header& h_;
  };

  std::shared_ptr<RoundTripper> next_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::shared_ptr<telemetry::Histogram<double>> duration_;
  // Fetched once when the stage is built; a propagator installed globally later does not reach
  // clients that already exist.
  std::shared_ptr<const telemetry::TextMapPropagator> propagator_ = telemetry::GetTextMapPropagator();
};

}  // namespace

// The static local registers the gate on the first call only, and later calls return the same
// reference. Defaults, decoding, encoding and this accessor's other callers thus all ask one gate.
const featuregate::Gate& PrioritizeNewKeepaliveGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.confighttp.PrioritizeNewKeepalive", featuregate::Stage::Beta,
      {.description = "When enabled, the Keepalive configuration is prioritized over the deprecated configuration "
                      "fields.",
       .reference_url = "https://github.com/quarnel/quarnel-agent/issues/keepalive-section",
       .from_version = "v0.162.0"});
  return gate;
}

cfgmap::FieldList<KeepaliveClientConfig> KeepaliveClientConfig::Fields() {
  return {Field("idle_conn_timeout", &KeepaliveClientConfig::idle_conn_timeout)
              .Doc("Close an idle kept-alive connection after this long; 0 keeps it."),
          Field("max_idle_conns", &KeepaliveClientConfig::max_idle_conns)
              .Doc("Most idle connections kept over all hosts; 0 is no limit."),
          Field("max_idle_conns_per_host", &KeepaliveClientConfig::max_idle_conns_per_host)
              .Doc("Most idle connections kept per host.")};
}

// The deprecated flat keys stay listed beside keepalive, so that older configurations still
// decode; Unmarshal settles which of them counts.
cfgmap::FieldList<ClientConfig> ClientConfig::Fields() {
  return {
      Field("auth", &ClientConfig::auth).Doc("Authenticator extension that adds credentials to every request."),
      Field("compression", &ClientConfig::compression)
          .Doc("Compression of the request bodies the client sends, announced in Content-Encoding; empty or none "
               "sends them as they are. A component that only reads (a scraper's GET requests) sends no body to "
               "compress: leave it empty there.")
          .OneOf({"", "none", "gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4"}),
      Field("compression_params", &ClientConfig::compression_params).Doc("Settings of the chosen compression."),
      Field("cookies", &ClientConfig::cookies).Doc("Keep cookies the server sets and send them back."),
      Field("disable_keep_alives", &ClientConfig::disable_keep_alives).Doc("Open a new connection for every request."),
      Field("endpoint", &ClientConfig::endpoint).Doc("URL of the server to send to."),
      Field("force_attempt_http2", &ClientConfig::force_attempt_http2)
          .Doc("Try HTTP/2 even with a custom dialer or TLS settings."),
      Field("headers", &ClientConfig::headers)
          .Doc("Headers added to every request; values are kept secret when printed."),
      Field("http2_ping_timeout", &ClientConfig::http2_ping_timeout)
          .Doc("Close an HTTP/2 connection whose ping is not answered within this time."),
      Field("http2_read_idle_timeout", &ClientConfig::http2_read_idle_timeout)
          .Doc("Ping an HTTP/2 connection that received nothing for this long; 0 never pings."),
      Field("idle_conn_timeout", &ClientConfig::idle_conn_timeout)
          .Doc("Close an idle connection after this long; 0 keeps it."),
      Field("keepalive", &ClientConfig::keepalive).Doc("Settings of kept-alive connections."),
      Field("max_conns_per_host", &ClientConfig::max_conns_per_host)
          .Doc("Most connections per host, busy or idle; 0 is no limit."),
      Field("max_idle_conns", &ClientConfig::max_idle_conns)
          .Doc("Most idle connections kept over all hosts; 0 is no limit."),
      Field("max_idle_conns_per_host", &ClientConfig::max_idle_conns_per_host)
          .Doc("Most idle connections kept per host."),
      Field("middlewares", &ClientConfig::middlewares)
          .Doc("Middleware extensions every request goes through, in order."),
      Field("proxy_url", &ClientConfig::proxy_url)
          .Doc("URL of the HTTP proxy to send through; empty uses the proxy environment variables."),
      Field("read_buffer_size", &ClientConfig::read_buffer_size)
          .Doc("Size of each connection's read buffer, in bytes."),
      Field("timeout", &ClientConfig::timeout)
          .Doc("Time a request may take in all, from sending to the end of the answer; 0 is no limit."),
      Field("tls", &ClientConfig::tls).Doc("TLS settings of the connection to the server."),
      Field("write_buffer_size", &ClientConfig::write_buffer_size)
          .Doc("Size of each connection's write buffer, in bytes.")};
}

// Puts the defaults where the decoding path of the current gate expects them: in the section when
// it is on, in the flat fields when it is off. Without a section, the gate-on path would read a
// config that sets nothing as keep-alives switched off.
ClientConfig NewDefaultClientConfig() {
  ClientConfig c;
  c.force_attempt_http2 = true;
  if (PrioritizeNewKeepaliveGate().IsEnabled()) {
    c.keepalive = configoptional::Optional<KeepaliveClientConfig>::Some(
        {.idle_conn_timeout = kDefaultIdleConnTimeout, .max_idle_conns = kDefaultMaxIdleConns});
  } else {
    c.idle_conn_timeout = kDefaultIdleConnTimeout;
    c.max_idle_conns = kDefaultMaxIdleConns;
  }
  return c;
}

Error ClientConfig::Unmarshal(cfgmap::Conf& conf) {
  if (PrioritizeNewKeepaliveGate().IsEnabled()) return UnmarshalPrioritizeKeepalive(conf, *this);
  return UnmarshalPrioritizeDeprecatedFields(conf, *this);
}

Error ClientConfig::Marshal(cfgmap::Conf& conf) const {
  if (Error err = conf.Marshal(*this)) return err;
  // The other decoding path never copies flat keys into the section, so with the gate off their
  // zeros can stay.
  if (!PrioritizeNewKeepaliveGate().IsEnabled()) return {};
  // Decoding moves these into the section, zero included, so a zero left
  // here would overwrite the section's value when read back.
  if (idle_conn_timeout == cfgmap::Duration::zero()) conf.Delete("idle_conn_timeout");
  if (max_idle_conns == 0) conf.Delete("max_idle_conns");
  if (max_idle_conns_per_host == 0) conf.Delete("max_idle_conns_per_host");
  // A section switched off says that keep-alives are off; the deprecated
  // switch beside it would be refused.
  if (conf.IsSet("keepalive::enabled")) conf.Delete("disable_keep_alives");
  return {};
}

// The parameters are judged only when a compression is chosen; without one they are not looked at.
Error ClientConfig::Validate() const {
  if (compression.IsCompressed()) return compression.ValidateParams(compression_params);
  return {};
}

// Checks the authenticator's name against the configuration, before any extension has to exist.
// Without an auth section there is nothing to refer to.
Error ClientConfig::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  const configauth::Config* a = auth.Get();
  if (a == nullptr) return {};
  return extension::CheckReference(refs, "auth::authenticator", a->authenticator,
                                   extension::Offer::HTTPClientAuthenticator);
}

// Each step wraps the stage built so far, so the step added last is the first to see a request;
// moving a step changes what the others see. Any error ends the build and no client is returned.
Result<std::unique_ptr<Client>> ClientConfig::ToClient(const Context& ctx, const component::Extensions* extensions,
                                                       const component::TelemetrySettings& set) {
  // 1. Warnings of the decoding, on every call.
  for (const std::string& w : deprecation_warnings) set.logger.Warn(w);

  // 2. TLS. Settings left at their defaults name no file and no choice that
  // could be refused, so they cannot fail to load: their OpenSSL context is
  // made by the first request (an idle client never sets OpenSSL up).
  TransportOptions topts;
  // Compares the encoded forms to find out whether any TLS setting differs from its default. If
  // either encoding fails, the settings are loaded at once, as for changed ones.
  Result<cfgmap::Value> tls_shown = cfgmap::Encode(tls, true);
  Result<cfgmap::Value> default_shown = cfgmap::Encode(configtls::ClientConfig{}, true);
  if (tls_shown.ok() && default_shown.ok() && *tls_shown == *default_shown) {
    // The settings and the logger are captured by value, because the loader may run after this
    // config is gone.
    topts.tls_loader = [tls = tls, logger = set.logger] { return tls.LoadTLSConfig({.logger = logger}); };
  } else {
    // Loaded now, so that a bad certificate or an unreadable file fails the build instead of the
    // first request.
    Result<std::shared_ptr<configtls::TLSContext>> tls_ctx = tls.LoadTLSConfig({.logger = set.logger});
    if (!tls_ctx.ok()) return tls_ctx.error();
    topts.tls = *tls_ctx;
  }

  // 3-7. The transport, from the platform defaults.
  topts.read_buffer_size = read_buffer_size;
  topts.write_buffer_size = write_buffer_size;
  // A section wins over the flat fields. The flat ones count only without it, which is also what
  // both decoding paths leave behind.
  if (const KeepaliveClientConfig* ka = keepalive.Get()) {
    topts.disable_keep_alives = false;
    topts.max_idle_conns = ka->max_idle_conns;
    topts.idle_conn_timeout = ka->idle_conn_timeout;
  } else {
    topts.disable_keep_alives = disable_keep_alives;
    topts.max_idle_conns = max_idle_conns;
    topts.idle_conn_timeout = idle_conn_timeout;
  }
  topts.max_conns_per_host = max_conns_per_host;
  topts.force_attempt_http2 = force_attempt_http2;

  // 8. Fixed proxy.
  if (!proxy_url.empty()) {
    if (Error err = ParseAbsoluteURL(proxy_url)) return err;
    topts.proxy_url = proxy_url;
  }

  // 9. HTTP/2 health checks: libcurl has no read-idle ping to configure, so
  // the values are accepted and the connection's TCP keep-alive probes stand
  // in for them (see internal/nethttp/README.md).

  // 15. Cookies live in the transport's shared jar.
  topts.cookies = cookies.HasValue();

  // Kept under its own type as well: Client receives it beside the chain that ends in it.
  auto transport = std::make_shared<Transport>(std::move(topts));
  std::shared_ptr<RoundTripper> stage = transport;

  // 10. Middlewares, the first listed outermost.
  if (!middlewares.empty()) {
    if (extensions == nullptr) {
      return Error::New("middlewares were configured but this component or its host does not support extensions");
    }
    // Wraps from the last to the first: with [a, b], b goes around the transport and a around b,
    // so a request passes a, then b.
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
      Result<extensionmiddleware::WrapHTTPRoundTripperFunc> wrap = it->GetHTTPClientRoundTripper(ctx, *extensions);
      if (!wrap.ok()) return wrap.error();
      Result<std::shared_ptr<RoundTripper>> wrapped = (*wrap)(ctx, stage);
      if (!wrapped.ok()) return wrapped.error();
      stage = *wrapped;
    }
  }

  // 11. Authentication.
  if (const configauth::Config* a = auth.Get()) {
    if (extensions == nullptr) {
      return Error::New("authentication was configured but this component or its host does not support extensions");
    }
    Result<std::shared_ptr<extensionauth::HTTPClient>> authenticator = a->GetHTTPClientAuthenticator(ctx, *extensions);
    if (!authenticator.ok()) return authenticator.error();
    Result<std::shared_ptr<RoundTripper>> wrapped = (*authenticator)->RoundTripper(stage);
    if (!wrapped.ok()) return wrapped.error();
    stage = *wrapped;
  }

  // 12. Headers.
  if (!headers.IsZero()) stage = std::make_shared<HeaderRoundTripper>(stage, headers);

  // 13. Compression.
  if (compression.IsCompressed()) {
    // A level of 0 is passed on as -1. The change is made in this config itself, so it is still
    // there after the call.
    if (compression_params.level == 0) compression_params.level = -1;
    // Outside headers and authentication, so an authenticator that reads the body gets the
    // compressed bytes, the ones that are really sent.
    Result<std::shared_ptr<CompressRoundTripper>> c = NewCompressRoundTripper(stage, compression, compression_params);
    if (!c.ok()) return c.error();
    stage = *c;
  }

  // 14. Instrumentation.
  if (set.tracer_provider != nullptr && set.meter_provider != nullptr) {
    stage = std::make_shared<InstrumentedRoundTripper>(stage, set);
  }

  // 16.
  return std::make_unique<Client>(stage, transport, timeout);
}

Result<std::unique_ptr<Response>> Client::Do(nethttp::Request& req) const {
  // Zero leaves the caller's context as the only bound. Otherwise the request's own context is
  // replaced, so every stage and the transport work under the same deadline.
  if (timeout_ > cfgmap::Duration::zero()) {
    auto [ctx, cancel] = req.ctx.WithTimeout(timeout_);
    req.ctx = ctx;
  }
  return stages_->RoundTrip(req);
}

Result<std::unique_ptr<Response>> Client::DoFollowingRedirects(nethttp::Request& req) const {
  // Set once, before the first hop: a timeout of 10 s covers the whole chain of redirects, not 10
  // s for each.
  if (timeout_ > cfgmap::Duration::zero()) {
    auto [ctx, cancel] = req.ctx.WithTimeout(timeout_);
    req.ctx = ctx;
  }
  // Every hop is given the outermost stage to go through, not the bare transport.
  return FollowRedirects(*stages_, req);
}

// ---- stages ----

Result<std::unique_ptr<Response>> HeaderRoundTripper::RoundTrip(nethttp::Request& req) {
  // The name must be exactly "Host", and only the first such pair counts. An empty value leaves
  // the request's host as it was.
  for (const configopaque::Pair& p : headers_.Elements()) {
    if (p.name != "Host") continue;
    std::string host = static_cast<std::string>(p.value);
    if (!host.empty()) req.host = std::move(host);
    break;
  }
  for (const configopaque::Pair& p : headers_.Elements()) req.header.Set(p.name, static_cast<std::string>(p.value));
  return transport_->RoundTrip(req);
}

// The compressor is made first, so a type or level it refuses gives an error here, while the
// client is built, and not on a request.
Result<std::shared_ptr<CompressRoundTripper>> NewCompressRoundTripper(
    std::shared_ptr<RoundTripper> rt, const configcompression::Type& compression_type,
    const configcompression::CompressionParams& compression_params) {
  Result<std::shared_ptr<Compressor>> compressor = NewCompressor(compression_type.String(), compression_params.level);
  if (!compressor.ok()) return compressor.error();
  std::shared_ptr<CompressRoundTripper> c(new CompressRoundTripper());
  c->rt_ = std::move(rt);
  c->compression_type_ = compression_type;
  c->compression_params_ = compression_params;
  c->compressor_ = *compressor;
  return c;
}

Result<std::unique_ptr<Response>> CompressRoundTripper::RoundTrip(nethttp::Request& req) {
  // A body that already has an encoding is passed on untouched, so it is not compressed a second
  // time under a second header.
  if (!req.header.Get("Content-Encoding").empty()) return rt_->RoundTrip(req);
  std::vector<uint8_t> buf;
  // Takes the body away from the caller's request, which has none afterwards, even when
  // compression fails. The whole encoded body is held in memory, so its size is known before
  // sending.
  std::unique_ptr<ReadCloser> body = std::move(req.body);
  Error err = compressor_->Compress(buf, body.get());
  body.reset();  // the encoded copy is what is sent (and held) from here on
  if (err) return err;
  nethttp::Request out;
  out.ctx = req.ctx;
  out.method = req.method;
  out.url = req.url;
  // The header is copied and the encoding added to the copy, so the caller's request does not
  // claim an encoding.
  out.header = req.header;
  out.header.Add("Content-Encoding", compression_type_.String());
  // Must be read before the next line moves buf away; it is the compressed length, not the
  // caller's.
  out.content_length = static_cast<int64_t>(buf.size());
  out.body = std::make_unique<MemoryBody>(std::move(buf));
  return rt_->RoundTrip(out);
}

}  // namespace quarnel::confighttp
