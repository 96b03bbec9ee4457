#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::logging {

namespace {

// One map value as a field of its kind; empty values write nothing.
Error AddValue(ObjectEncoder& enc, std::string_view key, tcommon::Value v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: enc.AddString(key, v.Str()); return {};
    case tcommon::ValueType::Int: enc.AddInt64(key, v.Int()); return {};
    case tcommon::ValueType::Double: enc.AddFloat64(key, v.Double()); return {};
    case tcommon::ValueType::Bool: enc.AddBool(key, v.Bool()); return {};
    case tcommon::ValueType::Map: return enc.AddObject(key, Map(v.Map()));
    case tcommon::ValueType::Slice: return enc.AddArray(key, Slice(v.Slice()));
    case tcommon::ValueType::Bytes: enc.AddByteString(key, v.Bytes().View()); return {};
    case tcommon::ValueType::Empty: return {};
  }
  return {};
}

Error AppendValue(ArrayEncoder& enc, tcommon::Value v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: enc.AppendString(v.Str()); return {};
    case tcommon::ValueType::Int: enc.AppendInt64(v.Int()); return {};
    case tcommon::ValueType::Double: enc.AppendFloat64(v.Double()); return {};
    case tcommon::ValueType::Bool: enc.AppendBool(v.Bool()); return {};
    case tcommon::ValueType::Map: return enc.AppendObject(Map(v.Map()));
    case tcommon::ValueType::Slice: return enc.AppendArray(Slice(v.Slice()));
    case tcommon::ValueType::Bytes: enc.AppendByteString(v.Bytes().View()); return {};
    case tcommon::ValueType::Empty: return {};
  }
  return {};
}

}  // namespace

Error Map::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  for (auto [k, v] : m_.All()) errs.push_back(AddValue(enc, k, v));
  return JoinErrors(errs);
}

Error Slice::MarshalLogArray(ArrayEncoder& enc) const {
  std::vector<Error> errs;
  for (int i = 0; i < s_.Len(); ++i) errs.push_back(AppendValue(enc, s_.At(i)));
  return JoinErrors(errs);
}

Error Resource::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(r_.Attributes()));
  enc.AddUint32("dropped_attribute_count", r_.DroppedAttributesCount());
  return e;
}

Error InstrumentationScope::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(s_.Attributes()));
  enc.AddUint32("dropped_attribute_count", s_.DroppedAttributesCount());
  enc.AddString("name", s_.Name());
  enc.AddString("version", s_.Version());
  return e;
}

Error UInt64Slice::MarshalLogArray(ArrayEncoder& enc) const {
  for (int i = 0; i < s_.Len(); ++i) enc.AppendUint64(s_.At(i));
  return {};
}

Error Float64Slice::MarshalLogArray(ArrayEncoder& enc) const {
  for (int i = 0; i < s_.Len(); ++i) enc.AppendFloat64(s_.At(i));
  return {};
}

}  // namespace quarnel::tsl::logging
