// Outgoing HTTP requests: the request and response records, header maps and
// the round-tripper contract that client stages, middleware extensions and
// authenticators implement.
//
//   nethttp::Request req{.method = "POST", .url = "https://host/v1/logs"};
//   req.header.Set("Content-Type", "application/x-protobuf");
//   req.body = std::make_unique<BytesReader>(std::move(bytes));
//   Result<std::unique_ptr<nethttp::Response>> r = client.Do(req);
//   if (r.ok()) ReadAll(*(*r)->body, out);   // the body streams; close it when done
//
// A stage wraps the next one and forwards the request, changed in place or
// replaced by a new one. Stages are shared by many tasks at once and keep no
// per-request state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarnel::nethttp {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the others lower case ("content-type" →
// "Content-Type"). A name holding a space or another character that is not
// allowed in a header name is returned unchanged.
inline std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (unsigned char c : name) {
    if (!token(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Header values by canonical name, each name with its values in order.
class Header {
 public:
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)] = {std::move(value)}; }
  void Add(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)].push_back(std::move(value)); }
  void Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }
  // The first value, or "" when the name is absent.
  std::string Get(std::string_view name) const {
    auto it = values_.find(CanonicalHeaderKey(name));
    return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
  }
  const std::vector<std::string>* Values(std::string_view name) const {
    auto it = values_.find(CanonicalHeaderKey(name));
    return it == values_.end() ? nullptr : &it->second;
  }
  bool Has(std::string_view name) const { return values_.count(CanonicalHeaderKey(name)) != 0; }
  const std::map<std::string, std::vector<std::string>>& Items() const { return values_; }
  bool empty() const { return values_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Request {
  Context ctx = Context::Background();
  std::string method = "GET";
  std::string url;
  // Sent as the Host header when non-empty; else the host of the URL.
  std::string host{};
  Header header{};
  // Null: no body. Read to its end (and closed) by the transport.
  std::unique_ptr<ReadCloser> body{};
  // The body's length when known, else -1 (the body is sent in chunks).
  int64_t content_length = -1;
};

struct Response {
  int status_code = 0;
  std::string proto{};  // "HTTP/1.1", "HTTP/2"
  Header header{};
  // Never null: the answer's body as it arrives. Closing it early ends the
  // transfer; reading past the client's time-out fails.
  std::unique_ptr<ReadCloser> body{};
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req (which may be changed in place) and returns the answer once its
  // headers arrived, or the failure of sending.
  virtual Result<std::unique_ptr<Response>> RoundTrip(Request& req) = 0;
};

// A round-tripper made of a function, for small stages and tests.
class RoundTripperFunc final : public RoundTripper {
 public:
  using Fn = std::function<Result<std::unique_ptr<Response>>(Request&)>;
  explicit RoundTripperFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<std::unique_ptr<Response>> RoundTrip(Request& req) override { return fn_(req); }

 private:
  Fn fn_;
};

}  // namespace quarnel::nethttp
