// A loopback OTLP/HTTP sink for the self-telemetry tests: it keeps every
// request (target, headers with lower-case names) and decodes the body,
// gunzipped when so encoded, with libprotobuf into the message M.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/compress/testing/reference_codecs.h"
#include "internal/httpserver/server.h"

namespace quarnel::service::testutil {

// The server runs from construction to destruction. Its handler captures this and fills received_
// on the server's threads, so tests read through Requests, which copies under the lock.
template <class M>
class OTLPSink {
 public:
  struct Received {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    M request;
    // False when the body did not parse; such a request is still kept and answered with 200.
    bool decoded = false;
  };

  OTLPSink() {
    server_ = httpserver::Server::New(
        {.handler = nethttp::MakeHandler([this](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
           std::vector<uint8_t> raw;
           EXPECT_FALSE(ReadAll(*r.body, raw));
           Received rec{.target = r.target, .headers = {}, .request = {}};
           for (const auto& f : r.header.Fields()) {
             std::string name = f.first;
             // The cast matters: tolower is undefined for negative char values.
             for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             // If a name occurs twice, the later value replaces the earlier one.
             rec.headers[name] = f.second;
           }
           std::string body(raw.begin(), raw.end());
           if (rec.headers["content-encoding"] == "gzip") body = compress::testing::GunzipOr(body);
           rec.decoded = rec.request.ParseFromString(body);
           {
             std::lock_guard lock(mu_);
             // Stored before the answer is written, so a client that has its response finds the
             // request in Requests.
             received_.push_back(std::move(rec));
           }
           w.Headers().Set("Content-Type", "application/x-protobuf");
           w.WriteHeader(200);
         }),
         .io_threads = 1,
         .workers = 2});
    // Port 0 lets the system pick a free one; it is read back before the listener is moved into
    // Serve.
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port_ = l->Port();
    EXPECT_FALSE(server_->Serve(std::move(*l)));
  }
  // The explicit stop is needed because server_ is declared first and so destroyed last, after the
  // mutex and vector its handler uses.
  ~OTLPSink() { server_->Shutdown(); }
  int Port() const { return port_; }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits (generously: the machine may be loaded) for at least n requests.
  bool WaitFor(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Looks every 20 ms and gives up with false after 60 s; extra requests also satisfy the wait.
    while (std::chrono::steady_clock::now() < deadline) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace quarnel::service::testutil
