// The REST client of the Elasticsearch receiver: one GET per operation to
// the node behind `endpoint`, the status checked, the JSON body decoded
// (internal/model).
//
//   Result<std::unique_ptr<DefaultElasticsearchClient>> c =
//       NewElasticsearchClient(ctx, &extensions, telemetry, cfg);   // reads the root document once
//   Result<model::NodeStats> s = (*c)->NodeStats(ctx, {"_all"});    // _nodes/_all/stats/<metrics>/<index metrics>
//
// Errors: "status 401, unauthenticated", "status 403, unauthorized", "got
// non 200 status code %d" (the body's first 4 KiB, all that is read of it,
// logged at debug level), "response body larger than %d bytes" beyond
// kMaxBodyBytes (read at no more memory than that: ReadAllCapped),
// transport and decoding errors unchanged. Redirects are followed as
// confighttp::FollowRedirects does (at most 10; the Authorization header
// only to the endpoint's own origin).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "config/confighttp/client.h"
#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coreinternal/parseutils/url.h"
#include "receiver/elasticsearchreceiver/config.h"
#include "receiver/elasticsearchreceiver/internal/model/model.h"

namespace quarnel::elasticsearchreceiver {

inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;
inline constexpr size_t kLoggedBodyBytes = 4096;
inline constexpr std::string_view kAcceptHeader = "application/vnd.elasticsearch+json; compatible-with=8";

// The versions whose statistics the receiver reads differently.
const featuregate::Version& Version79();
const featuregate::Version& Version710();
const featuregate::Version& Version713();

// "_all" for an empty list, else the entries joined by ",".
std::string ListSpec(const std::vector<std::string>& names);

class ElasticsearchClient {
 public:
  virtual ~ElasticsearchClient() = default;
  virtual Result<model::ClusterHealth> ClusterHealth(const Context& ctx) = 0;
  virtual Result<model::ClusterMetadataResponse> ClusterMetadata(const Context& ctx) = 0;
  virtual Result<model::ClusterStats> ClusterStats(const Context& ctx, const std::vector<std::string>& nodes) = 0;
  virtual Result<model::IndexStats> IndexStats(const Context& ctx, const std::vector<std::string>& indices) = 0;
  virtual Result<model::MasterNodeResponse> MasterNode(const Context& ctx) = 0;
  virtual Result<model::NodeStats> NodeStats(const Context& ctx, const std::vector<std::string>& nodes) = 0;
  virtual Result<model::Nodes> Nodes(const Context& ctx, const std::vector<std::string>& nodes) = 0;
};

class DefaultElasticsearchClient final : public ElasticsearchClient {
 public:
  DefaultElasticsearchClient(std::unique_ptr<confighttp::Client> client, parseutils::URL endpoint,
                             std::string auth_header, Logger logger)
      : client_(std::move(client)),
        endpoint_(std::move(endpoint)),
        auth_header_(std::move(auth_header)),
        logger_(std::move(logger)) {}

  Result<model::ClusterHealth> ClusterHealth(const Context& ctx) override;
  Result<model::ClusterMetadataResponse> ClusterMetadata(const Context& ctx) override;
  Result<model::ClusterStats> ClusterStats(const Context& ctx, const std::vector<std::string>& nodes) override;
  Result<model::IndexStats> IndexStats(const Context& ctx, const std::vector<std::string>& indices) override;
  Result<model::MasterNodeResponse> MasterNode(const Context& ctx) override;
  Result<model::NodeStats> NodeStats(const Context& ctx, const std::vector<std::string>& nodes) override;
  Result<model::Nodes> Nodes(const Context& ctx, const std::vector<std::string>& nodes) override;

  // The cluster's version, once a root document gave one.
  const std::optional<featuregate::Version>& Version() const { return version_; }

  // The body of the answer to path (relative to the endpoint).
  Result<std::string> DoRequest(const Context& ctx, std::string_view path);
  // The largest body read (kMaxBodyBytes unless a test lowers it).
  void SetMaxBodyBytes(size_t n) { max_body_ = n; }

 private:
  template <class T>
  Result<T> Get(const Context& ctx, std::string_view path);

  std::unique_ptr<confighttp::Client> client_;
  parseutils::URL endpoint_;
  std::string auth_header_;
  Logger logger_;
  std::optional<featuregate::Version> version_{};
  size_t max_body_ = kMaxBodyBytes;
};

// Builds the HTTP client, parses the endpoint and reads the root document
// once under root_ctx (its version chooses the node statistics asked for;
// its failure is ignored). Warns when Basic credentials would cross plain
// HTTP to another machine.
Result<std::unique_ptr<DefaultElasticsearchClient>> NewElasticsearchClient(const Context& ctx, const Context& root_ctx,
                                                                           const component::Extensions* extensions,
                                                                           const component::TelemetrySettings& set,
                                                                           const Config& cfg);

}  // namespace quarnel::elasticsearchreceiver
