/*
 * Runs HTTP requests through libcurl and gathers the answers in memory. A CurlEasy holds a copy of
 * its request, sets up the handle from it and collects body and headers through static callbacks
 * that get the object as user data; Finish then adds the result code and hands the response over.
 * Perform drives one such object to its end, while PerformAll drives many under one multi handle.
 * TestPKI supplies certificate files that a request can name.
 */
#include "internal/httpserver/testing/curl_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "internal/base/testing/certificates.h"

namespace quarnel::httpserver::testing {

std::string CurlResponse::Header(std::string_view name) const {
  for (const std::string& line : header_lines) {
    size_t colon = line.find(':');
    // The first colon must stand right after a name of the same length, so "Content" does not
    // match "Content-Length: 3" (7 against 14), and the status line fails like any other line.
    if (colon != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), line.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      continue;
    }
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return {};
}

// Options are set from the member copy req_, not from the argument: curl keeps bare pointers to
// the post body and to this object, so both must stay put until the transfer is over.
CurlEasy::CurlEasy(const CurlRequest& req) : h_(curl_easy_init()), req_(req) {
  curl_easy_setopt(h_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("QUARNEL_CURL_VERBOSE") != nullptr) curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h_, CURLOPT_TIMEOUT, req_.timeout_s);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
  switch (req_.proto) {
    case Proto::kHTTP1:
    case Proto::kHTTP1TLS: curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); break;
    case Proto::kH2C: curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE); break;
    case Proto::kH2TLS: curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); break;
  }
  if (!req_.ca_file.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, req_.ca_file.c_str());
  if (!req_.cert_file.empty()) curl_easy_setopt(h_, CURLOPT_SSLCERT, req_.cert_file.c_str());
  if (!req_.key_file.empty()) curl_easy_setopt(h_, CURLOPT_SSLKEY, req_.key_file.c_str());
  if (req_.streamed_body_size > 0) {
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h_, CURLOPT_READDATA, this);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.streamed_body_size));
  } else if (req_.has_body || !req_.body.empty()) {
    // curl does not copy this buffer. With has_body set and an empty body it still sends a POST,
    // of length 0.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
  }
  // This only replaces the method word; whether a body is sent was settled by the options above.
  if (!req_.method.empty()) curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  for (const std::string& h : req_.headers) headers_ = curl_slist_append(headers_, h.c_str());
  if (headers_ != nullptr) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
}

CurlEasy::~CurlEasy() {
  curl_slist_free_all(headers_);
  curl_easy_cleanup(h_);
}

// Call it once, after the transfer: it moves the collected response out of the object. After a
// failure before any answer, status stays 0 and error holds curl's text.
CurlResponse CurlEasy::Finish(CURLcode code) {
  resp_.code = code;
  if (code != CURLE_OK) resp_.error = curl_easy_strerror(code);
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &resp_.status);
  curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &resp_.http_version);
  return std::move(resp_);
}

size_t CurlEasy::OnWrite(char* p, size_t size, size_t n, void* self) {
  static_cast<CurlEasy*>(self)->resp_.body.append(p, size * n);
  return size * n;
}

size_t CurlEasy::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* me = static_cast<CurlEasy*>(self);
  std::string line(p, size * n);
  // A new response head (after "100 Continue") starts the list again.
  if (line.rfind("HTTP/", 0) == 0) me->resp_.header_lines.clear();
  me->resp_.header_lines.push_back(std::move(line));
  return size * n;
}

size_t CurlEasy::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* me = static_cast<CurlEasy*>(self);
  // For 100000 bytes and a 65536 byte buffer the calls give 65536, then 34464; a further call
  // gives 0, which curl takes as the end of the body.
  size_t k = std::min(size * n, me->req_.streamed_body_size - me->sent_);
  std::memset(p, 'x', k);
  me->sent_ += k;
  return k;
}

CurlResponse Perform(const CurlRequest& req) {
  CurlEasy e(req);
  return e.Finish(curl_easy_perform(e.Handle()));
}

// Results keep the order of the requests, whichever finishes first, because each finished handle
// is looked up by its index.
std::vector<CurlResponse> PerformAll(const std::vector<CurlRequest>& reqs) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  std::vector<std::unique_ptr<CurlEasy>> easies;
  for (const CurlRequest& r : reqs) {
    easies.push_back(std::make_unique<CurlEasy>(r));
    // Without a fresh connection, and with waiting for multiplexing turned on, HTTP/2 requests to
    // one host could share a connection.
    curl_easy_setopt(easies.back()->Handle(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easies.back()->Handle(), CURLOPT_PIPEWAIT, 0L);
    curl_multi_add_handle(m, easies.back()->Handle());
  }
  std::vector<CurlResponse> out(reqs.size());
  int running = 1;
  while (running > 0) {
    curl_multi_perform(m, &running);
    int msgs = 0;
    // Messages are drained after every perform, also the last one that sets running to 0, since
    // that call may report the final transfers.
    while (CURLMsg* msg = curl_multi_info_read(m, &msgs)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (size_t i = 0; i < easies.size(); ++i) {
        if (easies[i]->Handle() == msg->easy_handle) out[i] = easies[i]->Finish(msg->data.result);
      }
    }
    if (running > 0) curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  // Handles leave the multi handle before it is cleaned up, and the easy handles are freed only
  // when easies goes out of scope after that.
  for (auto& e : easies) curl_multi_remove_handle(m, e->Handle());
  curl_multi_cleanup(m);
  return out;
}

TestPKI::TestPKI() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/httpserver_pki_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  const quarnel::certtest::TestCertificates certs(dir.string());
  if (!certs.Make({})) throw std::runtime_error("openssl failed");
  ca = certs.CAFile();
  server_cert = certs.ServerCertFile();
  server_key = certs.ServerKeyFile();
  client_cert = certs.ClientCertFile();
  client_key = certs.ClientKeyFile();
}

TestPKI::~TestPKI() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace quarnel::httpserver::testing
