/*
 * Builds status events and component instance IDs, and passes events to hosts that accept them. An
 * instance ID keeps its pipelines as one string of sorted, distinct names, each followed by a
 * blank. AddPipelines is what writes that form, and AllPipelineIDs splits it again, also on behalf
 * of the hash.
 */
#include "component/componentstatus/status.h"

#include <algorithm>
#include <vector>

namespace quarnel::componentstatus {

std::string_view StatusString(Status s) {
  switch (s) {
    case Status::StatusNone: return "StatusNone";
    case Status::StatusStarting: return "StatusStarting";
    case Status::StatusOK: return "StatusOK";
    case Status::StatusRecoverableError: return "StatusRecoverableError";
    case Status::StatusPermanentError: return "StatusPermanentError";
    case Status::StatusFatalError: return "StatusFatalError";
    case Status::StatusStopping: return "StatusStopping";
    case Status::StatusStopped: return "StatusStopped";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "StatusNone";
}

bool StatusIsError(Status s) {
  return s == Status::StatusRecoverableError || s == Status::StatusPermanentError || s == Status::StatusFatalError;
}

Event::Event() : attributes_(tcommon::NewMap()) {}

tcommon::Map Event::Attributes() const { return *attributes_; }

// The timestamp is wall-clock time taken here, so it marks when the event was created, not when it
// is reported.
Event NewEvent(Status status, const EventOptions& opts) {
  Event e;
  e.status_ = status;
  e.err_ = opts.err;
  e.timestamp_ = std::chrono::system_clock::now();
  return e;
}

Event NewRecoverableErrorEvent(Error err) { return NewEvent(Status::StatusRecoverableError, {.err = std::move(err)}); }
Event NewPermanentErrorEvent(Error err) { return NewEvent(Status::StatusPermanentError, {.err = std::move(err)}); }
Event NewFatalErrorEvent(Error err) { return NewEvent(Status::StatusFatalError, {.err = std::move(err)}); }

namespace {

// Runs of blanks and a trailing blank yield no empty pieces: "a  b " gives "a" and "b".
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t blank = s.find(' ', start);
    if (blank == std::string_view::npos) blank = s.size();
    if (blank > start) out.emplace_back(s.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

// Sorting and then removing neighbours that are equal makes the result independent of the order
// and repetition of ids: "b " with a and b added gives "a b ". unique drops only adjacent
// duplicates, so the sort must come first.
std::string AddPipelines(std::string_view current, const std::vector<pipeline::ID>& ids) {
  std::vector<std::string> pieces = SplitBlanks(current);
  for (const pipeline::ID& id : ids) pieces.push_back(id.String());
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string out;
  for (const std::string& p : pieces) {
    out += p;
    out.push_back(' ');
  }
  return out;
}

}  // namespace

InstanceID NewInstanceID(component::ID id, component::Kind kind, const std::vector<pipeline::ID>& pipelines) {
  InstanceID out;
  out.component_id_ = std::move(id);
  out.kind_ = std::move(kind);
  out.pipeline_ids_ = AddPipelines("", pipelines);
  return out;
}

void InstanceID::AllPipelineIDs(const std::function<bool(const pipeline::ID&)>& fn) const {
  for (const std::string& piece : SplitBlanks(pipeline_ids_)) {
    pipeline::ID id;
    // UnmarshalText returns an Error that tests true on failure, so a piece that does not parse is
    // skipped and the walk goes on. It ends early only when fn returns false.
    if (id.UnmarshalText(piece)) continue;
    if (!fn(id)) return;
  }
}

// Works on a copy; the instance it is called on keeps its own pipelines.
InstanceID InstanceID::WithPipelines(const std::vector<pipeline::ID>& ids) const {
  InstanceID out = *this;
  out.pipeline_ids_ = AddPipelines(pipeline_ids_, ids);
  return out;
}

void ReportStatus(component::Host* host, const Event& event) {
  // The cast gives null both for a null host and for one that is no Reporter; the event is then
  // dropped silently.
  if (auto* r = dynamic_cast<Reporter*>(host)) r->Report(event);
}

}  // namespace quarnel::componentstatus

size_t std::hash<quarnel::componentstatus::InstanceID>::operator()(
    const quarnel::componentstatus::InstanceID& id) const noexcept {
  size_t h = std::hash<quarnel::component::ID>{}(id.ComponentID());
  h ^= std::hash<std::string>{}(id.Kind().String()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  std::string pipes;
  // Pipelines arrive in their stored, sorted order, so IDs built from the same set in a different
  // order hash alike. Returning true keeps the walk going to the last one.
  id.AllPipelineIDs([&](const quarnel::pipeline::ID& p) {
    pipes += p.String();
    pipes.push_back(' ');
    return true;
  });
  return h ^ (std::hash<std::string>{}(pipes) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
