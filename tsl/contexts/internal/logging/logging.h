// Renderers of the data model's records for debug log entries: each wraps a
// view (copying nothing) and writes the record's fields in a fixed order.
//
//   enc.AddObject("resource", logging::Resource(resource));
//
// Map values become fields of their kind (empty values none at all, bytes
// their raw text); identifiers are lower-case hex, zeros when empty;
// timestamps unsigned nanoseconds; enumerations their names, "" outside the
// table. A renderer writes every field even when a nested one fails and
// returns the nested errors joined.
#pragma once

#include "tdata/tcommon/resource.h"
#include "tdata/tcommon/value.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::logging {

class Map final : public ObjectMarshaler {
 public:
  explicit Map(tcommon::Map m) : m_(m) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  tcommon::Map m_;
};

class Slice final : public ArrayMarshaler {
 public:
  explicit Slice(tcommon::Slice s) : s_(s) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  tcommon::Slice s_;
};

class Resource final : public ObjectMarshaler {
 public:
  explicit Resource(tcommon::Resource r) : r_(r) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  tcommon::Resource r_;
};

class InstrumentationScope final : public ObjectMarshaler {
 public:
  explicit InstrumentationScope(tcommon::InstrumentationScope s) : s_(s) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  tcommon::InstrumentationScope s_;
};

class UInt64Slice final : public ArrayMarshaler {
 public:
  explicit UInt64Slice(tcommon::UInt64Slice s) : s_(s) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  tcommon::UInt64Slice s_;
};

class Float64Slice final : public ArrayMarshaler {
 public:
  explicit Float64Slice(tcommon::Float64Slice s) : s_(s) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  tcommon::Float64Slice s_;
};

}  // namespace quarnel::tsl::logging
