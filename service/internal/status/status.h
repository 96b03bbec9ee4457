// The status reporter: one state machine per component instance, every
// status event of every instance serialised under one lock.
//
//   auto rep = status::NewReporter(
//       [&](const componentstatus::InstanceID& id, const componentstatus::Event& ev) { ... },
//       [](const Error&) {});
//   rep->ReportStatus(id, componentstatus::NewEvent(componentstatus::Status::StatusStarting));
//   rep->ReportOKIfStarting(id);
//
// Instances are told apart by the address of their InstanceID object, not by
// its value: two equal but distinct objects have separate machines.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "component/componentstatus/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::service::status {

using InstanceID = componentstatus::InstanceID;
using Event = componentstatus::Event;

// Called, with the reporter's lock held, for every accepted event.
using NotifyStatusFunc = std::function<void(const InstanceID&, const Event&)>;
// Called, with the reporter's lock held, for every refused event.
using InvalidTransitionFunc = std::function<void(const Error&)>;

// "invalid state transition": wrapped by every refusal.
const Error& ErrInvalidStateTransition();

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Reports a StatusOK event for the instance only if its current status is
  // StatusStarting.
  virtual void ReportOKIfStarting(const InstanceID& id) = 0;
  virtual void ReportStatus(const InstanceID& id, const Event& ev) = 0;
};

// The callbacks run while the reporter's lock is held: they must return
// promptly and must not report through the same reporter.
std::shared_ptr<Reporter> NewReporter(NotifyStatusFunc on_status_change, InvalidTransitionFunc on_invalid_transition);

// Accepts every call and forwards nothing.
std::shared_ptr<Reporter> NewNopReporter();

// The hand-over of fatal errors from any thread to the main loop. Put never
// blocks (it is called with the reporter's lock held, possibly while the main
// loop is still starting the service); errors wait here until taken, in the
// order given.
class FatalErrors {
 public:
  void Put(Error err);
  // The oldest error not yet taken, waiting until one arrives or ctx ends
  // (then nullopt).
  std::optional<Error> Take(const Context& ctx);
  std::optional<Error> TryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Error> pending_;
};

}  // namespace quarnel::service::status
