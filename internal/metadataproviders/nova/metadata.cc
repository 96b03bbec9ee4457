#include "internal/metadataproviders/nova/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::nova {

namespace {

using namespace std::chrono_literals;
namespace mh = metadatahttp;
namespace mj = metadatahttp::json;

class Client final : public Provider {
 public:
  Client(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<Document> Get(const Context& ctx) override {
    Result<mh::Reply> r = Fetch(ctx, endpoint_ + "/openstack/latest/meta_data.json");
    if (!r.ok()) return Errorf("failed to query nova metadata service: {}", r.error());
    if (r->status != 200) return Errorf("metadata service returned {}: {}", r->status, mh::Excerpt(r->body));
    Result<Document> doc = DecodeDocument(r->body);
    if (!doc.ok()) return Errorf("failed to decode nova metadata: {}", doc.error());
    return doc;
  }

  Result<std::string> InstanceType(const Context& ctx) override {
    const std::string url = endpoint_ + "/latest/meta-data/instance-type";
    Result<mh::Reply> r = Fetch(ctx, url);
    if (!r.ok()) return Errorf("metadata GET {}: {}", url, r.error());
    if (r->status != 200) return Errorf("metadata {} returned {}: {}", url, r->status, mh::Excerpt(r->body));
    return std::move(r->body);
  }

 private:
  Result<mh::Reply> Fetch(const Context& ctx, const std::string& url) {
    auto [bounded, cancel] = ctx.WithTimeout(2s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = url};
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    return r;
  }

  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

Result<Document> DecodeDocument(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  Document d;
  if (root.is_null()) return d;
  std::optional<simdjson::dom::element> meta;
  for (Error err : {mj::Text(root, "availability_zone", d.availability_zone), mj::Text(root, "hostname", d.hostname),
                    mj::Text(root, "name", d.name), mj::Text(root, "project_id", d.project_id),
                    mj::Text(root, "uuid", d.uuid), mj::Member(root, "meta", meta)}) {
    if (err) return err;
  }
  if (meta) {
    simdjson::dom::object o;
    if (meta->get_object().get(o) == simdjson::SUCCESS) {
      for (auto field : o) {
        std::string_view v;
        if (field.value.get_string().get(v) == simdjson::SUCCESS) d.meta[std::string(field.key)] = std::string(v);
      }
    }
  }
  return d;
}

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_unique<Client>(std::move(endpoint), std::move(client));
}

}  // namespace quarnel::metadataproviders::nova
