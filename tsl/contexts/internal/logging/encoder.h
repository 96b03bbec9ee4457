// The object and array encoders through which records render themselves
// into debug log entries, and an encoder that writes JSON with the fields in
// the order they were added.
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

namespace quarnel::tsl::logging {

class ObjectEncoder;
class ArrayEncoder;

class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual Error MarshalLogObject(ObjectEncoder& enc) const = 0;
};

class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddInt32(std::string_view key, int32_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddUint32(std::string_view key, uint32_t v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddBool(std::string_view key, bool v) = 0;
  // Raw bytes written as text, not re-encoded.
  virtual void AddByteString(std::string_view key, std::span<const uint8_t> v) = 0;
  // The nested renderer's error.
  virtual Error AddObject(std::string_view key, const ObjectMarshaler& m) = 0;
  virtual Error AddArray(std::string_view key, const ArrayMarshaler& m) = 0;
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void AppendString(std::string_view v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendByteString(std::span<const uint8_t> v) = 0;
  virtual Error AppendObject(const ObjectMarshaler& m) = 0;
  virtual Error AppendArray(const ArrayMarshaler& m) = 0;
};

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
