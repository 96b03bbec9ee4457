#include "internal/metadataproviders/metadatahttp/get.h"

#include <cstdint>
#include <vector>

#include "config/confighttp/client.h"

namespace quarnel::metadataproviders::metadatahttp {

Result<Reply> Do(const confighttp::Client& client, nethttp::Request& req, size_t max) {
  Result<std::unique_ptr<nethttp::Response>> resp = client.Do(req);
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

}  // namespace quarnel::metadataproviders::metadatahttp
