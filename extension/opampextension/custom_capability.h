// Custom capabilities: components register a capability name with the
// agent, read the server's custom messages for it and send their own.
//
//   Result<std::shared_ptr<CustomCapabilityHandler>> h = agent->Register("com.example.ping");
//   while (auto msg = (*h)->Message()->Pop(stop)) ...
//   auto [signal, err] = (*h)->SendMessage("pong", data);
//   (*h)->Unregister();
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/opamp/client.h"

namespace quarnel::opampextension {

using MessageQueue = BoundedQueue<std::shared_ptr<const opamp::CustomMessage>>;

struct CustomCapabilityRegisterOptions {
  size_t max_queued_messages = 10;  // capacity of the registration's queue
};

class CustomCapabilityHandler {
 public:
  virtual ~CustomCapabilityHandler() = default;
  // The server's messages for this capability; never closed by the agent.
  virtual std::shared_ptr<MessageQueue> Message() = 0;
  // The client's results, unchanged; "capability has already been
  // unregistered" after Unregister.
  virtual std::pair<opamp::SendSignal, Error> SendMessage(const std::string& message_type, const std::string& data) = 0;
  virtual void Unregister() = 0;
};

// What a component looks up among the host's extensions.
class CustomCapabilityRegistry {
 public:
  virtual ~CustomCapabilityRegistry() = default;
  virtual Result<std::shared_ptr<CustomCapabilityHandler>> Register(
      const std::string& capability, const CustomCapabilityRegisterOptions& opts = {}) = 0;
};

class CapabilityRegistry final : public CustomCapabilityRegistry,
                                 public std::enable_shared_from_this<CapabilityRegistry> {
 public:
  CapabilityRegistry(std::shared_ptr<opamp::CustomCapabilityClient> client, Logger logger);

  Result<std::shared_ptr<CustomCapabilityHandler>> Register(const std::string& capability,
                                                            const CustomCapabilityRegisterOptions& opts = {}) override;
  // Offers the message to every registration of its capability, never waiting.
  void ProcessMessage(const std::shared_ptr<const opamp::CustomMessage>& message);
  // The names with at least one registration.
  std::vector<std::string> Capabilities() const;

 private:
  friend class CustomMessageHandler;
  using QueueList = std::list<std::shared_ptr<MessageQueue>>;
  std::vector<std::string> CapabilitiesLocked() const;
  void Remove(const std::string& capability, QueueList::iterator at);

  mutable std::mutex mux_;
  std::map<std::string, QueueList> capability_to_msg_channels_;
  std::shared_ptr<opamp::CustomCapabilityClient> client_;
  Logger logger_;
};

}  // namespace quarnel::opampextension
