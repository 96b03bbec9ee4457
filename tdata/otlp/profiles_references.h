// The string references of a profiles request's resource and scope
// attributes, and the check of the profiles protocol version.
//
// In memory the resource and scope attributes of a profiles batch hold their
// keys and string values inline, as in every other signal. On the wire they
// may refer to the dictionary's string table instead (KeyValue.KeyStrindex,
// the StringValueStrindex member of AnyValue). The profiles encoders convert
// right before encoding, the decoders and the export service resolve right
// after decoding. Both touch only the attributes of the resource and scope
// entries (and the maps and lists nested in their values); the attribute
// table and every other record keep their positions.
//
//   if (Error err = otlp::ConvertProfilesToReferences(*batch.GetOrig())) return err;
//   ...encode...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "tdata/internal/records.gen.h"

namespace quarnel::tdata::otlp {

// The request metadata key (HTTP header or gRPC metadata) under which a
// client announces the profiles protocol version it speaks.
inline constexpr std::string_view kProfilesDevelopmentVersionKey = "otlp-profiles-development-version";

// Moves the keys and string values of the resource and scope attributes into
// the string table (an empty table first gets the empty string at position
// 0). The first error ends the walk; what was converted before it stays
// converted. Converting a converted request changes nothing. Texts are
// written into `a`, the arena of the request's tree (none: the heap).
Error ConvertProfilesToReferences(ExportProfilesServiceRequest& req, Arena* a = nullptr);

// The reverse: keys and string values that are string-table positions
// become text again. The string table is not changed. The first error ends
// the walk; what was resolved before it stays resolved. Texts are written
// into `a`, the arena of the request's tree (none: the heap).
Error ResolveProfilesReferences(ExportProfilesServiceRequest& req, Arena* a = nullptr);

// The values a request carried under kProfilesDevelopmentVersionKey: none,
// or exactly the one value "1".
Error ValidateProfilesDevelopmentVersion(std::span<const std::string> values);

// ------------------------------------------------------------------ steps

// Text → position over a string table: every entry except a non-empty one
// at position 0 takes part, and of equal texts the first position wins.
// Texts it lacks are appended to the table. The first kScannedLookups
// look-ups scan the table (a conversion of a few resource and scope
// attributes, the usual case, hashes no table); the next one builds an
// index of the whole table, which the rest use.
class StringLookup {
 public:
  // Positions are int32: the table never grows beyond `limit` entries.
  // Appended texts are written into `a` (none: the heap).
  explicit StringLookup(tdata::ArenaVector<tdata::Text>& table, int64_t limit = 2147483647, Arena* a = nullptr);

  // The position of text, appended when absent; "too many entries in
  // StringTable" when the table is full.
  Error LookupOrAppend(std::string_view text, int32_t& pos);

  static constexpr int kScannedLookups = 16;

 private:
  // Positions hashed and compared by the text they name, so that looking up
  // a string_view needs no copy and appends move no key.
  struct Hash {
    using is_transparent = void;
    const tdata::ArenaVector<tdata::Text>* table;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    size_t operator()(int32_t i) const { return (*this)(std::string_view((*table)[i])); }
  };
  struct Eq {
    using is_transparent = void;
    const tdata::ArenaVector<tdata::Text>* table;
    std::string_view Text(int32_t i) const { return (*table)[i]; }
    std::string_view Text(std::string_view s) const { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Text(a) == Text(b);
    }
  };

  void Build();

  tdata::ArenaVector<tdata::Text>& table_;
  int64_t limit_;
  Arena* arena_;
  int lookups_ = 0;
  bool built_ = false;
  std::unordered_set<int32_t, Hash, Eq> index_;
};

// One attribute list: fails with "attribute %d has both key and key_strindex
// set" for a pair that carries both; a non-empty key becomes a position.
Error ConvertProfilesKeyValuesToReferences(StringLookup& lookup, InlineList<KeyValue>& attrs, Arena* a = nullptr);
// A string value becomes a position; maps and lists are walked.
Error ConvertProfilesAnyValueToReference(StringLookup& lookup, AnyValue& value, Arena* a = nullptr);
// One attribute list: positions in `table` become keys (texts written into
// `a`; none: the heap).
Error ResolveProfilesKeyValueReferences(const tdata::ArenaVector<tdata::Text>& table, InlineList<KeyValue>& attrs,
                                        Arena* a = nullptr);
// A string position becomes a string value; maps and lists are walked.
Error ResolveProfilesAnyValueReference(const tdata::ArenaVector<tdata::Text>& table, AnyValue& value,
                                       Arena* a = nullptr);

}  // namespace quarnel::tdata::otlp
