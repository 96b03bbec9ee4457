// The watch observer: follows the changes of one kind of object, in each
// configured namespace (one task each) or cluster-wide, and hands every
// event to its delivery function.
//
// Start version of each watch: the stored checkpoint (with a storage
// client), else the configured version, else the collection's current
// version (a list with limit 1). Getting it is retried with a back-off of
// 5 s doubling to 60 s (each wait lengthened by up to 20 %). A watch that
// ends or is cut is opened again from the last version seen, at most once
// a second; a version that expired (410) starts over from a fresh version
// and deletes the checkpoint. A refused watch (403) or an error event from
// the server is logged and retried with the back-off, from the last version
// seen. With a storage client the version of every delivered event is
// recorded and flushed every 5 s, and once more when the task ends.
//
// Texts: "Started collecting", "sending initial state", "initial state
// sent", "received a 410, grabbing new resource version", "Watch channel
// closed unexpectedly", "watch refused, retrying with back-off",
// "could not retrieve a resourceVersion, will retry", "could not retrieve a
// resourceVersion", "dropping excluded data".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "extension/storage/storage.h"
#include "internal/base/log.h"
#include "internal/k8sinventory/observer.h"

namespace quarnel::k8sinventory {

struct WatchConfig {
  Config selection{};
  bool include_initial_state = false;
  std::set<std::string, std::less<>> exclude{};  // event types not delivered
};

// One delivered event: its type ("ADDED", "MODIFIED", "DELETED", "ERROR")
// and its object as JSON text.
struct Event {
  std::string type{};
  std::string object_json{};
  std::string name{};  // metadata.name of the object ("" for an error status)
};
using WatchFunc = std::function<void(const Event& event)>;

// The timing of the observer; tests shorten it or pass a fake clock.
struct WatchTiming {
  SleepFunc sleep = RealSleep;
  std::function<double()> random{};  // uniform in [0, 1); a thread generator when unset
  std::chrono::nanoseconds first_backoff = std::chrono::seconds(5);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
  std::chrono::nanoseconds min_restart_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
};

// storage may be null: no checkpoints.
std::unique_ptr<Observer> NewWatchObserver(std::shared_ptr<k8sclient::Client> client, Logger logger,
                                           std::shared_ptr<storage::Client> storage, WatchFunc deliver, WatchConfig cfg,
                                           WatchTiming timing = {});

// The waits of the start-version back-off, from the first: 5 s, 10 s, 20 s,
// 40 s, then 60 s, each lengthened by random * 0.2 of itself.
class VersionBackOff {
 public:
  explicit VersionBackOff(const WatchTiming& t) : timing_(t), current_(t.first_backoff) {}
  std::chrono::nanoseconds Next();
  void Reset() { current_ = timing_.first_backoff; }

 private:
  const WatchTiming& timing_;
  std::chrono::nanoseconds current_;
};

}  // namespace quarnel::k8sinventory
