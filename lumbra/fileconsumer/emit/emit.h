// The callback through which the file consumer hands tokens on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "lumbra/entry/value.h"

namespace quarnel::fileconsumer::emit {

// The tokens of one batch (decoded, in file order; views valid for the
// call only), the file's attributes
// (read only), the record number of the batch's last token and the start
// positions: offsets[k] is where token k starts (offsets.size() is one more
// than the largest batch). Called from many reading tasks at once.
using Callback =
    std::function<Error(const Context& ctx, std::span<const std::string_view> tokens, const entry::Map& attributes,
                        int64_t last_record_num, std::span<const int64_t> offsets)>;

}  // namespace quarnel::fileconsumer::emit
