#include "internal/metadataproviders/akamai/metadata.h"

#include <simdjson.h>

#include <mutex>

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::metadataproviders::akamai {

namespace {

using namespace std::chrono_literals;
namespace sj = simdjson;
namespace mj = metadatahttp::json;

constexpr auto kTokenLifetime = 3600s;
constexpr auto kRenewBefore = 60s;

class ClientImpl final : public Client {
 public:
  ClientImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client,
             std::function<std::chrono::steady_clock::time_point()> now)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), now_(std::move(now)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  Result<Instance> GetInstance(const Context& ctx) override {
    for (int attempt = 0;; ++attempt) {
      Result<std::string> token = Token(ctx);
      if (!token.ok()) return token.error();
      nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_ + "/v1/instance"};
      req.header.Set("Metadata-Token", *token);
      req.header.Set("Accept", "application/json");
      Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
      if (!r.ok()) return Errorf("akamai: instance request: {}", r.error());
      if (r->status == 401 && attempt == 0) {
        Forget();
        continue;
      }
      if (r->status != 200) {
        return Error::New("akamai: instance request answered status " + metadatahttp::StatusText(r->status));
      }
      Result<Instance> inst = DecodeInstance(r->body);
      if (!inst.ok()) return Errorf("akamai: failed to decode instance: {}", inst.error());
      return inst;
    }
  }

 private:
  Result<std::string> Token(const Context& ctx) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!token_.empty() && now_() < expires_) return token_;
    }
    const auto asked = now_();
    nethttp::Request req{.ctx = ctx, .method = "PUT", .url = endpoint_ + "/v1/token"};
    req.header.Set("Metadata-Token-Expiry-Seconds", std::to_string(kTokenLifetime.count()));
    req.header.Set("Accept", "application/json");
    req.content_length = 0;
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    if (!r.ok()) return Errorf("akamai: token request: {}", r.error());
    if (r->status != 200) {
      return Error::New("akamai: token request answered status " + metadatahttp::StatusText(r->status));
    }
    Result<std::string> token = DecodeToken(r->body);
    if (!token.ok()) return Errorf("akamai: failed to decode token: {}", token.error());
    std::lock_guard<std::mutex> lock(mu_);
    token_ = *token;
    expires_ = asked + kTokenLifetime - kRenewBefore;
    return token;
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    token_.clear();
  }

  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
  std::chrono::steady_clock::time_point expires_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string endpoint, std::shared_ptr<confighttp::Client> client,
                                  std::function<std::chrono::steady_clock::time_point()> now) {
  return std::make_shared<ClientImpl>(std::move(endpoint), std::move(client), std::move(now));
}

Result<Instance> DecodeInstance(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return Error::New("document is null");
  Instance out;
  if (Error err = mj::Int(root, "id", out.id)) return err;
  for (auto [key, field] : {std::pair{"label", &out.label}, std::pair{"region", &out.region},
                            std::pair{"type", &out.type}, std::pair{"account_euuid", &out.account_euuid}}) {
    if (Error err = mj::Text(root, key, *field)) return err;
  }
  std::optional<sj::dom::element> image;
  if (Error err = mj::Member(root, "image", image)) return err;
  if (image) {
    if (Error err = mj::Text(*image, "id", out.image.id)) return err;
    if (Error err = mj::Text(*image, "label", out.image.label)) return err;
  }
  return out;
}

Result<std::string> DecodeToken(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  if (sj::error_code e = parser.parse(json.data(), json.size()).get(root); e != sj::SUCCESS) {
    return Error::New(sj::error_message(e));
  }
  sj::dom::array list;
  std::string_view token;
  if (root.get_array().get(list) != sj::SUCCESS || list.size() == 0 ||
      list.at(0).get_string().get(token) != sj::SUCCESS || token.empty()) {
    return Error::New("answer is not a list starting with a token");
  }
  return std::string(token);
}

}  // namespace quarnel::metadataproviders::akamai
