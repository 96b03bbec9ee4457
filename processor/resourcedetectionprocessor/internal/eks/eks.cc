/*
 * Decides whether the process runs on EKS and, if so, fills the node's resource attributes.
 * Environment variables are looked at before the cluster is asked; once EKS is confirmed, a probe
 * of the instance metadata service picks one of two routes, FromIMDS or FromAPI. Both fill the
 * same builder under one lock and can stop part-way: without the missing-metadata flag they emit
 * what they have, with it they return the error and Detect drains the builder. NewDetector wires
 * the real sources, while NewDetectorWithSources takes them ready-made.
 */
#include "processor/resourcedetectionprocessor/internal/eks/eks.h"

#include <cstdlib>
#include <mutex>

#include "internal/aws/credentials.h"
#include "internal/k8sclient/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::resourcedetectionprocessor::eks {

namespace {

namespace mp = metadataproviders;

// The EKS service's domain in projected service-account token paths, and
// the host-name prefix of EKS OIDC issuers.
constexpr std::string_view kEKSDomain = "eks.amazonaws.com";
constexpr std::string_view kEKSOIDCPrefix = "oidc.eks.";

class Detector final : public internal::Detector {
 public:
  Detector(Logger logger, const Config& cfg, bool fail, Sources src)
      : logger_(std::move(logger)),
        env_(std::move(src.env)),
        api_(std::move(src.api)),
        imds_(std::move(src.imds)),
        imds_accessible_(std::move(src.imds_accessible)),
        cluster_name_enabled_(cfg.resource_attributes.k8s_cluster_name.enabled),
        rb_(cfg.resource_attributes),
        fail_(fail) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    // Needs no lock, as it does not touch the builder. A true answer also means that api_ is set,
    // which both routes rely on.
    Result<bool> eks = IsEKS(ctx);
    // Being unable to tell is kept apart from a plain "no": the flag gives each its own error, and
    // without the flag both give an empty detection.
    if (!eks.ok()) {
      logger_.Debug("Unable to identify EKS environment", {ErrorField(eks.error())});
      if (fail_) return Errorf("eks metadata unavailable: {}", eks.error());
      return internal::Detected{};
    }
    if (!*eks) {
      if (fail_) return Error::New("eks metadata unavailable: not running on EKS");
      return internal::Detected{};
    }
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("aws");
    rb_.SetCloudPlatform("aws_eks");
    // The probe runs anew on each detection, so the route may differ from one to the next. The
    // lock is held until the chosen route returns.
    Result<internal::Detected> out = imds_accessible_(ctx) ? FromIMDS(ctx) : FromAPI(ctx);
    // On success the route has already emitted; just the error path leaves attributes behind in
    // the builder.
    if (!out.ok()) (void)rb_.Emit();  // the next detection starts empty
    return out;
  }

 private:
  std::string Env(const char* name) const { return env_(name).value_or(""); }

