/*
 * Turns configured attribute, resource and scope rules into matchers and applies them. Creation
 * checks every rule and compiles patterns or hashes strict values up front, so matching has no
 * error to report. All rules are combined with and, and the first one that does not hold ends the
 * match.
 */
#include "internal/filter/filtermatcher/filtermatcher.h"

#include <charconv>

#include "internal/base/error.h"
#include "tdata/xtdata/xhash/hash.h"

namespace quarnel::filtermatcher {

namespace {

// The types are compared first, so an integer 200 never reaches a comparison with "200" or 200.0.
// Kinds without a case of their own are compared by hash only, so the stored hash must come from
// the same ValueHash function.
bool SameValue(const tcommon::Value& v, const AttributeMatcher::ValueID& want) {
  const tcommon::Value& w = *want.value;
  if (v.Type() != w.Type()) return false;
  switch (v.Type()) {
    case tcommon::ValueType::Str: return v.Str() == w.Str();
    case tcommon::ValueType::Int: return v.Int() == w.Int();
    case tcommon::ValueType::Double: return v.Double() == w.Double();
    case tcommon::ValueType::Bool: return v.Bool() == w.Bool();
    case tcommon::ValueType::Empty: return true;
    default: return xtdata::xhash::ValueHash(v) == want.hash;
  }
}

// The match type in config decides how the text is read, so the same call serves exact names and
// patterns.
Result<std::shared_ptr<const filterset::FilterSet>> OnePattern(const std::string& text,
                                                               const filterset::Config& config) {
  return filterset::CreateFilterSet({text}, config);
}

}  // namespace

std::optional<std::string> MatchText(const tcommon::Value& v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: return std::string(v.Str());
    case tcommon::ValueType::Int: return std::to_string(v.Int());
    case tcommon::ValueType::Bool: return std::string(v.Bool() ? "true" : "false");
    case tcommon::ValueType::Double: {
      // Fixed notation with the fewest digits that read back: 1e21 is a 1
      // and 21 zeros. The longest such text of a double is 1077 characters.
      char buf[1100];
      // to_chars writes no terminating null, hence the string is built from the end pointer. 200.0
      // gives "200" and 0.1 gives "0.1".
      auto r = std::to_chars(buf, buf + sizeof(buf), v.Double(), std::chars_format::fixed);
      if (r.ec != std::errc()) return std::nullopt;
      return std::string(buf, r.ptr);
    }
    default: return std::nullopt;
  }
}

Result<AttributesMatcher> NewAttributesMatcher(const filterset::Config& config,
                                               const std::vector<filterconfig::Attribute>& attributes) {
  std::vector<AttributeMatcher> out;
  out.reserve(attributes.size());
  for (const filterconfig::Attribute& a : attributes) {
    if (a.key.empty()) return Error::New("can't have empty key in the list of attributes");
    AttributeMatcher m{.key = a.key};
    // A null value leaves both optional parts of the matcher unset, which Match takes as a
    // presence check. It is handled before the match type is looked at, so presence rules work
    // alike under strict and regexp.
    if (a.value.IsNull()) {
      out.push_back(std::move(m));
      continue;
    }
    tdata::Owned<tcommon::Value> v = tcommon::NewValueEmpty();
    if (Error err = v->FromRaw(a.value)) return err;
    if (config.match_type == filterset::kRegexp) {
      if (v->Type() != tcommon::ValueType::Str) {
        return Errorf("{}={} for {:?} only supports Str, but found {}", "match_type", filterset::kRegexp, a.key,
                      tcommon::String(v->Type()));
      }
      Result<std::shared_ptr<const filterset::FilterSet>> fs = OnePattern(std::string(v->Str()), config);
      if (!fs.ok()) return fs.error();
      m.string_filter = std::move(fs).value();
    } else if (config.match_type == filterset::kStrict) {
      // The hash must be taken before the next line moves the value away.
      std::array<uint8_t, 16> hash = xtdata::xhash::ValueHash(*v);
      m.attribute_value.emplace(AttributeMatcher::ValueID{std::move(v), hash});
    } else {
      return filterset::NewUnrecognizedMatchTypeError(config.match_type);
    }
    out.push_back(std::move(m));
  }
  return AttributesMatcher(std::move(out));
}

bool AttributesMatcher::Match(const tcommon::Map& attrs) const {
  // Has to come before the length test: an empty list accepts even an empty map, while a list with
  // rules needs at least one key.
  if (matchers_.empty()) return true;
  if (attrs.Len() == 0) return false;
  for (const AttributeMatcher& m : matchers_) {
    auto [v, found] = attrs.Get(m.key);
    if (!found) return false;
    // At most one of the two parts is set; with neither, finding the key was enough.
    if (m.string_filter) {
      std::optional<std::string> text = MatchText(v);
      if (!text || !m.string_filter->Matches(*text)) return false;
    } else if (m.attribute_value) {
      if (!SameValue(v, *m.attribute_value)) return false;
    }
  }
  return true;
}

// Libraries are built first, then attributes, then resources, and the first failure is returned,
// so this order decides which error a configuration with several mistakes shows.
Result<PropertiesMatcher> NewMatcher(const filterconfig::MatchProperties& props) {
  PropertiesMatcher pm;
  for (const filterconfig::InstrumentationLibrary& lib : props.libraries) {
    PropertiesMatcher::Library l;
    Result<std::shared_ptr<const filterset::FilterSet>> name = OnePattern(lib.name, props.config);
    if (!name.ok()) return Errorf("error creating library name filters: {}", name.error());
    l.name = std::move(name).value();
    // Unset and empty differ: an unset version leaves the filter null, while "" is built into a
    // filter like any other text.
    if (lib.version) {
      Result<std::shared_ptr<const filterset::FilterSet>> version = OnePattern(*lib.version, props.config);
      if (!version.ok()) return Errorf("error creating library version filters: {}", version.error());
      l.version = std::move(version).value();
    }
    pm.libraries_.push_back(std::move(l));
  }
  if (!props.attributes.empty()) {
    Result<AttributesMatcher> am = NewAttributesMatcher(props.config, props.attributes);
    if (!am.ok()) return Errorf("error creating attribute filters: {}", am.error());
    pm.attributes_ = std::move(am).value();
  }
  if (!props.resources.empty()) {
    Result<AttributesMatcher> rm = NewAttributesMatcher(props.config, props.resources);
    if (!rm.ok()) return Errorf("error creating resource filters: {}", rm.error());
    pm.resources_ = std::move(rm).value();
  }
  return pm;
}

bool PropertiesMatcher::Match(const tcommon::Map& attrs, const tcommon::Resource& resource,
                              const tcommon::InstrumentationScope& scope) const {
  // One scope has to satisfy every entry, so two different strict names can never match together.
  for (const Library& l : libraries_) {
    if (!l.name->Matches(scope.Name())) return false;
    if (l.version && !l.version->Matches(scope.Version())) return false;
  }
  if (!resources_.Empty() && !resources_.Match(resource.Attributes())) return false;
  // Needs no Empty test, since a matcher without rules returns true.
  return attributes_.Match(attrs);
}

}  // namespace quarnel::filtermatcher
