#include "tessark/internal/configunmarshaler/configs.h"

#include "internal/base/hint.h"

namespace quarnel::configunmarshaler {

Error ErrorUnknownType(const component::ID& id, const std::vector<component::Type>& known,
                       const std::map<std::string, std::string>& type_of) {
  if (id.Type().String() == "logging") {
    return Error::New("the logging exporter has been deprecated, use the debug exporter instead");
  }
  std::string list = "[";
  std::vector<std::string> names;
  for (size_t i = 0; i < known.size(); ++i) {
    if (i > 0) list += " ";
    list += known[i].String();
    names.push_back(known[i].String());
  }
  list += "]";
  Error err = Errorf("unknown type: {} for id: {} (valid values: {})", Quote(id.Type().String()), Quote(id.String()),
                     list);
  std::string close = ClosestWord(id.Type().String(), names);
  if (auto alias = type_of.find(close); alias != type_of.end()) close = alias->second;
  // The line that names the entry: the type meant, or those there are.
  const std::string hint = close.empty()
                               ? "unknown component type; " + SuggestOrList(id.Type().String(), names, "accepted types")
                               : "unknown component type; did you mean `" + close + "`?";
  if (!close.empty()) err = Error::Wrapping(err.Message() + "; did you mean `" + close + "`?", {err});
  return WithHint(std::move(err), id.String(), hint);
}

Error ErrorUnmarshalError(const component::ID& id, const Error& cause) {
  // A cause that names its source keeps it in front.
  return cfgmap::WrapKeepingSource(cause, [&](const Error& e) {
    // The hints inside are about keys of this entry.
    return Error::Make<KeyPrefixError>(
        fmt::format("error reading configuration for {}: {}", Quote(id.String()), e.Message()), id.String(), e);
  });
}

}  // namespace quarnel::configunmarshaler
