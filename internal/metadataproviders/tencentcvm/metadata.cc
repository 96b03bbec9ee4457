/*
 * Fills one Metadata record from separate small reads below a common endpoint. GetMetadata builds
 * a table that pairs each item's path with an error label and a destination field, and
 * mh::RunGroup calls one lambda per row. An error from the group discards the fields already
 * filled, so callers get a complete record or none.
 */
#include "internal/metadataproviders/tencentcvm/metadata.h"

#include "config/confighttp/client.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::tencentcvm {

namespace {

using namespace std::chrono_literals;
namespace mh = metadatahttp;

class Client final : public Provider {
 public:
  Client(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<Metadata> GetMetadata(const Context& ctx) override {
    Metadata md;
    struct Read {
      const char* path;
      const char* label;
      std::string* field;
    };
    const Read items[] = {
        {"instance-name", "instance-name", &md.instance_name},
        {"instance/image-id", "image-id", &md.image_id},
        {"instance-id", "instance-id", &md.instance_id},
        {"instance/instance-type", "instance-type", &md.instance_type},
        {"app-id", "app-id", &md.app_id},
        {"placement/region", "region", &md.region_id},
        {"placement/zone", "zone", &md.zone_id},
    };
    // The lambda borrows md and items, so both must outlive its calls. Each index writes only its
    // own field, which lets the calls overlap without a lock.
    Error err = mh::RunGroup(ctx, std::size(items), [&](const Context& group, size_t i) -> Error {
      Result<std::string> v = mh::Item(*client_, group, endpoint_ + "/latest/meta-data/" + items[i].path, items[i].path,
                                       {}, 5s);
      // The label can be shorter than the path: "placement/zone" fails as "failed to get zone:
      // ...".
      if (!v.ok()) return Errorf("failed to get {}: {}", items[i].label, v.error());
      *items[i].field = std::move(*v);
      return {};
    });
    if (err) return err;
    return md;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_unique<Client>(std::move(endpoint), std::move(client));
}

}  // namespace quarnel::metadataproviders::tencentcvm
