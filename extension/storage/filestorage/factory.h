// The file storage extension's factory.
#pragma once

#include <memory>

#include "extension/extension.h"

namespace quarnel::filestorage {

// "file_storage"
const component::Type& ComponentType();

// The factory: stability Beta, default configuration DefaultConfig().
std::shared_ptr<extension::Factory> NewFactory();

}  // namespace quarnel::filestorage
