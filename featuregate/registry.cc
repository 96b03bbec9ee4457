/*
 * Registers gates by id, switches them at run time, and turns a comma-separated flag value into
 * such switches. A gate is built and checked in full before the lock is taken, so a rejected one
 * never reaches the map. Set and VisitAll hold the shared lock only while they collect gate
 * pointers; these stay valid after unlocking because the map owns each gate through a unique_ptr
 * and nothing here erases an entry. After insertion only the atomic enabled_ changes, which is why
 * readers need no lock.
 */
#include "featuregate/registry.h"

#include <cstdio>
#include <mutex>

#include "featuregate/url.h"

namespace quarnel::featuregate {

namespace {

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or more dot-separated parts of ASCII letters and digits.
bool ValidGateID(std::string_view id) {
  // True while the current part has no character yet. Starting at true rejects a leading dot, the
  // test at a dot rejects "a..b", and the final return rejects both "a." and an empty id.
  bool part_empty = true;
  for (char c : id) {
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
    } else if (IsAlnum(c)) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

Error ValidateID(std::string_view id) {
  Error reason;
  if (id.empty()) {
    reason = Error::New("empty ID");
  } else if (!ValidGateID(id)) {
    reason = Error::New("invalid character(s) in ID");
  } else {
    return {};
  }
  return Errorf("invalid ID {}: {}", Quote(id), reason);
}

}  // namespace

std::string_view StageString(Stage s) {
  switch (s) {
    case Stage::Alpha: return "Alpha";
    case Stage::Beta: return "Beta";
    case Stage::Stable: return "Stable";
    case Stage::Deprecated: return "Deprecated";
  }
  return "Unknown";
}

std::string Gate::FromVersion() const { return from_version_ ? "v" + from_version_->String() : std::string(); }
std::string Gate::ToVersion() const { return to_version_ ? "v" + to_version_->String() : std::string(); }

// A failure leaves the gate partly filled, so the caller must drop it, as Register does by
// returning before the map is touched.
Error Registry::ApplyOptions(Gate& gate, const RegisterOptions& opts) {
  gate.description_ = opts.description;
  if (!opts.reference_url.empty()) {
    if (Error err = ParseURL(opts.reference_url)) {
      return Errorf("WithRegisterReferenceURL: invalid reference URL {}: {}", Quote(opts.reference_url), err);
    }
    gate.reference_url_ = opts.reference_url;
  }
  if (!opts.from_version.empty()) {
    auto v = ParseVersion(opts.from_version);
    if (!v) return Errorf("WithRegisterFromVersion: invalid version {}: {}", Quote(opts.from_version), v.error());
    gate.from_version_ = *v;
  }
  if (!opts.to_version.empty()) {
    auto v = ParseVersion(opts.to_version);
    if (!v) return Errorf("WithRegisterToVersion: invalid version {}:  {}", Quote(opts.to_version), v.error());
    gate.to_version_ = *v;
  }
  return {};
}

Result<Gate*> Registry::Register(std::string_view id, Stage stage, const RegisterOptions& opts) {
  if (Error err = ValidateID(id)) return err;
  std::unique_ptr<Gate> gate(new Gate(std::string(id), stage));
  if (Error err = ApplyOptions(*gate, opts)) return Errorf("failed to apply option: {}", err);
  switch (stage) {
    case Stage::Alpha:
    case Stage::Deprecated: gate->enabled_.store(false); break;
    case Stage::Beta:
    case Stage::Stable: gate->enabled_.store(true); break;
    default: return Errorf("unknown stage value {} for gate {}", Quote(StageString(stage)), Quote(id));
  }
  // The notices that Set prints for these two stages name the removal version, so registration
  // insists on one.
  if ((stage == Stage::Stable || stage == Stage::Deprecated) && !gate->to_version_) {
    return Errorf("no removal version set for {} gate {}", StageString(stage), Quote(id));
  }
  if (gate->from_version_ && gate->to_version_ && *gate->to_version_ < *gate->from_version_) {
    return Errorf("toVersion {} is before fromVersion {}", Quote(gate->to_version_->String()),
                  Quote(gate->from_version_->String()));
  }
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry alone, so a duplicate keeps the first gate. The new entry
  // is null only until the assignment below, and the exclusive lock hides that moment from Set and
  // VisitAll.
  auto [it, inserted] = gates_.try_emplace(std::string(id), nullptr);
  if (!inserted) {
    return Errorf("failed to register {}: {}", Quote(id), Error::New("gate is already registered"));
  }
  it->second = std::move(gate);
  return it->second.get();
}

Gate& Registry::MustRegister(std::string_view id, Stage stage, const RegisterOptions& opts) {
  auto gate = Register(id, stage, opts);
  if (!gate) Misuse(gate.error().Message());
  return **gate;
}

Error Registry::Set(std::string_view id, bool enabled) {
  Gate* gate = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = gates_.find(id); it != gates_.end()) gate = it->second.get();
  }
  // VisitAll locks mu_ itself, so the lookup's lock has to be gone by now: one thread must not
  // lock a shared_mutex it already holds.
  if (!gate) {
    std::string ids;
    VisitAll([&](const Gate& g) {
      if (!ids.empty()) ids.push_back(' ');
      ids += g.ID();
    });
    return Errorf("no such feature gate {}. valid gates: [{}]", Quote(id), ids);
  }
  // Stable and Deprecated gates never have enabled_ written here: asking for the state they
  // already have prints a notice and succeeds, asking for the other is an error.
  switch (gate->stage_) {
    case Stage::Stable:
      if (!enabled) return Errorf("feature gate {} is stable, can not be disabled", Quote(id));
      {
        std::string v = gate->to_version_ ? gate->to_version_->String() : std::string();
        std::string notice = fmt::format(
            "Feature gate {} is stable and already enabled. It will be removed in version {} and continued use of "
            "the gate after version {} will result in an error.\n",
            Quote(id), v, v);
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
      }
      return {};
    case Stage::Deprecated:
      if (enabled) return Errorf("feature gate {} is deprecated, can not be enabled", Quote(id));
      {
        std::string v = gate->to_version_ ? gate->to_version_->String() : std::string();
        std::string notice = fmt::format(
            "Feature gate {} is deprecated and already disabled. It will be removed in version {} and continued "
            "use of the gate after version {} will result in an error.\n",
            Quote(id), v, v);
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
      }
      return {};
    // The release store pairs with the acquire load in IsEnabled.
    default: gate->enabled_.store(enabled, std::memory_order_release); return {};
  }
}

