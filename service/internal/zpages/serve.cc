/*
 * Routes request paths to page handlers and writes the host's diagnostic pages. For each request
 * HTTPMux finds the handler by exact path, decodes the query into a PageRequest, lets the handler
 * fill a buffered PageResponse, then passes on the headers and the body. RegisterPages binds the
 * four page names under a prefix. The service and feature pages are built here from the HTML
 * templates, while the pipelines and extensions pages call whatever PageSources holds at that
 * moment. The route table and the sources each have their own lock, so both can change while
 * requests are served.
 */
#include "service/internal/zpages/serve.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "featuregate/registry.h"
#include "service/internal/zpages/templates.h"

namespace quarnel::service::zpages {

HTTPMux::HTTPMux() : routes_(std::make_shared<Routes>()) {
  // The server may keep the handler longer than the mux lives. With a weak reference, requests
  // that come after the mux is gone find no routes and get 404.
  std::weak_ptr<Routes> weak = routes_;
  handler_ = nethttp::MakeHandler([weak](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    PageHandler h;
    if (auto routes = weak.lock()) {
      std::lock_guard lock(routes->mu);
      // The handler is copied under the lock and called after it is released, so a slow page does
      // not hold up other lookups and a handler may itself call Handle.
      if (auto it = routes->by_path.find(r.path); it != routes->by_path.end()) h = it->second;
    }
    if (!h) {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");  // the peer may have gone; nothing to do
      return;
    }
    PageRequest req;
    std::string_view q = r.raw_query;
    // The raw query is split only to learn the parameter names; the values come decoded from
    // QueryValues. For "zpipelinename=traces%2Fin" the key is "zpipelinename" and the value
    // "traces/in".
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      // Without "=" find gives npos and the whole pair is the key; a pair such as "=1" has an
      // empty key and is skipped.
      std::string key(pair.substr(0, pair.find('=')));
      if (!key.empty() && !req.query.contains(key)) {
        auto values = r.QueryValues(key);
        if (!values.empty()) req.query[key] = values.front();
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    PageResponse resp;
    // The page is written to memory first, so the headers that the handler chose can be set before
    // any of the body goes out.
    h(req, resp);
    for (const auto& [k, v] : resp.headers) w.Headers().Set(k, v);
    (void)w.Write(resp.body.str());  // likewise
  });
}

// Registering a path again replaces its handler; a request that already copied the old one
// finishes with it.
void HTTPMux::Handle(std::string path, PageHandler handler) {
  std::lock_guard lock(routes_->mu);
  routes_->by_path[std::move(path)] = std::move(handler);
}

// Strips slashes only where the two parts meet: "/debug//" and "/servicez" give "/debug/servicez",
// and an empty prefix gives "/servicez".
std::string JoinPath(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return fmt::format("{}/{}", prefix, name);
}

namespace {

std::string StartTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char day[64];
  std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local);
  // The fraction comes from the same clock reading as the seconds above, so the two belong
  // together. 120000000 ns is formatted as ".120000000" and trimmed below to ".12"; zero gives no
  // fraction at all.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::string frac = ns == 0 ? "" : fmt::format(".{:09d}", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  const double mono = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return fmt::format("{}{} {} m=+{:.9f}", day, frac, zone, mono);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& RuntimeInfo() {
  // Initialised once, even with concurrent first calls, and never deleted, so the returned
  // reference stays valid while static objects are destroyed at exit.
  static const auto* info = new std::vector<std::pair<std::string, std::string>>{
      {"StartTimestamp", StartTimestamp()},
      {"Compiler", "g++ " __VERSION__},
      {"OS", "linux"},
      {"Arch", "amd64"},
  };
  return *info;
}

void WriteServicePage(const component::BuildInfo& info, PageResponse& resp) {
  resp.headers["Content-Type"] = std::string(kContentTypeHTML);
  std::ostream& w = resp.body;
  WriteHTMLPageHeader(w, {"Service " + info.command});
  WriteHTMLPropertiesTable(
      w, {"Build Info", {{"Command", info.command}, {"Description", info.description}, {"Version", info.version}}});
  WriteHTMLPropertiesTable(w, {"Runtime Info", RuntimeInfo()});
  // The targets are relative, so they work under any prefix: from "/debug/servicez" the first
  // leads to "/debug/pipelinez".
  WriteHTMLComponentHeader(w, {"Pipelines", "pipelinez", true});
  WriteHTMLComponentHeader(w, {"Extensions", "extensionz", true});
  WriteHTMLComponentHeader(w, {"Features", "featurez", true});
  WriteHTMLPageFooter(w);
}

void WriteFeaturesPage(PageResponse& resp) {
  resp.headers["Content-Type"] = std::string(kContentTypeHTML);
  std::ostream& w = resp.body;
  WriteHTMLPageHeader(w, {"Feature Gates"});
  FeatureGateTableData data;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    data.rows.push_back({.id = g.ID(),
                         .enabled = g.IsEnabled(),
                         .description = g.Description(),
                         .stage = std::string(featuregate::StageString(g.GetStage())),
                         .from_version = g.FromVersion(),
                         .to_version = g.ToVersion(),
                         .reference_url = g.ReferenceURL()});
  });
  // The table order is settled here and does not depend on the order in which the registry visits
  // its gates.
  std::sort(data.rows.begin(), data.rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  WriteHTMLFeaturesTable(w, data);
  WriteHTMLPageFooter(w);
}

