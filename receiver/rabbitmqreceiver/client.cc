/*
 * Fetches four kinds of documents from the RabbitMQ management API over HTTP. Each public getter
 * passes Get a path and a lambda that decodes the body into the getter's local result; Get sends
 * the request, checks the status, reads the body under a size cap and runs the lambda. Failures
 * travel back as Error values and are also logged at debug level by the getter. NewClient builds
 * the HTTP client, warns about unencrypted credentials and wraps it all in a RabbitmqClient.
 */
#include "receiver/rabbitmqreceiver/client.h"

#include <charconv>
#include <new>
#include <system_error>

#include "internal/base/base64.h"
#include "internal/base/loopback.h"
#include "internal/base/read_capped.h"
#include "internal/coreinternal/parseutils/url.h"
#include "receiver/rabbitmqreceiver/config.h"

namespace quarnel::rabbitmqreceiver {

namespace {

// The room for a body of the length the answer declares, when that is
// within max: taken at once, the body is read without the copies of a
// growing buffer (at the end a buffer twice the body while the one before
// is still held). The declared length only sizes the room; the read stays
// capped at max whatever arrives.
size_t DeclaredRoom(const nethttp::Header& header, size_t max) {
  const std::string v = header.Get("Content-Length");
  size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole header value must be a number: "512" with max 1000 gives 512, while "512x", an
  // absent header, a value too large for size_t or one above max gives 0, which reserves nothing
  // ahead.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > max) return 0;
  return n;
}

class RabbitmqClient final : public Client {
 public:
  RabbitmqClient(std::unique_ptr<confighttp::Client> client, std::string endpoint, std::string username,
                 std::string password, Logger logger, size_t max_body)
      : client_(std::move(client)),
        host_endpoint_(std::move(endpoint)),
        authorization_("Basic " + Base64Encode(username + ":" + password)),
        logger_(std::move(logger)),
        max_body_(max_body) {}

  Result<std::string> GetClusterName(const Context& ctx) override {
    models::ClusterName out;
    // Capturing out by reference is sound because Get runs the lambda before it returns and does
    // not keep it.
    if (Error err = Get(ctx, "/api/cluster-name", [&](std::string& b) { return models::DecodeClusterName(b, out); })) {
      logger_.Debug("Failed to retrieve cluster name", {ErrorField(err)});
      return err;
    }
    // out.name is a member, not a local variable, so without std::move it would be copied.
    return std::move(out.name);
  }

  Result<std::vector<models::Exchange>> GetExchanges(const Context& ctx) override {
    std::vector<models::Exchange> out;
    // When decoding fails the error is returned alone, and whatever the decoder had already put
    // into out is dropped.
    if (Error err = Get(ctx, "/api/exchanges", [&](std::string& b) { return models::DecodeExchanges(b, out); })) {
      logger_.Debug("Failed to retrieve exchanges", {ErrorField(err)});
      return err;
    }
    return out;
  }

  Result<std::vector<models::Node>> GetNodes(const Context& ctx) override {
    std::vector<models::Node> out;
    if (Error err = Get(ctx, "/api/nodes", [&](std::string& b) { return models::DecodeNodes(b, out); })) {
      logger_.Debug("Failed to retrieve nodes", {ErrorField(err)});
      return err;
    }
    return out;
  }

  Result<std::vector<models::Queue>> GetQueues(const Context& ctx) override {
    std::vector<models::Queue> out;
    if (Error err = Get(ctx, "/api/queues", [&](std::string& b) { return models::DecodeQueues(b, out); })) {
      logger_.Debug("Failed to retrieve queues", {ErrorField(err)});
      return err;
    }
    return out;
  }

