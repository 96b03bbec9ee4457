// The hand-over of a sending queue at a reload that rebuilds the service.
// Before the retiring service stops, the reload names the exporters of the
// new configuration (component ID and signal: ExpectHeirs). A retiring
// exporter with a memory queue whose ID and signal are named there sends
// nothing more once its service begins to stop: what its queue holds, what
// its batcher holds, what a processor's final flush gives it and what was
// being sent when the stop came (an attempt that failed in a way a retry
// could change, or was cancelled) is put here (Put) instead of being sent
// or dropped. An attempt that succeeded is never put here, nor a request
// whose caller waits for its result (it is told, and holds its data). Once
// the retiring service is shut down the intake closes (CloseIntake); the
// exporter of the same ID and signal in the new service takes what was put
// for it when it starts (Take) and offers it to its own queue, under that
// queue's bounds. What no successor took (the new service did not start)
// is given back by Finish, to be counted as dropped. An exporter that the
// new configuration drops drains and counts as at any stop; a queue kept in
// storage keeps what it holds in the storage, which its successor reads.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/config.h"
#include "component/identity.h"
#include "exporter/exporterhelper/request.h"
#include "internal/base/context.h"

namespace quarnel::exporterhelper::handover {

struct Key {
  component::ID id{};
  std::string signal{};  // "logs", "metrics", "traces", "profiles"
  friend auto operator<=>(const Key&, const Key&) = default;
};

struct Held {
  Context ctx = Context::Background();
  RequestPtr req{};
};

// Whether an exporter built from cfg takes what its predecessor hands over:
// its configuration has a sending queue ("sending_queue", not switched off
// with "enabled: false"). A predecessor whose successor has none is not
// named among the heirs: it drains to the backend and counts as at any
// stop, rather than handing its queue to an exporter that can only drop it.
bool TakesHandOver(const component::Config& cfg);

// The exporters that will succeed the running ones; opens the intake.
void ExpectHeirs(std::set<Key> heirs);
// Whether the intake is open for an exporter of this ID and signal.
bool HasHeir(const component::ID& id, std::string_view signal);
// Keeps a request for the successor; false when the intake is closed (the
// caller then goes on as at any stop).
bool Put(const component::ID& id, std::string_view signal, Context ctx, RequestPtr req);
// No more puts: the retiring service is shut down.
void CloseIntake();
// What was put for this ID and signal, oldest first; taken once.
std::vector<Held> Take(const component::ID& id, std::string_view signal);

// What no successor took, by exporter, with its items; nothing is kept
// after it.
struct Unclaimed {
  Key key{};
  int64_t requests = 0;
  int64_t items = 0;
};
std::vector<Unclaimed> Finish();

}  // namespace quarnel::exporterhelper::handover
