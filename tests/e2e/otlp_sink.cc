#include "tests/e2e/otlp_sink.h"

#include <zlib.h>
#include <zstd.h>

#include "internal/base/io.h"

namespace quarnel::e2e {

namespace {

bool Gunzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool Unzstd(const std::string& in, std::string& out) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[16384];
  size_t rc = 1;
  bool ok = true;
  while (input.pos < input.size && rc != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) {
      ok = false;
      break;
    }
    out.append(buf, output.pos);
  }
  ZSTD_freeDStream(ds);
  return ok && rc == 0;
}

}  // namespace

bool Decompress(const std::string& encoding, const std::string& in, std::string& out) {
  out.clear();
  bool ok = true;
  if (encoding == "gzip") {
    ok = Gunzip(in, out);
  } else if (encoding == "zstd") {
    ok = Unzstd(in, out);
  } else {
    out = in;
  }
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

OTLPSink::~OTLPSink() { server_->Shutdown(); }

std::vector<SinkRequest> OTLPSink::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void OTLPSink::Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  std::vector<uint8_t> raw;
  Error read_err = ReadAll(*r.body, raw);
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
  if (reply.status == 200 && opts_.responder) reply = opts_.responder(req);
  if (opts_.keep && reply.status >= 200 && reply.status < 300) {
    std::lock_guard lock(mu_);
    accepted_.push_back(std::move(req));
  }
  for (const auto& [k, v] : reply.headers) w.Headers().Add(k, v);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
}

}  // namespace quarnel::e2e
