/*
 * Reads and writes the parts of a profile that a path can name without the dictionary, and its
 * value types. FieldByName turns a name into a Field once, when the path is bound; GetField and
 * SetField then switch on it for each record. Where a setter converts the value here, it does so
 * before touching the profile, so a value of the wrong type changes nothing. Text for a value type
 * is checked here and then passed to WriteValueTypeText, which works on the dictionary.
 */
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"

#include <array>
#include <utility>

namespace quarnel::tsl::ctxprofile {

namespace {

constexpr const char* kValueTypeName = "tprofile.ValueType";
constexpr const char* kSampleSliceName = "tprofile.SampleSlice";

// Carries a profile identifier as a statement value. It holds its own copy, so it does not change
// when the profile is given another identifier. It equals only another ProfileIDValue with the
// same identifier; for a value of a different class the cast gives null and the answer is false.
class ProfileIDValue final : public OtherValue {
 public:
  explicit ProfileIDValue(tprofile::ProfileID id) : id_(id) {}
  std::string TypeName() const override { return "tprofile.ProfileID"; }
  bool Equal(const OtherValue& other) const override {
    const auto* o = dynamic_cast<const ProfileIDValue*>(&other);
    return o != nullptr && o->id_ == id_;
  }
  std::string String() const override { return ctxcommon::HexOf(id_); }
  const tprofile::ProfileID& ID() const { return id_; }

