/*
 * Wraps a split function: its errors and tokens pass through, and when it gives neither, the
 * buffer length remembered in the caller's State decides between waiting and handing out
 * everything.
 */
#include "lumbra/flush/flush.h"

namespace quarnel::flush {

void Apply(State& state, std::chrono::nanoseconds period, std::string_view data, bool at_eof, split::Answer& a,
           std::chrono::system_clock::time_point now) {
  if (a.err) return;
  if (a.token) {
    state.last_data_change = now;
    state.last_data_length = 0;
    return;
  }
  if (at_eof && data.empty()) {
    state.last_data_length = 0;
    a = split::Answer{};
    return;
  }
  auto len = static_cast<int64_t>(data.size());
  if (len > state.last_data_length) {
    state.last_data_change = now;
    state.last_data_length = len;
    a = split::Answer{};
    return;
  }
  // With a period of 500 ms, 100 bytes first seen at 0 ms are still held at 500 ms and given out
  // at 501 ms, provided the length is still 100.
  if (now - state.last_data_change > period) {
    state.last_data_change = now;
    state.last_data_length = 0;
    a = split::Answer{.advance = data.size(), .token = data};
    return;
  }
  a = split::Answer{};
}

split::SplitFunc Func(State* state, split::SplitFunc s, std::chrono::nanoseconds period) {
  if (state == nullptr || period <= std::chrono::nanoseconds::zero()) return s;
  return [state, s = std::move(s), period](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    if (!a.err) Apply(*state, period, data, at_eof, a, std::chrono::system_clock::now());
    return a;
  };
}

}  // namespace quarnel::flush
