/*
 * Talks to two HTTP services: the instance's metadata server, and the Compute Engine REST API for
 * an instance's machine type and labels. Metadata items come back as raw text, with a missing item
 * marked by a shared sentinel error. For the REST API the builder first gets a token from its
 * source and then makes a client bound to that token. The JSON decoders at the end serve the
 * instance answer and the token answers of both credential sources.
 */
#include "internal/metadataproviders/gcp/metadata.h"

#include <simdjson.h>

#include "config/confighttp/client.h"
#include "internal/metadataproviders/gcp/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::gcp {

namespace {

namespace sj = simdjson;

// One shared object, created on first use: Get wraps it and IsNotDefined looks for it, so both
// must go through this function.
const Error& NotDefined() {
  static const Error err = Error::Sentinel("metadata: item not defined");
  return err;
}

class MetadataClientImpl final : public MetadataClient {
 public:
  // Trailing slashes are removed because the paths appended below begin with one; otherwise the
  // URL would hold a double slash.
  MetadataClientImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  // A 404 means the server is there but lacks the item, which callers can tell from other failures
  // through IsNotDefined. Any other status except 200 is a plain error.
  Result<std::string> Get(const Context& ctx, std::string_view item) override {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_ + "/computeMetadata/v1/" + std::string(item)};
    // The metadata server refuses requests without this header.
    req.header.Set("Metadata-Flavor", "Google");
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    if (!r.ok()) return Errorf("metadata: item {}: {}", Quote(item), r.error());
    if (r->status == 404) {
      return Error::Wrapping("metadata: item " + Quote(item) + " not defined", {NotDefined()});
    }
    if (r->status != 200) {
      return Errorf("metadata: item {} answered status {}", Quote(item), metadatahttp::StatusText(r->status));
    }
    return std::move(r->body);
  }

  // Any failure, a timeout included, counts as not being on GCE, so the caller cannot tell an
  // unreachable server from a foreign one.
  bool OnGCE(const Context& ctx) override {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_ + "/"};
    req.header.Set("Metadata-Flavor", "Google");
    Result<std::unique_ptr<nethttp::Response>> r = client_->Do(req);
    if (!r.ok()) return false;
    // The status alone is not enough, as some other server may answer at this address; the flavor
    // header in the reply identifies the metadata server.
    const bool on = (*r)->status_code == 200 && (*r)->header.Get("Metadata-Flavor") == "Google";
    (void)(*r)->body->Close();  // only the head matters
    return on;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

// Bound to the token it was built with and does not renew it. For a later call with a fresh token,
// build another client.
class RESTInstances final : public InstancesAPI {
 public:
  RESTInstances(std::string endpoint, std::string token, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), token_(std::move(token)), client_(std::move(client)) {}

  // Drops the token, so Get must not be called afterwards: it would send an empty bearer value.
  Error Close() override {
    token_.clear();
    return {};
  }

  Result<Instance> Get(const Context& ctx, const InstanceRequest& in) override {
    // The names go into the URL path unescaped, so characters that would change its structure are
    // refused. A zone "a/b" would add a path segment, and "?" would start a query. An empty name
    // would leave a segment out.
    for (const std::string* part : {&in.project, &in.zone, &in.instance}) {
      if (part->empty() || part->find_first_of("/?#%") != std::string::npos) {
        return Error::New("compute: instances.get: invalid name " + Quote(*part));
      }
    }
    nethttp::Request req{
        .ctx = ctx,
        .method = "GET",
        .url = endpoint_ + "/projects/" + in.project + "/zones/" + in.zone + "/instances/" + in.instance};
    req.header.Set("Authorization", "Bearer " + token_);
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    if (!r.ok()) return Errorf("compute: instances.get: {}", r.error());
    if (r->status != 200) {
      return Error::New("compute: instances.get answered status " + metadatahttp::StatusText(r->status));
    }
    Result<Instance> inst = DecodeInstance(r->body);
    if (!inst.ok()) return Errorf("compute: failed to decode instance: {}", inst.error());
    return inst;
  }

