/*
 * Does the work of the collection functions that does not depend on the context type K, so the
 * header's templates only fetch arguments and pass plain values on. KeysOf and ValuesOf fill a new
 * slice and hand its ownership to the returned value, while the membership, network and Luhn
 * checks only read their input. ParseCIDR serves both literal networks, when a statement is built,
 * and networks read per call.
 */
#include "tsl/tslfuncs/collections.h"

#include "tsl/compare.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

// The order here is the argument index: the factory reads Target as 0 and Item as 1. The list is
// built on the first call and lives on, so the returned reference stays valid.
const std::vector<ParamSpec>& ContainsValueParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PSliceGetter"}, {"Item", "Getter"}};
  return kParams;
}
const std::vector<ParamSpec>& CoalesceParams() {
  static const std::vector<ParamSpec> kParams = {{"Values", "[]Getter"}};
  return kParams;
}
const std::vector<ParamSpec>& IsInCIDRParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"Networks", "[]StringGetter"}};
  return kParams;
}

Val KeysOf(tcommon::Map m) {
  auto owned = tcommon::NewSlice();
  // A handle on the storage behind owned: what is appended through out is in the slice returned
  // below.
  tcommon::Slice out = *owned;
  out.EnsureCapacity(m.Len());
  m.Range([&](std::string_view k, tcommon::Value) {
    out.AppendEmpty().SetStr(k);
    return true;
  });
  return Val::OwnedPSlice(std::move(owned));
}

Result<Val> ValuesOf(tcommon::Map m) {
  auto owned = tcommon::NewSlice();
  tcommon::Slice out = *owned;
  out.EnsureCapacity(m.Len());
  Error err;
  m.Range([&](std::string_view, tcommon::Value v) {
    err = tslcommon::CopyValueTo(Val::OfValue(v), out.AppendEmpty());
    // Stops the walk at the first failed copy; the partly filled slice is then dropped and only
    // the error returned.
    return !err;
  });
  if (err) return err;
  return Val::OwnedPSlice(std::move(owned));
}

bool SliceContains(tcommon::Slice s, const Val& item) {
  using tcommon::ValueType;
  for (int i = 0; i < s.Len(); ++i) {
    tcommon::Value e = s.At(i);
    bool match = false;
    switch (item.Kind()) {
      case ValKind::Bool: match = e.Type() == ValueType::Bool && e.Bool() == item.AsBool(); break;
      // Numbers match across int and double by comparing as doubles, so item 2 matches 2.0. A
      // string "2" does not match.
      case ValKind::Int:
        match = (e.Type() == ValueType::Int && e.Int() == item.AsInt()) ||
                (e.Type() == ValueType::Double && e.Double() == static_cast<double>(item.AsInt()));
        break;
      case ValKind::Float:
        match = (e.Type() == ValueType::Double && e.Double() == item.AsFloat()) ||
                (e.Type() == ValueType::Int && static_cast<double>(e.Int()) == item.AsFloat());
        break;
      case ValKind::Str: match = e.Type() == ValueType::Str && e.Str() == item.AsStr(); break;
      // Null, maps, slices and the remaining kinds go to the general comparator.
      default: match = DefaultValueComparator().Equal(Val::OfValue(e), item);
    }
    if (match) return true;
  }
  return false;
}

Error CoalesceArgsError() { return Error::New("Coalesce requires at least one argument"); }

Result<cidr::Network> ParseCIDR(std::string_view text) {
  std::optional<cidr::Network> n = cidr::ParseNetwork(text);
  if (!n) return Error::New(cidr::InvalidNetworkText(text));
  return *n;
}

bool AddressInAny(std::string_view target, const std::vector<cidr::Network>& networks) {
  std::optional<cidr::Address> addr = cidr::ParseAddress(target);
  if (!addr) return false;
  for (const cidr::Network& n : networks) {
    if (cidr::Contains(n, *addr)) return true;
  }
  return false;
}

Result<Val> LuhnValid(const std::optional<Text>& target) {
  if (!target) return Error::New("invalid input: <nil>");
  std::string digits;
  for (char c : target->View()) {
    if (c != ' ') digits.push_back(c);
  }
  // Without this test an empty text would pass, since check and sum would both be 0.
  if (digits.empty()) return Val::Bool(false);
  // Right to left: the check digit first, then every other digit doubled,
  // starting with the one next to it.
  int check = 0;
  int sum = 0;
  for (size_t k = 0; k < digits.size(); ++k) {
    char c = digits[digits.size() - 1 - k];
    if (c < '0' || c > '9') {
      // The parser is called for its error text, which names the offending character.
      Result<int64_t> parsed = ParseIntText(std::string_view(&c, 1));
      return parsed.ok() ? Error::New("invalid digit") : parsed.error();
    }
    int d = c - '0';
    if (k == 0) {
      check = d;
      continue;
    }
    if (k % 2 == 1) {
      // Taking 9 off equals adding the two digits: 8 doubles to 16 and counts 7.
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  // For 79927398713 the check digit is 3 and the sum 67, so 10 - 7 = 3 passes. The outer remainder
  // turns 10 into 0 when the sum is a multiple of ten.
  return Val::Bool(check == (10 - sum % 10) % 10);
}

}  // namespace quarnel::tsl::tslfuncs