 private:
  tprofile::ProfileID id_;
};

// The names that PathGetSetter looks up here; it deals with sample_type, period_type and
// attributes before it gets this far. ProfileIDString has no row because it is chosen by the
// segment after profile_id. Keep the 11 equal to the number of rows: more rows do not compile, and
// fewer leave pairs with an empty name that stand for Sample.
constexpr std::array<std::pair<std::string_view, Field>, 11> kNames = {{
    {"sample", Field::Sample},
    {"time", Field::Time},
    {"time_unix_nano", Field::TimeUnixNano},
    {"duration", Field::Duration},
    {"duration_unix_nano", Field::Duration},
    {"period", Field::Period},
    {"profile_id", Field::ProfileID},
    {"attribute_indices", Field::AttributeIndices},
    {"dropped_attributes_count", Field::DroppedAttributesCount},
    {"original_payload_format", Field::OriginalPayloadFormat},
    {"original_payload", Field::OriginalPayload},
}};

// Both ways of writing an identifier, as a value and as text, end here, so neither can store an
// empty one.
Error SetID(const tprofile::Profile& p, const tprofile::ProfileID& id) {
  if (id.IsEmpty()) return Error::New("profile ids must not be empty");
  p.SetProfileID(id);
  return {};
}

}  // namespace

std::optional<Field> FieldByName(std::string_view name) {
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

Val ProfileIDVal(const tprofile::ProfileID& id) { return Val::OfOther(std::make_shared<const ProfileIDValue>(id)); }

Result<Val> GetField(Field f, const tprofile::Profile& p) {
  switch (f) {
    case Field::Sample: return ctxutil::RecordValue(p.Samples(), kSampleSliceName);
    case Field::Time: return ctxcommon::TimeVal(p.Time());
    // Time and TimeUnixNano are two forms of one stored timestamp, so writing either changes what
    // both read.
    case Field::TimeUnixNano: return ctxcommon::NanosVal(p.Time());
    case Field::Duration: return Val::Int(static_cast<int64_t>(p.DurationNano()));
    case Field::Period: return Val::Int(p.Period());
    case Field::ProfileID: return ProfileIDVal(p.ProfileID());
    case Field::ProfileIDString: return Val::Str(ctxcommon::HexOf(p.ProfileID()));
    case Field::AttributeIndices: return ctxutil::GetCommonIntSliceValues(p.AttributeIndices());
    case Field::DroppedAttributesCount: return ctxcommon::U32Val(p.DroppedAttributesCount());
    case Field::OriginalPayloadFormat: return Val::View(p.OriginalPayloadFormat());
    case Field::OriginalPayload: return Val::Bytes(p.OriginalPayload().AsRaw());
  }
  // Reached only for a number outside the enum. The switch has no default, which lets compilers
  // warn when a new Field has no case.
  return Val();
}

Error SetField(Field f, const tprofile::Profile& p, const Val& v) {
  switch (f) {
    case Field::Sample: return ctxutil::SetPSliceValue(p.Samples(), v, kSampleSliceName, tprofile::NewSampleSlice);
    case Field::Time: {
      Result<tcommon::Timestamp> ts = ctxcommon::TimeOf(v);
      if (!ts.ok()) return ts.error();
      p.SetTime(*ts);
      return {};
    }
    case Field::TimeUnixNano: {
      Result<tcommon::Timestamp> ts = ctxcommon::NanosOf(v);
      if (!ts.ok()) return ts.error();
      p.SetTime(*ts);
      return {};
    }
    case Field::Duration: {
      Result<int64_t> d = ctxutil::ExpectInt(v);
      if (!d.ok()) return d.error();
      // The duration is stored unsigned, so without this check -1 would become
      // 18446744073709551615 in the cast below. Zero is accepted.
      if (*d < 0) return Error::New("duration_unix_nano must be non-negative");
      p.SetDurationNano(static_cast<uint64_t>(*d));
      return {};
    }
    case Field::Period: {
      Result<int64_t> n = ctxutil::ExpectInt(v);
      if (!n.ok()) return n.error();
      p.SetPeriod(*n);
      return {};
    }
    case Field::ProfileID: {
      // The kind check accepts any value held as Other; the cast after it picks out profile
      // identifiers, and the second message names the type that came instead.
      if (Error e = ctxutil::ExpectKind(v, ValKind::Other, "tprofile.ProfileID")) return e;
      const auto* id = dynamic_cast<const ProfileIDValue*>(&v.AsOther());
      if (id == nullptr) return Errorf("expects tprofile.ProfileID but got {}", v.TypeName());
      return SetID(p, id->ID());
    }
    case Field::ProfileIDString: {
      Result<std::string_view> s = ctxutil::ExpectString(v);
      if (!s.ok()) return s.error();
      Result<tprofile::ProfileID> id = ctxprofilecommon::ParseProfileID(*s);
      if (!id.ok()) return id.error();
      return SetID(p, *id);
    }
    case Field::AttributeIndices: return ctxutil::SetCommonIntSliceValues(p.AttributeIndices(), v);
    case Field::DroppedAttributesCount: {
      Result<uint32_t> n = ctxcommon::LowU32(v);
      if (!n.ok()) return n.error();
      p.SetDroppedAttributesCount(*n);
      return {};
    }
    case Field::OriginalPayloadFormat: {
      Result<std::string_view> s = ctxutil::ExpectString(v);
      if (!s.ok()) return s.error();
      p.SetOriginalPayloadFormat(*s);
      return {};
    }
    case Field::OriginalPayload: {
      Result<std::span<const uint8_t>> b = ctxutil::ExpectBytes(v);
      if (!b.ok()) return b.error();
      // The span only borrows the value's bytes, so they are copied into a new vector that the
      // profile can take over.
      p.OriginalPayload().FromRaw(std::vector<uint8_t>(b->begin(), b->end()));
      return {};
    }
  }
  return {};
}

Result<Val> GetValueType(tprofile::ValueType vt) { return ctxutil::RecordValue(vt, kValueTypeName); }

Error SetValueType(tprofile::ValueType vt, const Val& v, std::string_view path) {
  Result<tprofile::ValueType> src = ctxutil::ExpectRecordView<tprofile::ValueType>(v, kValueTypeName);
  if (!src.ok()) return Errorf("path {} {}", Quote(path), src.error());
  // Only the two string positions are copied, for example type 3 and unit 5. No text is looked up
  // and no dictionary is needed.
  int32_t type = src->TypeStrindex();
  int32_t unit = src->UnitStrindex();
  vt.SetTypeStrindex(type);
  vt.SetUnitStrindex(unit);
  return {};
}

// Checks that the value is a string before the dictionary is involved. A type error gets the path
// in front; an error from the dictionary write is returned as it comes.
Error SetValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt, ValueTypeText which,
                       const Val& v, std::string_view path) {
  Result<std::string_view> s = ctxutil::ExpectString(v);
  if (!s.ok()) return Errorf("path {} {}", Quote(path), s.error());
  return WriteValueTypeText(dict, vt, which, *s);
}

}  // namespace quarnel::tsl::ctxprofile
