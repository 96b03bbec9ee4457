#include "internal/aws/imds.h"

#include "config/confighttp/client.h"
#include "internal/aws/json.h"
#include "internal/aws/retry.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::imds {

namespace {

namespace mh = metadataproviders::metadatahttp;
using namespace std::chrono_literals;

constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";
constexpr std::string_view kTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
// A token is renewed this long before the service lets it expire.
constexpr std::chrono::seconds kTokenMargin = 60s;

bool Retryable(int status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

int StatusCodeOf(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  return s == nullptr ? 0 : s->Status();
}

Result<InstanceIdentityDocument> DecodeInstanceIdentityDocument(std::string_view text) {
  simdjson::dom::parser parser;
  json::Element root;
  if (Error err = json::Parse(parser, text, root)) return err;
  InstanceIdentityDocument d;
  struct Member {
    std::string_view key;
    std::string InstanceIdentityDocument::*field;
  };
  static constexpr Member kMembers[] = {
      {"accountid", &InstanceIdentityDocument::account_id},
      {"architecture", &InstanceIdentityDocument::architecture},
      {"availabilityzone", &InstanceIdentityDocument::availability_zone},
      {"imageid", &InstanceIdentityDocument::image_id},
      {"instanceid", &InstanceIdentityDocument::instance_id},
      {"instancetype", &InstanceIdentityDocument::instance_type},
      {"privateip", &InstanceIdentityDocument::private_ip},
      {"region", &InstanceIdentityDocument::region},
  };
  Error err = json::Members(root, "identity document", [&](std::string_view k, json::Element v) -> Error {
    for (const Member& m : kMembers) {
      if (k == m.key) return json::Text(v, m.key, d.*m.field);
    }
    return {};
  });
  if (err) return err;
  return d;
}

Client::Client(Options opts, std::shared_ptr<confighttp::Client> http)
    : opts_(std::move(opts)), http_(std::move(http)) {
  while (!opts_.endpoint.empty() && opts_.endpoint.back() == '/') opts_.endpoint.pop_back();
  if (opts_.max_attempts < 1) opts_.max_attempts = 1;
}

std::chrono::steady_clock::time_point Client::Now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

Result<std::string> Client::GetMetadata(const Context& ctx, std::string_view path) {
  return Get(ctx, "/latest/meta-data/" + std::string(path));
}

Result<InstanceIdentityDocument> Client::GetInstanceIdentityDocument(const Context& ctx) {
  Result<std::string> body = Get(ctx, "/latest/dynamic/instance-identity/document");
  if (!body.ok()) return body.error();
  Result<InstanceIdentityDocument> doc = DecodeInstanceIdentityDocument(*body);
  if (!doc.ok()) return Errorf("imds: identity document: {}", doc.error());
  return doc;
}

Result<std::string> Client::Get(const Context& ctx, std::string_view path) {
  const std::string p(path);
  for (int attempt = 0;; ++attempt) {
    bool retry = false;
    Result<std::string> r = Once(ctx, p, retry);
    if (r.ok() || !retry || attempt + 1 >= opts_.max_attempts || ctx.Done()) return r;
    const auto delay = BackoffDelay(attempt, opts_.max_backoff, opts_.random ? opts_.random() : ThreadJitter());
    const bool slept = opts_.sleep ? opts_.sleep(ctx, delay) : ctx.Sleep(delay);
    if (!slept) return r;
  }
}

Result<std::string> Client::SessionToken(const Context& ctx, bool& retry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_unsupported_) return std::string();
  if (!token_.empty() && Now() < token_expiry_) return token_;
  const auto asked = Now();
  nethttp::Request req{.ctx = ctx, .method = "PUT", .url = opts_.endpoint + "/latest/api/token"};
  req.header.Set(std::string(kTTLHeader), std::to_string(opts_.token_ttl.count()));
  Result<mh::Reply> r = mh::Do(*http_, req);
  if (!r.ok()) {
    retry = true;
    return Errorf("imds: token: {}", r.error());
  }
  if (r->status == 403 || r->status == 404 || r->status == 405) {
    // The service takes no session tokens: requests go without one.
    token_unsupported_ = true;
    return std::string();
  }
  if (r->status != 200) {
    retry = Retryable(r->status);
    return Error::Make<StatusError>("imds: token answered status " + mh::StatusText(r->status), r->status);
  }
  if (r->body.empty() || r->body.find_first_of("\r\n") != std::string::npos) {
    return Error::New("imds: token: the answer is not a token");
  }
  token_ = std::move(r->body);
  token_expiry_ = asked + std::max<std::chrono::seconds>(opts_.token_ttl - kTokenMargin, opts_.token_ttl / 2);
  return token_;
}

Result<std::string> Client::Once(const Context& ctx, const std::string& path, bool& retry) {
  Result<std::string> token = SessionToken(ctx, retry);
  if (!token.ok()) return token.error();
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = opts_.endpoint + path};
  if (!token->empty()) req.header.Set(std::string(kTokenHeader), *token);
  Result<mh::Reply> r = mh::Do(*http_, req);
  if (!r.ok()) {
    retry = true;
    return Errorf("imds: GET {}: {}", path, r.error());
  }
  if (r->status == 401) {
    // The token was refused (expired or revoked): take a new one next time.
    std::lock_guard<std::mutex> lock(mu_);
    if (token_ == *token) token_.clear();
    token_unsupported_ = false;  // a service that refused the PUT before may want a token now
    retry = true;
  } else {
    retry = Retryable(r->status);
  }
  if (r->status != 200) {
    return Error::Make<StatusError>("imds: GET " + path + " answered status " + mh::StatusText(r->status), r->status);
  }
  return std::move(r->body);
}

}  // namespace quarnel::aws::imds