void PageSources::Set(PageHandler pipelines, PageHandler extensions) {
  // The exclusive lock waits for pages being written under the shared lock. Once this returns, no
  // page is still running the old handlers, so what they refer to may be destroyed.
  std::unique_lock lock(mu_);
  pipelines_ = std::move(pipelines);
  extensions_ = std::move(extensions);
}

void PageSources::SetPipelines(PageHandler pipelines) {
  std::unique_lock lock(mu_);
  pipelines_ = std::move(pipelines);
}

void PageSources::SetExtensions(PageHandler extensions) {
  std::unique_lock lock(mu_);
  extensions_ = std::move(extensions);
}

void PageSources::WritePipelines(const PageRequest& req, PageResponse& resp) const {
  resp.headers["Content-Type"] = std::string(kContentTypeHTML);
  // Held while the handler runs: pages can be written side by side, yet a replacement has to wait
  // for them. A handler must therefore not call Set, SetPipelines, SetExtensions or Clear on the
  // same object.
  std::shared_lock lock(mu_);
  if (pipelines_) pipelines_(req, resp);
}

void PageSources::WriteExtensions(const PageRequest& req, PageResponse& resp) const {
  resp.headers["Content-Type"] = std::string(kContentTypeHTML);
  std::shared_lock lock(mu_);
  if (extensions_) extensions_(req, resp);
}

void RegisterPages(Mux& mux, std::string_view prefix, const component::BuildInfo& info,
                   std::shared_ptr<const PageSources> sources) {
  // The handlers own copies of the build info and share the sources, so they do not depend on the
  // arguments after this call.
  mux.Handle(JoinPath(prefix, "servicez"),
             [info](const PageRequest&, PageResponse& resp) { WriteServicePage(info, resp); });
  mux.Handle(JoinPath(prefix, "pipelinez"),
             [sources](const PageRequest& req, PageResponse& resp) { sources->WritePipelines(req, resp); });
  mux.Handle(JoinPath(prefix, "extensionz"),
             [sources](const PageRequest& req, PageResponse& resp) { sources->WriteExtensions(req, resp); });
  mux.Handle(JoinPath(prefix, "featurez"), [](const PageRequest&, PageResponse& resp) { WriteFeaturesPage(resp); });
}

}  // namespace quarnel::service::zpages
