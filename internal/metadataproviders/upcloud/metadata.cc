/*
 * Fetches one JSON document and turns it into a Metadata record. GetMetadata sends the request,
 * sorts failures by stage into query, read, status and decode errors, and passes the body to
 * DecodeMetadata, which needs no network and can be called alone. The endpoint is used unchanged
 * as the full URL.
 */
#include "internal/metadataproviders/upcloud/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::upcloud {

namespace {

using namespace std::chrono_literals;
namespace mh = metadatahttp;
namespace mj = metadatahttp::json;

class ProviderImpl final : public Provider {
 public:
  ProviderImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  Result<Metadata> GetMetadata(const Context& ctx) override {
    auto [bounded, cancel] = ctx.WithTimeout(2s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = endpoint_};
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) {
      // An oversized answer is told from other failures only by the start of its message, so a
      // change to that wording would turn this "read" error into a "query" one.
      if (r.error().Message().starts_with("metadata answer larger")) {
        return Errorf("read Upcloud metadata: {}", r.error());
      }
      return Errorf("query Upcloud metadata: {}", r.error());
    }
    if (r->status != 200) return Error::New("Upcloud metadata replied with status code: " + mh::StatusText(r->status));
    Result<Metadata> md = DecodeMetadata(r->body);
    if (!md.ok()) return Errorf("decode Upcloud metadata: {}", md.error());
    return md;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

Result<Metadata> DecodeMetadata(std::string_view json) {
  // The parser owns the memory that root points into, so it must live until the last field is
  // read.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return Error::New("no document");
  Metadata md;
  // Building the list runs the four reads in order before the loop checks any result. If hostname
  // and region both fail, the hostname error is returned.
  for (Error err : {mj::Text(root, "cloud_name", md.cloud_name), mj::Text(root, "hostname", md.hostname),
                    mj::Text(root, "instance_id", md.instance_id), mj::Text(root, "region", md.region)}) {
    if (err) return err;
  }
  return md;
}

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_unique<ProviderImpl>(std::move(endpoint), std::move(client));
}

}  // namespace quarnel::metadataproviders::upcloud
