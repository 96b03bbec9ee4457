// A call held in its handler until the test lets it go, to see what the
// server does meanwhile.
//
//   HeldCall held;
//   ... handler: if (r.path == "/slow") held.Hold();
//   held.WaitHeld();   // the call is in its handler
//   ...
//   held.Release();
#pragma once

#include <future>

namespace quarnel::httpserver::testing {

class HeldCall {
 public:
  // From the handler, once: tells the test the call came, and waits until
  // it is released.
  void Hold() {
    entered_.set_value();
    released_.wait();
  }
  // Until the handler holds the call.
  void WaitHeld() { entered_seen_.wait(); }
  // Lets the call go; once done, again does nothing.
  void Release() {
    if (let_go_) return;
    let_go_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::future<void> entered_seen_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool let_go_ = false;  // the test's thread only
};

}  // namespace quarnel::httpserver::testing
