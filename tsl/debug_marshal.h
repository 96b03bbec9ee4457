// The transform context in the debug lines of statements and sequences.
//
// TransformContextMarshaler adds one field "TransformContext" holding the
// context as an object: the context writes itself (a context type offers
// `Error MarshalLogObject(ObjectEncoder&) const`; one that does not is
// written as an empty object). Everything it writes passes through a
// TransformContextEncoder, which stands between every nested marshaller and
// the logger's encoder: an object or array that stands for telemetry data
// whose underlying record is gone (it implements DeletedData and says so) is
// written as {"<deleted>": "<deleted>"} or ["<deleted>"] instead of being
// asked to render itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/log_object.h"

namespace quarnel::tsl {

// Implemented by the marshallers of data-model views.
class DeletedData {
 public:
  virtual ~DeletedData() = default;
  virtual bool DataDeleted() const = 0;
};

// True when m stands for data whose underlying record is gone.
template <class M>
bool IsDeletedData(const M& m) {
  const auto* d = dynamic_cast<const DeletedData*>(&m);
  return d != nullptr && d->DataDeleted();
}

class TransformContextEncoder final : public ObjectEncoder, public ArrayEncoder {
 public:
  TransformContextEncoder(ObjectEncoder* obj, ArrayEncoder* arr) : obj_(obj), arr_(arr) {}

  void AddString(std::string_view k, std::string_view v) override { obj_->AddString(k, v); }
  void AddBool(std::string_view k, bool v) override { obj_->AddBool(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { obj_->AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { obj_->AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { obj_->AddFloat64(k, v); }
  void AddBinary(std::string_view k, std::span<const uint8_t> v) override { obj_->AddBinary(k, v); }
  // Plain values are copies and never refer to telemetry data.
  void AddReflected(std::string_view k, const Plain& v) override { obj_->AddReflected(k, v); }
  Error AddObject(std::string_view k, const ObjectMarshaler& m) override {
    return obj_->AddObject(k, GuardedObject(m, arr_));
  }
  Error AddArray(std::string_view k, const ArrayMarshaler& m) override {
    return obj_->AddArray(k, GuardedArray(m, obj_));
  }

  void AppendString(std::string_view v) override { arr_->AppendString(v); }
  void AppendBool(bool v) override { arr_->AppendBool(v); }
  void AppendInt64(int64_t v) override { arr_->AppendInt64(v); }
  void AppendUint64(uint64_t v) override { arr_->AppendUint64(v); }
  void AppendFloat64(double v) override { arr_->AppendFloat64(v); }
  void AppendReflected(const Plain& v) override { arr_->AppendReflected(v); }
  Error AppendObject(const ObjectMarshaler& m) override { return arr_->AppendObject(GuardedObject(m, arr_)); }
  Error AppendArray(const ArrayMarshaler& m) override { return arr_->AppendArray(GuardedArray(m, obj_)); }

 private:
  // m, written into the nested encoder through a new wrapper.
  class GuardedObject final : public ObjectMarshaler {
   public:
    GuardedObject(const ObjectMarshaler& m, ArrayEncoder* arr) : m_(m), arr_(arr) {}
    Error MarshalLogObject(ObjectEncoder& enc) const override {
      if (IsDeletedData(m_)) {
        enc.AddString("<deleted>", "<deleted>");
        return {};
      }
      TransformContextEncoder wrapped(&enc, arr_);
      return m_.MarshalLogObject(wrapped);
    }

   private:
    const ObjectMarshaler& m_;
    ArrayEncoder* arr_;
  };
  class GuardedArray final : public ArrayMarshaler {
   public:
    GuardedArray(const ArrayMarshaler& m, ObjectEncoder* obj) : m_(m), obj_(obj) {}
    Error MarshalLogArray(ArrayEncoder& enc) const override {
      if (IsDeletedData(m_)) {
        enc.AppendString("<deleted>");
        return {};
      }
      TransformContextEncoder wrapped(obj_, &enc);
      return m_.MarshalLogArray(wrapped);
    }

   private:
    const ArrayMarshaler& m_;
    ObjectEncoder* obj_;
  };

  ObjectEncoder* obj_;
  ArrayEncoder* arr_;
};

// The transform context as it writes itself (not guarded).
template <class K>
class ContextObject final : public ObjectMarshaler {
 public:
  explicit ContextObject(const K* tctx) : tctx_(tctx) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    if constexpr (requires(const K& k, ObjectEncoder& e) { k.MarshalLogObject(e); }) {
      if (tctx_ != nullptr) return tctx_->MarshalLogObject(enc);
    }
    return {};
  }

 private:
  const K* tctx_;
};

template <class K>
class TransformContextMarshaler final : public ObjectMarshaler {
 public:
  explicit TransformContextMarshaler(const K* tctx) : tctx_(tctx) {}
  // Adds "TransformContext"; a failure of the context's own marshalling is
  // left in the field the logger writes for it.
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    TransformContextEncoder wrapped(&enc, nullptr);
    (void)wrapped.AddObject("TransformContext", ContextObject<K>(tctx_));
    return {};
  }

 private:
  const K* tctx_;
};

}  // namespace quarnel::tsl
