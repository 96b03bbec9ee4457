// The file log receiver's component type, its deprecated alias and its
// scope name.
#pragma once

#include "component/component.h"

namespace quarnel::filelogreceiver::metadata {

inline constexpr std::string_view kScopeName = "quarnel/receiver/filelogreceiver";

const component::Type& Type();            // "file_log"
const component::Type& DeprecatedType();  // "filelog"

}  // namespace quarnel::filelogreceiver::metadata
