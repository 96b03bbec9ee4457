/*
 * Builds and runs an HTTP server in a fixed order: Start checks the CORS pattern, makes the API
 * handler, opens the listener, puts tracing around the path router, then builds the server and
 * hands it the listener. A request passes through the tracing layer, if there is one, and then the
 * router. server_ is filled once Serve has returned without an error, so Shutdown and the
 * destructor do nothing when Start failed or never ran.
 */
#include "receiver/prometheusreceiver/apiserver.h"

#include <re2/re2.h>

#include "component/settings.h"
#include "internal/httpserver/server.h"
#include "internal/promengine/api/api.h"
#include "internal/promengine/scrape/manager.h"
#include "receiver/prometheusreceiver/registry.h"

namespace quarnel::prometheusreceiver {

std::string CombinedCORSOrigins(const std::vector<std::string>& origins) {
  std::string out;
  // The separator goes before each origin but the first: {"a", "b"} gives "a|b", and a lone origin
  // stays unchanged.
  for (size_t i = 0; i < origins.size(); ++i) out += (i > 0 ? "|" : "") + origins[i];
  return out;
}

APIServerManager::APIServerManager(const component::CreateSettings& settings, APIServerConfig cfg,
                                   std::shared_ptr<SharedPromConfig> prom_cfg, std::shared_ptr<Registry> registry)
    : settings_(std::make_unique<component::CreateSettings>(settings)),
      cfg_(std::move(cfg)),
      prom_cfg_(std::move(prom_cfg)),
      registry_(std::move(registry)) {}

APIServerManager::~APIServerManager() {
  // Covers an owner that skipped Shutdown. server_ stays set after Shutdown, so the server can get
  // a second call from here.
  if (server_) server_->Shutdown();
}

Error APIServerManager::Start(const Context& ctx, const std::shared_ptr<component::Host>& host,
                              const promengine::scrape::Manager* scrape) {
  const Logger& logger = settings_->telemetry.logger;
  logger.Info("Starting Prometheus API server");
  std::string cors;
  if (const confighttp::CORSConfig* c = cfg_.server_config.cors.Get(); c != nullptr && !c->allowed_origins.empty()) {
    cors = CombinedCORSOrigins(c->allowed_origins);
    // Compiled just to reject a bad pattern before a port is opened; the text, not the compiled
    // object, goes to the API handler. RE2's own logging is off because the error is returned.
    RE2::Options quiet;
    quiet.set_log_errors(false);
    RE2 re(cors, quiet);
    if (!re.ok()) {
      return Errorf("failed to compile combined CORS allowed origins into regex: {}", Error::New(re.error()));
    }
  }
  // The callback below holds its own reference to the shared configuration, not a pointer to this
  // manager.
  std::shared_ptr<SharedPromConfig> holder = prom_cfg_;
  Result<std::shared_ptr<nethttp::Handler>> api = promengine::api::NewHandler(
      {.scrape = scrape,
       .config = [holder] { return holder->Get(); },
       .build = {.version = settings_->build_info.version},
       .cors_origin = cors});
  if (!api.ok()) return Errorf("failed to compile combined CORS allowed origins into regex: {}", api.error());
  Result<httpserver::Listener> listener = cfg_.server_config.ToListener(ctx, logger);
  if (!listener.ok()) return Errorf("failed to create listener: {}", listener.error());
  // Read here because the listener is moved into Serve later.
  addr_ = listener->Addr();
  std::shared_ptr<nethttp::Handler> api_handler = *api;
  nethttp::HandlerPtr router = nethttp::MakeHandler(
      [api_handler, registry = registry_](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
        // The match is exact: "/metrics/", and likewise "/api/v1" without its last slash, end in
        // the 404 below.
        if (r.path == "/metrics") {
          // Without a registry the answer is still 200, with an empty body.
          const std::string body = registry ? registry->Gather() : std::string();
          w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
          w.WriteHeader(200);
          (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
          return;
        }
        if (r.path.starts_with("/api/v1/")) {
          api_handler->ServeHTTP(w, r);
          return;
        }
        w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(404);
        static constexpr std::string_view kNotFound = "404 page not found\n";
        (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(kNotFound.data()), kNotFound.size()));
      });
  component::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  // One span per request, named by its method and path.
  if (settings_->telemetry.tracer_provider) {
    std::shared_ptr<telemetry::Tracer> tracer = settings_->telemetry.tracer_provider->GetTracer("prometheusreceiver");
    // inner copies the present router before the assignment replaces it, so the new handler wraps
    // the old one and not itself.
    router = nethttp::MakeHandler([tracer, inner = router](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      telemetry::Span span = tracer->Start(r.ctx, fmt::format("{} {}", r.method, r.path));
      // Placed in the request's context so that spans started further in can find this one as
      // their parent.
      r.ctx = telemetry::ContextWithSpan(r.ctx, span);
      inner->ServeHTTP(w, r);
      span.End();
    });
  }
  // Beyond max_connections a connection waits until an earlier one closes.
  confighttp::ToServerOptions limits;
  limits.core.max_connections = cfg_.max_connections;
  Result<std::unique_ptr<httpserver::Server>> server = cfg_.server_config.ToServer(
      ctx, host ? &extensions : nullptr, settings_->telemetry, router, std::move(limits));
  if (!server.ok()) return server.error();
  if (Error err = (*server)->Serve(std::move(*listener))) {
    logger.Error("API server failed", {ErrorField(err)});
    return err;
  }
  server_ = std::move(*server);
  return {};
}

Error APIServerManager::Shutdown(const Context&) {
  if (server_) server_->Shutdown();
  return {};
}

}  // namespace quarnel::prometheusreceiver
