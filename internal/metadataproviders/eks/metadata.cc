/*
 * Combines two sources about a node: the Kubernetes API server for the version, the OIDC issuer
 * and the provider ID, and the EC2 API for the instance's details. The region and instance ID link
 * them: they are either set from outside or parsed from the node's provider ID, and then select
 * the EC2 client and the instance to describe. Results gather in one cache under a mutex, which is
 * held only to copy or update the cache and not during a request.
 */
#include "internal/metadataproviders/eks/metadata.h"

#include "internal/aws/json.h"
#include "internal/k8sclient/client.h"

namespace quarnel::metadataproviders::eks {

namespace {

constexpr std::string_view kClusterOwnershipPrefix = "kubernetes.io/cluster/";

const k8sclient::Resource kNodes{.resource = "nodes", .namespaced = false};

// Reads one text member of a JSON object. Names are matched against lower_key, so callers pass it
// already in lower case; key is handed on to the text reader. Other members are skipped, and a
// document without the member gives "" rather than an error.
Result<std::string> Member(std::string_view text, std::string_view lower_key, std::string_view key) {
  simdjson::dom::parser parser;
  aws::json::Element root;
  if (Error err = aws::json::Parse(parser, text, root)) return err;
  std::string out;
  Error err = aws::json::Members(root, "document", [&](std::string_view k, aws::json::Element v) -> Error {
    return k == lower_key ? aws::json::Text(v, key, out) : Error{};
  });
  if (err) return err;
  return out;
}

class MetadataClient final : public Provider {
 public:
  MetadataClient(std::string node_name, std::shared_ptr<k8sclient::Client> client, EC2ClientFor ec2)
      : client_(std::move(client)), ec2_(std::move(ec2)), node_name_(std::move(node_name)) {}

  Result<std::string> ClusterVersion(const Context& ctx) override {
    Result<std::string> body = client_->GetRaw(ctx, "/version");
    if (!body.ok()) return Errorf("failed to retrieve cluster version: {}", body.error());
    Result<std::string> v = DecodeGitVersion(*body);
    if (!v.ok()) return Errorf("failed to retrieve cluster version: {}", v.error());
    return v;
  }

  Result<std::string> OIDCIssuer(const Context& ctx) override {
    Result<std::string> body = client_->GetRaw(ctx, "/.well-known/openid-configuration");
    if (!body.ok()) return Errorf("failed to retrieve OIDC configuration: {}", body.error());
    Result<std::string> issuer = DecodeOIDCIssuer(*body);
    if (!issuer.ok()) return Errorf("failed to parse OIDC configuration: {}", issuer.error());
    return issuer;
  }

  // Replaces the whole cache, so the fields that come from EC2 are empty again until
  // GetInstanceMetadata fills them.
  Result<InstanceMetadata> GetK8sInstanceMetadata(const Context& ctx) override {
    if (node_name_.empty()) return Error::New("can't get K8s Instance Metadata; node name is empty");
    std::string provider_id;
    // Nodes are cluster-scoped, hence the empty namespace. Only the provider ID is wanted, so the
    // callback copies it out and returns an empty object in place of the full node.
    Result<k8sclient::ObjectPtr> node = client_->Get(ctx, kNodes, "", node_name_, k8sclient::Form::kFull,
                                                     [&](const k8sclient::ObjectView& v) {
                                                       provider_id = std::string(v.String({"spec", "providerID"}));
                                                       return std::make_shared<k8sclient::Object>();
                                                     });
    if (!node.ok()) return Errorf("can't get K8s Instance Metadata; failed to retrieve k8s node {}", node.error());
    const ZoneRegionInstance parsed = ParseRegionAndInstanceID(provider_id);
    // An ID of another form parses to empty fields and ends here, before the cache is touched.
    if (parsed.region.empty() || parsed.instance_id.empty()) {
      return Error::New("failed to retrieve region or instanceId from mockProviderID: " + provider_id);
    }
    std::lock_guard<std::mutex> lock(mu_);
    cache_ = InstanceMetadata{
        .availability_zone = parsed.zone, .instance_id = parsed.instance_id, .region = parsed.region};
    return cache_;
  }

