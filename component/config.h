// A component's configuration, seen by code that does not know its type.
//
// A factory makes its default configuration as a TypedConfig over the
// component's configuration record (a struct with Fields(), see
// cfgmap/codec.h); the service, the command line and tests then decode,
// validate, encode and redact it through the base class alone, and the
// component reads its record back:
//
//   std::shared_ptr<component::Config> cfg = factory->CreateDefaultConfig();
//   if (Error err = section.Unmarshal(cfg.get())) ...        // over the defaults; unknown keys fail
//   if (Error err = cfgmap::Validate(*cfg)) ...              // the record's and every nested Validate
//   cfgmap::Conf shown = cfgmap::Conf::New();
//   if (Error err = shown.Marshal(*cfg)) ...                 // opaque texts read "[REDACTED]"
//   shown.Marshal(*cfg, {.opaque_unredacted = true});       // the same, in the clear
//
//   const Config* rc = component::RecordOf<Config>(*cfg);    // in the component; null for another record
//
// Decoding and validation errors carry the record's key paths exactly as for
// a typed record; inside a larger record (a map from component ID to Config)
// the paths continue from there ("receivers::otlp::endpoint: ...").
#pragma once

#include <concepts>
#include <memory>
#include <typeinfo>
#include <utility>

#include "cfgmap/conf.h"
#include "component/identity.h"

namespace quarnel::component {

// Any component's configuration. The one implementation is TypedConfig.
class Config : public cfgmap::ErasedRecord {
 public:
  // The type of the record held.
  virtual const std::type_info& RecordType() const = 0;
  // Every key of the record, for the configuration reference (cfgmap::Describe).
  virtual std::vector<cfgmap::KeyDoc> DescribeKeys() const = 0;
  // The extensions that the extension built from this configuration depends
  // on (the record's Dependencies() when it has one): what `validate` checks
  // the extensions' order by without building them.
  virtual std::vector<ID> Dependencies() const { return {}; }
};

using ConfigPtr = std::shared_ptr<Config>;

// The configuration holding record R; every operation goes through R's
// Fields() (and Validate(), when R has one).
template <cfgmap::Record R>
class TypedConfig final : public Config {
 public:
  TypedConfig() = default;
  explicit TypedConfig(R record) : record_(std::move(record)) {}

  R& Record() { return record_; }
  const R& Record() const { return record_; }

  const std::type_info& RecordType() const override { return typeid(R); }
  std::vector<cfgmap::KeyDoc> DescribeKeys() const override { return cfgmap::Describe<R>(); }

  void DecodeErased(const cfgmap::Value& in, cfgmap::detail::DecodeState& st, const std::string& path,
                    bool top) override {
    cfgmap::detail::DecodeInto(in, record_, st, path, top);
  }
  Result<cfgmap::Value> EncodeErased(cfgmap::detail::EncodeState& st) const override {
    // The record stands where the wrapper stood: a self-encoding record at
    // the top writes its declared fields, as it would unwrapped.
    if (st.top == static_cast<const void*>(this)) {
      st.top = &record_;
      st.top_type = &typeid(R);
    }
    return cfgmap::detail::EncodeValue(record_, st);
  }
  bool IsZeroErased() const override { return cfgmap::detail::IsZeroValue(record_); }
  std::vector<ID> Dependencies() const override {
    if constexpr (requires(const R& r) {
                    { r.Dependencies() } -> std::convertible_to<std::vector<ID>>;
                  }) {
      return record_.Dependencies();
    } else {
      return {};
    }
  }
  void ValidateErased(std::vector<std::string>& stack, std::vector<cfgmap::detail::PathErr>& out,
                      cfgmap::detail::Check check) const override {
    cfgmap::detail::ValidateWalk(record_, stack, out, check);
  }

 private:
  R record_{};
};

// The record of a component without settings: any key is unknown.
struct NoSettings {
  static cfgmap::FieldList<NoSettings> Fields() { return {}; }
};

// A new configuration holding record (a factory's CreateDefaultConfig).
template <cfgmap::Record R>
std::shared_ptr<TypedConfig<R>> NewConfig(R record = R{}) {
  return std::make_shared<TypedConfig<R>>(std::move(record));
}

// The record of cfg when it holds an R, else null.
template <cfgmap::Record R>
const R* RecordOf(const Config& cfg) {
  auto* typed = dynamic_cast<const TypedConfig<R>*>(&cfg);
  return typed == nullptr ? nullptr : &typed->Record();
}
template <cfgmap::Record R>
const R* RecordOf(const ConfigPtr& cfg) {
  return cfg == nullptr ? nullptr : RecordOf<R>(*cfg);
}
// A temporary configuration would leave the pointer dangling: keep the
// configuration in a variable first.
template <cfgmap::Record R, class P>
requires std::same_as<P, ConfigPtr>
const R* RecordOf(P&& cfg) = delete;

}  // namespace quarnel::component
