/*
 * Formats the shared counts from two separate loads, so a concurrent insert may fall between them.
 */
#include "processor/deltatocumulativeprocessor/internal/maps/maps.h"

#include <fmt/format.h>

namespace quarnel::deltatocumulative::maps {

std::string Context::String() const { return fmt::format("({}, {})", guard_->load(), total_->load()); }

}  // namespace quarnel::deltatocumulative::maps
