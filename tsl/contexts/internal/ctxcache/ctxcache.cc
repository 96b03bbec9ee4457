/*
 * Builds the error for a cache path written under another context, with a corrected path to use
 * instead.
 */
#include "tsl/contexts/internal/ctxcache/ctxcache.h"

#include <string>

namespace quarnel::tsl::ctxcache {

Error NewError(std::string_view context, std::string_view path_context, std::string_view path) {
  std::string suggested(path);
  std::string from = std::string(path_context) + ".";
  // Without a match the path is suggested unchanged.
  if (size_t at = suggested.find(from); at != std::string::npos) {
    suggested.replace(at, from.size(), std::string(context) + ".");
  }
  return Errorf("access to cache must be performed using the same context, please replace {} with {}", Quote(path),
                Quote(suggested));
}

}  // namespace quarnel::tsl::ctxcache
