// Attribute actions: a list of changes configured by the user and applied
// in order to one attribute map at a time (insert, update, upsert, delete,
// hash, extract, convert). The attributes and resource processors share the
// configuration record, its validation texts and the behaviour.
//
//   Result<AttrProc> ap = NewAttrProc(&settings);   // validates, lower-cases each action
//   ap->Process(ctx, logger, resource.Attributes());
//
// Patterns are RE2, unanchored. Hashing replaces a value by the lower-case
// hex SHA-256 of its bytes: a string's UTF-8 bytes, an integer's or a
// double's 8 bytes least significant first, a boolean's one byte; maps,
// lists, bytes and empty values become "".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/plain.h"
#include "tdata/tcommon/value.h"

namespace re2 {
class RE2;
}

namespace quarnel::attraction {

// The configuration of one action. A null value or default_value is not
// set.
struct ActionKeyValue {
  std::string key{};
  Plain value{};
  Plain default_value{};
  std::string pattern{};
  std::string from_attribute{};
  std::string from_context{};
  std::string converted_type{};
  std::string action{};

  static cfgmap::FieldList<ActionKeyValue> Fields() {
    return {cfgmap::Field("key", &ActionKeyValue::key)
                .Doc("Attribute the action works on; required, or pattern for the actions that take one."),
            cfgmap::Field("value", &ActionKeyValue::value)
                .Doc("Value to insert, update or upsert; required for those actions unless from_attribute, "
                     "from_context or default_value is set."),
            cfgmap::Field("default_value", &ActionKeyValue::default_value)
                .Doc("Value used when from_attribute or from_context gives none."),
            cfgmap::Field("pattern", &ActionKeyValue::pattern)
                .Doc("Regular expression with named groups whose matches become attributes (extract action)."),
            cfgmap::Field("from_attribute", &ActionKeyValue::from_attribute)
                .Doc("Attribute whose value is taken instead of value."),
            cfgmap::Field("from_context", &ActionKeyValue::from_context)
                .Doc("Client metadata key or auth attribute whose value is taken instead of value."),
            cfgmap::Field("converted_type", &ActionKeyValue::converted_type)
                .Doc("Type to convert to (convert action): int, double or string.")
                .OneOf({"int", "double", "string"}),
            cfgmap::Field("action", &ActionKeyValue::action)
                .Doc("What to do: insert, update, upsert, delete, hash, extract or convert.")
                .OneOf({"insert", "update", "upsert", "delete", "hash", "extract", "convert"})
                .Required()};
  }
  // Value sources set: value, from_attribute, from_context.
  int ValueSourceCount() const;
};

struct Settings {
  std::vector<ActionKeyValue> actions{};
  static cfgmap::FieldList<Settings> Fields() {
    return {cfgmap::Field("actions", &Settings::actions).Doc("The actions, applied in the order listed.").Required()};
  }
};

// One validated action.
struct AttributeAction {
  std::string key;
  std::string from_attribute;
  std::string from_context;
  std::string converted_type;
  std::optional<Plain> default_value;
  std::shared_ptr<const re2::RE2> regex;
  std::vector<std::string> attr_names;  // extract: group names, [0] the whole match ("")
  std::string action;
  std::optional<Plain> attribute_value;
};

// The validated list, read-only once built; safe for concurrent use.
class AttrProc {
 public:
  // Applies every action in order to attrs (mutable); never fails, logs
  // conversion problems at debug level.
  void Process(const Context& ctx, const Logger& logger, const tcommon::Map& attrs) const;

  const std::vector<AttributeAction>& Actions() const { return actions_; }

 private:
  friend Result<AttrProc> NewAttrProc(Settings* settings);
  std::vector<AttributeAction> actions_;
};

// Validates settings->actions in order (the first fault is returned) and
// lower-cases each validated action text in place.
Result<AttrProc> NewAttrProc(Settings* settings);

// What NewAttrProc would refuse of actions, for a configuration's own
// check: the first fault, named by its action's key path (key, then the
// action's index: "actions::0"), so that the validation walk prints it as
// "processors::attributes::actions::0: error with key ...".
Error CheckActions(const std::vector<ActionKeyValue>& actions, const std::string& key);

}  // namespace quarnel::attraction
