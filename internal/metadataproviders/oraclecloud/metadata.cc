#include "internal/metadataproviders/oraclecloud/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::oraclecloud {

namespace {

namespace mh = metadatahttp;
namespace mj = metadatahttp::json;

constexpr std::string_view kAuthorization = "Bearer Oracle";

class ProviderImpl final : public Provider {
 public:
  ProviderImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client, std::chrono::milliseconds probe)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), probe_timeout_(probe) {}

  bool IsRunningOnOracleCloud(const Context& ctx) override {
    auto [bounded, cancel] = ctx.WithTimeout(probe_timeout_);
    nethttp::Request req{.ctx = bounded, .method = "HEAD", .url = endpoint_};
    req.header.Set("Authorization", std::string(kAuthorization));
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    return r.ok() && r->status == 200;
  }

  Result<std::optional<ComputeMetadata>> Metadata(const Context& ctx) override {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_};
    req.header.Set("Authorization", std::string(kAuthorization));
    Result<mh::Reply> r = mh::Do(*client_, req);
    if (!r.ok()) {
      if (r.error().Message().starts_with("metadata answer larger")) {
        return Errorf("failed to read OracleCloud IMDS reply: {}", r.error());
      }
      return Errorf("failed to query OracleCloud IMDS: {}", r.error());
    }
    if (r->status != 200) {
      return Error::New("received non-OK response from OracleCloud IMDS: " + mh::StatusText(r->status));
    }
    Result<std::optional<ComputeMetadata>> md = DecodeComputeMetadata(r->body);
    if (!md.ok()) return Errorf("failed to decode OracleCloud IMDS reply: {}", md.error());
    return md;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
  std::chrono::milliseconds probe_timeout_;
};

}  // namespace

Result<std::optional<ComputeMetadata>> DecodeComputeMetadata(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return std::optional<ComputeMetadata>();
  ComputeMetadata md;
  std::optional<simdjson::dom::element> meta;
  for (Error err : {mj::Text(root, "id", md.host_id), mj::Text(root, "displayName", md.host_display_name),
                    mj::Text(root, "shape", md.host_type), mj::Text(root, "canonicalRegionName", md.region_id),
                    mj::Text(root, "availabilityDomain", md.availability_domain), mj::Member(root, "metadata", meta)}) {
    if (err) return err;
  }
  if (meta) {
    for (Error err : {mj::Text(*meta, "oke-cluster-display-name", md.metadata.oke_cluster_display_name),
                      mj::Text(*meta, "realm", md.metadata.realm)}) {
      if (err) return err;
    }
  }
  return std::optional<ComputeMetadata>(std::move(md));
}

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client,
                                      std::chrono::milliseconds probe_timeout) {
  return std::make_unique<ProviderImpl>(std::move(endpoint), std::move(client), probe_timeout);
}

}  // namespace quarnel::metadataproviders::oraclecloud