  // Once both values are set and not empty, GetInstanceMetadata skips the node lookup and needs no
  // node name.
  void SetRegionInstanceID(const std::string& region, const std::string& instance_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    cache_.region = region;
    cache_.instance_id = instance_id;
  }

  Result<InstanceMetadata> GetInstanceMetadata(const Context& ctx) override {
    InstanceMetadata known;
    {
      // Works on a copy and releases the mutex at once: GetK8sInstanceMetadata below locks it too,
      // and std::mutex is not recursive, so keeping it would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      known = cache_;
    }
    if (known.region.empty() || known.instance_id.empty()) {
      Result<InstanceMetadata> k8s = GetK8sInstanceMetadata(ctx);
      if (!k8s.ok()) return k8s.error();
      known = *k8s;
    }
    Result<std::unique_ptr<aws::ec2api::API>> api = ec2_(known.region);
    if (!api.ok()) return Errorf("failed to get instance metadata: {}", api.error());
    Result<std::vector<aws::ec2api::Reservation>> rs = (*api)->DescribeInstances(ctx, {known.instance_id});
    if (!rs.ok()) return Errorf("failed to get instance metadata: {}", rs.error());
    std::lock_guard<std::mutex> lock(mu_);
    // The cache may have changed during the request, so the region and ID that were asked about
    // are written back to match the details stored next to them.
    cache_.region = known.region;
    cache_.instance_id = known.instance_id;
    // One ID was asked for, so the first instance of the first reservation is the answer. The
    // account is the reservation's owner, not a field of the instance.
    if (!rs->empty() && !rs->front().instances.empty()) {
      const aws::ec2api::Instance& first = rs->front().instances.front();
      cache_.account_id = rs->front().owner_id;
      cache_.image_id = first.image_id;
      cache_.instance_type = first.instance_type;
      cache_.hostname = first.private_dns_name;
    }
    // Set on each successful call, so it becomes "" when no cluster tag is found.
    cache_.cluster_name = ClusterNameFromTags(*rs);
    return cache_;
  }

 private:
  std::mutex mu_;  // overlapping detections share the cache
  InstanceMetadata cache_;
  std::shared_ptr<k8sclient::Client> client_;
  EC2ClientFor ec2_;
  std::string node_name_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string node_name, std::shared_ptr<k8sclient::Client> client,
                                      EC2ClientFor ec2) {
  return std::make_unique<MetadataClient>(std::move(node_name), std::move(client), std::move(ec2));
}

ZoneRegionInstance ParseRegionAndInstanceID(std::string_view provider_id) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = provider_id.find('/', start);
    parts.push_back(
        provider_id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5 || parts[0] != "aws:" || parts[3].empty() || parts[4].empty()) return {};
  // The region is the zone without its last character, "us-west-2a" giving "us-west-2". The check
  // above rules out an empty zone, so size() - 1 cannot wrap. A zone of one character gives an
  // empty region, which GetK8sInstanceMetadata refuses.
  return {.zone = std::string(parts[3]),
          .region = std::string(parts[3].substr(0, parts[3].size() - 1)),
          .instance_id = std::string(parts[4])};
}

std::string ClusterNameFromTags(const std::vector<aws::ec2api::Reservation>& reservations) {
  for (const aws::ec2api::Reservation& r : reservations) {
    for (const aws::ec2api::Instance& i : r.instances) {
      for (const aws::ec2api::Tag& t : i.tags) {
        if (t.key.empty()) continue;
        // The tag order decides, not the kind of tag: a "kubernetes.io/cluster/prod" key listed
        // before a cluster-name tag returns "prod". A cluster-name tag with an empty value also
        // ends the search.
        if (t.key == "aws:eks:cluster-name" || t.key == "eks:cluster-name") return t.value;
        if (t.key.starts_with(kClusterOwnershipPrefix)) return t.key.substr(kClusterOwnershipPrefix.size());
      }
    }
  }
  return "";
}

Result<std::string> DecodeOIDCIssuer(std::string_view json) { return Member(json, "issuer", "issuer"); }
Result<std::string> DecodeGitVersion(std::string_view json) { return Member(json, "gitversion", "gitVersion"); }

}  // namespace quarnel::metadataproviders::eks