 private:
  std::string endpoint_;
  std::string token_;
  std::shared_ptr<confighttp::Client> client_;
};

// Trims the endpoint once for the clients it makes, and shares the token source and HTTP client
// with them across builds.
class RESTBuilder final : public InstancesBuilder {
 public:
  RESTBuilder(std::string endpoint, std::shared_ptr<TokenSource> tokens, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), tokens_(std::move(tokens)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  // Asks the source each time, so a client starts with a current token while the source decides
  // whether that needs a request.
  Result<std::unique_ptr<InstancesAPI>> BuildClient(const Context& ctx) override {
    Result<std::string> token = tokens_->Token(ctx);
    if (!token.ok()) return Errorf("compute: failed to get token: {}", token.error());
    return std::unique_ptr<InstancesAPI>(std::make_unique<RESTInstances>(endpoint_, std::move(*token), client_));
  }

 private:
  std::string endpoint_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<confighttp::Client> client_;
};

// The returned object points into the parser's memory. The caller must therefore own the parser,
// keep it alive while using the object and parse nothing else with it meanwhile.
Result<sj::dom::object> Root(sj::dom::parser& parser, std::string_view json) {
  sj::dom::element root;
  if (sj::error_code e = parser.parse(json.data(), json.size()).get(root); e != sj::SUCCESS) {
    return Error::New(sj::error_message(e));
  }
  sj::dom::object obj;
  if (root.get_object().get(obj) != sj::SUCCESS) return Error::New("answer is not an object");
  return obj;
}

}  // namespace

bool IsNotDefined(const Error& err) { return Is(err, NotDefined()); }

std::shared_ptr<MetadataClient> NewMetadataClient(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_shared<MetadataClientImpl>(std::move(endpoint), std::move(client));
}

std::shared_ptr<InstancesBuilder> NewRESTInstancesBuilder(std::string compute_endpoint,
                                                          std::shared_ptr<TokenSource> tokens,
                                                          std::shared_ptr<confighttp::Client> client) {
  return std::make_shared<RESTBuilder>(std::move(compute_endpoint), std::move(tokens), std::move(client));
}

// Unknown members are ignored, and an absent machineType or labels leaves its field at the
// default. A member of the wrong type fails the whole decoding instead of giving a partial
// instance. If a label key is repeated, the later value wins.
Result<Instance> DecodeInstance(std::string_view json) {
  sj::dom::parser parser;
  Result<sj::dom::object> obj = Root(parser, json);
  if (!obj.ok()) return obj.error();
  Instance out;
  for (sj::dom::key_value_pair kv : *obj) {
    if (kv.key == "machineType") {
      std::string_view s;
      if (kv.value.get_string().get(s) != sj::SUCCESS) return Error::New("machineType is not a string");
      out.machine_type = std::string(s);
    } else if (kv.key == "labels") {
      sj::dom::object labels;
      if (kv.value.get_object().get(labels) != sj::SUCCESS) return Error::New("labels is not an object");
      for (sj::dom::key_value_pair l : labels) {
        std::string_view v;
        if (l.value.get_string().get(v) != sj::SUCCESS) return Error::New("label value is not a string");
        // Key and value are copied because the views end with the parser.
        out.labels[std::string(l.key)] = std::string(v);
      }
    }
  }
  return out;
}

Result<AccessToken> DecodeTokenAnswer(std::string_view json) {
  sj::dom::parser parser;
  Result<sj::dom::object> obj = Root(parser, json);
  if (!obj.ok()) return obj.error();
  std::string_view token;
  if ((*obj)["access_token"].get_string().get(token) != sj::SUCCESS || token.empty()) {
    return Error::New("token answer without access_token");
  }
  // The token is later put into an Authorization header, so text unfit for a header is refused
  // here. The error does not quote it.
  if (!metadatahttp::IsHeaderSafe(token)) return Error::New("token answer with an unsafe access_token");
  AccessToken out{.access_token = std::string(token)};
  int64_t expires = 0;
  // A lifetime that is absent, not an integer, zero or negative is no error; the default of
  // AccessToken stays in place.
  if ((*obj)["expires_in"].get_int64().get(expires) == sj::SUCCESS && expires > 0) out.expires_in = expires;
  return out;
}

// For callers that need only the token text: the same checks apply, and the lifetime is dropped.
Result<std::string> DecodeToken(std::string_view json) {
  Result<AccessToken> t = DecodeTokenAnswer(json);
  if (!t.ok()) return t.error();
  return std::move(t->access_token);
}

}  // namespace quarnel::metadataproviders::gcp
