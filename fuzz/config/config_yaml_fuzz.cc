// Any bytes given as a configuration source must resolve, or fail with an
// error, without crashing or hanging: YAML parsing, merging, reference
// expansion (references to inline YAML), decoding and validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "cfgmap/provider/yamlprovider.h"
#include "cfgmap/resolver.h"
#include "cfgmap/yaml.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configretry/backoff.h"

namespace {

using namespace quarnel;

struct Section {
  std::string endpoint;
  cfgmap::Duration timeout{};
  std::vector<std::string> tags;
  configopaque::MapList headers;
  configretry::BackOffConfig retry;
  static cfgmap::FieldList<Section> Fields() {
    using cfgmap::Field;
    return {Field("endpoint", &Section::endpoint), Field("timeout", &Section::timeout), Field("tags", &Section::tags),
            Field("headers", &Section::headers), Field("retry", &Section::retry)};
  }
};

struct Top {
  std::map<std::string, Section> receivers;
  configoptional::Optional<Section> extra;
  std::map<std::string, cfgmap::Value> rest;
  static cfgmap::FieldList<Top> Fields() {
    using cfgmap::Field;
    return {Field("receivers", &Top::receivers), Field("extra", &Top::extra), Field(",remain", &Top::rest, "Rest")};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<cfgmap::Value> parsed = cfgmap::ParseYAML(text);
  if (parsed.ok() && parsed->IsMap()) {
    cfgmap::Conf c = cfgmap::Conf::NewFromStringMap(parsed->map());
    for (const std::string& k : c.AllKeys()) {
      if (!c.IsSet(k)) std::abort();  // every leaf path must be found again
    }
  }

  cfgmap::ResolverSettings s;
  s.uris = {"yaml:" + text};
  s.provider_factories = {cfgmap::yamlprovider::NewFactory()};
  s.default_scheme = "yaml";
  auto r = cfgmap::NewResolver(s);
  if (!r.ok()) return 0;
  Result<cfgmap::Conf> conf = (*r)->Resolve(Context::Background());
  if (conf.ok()) {
    Top top;
    if (!conf->Unmarshal(&top)) (void)cfgmap::Validate(top);
    cfgmap::Conf out = cfgmap::Conf::New();
    (void)out.Marshal(top);
  }
  (void)(*r)->Shutdown(Context::Background());
  return 0;
}
