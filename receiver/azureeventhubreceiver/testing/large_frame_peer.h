// A loopback AMQP peer for tests of the client's frame bound after the open
// exchange: it completes SASL (offering ANONYMOUS and PLAIN, accepting what
// the client picks) and the open exchange (announcing `max_frame`), waits
// until the client attaches a link (it has taken the peer's open by then),
// and sends one frame of `frame` bytes: the begin of the client's session,
// its properties padded to that length.
//
// A frame within the bound is sent whole and followed by a close carrying
// kCloseDescription; one over it is sent only in part (`partial` bytes), so
// that a client waiting to buffer it all waits forever, while one that
// refuses the length closes the connection.
//
//   testing::LargeFramePeer peer({.frame = 65536});
//   ... "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) + ...
//   peer.ClientMaxFrame()  // the max-frame-size the client's open announced
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "receiver/azureeventhubreceiver/testing/loopback_peer.h"

namespace quarnel::azureeventhubreceiver::testing {

class LargeFramePeer {
 public:
  static constexpr const char* kCloseDescription = "closing after the large frame";

  struct Options {
    uint32_t max_frame = 65536;  // announced in the peer's open
    uint32_t frame = 65536;      // the large frame's length
    uint32_t partial = 4096;     // what is sent of a frame over max_frame
    // The large frame follows the peer's open at once, in the same write,
    // instead of after the client's first attach.
    bool with_open = false;
  };

  explicit LargeFramePeer(Options opts) : opts_(opts) {}
  LargeFramePeer(const LargeFramePeer&) = delete;
  LargeFramePeer& operator=(const LargeFramePeer&) = delete;

  int Port() const { return server_.Port(); }
  // Connections that reached the large frame and were served to their end.
  int LargeFramesSent() const { return large_sent_.load(); }
  // The SASL mechanism the client chose and the max-frame-size its open
  // announced (0: none) on the last connection.
  std::string Mechanism() const {
    std::lock_guard lock(mu_);
    return mechanism_;
  }
  uint32_t ClientMaxFrame() const { return client_max_frame_.load(); }

 private:
  // One connection, up to the large frame (and the client's close after it).
  bool Exchange(int c, const std::atomic<bool>& stop) {
    std::string bytes;
    if (!LoopbackPeer::Read(c, bytes, 8) || bytes != std::string("AMQP\x03\x01\x00\x00", 8)) return false;
    const std::string mechs = Symbol("ANONYMOUS") + Symbol("PLAIN");
    const std::string offer = Described(
        0x40, List({std::string("\xE0", 1) + Size8(mechs.size()) + "\x02\xA3" + Unprefixed(mechs)}));
    if (!LoopbackPeer::Send(c, bytes + Frame(1, offer))) return false;
    std::string init;
    if (!ReadFrame(c, init) || Code(init) != 0x41) return false;
    {
      std::lock_guard lock(mu_);
      mechanism_ = FirstSymbol(init);
    }
    if (!LoopbackPeer::Send(c, Frame(1, Described(0x44, List({std::string("\x50\x00", 2)}))))) return false;
    if (!LoopbackPeer::Read(c, bytes, 8) || bytes != std::string("AMQP\x00\x01\x00\x00", 8)) return false;
    if (!LoopbackPeer::Send(c, bytes)) return false;
    // The client's open, then its attach: it has read the peer's open.
    std::string frame;
    do {
      if (!ReadFrame(c, frame)) return false;
    } while (Code(frame) != 0x10);
    client_max_frame_.store(OpenMaxFrame(frame));
    const std::string open = Described(0x10,
                                       List({Str("large-frame-peer"), std::string("\x40", 1), Uint(opts_.max_frame)}));
    std::string out = Frame(0, open);
    if (!opts_.with_open) {
      if (!LoopbackPeer::Send(c, out)) return false;
      out.clear();
      do {
        if (!ReadFrame(c, frame)) return false;
      } while (Code(frame) != 0x12);
    }
    const std::string big = PaddedBegin(opts_.frame);
    if (opts_.frame <= opts_.max_frame) {
      const std::string error = Described(0x1D, List({Symbol("amqp:internal-error"), Str(kCloseDescription)}));
      out += big + Frame(0, Described(0x18, List({error})));
    } else {
      out += big.substr(0, opts_.partial);
    }
    if (!LoopbackPeer::Send(c, out)) return false;
    // Until the client closes (or the peer is stopped).
    while (!stop && ReadFrame(c, frame)) {
    }
    return true;
  }

  // A begin answering the client's session, of exactly n bytes as a frame.
  static std::string PaddedBegin(uint32_t n) {
    auto build = [](uint32_t pad) {
      const std::string entries = Symbol("padding") + std::string("\xB0", 1) + LoopbackPeer::Be32(pad) +
                                  std::string(pad, 'p');
      const std::string props = std::string("\xD1", 1) + LoopbackPeer::Be32(static_cast<uint32_t>(4 + entries.size())) +
                                LoopbackPeer::Be32(2) + entries;
      return Frame(0, Described(0x11, List({std::string("\x60\x00\x00", 3), Uint(0), Uint(2048), Uint(2048),
                                            std::string("\x40\x40\x40", 3), props})));
    };
    const size_t base = build(0).size();
    return build(n > base ? static_cast<uint32_t>(n - base) : 0);
  }

