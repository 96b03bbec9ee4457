// Object and array encoders of the structured logger: a record that renders
// itself field by field (a telemetry record in a debug entry) implements
// ObjectRenderer or ArrayRenderer, and the logger hands it an encoder.
//
//   class Point : public ObjectRenderer {
//     Error RenderObject(ObjectEncoder& enc) const override {
//       enc.AddUint64("count", count_);
//       return enc.AddArray("buckets", buckets_);  // a nested renderer's error
//     }
//   };
//   if (auto ce = logger.Check(Level::Debug, "point")) ce->Write(RenderedFields("point", Point(...)));
//
// Keys keep the order they are added in and may repeat. Scalar additions
// never fail; a nested object or array returns its renderer's error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel {

class ObjectEncoder;
class ArrayEncoder;

class ObjectRenderer {
 public:
  virtual ~ObjectRenderer() = default;
  virtual Error RenderObject(ObjectEncoder& enc) const = 0;
};

class ArrayRenderer {
 public:
  virtual ~ArrayRenderer() = default;
  virtual Error RenderArray(ArrayEncoder& enc) const = 0;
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
  virtual Error AddObject(std::string_view key, const ObjectRenderer& r) = 0;
  virtual Error AddArray(std::string_view key, const ArrayRenderer& r) = 0;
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
  virtual Error AppendObject(const ObjectRenderer& r) = 0;
  virtual Error AppendArray(const ArrayRenderer& r) = 0;
};

// The renderer's object as one compact JSON text, keys in the order they
// were added (repeated keys written again); `err` (may be null) receives
// the renderer's error.
std::string RenderJson(const ObjectRenderer& r, Error* err = nullptr);

// A log field holding the rendered object's text; a rendering error is
// written beside it under "<key>Error".
Fields RenderedFields(std::string key, const ObjectRenderer& r);

}  // namespace quarnel
