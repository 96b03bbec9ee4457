/*
 * Builds and checks Retrieved values and gives the views on them that callers ask for. Both ways
 * of making one end in NewRetrieved, which accepts or refuses the value by its kind; AsConf and
 * AsString then read the raw value together with the settings stored beside it.
 */
#include "cfgmap/provider.h"

#include "cfgmap/yaml.h"

namespace quarnel::cfgmap {

Result<Retrieved> NewRetrieved(Value raw, RetrievedSettings settings) {
  bool ok = false;
  switch (raw.kind()) {
    case Value::Kind::Null:
    case Value::Kind::List:
    case Value::Kind::Map: ok = true; break;
    // Leaves ok false, as do the scalar kinds not listed below.
    case Value::Kind::Expanded: break;
    case Value::Kind::Scalar:
      switch (raw.scalar().kind()) {
        case Plain::Kind::String:
        case Plain::Kind::Int:
        case Plain::Kind::Int32:
        case Plain::Kind::Int64:
        case Plain::Kind::Float32:
        case Plain::Kind::Float64:
        case Plain::Kind::Bool: ok = true; break;
        default: break;
      }
  }
  if (!ok) {
    return Errorf("unsupported type={} for retrieved config, ensure that values are wrapped in quotes", raw.TypeName());
  }
  Retrieved r;
  r.raw_ = std::move(raw);
  r.settings_ = std::move(settings);
  return r;
}

Result<Retrieved> NewRetrievedFromYAML(std::string_view bytes, RetrievedSettings settings) {
  Result<Value> parsed = ParseYAML(bytes);
  Value raw;
  // Replaces any text the caller passed, so AsString gives back the bytes as written: 1.50 stays
  // "1.50", whatever number it was read as.
  settings.string_representation = std::string(bytes);
  if (!parsed.ok()) {
    raw = Value(std::string(bytes));
    // Not a failure yet: the hint shows up only if the text is later used as a Conf.
    settings.error_hint = Errorf("assuming string type since contents are not valid YAML: {}", parsed.error());
  } else if (parsed->IsString()) {
    // Text is kept exactly as written: quotes, comments and blanks included.
    raw = Value(std::string(bytes));
  } else {
    raw = std::move(*parsed);
  }
  return NewRetrieved(std::move(raw), std::move(settings));
}

Result<Conf> Retrieved::AsConf() const {
  if (raw_.IsNull()) return Conf::New();
  if (raw_.IsMap()) return Conf::NewFromStringMap(raw_.map());
  if (settings_.error_hint) {
    return Errorf("retrieved value (type={}) cannot be used as a Conf: {}", raw_.TypeName(), settings_.error_hint);
  }
  return Errorf("retrieved value (type={}) cannot be used as a Conf", raw_.TypeName());
}

Result<std::string> Retrieved::AsString() const {
  // Comes before raw_, so numbers and maps made by NewRetrievedFromYAML have a text form too.
  if (settings_.string_representation) return *settings_.string_representation;
  if (raw_.IsString()) return raw_.str();
  return Errorf("retrieved value does not have unambiguous string representation: {}", DefaultString(raw_));
}

Error Retrieved::Close(const Context& ctx) const {
  // Calling an empty std::function would throw; without one, closing simply succeeds.
  if (settings_.close_func) return settings_.close_func(ctx);
  return {};
}

ProviderFactory NewProviderFactory(ProviderFactory::CreateFunc fn) { return ProviderFactory(std::move(fn)); }
ConverterFactory NewConverterFactory(ConverterFactory::CreateFunc fn) { return ConverterFactory(std::move(fn)); }

Error CheckURIScheme(std::string_view uri, std::string_view scheme) {
  // The size test keeps uri[scheme.size()] in range. For scheme "env", "env:" passes, while "env"
  // and "envx:A" do not.
  if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme && uri[scheme.size()] == ':') return {};
  return Errorf("{} uri is not supported by {} provider", Quote(uri), Quote(scheme));
}

}  // namespace quarnel::cfgmap
