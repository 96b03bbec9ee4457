/*
 * Writes attribute values into data-model maps by visiting the value's variant and picking the put
 * call for the held type at compile time. PutAttributes passes each item of a set through
 * PutAttribute, so both treat a value alike.
 */
#include "service/conftelemetry/attributes.h"

#include <type_traits>
#include <variant>

namespace quarnel::service::conftelemetry {

void PutAttribute(const tcommon::Map& m, const std::string& key, const telemetry::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          m.PutBool(key, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          m.PutInt(key, x);
        } else if constexpr (std::is_same_v<T, double>) {
          m.PutDouble(key, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          m.PutStr(key, x);
        } else if constexpr (std::is_same_v<T, Plain>) {
          (void)m.PutEmpty(key).FromRaw(x);  // every plain value has a data-model form
        } else {
          // The remaining alternatives are lists. The slice is put before the loop, so an empty
          // list still leaves its key in the map with an empty slice.
          tcommon::Slice s = m.PutEmptySlice(key);
          for (const auto& e : x) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, std::string>) {
              s.AppendEmpty().SetStr(e);
            } else if constexpr (std::is_same_v<E, int64_t>) {
              s.AppendEmpty().SetInt(e);
            } else if constexpr (std::is_same_v<E, double>) {
              s.AppendEmpty().SetDouble(e);
            } else {
              // Bool is the last case and is not tested for, because iterating a std::vector<bool>
              // can yield a proxy; the cast makes it a bool.
              s.AppendEmpty().SetBool(static_cast<bool>(e));
            }
          }
        }
      },
      v);
}

void PutAttributes(const tcommon::Map& m, const telemetry::AttributeSet& attrs) {
  for (const auto& kv : attrs.Items()) PutAttribute(m, kv.key, kv.value);
}

}  // namespace quarnel::service::conftelemetry
