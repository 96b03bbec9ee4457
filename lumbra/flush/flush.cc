#include "lumbra/flush/flush.h"

namespace quarnel::flush {

split::SplitFunc Func(State* state, split::SplitFunc s, std::chrono::nanoseconds period) {
  if (state == nullptr || period <= std::chrono::nanoseconds::zero()) return s;
  return [state, s = std::move(s), period](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    if (a.err) return a;
    auto now = std::chrono::system_clock::now();
    if (a.token) {
      state->last_data_change = now;
      state->last_data_length = 0;
      return a;
    }
    if (at_eof && data.empty()) {
      state->last_data_length = 0;
      return split::Answer{};
    }
    auto len = static_cast<int64_t>(data.size());
    if (len > state->last_data_length) {
      state->last_data_change = now;
      state->last_data_length = len;
      return split::Answer{};
    }
    if (now - state->last_data_change > period) {
      state->last_data_change = now;
      state->last_data_length = 0;
      return split::Answer{.advance = data.size(), .token = data};
    }
    return split::Answer{};
  };
}

}  // namespace quarnel::flush
