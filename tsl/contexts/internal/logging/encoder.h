// The encoders through which records render themselves into debug log
// entries (the logger's, internal/base/log_object.h), and an encoder that
// writes JSON with the fields in the order they were added.
//
//   class Point : public logging::ObjectMarshaler {
//     Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
//       enc.AddString("name", name_);
//       return enc.AddObject("attributes", logging::Map(attrs_));
//     }
//   };
//   std::string json = logging::ToJson(point);       // {"name":"x","attributes":{...}}
//   logger.Debug("dump", {logging::ObjectField("point", point)});
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/log_object.h"

namespace quarnel::tsl::logging {

// The structured logger's object and array encoders (internal/base/log_object.h).
using ObjectMarshaler = quarnel::ObjectMarshaler;
using ArrayMarshaler = quarnel::ArrayMarshaler;
using ObjectEncoder = quarnel::ObjectEncoder;
using ArrayEncoder = quarnel::ArrayEncoder;

// Any type with a MarshalLogObject(ObjectEncoder&) const (the transform
// contexts) as a renderer.
template <class T>
class ObjectRef final : public ObjectMarshaler {
 public:
  explicit ObjectRef(const T& t) : t_(t) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override { return t_.MarshalLogObject(enc); }

 private:
  const T& t_;
};

// The object as compact JSON, fields in the order added; the renderer's
// error, if any, is returned beside the text.
struct Rendered {
  std::string json;
  Error error;
};
Rendered ToJson(const ObjectMarshaler& m);
Rendered ToJson(const ArrayMarshaler& m);

// A logger field holding the object's JSON text (the renderer's error, when
// there is one, goes to "<key>Error").
Fields ObjectFields(std::string_view key, const ObjectMarshaler& m);

// The non-empty errors joined; none when all are empty.
Error JoinErrors(const std::vector<Error>& errs);

// One object per element of a record list, by the element's renderer.
template <class Elem, class List>
Error AppendObjects(ArrayEncoder& enc, List list) {
  std::vector<Error> errs;
  for (int i = 0; i < list.Len(); ++i) errs.push_back(enc.AppendObject(Elem(list.At(i))));
  return JoinErrors(errs);
}

// A timestamp's nanoseconds.
template <class Timestamp>
uint64_t Nanos(Timestamp ts) {
  return static_cast<uint64_t>(ts);
}

}  // namespace quarnel::tsl::logging
