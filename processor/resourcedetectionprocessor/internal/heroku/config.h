// The `heroku` section and its resource attributes (all on by default).
//
//   heroku:
//     resource_attributes:
//       service.version: {enabled: false}
#pragma once

#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::heroku {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order. heroku.dyno.id is accepted but no
// detection writes it.
struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig heroku_app_id;
  ResourceAttributeConfig heroku_dyno_id;
  ResourceAttributeConfig heroku_release_commit;
  ResourceAttributeConfig heroku_release_creation_timestamp;
  ResourceAttributeConfig service_instance_id;
  ResourceAttributeConfig service_name;
  ResourceAttributeConfig service_version;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetHerokuAppID(std::string_view v) { Str(config_.heroku_app_id, "heroku.app.id", v); }
  void SetHerokuDynoID(std::string_view v) { Str(config_.heroku_dyno_id, "heroku.dyno.id", v); }
  void SetHerokuReleaseCommit(std::string_view v) { Str(config_.heroku_release_commit, "heroku.release.commit", v); }
  void SetHerokuReleaseCreationTimestamp(std::string_view v) {
    Str(config_.heroku_release_creation_timestamp, "heroku.release.creation_timestamp", v);
  }
  void SetServiceInstanceID(std::string_view v) { Str(config_.service_instance_id, "service.instance.id", v); }
  void SetServiceName(std::string_view v) { Str(config_.service_name, "service.name", v); }
  void SetServiceVersion(std::string_view v) { Str(config_.service_version, "service.version", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::heroku
