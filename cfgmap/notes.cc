/*
 * Collects decoding warnings through two thread-local variables: the collector now active and the
 * stack of key prefixes. Constructing a DecodeWarnings swaps both out and its destructor puts them
 * back, so nested collectors must end in reverse order, on the thread that made them.
 */
#include "cfgmap/notes.h"

#include <algorithm>
#include <utility>

#include "internal/base/hint.h"

namespace quarnel::cfgmap {

namespace {

thread_local DecodeWarnings* collecting = nullptr;
thread_local std::vector<std::string> prefixes;

}  // namespace

// A nested collector starts with no prefixes, so its key paths do not begin with those of the
// decoding around it.
DecodeWarnings::DecodeWarnings() : outer_(collecting), outer_prefixes_(std::exchange(prefixes, {})) {
  collecting = this;
}

DecodeWarnings::~DecodeWarnings() {
  collecting = outer_;
  prefixes = std::move(outer_prefixes_);
}

// Leaves found_ empty, so a warning taken once can be recorded again later.
std::vector<DecodeWarning> DecodeWarnings::Take() { return std::exchange(found_, {}); }

WarningPrefix::WarningPrefix(std::string_view prefix) {
  // pushed_ stays false, so the destructor does not pop a prefix that belongs to another.
  if (prefix.empty()) return;
  prefixes.emplace_back(prefix);
  pushed_ = true;
}

WarningPrefix::~WarningPrefix() {
  if (pushed_ && !prefixes.empty()) prefixes.pop_back();
}

std::string WarningKeyPath(std::string_view path) {
  std::string out;
  for (const std::string& p : prefixes) out += (out.empty() ? "" : "::") + p;
  if (!path.empty()) out += (out.empty() ? "" : "::") + std::string(path);
  return out;
}

void AddDecodeWarning(DecodeWarning w) {
  if (collecting == nullptr) return;
  // A section decoded twice (a record decoding itself in two passes) warns once.
  for (const DecodeWarning& seen : collecting->found_) {
    // Fields are compared in order, so the same ones in another order count as new.
    if (seen.message != w.message || seen.fields.size() != w.fields.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.fields.size() && same; ++i) {
      same = seen.fields[i].key == w.fields[i].key && seen.fields[i].value == w.fields[i].value;
    }
    if (same) return;
  }
  collecting->found_.push_back(std::move(w));
}

bool CollectingDecodeWarnings() { return collecting != nullptr; }

void WarnIgnoredKeys(std::string_view path, const std::vector<std::string>& section_keys,
                     const std::vector<std::string>& taken) {
  // Saves the search for close words when the result would be dropped.
  if (collecting == nullptr) return;
  const std::string at = WarningKeyPath(path);
  std::string keys;
  for (const std::string& k : section_keys) {
    if (std::find(taken.begin(), taken.end(), k) != taken.end()) continue;
    const std::string close = ClosestWord(k, taken);
    keys += (keys.empty() ? "" : ", ") + (at.empty() ? k : at + "::" + k);
    if (!close.empty()) keys += " (did you mean `" + close + "`?)";
  }
  if (keys.empty()) return;
  AddDecodeWarning({"Ignoring configuration keys the receiver does not take", {{"keys", keys}}});
}

}  // namespace quarnel::cfgmap
