// Configuration providers, converters and the values they retrieve.
//
// A provider turns one configuration URI ("file:/etc/agent.yaml",
// "env:PORT", ...) into a Retrieved value; the resolver picks the provider
// by the URI's scheme.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/value.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::cfgmap {

using CloseFunc = std::function<Error(const Context&)>;

// A change reported by a provider; error set when the watch has ended.
struct ChangeEvent {
  Error error;
};
using WatcherFunc = std::function<void(const ChangeEvent&)>;

struct RetrievedSettings {
  std::optional<std::string> string_representation;  // what AsString gives when set
  Error error_hint;                                  // why the value cannot be a Conf, added to AsConf's error
  CloseFunc close_func;                              // run by Close
};

// A value retrieved by a provider: a scalar, a list or a map.
class Retrieved {
 public:
  // An empty (present) Conf for null, the map as a Conf, or an error.
  Result<Conf> AsConf() const;
  const Value& AsRaw() const { return raw_; }
  // The text form when set, else the raw value when it is text.
  Result<std::string> AsString() const;
  Error Close(const Context& ctx) const;

 private:
  friend Result<Retrieved> NewRetrieved(Value raw, RetrievedSettings settings);
  Value raw_;
  RetrievedSettings settings_;
};

// Accepts null, text, int/int32/int64, float32/float64, bool, a map or a
// list (only the top level is checked).
Result<Retrieved> NewRetrieved(Value raw, RetrievedSettings settings = {});
// Parses bytes as YAML; text and content that is not valid YAML stay
// verbatim text (the latter with an error hint).
Result<Retrieved> NewRetrievedFromYAML(std::string_view bytes, RetrievedSettings settings = {});

struct ProviderSettings {
  Logger logger;  // the default logger discards everything
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Retrieved> Retrieve(const Context& ctx, std::string_view uri, const WatcherFunc& watcher) = 0;
  virtual std::string Scheme() const = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class ProviderFactory {
 public:
  using CreateFunc = std::function<std::unique_ptr<Provider>(const ProviderSettings&)>;
  explicit ProviderFactory(CreateFunc fn) : fn_(std::move(fn)) {}
  std::unique_ptr<Provider> Create(const ProviderSettings& s) const { return fn_(s); }

 private:
  CreateFunc fn_;
};
ProviderFactory NewProviderFactory(ProviderFactory::CreateFunc fn);

struct ConverterSettings {
  Logger logger;
};

class Converter {
 public:
  virtual ~Converter() = default;
  virtual Error Convert(const Context& ctx, Conf& conf) = 0;
};

class ConverterFactory {
 public:
  using CreateFunc = std::function<std::unique_ptr<Converter>(const ConverterSettings&)>;
  explicit ConverterFactory(CreateFunc fn) : fn_(std::move(fn)) {}
  std::unique_ptr<Converter> Create(const ConverterSettings& s) const { return fn_(s); }

 private:
  CreateFunc fn_;
};
ConverterFactory NewConverterFactory(ConverterFactory::CreateFunc fn);

// Fails with "%q uri is not supported by %q provider" unless uri starts
// with scheme and ":".
Error CheckURIScheme(std::string_view uri, std::string_view scheme);

}  // namespace quarnel::cfgmap
