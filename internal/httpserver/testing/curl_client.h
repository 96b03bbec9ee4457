// A libcurl client for server tests: one request, or many at once over
// separate connections, in any HTTP version curl speaks.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarnel::httpserver::testing {

enum class Proto { kHTTP1, kH2C, kH2TLS, kHTTP1TLS };

struct CurlRequest {
  std::string url{};
  Proto proto = Proto::kHTTP1;
  std::string method{};  // empty: GET, or POST with a body
  std::string body{};
  bool has_body = false;
  // Sends body_size bytes of 'x' from a read callback (no buffer of that size).
  size_t streamed_body_size = 0;
  std::vector<std::string> headers{};
  std::string ca_file{};
  std::string cert_file{};
  std::string key_file{};
  long timeout_s = 20;
};

struct CurlResponse {
  int code = 0;  // CURLcode
  std::string error{};
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string body{};
  std::vector<std::string> header_lines{};  // response headers then trailers, as sent
  // The value of the first header line "name: value" (name case-insensitive).
  std::string Header(std::string_view name) const;
};

class CurlEasy {
 public:
  explicit CurlEasy(const CurlRequest& req);
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* Handle() { return h_; }
  CurlResponse Finish(CURLcode code);

 private:
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);
  CURL* h_;
  curl_slist* headers_ = nullptr;
  CurlRequest req_;
  CurlResponse resp_;
  size_t sent_ = 0;
};

CurlResponse Perform(const CurlRequest& req);
// All requests at once (one connection each), through one multi handle.
std::vector<CurlResponse> PerformAll(const std::vector<CurlRequest>& reqs);

// A CA with a server certificate for "localhost"/127.0.0.1 and a client
// certificate (quarnel::certtest::TestCertificates) in a temporary directory
// that is removed on destruction.
struct TestPKI {
  TestPKI();
  ~TestPKI();
  std::filesystem::path dir;
  std::string ca, server_cert, server_key, client_cert, client_key;
};

}  // namespace quarnel::httpserver::testing
