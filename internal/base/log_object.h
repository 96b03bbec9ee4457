// Objects and arrays in log fields, written by the values themselves.
//
// A value that renders itself implements ObjectMarshaler (named fields) or
// ArrayMarshaler (elements) and writes through the encoder it is handed:
//
//   class Peer : public ObjectMarshaler {
//     Error MarshalLogObject(ObjectEncoder& enc) const override {
//       enc.AddString("host", host_);
//       enc.AddInt64("port", port_);
//       return {};
//     }
//   };
//   log.Debug("Connected", {ObjectField("peer", peer)});
//
// ObjectField renders the object into a plain map field (ArrayField: a list)
// when it is called, so ask the logger whether the level is enabled first.
// A marshaller that fails leaves the field "<key>Error" with the error text
// in place of the field, also for nested objects and arrays. Encoders are
// interfaces so that a wrapper can stand between a marshaller and the
// encoder it writes to (and see every nested value).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace quarnel {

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
  virtual void AddBool(std::string_view key, bool v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddBinary(std::string_view key, std::span<const uint8_t> v) = 0;
  // A plain value as it is.
  virtual void AddReflected(std::string_view key, const Plain& v) = 0;
  virtual Error AddObject(std::string_view key, const ObjectMarshaler& m) = 0;
  virtual Error AddArray(std::string_view key, const ArrayMarshaler& m) = 0;
  // Narrow integers widened, raw bytes as text; an encoder may write them
  // its own way.
  virtual void AddInt32(std::string_view key, int32_t v) { AddInt64(key, v); }
  virtual void AddUint32(std::string_view key, uint32_t v) { AddUint64(key, v); }
  virtual void AddByteString(std::string_view key, std::span<const uint8_t> v) {
    AddString(key, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void AppendString(std::string_view v) = 0;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendReflected(const Plain& v) = 0;
  virtual Error AppendObject(const ObjectMarshaler& m) = 0;
  virtual Error AppendArray(const ArrayMarshaler& m) = 0;
  // Raw bytes as text.
  virtual void AppendByteString(std::span<const uint8_t> v) {
    AppendString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
};

// The field `key` holding what m writes, as a plain map (list).
Field ObjectField(std::string key, const ObjectMarshaler& m);
Field ArrayField(std::string key, const ArrayMarshaler& m);
// The fields m writes, appended to `fields` as fields of the line itself;
// a failing marshaller keeps what it wrote before it failed.
void AddInlineFields(Fields& fields, const ObjectMarshaler& m);

}  // namespace quarnel
