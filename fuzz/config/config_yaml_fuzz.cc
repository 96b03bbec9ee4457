// Any bytes given as configuration sources must resolve, or fail with an
// error, without crashing, hanging or exhausting memory: YAML parsing, the
// file and environment providers, merging, reference expansion, decoding and
// validation.
//
// The input is split at NUL bytes (which YAML text cannot hold). The first
// part is the configuration file "f0", the one source resolved; each later
// part i (1 to 4) is both the file "fi" and the environment variable "Ei",
// so that ${file:f1}, ${env:E2} and ${E3} (the default scheme) reach them.
// Relative paths given to the file provider are taken in a private directory
// (the process keeps its working directory, where libFuzzer writes), which
// also holds what a hostile configuration may name instead of a file: a FIFO
// "fifo", a directory "dir" and a link "zero" to /dev/zero.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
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

constexpr int kParts = 5;

std::string& WorkDir() {
  static std::string dir;
  return dir;
}

// The file provider, with relative paths taken in WorkDir().
class InWorkDir final : public cfgmap::Provider {
 public:
  Result<cfgmap::Retrieved> Retrieve(const Context& ctx, std::string_view uri,
                                     const cfgmap::WatcherFunc& watcher) override {
    constexpr std::string_view kPrefix = "file:";
    if (uri.substr(0, kPrefix.size()) == kPrefix && uri.substr(kPrefix.size(), 1) != "/") {
      return file_->Retrieve(ctx, std::string(kPrefix) + WorkDir() + "/" + std::string(uri.substr(kPrefix.size())),
                             watcher);
    }
    return file_->Retrieve(ctx, uri, watcher);
  }
  std::string Scheme() const override { return file_->Scheme(); }
  Error Shutdown(const Context& ctx) override { return file_->Shutdown(ctx); }

 private:
  std::unique_ptr<cfgmap::Provider> file_ = cfgmap::fileprovider::NewFactory().Create({});
};

void RemoveWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(WorkDir(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "config-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  WorkDir() = tmpl;
  std::atexit(RemoveWorkDir);
  if (::mkfifo((tmpl + "/fifo").c_str(), 0600) != 0 || ::mkdir((tmpl + "/dir").c_str(), 0700) != 0 ||
      ::symlink("/dev/zero", (tmpl + "/zero").c_str()) != 0) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0; parts.size() < kParts;) {
    size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  for (int i = 0; i < kParts; ++i) {
    std::string file = WorkDir() + "/f" + std::to_string(i), env = "E" + std::to_string(i);
    if (i < int(parts.size())) {
      FILE* f = std::fopen(file.c_str(), "wb");
      if (f == nullptr) std::abort();
      std::fwrite(parts[i].data(), 1, parts[i].size(), f);
      std::fclose(f);
      ::setenv(env.c_str(), std::string(parts[i]).c_str(), 1);
    } else {
      ::unlink(file.c_str());
      ::unsetenv(env.c_str());
    }
  }

  Result<cfgmap::Value> parsed = cfgmap::ParseYAML(parts[0]);
  if (parsed.ok() && parsed->IsMap()) {
    cfgmap::Conf c = cfgmap::Conf::NewFromStringMap(parsed->map());
    for (const std::string& k : c.AllKeys()) {
      if (!c.IsSet(k)) std::abort();  // every leaf path must be found again
    }
  }

  cfgmap::ResolverSettings s;
  s.uris = {"file:f0"};
  s.provider_factories = {
      cfgmap::envprovider::NewFactory(),
      cfgmap::NewProviderFactory([](const cfgmap::ProviderSettings&) -> std::unique_ptr<cfgmap::Provider> {
        return std::make_unique<InWorkDir>();
      }),
      cfgmap::yamlprovider::NewFactory()};
  s.default_scheme = "env";
  s.max_expanded_size = size_t(1) << 20;  // the same paths as 16 MiB, many times faster
  auto r = cfgmap::NewResolver(s);
  if (!r.ok()) std::abort();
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
