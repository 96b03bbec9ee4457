/*
 * Plays the transport from memory: each send is recorded in members, while headers_sent_ and
 * ended_ hold the state against which the order of calls is checked.
 */
#include "internal/grpc/stream.h"

#include "internal/base/misuse.h"

namespace quarnel::grpc {

MemoryStream::MemoryStream(HeaderList request_headers, std::vector<uint8_t> body, Context ctx, Peer peer)
    : request_headers_(std::move(request_headers)),
      body_(std::move(body)),
      ctx_(std::move(ctx)),
      peer_(std::move(peer)) {}

void MemoryStream::CheckOpen() const {
  if (ended_) Misuse("gRPC stream used after its end");
}

Error MemoryStream::SendHeaders(const HeaderList& headers, bool end_stream) {
  CheckOpen();
  if (headers_sent_) Misuse("gRPC stream headers sent twice");
  headers_sent_ = true;
  headers_ = headers;
  // With ended_ set, CheckOpen reports any later send as misuse, trailers included.
  if (end_stream) ended_with_headers_ = ended_ = true;
  return {};
}

Error MemoryStream::SendData(std::span<const uint8_t> data) {
  CheckOpen();
  if (!headers_sent_) Misuse("gRPC stream data before headers");
  // Chunks are joined, so their boundaries can't be seen afterwards.
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

Error MemoryStream::SendTrailers(const HeaderList& trailers) {
  CheckOpen();
  if (!headers_sent_) Misuse("gRPC stream trailers before headers");
  trailers_ = trailers;
  ended_ = true;
  return {};
}

std::string MemoryStream::Find(std::string_view name) const {
  // The first exact match counts, and a header hides a trailer of the same name. A field with an
  // empty value looks the same as a missing one.
  for (const HeaderField& h : headers_) {
    if (h.name == name) return h.value;
  }
  for (const HeaderField& h : trailers_) {
    if (h.name == name) return h.value;
  }
  return "";
}

}  // namespace quarnel::grpc