 private:
  // decode takes the body as a mutable string and is called at most once, only after a 200 answer
  // has been read in full.
  template <class Decode>
  Error Get(const Context& ctx, std::string_view path, Decode decode) {
    const std::string url = host_endpoint_ + std::string(path);
    // The parsed URL is used only as a check; the request carries the url string itself.
    if (Result<parseutils::URL> u = parseutils::ParseURL(url); !u.ok()) {
      return Errorf("failed to create get request for path {}: {}", path, u.error());
    }
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
    req.header.Set("Authorization", authorization_);
    Result<std::unique_ptr<nethttp::Response>> resp = client_->DoFollowingRedirects(req);
    if (!resp.ok()) return Errorf("failed to make http request: {}", resp.error());
    nethttp::Response& r = **resp;
    // Closes the body on every way out below, exceptions included. It is declared after resp and
    // so destroyed before it, while the response still exists. A close failure can only be logged,
    // since the return value is settled by then.
    struct Closer {
      nethttp::Response& r;
      const Logger& logger;
      ~Closer() {
        if (Error err = r.body->Close()) logger.Warn("failed to close response body", {ErrorField(err)});
      }
    } closer{r, logger_};
    // Any status but 200 is an error, other 2xx codes included. The payload goes to the debug log
    // only; the returned error carries just the code, and failing to read the payload does not
    // change it.
    if (r.status_code != 200) {
      logger_.Debug("rabbitMQ API non-200", {{"status_code", static_cast<int64_t>(r.status_code)}});
      std::string payload;
      if (Error err = ReadPrefix(*r.body, payload, kMaxErrorBodyBytes)) {
        logger_.Debug("failed to read payload error message", {ErrorField(err)});
      } else {
        logger_.Debug("rabbitMQ API Error",
                      {{"api_error", Plain::OfBytes(Plain::Bytes(payload.begin(), payload.end()))}});
      }
      return Errorf("non 200 code returned {}", r.status_code);
    }
    // Memory refused while the body is read or decoded fails this request
    // (and so this step of the scrape), not the process.
    std::string body;
    try {
      // The reservation sits inside the try because it can itself be refused memory.
      body.reserve(DeclaredRoom(r.header, max_body_));
      if (Error err = ReadAllCapped(*r.body, body, max_body_)) {
        // Matches the exact message text of ReadAllCapped, so the two must change together. With
        // max_body_ at 4096 the caller sees "failed to read response payload: response body
        // exceeds 4096 bytes".
        if (err.Message() == "read limit exceeded") err = Errorf("response body exceeds {} bytes", max_body_);
        return Errorf("failed to read response payload: {}", err);
      }
    } catch (const std::bad_alloc&) {
      // body is declared outside the try so that its size can be reported here; it is 0 when the
      // reservation itself failed.
      return Errorf("failed to read response payload: out of memory after {} bytes", body.size());
    }
    // A try of its own lets the message tell memory refused while decoding from memory refused
    // while reading.
    try {
      if (Error err = decode(body)) return Errorf("failed to decode response payload: {}", err);
    } catch (const std::bad_alloc&) {
      return Errorf("failed to decode response payload: out of memory decoding {} bytes", body.size());
    }
    return {};
  }

  std::unique_ptr<confighttp::Client> client_;
  std::string host_endpoint_;
  // The complete header value, built once in the constructor. Base64 is reversible, so treat it
  // like the password and keep it out of logs.
  std::string authorization_;
  Logger logger_;
  // Caps both the room reserved and the bytes read for a 200 answer; other answers are cut to
  // kMaxErrorBodyBytes instead.
  size_t max_body_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(const Context& ctx, const Config& cfg, const component::Host* host,
                                          const Logger& logger, const component::TelemetrySettings& set,
                                          size_t max_body) {
  confighttp::ClientConfig settings = cfg.client;
  component::Extensions extensions;
  // Without a host, ToClient gets a null pointer rather than an empty set of extensions. With one,
  // the pointer refers to a local and is valid only until this function returns.
  if (host != nullptr) extensions = host->GetExtensions();
  Result<std::unique_ptr<confighttp::Client>> c = settings.ToClient(ctx, host != nullptr ? &extensions : nullptr, set);
  if (!c.ok()) return Errorf("failed to create HTTP Client: {}", c.error());
  // This parse serves the warning alone: an endpoint that does not parse skips it and construction
  // goes on, while Get checks the full URL on each request.
  if (Result<parseutils::URL> u = parseutils::ParseURL(cfg.client.endpoint);
      u.ok() && u->scheme == "http" && !IsLoopbackHost(u->Hostname())) {
    logger.Warn("Credentials for the management API are sent unencrypted over http to another machine; use https",
                {{"endpoint", cfg.client.endpoint}});
  }
  return std::unique_ptr<Client>(std::make_unique<RabbitmqClient>(
      std::move(*c), cfg.client.endpoint, cfg.username, static_cast<std::string>(cfg.password), logger, max_body));
}

}  // namespace quarnel::rabbitmqreceiver
