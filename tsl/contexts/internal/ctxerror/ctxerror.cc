/*
 * Builds the shared error text for a path section that a context does not know.
 */
#include "tsl/contexts/internal/ctxerror/ctxerror.h"

namespace quarnel::tsl::ctxerror {

Error New(std::string_view segment, std::string_view path, std::string_view context, std::string_view link) {
  // Only segment and path are quoted; context and link are inserted as given.
  return Errorf(
      "segment {} from path {} is not a valid path nor a valid TSL keyword for the {} context - review {} to "
      "see all valid paths",
      Quote(segment), Quote(path), context, link);
}

}  // namespace quarnel::tsl::ctxerror
