// The operator contract of the log pipeline framework, the process-wide
// registry of operator types and the scoped persister.
//
// An operator accepts entries (`Process`, `ProcessBatch`) and/or passes
// them on to its outputs. Entries are handed over by unique pointer: the
// receiver owns them from the call on. The pipeline owns every operator;
// outputs are referred to by plain pointers into it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "lumbra/entry/entry.h"

namespace quarnel::operators {

// One storage operation of Batch; a get's value is filled in.
struct Operation {
  enum class Kind : int { Get = 0, Set = 1, Delete = 2 };
  std::string key;
  std::string value;
  Kind kind = Kind::Get;
};

// Key-value persistence for one operator.
class Persister {
 public:
  virtual ~Persister() = default;
  virtual Error Batch(const Context& ctx, std::vector<Operation>& ops) = 0;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Whether what is saved outlives the process (a storage extension's
  // files), so that the next start of the program finds it.
  virtual bool Lasting() const { return false; }
};

class Operator;
using OperatorPtr = std::shared_ptr<Operator>;

class Operator {
 public:
  virtual ~Operator() = default;
  virtual bool CanOutput() const = 0;
  virtual bool CanProcess() const = 0;
  virtual std::vector<std::string> GetOutputIDs() const = 0;
  virtual std::string ID() const = 0;
  virtual const quarnel::Logger& Logger() const = 0;
  virtual std::vector<Operator*> Outputs() const = 0;
  virtual Error Process(const Context& ctx, entry::EntryPtr e) = 0;
  virtual Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) = 0;
  virtual void SetOutputIDs(std::vector<std::string> ids) = 0;
  // Resolves the output ids against every operator of the pipeline.
  virtual Error SetOutputs(const std::vector<OperatorPtr>& all) = 0;
  virtual Error Start(Persister* persister) = 0;
  virtual Error Stop() = 0;
  virtual std::string Type() const = 0;
};

class Builder;
using BuilderPtr = std::unique_ptr<Builder>;

// An operator that needs the component host (to find extensions); the
// receiver hands it over before the pipeline starts.
class HostSetter {
 public:
  virtual ~HostSetter() = default;
  virtual void SetHost(const std::shared_ptr<component::Host>& host) = 0;
};

// An operator configuration.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual Result<OperatorPtr> Build(const component::TelemetrySettings& settings) const = 0;
  // Build for a configuration whose building waits on the network (an
  // input's lookup of the address it listens on): ctx ends the wait. The
  // pipeline builds through this one; the others build as Build does.
  virtual Result<OperatorPtr> BuildWithin(const Context& /*ctx*/, const component::TelemetrySettings& settings) const {
    return Build(settings);
  }
  virtual std::string ID() const = 0;
  virtual void SetID(std::string id) = 0;
  virtual std::string Type() const = 0;
  // Decodes a configuration map over this configuration; keys it does not
  // define are ignored, each named in a decoding warning (cfgmap/notes.h)
  // with the key that was likely meant.
  virtual Error UnmarshalConfig(const cfgmap::Conf& conf) = 0;
  // Encodes this configuration into the map.
  virtual Error MarshalConfig(cfgmap::Conf& conf) const = 0;
  // A copy of this configuration.
  virtual BuilderPtr Clone() const = 0;
  // This configuration as a configuration record, for the configuration
  // reference (its keys, their descriptions and defaults); null for a
  // configuration without a record.
  virtual component::ConfigPtr Record() const { return nullptr; }
};

// The decoding, encoding and copying of a configuration record with
// Fields(): derive `struct Config final : RecordBuilder<Config>`.
template <typename Derived>
class RecordBuilder : public Builder {
 public:
  Error UnmarshalConfig(const cfgmap::Conf& conf) override {
    if (Error err = conf.Unmarshal(static_cast<Derived*>(this), {.ignore_unused = true})) return err;
    cfgmap::WarnIgnoredKeysOf<Derived>(conf);
    return {};
  }
  Error MarshalConfig(cfgmap::Conf& conf) const override { return conf.Marshal(static_cast<const Derived&>(*this)); }
  BuilderPtr Clone() const override { return std::make_unique<Derived>(static_cast<const Derived&>(*this)); }
  component::ConfigPtr Record() const override { return component::NewConfig(static_cast<const Derived&>(*this)); }
};

using Constructor = std::function<BuilderPtr()>;

