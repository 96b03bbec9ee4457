// The resource that a member's generated ResourceBuilder fills: its setters
// put only enabled attributes; Emit hands the resource out and starts a
// new empty one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tcommon/resource.h"

namespace quarnel::metadatagen {

class ResourceBuilder {
 public:
  ResourceBuilder() : res_(tcommon::NewResource()) {}
  // A second put of a key overwrites it.
  void PutStr(std::string_view key, std::string_view v) { res_->Attributes().PutStr(key, v); }
  void PutInt(std::string_view key, int64_t v) { res_->Attributes().PutInt(key, v); }
  void PutBool(std::string_view key, bool v) { res_->Attributes().PutBool(key, v); }
  // A list of texts, in order.
  void PutStrs(std::string_view key, const std::vector<std::string>& v) {
    tcommon::Slice s = res_->Attributes().PutEmptySlice(key);
    for (const std::string& t : v) s.AppendEmpty().SetStr(t);
  }
  tdata::Owned<tcommon::Resource> Emit() {
    tdata::Owned<tcommon::Resource> out = res_;
    res_ = tcommon::NewResource();
    return out;
  }

 private:
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::metadatagen
