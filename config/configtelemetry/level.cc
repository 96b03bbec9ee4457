#include "config/configtelemetry/level.h"

#include <cctype>

#include "internal/base/hint.h"

namespace quarnel::configtelemetry {

std::string Level::String() const {
  switch (v_) {
    case -1: return "None";
    case 0: return "Basic";
    case 1: return "Normal";
    case 2: return "Detailed";
    default: return "";
  }
}

Error Level::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (Level l : {kLevelNone, kLevelBasic, kLevelNormal, kLevelDetailed}) {
    std::string name = l.String();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == lower) {
      *this = l;
      return {};
    }
  }
  return Errorf("unknown metrics level {} {}", Quote(lower),
                AcceptedValues(lower, {"none", "basic", "normal", "detailed"}));
}

}  // namespace quarnel::configtelemetry
