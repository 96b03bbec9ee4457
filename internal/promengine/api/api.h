// The HTTP API (version 1) of the scrape engine in agent mode: targets,
// scrape pools, metadata, configuration and status; no query engine and no
// storage.
//
//   Result<nethttp::HandlerPtr> h = api::NewHandler({.scrape = &manager, .config = [&] { return cfg; }});
//   // serve it for every path under "/api/v1/"
//
// Answers are JSON: {"status":"success","data":...}, or {"status":"error",
// "errorType":...,"error":...} with the status code of the error type
// (bad_data 400, execution 422, internal 500, unavailable 503). Routes:
//   GET /api/v1/targets?state=active|dropped|any&scrapePool=<job>
//   GET /api/v1/scrape_pools
//   GET /api/v1/targets/metadata?match_target=<selector>&metric=<name>&limit=<n>
//   GET /api/v1/metadata?metric=<name>&limit=<n>&limit_per_metric=<n>
//   GET /api/v1/status/config      the document as YAML, secrets as "<secret>"
//   GET /api/v1/status/flags, /status/runtimeinfo, /status/buildinfo
// The query, series, label, exemplar, rule, alert and storage routes answer
// "unavailable with Prometheus Agent" (execution); remote write and OTLP
// write are off (404), and so is every path not listed.
//
// CORS: with an origin expression, a request whose Origin matches it as a
// whole gets Access-Control-Allow-Origin (and the allowed methods and
// headers); OPTIONS is answered on every route.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/promengine/config/config.h"

namespace quarnel::nethttp {
class Handler;
}

namespace quarnel::promengine::scrape {
class Manager;
}

namespace quarnel::promengine::api {

struct BuildInfo {
  std::string version{};
  std::string revision{};
  std::string branch{};
  std::string build_user{};
  std::string build_date{};
  std::string go_version{};
};

struct Options {
  // The engine whose targets and pools the API shows.
  const scrape::Manager* scrape = nullptr;
  // The document status/config shows, read at each request.
  std::function<config::Config()> config{};
  std::map<std::string, std::string> flags{};
  BuildInfo build{};
  // A regular expression (RE2) the whole Origin must match for CORS; empty:
  // no CORS headers.
  std::string cors_origin{};
  std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
};

// Fails when cors_origin does not compile: "failed to compile CORS origin: ...".
Result<std::shared_ptr<nethttp::Handler>> NewHandler(Options opts);

}  // namespace quarnel::promengine::api
