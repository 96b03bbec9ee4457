// The request and response of a diagnostic page handler, independent of
// the HTTP server that serves it.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace quarnel::service::zpages {

struct PageRequest {
  // Decoded query parameters; the first value of a repeated parameter.
  std::map<std::string, std::string, std::less<>> query;

  // The parameter's value, "" when absent.
  std::string Query(std::string_view key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
};

struct PageResponse {
  std::map<std::string, std::string> headers;
  std::ostringstream body;
};

inline constexpr std::string_view kContentTypeHTML = "text/html; charset=utf-8";

}  // namespace quarnel::service::zpages