class Registry {
 public:
  // Stores the constructor under the type name, replacing an earlier one,
  // with an example entry of an `operators` list for the configuration
  // reference (YAML: a map whose `type` is the type name).
  void Register(std::string type, Constructor ctor, std::string_view example = {});
  // The constructor of the type, or nullptr.
  const Constructor* Lookup(std::string_view type) const;
  // Every registered type, in order.
  std::vector<std::string> Types() const;
  // The default configuration record of the type (Builder::Record of a new
  // configuration); null for an unknown type or one without a record.
  component::ConfigPtr DefaultConfig(std::string_view type) const;
  // The example entry the type was registered with; empty when none.
  std::string_view Example(std::string_view type) const;

 private:
  std::map<std::string, Constructor, std::less<>> types_;
  std::map<std::string, std::string, std::less<>> examples_;
};

// The process-wide registry, filled during start-up and only read later.
Registry& DefaultRegistry();
void Register(std::string type, Constructor ctor, std::string_view example = {});
// Decodes the example entry the type was registered with (as an `operators`
// list entry, into the type's configuration) and builds it: fails naming
// the type when it has no example, the example names another type, or the
// decoding or the configuration's checks refuse it. Builds only; nothing
// is started.
Error CheckExample(std::string_view type, const component::TelemetrySettings& settings);
// Has `fill` register its types when DefaultRegistry() is next called (a
// lookup, from any thread; other threads wait for it), as if it had been
// called here, except that its registrations never replace a type already
// registered (Register() may add types before the fill runs). A program that links many operator types thus runs none
// of their registration code, and maps none of its pages, unless a configuration names an operator.
void RegisterOnFirstUse(void (*fill)());

// The fields of base record B as fields of a record D derived from it, for
// configuration records that extend another by inheritance:
//
//   static cfgmap::FieldList<WriterConfig> Fields() {
//     auto f = InheritFields<WriterConfig, BasicConfig>();
//     f.push_back(cfgmap::Field<WriterConfig, std::vector<std::string>>("output", &WriterConfig::output));
//     return f;
//   }
template <typename D, typename B>
cfgmap::FieldList<D> InheritFields() {
  cfgmap::FieldList<D> out;
  for (const cfgmap::FieldInfo& b : cfgmap::FieldsOf<B>()) out.push_back(cfgmap::InheritedField<D, B>(b));
  return out;
}

// An operator configuration of any registered type, chosen by its `type`
// key. Decoding errors: "missing required field 'type'", "non-string type
// %T for field 'type'", "unsupported type '%s'", "unmarshal to %s: %w"; a
// failed decode leaves the Config as it was. Copies are deep.
class Config {
 public:
  Config() = default;
  explicit Config(BuilderPtr builder) : builder_(std::move(builder)) {}
  Config(const Config& other) : builder_(other.builder_ ? other.builder_->Clone() : nullptr) {}
  Config(Config&&) noexcept = default;
  Config& operator=(const Config& other) {
    if (this != &other) builder_ = other.builder_ ? other.builder_->Clone() : nullptr;
    return *this;
  }
  Config& operator=(Config&&) noexcept = default;

  // From the agent's configuration (an entry of an `operators` list).
  Error Unmarshal(cfgmap::Conf& conf);
  // From the text of one YAML document.
  Error UnmarshalYAML(std::string_view yaml);
  // From the text of one JSON object; an empty `type` counts as missing.
  Error UnmarshalJSON(std::string_view json);
  Error Marshal(cfgmap::Conf& conf) const;

  // Forwarded to the held configuration, which must be present.
  Result<OperatorPtr> Build(const component::TelemetrySettings& settings) const;
  std::string ID() const { return builder_->ID(); }
  void SetID(std::string id) { builder_->SetID(std::move(id)); }
  std::string Type() const { return builder_->Type(); }

  bool IsEmpty() const { return builder_ == nullptr; }
  const Builder* Held() const { return builder_.get(); }
  Builder* Held() { return builder_.get(); }
  // A copy of the held configuration, for a pipeline to build from.
  BuilderPtr CloneBuilder() const { return builder_ ? builder_->Clone() : nullptr; }

 private:
  Error DecodeMap(const cfgmap::Value::Map& m, bool empty_type_is_missing);
  BuilderPtr builder_;
};

// A persister whose keys are "<scope>.<key>" in the wrapped one.
class ScopedPersister final : public Persister {
 public:
  ScopedPersister(std::string scope, Persister* inner) : scope_(std::move(scope)), inner_(inner) {}
  Error Batch(const Context& ctx, std::vector<Operation>& ops) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  bool Lasting() const override { return inner_ != nullptr && inner_->Lasting(); }

 private:
  std::string Key(std::string_view key) const;
  std::string scope_;
  Persister* inner_;
};

std::unique_ptr<Persister> NewScopedPersister(std::string scope, Persister* inner);

}  // namespace quarnel::operators
