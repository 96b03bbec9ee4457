// The receiver's current scrape configuration, shared by the receiver, the
// target allocator client (the only writer) and the API server. Get copies
// the record under the read lock; Mutate changes it under the write lock.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/promengine/config/config.h"

namespace quarnel::prometheusreceiver {

class SharedPromConfig {
 public:
  explicit SharedPromConfig(promengine::config::Config cfg) : cfg_(std::move(cfg)) {}

  promengine::config::Config Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }
  void Mutate(const std::function<void(promengine::config::Config&)>& fn) {
    std::unique_lock lock(mu_);
    fn(cfg_);
  }

 private:
  mutable std::shared_mutex mu_;
  promengine::config::Config cfg_;
};

}  // namespace quarnel::prometheusreceiver
