// Serving the diagnostic pages: a request multiplexer that a component
// running an HTTP server hands to the host, and the pages that the host
// itself writes (service, feature gates).
//
//   zpages::HTTPMux mux;
//   host.RegisterZPages(mux, "/debug");        // /debug/servicez, /debug/pipelinez ...
//   httpserver::Server::New({.handler = mux.Handler()});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "component/component.h"
#include "internal/httpserver/handler.h"
#include "service/internal/zpages/page.h"

namespace quarnel::service::zpages {

using PageHandler = std::function<void(const PageRequest&, PageResponse&)>;

// Registration of a page handler per path.
class Mux {
 public:
  virtual ~Mux() = default;
  virtual void Handle(std::string path, PageHandler handler) = 0;
};

// A multiplexer on the HTTP server core: exact paths; anything else is 404.
class HTTPMux final : public Mux {
 public:
  HTTPMux();
  void Handle(std::string path, PageHandler handler) override;
  nethttp::HandlerPtr Handler() const { return handler_; }

 private:
  struct Routes {
    std::mutex mu;
    std::map<std::string, PageHandler, std::less<>> by_path;
  };
  std::shared_ptr<Routes> routes_;
  nethttp::HandlerPtr handler_;
};

// The pipelines and extensions pages of the running service. Registered
// pages hold this record, not the service: the service fills it once built
// and empties it before it goes, waiting for pages being written, so a page
// requested later is written empty rather than read from freed memory.
class PageSources {
 public:
  void Set(PageHandler pipelines, PageHandler extensions);
  void SetPipelines(PageHandler pipelines);
  void SetExtensions(PageHandler extensions);
  void Clear() { Set({}, {}); }
  void WritePipelines(const PageRequest& req, PageResponse& resp) const;
  void WriteExtensions(const PageRequest& req, PageResponse& resp) const;

 private:
  mutable std::shared_mutex mu_;
  PageHandler pipelines_;
  PageHandler extensions_;
};

// The prefix and the page name with one "/" between them.
std::string JoinPath(std::string_view prefix, std::string_view name);

// "StartTimestamp", the compiler, "OS" and "Arch", fixed at the first call.
const std::vector<std::pair<std::string, std::string>>& RuntimeInfo();

void WriteServicePage(const component::BuildInfo& info, PageResponse& resp);
// The gates of the global registry in ascending order of ID.
void WriteFeaturesPage(PageResponse& resp);

// Registers "servicez", "pipelinez", "extensionz" and "featurez" under the
// prefix.
void RegisterPages(Mux& mux, std::string_view prefix, const component::BuildInfo& info,
                   std::shared_ptr<const PageSources> sources);

}  // namespace quarnel::service::zpages
