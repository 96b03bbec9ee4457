// A loopback AMQP peer for tests of the client's frame bounds: it answers
// every connection's protocol header with the SASL header and the header of
// a frame announcing `announced` bytes, then keeps writing filler after it
// (up to `flood` bytes) for as long as the client reads. A client that
// trusts the announced length buffers the filler; one that refuses the
// frame closes the connection after a few socket buffers' worth.
//
//   testing::OversizedFramePeer peer({.announced = 1u << 30});
//   ... "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) + ...
//   peer.Sent()  // bytes of filler the client took before it closed
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "receiver/azureeventhubreceiver/testing/loopback_peer.h"

namespace quarnel::azureeventhubreceiver::testing {

class OversizedFramePeer {
 public:
  struct Options {
    uint32_t announced = 1u << 30;
    int64_t flood = int64_t{256} << 20;
  };

  explicit OversizedFramePeer(Options opts) : opts_(opts) {}
  OversizedFramePeer(const OversizedFramePeer&) = delete;
  OversizedFramePeer& operator=(const OversizedFramePeer&) = delete;

  int Port() const { return server_.Port(); }
  // Connections served to their end (the client closed, or the flood was
  // all written), and the filler bytes the last of them took.
  int Served() const { return served_.load(); }
  int64_t Sent() const { return sent_.load(); }

 private:
  // One connection: the greeting, the frame's header, then the filler.
  void Flood(int c, const std::atomic<bool>& stop) {
    int64_t sent = 0;
    if (Greet(c)) {
      // A frame header: size, data offset 2, type 1 (SASL), channel 0.
      const std::string head = LoopbackPeer::Be32(opts_.announced) + std::string("\x02\x01\x00\x00", 4);
      if (LoopbackPeer::Send(c, head)) {
        const std::string filler(64 << 10, '\0');
        while (!stop && sent < opts_.flood) {
          const ssize_t n = ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
          sent_.store(sent);
        }
      }
    }
    sent_.store(sent);
    served_.fetch_add(1);
  }

  // The client's SASL header, answered with the peer's.
  static bool Greet(int c) {
    std::string header;
    return LoopbackPeer::Read(c, header, 8) && LoopbackPeer::Send(c, std::string("AMQP\x03\x01\x00\x00", 8));
  }

  Options opts_;
  std::atomic<int> served_{0};
  std::atomic<int64_t> sent_{0};
  LoopbackPeer server_{[this](int c, const std::atomic<bool>& stop) { Flood(c, stop); }};
};
}  // namespace quarnel::azureeventhubreceiver::testing
