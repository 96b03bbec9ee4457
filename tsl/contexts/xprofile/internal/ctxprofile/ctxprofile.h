// The profile paths, for every context whose record offers GetProfile() and
// GetProfilesDictionary(): sample_type[.type|.unit], period_type[...],
// sample, time, time_unix_nano, duration, duration_unix_nano, period,
// profile_id[.string], attribute_indices, attributes[...],
// dropped_attributes_count, original_payload_format, original_payload.
// Strings and attributes are resolved through the batch's dictionary.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tdata/tprofile/profiles.h"
#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/valuetype.h"
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/ctxprofilecommon.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxprofile {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"sample_type", "map", "the type and unit of the profile's samples"},
    {"sample_type.type", "string", "the type of the samples"},
    {"sample_type.unit", "string", "the unit of the samples"},
    {"period_type", "map", "the type and unit of the sampling period"},
    {"period_type.type", "string", "the type of the period"},
    {"period_type.unit", "string", "the unit of the period"},
    {"sample", "list", "the profile's samples"},
    {"time", "time", "the profile's start"},
    {"time_unix_nano", "int", "the profile's start, Unix nanoseconds"},
    {"duration", "duration", "the profile's length"},
    {"duration_unix_nano", "int", "the profile's length in nanoseconds"},
    {"period", "int", "the sampling period"},
    {"profile_id", "bytes", "the profile's identifier"},
    {"profile_id.string", "string", "the profile identifier in hexadecimal"},
    {"attribute_indices", "list", "the indices of the profile's attributes in the dictionary"},
    {"attributes[\"key\"]", "map value", "an attribute of the profile (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"original_payload_format", "string", "the format of the original payload"},
    {"original_payload", "bytes", "the profile as it was received"},
};

// These two go into the path errors below, to name the context and the page that lists its paths.
inline constexpr std::string_view kName = "profile";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-profile";

// The fields that need no dictionary, by name; nullopt for other names.
enum class Field {
  Sample,
  Time,
  TimeUnixNano,
  Duration,
  Period,
  ProfileID,
  // FieldByName does not return this one; PathGetSetter selects it for "profile_id.string".
  ProfileIDString,
  AttributeIndices,
  DroppedAttributesCount,
  OriginalPayloadFormat,
  OriginalPayload,
};
std::optional<Field> FieldByName(std::string_view name);
Result<Val> GetField(Field f, const tprofile::Profile& p);
// The profile is a handle, so a const reference is enough to write through it. A failed conversion
// comes back as the Error.
Error SetField(Field f, const tprofile::Profile& p, const Val& v);

// A profile identifier as a value ("tprofile.ProfileID").
Val ProfileIDVal(const tprofile::ProfileID& id);

// The whole sample or period value type, and its two texts; `path` is the
// full path text for the messages ("path <path> <type error>").
Result<Val> GetValueType(tprofile::ValueType vt);
Error SetValueType(tprofile::ValueType vt, const Val& v, std::string_view path);
Error SetValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt, ValueTypeText which,
                       const Val& v, std::string_view path);

// Runs once per path while a statement is parsed. It settles which field is meant and returns
// accessors that capture only that decision, so evaluation does no name lookup for the field.
// Names are tried in order: attributes, then the two value types, then the table behind
// FieldByName. Path errors are returned here, before any record exists.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  // There is no path to quote, so the message gets "nil" for both the segment and the full path.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  // The dictionary and profile are fetched from the record at evaluation, so one accessor serves
  // records of different batches.
  auto dict = [](K* t) { return t->GetProfilesDictionary(); };
  auto profile = [](K* t) { return t->GetProfile(); };
  if (name == "attributes") {
    // Without keys the path means the whole map; with keys, as in attributes["n"], it means one
    // entry.
    if (path->Keys().empty()) return ctxprofilecommon::AccessAttributes<K>(dict, profile);
    return ctxprofilecommon::AccessAttributesKey<K>(dict, profile, path->Keys());
  }
  if (name == "sample_type" || name == "period_type") {
    // Worked out now and captured as a bool, since name is a reference into the path and the
    // accessors should not depend on it.
    bool sample = name == "sample_type";
    auto vt = [sample](K* t) { return sample ? t->GetProfile().SampleType() : t->GetProfile().PeriodType(); };
    Path<K>* next = path->Next();
    // A copy of the full text, such as "sample_type.unit", kept by the accessors for their error
    // messages.
    std::string text = path->String();
    // A bare sample_type or period_type reads and writes the value type as a whole, type and unit
    // together.
    if (next == nullptr) {
      return ctxcommon::MakeAccessor<K>([vt](K* t) { return GetValueType(vt(t)); },
                                        [vt, text](K* t, const Val& v) { return SetValueType(vt(t), v, text); });
    }
    if (next->Name() != "type" && next->Name() != "unit") return ctxerror::New(name, text, kName, kDocs);
    // The check above leaves two possible names, so whatever is not "type" is "unit".
    ValueTypeText which = next->Name() == "type" ? ValueTypeText::Type : ValueTypeText::Unit;
    return ctxcommon::MakeAccessor<K>(
        [vt, which, text](K* t) -> Result<Val> {
          // The position is checked against the string table on each read, because it belongs to
          // the record and is unknown when the path is bound.
          Result<std::string_view> s = ReadValueTypeText(t->GetProfilesDictionary(), vt(t), which, text);
          if (!s.ok()) return s.error();
          return Val::Str(*s);
        },
        [vt, which, text](K* t, const Val& v) {
          return SetValueTypeText(t->GetProfilesDictionary(), vt(t), which, v, text);
        });
  }
  std::optional<Field> f = FieldByName(name);
  if (!f) return ctxerror::New(name, path->String(), kName, kDocs);
  // "profile_id" alone gives the identifier value and "profile_id.string" its hexadecimal text.
  // Any other segment, say "profile_id.x", is an error that names "x".
  if (*f == Field::ProfileID) {
    if (Path<K>* next = path->Next()) {
      if (next->Name() != "string") return ctxerror::New(next->Name(), path->String(), kName, kDocs);
      f = Field::ProfileIDString;
    }
  }
  // A plain copy, so that the accessors capture the enum value and not the optional.
  Field field = *f;
  return ctxcommon::MakeAccessor<K>([field](K* t) { return GetField(field, t->GetProfile()); },
                                    [field](K* t, const Val& v) { return SetField(field, t->GetProfile(), v); });
}

}  // namespace quarnel::tsl::ctxprofile
