// Tracks how much data was buffered without producing a token. The state
// belongs to one reader and is saved with its checkpoint.
#pragma once

#include "lumbra/split/split.h"

namespace quarnel::tokenlen {

struct State {
  int64_t minimum_length = 0;  // the buffer length at the last call that produced nothing
};

// The split function, unchanged in its answers, updating the state; itself
// without a state. The state must outlive the returned function.
split::SplitFunc Func(State* state, split::SplitFunc s);

// What Func does after the split function answered `a` for `data`.
inline void Note(State& state, std::string_view data, const split::Answer& a) {
  state.minimum_length = a.Nothing() ? static_cast<int64_t>(data.size()) : 0;
}

}  // namespace quarnel::tokenlen
