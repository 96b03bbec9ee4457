/*
 * Refuses an empty action list, then leaves each action to CheckActions, which reports faults
 * under "actions".
 */
#include "processor/attributesprocessor/config.h"

namespace quarnel::attributesprocessor {

Error Config::Validate() const {
  if (settings.actions.empty()) return Error::New("missing required field \"actions\"");
  return attraction::CheckActions(settings.actions, "actions");
}

}  // namespace quarnel::attributesprocessor
