// A fake Event Hubs namespace on loopback for tests: one hub whose
// partitions hold events numbered from 0, reached over AMQP 1.0 (SASL
// ANONYMOUS or MSSBCBS), plain with an emulator connection string or over
// TLS. It checks the shared access tokens put on "$cbs" (key name,
// signature, expiry, resource),
// answers "$management" reads of the hub and its partitions, serves
// partition receivers from the start their selector filter names (a
// receiver of an epoch takes the partition from those of a lower or the
// same epoch, or of none: "amqp:link:stolen"), and can take a partition
// away or detach a receiver with an error after a number of events.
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

namespace quarnel::azureeventhubreceiver::testing {

struct FakeEventHubsOptions {
  std::string hub = "hub1";
  std::vector<std::string> partitions = {"0", "1"};
  std::string key_name = "listen";
  std::string key = "c2VjcmV0LWtleS1vZi10aGUtZmFrZQ==";
  // A refusal of a token quotes the token it refused (a careless service).
  bool echo_refused_token = false;
  // TLS with this certificate and key (PEM files); empty: plain AMQP.
  std::string tls_cert_file{};
  std::string tls_key_file{};
};

class FakeEventHubs {
 public:
  explicit FakeEventHubs(FakeEventHubsOptions opts = {});
  ~FakeEventHubs();
  FakeEventHubs(const FakeEventHubs&) = delete;
  FakeEventHubs& operator=(const FakeEventHubs&) = delete;

  int Port() const { return port_; }
  // A connection string for the hub, signed with key (the hub's own key
  // when empty), of the development emulator's form unless emulator is false.
  std::string ConnectionString(const std::string& key = "", bool emulator = true) const;

  // Appends an event to a partition (sequence number = its index; offset =
  // 10 × index; enqueued at 1000 s + index ms since 1970).
  void Add(const std::string& partition, std::string body, std::map<std::string, std::string> properties = {});
  // Appends a transfer of these bytes as they are (no AMQP message: none at
  // all when empty, or garbage) to a partition; it takes a sequence number
  // like an event.
  void AddRawTransfer(const std::string& partition, std::string bytes);
  // The namespace answers nothing, on any connection, for d from now (its
  // loop is held), then carries on.
  void Stall(std::chrono::milliseconds d);
  // Closes every connection with an error, as a restarting service does.
  void DropConnections();
  // Detaches every receiver of the partition with "amqp:link:stolen".
  void Steal(const std::string& partition);
  // The next receiver attached to the partition is detached with condition
  // after it was sent n events.
  void DetachAfter(const std::string& partition, int n, std::string condition, std::string description);

  // What the receivers' attaches carried, in order: the selector filters.
  std::vector<std::string> Filters(const std::string& partition);
  // The most credit a receiver of the partition has offered at once.
  int MaxCredit(const std::string& partition);
  // How many tokens were accepted, and the reasons of the refusals.
  int TokensAccepted();
  std::vector<std::string> Refusals();
  // The receivers attached now.
  int Receivers();
  // Waits (up to 10 s) until pred holds over the fake's state.
  bool WaitUntil(const std::function<bool()>& pred);

  struct State;

 private:
  void Post(std::function<void()> fn);
  void Loop();

  FakeEventHubsOptions opts_;
  int port_ = 0;
  std::unique_ptr<State> state_;
  std::thread loop_;
};

}  // namespace quarnel::azureeventhubreceiver::testing
