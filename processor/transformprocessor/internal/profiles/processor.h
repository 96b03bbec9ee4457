// The profile processor: the groups of profile_statements, applied in order
// to every batch; a failing group is logged ("failed processing profiles",
// field "error") and ends the batch with its error, what was changed before
// it kept.
#pragma once

#include <memory>
#include <vector>

#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::profiles {

class Processor {
 public:
  Processor(common::ParsedGroups<common::ProfilesConsumerPtr> groups, Logger logger)
      : groups_(std::move(groups)), logger_(std::move(logger)) {}
  Result<tprofile::Profiles> ProcessProfiles(const quarnel::Context& ctx, tprofile::Profiles pd) const;

 private:
  common::ParsedGroups<common::ProfilesConsumerPtr> groups_;
  Logger logger_;
};

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<ProfileK> functions,
                                                      const component::TelemetrySettings& settings);

}  // namespace quarnel::transformprocessor::profiles
