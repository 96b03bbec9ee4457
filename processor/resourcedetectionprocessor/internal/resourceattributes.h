// One resource attribute's settings in a detector's `resource_attributes`
// section: `enabled`, and whether the user's section gave it at all.
#pragma once

#include <string_view>

#include "cfgmap/conf.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::internal {

struct ResourceAttributeConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;  // not a key

  static cfgmap::FieldList<ResourceAttributeConfig> Fields();
  // Decodes the section (unknown keys fail) and notes whether it holds
  // `enabled`; an absent section changes nothing.
  Error Unmarshal(cfgmap::Conf& conf);
};

// What a detector's ResourceBuilder shares with the others: the resource
// being built, the put of an enabled text attribute, and Emit, which hands
// the resource over and starts an empty one.
class TextResourceBuilder {
 public:
  TextResourceBuilder() : res_(tcommon::NewResource()) {}
  tdata::Owned<tcommon::Resource> Emit();

 protected:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

 private:
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::internal
