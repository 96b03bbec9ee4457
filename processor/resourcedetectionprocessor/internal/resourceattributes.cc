/*
 * Decodes one attribute's switch, noting whether the user gave it, and hands out a text builder's
 * finished resource.
 */
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::internal {

cfgmap::FieldList<ResourceAttributeConfig> ResourceAttributeConfig::Fields() {
  return {cfgmap::Field("enabled", &ResourceAttributeConfig::enabled)};
}

Error ResourceAttributeConfig::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  // Keeps the decode below from calling this method again without end.
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this)) return err;
  enabled_set_by_user = conf.IsSet("enabled");
  return {};
}

tdata::Owned<tcommon::Resource> TextResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  // The next detection starts empty.
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::internal
