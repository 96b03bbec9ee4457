// Optional: a configuration section a user may leave out, switch on by
// writing it, or switch off with "enabled: false".
//
// Flavours: None (not in effect, no value), Default (not in effect, but a
// default held for when the user switches it on) and Some (in effect).
//
//   struct ServerConfig {
//     configoptional::Optional<TLSConfig> tls;  // value-initialised: None
//     static cfgmap::FieldList<ServerConfig> Fields() {
//       return {cfgmap::Field("tls", &ServerConfig::tls)};
//     }
//   };
//   if (const TLSConfig* tls = cfg.tls.Get()) ...
//
// The inner type must not declare the key "enabled" itself.
#pragma once

#include <cstdint>
#include <string>

#include "cfgmap/conf.h"
#include "internal/base/misuse.h"

namespace quarnel::configoptional {

enum class Flavor : int64_t { None = 0, Default = 1, Some = 2 };

namespace detail {

// The short type name shown by the "unexpected type" message.
inline std::string ShortTypeName(const cfgmap::Value& v) {
  if (v.IsScalar() && v.scalar().kind() == Plain::Kind::Bool) return "bool";
  return v.TypeName();
}

}  // namespace detail

template <typename T>
class Optional {
 public:
  using Inner = cfgmap::detail::BaseOf<T>;
  using DocumentedAs = T;  // the reference lists T's keys

  Optional() = default;  // None, zero value

  static Optional None() {
    MustCheck();
    return Optional();
  }
  static Optional Default(T value) {
    MustCheck();
    Optional o;
    o.value_ = std::move(value);
    o.flavor_ = Flavor::Default;
    return o;
  }
  static Optional Some(T value) {
    MustCheck();
    Optional o;
    o.value_ = std::move(value);
    o.flavor_ = Flavor::Some;
    return o;
  }

  bool HasValue() const { return flavor_ == Flavor::Some; }
  // The value in place when the section is in effect, else nullptr.
  T* Get() { return HasValue() ? &value_ : nullptr; }
  const T* Get() const { return HasValue() ? &value_ : nullptr; }
  Flavor flavor() const { return flavor_; }

  // Switches the section on (a Default keeps its value, a None gets the
  // zero value) and gives the value in place.
  T& GetOrInsertDefault() {
    MustCheck();
    if (flavor_ == Flavor::Some) return value_;
    cfgmap::Conf empty = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{});
    if (Error err = empty.Unmarshal(this)) {
      Misuse(fmt::format("failed to unmarshal empty map into {} type: {}. Please report this bug",
                         cfgmap::detail::TypeNameOf<T>(), err.Message()));
    }
    return value_;
  }

  Error Unmarshal(cfgmap::Conf& conf) {
    if (Error err = AssertNoEnabledField()) return err;
    if (flavor_ == Flavor::None && conf.IsNil()) return {};
    bool enabled = true;
    if (conf.IsSet("enabled")) {
      cfgmap::Value v = conf.Get("enabled");
      conf.Delete("enabled");
      if (!(v.IsScalar() && v.scalar().kind() == Plain::Kind::Bool)) {
        return Errorf("unexpected type {} for 'enabled': got '{}' value expected 'true' or 'false'",
                      detail::ShortTypeName(v), cfgmap::DefaultString(v));
      }
      enabled = v.scalar().AsBool();
    }
    if (Error err = conf.Unmarshal(&value_, {.force_unmarshaler = true})) return err;
    if (enabled) {
      flavor_ = Flavor::Some;
    } else {
      flavor_ = Flavor::None;
      value_ = T{};
    }
    switched_off_ = !enabled;
    return {};
  }

  Error UnmarshalScalar(cfgmap::ScalarValue& sv) {
    if (!sv.GetRaw().IsNull()) {
      if (Error err = sv.Unmarshal(&value_)) return err;
      flavor_ = Flavor::Some;
      return {};
    }
    if constexpr (cfgmap::Record<Inner> && !cfgmap::TextUnmarshaler<Inner>) {
      return cfgmap::ErrNotApplicable();
    } else {
      flavor_ = Flavor::None;
      value_ = T{};
      return {};
    }
  }

  Error MarshalScalar(cfgmap::ScalarValue& sv) const {
    if constexpr (cfgmap::Record<Inner> && !cfgmap::TextMarshaler<Inner>) {
      return cfgmap::ErrNotApplicable();
    } else {
      if (flavor_ != Flavor::Some) return sv.Marshal(nullptr);
      return sv.Marshal(value_);
    }
  }

  // A section switched off with "enabled: false" is written so, since a
  // null would switch on a section whose default is in effect; any other
  // section not in effect is written as nothing (a null).
  Error Marshal(cfgmap::Conf& conf) const {
    if (flavor_ != Flavor::Some) {
      if (!switched_off_) return {};
      return conf.Merge(cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"enabled", cfgmap::Value(false)}}));
    }
    if (Error err = conf.Marshal(value_)) return Errorf("configoptional: failed to marshal Optional value: {}", err);
    return {};
  }

  // Only a section in effect is checked (validated, loads what it names,
  // has its references checked), at its own key path.
  const T* CheckedPart() const { return flavor_ == Flavor::Some ? &value_ : nullptr; }

  bool IsZero() const { return flavor_ == Flavor::None && !switched_off_ && cfgmap::detail::IsZeroValue(value_); }
  // A default held but not in effect is left out of an encoding: the key
  // left out reads back as the same default, a null would switch it on.
  bool OmitFromEncoding() const { return flavor_ == Flavor::Default; }

  // Refuses an inner type whose own fields declare the key "enabled";
  // fields of embedded records are not examined.
  static Error AssertNoEnabledField() {
    if constexpr (cfgmap::Record<Inner>) {
      for (const auto& f : cfgmap::FieldsOf<Inner>()) {
        if (f.squash) continue;
        if (f.name == "enabled") {
          return Error::New("configoptional: underlying type cannot have a field with cfgmap tag 'enabled'");
        }
      }
    }
    return {};
  }

 private:
  static void MustCheck() {
    if (Error err = AssertNoEnabledField()) Misuse(err.Message());
  }

  T value_{};
  Flavor flavor_ = Flavor::None;
  bool switched_off_ = false;  // None by "enabled: false"
};

}  // namespace quarnel::configoptional
