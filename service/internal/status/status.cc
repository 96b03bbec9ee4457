/*
 * Decides which reported component statuses reach the callbacks, and queues fatal errors for
 * another thread to collect. ReporterImpl takes its lock, finds or creates the FSM for the
 * instance and offers it the event. An event the transition table admits becomes the current one
 * and goes to the change callback; a refused one leaves the state alone and its error goes to the
 * invalid callback. FatalErrors has a mutex of its own, so a change callback may Put while the
 * reporter is locked.
 */
#include "service/internal/status/status.h"

#include <array>
#include <chrono>
#include <set>

namespace quarnel::service::status {

using componentstatus::Status;

const Error& ErrInvalidStateTransition() {
  static const Error err = Error::Sentinel("invalid state transition");
  return err;
}

namespace {

// Accepted next statuses by current status (indexed by the status value).
using Table = std::array<std::set<Status>, 8>;

// Built on the first call and only read afterwards. A status may repeat only if its own row lists
// it: OK after OK is accepted, Stopping after Stopping is refused. The empty rows make FatalError
// and Stopped final.
const Table& Transitions() {
  static const Table table = [] {
    Table t;
    t[static_cast<int>(Status::StatusNone)] = {Status::StatusStarting};
    const std::set<Status> running = {Status::StatusOK, Status::StatusRecoverableError, Status::StatusPermanentError,
                                      Status::StatusFatalError, Status::StatusStopping};
    t[static_cast<int>(Status::StatusStarting)] = running;
    t[static_cast<int>(Status::StatusOK)] = running;
    t[static_cast<int>(Status::StatusRecoverableError)] = running;
    t[static_cast<int>(Status::StatusPermanentError)] = {Status::StatusStopping};
    t[static_cast<int>(Status::StatusFatalError)] = {};
    // Nothing remembers that a stop had begun: after Stopping and then RecoverableError the
    // running row applies again, so Stopped is accepted only after another Stopping.
    t[static_cast<int>(Status::StatusStopping)] = {Status::StatusRecoverableError, Status::StatusPermanentError,
                                                   Status::StatusFatalError, Status::StatusStopped};
    t[static_cast<int>(Status::StatusStopped)] = {};
    return t;
  }();
  return table;
}

class FSM {
 public:
  explicit FSM(std::function<void(const Event&)> on_transition)
      : current_(componentstatus::NewEvent(Status::StatusNone)), on_transition_(std::move(on_transition)) {}

  Status Current() const { return current_.Status(); }

  Error Transition(const Event& ev) {
    int from = static_cast<int>(current_.Status());
    // The range check guards the array index. The next status needs none, as an unknown value such
    // as 42 is simply absent from the set.
    bool ok = from >= 0 && from < 8 && Transitions()[from].count(ev.Status()) != 0;
    if (!ok) {
      return Errorf("cannot transition from {} to {}: {}", componentstatus::StatusString(current_.Status()),
                    componentstatus::StatusString(ev.Status()), ErrInvalidStateTransition());
    }
    // Stored before the callback runs, so the new state stands whatever the callback does.
    current_ = ev;
    on_transition_(current_);
    return {};
  }

 private:
  Event current_;
  std::function<void(const Event&)> on_transition_;
};

class ReporterImpl final : public Reporter {
 public:
  ReporterImpl(NotifyStatusFunc on_change, InvalidTransitionFunc on_invalid)
      : on_change_(std::move(on_change)), on_invalid_(std::move(on_invalid)) {}

  void ReportStatus(const InstanceID& id, const Event& ev) override {
    std::lock_guard lock(mu_);
    if (Error err = Machine(id).Transition(ev)) Invalid(err);
  }

  void ReportOKIfStarting(const InstanceID& id) override {
    std::lock_guard lock(mu_);
    // An instance not seen before gets a machine at StatusNone here, so the call returns without
    // an event or an error.
    FSM& fsm = Machine(id);
    if (fsm.Current() != Status::StatusStarting) return;
    if (Error err = fsm.Transition(componentstatus::NewEvent(Status::StatusOK))) Invalid(err);
  }

 private:
  FSM& Machine(const InstanceID& id) {
    auto it = machines_.find(&id);
    if (it != machines_.end()) return it->second;
    // The address is kept, not a copy, and entries are never removed: the InstanceID must outlive
    // its use here, and another object later placed at that address would continue the old
    // machine.
    const InstanceID* key = &id;
    return machines_
        .emplace(key, FSM([this, key](const Event& ev) {
                   if (on_change_) on_change_(*key, ev);
                 }))
        .first->second;
  }
  void Invalid(const Error& err) {
    if (on_invalid_) on_invalid_(err);
  }

  std::mutex mu_;
  std::unordered_map<const InstanceID*, FSM> machines_;
  NotifyStatusFunc on_change_;
  InvalidTransitionFunc on_invalid_;
};

class NopReporter final : public Reporter {
 public:
  void ReportOKIfStarting(const InstanceID&) override {}
  void ReportStatus(const InstanceID&, const Event&) override {}
};

}  // namespace

std::shared_ptr<Reporter> NewReporter(NotifyStatusFunc on_status_change, InvalidTransitionFunc on_invalid_transition) {
  return std::make_shared<ReporterImpl>(std::move(on_status_change), std::move(on_invalid_transition));
}

std::shared_ptr<Reporter> NewNopReporter() { return std::make_shared<NopReporter>(); }

void FatalErrors::Put(Error err) {
  {
    // The lock ends with this block, so a woken taker does not find the mutex still held by Put.
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(err));
  }
  cv_.notify_one();
}

std::optional<Error> FatalErrors::TryTake() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  Error err = pending_.front();
  pending_.erase(pending_.begin());
  return err;
}

std::optional<Error> FatalErrors::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Sleeps until Put or the end of ctx wakes it: no periodic look.
  if (!ctx.Wait(cv_, lock, [this] { return !pending_.empty(); })) return std::nullopt;
  // The wait succeeded with the lock held, so the queue cannot be empty here.
  Error err = pending_.front();
  pending_.erase(pending_.begin());
  return err;
}

}  // namespace quarnel::service::status
