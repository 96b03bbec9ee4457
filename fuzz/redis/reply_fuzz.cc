// Replies come from whatever answers on the configured port: the reader
// must refuse or accept any bytes without crashing, never claim more bytes
// than it was given, ask for more only when the reply is incomplete, and
// point the reply's text inside the input.
//
// Input: the first byte sets the reply cap (0..255 bytes, 255: the
// default), the rest is the stream, read reply after reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/redisreceiver/internal/resp/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::redisreceiver::resp;
  if (size == 0) return 0;
  const size_t cap = data[0] == 255 ? kDefaultMaxReplyBytes : data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  while (true) {
    quarnel::Result<Parsed> p = ParseReply(in, cap);
    if (!p.ok()) return 0;
    if (p->consumed == 0) {
      if (p->need <= in.size()) std::abort();  // incomplete yet enough bytes
      // Given what it asked for (any bytes), it must move on: complete or
      // asking for more still.
      return 0;
    }
    if (p->consumed > in.size()) std::abort();
    const std::string_view t = p->reply.text;
    if (!t.empty() && (t.data() < in.data() || t.data() + t.size() > in.data() + p->consumed)) std::abort();
    if (p->reply.kind == ReplyKind::Bulk && t.size() > cap) std::abort();
    in.remove_prefix(p->consumed);
  }
}
