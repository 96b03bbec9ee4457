/*
 * Renders a profile and its samples to a log encoder, following dictionary indices through their
 * tables. Helper functions resolve an index into a small record and return it together with the
 * errors met on the way; the records then write themselves through MarshalLogObject. A sample
 * leads from its stack to locations, and from each location to its mapping, attributes, lines and
 * functions. Errors travel upward by being joined in the order met, so a failed lookup never ends
 * the walk.
 */
#include "tsl/contexts/xprofile/internal/logprofile/logprofile.h"

#include <string>
#include <utility>
#include <vector>

#include "tsl/contexts/internal/ctxcommon/accessors.h"

namespace quarnel::tsl::logprofile {

namespace {

using tprofile::ProfilesDictionary;

// Both errors, in order; an empty one adds nothing.
Error Join(Error a, Error b) { return quarnel::Join({std::move(a), std::move(b)}); }

// The lower bound is tested as well because indices are signed. For a table of 7, positions 0 to 6
// pass while 7 and -1 fail.
template <class Table>
bool InRange(const Table& t, int32_t i) {
  return i >= 0 && i < t.Len();
}

// Returns its own copy of the text, so a record does not depend on the string table once it is
// filled.
Result<std::string> GetString(const ProfilesDictionary& d, int32_t i) {
  tcommon::StringSlice t = d.StringTable();
  if (!InRange(t, i)) return Errorf("string index out of bounds: {}", i);
  return std::string(t.At(i));
}

// The text at `i`, or "" with the lookup's error joined into `err`.
std::string StringOr(const ProfilesDictionary& d, int32_t i, Error& err) {
  Result<std::string> s = GetString(d, i);
  if (s.ok()) return std::move(*s);
  err = Join(std::move(err), s.error());
  return {};
}

// Filled before encoding starts: NewValueType does the lookups and reports their errors, and this
// method just writes. Most records below are split in the same way.
struct ValueTypeRec final : logging::ObjectMarshaler {
  std::string typ, unit;
  int32_t aggregation_temporality = 0;  // the data model's value type has none
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddString("type", typ);
    enc.AddString("unit", unit);
    enc.AddInt32("aggregation_temporality", aggregation_temporality);
    return {};
  }
};

// The type is looked up before the unit, which fixes the order of the messages: bad positions 90
// and 91 give the error for 90 first.
std::pair<ValueTypeRec, Error> NewValueType(const ProfilesDictionary& d, tprofile::ValueType vt) {
  Error err;
  ValueTypeRec r;
  r.typ = StringOr(d, vt.TypeStrindex(), err);
  r.unit = StringOr(d, vt.UnitStrindex(), err);
  return {std::move(r), std::move(err)};
}

struct MappingRec final : logging::ObjectMarshaler {
  std::string filename;
  uint64_t memory_start = 0, memory_limit = 0, file_offset = 0;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddString("filename", filename);
    enc.AddUint64("memory_start", memory_start);
    enc.AddUint64("memory_limit", memory_limit);
    enc.AddUint64("file_offset", file_offset);
    return {};
  }
};

struct FunctionRec final : logging::ObjectMarshaler {
  std::string name, system_name, filename;
  int64_t start_line = 0;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddString("name", name);
    enc.AddString("system_name", system_name);
    enc.AddString("filename", filename);
    enc.AddInt64("start_line", start_line);
    return {};
  }
};

struct LineRec final : logging::ObjectMarshaler {
  FunctionRec function;
  int64_t line = 0, column = 0;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddInt64("line", line);
    enc.AddInt64("column", column);
    return enc.AddObject("function", function);
  }
};

struct AttributeRec final : logging::ObjectMarshaler {
  std::string key, value;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddString("key", key);
    enc.AddString("value", value);
    return {};
  }
};

// An item that fails to encode does not stop the ones after it; its error is joined and the loop
// goes on.
template <class Rec>
struct List final : logging::ArrayMarshaler {
  std::vector<Rec> items;
  Error MarshalLogArray(logging::ArrayEncoder& enc) const override {
    Error err;
    for (const Rec& r : items) err = Join(std::move(err), enc.AppendObject(r));
    return err;
  }
};

struct LocationRec final : logging::ObjectMarshaler {
  MappingRec mapping;
  uint64_t address = 0;
  List<LineRec> lines;
  List<AttributeRec> attributes;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddUint64("address", address);
    // Errors from the nested mapping, lines and attributes are joined, so a failure in one does
    // not keep the others from being written.
    Error err = enc.AddObject("mapping", mapping);
    err = Join(std::move(err), enc.AddArray("lines", lines));
    return Join(std::move(err), enc.AddArray("attributes", attributes));
  }
};

