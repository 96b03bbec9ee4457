// The leader-election contract: an extension that takes part in an election
// among the agent's replicas and tells its users when this replica leads.
// A user (the Kubernetes cluster and objects receivers) checks the extension
// it names for this contract (dynamic_cast of the extension component) and
// registers its two callbacks; the extension starts and stops as any other.
#pragma once

#include <functional>
#include <memory>

#include "component/component.h"
#include "internal/base/context.h"

namespace quarnel::k8sleaderelector {

// Called when this replica starts leading, with a context that ends when
// the leadership ends.
using StartedLeading = std::function<void(const Context&)>;
// Called when this replica stops leading.
using StoppedLeading = std::function<void()>;

class LeaderElection : public component::Component {
 public:
  // Both callbacks run on the extension's own task, one after another, and
  // may run once per leadership term.
  virtual void SetCallBackFuncs(StartedLeading on_started_leading, StoppedLeading on_stopped_leading) = 0;
};

// Registers two members of the owner as the elector's callbacks through a
// weak pointer: an elector that outlives its owner then calls nothing.
template <typename Owner>
void SetCallBackMembers(LeaderElection& elector, std::weak_ptr<Owner> owner, void (Owner::*started)(const Context&),
                        void (Owner::*stopped)()) {
  elector.SetCallBackFuncs(
      [owner, started](const Context& ctx) {
        if (std::shared_ptr<Owner> self = owner.lock()) ((*self).*started)(ctx);
      },
      [owner, stopped] {
        if (std::shared_ptr<Owner> self = owner.lock()) ((*self).*stopped)();
      });
}

}  // namespace quarnel::k8sleaderelector
