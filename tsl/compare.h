// The comparator of the language: the six comparison operators between any
// two values. It never fails: values of unrelated kinds give the mismatch
// result ("!=" true, every other operator false), and kinds that only know
// equality (maps, lists, typed lists, narrow numbers, identifiers, other
// values) give false for the four ordering operators.
//
// - No value equals no value, absent bytes, an Empty attribute value and a
//   Bytes attribute value without bytes; against anything else it is a
//   mismatch, on either side.
// - Texts, integers, floats (IEEE: NaN makes every operator but "!=" false),
//   bools (false before true), bytes (byte order, a prefix first),
//   durations and times (by the instant) order among themselves; int64 and
//   float64 compare numerically (the int64 converted to the nearest float64).
//   No other kind is converted: the text "1" is not the int64 1.
// - An attribute value compares as what it holds; an attribute map or slice
//   meeting a plain map or list is converted to plain form and compared by
//   deep equality, which tells kinds apart at every level (1 is not 1.0).
// - Maps and lists nested deeper than kMaxValueDepth are not walked: they
//   are unequal to everything.
#pragma once

#include "tsl/operators.h"
#include "tsl/val.h"

namespace quarnel::tsl {

class ValueComparator {
 public:
  virtual ~ValueComparator() = default;
  virtual bool Equal(const Val& a, const Val& b) const = 0;
  virtual bool Greater(const Val& a, const Val& b) const = 0;
  virtual bool GreaterEqual(const Val& a, const Val& b) const = 0;
  virtual bool Less(const Val& a, const Val& b) const = 0;
  virtual bool LessEqual(const Val& a, const Val& b) const = 0;
  virtual bool NotEqual(const Val& a, const Val& b) const = 0;
  // a op b.
  virtual bool Compare(const Val& a, const Val& b, CompareOp op) const = 0;
};

// The one shared comparator.
const ValueComparator& DefaultValueComparator();

// a op b by the rules above (what DefaultValueComparator does).
bool Compare(const Val& a, const Val& b, CompareOp op);

}  // namespace quarnel::tsl