// Keeps the link handle itself and converts the two identifiers to hex at the time of writing.
struct LinkRec final : logging::ObjectMarshaler {
  explicit LinkRec(tprofile::Link l) : link(l) {}
  tprofile::Link link;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddString("trace_id", ctxcommon::HexOf(link.TraceID()));
    enc.AddString("span_id", ctxcommon::HexOf(link.SpanID()));
    return {};
  }
};

// Two kinds of failure differ here. An index outside the table gives a blank record, while a bad
// key position loses just the key: key position 50 on an entry holding 42 gives key "" and value
// "42".
std::pair<AttributeRec, Error> GetAttribute(const ProfilesDictionary& d, int32_t i) {
  tprofile::KeyValueAndUnitSlice t = d.AttributeTable();
  if (!InRange(t, i)) return {AttributeRec{}, Errorf("attribute index out of bounds: {}", i)};
  tprofile::KeyValueAndUnit kv = t.At(i);
  Error err;
  AttributeRec r;
  r.key = StringOr(d, kv.KeyStrindex(), err);
  r.value = kv.Value().AsString();
  return {std::move(r), std::move(err)};
}

// Yields one item per index, in order, bad ones included. Indices 1 and 7 in a table of two give
// the real entry followed by a blank one.
std::pair<List<AttributeRec>, Error> NewAttributes(const ProfilesDictionary& d, tcommon::Int32Slice indices) {
  Error err;
  List<AttributeRec> out;
  out.items.reserve(static_cast<size_t>(indices.Len()));
  for (auto [n, i] : indices.All()) {
    auto [a, e] = GetAttribute(d, i);
    out.items.push_back(std::move(a));
    err = Join(std::move(err), std::move(e));
  }
  return {std::move(out), std::move(err)};
}

// Index 0 gets no special treatment, unlike the mapping index in NewLocation: function 0 is looked
// up like the others.
std::pair<FunctionRec, Error> GetFunction(const ProfilesDictionary& d, int32_t i) {
  tprofile::FunctionSlice t = d.FunctionTable();
  if (!InRange(t, i)) return {FunctionRec{}, Errorf("function index out of bounds: {}", i)};
  tprofile::Function f = t.At(i);
  Error err;
  FunctionRec r;
  r.name = StringOr(d, f.NameStrindex(), err);
  r.system_name = StringOr(d, f.SystemNameStrindex(), err);
  r.filename = StringOr(d, f.FilenameStrindex(), err);
  r.start_line = f.StartLine();
  return {std::move(r), std::move(err)};
}

std::pair<LocationRec, Error> NewLocation(const ProfilesDictionary& d, tprofile::Location loc) {
  Error err;
  LocationRec r;
  // Mapping 0 stands for no mapping and leaves the record blank without an error. A negative index
  // passes this test and is then reported by the range check.
  if (int32_t mi = loc.MappingIndex(); mi != 0) {
    tprofile::MappingSlice t = d.MappingTable();
    if (InRange(t, mi)) {
      tprofile::Mapping m = t.At(mi);
      r.mapping.filename = StringOr(d, m.FilenameStrindex(), err);
      r.mapping.memory_start = m.MemoryStart();
      r.mapping.memory_limit = m.MemoryLimit();
      r.mapping.file_offset = m.FileOffset();
    } else {
      err = Join(std::move(err), Errorf("mapping index out of bounds: {}", mi));
    }
  }
  auto [attrs, ae] = NewAttributes(d, loc.AttributeIndices());
  r.attributes = std::move(attrs);
  err = Join(std::move(err), std::move(ae));
  // A bad function index blanks only the function; the line and column numbers come from the line
  // itself and are kept.
  for (auto [n, line] : loc.Lines().All()) {
    auto [f, fe] = GetFunction(d, line.FunctionIndex());
    LineRec lr;
    lr.function = std::move(f);
    lr.line = line.Line_();
    lr.column = line.Column();
    r.lines.items.push_back(std::move(lr));
    err = Join(std::move(err), std::move(fe));
  }
  r.address = loc.Address();
  return {std::move(r), std::move(err)};
}

