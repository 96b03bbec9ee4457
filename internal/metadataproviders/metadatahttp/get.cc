#include "internal/metadataproviders/metadatahttp/get.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/confighttp/client.h"
#include "internal/base/io.h"
#include "internal/base/named_file.h"
#include "internal/base/thread.h"

namespace quarnel::metadataproviders::metadatahttp {

namespace {

Result<Reply> Read(Result<std::unique_ptr<nethttp::Response>> resp, size_t max) {
  if (!resp.ok()) return resp.error();
  std::vector<uint8_t> body;
  Error err = ReadAll(*(*resp)->body, body, max);
  (void)(*resp)->body->Close();  // the body was read to its end or abandoned
  if (err) {
    if (err.Message() == "read limit exceeded") {
      return Error::New("metadata answer larger than " + std::to_string(max) + " bytes");
    }
    return err;
  }
  return Reply{.status = (*resp)->status_code, .body = std::string(body.begin(), body.end())};
}

}  // namespace

Result<Reply> Do(const confighttp::Client& client, nethttp::Request& req, size_t max) {
  return Read(client.Do(req), max);
}

Result<Reply> Get(nethttp::RoundTripper& rt, const Context& ctx, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers, size_t max) {
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  return Read(rt.RoundTrip(req), max);
}

Result<std::string> Item(const confighttp::Client& client, const Context& ctx, const std::string& url,
                         std::string_view item, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout, std::string_view secret) {
  auto [bounded, cancel] = ctx.WithTimeout(timeout);
  nethttp::Request req{.ctx = bounded, .method = "GET", .url = url};
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  Result<Reply> r = Do(client, req);
  cancel();
  if (!r.ok()) {
    if (r.error().Message().starts_with("metadata answer larger")) {
      return Errorf("failed to read metadata {}: {}", item, r.error());
    }
    return Errorf("failed to get metadata {}: {}", item, r.error());
  }
  if (r->status != 200) return Errorf("metadata {} returned {}: {}", item, r->status, Excerpt(r->body, secret));
  return std::move(r->body);
}

Error RunGroup(const Context& ctx, size_t n, const std::function<Error(const Context& group, size_t i)>& fn) {
  auto [group, cancel] = ctx.WithCancel();
  std::mutex mu;
  Error first;
  std::vector<std::jthread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto run = [&, i, group = group, cancel = cancel] {
      Error err = fn(group, i);
      if (!err) return;
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = std::move(err);
      cancel();
    };
    // A task that cannot be started runs here.
    Result<std::jthread> t = StartThread("metadata-get", run);
    if (t.ok()) {
      tasks.push_back(std::move(t.value()));
    } else {
      run();
    }
  }
  for (std::jthread& t : tasks) t.join();
  cancel();
  return first;
}

std::string StatusText(int code) {
  struct Phrase {
    int code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.code == code) return std::to_string(code) + " " + p.text;
  }
  return std::to_string(code);
}

Result<std::shared_ptr<confighttp::Client>> NewDefaultClient(const component::TelemetrySettings& set) {
  confighttp::ClientConfig cfg = confighttp::NewDefaultClientConfig();
  cfg.timeout = {};
  Result<std::unique_ptr<confighttp::Client>> c = cfg.ToClient(Context::Background(), nullptr, set);
  if (!c.ok()) return c.error();
  return std::shared_ptr<confighttp::Client>(std::move(*c));
}

std::string Excerpt(std::string_view body) {
  constexpr size_t kMax = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < body.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (body.size() > kMax) out += "...";
  return out;
}

std::string Excerpt(std::string_view body, std::string_view secret) {
  if (secret.empty()) return Excerpt(body);
  std::string clean;
  for (size_t at = 0;;) {
    const size_t hit = body.find(secret, at);
    clean.append(body.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    clean += "[redacted]";
    at = hit + secret.size();
  }
  return Excerpt(clean);
}

bool IsHeaderSafe(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  constexpr size_t kMaxSecretBytes = 64 * 1024;
  Result<std::string> text = ReadNamedFile("secret file", path, kMaxSecretBytes);
  if (!text.ok()) return text.error();
  std::string value = std::move(*text);
  const size_t first = value.find_first_not_of(" \t\r\n");
  const size_t last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (!IsHeaderSafe(value)) return Error::New("read " + path + ": the secret holds control characters");
  return value;
}

}  // namespace quarnel::metadataproviders::metadatahttp
