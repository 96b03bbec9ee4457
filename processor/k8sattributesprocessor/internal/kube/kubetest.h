// Tests: waiting for a condition, the identifiers they look pods up by,
// and request contexts with a peer address.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "client/client.h"
#include "internal/base/context.h"
#include "processor/k8sattributesprocessor/internal/kube/kube.h"

namespace quarnel::k8sattributesprocessor::kube {

// Polls cond until it holds or the limit passes; the last answer.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The identifier of a connection from ip.
inline PodIdentifier Conn(std::string ip) {
  PodIdentifier id;
  id.slots[0] = PodIdentifierAttributeFromSource({.from = "connection"}, std::move(ip));
  return id;
}

// A request context from a TCP peer ("10.0.0.1:4317").
inline Context WithPeer(std::string addr) {
  client::Info info;
  info.addr = client::Addr{.network = "tcp", .address = std::move(addr)};
  return client::NewContext(Context::Background(), std::move(info));
}

}  // namespace quarnel::k8sattributesprocessor::kube
