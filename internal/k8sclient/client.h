// A client of the cluster API over the agent's HTTP transport: gets, paged
// lists, watches and discovery, decoded into the caller's reduced forms.
//
//   Result<std::shared_ptr<Client>> c = Client::New(rest_config);
//   Result<ListResult> pods = (*c)->List(ctx, kPods, "", {.label_selector = sel, .limit = 500},
//                                        Form::kFull, my_transform);
//   Result<std::unique_ptr<Watcher>> w = (*c)->Watch(ctx, kPods, "", {.resource_version = pods->resource_version,
//                                                    .allow_watch_bookmarks = true}, Form::kFull, my_transform);
//   WatchEvent ev; while (*(*w)->Next(ev)) ...
//
// Requests never go through a proxy. Bearer tokens and basic-auth passwords
// are sent only over TLS or to a loopback host (New fails otherwise). A
// token file is read again whenever it changed, so a rotated token is used
// from the next request on. Every request, a watch included, first takes a
// token of the QPS/burst limiter.
//
// An answer other than 2xx is a StatusError carrying the API's code,
// reason and message; IsGone tells "410 Gone" (a resource version too old:
// relist) apart.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/k8sclient/config.h"
#include "internal/k8sclient/decode.h"
#include "internal/k8sclient/object.h"

namespace quarnel::k8sclient {

// A kind of object: its group (empty: the core group), version and plural
// resource name.
struct Resource {
  std::string group{};
  std::string version = "v1";
  std::string resource{};
  bool namespaced = true;
  // "/api/v1[/namespaces/<ns>]/<resource>" or "/apis/<group>/<version>...".
  std::string Path(std::string_view ns) const;
};

// Full objects, or the metadata-only form (PartialObjectMetadata).
enum class Form { kFull, kMetadata };

struct ListOptions {
  std::string label_selector{};  // query text form (see selector.h)
  std::string field_selector{};
  std::string resource_version{};
  std::string resource_version_match{};  // lists: "Exact", "NotOlderThan" or "" (the server's default)
  std::string continue_token{};
  int64_t limit = 0;  // page size; 0: the server's choice
  int timeout_seconds = 0;
  bool allow_watch_bookmarks = false;
};

struct ListResult {
  std::vector<ObjectPtr> items{};
  std::string resource_version{};
};

class StatusError final : public ErrorBase {
 public:
  StatusError(int code, std::string reason, std::string message)
      : code_(code), reason_(std::move(reason)), message_(std::move(message)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_{};
  std::string message_{};
};
bool IsGone(const Error& err);

// Wrapped by the error of a watch whose connection broke off mid-stream.
inline const Error kErrWatchCut = Error::Sentinel("watch stream cut");

// The events of one watch request, in order.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; false once the server ended the stream. Fails on a cut
  // connection or an answer that cannot be decoded.
  virtual Result<bool> Next(WatchEvent& ev) = 0;
};

struct APIResourceInfo {
  std::string name{};
  std::string kind{};
  bool namespaced = false;
  std::vector<std::string> verbs{};
};

struct ClientOptions {
  Limits limits{};
  std::chrono::milliseconds request_timeout{60000};  // gets, list pages, discovery (not watches)
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent = "quarnel-agent";
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(const RestConfig& cfg, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ObjectPtr> Get(const Context& ctx, const Resource& r, std::string_view ns, std::string_view name, Form form,
                        const Transform& transform);
  // Every page (following continue tokens from opts.continue_token on). A
  // continue token that expired fails with a 410 StatusError.
  Result<ListResult> List(const Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts,
                          Form form, const Transform& transform);
  // One page.
  Result<ListPage> ListOnePage(const Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts,
                               Form form, const Transform& transform);
  // The watch lives until the stream ends, fails, or ctx ends.
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const Resource& r, std::string_view ns,
                                         const ListOptions& opts, Form form, Transform transform);
  // Discovery: every served "group/version" ("v1" for the core group), and
  // the resources of one of them.
  Result<std::vector<std::string>> ServerGroupVersions(const Context& ctx);
  Result<std::vector<APIResourceInfo>> ServerResources(const Context& ctx, std::string_view group_version);
  // The body of a GET of an absolute path on the server ("/version",
  // "/.well-known/openid-configuration"), up to the object limit.
  Result<std::string> GetRaw(const Context& ctx, std::string_view path);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Validate, CreateRestConfig, then Client::New: the client of a component's
// settings (typed, metadata-only and dynamic requests alike).
Result<std::shared_ptr<Client>> MakeClient(const APIConfig& cfg, const Environment& env = Environment::FromProcess());

}  // namespace quarnel::k8sclient
