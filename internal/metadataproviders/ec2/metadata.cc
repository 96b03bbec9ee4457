/*
 * Wraps a shared IMDS client so that a failure says what was being asked for. The plain getters
 * and the tag listing go through one private helper that puts the path into the error, while the
 * identity document has its own client call. Nothing is cached here, so each call goes back to the
 * client.
 */
#include "internal/metadataproviders/ec2/metadata.h"

namespace quarnel::metadataproviders::ec2 {

namespace {

class MetadataClient final : public Provider {
 public:
  explicit MetadataClient(std::shared_ptr<aws::imds::Client> client) : client_(std::move(client)) {}

  Result<aws::imds::InstanceIdentityDocument> Get(const Context& ctx) override {
    Result<aws::imds::InstanceIdentityDocument> doc = client_->GetInstanceIdentityDocument(ctx);
    if (!doc.ok()) return Errorf("failed to get instance identity document: {}", doc.error());
    return doc;
  }
  Result<std::string> Hostname(const Context& ctx) override { return GetMetadata(ctx, "hostname"); }
  Result<std::string> InstanceID(const Context& ctx) override { return GetMetadata(ctx, "instance-id"); }
  Result<std::string> Tag(const Context& ctx, std::string_view key) override {
    return GetMetadata(ctx, "tags/instance/" + std::string(key));
  }
  // A failed listing carries both prefixes, the helper's inside this one: "failed to list tag keys
  // from IMDS: failed to get tags/instance from IMDS: ...".
  Result<std::vector<std::string>> Tags(const Context& ctx) override {
    Result<std::string> listing = GetMetadata(ctx, "tags/instance");
    if (!listing.ok()) return Errorf("failed to list tag keys from IMDS: {}", listing.error());
    return SplitTagKeys(*listing);
  }

 private:
  Result<std::string> GetMetadata(const Context& ctx, const std::string& path) {
    Result<std::string> v = client_->GetMetadata(ctx, path);
    if (!v.ok()) return Errorf("failed to get {} from IMDS: {}", path, v.error());
    return v;
  }

  std::shared_ptr<aws::imds::Client> client_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::shared_ptr<aws::imds::Client> client) {
  return std::make_unique<MetadataClient>(std::move(client));
}

std::vector<std::string> SplitTagKeys(std::string_view listing) {
  std::vector<std::string> out;
  // The bound is <= because start equals the size after a final newline; that last pass sees an
  // empty line and drops it. Without a final newline nl becomes the size and start ends one past
  // it. "Name\r\n\n env" gives "Name" and "env".
  for (size_t start = 0; start <= listing.size();) {
    size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(start, nl - start);
    const size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
      out.emplace_back(line);
    }
    start = nl + 1;
  }
  return out;
}

}  // namespace quarnel::metadataproviders::ec2
