// Any request body, under any message encoding and receive limit, must end
// in a status (never a crash, hang or a message above the limit); every
// message the server accepts is echoed back unchanged; and a message framed
// by our own writer reads back as itself.
//
// Input: byte 0 picks the message encoding (low 2 bits: none, gzip, zstd,
// snappy) and the receive limit (high 6 bits: 2^n bytes, at most 4 MiB);
// byte 1 whether the rest is the request body as is (even) or one message
// framed and compressed by our own writer first (odd).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/configgrpc/compressor.h"
#include "internal/grpc/framing.h"
#include "internal/grpc/server.h"
#include "internal/grpc/stream.h"

namespace {

using namespace quarnel;

const char* const kEncodings[] = {"", "gzip", "zstd", "snappy"};

grpc::Server& EchoServer() {
  static grpc::Server* server = [] {
    configgrpc::RegisterDefaultCompressors();
    return new grpc::Server(
        {.max_recv_msg_size = grpc::kDefaultMaxRecvMsgSize, .compressors = grpc::LookupIn(configgrpc::Compressors())});
  }();
  return *server;
}

std::vector<uint8_t> Responses(const std::vector<uint8_t>& body, std::shared_ptr<configgrpc::Compressor> dec) {
  BytesReader r(body);
  grpc::MessageReader mr(r, {.decompressor = std::move(dec), .max_size = INT64_MAX});
  auto m = mr.Next();
  if (!m.ok() || !*m) std::abort();
  return **m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* encoding = kEncodings[data[0] & 3];
  int64_t max = int64_t{1} << std::min(data[0] >> 2, 22);
  bool frame_first = (data[1] & 1) != 0;
  std::span<const uint8_t> rest(data + 2, size - 2);
  EchoServer();  // registers the compressors
  std::shared_ptr<configgrpc::Compressor> codec = *encoding ? configgrpc::Compressors().Get(encoding) : nullptr;

  std::vector<uint8_t> body(rest.begin(), rest.end());
  if (frame_first) {
    auto f = grpc::EncodeMessage(rest, codec.get());
    if (!f.ok()) std::abort();
    body = *f;
    // Our own frame reads back as the message, under a limit that fits both
    // the message and its compressed form.
    BytesReader r(body);
    int64_t fits = static_cast<int64_t>(std::max(rest.size(), body.size()));
    grpc::MessageReader mr(r, {.decompressor = codec, .max_size = fits});
    auto m = mr.Next();
    if (!m.ok() || !*m || **m != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
    auto end = mr.Next();
    if (!end.ok() || *end) std::abort();
  }

  // The reader alone: every message within the limit.
  {
    BytesReader r(body);
    grpc::MessageReader mr(r, {.decompressor = codec, .max_size = max});
    for (int i = 0; i < 1000; ++i) {
      auto m = mr.Next();
      if (!m.ok() || !*m) break;
      if (static_cast<int64_t>((*m)->size()) > max) std::abort();
    }
  }

  // Through the server: an echo of a unary call.
  static bool registered = [] {
    EchoServer().RegisterService(
        {.service_name = "f.Echo",
         .methods = {{"Say",
                      [](const Context&, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                        return std::vector<uint8_t>(req.begin(), req.end());
                      }}},
         .streams = {}});
    return true;
  }();
  (void)registered;
  grpc::HeaderList h{{":method", "POST"}, {":path", "/f.Echo/Say"}, {"content-type", "application/grpc"}};
  if (*encoding) h.push_back({"grpc-encoding", encoding});
  grpc::MemoryStream s(h, body);
  EchoServer().HandleStream(s);
  if (!s.Ended()) std::abort();
  std::string status = s.Find("grpc-status");
  if (status.empty()) std::abort();
  if (status == "0") {
    // The request held exactly one message: it comes back.
    BytesReader r(body);
    grpc::MessageReader mr(r, {.decompressor = codec, .max_size = INT64_MAX});
    auto m = mr.Next();
    if (!m.ok() || !*m || Responses(s.data(), codec) != **m) std::abort();
  }
  return 0;
}
