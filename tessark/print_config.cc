/*
 * Prints a configuration, masked or in full, and masks the unexpanded one for other uses. Printing
 * goes from GetPrintableConfig through optional validation and EffectiveConfig to PrintConfigData.
 * RedactByMirroring instead takes the effective configuration as a mask, which ApplyMask walks
 * side by side with the unexpanded values. ApplyMask knows a redacted value only by its text being
 * equal to kRedacted, so the encoder's marker and that constant must stay the same.
 */
#include "tessark/print_config.h"

#include <algorithm>
#include <cctype>

#include "config/confighttp/client_transport.h"
#include "tessark/encode.h"

namespace quarnel::tessark {
namespace {

// Keys whose text is a URL that may carry a password.
bool IsURLKey(std::string_view key) { return key == "endpoint" || key == "proxy_url"; }

// Changes the tree in place. A text is masked only directly under a URL key; strings in a list
// have no key of their own and stay as they are.
void MaskURLPasswords(Plain& v) {
  if (v.IsMap()) {
    for (auto& [k, child] : v.AsMap()) {
      if (IsURLKey(k) && child.IsString()) {
        std::string masked = confighttp::RedactURL(child.AsString());
        if (masked != child.AsString()) child = Plain(std::move(masked));
      } else {
        MaskURLPasswords(child);
      }
    }
  } else if (v.IsList()) {
    for (Plain& child : v.AsList()) MaskURLPasswords(child);
  }
}

// The first closing brace must also be the last character. "${env:A}" has it at index 7 of 8
// characters and passes; "${env:A}${env:B}" has its first at 7 of 16 and fails, as does a
// reference nested in another.
bool IsWholeReference(const std::string& s) {
  return s.size() >= 3 && s.rfind("${", 0) == 0 && s.back() == '}' && s.find('}', 2) == s.size() - 1;
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Error PrintConfig(const PrintContext& pc, bool unredacted) {
  Result<ResolvedConfig> resolved = GetPrintableConfig(pc);
  if (!resolved.ok()) return resolved.error();
  // Validation comes before encoding, so an invalid configuration returns its error and prints
  // nothing.
  if (pc.validate) {
    if (Error err = resolved->Validate()) return Errorf("invalid configuration: {}", err);
  }
  Result<cfgmap::Conf> conf = EffectiveConfig(resolved->config, unredacted);
  if (!conf.ok()) return Errorf("failed to marshal config: {}", conf.error());
  return PrintConfigData(pc, conf->ToStringMap());
}

}  // namespace

Result<cfgmap::Conf> EffectiveConfig(const Config& cfg, bool unredacted) {
  cfgmap::Conf conf = cfgmap::Conf::New();
  if (Error err = conf.Marshal(cfg, {.opaque_unredacted = unredacted})) return err;
  // The unredacted form leaves here, before URL passwords are masked; the marshaling option alone
  // covers only opaque values.
  if (unredacted) return conf;
  Plain m = conf.ToStringMap();
  MaskURLPasswords(m);
  return m.IsMap() ? cfgmap::Conf::NewFromStringMap(m.AsMap()) : conf;
}

Result<ResolvedConfig> GetPrintableConfig(const PrintContext& pc) {
  Factories factories;
  // Without a factories function the provider is given an empty set instead of failing here.
  if (pc.set.factories) {
    Result<Factories> f = pc.set.factories();
    if (!f.ok()) return Errorf("failed to get factories: {}", f.error());
    factories = std::move(*f);
  }
  Result<std::unique_ptr<ConfigProvider>> provider = ConfigProvider::New(pc.set.config_provider_settings);
  if (!provider.ok()) return Errorf("failed to create config provider: {}", provider.error());
  Result<ResolvedConfig> resolved = (*provider)->GetWithConf(pc.ctx, factories);
  if (!resolved.ok()) return Errorf("failed to get config: {}", resolved.error());
  return std::move(*resolved);
}

Error PrintRedactedConfig(const PrintContext& pc) { return PrintConfig(pc, false); }
Error PrintUnredactedConfig(const PrintContext& pc) { return PrintConfig(pc, true); }

// The text is encoded in full before anything is written, so a wrong format or a failed encoding
// leaves the output untouched. With a null out nothing is written, but those errors are still
// returned.
Error PrintConfigData(const PrintContext& pc, const Plain& data) {
  const std::string format = pc.format.empty() ? "yaml" : Lower(pc.format);
  std::string text;
  if (format == "yaml") {
    text = EncodeYAML(data) + "\n";
  } else if (format == "json") {
    Result<std::string> j = EncodeJSON(data, {.indent = 2});
    if (!j.ok()) return j.error();
    text = *j + "\n";
  } else {
    // Reports the format as the caller spelled it, not the lowered form.
    return Errorf("unrecognized print format: {}", pc.format);
  }
  if (pc.out != nullptr) {
    *pc.out << text;
    pc.out->flush();
  }
  return {};
}

// The mask's kind picks the rule, and a value whose shape does not fit the mask is returned as it
// is. The value is taken by value and moved through the recursion, so each result must be assigned
// back to its child.
Plain ApplyMask(Plain value, const Plain* mask) {
  if (mask == nullptr || mask->IsNull()) return value;
  if (mask->IsMap()) {
    if (!value.IsMap()) return value;
    for (auto& [k, child] : value.AsMap()) {
      // A key the mask lacks leaves its value alone; keys found only in the mask are not added.
      const Plain* m = mask->Find(k);
      if (m != nullptr) child = ApplyMask(std::move(child), m);
    }
    return value;
  }
  if (mask->IsList()) {
    // The effective form may list as name and value pairs what was written as a map. Each pair
    // masks the entry of that name: a pair with "authorization" and the redacted marker hides the
    // text under that key. Elements with other than exactly these two keys, or with a name that is
    // not a string, are skipped.
    if (value.IsMap()) {
      for (const Plain& el : mask->AsList()) {
        if (!el.IsMap() || el.AsMap().size() != 2) continue;
        const Plain* name = el.Find("name");
        const Plain* val = el.Find("value");
        if (name == nullptr || val == nullptr || !name->IsString()) continue;
        auto it = value.AsMap().find(name->AsString());
        if (it != value.AsMap().end()) it->second = ApplyMask(std::move(it->second), val);
      }
      return value;
    }
    if (value.IsList()) {
      Plain::List& l = value.AsList();
      const Plain::List& ml = mask->AsList();
      // Elements pair up by position up to the shorter length; further values stay.
      for (size_t i = 0; i < std::min(l.size(), ml.size()); ++i) l[i] = ApplyMask(std::move(l[i]), &ml[i]);
      return value;
    }
    return value;
  }
  if (mask->IsString() && mask->AsString() == kRedacted) {
    // A whole reference shows where the value comes from, not the value itself, so it is kept.
    // Text around a reference makes the string redacted.
    if (value.IsString() && IsWholeReference(value.AsString())) return value;
    return Plain(std::string(kRedacted));
  }
  // A URL the effective configuration shows with its password masked is
  // masked the same way where it was written in full.
  if (mask->IsString() && value.IsString() && mask->AsString() != value.AsString() &&
      confighttp::RedactURL(value.AsString()) != value.AsString() && !IsWholeReference(value.AsString())) {
    return Plain(confighttp::RedactURL(value.AsString()));
  }
  return value;
}

std::optional<cfgmap::Conf> RedactByMirroring(const std::optional<cfgmap::Conf>& unexpanded,
                                              const std::optional<cfgmap::Conf>& effective) {
  if (!unexpanded || !effective) return unexpanded;
  // The mask is a local because ApplyMask takes a pointer into it, which must stay valid through
  // the whole recursion.
  Plain mask = effective->ToStringMap();
  Plain redacted = ApplyMask(unexpanded->ToStringMap(), &mask);
  if (!redacted.IsMap()) return cfgmap::Conf::New();
  return cfgmap::Conf::NewFromStringMap(redacted.AsMap());
}

}  // namespace quarnel::tessark
