/*
 * Keeps label sets as vectors sorted by name, with unique names and no empty values. Labels
 * reaches that form through Normalise, Builder by inserting and erasing at the sorted position, so
 * Build and Take can hand their vector over unchecked. Binary search, hashing and ordering all
 * rely on this form. The validity checks at the end stand apart: nothing here calls them when
 * labels are stored.
 */
#include "internal/promengine/labels/labels.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "internal/base/exposition.h"

namespace quarnel::promengine::labels {
namespace {

bool ByName(const Label& a, const Label& b) { return a.name < b.name; }

// Sorts by name, keeps the last value of a repeated name, drops empty values.
std::vector<Label> Normalise(std::vector<Label> pairs) {
  // Stability keeps equal names in input order, so the last one given wins: a=1, b=2, a=3 becomes
  // a=3, b=2.
  std::stable_sort(pairs.begin(), pairs.end(), ByName);
  std::vector<Label> out;
  out.reserve(pairs.size());
  for (Label& l : pairs) {
    if (!out.empty() && out.back().name == l.name) {
      out.back() = std::move(l);
    } else {
      out.push_back(std::move(l));
    }
  }
  // Runs after the merge so that a later empty value removes the label: a=1, a="" leaves no a.
  std::erase_if(out, [](const Label& l) { return l.value.empty(); });
  return out;
}

// Gives the first label not below name, which may be a different one or the end, so callers must
// still compare the name.
auto Find(const std::vector<Label>& pairs, std::string_view name) {
  return std::lower_bound(pairs.begin(), pairs.end(), name,
                          [](const Label& l, std::string_view n) { return l.name < n; });
}

}  // namespace

Labels::Labels(std::initializer_list<Label> pairs) : pairs_(Normalise(std::vector<Label>(pairs))) {}

Labels Labels::FromPairs(std::vector<Label> pairs) {
  Labels l;
  l.pairs_ = Normalise(std::move(pairs));
  return l;
}

// Stored values are not empty, so an empty result means absent. The view points into this set and
// must not outlive it.
std::string_view Labels::Get(std::string_view name) const {
  auto it = Find(pairs_, name);
  return it != pairs_.end() && it->name == name ? std::string_view(it->value) : std::string_view();
}

bool Labels::Has(std::string_view name) const {
  auto it = Find(pairs_, name);
  return it != pairs_.end() && it->name == name;
}

// Both paths feed the same bytes and seed to XXH64, so the hash does not depend on which one ran;
// change them together. The separator byte cannot occur in valid UTF-8, which keeps a="bc" apart
// from ab="c".
uint64_t Labels::Hash() const {
  // Most sets fit a small buffer hashed in one call; larger ones stream.
  static constexpr char kSep = '\xff';
  char buf[512];
  size_t n = 0;
  for (const Label& l : pairs_) {
    // The 2 is for the separators; exactly 512 bytes still fit.
    if (n + l.name.size() + l.value.size() + 2 > sizeof buf) {
      n = SIZE_MAX;
      break;
    }
    std::memcpy(buf + n, l.name.data(), l.name.size());
    n += l.name.size();
    buf[n++] = kSep;
    std::memcpy(buf + n, l.value.data(), l.value.size());
    n += l.value.size();
    buf[n++] = kSep;
  }
  if (n != SIZE_MAX) return XXH64(buf, n, 0);
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  for (const Label& l : pairs_) {
    XXH64_update(st, l.name.data(), l.name.size());
    XXH64_update(st, &kSep, 1);
    XXH64_update(st, l.value.data(), l.value.size());
    XXH64_update(st, &kSep, 1);
  }
  uint64_t h = XXH64_digest(st);
  XXH64_freeState(st);
  return h;
}

std::string Labels::String() const {
  std::string out = "{";
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (i > 0) out += ", ";
    out += pairs_[i].name;
    out += "=\"";
    AppendExpositionEscaped(out, pairs_[i].value, true);
    out += '"';
  }
  out += '}';
  return out;
}

Labels Labels::WithoutReserved() const {
  Labels out;
  for (const Label& l : pairs_) {
    // Leaving labels out of a sorted, unique list keeps it so, hence no Normalise.
    if (!l.name.starts_with(kReservedLabelPrefix)) out.pairs_.push_back(l);
  }
  return out;
}

// Decided by the first differing name or value; a set that is a prefix of another sorts first, so
// {a=1} precedes {a=1, b=2}, which precedes {a=2}.
bool operator<(const Labels& a, const Labels& b) {
  size_t n = std::min(a.pairs_.size(), b.pairs_.size());
  for (size_t i = 0; i < n; ++i) {
    const Label& x = a.pairs_[i];
    const Label& y = b.pairs_[i];
    if (x.name != y.name) return x.name < y.name;
    if (x.value != y.value) return x.value < y.value;
  }
  return a.pairs_.size() < b.pairs_.size();
}

void Builder::Reset(const Labels& base) { pairs_ = base.Pairs(); }

Builder& Builder::Set(std::string_view name, std::string_view value) {
  // Keeps empty values out of the builder, which Build relies on.
  if (value.empty()) return Del(name);
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                             [](const Label& l, std::string_view n) { return l.name < n; });
  if (it != pairs_.end() && it->name == name) {
    it->value.assign(value);
  } else {
    pairs_.insert(it, Label{std::string(name), std::string(value)});
  }
  return *this;
}

Builder& Builder::Del(std::string_view name) {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                             [](const Label& l, std::string_view n) { return l.name < n; });
  if (it != pairs_.end() && it->name == name) pairs_.erase(it);
  return *this;
}

std::string_view Builder::Get(std::string_view name) const {
  auto it = Find(pairs_, name);
  return it != pairs_.end() && it->name == name ? std::string_view(it->value) : std::string_view();
}

std::vector<Label> Builder::Current() const { return pairs_; }

Labels Builder::Build() const {
  Labels l;
  l.pairs_ = pairs_;  // already sorted, unique and without empty values
  return l;
}

// Moves the labels out instead of copying and leaves the builder empty for reuse.
Labels Builder::Take() {
  Labels l;
  l.pairs_ = std::move(pairs_);
  pairs_.clear();
  return l;
}

bool IsValidLegacyName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit is refused only in first place: x1 passes, 1x does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsValidValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused before its bytes are read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length and refuses overlong forms: c0 80 decodes to 0, below the
    // 0x80 that two bytes require. Surrogates are refused too.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

bool IsValidName(std::string_view name) { return !name.empty() && IsValidValue(name); }

}  // namespace quarnel::promengine::labels
