// Internals of the profiles package shared by its sources, tests and
// benchmarks: table limits, entry equality on records, and the merge hashes.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/hash/fnv.h"
#include "tdata/internal/records.gen.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile::internal {

// Positions are int32: no table grows beyond this many entries.
inline constexpr int64_t kMaxTableLen = 2147483647;

// SetString, SetAttribute and MergeTo with another table limit.
std::pair<int32_t, Error> SetStringWithLimit(const tcommon::StringSlice& table, std::string_view text, int64_t limit);
std::pair<int32_t, Error> SetAttributeWithLimit(const KeyValueAndUnitSlice& table, const KeyValueAndUnit& attr,
                                                int64_t limit);
Error MergeWithLimit(const Profiles& src, const Profiles& dest, int64_t limit);

// Entry equality: positions are compared, never what they name.
bool FunctionsEqual(const tdata::Function& a, const tdata::Function& b);
bool LinesEqual(const tdata::Line& a, const tdata::Line& b);
bool LineListsEqual(const tdata::PtrList<tdata::Line>& a, const tdata::PtrList<tdata::Line>& b);
bool LocationsEqual(const tdata::Location& a, const tdata::Location& b);
bool MappingsEqual(const tdata::Mapping& a, const tdata::Mapping& b);
bool StacksEqual(const tdata::Stack& a, const tdata::Stack& b);
bool AttributesEqual(const tdata::KeyValueAndUnit& a, const tdata::KeyValueAndUnit& b);
bool LinksEqual(const tdata::Link& a, const tdata::Link& b);

// 64-bit FNV-1a over whole inputs: h = (h ^ v) * prime.
inline constexpr uint64_t kHashStart = hash::kFnv64Offset;
inline constexpr uint64_t kHashPrime = hash::kFnv64Prime;
inline uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * kHashPrime; }

uint64_t MixBytes(uint64_t h, std::string_view bytes);  // each byte, then the length
uint64_t HashValue(uint64_t h, const tdata::AnyValue& v);
uint64_t HashFunction(const tdata::Function& f);
uint64_t HashMapping(const tdata::Mapping& m);
uint64_t HashLocation(const tdata::Location& l);
uint64_t HashStack(const tdata::Stack& s);
uint64_t HashAttribute(const tdata::KeyValueAndUnit& a);
uint64_t HashLink(const tdata::Link& l);

}  // namespace quarnel::tprofile::internal
