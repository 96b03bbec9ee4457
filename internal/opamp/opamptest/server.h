// An OpAMP server for tests, on loopback: WebSocket and plain HTTP on one
// port (Boost.Beast), messages decoded with libprotobuf. It records every
// AgentToServer with the headers it came with, checks what the protocol
// demands of each (framing, identity, capabilities, content type, the
// OpAMP-Instance-UID header) and answers like a server would: the agent's
// identity, its own capabilities in the first answer of a connection, a
// request for the full component list when only the hash came, and a
// request for the full state after a gap in the sequence numbers.
//
//   opamptest::Server server;
//   client->Start(ctx, {.opamp_server_url = server.WSURL(), ...});
//   ASSERT_TRUE(server.WaitFor([](const auto& got) { return got.size() >= 2; }));
//   server.Push(command);           // now on open WebSocket connections; with the next HTTP answer
//   server.Stop(); server.Start();  // the same port again
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/opamp/proto/opamp.pb.h"

namespace quarnel::opamptest {

struct Received {
  std::string transport{};                       // "ws" or "http"
  std::map<std::string, std::string> headers{};  // of the upgrade or the POST; names in lower case
  std::string body{};                            // the protobuf bytes (framing removed)
  opamp::wire::AgentToServer message{};
};

struct ServerOptions {
  uint16_t port = 0;        // 0: a free one
  std::string cert_file{};  // with key_file: TLS (wss, https)
  std::string key_file{};
};

class Server {
 public:
  // Listens on 127.0.0.1.
  explicit Server(uint16_t port = 0);
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  std::string WSURL() const;    // ws://127.0.0.1:<port>/v1/opamp (wss with TLS)
  std::string HTTPURL() const;  // http://127.0.0.1:<port>/v1/opamp (https with TLS)

  // Closes the listener and every connection at once, without a close
  // handshake; Start listens on the same port again.
  void Stop();
  void Start();

  // Changes each answer after the server filled it in (any thread).
  using Responder = std::function<void(const opamp::wire::AgentToServer&, opamp::wire::ServerToAgent&)>;
  void SetResponder(Responder responder);
  // Merged into the next answer of HTTP; sent at once on every open
  // WebSocket connection (a WebSocket message with no connection open waits
  // for the next one).
  void Push(const opamp::wire::ServerToAgent& message);
  // Answers upgrades and POSTs with this status and Retry-After (seconds,
  // 0: none) until called with status 0.
  void Refuse(int status, int retry_after_seconds);

  std::vector<Received> Messages() const;
  // Every protocol violation seen, one text each.
  std::vector<std::string> Violations() const;
  int WebSocketConnections() const;  // upgrades accepted
  int Refusals() const;
  int SequenceGaps() const;

  // Waits until pred holds for the messages received (checked on every
  // arrival), or the time-out passes; returns whether it holds.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // The same for the protocol violations seen (a refused handshake is
  // recorded on the server's own thread, after the client has given up).
  bool WaitForViolation(const std::function<bool(const std::vector<std::string>&)>& pred,
                        std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Impl> impl_;
};

// The messages' protobuf bytes, each as received, for scanning.
std::string AllBytes(const std::vector<Received>& got);

}  // namespace quarnel::opamptest