  static std::string Size8(size_t v) { return std::string(1, static_cast<char>(v)); }
  static std::string Uint(uint32_t v) { return std::string("\x70", 1) + LoopbackPeer::Be32(v); }
  static std::string Symbol(const std::string& s) { return std::string("\xA3", 1) + Size8(s.size()) + s; }
  static std::string Str(const std::string& s) { return std::string("\xA1", 1) + Size8(s.size()) + s; }
  // Symbols without their constructors, as an array's elements are.
  static std::string Unprefixed(const std::string& symbols) {
    std::string out;
    for (size_t i = 0; i + 1 < symbols.size(); i += 2 + static_cast<uint8_t>(symbols[i + 1])) {
      out += symbols.substr(i + 1, 1 + static_cast<uint8_t>(symbols[i + 1]));
    }
    return out;
  }
  static std::string List(std::initializer_list<std::string> fields) {
    std::string body;
    for (const std::string& f : fields) body += f;
    return std::string("\xD0", 1) + LoopbackPeer::Be32(static_cast<uint32_t>(4 + body.size())) +
           LoopbackPeer::Be32(static_cast<uint32_t>(fields.size())) + body;
  }
  static std::string Described(uint8_t code, const std::string& value) {
    return std::string("\x00\x53", 2) + static_cast<char>(code) + value;
  }
  static std::string Frame(uint8_t type, const std::string& body) {
    return LoopbackPeer::Be32(static_cast<uint32_t>(8 + body.size())) + std::string(1, '\x02') +
           static_cast<char>(type) + std::string(2, '\0') + body;
  }

  // The performative's code of a frame's body (after its header), 0 if none.
  static uint8_t Code(const std::string& body) {
    return body.size() >= 3 && body[0] == '\0' && body[1] == '\x53' ? static_cast<uint8_t>(body[2]) : 0;
  }
  // The first field of a sasl-init, a symbol (the mechanism).
  static std::string FirstSymbol(const std::string& body) {
    size_t at = FirstField(body);
    if (at + 2 > body.size() || static_cast<uint8_t>(body[at]) != 0xA3) return "";
    return body.substr(at + 2, static_cast<uint8_t>(body[at + 1]));
  }
  // Where the list of a performative's fields starts, past its header.
  static size_t FirstField(const std::string& body) {
    if (body.size() < 4) return body.size();
    switch (static_cast<uint8_t>(body[3])) {
      case 0xC0: return 6;
      case 0xD0: return 12;
      default: return body.size();
    }
  }
  // The third field of an open (container-id and hostname before it).
  static uint32_t OpenMaxFrame(const std::string& body) {
    size_t at = FirstField(body);
    for (int field = 0; field < 2 && at < body.size(); ++field) {
      const uint8_t t = static_cast<uint8_t>(body[at]);
      if (t == 0x40) {
        at += 1;
      } else if ((t == 0xA1 || t == 0xA3) && at + 1 < body.size()) {
        at += 2 + static_cast<uint8_t>(body[at + 1]);
      } else if ((t == 0xB1 || t == 0xB3) && at + 4 < body.size()) {
        at += 5 + ((static_cast<uint8_t>(body[at + 1]) << 24) | (static_cast<uint8_t>(body[at + 2]) << 16) |
                   (static_cast<uint8_t>(body[at + 3]) << 8) | static_cast<uint8_t>(body[at + 4]));
      } else {
        return 0;
      }
    }
    if (at >= body.size()) return 0;
    switch (static_cast<uint8_t>(body[at])) {
      case 0x43: return 0;
      case 0x52: return at + 1 < body.size() ? static_cast<uint8_t>(body[at + 1]) : 0;
      case 0x70:
        if (at + 4 >= body.size()) return 0;
        return (static_cast<uint32_t>(static_cast<uint8_t>(body[at + 1])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(body[at + 2])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(body[at + 3])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(body[at + 4]));
      default: return 0;
    }
  }

  // One frame of the client's (at most 1 MiB), its body past the header.
  static bool ReadFrame(int c, std::string& body) {
    std::string head;
    if (!LoopbackPeer::Read(c, head, 8)) return false;
    const uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>(head[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(head[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(head[2])) << 8) |
                          static_cast<uint32_t>(static_cast<uint8_t>(head[3]));
    const size_t doff = static_cast<size_t>(static_cast<uint8_t>(head[4])) * 4;
    if (size < 8 || size > (1u << 20) || doff < 8 || doff > size) return false;
    std::string rest;
    if (!LoopbackPeer::Read(c, rest, size - 8)) return false;
    body = rest.substr(doff - 8);
    return true;
  }

  Options opts_;
  mutable std::mutex mu_;
  std::string mechanism_;
  std::atomic<uint32_t> client_max_frame_{0};
  std::atomic<int> large_sent_{0};
  LoopbackPeer server_{[this](int c, const std::atomic<bool>& stop) {
    if (Exchange(c, stop)) large_sent_.fetch_add(1);
  }};
};

}  // namespace quarnel::azureeventhubreceiver::testing
