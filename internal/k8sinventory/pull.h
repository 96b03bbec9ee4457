// The pull observer: lists one kind of object at once when started, then
// every interval, in each configured namespace (one task each) or
// cluster-wide, and hands every non-empty page of a list to its delivery
// function. Lists are paged (`page_size` objects a page, following continue
// tokens), so that a large collection never sits in memory as a whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/log.h"
#include "internal/k8sinventory/observer.h"

namespace quarnel::k8sinventory {

struct PullConfig {
  Config selection{};
  std::chrono::nanoseconds interval{std::chrono::hours(1)};
  int64_t page_size = 500;
};

// One page of listed objects (k8sclient::Unstructured), never empty.
using PullFunc = std::function<void(const std::vector<k8sclient::ObjectPtr>& objects)>;

std::unique_ptr<Observer> NewPullObserver(std::shared_ptr<k8sclient::Client> client, Logger logger, PullFunc deliver,
                                          PullConfig cfg);

}  // namespace quarnel::k8sinventory
