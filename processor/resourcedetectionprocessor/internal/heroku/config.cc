/*
 * Binds the attribute settings to their configuration keys, supplies their defaults and hands out
 * the finished resource.
 */
#include "processor/resourcedetectionprocessor/internal/heroku/config.h"

namespace quarnel::resourcedetectionprocessor::heroku {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  // The texts are the keys a user writes under resource_attributes, so changing one breaks
  // existing configurations.
  return {Field("cloud.provider", &R::cloud_provider),
          Field("heroku.app.id", &R::heroku_app_id),
          Field("heroku.dyno.id", &R::heroku_dyno_id),
          Field("heroku.release.commit", &R::heroku_release_commit),
          Field("heroku.release.creation_timestamp", &R::heroku_release_creation_timestamp),
          Field("service.instance.id", &R::service_instance_id),
          Field("service.name", &R::service_name),
          Field("service.version", &R::service_version)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  // The loop runs over pointers so that it changes c itself. A new attribute has to be added here
  // as well as in Fields to be on by default.
  for (ResourceAttributeConfig* a :
       {&c.cloud_provider, &c.heroku_app_id, &c.heroku_dyno_id, &c.heroku_release_commit,
        &c.heroku_release_creation_timestamp, &c.service_instance_id, &c.service_name, &c.service_version}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  // Starting afresh keeps the values of one Emit out of the next.
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::heroku
