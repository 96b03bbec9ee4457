/*
 * Lets several components share one custom capability: each registration gets its own bounded
 * queue, and an incoming message is offered to every queue under its capability name. Register
 * announces the names to the client, stores a queue and returns a handler that remembers its place
 * in the list; the handler sends through the client and gives that place back in Unregister. The
 * registry's mutex guards the map and stays held during announcements, so the server sees them in
 * the order of the changes. A client must therefore not call back into the registry from
 * SetCustomCapabilities on the same thread.
 */
#include "extension/opampextension/custom_capability.h"

#include <algorithm>

namespace quarnel::opampextension {

// One registration's end of the registry. Destroying it does not unregister, so the owner has to
// call Unregister to stop deliveries to its queue.
class CustomMessageHandler final : public CustomCapabilityHandler {
 public:
  CustomMessageHandler(std::string capability, std::shared_ptr<opamp::CustomCapabilityClient> client,
                       std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<MessageQueue> queue,
                       CapabilityRegistry::QueueList::iterator at)
      : capability_(std::move(capability)),
        opamp_client_(std::move(client)),
        registry_(std::move(registry)),
        send_chan_(std::move(queue)),
        at_(at) {}

  // The queue is shared, so it stays readable after Unregister and messages already in it can
  // still be taken.
  std::shared_ptr<MessageQueue> Message() override { return send_chan_; }

  // The lock is held across the client call: Unregister waits for a send in progress, and no send
  // begins once it has set the flag.
  std::pair<opamp::SendSignal, Error> SendMessage(const std::string& message_type, const std::string& data) override {
    std::lock_guard lock(unregistered_mux_);
    if (unregistered_) return {nullptr, Error::New("capability has already been unregistered")};
    return opamp_client_->SendCustomMessage(
        opamp::CustomMessage{.capability = capability_, .type = message_type, .data = data});
  }

  void Unregister() override {
    std::lock_guard lock(unregistered_mux_);
    if (unregistered_) return;
    // Set before Remove so that a second call returns early; erasing the same list iterator twice
    // would be undefined behaviour. Locks are taken in the order handler, then registry, and the
    // registry never takes a handler's lock.
    unregistered_ = true;
    registry_->Remove(capability_, at_);
  }

 private:
  std::mutex unregistered_mux_;
  std::string capability_;
  std::shared_ptr<opamp::CustomCapabilityClient> opamp_client_;
  std::shared_ptr<CapabilityRegistry> registry_;
  std::shared_ptr<MessageQueue> send_chan_;
  // Stays valid while other registrations come and go, because std::list and std::map do not move
  // their elements.
  CapabilityRegistry::QueueList::iterator at_;
  bool unregistered_ = false;
};

CapabilityRegistry::CapabilityRegistry(std::shared_ptr<opamp::CustomCapabilityClient> client, Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

// The caller must hold mux_, which is not recursive. Names come out unique and in the map's sorted
// order.
std::vector<std::string> CapabilityRegistry::CapabilitiesLocked() const {
  std::vector<std::string> out;
  for (const auto& [name, queues] : capability_to_msg_channels_) out.push_back(name);
  return out;
}

std::vector<std::string> CapabilityRegistry::Capabilities() const {
  std::lock_guard lock(mux_);
  return CapabilitiesLocked();
}

Result<std::shared_ptr<CustomCapabilityHandler>> CapabilityRegistry::Register(
    const std::string& capability, const CustomCapabilityRegisterOptions& opts) {
  std::lock_guard lock(mux_);
  std::vector<std::string> names = CapabilitiesLocked();
  if (std::find(names.begin(), names.end(), capability) == names.end()) names.push_back(capability);
  // Announced before anything is stored, so a failure leaves the map as it was. A new name goes
  // last: with a and c registered, adding b announces a, c, b.
  if (Error err = client_->SetCustomCapabilities(opamp::CustomCapabilities{.capabilities = names})) {
    return Errorf("set custom capabilities: {}", err);
  }
  QueueList& list = capability_to_msg_channels_[capability];
  auto queue = std::make_shared<MessageQueue>(opts.max_queued_messages);
  auto at = list.insert(list.end(), queue);
  // shared_from_this requires the registry itself to be owned by a shared_ptr; the handler then
  // keeps it alive.
  return std::shared_ptr<CustomCapabilityHandler>(
      std::make_shared<CustomMessageHandler>(capability, client_, shared_from_this(), queue, at));
}

void CapabilityRegistry::Remove(const std::string& capability, QueueList::iterator at) {
  std::lock_guard lock(mux_);
  auto it = capability_to_msg_channels_.find(capability);
  if (it != capability_to_msg_channels_.end()) {
    it->second.erase(at);
    // An entry lives only while it has a queue, so dropping the last one also drops the name from
    // the announcement below.
    if (it->second.empty()) capability_to_msg_channels_.erase(it);
  }
  if (Error err = client_->SetCustomCapabilities(opamp::CustomCapabilities{.capabilities = CapabilitiesLocked()})) {
    logger_.Error("Failed to set new capabilities", {ErrorField(err)});
  }
}

void CapabilityRegistry::ProcessMessage(const std::shared_ptr<const opamp::CustomMessage>& message) {
  std::lock_guard lock(mux_);
  auto it = capability_to_msg_channels_.find(message->capability);
  if (it == capability_to_msg_channels_.end()) return;
  for (const std::shared_ptr<MessageQueue>& queue : it->second) {
    // Copies the pointer, not the message: all queues share one immutable message.
    std::shared_ptr<const opamp::CustomMessage> copy = message;
    queue->TryPush(copy);  // a full queue misses this message
  }
}

}  // namespace quarnel::opampextension
