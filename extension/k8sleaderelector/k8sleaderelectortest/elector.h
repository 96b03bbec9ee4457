// A leader-election extension for tests: it records the callbacks that a
// user registers and lets the test begin and end leadership terms. Each
// term gets a context of its own, ended when the term ends (as a real
// elector's lease context).
#pragma once

#include <mutex>
#include <utility>

#include "extension/k8sleaderelector/leaderelection.h"

namespace quarnel::k8sleaderelector::k8sleaderelectortest {

class Elector final : public LeaderElection {
 public:
  void SetCallBackFuncs(StartedLeading on_started_leading, StoppedLeading on_stopped_leading) override {
    std::lock_guard lock(mu_);
    on_started_ = std::move(on_started_leading);
    on_stopped_ = std::move(on_stopped_leading);
    ++registrations_;
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }

  int Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
  }

  // Begins a term: runs the started-leading callback with the term's
  // context. False when no callback is registered.
  bool Lead() {
    StartedLeading cb;
    Context term = Context::Background();
    {
      std::lock_guard lock(mu_);
      if (!on_started_) return false;
      std::tie(term, end_term_) = Context::Background().WithCancel();
      cb = on_started_;
    }
    cb(term);
    return true;
  }

  // Ends the term: its context ends, then the stopped-leading callback runs.
  bool Lose() {
    StoppedLeading cb;
    {
      std::lock_guard lock(mu_);
      if (!on_stopped_) return false;
      if (end_term_) std::exchange(end_term_, {})();
      cb = on_stopped_;
    }
    cb();
    return true;
  }

 private:
  mutable std::mutex mu_;
  StartedLeading on_started_;
  StoppedLeading on_stopped_;
  Context::CancelFunc end_term_;
  int registrations_ = 0;
};

}  // namespace quarnel::k8sleaderelector::k8sleaderelectortest
