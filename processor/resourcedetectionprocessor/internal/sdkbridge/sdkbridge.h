// Runs a resource detector of the SDK kind (one that already knows its
// platform and reports typed attributes) and turns its answer into a
// resource; keeps only the attributes a detector's resource_attributes
// settings switch on.
//
//   Result<Bridged> r = sdkbridge::Detect(ctx, platform_detector);
//   sdkbridge::RemoveDisabledAttributes(r->resource, &cfg.resource_attributes);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/base/context.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::sdkbridge {

// A value of a kind the data model has no counterpart for, in its text form.
struct OtherValue {
  std::string text;
};
using SdkValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                              std::vector<double>, std::vector<std::string>, OtherValue>;

struct SdkResource {
  std::vector<std::pair<std::string, SdkValue>> attributes;  // in the detector's order
  std::string schema_url;
};

// What an SDK detector answers: a resource, an error, or both when it
// could only partly fill the resource (err then is or wraps
// PartialResourceError()).
struct SdkDetection {
  std::optional<SdkResource> resource;
  Error err;
};

class SdkDetector {
 public:
  virtual ~SdkDetector() = default;
  virtual SdkDetection Detect(const Context& ctx) = 0;
};

// The SDK's "partial resource" error (compared with Is).
const Error& PartialResourceError();

struct Bridged {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  std::string schema_url;
};

// A failure other than a partial resource comes back as that error. No
// resource, or one without attributes: an empty resource and no schema
// URL. Otherwise every attribute in order, of the same kind (lists item by
// item), with the resource's schema URL; a partial-resource error is
// dropped and the attributes found are kept.
Result<Bridged> Detect(const Context& ctx, SdkDetector& detector);

// Removes from res every attribute whose key is not an entry of enabled
// set to true.
void RemoveDisabled(tcommon::Resource res, const std::map<std::string, bool, std::less<>>& enabled);

// The enabled flag of each entry of a resource_attributes settings record
// (entries without one contribute nothing); settings null: no entry, so
// every attribute is removed.
template <class Settings>
void RemoveDisabledAttributes(tcommon::Resource res, const Settings* settings) {
  std::map<std::string, bool, std::less<>> enabled;
  if (settings != nullptr) {
    if (Result<cfgmap::Value> v = cfgmap::Encode(*settings, true); v.ok() && v->IsMap()) {
      for (const auto& [key, entry] : v->map()) {
        const cfgmap::Value* flag = entry.Find("enabled");
        if (key.empty() || key == "-" || flag == nullptr || !flag->IsScalar()) continue;
        if (flag->scalar().kind() != Plain::Kind::Bool) continue;
        enabled.emplace(key, flag->scalar().AsBool());
      }
    }
  }
  RemoveDisabled(res, enabled);
}

}  // namespace quarnel::resourcedetectionprocessor::sdkbridge
