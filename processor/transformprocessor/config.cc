/*
 * Turns both ways of writing statement lists into one form before the fields are decoded, and
 * supplies the default function maps. Config::Unmarshal passes each statements key that is set to
 * RebuildGroups, collects the rewritten lists in a patch, merges that into conf and only then
 * decodes the record from it.
 */
#include "processor/transformprocessor/config.h"

#include <optional>
#include <string_view>

#include "cfgmap/conf.h"

namespace quarnel::transformprocessor {

namespace {

const char kMixedStyles[] =
    "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
    "Advanced configuration";

// The rebuilt list of one statements key: its groups, then one group of its
// plain texts; none when the list stays as it is.
Result<std::optional<cfgmap::Value>> RebuildGroups(std::string_view key, const cfgmap::Value& raw) {
  if (!raw.IsList()) return Errorf("invalid {} type, expected: array, got: {}", key, raw.TypeName());
  const cfgmap::Value::List& list = raw.list();
  cfgmap::Value::List groups;
  cfgmap::Value::List texts;
  for (const cfgmap::Value& item : list) {
    if (item.IsNull()) return Errorf("invalid {} item: empty statement list items are not supported", key);
    if (item.IsString()) {
      texts.push_back(item);
      continue;
    }
    // texts is non-empty only once a plain text has come, so a group after it is refused, while
    // [group, text, text] passes and gives two groups.
    if (!texts.empty()) return Error::New(kMixedStyles);
    groups.push_back(item);
  }
  // A list of groups, or an empty one, needs no rewrite; without this an empty list would gain a
  // group with no statements.
  if (texts.empty()) return std::optional<cfgmap::Value>();
  cfgmap::Value::Map group;
  group.emplace("statements", cfgmap::Value(std::move(texts)));
  groups.push_back(cfgmap::Value(std::move(group)));
  return std::optional<cfgmap::Value>(cfgmap::Value(std::move(groups)));
}

}  // namespace

FunctionMaps DefaultFunctionMaps() {
  // The values fill FunctionMaps by position, so their order must follow its fields.
  return {std::make_shared<const tsl::FactoryMap<DataPointK>>(DataPointFunctions()),
          std::make_shared<const tsl::FactoryMap<ExemplarK>>(ExemplarFunctions()),
          std::make_shared<const tsl::FactoryMap<LogK>>(LogFunctions()),
          std::make_shared<const tsl::FactoryMap<MetricK>>(MetricFunctions()),
          std::make_shared<const tsl::FactoryMap<SpanEventK>>(SpanEventFunctions()),
          std::make_shared<const tsl::FactoryMap<SpanK>>(SpanFunctions()),
          std::make_shared<const tsl::FactoryMap<ProfileK>>(ProfileFunctions())};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  cfgmap::Value::Map patch;
  for (const char* key : {"trace_statements", "metric_statements", "log_statements", "profile_statements"}) {
    // An unset key is skipped, so it is not mistaken for a value of the wrong type.
    if (!conf.IsSet(key)) continue;
    Result<std::optional<cfgmap::Value>> rebuilt = RebuildGroups(key, conf.Get(key));
    if (!rebuilt.ok()) return rebuilt.error();
    if (*rebuilt) patch.emplace(key, std::move(**rebuilt));
  }
  if (!patch.empty()) {
    if (Error err = conf.Merge(cfgmap::Conf::NewFromStringMap(patch))) return err;
  }
  return conf.Unmarshal(this);
}

}  // namespace quarnel::transformprocessor
