#include "cfgmap/provider/fileprovider.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace quarnel::cfgmap::fileprovider {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

class Provider final : public cfgmap::Provider {
 public:
  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc&) override {
    if (Error err = CheckURIScheme(uri, kSchemeName)) return err;
    std::string path = CleanPath(uri.substr(kSchemeName.size() + 1));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Errorf("unable to read the file {}: {}", uri, Errorf("open {}: {}", path, std::strerror(errno)));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      return Errorf("unable to read the file {}: {}", uri, Errorf("read {}: {}", path, std::strerror(errno)));
    }
    return NewRetrievedFromYAML(ss.str());
  }
  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return {}; }
};

}  // namespace

ProviderFactory NewFactory() {
  return NewProviderFactory([](const ProviderSettings&) -> std::unique_ptr<cfgmap::Provider> {
    return std::make_unique<Provider>();
  });
}

}  // namespace quarnel::cfgmap::fileprovider
