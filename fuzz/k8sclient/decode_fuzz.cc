// Any bytes as a list page, a watch stream or a single object must decode
// into objects or fail with an error, never crash, hang or nest without
// bound. The first byte chooses the form and the chunk size of the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/k8sclient/decode.h"

namespace k8s = quarnel::k8sclient;

namespace {

// Touches what a caller's transform reads, through every accessor.
k8s::ObjectPtr Touch(const k8s::ObjectView& v) {
  auto m = k8s::MetadataTransform(v);
  (void)v.Int({"spec", "replicas"});
  (void)v.Bool({"spec", "hostNetwork"});
  v.ForEachItem({"status", "containerStatuses"}, [](const k8s::ObjectView& c) { (void)c.String({"containerID"}); });
  v.ForEachField({"metadata"}, [](std::string_view, const k8s::ObjectView& f) { (void)f.Json(); });
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const k8s::Limits limits{.max_page_bytes = 1 << 20, .max_object_bytes = 64 << 10, .max_depth = 32};
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: (void)k8s::DecodeList(text, Touch, limits); break;
    case 1: {
      k8s::EventFramer framer(limits);
      size_t chunk = 1 + data[0] / 3;
      for (size_t at = 0; at < text.size(); at += chunk) {
        framer.Feed(text.substr(at, chunk));
        for (;;) {
          quarnel::Result<std::optional<std::string>> frame = framer.Next();
          if (!frame.ok()) return 0;
          if (!*frame) break;
          if ((*frame)->size() > limits.max_object_bytes + chunk) std::abort();
          (void)k8s::DecodeEvent(**frame, Touch, limits);
        }
      }
      break;
    }
    default: (void)k8s::DecodeObject(text, k8s::UnstructuredTransform, limits); (void)k8s::DecodeStatus(text);
  }
  return 0;
}
