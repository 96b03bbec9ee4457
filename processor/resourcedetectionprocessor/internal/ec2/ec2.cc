/*
 * Turns instance metadata, and optionally instance tags, into resource attributes. NewDetector
 * wires the HTTP client, IMDS client, credentials chain and EC2 client builder into a Sources
 * value; NewDetectorWithSources compiles the tag patterns and creates the Detector. Detect then
 * asks for the instance ID, the identity document and the hostname, in that order, and fetches
 * tags last because the API path needs the document's region and instance ID. Identity failures
 * may fail the detection, tag failures are only logged.
 */
#include "processor/resourcedetectionprocessor/internal/ec2/ec2.h"

#include <re2/re2.h>

#include <mutex>

#include "internal/aws/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::resourcedetectionprocessor::ec2 {

namespace {

namespace mp = metadataproviders::ec2;

// The match is unanchored: the pattern "e" selects team, while "^env$" selects env alone. An empty
// pattern list selects nothing.
bool Selected(const Patterns& patterns, std::string_view key) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

// Patterns and flags are set at construction and only read afterwards. The builder rb_ is refilled
// by each detection that gets as far as the identity attributes, which is why it has a mutex.
class Detector final : public internal::Detector {
 public:
  // Either flag turns failing on, so false in one cannot undo true in the other.
  Detector(Logger logger, const Config& cfg, bool fail, Sources src, Patterns patterns)
      : provider_(std::move(src.metadata)),
        tag_key_regexes_(std::move(patterns)),
        logger_(std::move(logger)),
        rb_(cfg.resource_attributes),
        build_client_(std::move(src.build_client)),
        default_http_(std::move(src.default_http)),
        fail_on_missing_metadata_(fail || cfg.fail_on_missing_metadata),
        tags_from_imds_(cfg.tags_from_imds) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    // This request decides whether the host counts as an EC2 instance. With the flag off, whatever
    // error it gives ends in an empty result.
    Result<std::string> id = provider_->InstanceID(ctx);
    if (!id.ok()) {
      logger_.Debug("EC2 metadata unavailable", {ErrorField(id.error())});
      if (fail_on_missing_metadata_) return id.error();
      return internal::Detected{};
    }
    Result<aws::imds::InstanceIdentityDocument> doc = provider_->Get(ctx);
    if (!doc.ok()) {
      logger_.Debug("EC2 instance identity document unavailable", {ErrorField(doc.error())});
      // Narrower than the check above: only a 404 counts as absent metadata. A 500 or a document
      // that does not parse is an error even with the flag off.
      if (!fail_on_missing_metadata_ && aws::imds::StatusCodeOf(doc.error()) == 404) return internal::Detected{};
      return Errorf("failed getting identity document: {}", doc.error());
    }
    // A failure here with the flag off costs only host.name; the rest of the identity is still
    // reported.
    Result<std::string> hostname = provider_->Hostname(ctx);
    if (!hostname.ok()) {
      if (fail_on_missing_metadata_) return Errorf("failed getting hostname: {}", hostname.error());
      logger_.Debug("EC2 hostname unavailable", {ErrorField(hostname.error())});
    }
    internal::Detected out;
    {
      // The lock spans the setters and Emit together, so two concurrent detections cannot mix
      // their values in one resource. No request is made while it is held.
      std::lock_guard<std::mutex> lock(mu_);
      rb_.SetCloudProvider("aws");
      rb_.SetCloudPlatform("aws_ec2");
      rb_.SetCloudRegion(doc->region);
      rb_.SetCloudAccountID(doc->account_id);
      rb_.SetCloudAvailabilityZone(doc->availability_zone);
      rb_.SetHostID(doc->instance_id);
      rb_.SetHostImageID(doc->image_id);
      rb_.SetHostType(doc->instance_type);
      if (hostname.ok()) rb_.SetHostName(*hostname);
      out.resource = rb_.Emit();
    }
    out.schema_url = std::string(internal::kSchemaURL);
    // The identity is complete at this point. Nothing below returns an error, even with
    // fail_on_missing_metadata_ set.
    if (tag_key_regexes_.empty()) return out;
    std::map<std::string, std::string> tags;
    if (tags_from_imds_) {
      Error failures;
      Result<std::map<std::string, std::string>> got = FetchTagsFromIMDS(ctx, *provider_, tag_key_regexes_, failures);
      // failures ends up with either the listing's error or the joined errors of single tags. In
      // the second case got is still ok and the tags that could be read are kept.
      if (!got.ok()) failures = got.error();
      if (failures) logger_.Debug("failed to fetch tags from IMDS", {ErrorField(failures)});
      if (got.ok()) tags = std::move(*got);
    } else {
      // A client carried by the context takes precedence over the default one.
      std::shared_ptr<confighttp::Client> http = default_http_;
      Result<std::shared_ptr<confighttp::Client>> given = internal::ClientFromContext(ctx);
      if (given.ok()) {
        http = std::move(*given);
      } else {
        logger_.Debug("Error retrieving client from context thus creating default", {ErrorField(given.error())});
      }
      Result<std::unique_ptr<aws::ec2api::API>> api = build_client_(ctx, doc->region, http);
      if (!api.ok()) {
        logger_.Debug("failed to build ec2 client", {ErrorField(api.error())});
        return out;
      }
      Result<std::map<std::string, std::string>> got = FetchTagsFromAPI(ctx, **api, doc->instance_id, tag_key_regexes_);
      if (!got.ok()) {
        logger_.Debug("failed fetching ec2 instance tags", {ErrorField(got.error())});
      } else {
        tags = std::move(*got);
      }
    }
    // Tags are put on the resource directly, not through rb_, so the resource_attributes switches
    // do not affect them.
    for (const auto& [k, v] : tags) out.resource->Attributes().PutStr("ec2.tag." + k, v);
    return out;
  }

