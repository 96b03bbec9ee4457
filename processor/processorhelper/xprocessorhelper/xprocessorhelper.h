// The processor helper for profiles: the same options and behaviour as
// processorhelper, without any self-telemetry. A missing function fails
// with "nil profilesFunc".
#pragma once

#include "processor/processorhelper/processorhelper.h"

namespace quarnel::xprocessorhelper {

using Options = processorhelper::Options;
using ProcessProfilesFunc = processorhelper::ProcessFunc<tprofile::Profiles>;

inline Result<std::shared_ptr<xprocessor::Profiles>> NewProfiles(const Context&, const processor::Settings& set,
                                                                 const component::ConfigPtr&,
                                                                 consumer::ConsumerPtr<tprofile::Profiles> next,
                                                                 ProcessProfilesFunc fn, const Options& opts = {}) {
  return processorhelper::NewProcessor<tprofile::Profiles>("", set, std::move(next), std::move(fn), opts);
}

}  // namespace quarnel::xprocessorhelper
