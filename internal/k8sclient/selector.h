// Label and field selectors in their query text form, built from
// requirements and terms whose keys and values are checked first: a value
// that a selector cannot carry is an error, never a term of another meaning.
//
//   Result<std::string> l = LabelSelector({{.key = "app", .op = Op::kIn, .values = {"web", "api"}}});
//   // "app in (api,web)"
//   Result<std::string> f = FieldSelector({{.field = "spec.nodeName", .value = "worker-1"}});
//   // "spec.nodeName=worker-1"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::k8sclient {

struct Requirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGreaterThan, kLessThan };
  std::string key{};
  Op op = Op::kEquals;
  std::vector<std::string> values{};
};

// Keys: an optional DNS-subdomain prefix and "/", then a name of at most 63
// characters of [A-Za-z0-9-_.] starting and ending alphanumeric. Values: at
// most 63 such characters, or empty. kEquals/kNotEquals take one value,
// kIn/kNotIn at least one (sorted, duplicates dropped), kExists and
// kDoesNotExist none; kGreaterThan/kLessThan ("key>3", "key<-3") one value,
// a decimal integer of 64 bits. Requirements are joined by ",".
Result<std::string> LabelSelector(const std::vector<Requirement>& reqs);

struct FieldTerm {
  std::string field{};  // [A-Za-z0-9.]+
  std::string value{};  // any text: escaped
  bool not_equals = false;
};

// "field=value" terms joined by ","; "\", "," and "=" in values escaped with "\".
Result<std::string> FieldSelector(const std::vector<FieldTerm>& terms);
std::string EscapeFieldValue(std::string_view value);

}  // namespace quarnel::k8sclient