  // Tries the environment first, then the OIDC issuer, then the cluster version, and stops at the
  // first sign of EKS.
  Result<bool> IsEKS(const Context& ctx) {
    // Without the service host variable or an API provider the answer is "no", not an error, and
    // api_ is not used below this line when null.
    if (Env("KUBERNETES_SERVICE_HOST").empty() || !api_) return false;
    if (Env("AWS_WEB_IDENTITY_TOKEN_FILE").find(kEKSDomain) != std::string::npos) return true;
    if (Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE").find("eks-pod-identity") != std::string::npos) return true;
    // A failed issuer lookup is not reported; control falls through to the version check, whose
    // failure does become the error.
    if (Result<std::string> issuer = api_->OIDCIssuer(ctx);
        issuer.ok() && issuer->find(kEKSOIDCPrefix) != std::string::npos) {
      return true;
    }
    Result<std::string> version = api_->ClusterVersion(ctx);
    if (!version.ok()) return Errorf("isEks() error retrieving cluster version: {}", version.error());
    // A version such as "v1.29.0-eks-abc123" matches; "v1.29.0" does not.
    return version->find("-eks-") != std::string::npos;
  }

  // Empties the shared builder, so it has to run with mu_ held, as it does in both routes.
  Result<internal::Detected> Emit() {
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }

  // Entered with mu_ held. Each step adds to the builder, so with the flag off a later failure
  // still reports the attributes set before it.
  Result<internal::Detected> FromIMDS(const Context& ctx) {
    Result<aws::imds::InstanceIdentityDocument> doc = imds_->Get(ctx);
    if (!doc.ok()) {
      if (fail_) return doc.error();
      logger_.Debug("EKS IMDS metadata unavailable", {ErrorField(doc.error())});
      return Emit();
    }
    rb_.SetHostID(doc->instance_id);
    rb_.SetCloudAvailabilityZone(doc->availability_zone);
    rb_.SetCloudRegion(doc->region);
    rb_.SetCloudAccountID(doc->account_id);
    rb_.SetHostImageID(doc->image_id);
    rb_.SetHostType(doc->instance_type);
    Result<std::string> hostname = imds_->Hostname(ctx);
    // With the flag off the route ends here, so the cluster name is not looked up either.
    if (!hostname.ok()) {
      if (fail_) return hostname.error();
      logger_.Debug("EKS IMDS hostname unavailable", {ErrorField(hostname.error())});
      return Emit();
    }
    rb_.SetHostName(*hostname);
    // The name takes a further request, which is spared when the attribute is off.
    if (cluster_name_enabled_) {
      // GetInstanceMetadata takes no region or instance argument, so both are handed over first;
      // keep this order.
      api_->SetRegionInstanceID(doc->region, doc->instance_id);
      Result<mp::eks::InstanceMetadata> meta = api_->GetInstanceMetadata(ctx);
      if (!meta.ok()) {
        if (fail_) return meta.error();
        logger_.Debug("EKS instance metadata unavailable", {ErrorField(meta.error())});
      } else {
        rb_.SetK8SClusterName(meta->cluster_name);
      }
    }
    return Emit();
  }

  // Entered with mu_ held. The first call supplies instance id, zone and region, the second the
  // rest; if just the second fails and the flag is off, those three are still reported.
  Result<internal::Detected> FromAPI(const Context& ctx) {
    Result<mp::eks::InstanceMetadata> k8s = api_->GetK8sInstanceMetadata(ctx);
    if (!k8s.ok()) {
      if (fail_) return k8s.error();
      logger_.Debug("EKS k8s instance metadata unavailable", {ErrorField(k8s.error())});
      return Emit();
    }
    rb_.SetHostID(k8s->instance_id);
    rb_.SetCloudAvailabilityZone(k8s->availability_zone);
    rb_.SetCloudRegion(k8s->region);
    Result<mp::eks::InstanceMetadata> meta = api_->GetInstanceMetadata(ctx);
    if (!meta.ok()) {
      if (fail_) return meta.error();
      logger_.Debug("EKS instance metadata unavailable", {ErrorField(meta.error())});
      return Emit();
    }
    rb_.SetCloudAccountID(meta->account_id);
    rb_.SetHostImageID(meta->image_id);
    rb_.SetHostType(meta->instance_type);
    rb_.SetHostName(meta->hostname);
    // No check of cluster_name_enabled_ is needed to save a request, because the name comes with
    // the same reply as the host attributes.
    rb_.SetK8SClusterName(meta->cluster_name);
    return Emit();
  }

  Logger logger_;
  LookupEnv env_;
  // Null when the process is not inside a cluster; IsEKS tests it before any use.
  std::unique_ptr<mp::eks::Provider> api_;
  std::unique_ptr<mp::ec2::Provider> imds_;
  std::function<bool(const Context&)> imds_accessible_;
  bool cluster_name_enabled_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  bool fail_;
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                           bool fail_on_missing_metadata, Sources sources) {
  return std::make_shared<Detector>(std::move(logger), cfg, fail_on_missing_metadata, std::move(sources));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = mp::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  auto imds = std::make_shared<aws::imds::Client>(aws::imds::Options{.endpoint = c.imds_endpoint}, *http);
  // A separate client with a single attempt, so that a failed probe is not retried before the
  // detection turns to the other route.
  auto probe = std::make_shared<aws::imds::Client>(aws::imds::Options{.endpoint = c.imds_endpoint, .max_attempts = 1},
                                                   *http);
  Result<std::shared_ptr<aws::CredentialsProvider>> creds = aws::NewDefaultCredentialsChain(
      aws::ChainOptions{.imds = imds, .http = *http});
  if (!creds.ok()) return creds.error();
  // Read once, at creation: a later change of the variable has no effect. An unset variable, or
  // none configured, gives an empty node name.
  const std::string node = c.node_from_env_var.empty() ? "" : ProcessEnv(c.node_from_env_var.c_str()).value_or("");
  Sources src{.env = ProcessEnv,
              .imds = mp::ec2::NewProvider(imds),
              .imds_accessible = [probe, logger = set.telemetry.logger](const Context& ctx) {
                Result<std::string> id = probe->GetMetadata(ctx, "instance-id");
                if (!id.ok()) logger.Debug("EC2 Metadata service is not accessible", {ErrorField(id.error())});
                // Success of the request is what counts; the returned id itself is not used.
                return id.ok();
              }};
  // Outside a cluster there is no API provider: detections report that
  // this is not EKS.
  k8sclient::Environment env = k8sclient::Environment::FromProcess();
  Result<k8sclient::RestConfig> rest = k8sclient::InClusterConfig(env);
  if (rest.ok()) {
    Result<std::shared_ptr<k8sclient::Client>> client = k8sclient::Client::New(*rest);
    // Unlike a missing in-cluster configuration, a client that cannot be built from an existing
    // one fails the creation.
    if (!client.ok()) {
      return Errorf("failed to initialize provider. Could not create clientset for Kubernetes client: {}",
                    client.error());
    }
    // The region is not known yet, so the provider gets a factory that builds the EC2 client for a
    // given region. The factory holds its own shared references to the credentials and the HTTP
    // client, which keeps them alive after this function returns.
    src.api = mp::eks::NewProvider(
        node, *client,
        [endpoint = c.ec2_endpoint, creds = *creds,
         http = *http](const std::string& region) -> Result<std::unique_ptr<aws::ec2api::API>> {
          if (region.empty()) return Error::New("ec2: no region");
          return aws::ec2api::NewClient({.region = region, .endpoint = endpoint, .credentials = creds, .http = http});
        });
  } else {
    set.telemetry.logger.Debug("eks: not inside a Kubernetes cluster", {ErrorField(rest.error())});
  }
  return NewDetectorWithSources(set.telemetry.logger, c, fail_on_missing_metadata, std::move(src));
}

}  // namespace quarnel::resourcedetectionprocessor::eks
