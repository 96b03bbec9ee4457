// Tests: waiting for a condition, and the identifiers they look pods up by.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace quarnel::k8sattributesprocessor::kube