// fn runs with no lock held, so it may call Register or Set on this registry.
void Registry::VisitAll(const std::function<void(const Gate&)>& fn) const {
  std::vector<const Gate*> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(gates_.size());
    for (const auto& [id, gate] : gates_) snapshot.push_back(gate.get());  // already sorted by id
  }
  for (const Gate* g : snapshot) fn(*g);
}

Registry& GlobalRegistry() {
  static Registry* reg = new Registry();  // never destroyed: gates are read until exit
  return *reg;
}

std::string FlagValue::String() const {
  std::string out;
  if (!reg_) return out;
  reg_->VisitAll([&](const Gate& g) {
    if (!out.empty()) out.push_back(',');
    if (!g.IsEnabled()) out.push_back('-');
    out += g.ID();
  });
  return out;
}

Error FlagValue::Set(std::string_view value) {
  // Comes before the check for a registry, so an empty value is accepted even when none is bound.
  if (value.empty()) return {};
  if (!reg_) Misuse("feature gate flag is not bound to a registry");
  std::vector<Error> errs;
  size_t index = 0, start = 0;
  // For "a,,b" start takes the values 0, 2 and 3, giving "a", "" and "b"; index counts empty items
  // too, so the error names index 1. After a trailing comma start equals the length, substr gives
  // "", and that is reported as well.
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view item = value.substr(start,
                                         comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) {
      errs.push_back(Errorf("empty feature gate identifier at index {}", index));
    } else if (item.front() == '+') {
      // Just one sign is removed, so "+" alone asks Set for the id "" and gets the unknown-gate
      // error, not the empty-item one.
      errs.push_back(reg_->Set(item.substr(1), true));
    } else if (item.front() == '-') {
      errs.push_back(reg_->Set(item.substr(1), false));
    } else {
      errs.push_back(reg_->Set(item, true));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    ++index;
  }
  return Join(errs, kErrorListSeparator);
}

}  // namespace quarnel::featuregate
