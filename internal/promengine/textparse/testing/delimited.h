// Delimited protobuf pages encoded by libprotobuf, for the tests and
// benchmarks that compare with it or need such pages.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <string>
#include <vector>

#include "io/prometheus/client/metrics.pb.h"

namespace quarnel::promengine::textparse::testing {

// The families as one page: each message after its length as a varint.
inline std::string Delimited(const std::vector<io::prometheus::client::MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.WriteVarint32(static_cast<uint32_t>(f.ByteSizeLong()));
    f.SerializeWithCachedSizes(&c);
  }
  return out;
}

}  // namespace quarnel::promengine::textparse::testing
