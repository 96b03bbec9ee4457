// Forced flush: a partial record that has not grown for longer than the
// period is given out whole. The state belongs to one reader and is saved
// with its checkpoint.
#pragma once

#include <chrono>

#include "lumbra/split/split.h"

namespace quarnel::flush {

struct State {
  std::chrono::system_clock::time_point last_data_change{};  // last growth, token or forced flush
  int64_t last_data_length = 0;                              // buffer length then; 0 after a token
};

// The split function with forced flushes; itself without a state or with a
// period <= 0. The state must outlive the returned function.
split::SplitFunc Func(State* state, split::SplitFunc s, std::chrono::nanoseconds period);

// What Func does with the answer `a` the split function gave for `data`,
// `now` being the clock reading it takes: `a` becomes Func's answer.
void Apply(State& state, std::chrono::nanoseconds period, std::string_view data, bool at_eof, split::Answer& a,
           std::chrono::system_clock::time_point now);

}  // namespace quarnel::flush
