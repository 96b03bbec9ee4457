/*
 * Makes a single GET for the droplet's JSON document and decodes three members of it. GetMetadata
 * bounds the request in time, requires status 200 and hands the body to DecodeMetadata, adding a
 * prefix to request and decoding errors. An absent document travels through both as an empty
 * optional, so callers must test for a value even after success.
 */
#include "internal/metadataproviders/digitalocean/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::digitalocean {

namespace {

using namespace std::chrono_literals;
namespace sj = simdjson;
namespace mj = metadatahttp::json;

class ClientImpl final : public Client {
 public:
  // Trailing slashes are dropped because the path appended later brings its own; "host//" and
  // "host" lead to the same URL.
  ClientImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<std::optional<Metadata>> GetMetadata(const Context& ctx) override {
    auto [bounded, cancel] = ctx.WithTimeout(2s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = endpoint_ + "/metadata/v1.json"};
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    // Do has returned by now and the reply holds its body, so ending the bounded context does not
    // disturb the reads below.
    cancel();
    if (!r.ok()) return Errorf("digitalocean: metadata request: {}", r.error());
    if (r->status != 200) {
      // At most the first 256 bytes of the body are quoted; a shorter body is quoted whole.
      return Error::New("unexpected response from metadata API, status " + std::to_string(r->status) + ": " +
                        r->body.substr(0, 256));
    }
    Result<std::optional<Metadata>> md = DecodeMetadata(r->body);
    if (!md.ok()) return Errorf("digitalocean: failed to decode metadata: {}", md.error());
    return md;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_shared<ClientImpl>(std::move(endpoint), std::move(client));
}

// Null is handled before the members are looked up. The first member that fails ends the decoding,
// so a half-filled record is not returned. The parser must outlive root, which points into its
// memory.
Result<std::optional<Metadata>> DecodeMetadata(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return std::optional<Metadata>();
  Metadata out;
  if (Error err = mj::Int(root, "droplet_id", out.droplet_id)) return err;
  if (Error err = mj::Text(root, "hostname", out.hostname)) return err;
  if (Error err = mj::Text(root, "region", out.region)) return err;
  return std::optional<Metadata>(std::move(out));
}

}  // namespace quarnel::metadataproviders::digitalocean
