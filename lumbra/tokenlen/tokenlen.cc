/*
 * Wraps a split function so that each call's data and answer pass through Note before being
 * returned.
 */
#include "lumbra/tokenlen/tokenlen.h"

namespace quarnel::tokenlen {

split::SplitFunc Func(State* state, split::SplitFunc s) {
  if (state == nullptr) return s;
  return [state, s = std::move(s)](std::string_view data, bool at_eof) {
    split::Answer a = s(data, at_eof);
    Note(*state, data, a);
    return a;
  };
}

}  // namespace quarnel::tokenlen
