/*
 * Parses, edits and renders trace-state lists, keeping the members in a vector in list order.
 * Parse and Insert put each key and value through ValidKey and ValidValue before storing it, and
 * both keep keys distinct and the count within kMaxMembers, so String can join the members without
 * escaping.
 */
#include "tsl/contexts/internal/ctxspan/tracestate.h"

namespace quarnel::tsl::ctxspan {

namespace {

bool LcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool KeyChar(char c) { return LcAlpha(c) || Digit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }
bool NonBlankValueChar(char c) { return c >= 0x21 && c <= 0x7e && c != ',' && c != '='; }
bool Ows(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && Ows(s.back())) s.remove_suffix(1);
  return s;
}

// Checks what follows a key's first character, so max is one less than the full length; an empty
// rest passes.
bool Rest(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  for (char c : s) {
    if (!KeyChar(c)) return false;
  }
  return true;
}

}  // namespace

bool TraceState::ValidKey(std::string_view key) {
  if (key.empty()) return false;
  // Splits at the first '@'. A second one ends up in the system part, where KeyChar refuses it.
  size_t at = key.find('@');
  if (at == std::string_view::npos) return LcAlpha(key[0]) && Rest(key.substr(1), 255);
  std::string_view tenant = key.substr(0, at);
  std::string_view system = key.substr(at + 1);
  if (tenant.empty() || system.empty()) return false;
  if (!(LcAlpha(tenant[0]) || Digit(tenant[0])) || !Rest(tenant.substr(1), 240)) return false;
  return LcAlpha(system[0]) && Rest(system.substr(1), 13);
}

bool TraceState::ValidValue(std::string_view value) {
  // Only the last character may not be a space: " 1" is valid, "1 " is not.
  if (value.empty() || value.size() > 256 || !NonBlankValueChar(value.back())) return false;
  for (char c : value) {
    if (c != ' ' && !NonBlankValueChar(c)) return false;
  }
  return true;
}

Result<TraceState> TraceState::Parse(std::string_view text) {
  TraceState ts;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma, substr takes all that is left. Trimming covers the whole member, not the
    // parts around '=': "a=1 " gives the value "1", but "a =1" fails on the key "a ".
    std::string_view member = Trim(text.substr(0, comma));
    if (!member.empty()) {
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) return Errorf("invalid trace-state member {}", Quote(member));
      std::string_view key = member.substr(0, eq);
      std::string_view value = member.substr(eq + 1);
      if (!ValidKey(key)) return Errorf("invalid trace-state key {}", Quote(key));
      if (!ValidValue(value)) return Errorf("invalid trace-state value {}", Quote(value));
      for (const auto& [k, v] : ts.members_) {
        if (k == key) return Errorf("duplicate trace-state key {}", Quote(key));
      }
      // Tested before the append, so the 33rd member fails. Empty members do not count.
      if (ts.members_.size() == kMaxMembers) return Error::New("trace state has more than 32 members");
      ts.members_.emplace_back(key, value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ts;
}

std::string_view TraceState::Get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return {};
}

Error TraceState::Insert(std::string_view key, std::string_view value) {
  if (!ValidKey(key)) return Errorf("invalid trace-state key {}", Quote(key));
  if (!ValidValue(value)) return Errorf("invalid trace-state value {}", Quote(value));
  bool replaced = false;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Erasing invalidates the iterator, so the loop must stop here; keys are distinct, so no
      // second match exists.
      members_.erase(it);
      replaced = true;
      break;
    }
  }
  // A replaced key has already freed its place, so only a new key costs the last member.
  if (!replaced && members_.size() == kMaxMembers) members_.pop_back();
  members_.insert(members_.begin(), {std::string(key), std::string(value)});
  return {};
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [k, v] : members_) {
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace quarnel::tsl::ctxspan
