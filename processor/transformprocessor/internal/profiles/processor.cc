/*
 * Builds a profile processor from configured statements and runs its groups over a batch.
 * NewProcessor makes the parser collection, parses the groups with it and keeps them with the
 * logger. ProcessProfiles passes a batch to the kept groups through common::RunGroups and returns
 * either that batch or the error.
 */
#include "processor/transformprocessor/internal/profiles/processor.h"

#include "component/component.h"

namespace quarnel::transformprocessor::profiles {

Result<tprofile::Profiles> Processor::ProcessProfiles(const quarnel::Context& ctx, tprofile::Profiles pd) const {
  // pd is captured by reference: the object handed to the groups is the one returned below.
  Error err = common::RunGroups(
      groups_, logger_, "failed processing profiles",
      [&](const common::ProfilesConsumer& c, tcommon::Map* cache) { return c.ConsumeProfiles(ctx, pd, cache); });
  if (err) return err;
  return pd;
}

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<ProfileK> functions,
                                                      const component::TelemetrySettings& settings) {
  auto pc = common::NewProfileParserCollection(settings,
                                               {.profile_functions = std::move(functions), .error_mode = error_mode});
  if (!pc.ok()) return pc.error();
  auto groups = common::ParseGroups(*pc, statements);
  if (!groups.ok()) return groups.error();
  return std::make_shared<const Processor>(std::move(groups).value(), settings.logger);
}

}  // namespace quarnel::transformprocessor::profiles
