// The memory_limiter processor: passes every batch on unchanged, or, while
// the memory limiter's refusal flag is set, turns it back to the caller with
// memorylimiter::ErrMemoryRefused() ("data refused due to high memory
// usage"). One limiter is made per configuration record and shared by
// every pipeline and signal that lists it; the limiter's check task runs
// from the first start to the last shutdown. The factory lets go of a
// record and its limiter when the last processor made from it is shut down
// (or destroyed unshut), so a reload that replaces the record frees them;
// a processor made from the record after that gets a new limiter.
//
// Instruments (meter "quarnel/memorylimiterprocessor", attribute processor =
// the component ID; declared in metadata.py): the counters
// tessark_processor_memory_limiter_{accepted,refused}_{log_records,
// metric_points,spans}.
// Profiles are refused and passed by the flag like the others, uncounted.
#pragma once

#include <memory>
#include <string_view>

#include "component/processor/processor.h"
#include "processor/memorylimiterprocessor/config.h"

namespace quarnel::memorylimiterprocessor {

inline constexpr std::string_view kScopeName = "quarnel/memorylimiterprocessor";

struct FactoryOptions {
  // The limiter's replaceable parts (memory figures, collection, clock);
  // empty members take the process's own.
  memorylimiter::Options limiter{};
};

// The factory of type "memory_limiter": traces, metrics and logs Beta,
// profiles Alpha. Each factory keeps its own map of shared limiters.
std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts = {});

}  // namespace quarnel::memorylimiterprocessor
