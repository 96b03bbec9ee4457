/*
 * Gathers the facts about one instance by starting a task per item and letting each task fill its
 * own field of a shared record. Each task asks Token for the cached or a newly fetched token, then
 * sends its GET with that token as a header. The token and its expiry are the state shared between
 * tasks and between calls, and mu_ guards both. The record reaches the caller only if the whole
 * group reports no error, so partial data is not returned.
 */
#include "internal/metadataproviders/alibabaecs/metadata.h"

#include <mutex>

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::alibabaecs {

namespace {

using namespace std::chrono_literals;
namespace mh = metadatahttp;

constexpr auto kRequestTimeout = 5s;

// Tells an answer that exceeded the size limit from other failures by the start of the error text,
// so this prefix must stay in step with the text metadatahttp produces.
bool Oversized(const Error& err) { return err.Message().starts_with("metadata answer larger"); }

class Client final : public Provider {
 public:
  Client(std::string endpoint, std::shared_ptr<confighttp::Client> client, Clock now)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), now_(std::move(now)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  Result<Metadata> GetMetadata(const Context& ctx) override {
    Metadata md;
    const std::pair<const char*, std::string*> items[] = {
        {"hostname", &md.hostname},
        {"image-id", &md.image_id},
        {"instance-id", &md.instance_id},
        {"instance/instance-type", &md.instance_type},
        {"owner-account-id", &md.owner_account_id},
        {"region-id", &md.region_id},
        {"zone-id", &md.zone_id},
    };
    // Each task writes through a different pointer, so md needs no lock. The tasks refer to md and
    // items on this stack frame and must have ended when RunGroup returns.
    Error err = mh::RunGroup(ctx, std::size(items), [&](const Context& group, size_t i) -> Error {
      Result<std::string> v = Item(group, items[i].first);
      if (!v.ok()) return Errorf("failed to get {}: {}", items[i].first, v.error());
      *items[i].second = std::move(*v);
      return {};
    });
    if (err) return err;
    return md;
  }

 private:
  // Holds the lock throughout, so concurrent items wait for one request.
  Result<std::string> Token(const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    // A token counts as expired at the very instant expiry_ is reached. After a failed fetch
    // token_ and expiry_ keep their old values, so the next call tries again.
    if (!token_.empty() && now_() < expiry_) return token_;
    auto [bounded, cancel] = ctx.WithTimeout(kRequestTimeout);
    nethttp::Request req{.ctx = bounded, .method = "PUT", .url = endpoint_ + "/latest/api/token"};
    req.header.Set("X-aliyun-ecs-metadata-token-ttl-seconds", std::to_string(kTokenTTL.count()));
    req.content_length = 0;
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) {
      if (Oversized(r.error())) return Errorf("failed to read token response: {}", r.error());
      return Errorf("failed to get metadata token: {}", r.error());
    }
    if (r->status != 200) return Errorf("token request returned {}: {}", r->status, mh::Excerpt(r->body));
    // The body becomes a header value as it stands, so an empty one or one unfit for a header is
    // refused before it can be cached.
    if (r->body.empty() || !mh::IsHeaderSafe(r->body)) {
      return Error::New("failed to read token response: not a token");
    }
    token_ = std::move(r->body);
    // The time is counted from the arrival of the answer. Keeping the token 21300 s of its 21600 s
    // leaves 300 s in which a request already under way can still use it.
    expiry_ = now_() + kTokenKept;
    return token_;
  }

  Result<std::string> Item(const Context& ctx, const std::string& item) {
    Result<std::string> token = Token(ctx);
    if (!token.ok()) return token.error();
    return mh::Item(*client_, ctx, endpoint_ + "/latest/meta-data/" + item, item,
                    {{"X-aliyun-ecs-metadata-token", *token}}, kRequestTimeout, *token);
  }

  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
  Clock now_;
  std::mutex mu_;
  std::string token_;  // under mu_
  std::chrono::steady_clock::time_point expiry_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client, Clock now) {
  return std::make_unique<Client>(std::move(endpoint), std::move(client), std::move(now));
}

}  // namespace quarnel::metadataproviders::alibabaecs
