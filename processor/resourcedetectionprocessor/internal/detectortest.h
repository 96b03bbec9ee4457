// Helpers of the detector tests: a resource's text attributes as a map,
// and settings whose logs a test reads back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "component/settings.h"
#include "internal/base/log.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::internal::detectortest {

inline std::map<std::string, std::string> Attrs(const tcommon::Resource& res) {
  std::map<std::string, std::string> out;
  res.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
    out[std::string(k)] = v.AsString();
    return true;
  });
  return out;
}

struct Logs {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  Logger logger{core};
  int Count(std::string_view msg) const { return static_cast<int>(core->WithMessage(msg).size()); }
  // The `error` field of the first entry with this message ("" when none).
  std::string ErrorOf(std::string_view msg) const {
    for (const ObserverCore::Logged& l : core->WithMessage(msg)) {
      if (const Plain* e = l.Find("error")) return e->AsString();
    }
    return "";
  }
  component::CreateSettings Settings() const {
    component::CreateSettings set;
    set.id = component::MustNewID("resource_detection");
    set.telemetry.logger = logger;
    return set;
  }
};

}  // namespace quarnel::resourcedetectionprocessor::internal::detectortest
