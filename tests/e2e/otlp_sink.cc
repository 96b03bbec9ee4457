/*
 * Accepts posts on a loopback port, counts them and, if asked, decompresses and stores them. Serve
 * runs on the server's worker threads, so the counters are atomic and mu_ guards the stored
 * requests.
 */
#include "tests/e2e/otlp_sink.h"

#include "internal/base/io.h"
#include "internal/compress/testing/reference_codecs.h"

namespace quarnel::e2e {

using compress::testing::Gunzip;
using compress::testing::Unzstd;

bool Decompress(const std::string& encoding, const std::string& in, std::string& out) {
  // Clears before reading, so in and out must be different strings.
  out.clear();
  bool ok = true;
  if (encoding == "gzip") {
    ok = Gunzip(in, out);
  } else if (encoding == "zstd") {
    ok = Unzstd(in, out);
  } else {
    out = in;
  }
  // A decoder may have produced some output before it failed.
  if (!ok) out.clear();
  return ok;
}

OTLPSink::OTLPSink(Options opts) : opts_(std::move(opts)) {
  server_ = httpserver::Server::New(
      {.handler = nethttp::MakeHandler([this](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) { Serve(w, r); }),
       .io_threads = 1,
       .workers = opts_.workers});
  Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
  if (!l.ok()) return;
  const int port = l->Port();
  if (server_->Serve(std::move(*l))) return;
  base_ = "http://127.0.0.1:" + std::to_string(port);
}

// Stops the server while the mutex and list its handler uses still exist; as members declared
// after server_, they are destroyed before it.
OTLPSink::~OTLPSink() { server_->Shutdown(); }

std::vector<SinkRequest> OTLPSink::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void OTLPSink::Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  std::vector<uint8_t> raw;
  Error read_err = ReadAll(*r.body, raw);
  // Both counters include failed reads, and bytes_ counts the body as sent, before decompression.
  requests_.fetch_add(1);
  bytes_.fetch_add(raw.size());
  SinkRequest req{.path = r.target,
                  .content_type = std::string(r.header.Get("Content-Type")),
                  .content_encoding = std::string(r.header.Get("Content-Encoding")),
                  .body = {}};
  SinkReply reply;
  if (read_err) {
    reply.status = 400;
  } else if (opts_.keep) {
    if (!Decompress(req.content_encoding, std::string(raw.begin(), raw.end()), req.body)) reply.status = 400;
  }
  // The responder is skipped once a 400 is set. It runs outside the lock, so several workers may
  // call it at once.
  if (reply.status == 200 && opts_.responder) reply = opts_.responder(req);
  if (opts_.keep && opts_.retain && reply.status >= 200 && reply.status < 300) {
    std::lock_guard lock(mu_);
    accepted_.push_back(std::move(req));
  }
  for (const auto& [k, v] : reply.headers) w.Headers().Add(k, v);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
}

}  // namespace quarnel::e2e
