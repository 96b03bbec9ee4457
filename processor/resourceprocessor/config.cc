/*
 * Rejects an empty action list, then lets attraction::CheckActions vet the actions, reporting them
 * under "attributes".
 */
#include "processor/resourceprocessor/config.h"

namespace quarnel::resourceprocessor {

Error Config::Validate() const {
  if (attributes.empty()) return Error::New("missing required field \"attributes\"");
  return attraction::CheckActions(attributes, "attributes");
}

}  // namespace quarnel::resourceprocessor
