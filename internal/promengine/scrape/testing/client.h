// A client for the scrape tests that answers from memory: every URL whose
// host begins with "down" is refused ("connection refused"), every other
// one gets the text page that page(url) gives.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/nethttp/roundtripper.h"

namespace quarnel::promengine::scrape::testing {

inline std::shared_ptr<nethttp::RoundTripper> PageClient(std::function<std::string(const std::string& url)> page) {
  return std::make_shared<nethttp::RoundTripperFunc>(
      [page = std::move(page)](nethttp::Request& req) -> Result<std::unique_ptr<nethttp::Response>> {
        if (req.url.find("//down") != std::string::npos) return Error::New("connection refused");
        auto r = std::make_unique<nethttp::Response>();
        r->status_code = 200;
        r->header.Set("Content-Type", "text/plain; version=0.0.4");
        const std::string body = page(req.url);
        r->body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
        return r;
      });
}

}  // namespace quarnel::promengine::scrape::testing
