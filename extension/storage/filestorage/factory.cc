/*
 * Ties the file storage extension to the component framework: NewFactory bundles the type name,
 * the default configuration and Create, which builds a LocalFileStorage from a configuration
 * record.
 */
#include "extension/storage/filestorage/factory.h"

#include "extension/storage/filestorage/filestorage.h"

namespace quarnel::filestorage {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("file_storage");
  return type;
}

namespace {

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     std::shared_ptr<component::Config> cfg) {
  // Null when cfg holds no Config record; that is refused before rc is dereferenced below.
  const Config* rc = component::RecordOf<Config>(cfg);
  if (rc == nullptr) return Error::New("configuration is not a file_storage configuration record");
  Result<std::shared_ptr<LocalFileStorage>> ext = NewLocalFileStorage(set.telemetry.logger, *rc);
  if (!ext.ok()) return ext.error();
  return std::shared_ptr<extension::Extension>(*ext);
}

}  // namespace

std::shared_ptr<extension::Factory> NewFactory() {
  // The lambda builds a new default record on each call.
  return extension::NewFactory(ComponentType(), {[] { return component::NewConfig(DefaultConfig()); }}, Create,
                               component::StabilityLevel::Beta, {extension::Offer::Storage});
}

}  // namespace quarnel::filestorage