std::pair<List<LocationRec>, Error> GetLocations(const ProfilesDictionary& d, int32_t stack) {
  List<LocationRec> out;
  tprofile::StackSlice stacks = d.StackTable();
  // A bad stack leaves nothing to walk, so the result is an empty list and one error.
  if (!InRange(stacks, stack)) return {std::move(out), Errorf("stack index out of bounds: {}", stack)};
  Error err;
  tprofile::LocationSlice locs = d.LocationTable();
  for (auto [n, li] : stacks.At(stack).LocationIndices().All()) {
    if (!InRange(locs, li)) {
      // A blank location holds the place of the bad one, so the frames after it keep their
      // position in the stack. The `continue` is needed to keep the bad index away from `At`
      // below.
      out.items.emplace_back();
      err = Join(std::move(err), Errorf("location index out of bounds: {}", li));
      continue;
    }
    auto [l, le] = NewLocation(d, locs.At(li));
    out.items.push_back(std::move(l));
    err = Join(std::move(err), std::move(le));
  }
  return {std::move(out), std::move(err)};
}

// Wraps a bare number in an object, so that a sample value of 5 is written as {"value":5} inside
// the array.
struct ValueRec final : logging::ObjectMarshaler {
  explicit ValueRec(int64_t v) : value(v) {}
  int64_t value;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddInt64("value", value);
    return {};
  }
};

struct TimestampRec final : logging::ObjectMarshaler {
  explicit TimestampRec(uint64_t t) : timestamp(t) {}
  uint64_t timestamp;
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override {
    enc.AddUint64("timestamp_unix_nano", timestamp);
    return {};
  }
};

}  // namespace

Error ProfileSample::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // `err` names the second half of the returned pair and is then reused to collect the later
  // errors, so the lookup errors of the stack come first.
  auto [locations, err] = GetLocations(dictionary, StackIndex());
  err = Join(std::move(err), enc.AddArray("locations", locations));
  List<ValueRec> values;
  for (auto [n, v] : Values().All()) values.items.push_back(ValueRec(v));
  err = Join(std::move(err), enc.AddArray("values", values));
  auto [attrs, ae] = NewAttributes(dictionary, AttributeIndices());
  err = Join(std::move(err), std::move(ae));
  err = Join(std::move(err), enc.AddArray("attributes", attrs));
  // The link key is left out, with no error, for 0 and for negative indices. Only an index above 0
  // reaches the range check: with two links, 1 is written and 2 is reported.
  if (int32_t li = LinkIndex(); li > 0) {
    tprofile::LinkSlice links = dictionary.LinkTable();
    if (InRange(links, li)) {
      err = Join(std::move(err), enc.AddObject("link", LinkRec(links.At(li))));
    } else {
      err = Join(std::move(err), Errorf("link index out of bounds: {}", li));
    }
  }
  List<TimestampRec> times;
  for (auto [n, t] : TimestampsUnixNano().All()) times.items.push_back(TimestampRec(t));
  return Join(std::move(err), enc.AddArray("timestamps_unix_nano", times));
}

Error Profile::MarshalLogObject(logging::ObjectEncoder& enc) const {
  auto [sample_type, err] = NewValueType(dictionary, SampleType());
  err = Join(std::move(err), enc.AddObject("sample_type", sample_type));
  // Samples are written one by one under the same key instead of as an array, so a reader that
  // keeps one value per key would see just one of them. `*this` is passed as its tprofile::Profile
  // base, and the dictionary goes along separately because the sample needs it for its own
  // lookups.
  for (auto [n, s] : Samples().All()) {
    err = Join(std::move(err), enc.AddObject("sample", ProfileSample(s, *this, dictionary)));
  }
  enc.AddInt64("time_nanos", static_cast<int64_t>(uint64_t(Time())));
  enc.AddInt64("duration_nanos", static_cast<int64_t>(DurationNano()));
  auto [period_type, pe] = NewValueType(dictionary, PeriodType());
  // The lookup errors of the period type are joined here, after those of the samples, which keeps
  // the messages in the order of the output.
  err = Join(std::move(err), std::move(pe));
  err = Join(std::move(err), enc.AddObject("period_type", period_type));
  enc.AddInt64("period", Period());
  enc.AddString("profile_id", ctxcommon::HexOf(ProfileID()));
  enc.AddUint32("dropped_attributes_count", DroppedAttributesCount());
  enc.AddString("original_payload_format", OriginalPayloadFormat());
  std::vector<uint8_t> payload = OriginalPayload().AsRaw();
  enc.AddByteString("original_payload", payload);
  auto [attrs, ae] = NewAttributes(dictionary, AttributeIndices());
  err = Join(std::move(err), std::move(ae));
  return Join(std::move(err), enc.AddArray("attributes", attrs));
}

}  // namespace quarnel::tsl::logprofile
