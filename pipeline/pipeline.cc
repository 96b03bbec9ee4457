/*
 * Converts pipeline IDs such as "logs/app" between text and a signal with an optional name.
 * ID::UnmarshalText splits and checks the text, hands the signal part to Signal::UnmarshalText,
 * and assigns its fields only once both parts have passed, so a failed parse changes nothing. The
 * signals and the unsupported-signal error are function-local statics, built once on first use.
 */
#include "pipeline/pipeline.h"

#include "component/internal/idtext.h"

namespace quarnel::pipeline {

namespace ci = component::internal;

const Signal& Signal::Traces() {
  static const Signal s("traces");
  return s;
}
const Signal& Signal::Metrics() {
  static const Signal s("metrics");
  return s;
}
const Signal& Signal::Logs() {
  static const Signal s("logs");
  return s;
}
const Signal& Signal::Profiles() {
  static const Signal s("profiles");
  return s;
}

Error Signal::UnmarshalText(std::string_view text) {
  for (const Signal* s : {&Profiles(), &Traces(), &Metrics(), &Logs()}) {
    if (text == s->name_) {
      name_ = s->name_;
      return {};
    }
  }
  return Errorf("unknown pipeline signal: {}", Quote(text));
}

std::string ID::String() const {
  if (name_.empty()) return signal_.String();
  return signal_.String() + "/" + name_;
}

Error ID::UnmarshalText(std::string_view text) {
  size_t slash = text.find('/');
  bool has_slash = slash != std::string_view::npos;
  // Without a slash, npos as the length takes the whole text. The split is at the first slash, so
  // "metrics/a/b" gives signal metrics and name "a/b".
  std::string_view signal_part = ci::TrimSpace(text.substr(0, slash));
  if (signal_part.empty()) return has_slash ? ci::EmptyBeforeSlash(text) : ci::IDEmpty();
  std::string_view name_part;
  if (has_slash) {
    name_part = ci::TrimSpace(text.substr(slash + 1));
    if (name_part.empty()) return ci::EmptyAfterSlash(text);
    if (Error err = ci::CheckName(name_part)) return ci::InID(name_part, err);
  }
  pipeline::Signal s;
  if (Error err = s.UnmarshalText(signal_part)) return ci::InID(text, err);
  signal_ = s;
  name_ = std::string(name_part);
  return {};
}

const Error& ErrUnsupportedSignal() {
  static const Error err = Error::Sentinel("telemetry type is not supported");
  return err;
}

}  // namespace quarnel::pipeline
