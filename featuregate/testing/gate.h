// For tests: a gate of the global registry set for the life of the object,
// then put back to the state it had before.
//
//   featuregate::testing::ScopedGate on(metadata::FlattenLogsGate(), true);
//
// A gate that refuses the state (a stable gate switched off, a deprecated
// one switched on, an unknown id) fails the test with the registry's message
// and is left as it was.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "featuregate/registry.h"

namespace quarnel::featuregate::testing {

class ScopedGate {
 public:
  ScopedGate(const Gate& gate, bool enabled) : ScopedGate(gate.ID(), gate.IsEnabled(), enabled) {}
  // A gate known by its id alone; it must be registered.
  ScopedGate(std::string_view id, bool enabled) : ScopedGate(std::string(id), StateOf(id), enabled) {}
  ~ScopedGate() {
    if (!changed_) return;
    if (Error err = GlobalRegistry().Set(id_, was_)) ADD_FAILURE() << id_ << ": " << err.Message();
  }
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  ScopedGate(std::string id, bool was, bool enabled) : id_(std::move(id)), was_(was) {
    Error err = GlobalRegistry().Set(id_, enabled);
    changed_ = !err;
    if (err) ADD_FAILURE() << id_ << ": " << err.Message();
  }
  static bool StateOf(std::string_view id) {
    bool on = false;
    GlobalRegistry().VisitAll([&](const Gate& g) {
      if (g.ID() == id) on = g.IsEnabled();
    });
    return on;
  }

  std::string id_;
  bool was_;
  bool changed_ = false;
};

}  // namespace quarnel::featuregate::testing
