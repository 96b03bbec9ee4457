#include "internal/metadataproviders/ibmcloudclassic/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::ibmcloudclassic {

namespace {

using namespace std::chrono_literals;
namespace mh = metadatahttp;

std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

class Client final : public Provider {
 public:
  Client(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<InstanceMetadata> GetInstanceMetadata(const Context& ctx) override {
    InstanceMetadata md;
    struct Text {
      const char* name;
      const char* label;
      std::string* field;
    };
    const Text texts[] = {
        {"getId.txt", "instance ID", &md.id},
        {"getHostname.txt", "hostname", &md.hostname},
        {"getDatacenter.txt", "datacenter", &md.datacenter},
        {"getAccountId.txt", "account ID", &md.account_id},
        {"getGlobalIdentifier.txt", "global identifier", &md.global_identifier},
    };
    Error err = mh::RunGroup(ctx, std::size(texts), [&](const Context& group, size_t i) -> Error {
      Result<std::string> v = Fetch(group, texts[i].name);
      if (!v.ok()) return Errorf("failed to get {}: {}", texts[i].label, v.error());
      *texts[i].field = std::move(*v);
      return {};
    });
    if (err) return err;
    return md;
  }

 private:
  Result<std::string> Fetch(const Context& ctx, std::string_view name) {
    auto [bounded, cancel] = ctx.WithTimeout(5s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = endpoint_ + "/" + std::string(name)};
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) {
      if (r.error().Message().starts_with("metadata answer larger")) {
        return Errorf("failed to read response for {}: {}", name, r.error());
      }
      return Errorf("request for {} failed: {}", name, r.error());
    }
    if (r->status != 200) return Errorf("{} returned {}: {}", name, r->status, mh::Excerpt(r->body));
    return Trimmed(r->body);
  }

  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_unique<Client>(std::move(endpoint), std::move(client));
}

}  // namespace quarnel::metadataproviders::ibmcloudclassic
