// The OTLP protobuf and JSON codec of the message records, in namespace
// quarnel::tdata::otlp. One overload set per record type X:
//
//   size_t SizeProto(const X&);                        exact encoded length
//   void MarshalProto(const X&, uint8_t* buf, size_t size);   size == SizeProto
//   std::vector<uint8_t> MarshalProto(const X&);
//   SharedBytes MarshalProtoShared(const X&, size_t expected_size = 0);  no copy when large
//   Error UnmarshalProto(const uint8_t* p, size_t n, X& rec);  appends/merges
//   void MarshalJSON(const X&, std::string& out);      appends OTLP/JSON
//   Error UnmarshalJSON(std::string_view json, X& rec,
//                       bool disallow_unknown_fields = false);  unknown keys skipped unless set
//
// The functions are generated from tdata/gen/schema.py by
// tdata/gen/codec_gen.py, whose header comment lists the encoding decisions.
//
//   std::vector<uint8_t> bytes = otlp::MarshalProto(*request);
//   if (Error err = otlp::UnmarshalProto(bytes.data(), bytes.size(), *other)) ...
#pragma once

#include "tdata/otlp/codec.gen.h"