 private:
  std::unique_ptr<mp::Provider> provider_;
  Patterns tag_key_regexes_;
  Logger logger_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  ClientBuilder build_client_;
  std::shared_ptr<confighttp::Client> default_http_;
  bool fail_on_missing_metadata_;
  bool tags_from_imds_;
};

}  // namespace

Result<std::map<std::string, std::string>> FetchTagsFromAPI(const Context& ctx, aws::ec2api::API& api,
                                                            const std::string& instance_id, const Patterns& patterns) {
  // The filter narrows the request to one instance; the patterns are applied here, to the reply.
  Result<std::vector<aws::ec2api::TagDescription>> described = api.DescribeTags(
      ctx, {{.name = "resource-id", .values = {instance_id}}});
  if (!described.ok()) return described.error();
  std::map<std::string, std::string> out;
  for (const aws::ec2api::TagDescription& t : *described) {
    if (Selected(patterns, t.key)) out[t.key] = t.value;
  }
  return out;
}

Result<std::map<std::string, std::string>> FetchTagsFromIMDS(const Context& ctx, mp::Provider& provider,
                                                             const Patterns& patterns, Error& failures) {
  // Without the key list there is nothing to read, so this error is returned and failures stays
  // untouched.
  Result<std::vector<std::string>> keys = provider.Tags(ctx);
  if (!keys.ok()) return keys.error();
  std::map<std::string, std::string> out;
  std::vector<Error> errs;
  for (const std::string& key : *keys) {
    // Each value costs a request of its own, so unselected keys are dropped before asking.
    if (!Selected(patterns, key)) continue;
    Result<std::string> v = provider.Tag(ctx, key);
    if (!v.ok()) {
      errs.push_back(Errorf("failed to get tag value for key {}: {}", Quote(key), v.error()));
      continue;
    }
    out[key] = std::move(*v);
  }
  failures = Join(errs);
  return out;
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                                   bool fail_on_missing_metadata, Sources sources) {
  Patterns patterns;
  for (const std::string& pattern : cfg.tags) {
    // Compiling here makes a bad pattern fail creation, not a later detection. Quiet stops RE2
    // from logging the error, which is returned instead.
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) return Error::New("error parsing regexp: " + re->error() + ": " + Quote(pattern));
    patterns.push_back(std::move(re));
  }
  return std::shared_ptr<internal::Detector>(std::make_shared<Detector>(
      std::move(logger), cfg, fail_on_missing_metadata, std::move(sources), std::move(patterns)));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  // One IMDS client serves both the metadata provider and the credentials chain.
  auto imds = std::make_shared<aws::imds::Client>(
      aws::imds::Options{.endpoint = c.imds_endpoint, .max_attempts = c.max_attempts, .max_backoff = c.max_backoff},
      *http);
  Result<std::shared_ptr<aws::CredentialsProvider>> creds = aws::NewDefaultCredentialsChain(
      aws::ChainOptions{.imds = imds, .http = *http});
  if (!creds.ok()) return creds.error();
  Sources src{
      .metadata = mp::NewProvider(imds),
      .build_client = [endpoint = c.ec2_endpoint, creds = *creds](
                          const Context&, const std::string& region,
                          std::shared_ptr<confighttp::Client> client) -> Result<std::unique_ptr<aws::ec2api::API>> {
        // Detect logs this error and returns the identity without tags.
        if (region.empty()) return Error::New("ec2: no region");
        return aws::ec2api::NewClient(
            {.region = region, .endpoint = endpoint, .credentials = creds, .http = std::move(client)});
      },
      .default_http = *http};
  return NewDetectorWithSources(set.telemetry.logger, c, fail_on_missing_metadata, std::move(src));
}

}  // namespace quarnel::resourcedetectionprocessor::ec2
