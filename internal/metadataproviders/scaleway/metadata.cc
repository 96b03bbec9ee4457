#include "internal/metadataproviders/scaleway/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::scaleway {

namespace {

using namespace std::chrono_literals;
namespace sj = simdjson;
namespace mj = metadatahttp::json;

class ClientImpl final : public Client {
 public:
  ClientImpl(std::vector<std::string> endpoints, std::shared_ptr<confighttp::Client> client)
      : endpoints_(std::move(endpoints)), client_(std::move(client)) {
    for (std::string& e : endpoints_) {
      while (!e.empty() && e.back() == '/') e.pop_back();
    }
  }

  Result<std::optional<Metadata>> GetMetadataWithContext(const Context& ctx) override {
    if (endpoints_.empty()) return Error::New("scaleway: metadata request: no service address");
    const std::string& base = Find(ctx);
    auto [bounded, cancel] = ctx.WithTimeout(3s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = base + "/conf?format=json"};
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    cancel();
    if (!r.ok()) return Errorf("scaleway: metadata request: {}", r.error());
    if (r->status != 200) {
      return Error::New("scaleway: metadata request answered status " + metadatahttp::StatusText(r->status));
    }
    Result<std::optional<Metadata>> md = DecodeMetadata(r->body);
    if (!md.ok()) return Errorf("scaleway: failed to decode metadata: {}", md.error());
    return md;
  }

 private:
  const std::string& Find(const Context& ctx) const {
    for (const std::string& e : endpoints_) {
      if (ctx.Done()) break;
      auto [bounded, cancel] = ctx.WithTimeout(3s);
      nethttp::Request req{.ctx = bounded, .method = "GET", .url = e + "/"};
      Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
      cancel();
      if (r.ok() && r->status == 200) return e;
    }
    return endpoints_.front();
  }

  std::vector<std::string> endpoints_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::vector<std::string> endpoints, std::shared_ptr<confighttp::Client> client) {
  return std::make_shared<ClientImpl>(std::move(endpoints), std::move(client));
}

Result<std::optional<Metadata>> DecodeMetadata(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return std::optional<Metadata>();
  Metadata out;
  for (auto [key, field] :
       {std::pair{"id", &out.id}, std::pair{"name", &out.name}, std::pair{"organization", &out.organization},
        std::pair{"commercial_type", &out.commercial_type}}) {
    if (Error err = mj::Text(root, key, *field)) return err;
  }
  std::optional<sj::dom::element> member;
  if (Error err = mj::Member(root, "location", member)) return err;
  if (member) {
    if (Error err = mj::Text(*member, "zone_id", out.zone_id)) return err;
  }
  if (Error err = mj::Member(root, "image", member)) return err;
  if (member) {
    if (Error err = mj::Text(*member, "id", out.image.id)) return err;
    if (Error err = mj::Text(*member, "name", out.image.name)) return err;
  }
  return std::optional<Metadata>(std::move(out));
}

}  // namespace quarnel::metadataproviders::scaleway
