// Observers of one kind of cluster object: the pull observer lists it
// every interval, the watch observer follows its changes; both hand what
// they get to their owner's delivery function on their own tasks.
//
//   auto obs = NewWatchObserver(client, log, storage_client, deliver, {.selection = {.gvr = events}});
//   if (Error err = obs->Start(ctx)) ...
//   obs->Stop();   // ends every task of the observer and waits for them
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/plain.h"
#include "internal/k8sclient/client.h"

namespace quarnel::k8sinventory {

inline constexpr std::string_view kModePull = "pull";
inline constexpr std::string_view kModeWatch = "watch";

// What an observer works on.
struct Config {
  k8sclient::Resource gvr{};
  std::vector<std::string> namespaces{};  // empty: cluster-wide requests
  std::string label_selector{};
  std::string field_selector{};
  std::string resource_version{};
};

// "apps/v1, Resource=deployments" ("/v1, Resource=events" for the core group).
std::string ResourceText(const k8sclient::Resource& r);

// Waits for d unless ctx ends first (then false); tests pass a fake clock.
using SleepFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;
bool RealSleep(const Context& ctx, std::chrono::nanoseconds d);

// A list of texts as a log field value.
Plain StringList(const std::vector<std::string>& texts);

class Observer {
 public:
  virtual ~Observer() = default;
  // Starts the observer's tasks under ctx; they end when ctx ends or Stop is called.
  virtual Error Start(const Context& ctx) = 0;
  // Ends the tasks and waits for them; safe to call more than once or before Start.
  virtual void Stop() = 0;
};

}  // namespace quarnel::k8sinventory
