// Any bytes as a listed object or a watch event's object become a log body
// or fail with an error, never crash or recurse without bound; a body is
// made exactly when the client's decoder takes the text, and a Secret's
// values under data and stringData never leave unredacted. The first byte
// chooses pull or watch and the resource.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/k8sclient/decode.h"
#include "receiver/k8sobjectsreceiver/logdata.h"

namespace k8s = quarnel::k8sclient;
namespace r = quarnel::k8sobjectsreceiver;
namespace tcommon = quarnel::tcommon;

namespace {

void CheckRedacted(const tcommon::Map& object) {
  for (std::string_view key : {"data", "stringData"}) {
    auto [v, ok] = object.Get(key);
    if (!ok || v.Type() != tcommon::ValueType::Map) continue;
    v.Map().Range([](std::string_view, const tcommon::Value& item) {
      if (item.Type() != tcommon::ValueType::Str || item.Str() != r::kRedacted) std::abort();
      return true;
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool secrets = (data[0] & 2) != 0;
  const r::LogSettings s{.resource = secrets ? "secrets" : "events", .version = "1"};
  const tcommon::Timestamp now;
  const bool decodes = k8s::DecodeObject(text, nullptr, k8s::Limits{}).ok();
  if ((data[0] & 1) == 0) {
    quarnel::Result<k8s::ObjectPtr> obj = k8s::DecodeObject(text, k8s::UnstructuredTransform, k8s::Limits{});
    if (!obj.ok()) return 0;
    quarnel::Result<quarnel::tlog::Logs> logs = r::PullObjectsToLogData({*obj}, now, s);
    if (!logs.ok() || logs->LogRecordCount() != 1) std::abort();
    if (secrets) CheckRedacted(logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Map());
    return 0;
  }
  quarnel::Result<quarnel::tlog::Logs> logs = r::WatchObjectsToLogData(
      {.type = "ADDED", .object_json = text, .name = "x"}, now, s);
  if (logs.ok() != (decodes && !text.empty())) std::abort();
  if (!logs.ok()) return 0;
  tcommon::Map body = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Map();
  if (body.Get("type").first.Str() != "ADDED") std::abort();
  if (secrets) CheckRedacted(body.Get("object").first.Map());
  return 0;
}
