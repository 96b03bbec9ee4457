// Component status: the status values, status events, the identity of the
// component instance an event is about, and the contracts through which
// events travel (Reporter of a host, Watcher of an extension).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/identity.h"
#include "internal/base/error.h"
#include "pipeline/pipeline.h"
#include "tdata/tcommon/value.h"

namespace quarnel::componentstatus {

enum class Status : int32_t {
  StatusNone = 0,
  StatusStarting = 1,
  StatusOK = 2,
  StatusRecoverableError = 3,
  StatusPermanentError = 4,
  StatusFatalError = 5,
  StatusStopping = 6,
  StatusStopped = 7,
};

// "StatusNone" ... "StatusStopped"; "StatusNone" for any other value.
std::string_view StatusString(Status s);
// True for the recoverable, permanent and fatal error statuses.
bool StatusIsError(Status s);

// What a new event carries besides its status:
//   NewEvent(Status::StatusPermanentError, {.err = err});
struct EventOptions {
  Error err{};  // empty: the event carries no error
};

// A status event; immutable once made, except for the content of its
// attribute map. The map is the event's own, made empty with the event;
// copies of an event share it.
class Event {
 public:
  Event();

  componentstatus::Status Status() const { return status_; }
  const Error& Err() const { return err_; }
  // The event's own map, not a copy; valid while the event (or a copy
  // sharing the map) lives.
  tcommon::Map Attributes() const;
  std::chrono::system_clock::time_point Timestamp() const { return timestamp_; }

 private:
  friend Event NewEvent(componentstatus::Status, const EventOptions&);
  tdata::Owned<tcommon::Map> attributes_;
  componentstatus::Status status_ = componentstatus::Status::StatusNone;
  Error err_;
  std::chrono::system_clock::time_point timestamp_;
};

Event NewEvent(Status status, const EventOptions& opts = {});
Event NewRecoverableErrorEvent(Error err);
Event NewPermanentErrorEvent(Error err);
Event NewFatalErrorEvent(Error err);

// A component instance: component ID, kind and the set of pipelines it
// serves. Comparable and usable as a map key.
class InstanceID {
 public:
  InstanceID() = default;
  const component::ID& ComponentID() const { return component_id_; }
  const component::Kind& Kind() const { return kind_; }
  // Calls fn with each pipeline ID in ascending order of its text; stops
  // when fn returns false.
  void AllPipelineIDs(const std::function<bool(const pipeline::ID&)>& fn) const;
  // A new identity with the union of this set and ids.
  InstanceID WithPipelines(const std::vector<pipeline::ID>& ids) const;

  friend bool operator==(const InstanceID&, const InstanceID&) = default;
  friend auto operator<=>(const InstanceID&, const InstanceID&) = default;

 private:
  friend InstanceID NewInstanceID(component::ID, component::Kind, const std::vector<pipeline::ID>&);
  component::ID component_id_;
  component::Kind kind_;
  // Sorted unique pipeline ID texts, each followed by one blank.
  std::string pipeline_ids_;
};

InstanceID NewInstanceID(component::ID id, component::Kind kind, const std::vector<pipeline::ID>& pipelines = {});

// Offered by a host that takes status reports from the component it started.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const Event& event) = 0;
};

// Offered by an extension that wants every accepted event of every instance.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void ComponentStatusChanged(const InstanceID& source, const Event& event) = 0;
};

// Reports event through host when the host takes reports; otherwise nothing.
void ReportStatus(component::Host* host, const Event& event);

}  // namespace quarnel::componentstatus

template <>
struct std::hash<quarnel::componentstatus::InstanceID> {
  size_t operator()(const quarnel::componentstatus::InstanceID& id) const noexcept;
};
