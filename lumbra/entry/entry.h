// Entry: the log record that travels between the operators of a pipeline.
//
// An entry has one holder at a time: handing it to the next operator hands
// it over. The last holder gives it back to the process-wide pool with
// `Put` (which keeps no more of its room than a kept value keeps); `New`
// takes one out (or makes one) and clears it. Maps, lists and
// byte strings inside an entry belong to it; `Read` and field `Get` hand out
// the entry's own values, `Copy` makes a deep copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "lumbra/entry/value.h"

namespace quarnel::entry {

class Field;

// The severity number; 0 to 24 are those of the OTLP log data model. Any
// other value is allowed and prints as its decimal digits.
enum class Severity : int64_t {
  Default = 0,
  Trace = 1,
  Trace2 = 2,
  Trace3 = 3,
  Trace4 = 4,
  Debug = 5,
  Debug2 = 6,
  Debug3 = 7,
  Debug4 = 8,
  Info = 9,
  Info2 = 10,
  Info3 = 11,
  Info4 = 12,
  Warn = 13,
  Warn2 = 14,
  Warn3 = 15,
  Warn4 = 16,
  Error = 17,
  Error2 = 18,
  Error3 = 19,
  Error4 = 20,
  Fatal = 21,
  Fatal2 = 22,
  Fatal3 = 23,
  Fatal4 = 24,
};

// "DEFAULT", "TRACE" ... "FATAL4" for 0..24; the decimal digits otherwise.
std::string String(Severity s);

// The name at the end of the messages of reading a map.
inline constexpr std::string_view kMapTypeName = "map[string]interface {}";
inline constexpr std::string_view kStringMapTypeName = "map[string]string";

struct Entry {
  TimePoint observed_timestamp{};
  TimePoint timestamp{};  // the zero time point until a time parser sets it
  Value body;
  Value attributes;  // null when absent, else a Map
  Value resource;    // null when absent, else a Map
  std::string severity_text;
  std::string span_id;  // bytes
  std::string trace_id;
  std::string trace_flags;
  Severity severity = Severity::Default;
  std::string scope_name;
  // Where the entry was read, for an operator that keeps it past the call
  // that brought it (helper::HoldReadPosition): the input's call (a number
  // unique in the process; 0: none) and the entry's record in it. Not
  // written out with the record, and not copied: a copy is not what was
  // read.
  uint64_t read_call = 0;
  uint32_t read_index = 0;

  // The attribute (resource) map, or nullptr when absent.
  Map* Attributes() { return attributes.AsMap(); }
  const Map* Attributes() const { return attributes.AsMap(); }
  Map* Resource() { return resource.AsMap(); }
  const Map* Resource() const { return resource.AsMap(); }
  // The map, made empty first when absent (attributes: in the storage the
  // map of the entry's last use left).
  Map& EnsureAttributes() {
    if (Map* m = attributes.AsMap()) return *m;
    Map& m = attributes.Emplace<Map>(std::move(spare_attributes_));
    m.Reserve(4);
    return m;
  }
  Map& EnsureResource() { return Ensure(resource); }
  static Map& Ensure(Value& v) {
    if (Map* m = v.AsMap()) return *m;
    Map& m = v.Emplace<Map>(Map());
    m.Reserve(4);  // room for the usual few keys at once
    return m;
  }

  // Makes `attributes` (`resource`) when absent and stores the text under
  // the key.
  void AddAttribute(std::string_view key, std::string_view value);
  void AddResourceKey(std::string_view key, std::string_view value);

  // The field operations on this entry; Get gives nullptr when absent.
  Value* Get(const Field& field);
  Error Set(const Field& field, Value value);
  std::optional<Value> Delete(const Field& field);

  // Reads the field into a typed destination; the error texts name the
  // field and the kind found. Maps are replaced only when every member
  // converts.
  Error Read(const Field& field, std::string* dest);
  Error Read(const Field& field, Value* dest);
  Error Read(const Field& field, Map* dest);
  Error Read(const Field& field, StringMap* dest);

  // A deep copy taken from the pool (both maps present, empty when absent
  // here). Sized integers wider than 8 bits, floats of 32 bits and points
  // in time take the form they would have after a JSON round trip.
  std::unique_ptr<Entry> Copy() const;

  // The body becomes a copy of the text, written into the storage of the
  // text body of the entry's last use when there was one.
  void SetBodyText(std::string_view text);

  // The bytes of storage the entry holds (texts, byte strings, maps and
  // lists, what its last use left for the next), counted until past
  // kKeptCapacity: what the pool weighs when the entry is given back.
  size_t KeptRoom() const;

  // Clears every field (absent maps, null body, empty texts, zero times).
  // The storage of a text body and of the attribute map stays with the
  // entry for its next use (SetBodyText, EnsureAttributes), up to a bound.
  void Reset();

 private:
  std::string spare_text_;
  Map spare_attributes_;  // empty
};

using EntryPtr = std::unique_ptr<Entry>;

// Takes an entry from the pool (or makes one), cleared, with the observed
// time set to now.
EntryPtr New();
// The same with the observed time given, for entries observed together
// (the lines of one read) that take one reading of the clock.
EntryPtr New(TimePoint observed);
// Gives the entry back to the pool; it is cleared when taken out again. An
// entry holding more than kKeptCapacity of room (a long line, or what a
// parser made of it) goes in without it, as a kept value does
// (internal/base/kept.h), so the pool holds no line's room past its use;
// and the pool keeps at most 16 MiB of room in all its idle entries (an
// entry past that is freed), however many long lines came at once.
void Put(EntryPtr e);
// Gives every entry of the list back under one lock (each by the rule of
// Put); the list is left empty.
void PutAll(std::vector<EntryPtr>& entries);
// The room the pool's idle entries keep in all, and how many there are.
struct PoolFigures {
  size_t entries = 0;
  size_t room = 0;
};
PoolFigures IdlePool();

// The copy rules of `Copy` for one value.
Value CopyValue(const Value& v);

}  // namespace quarnel::entry
