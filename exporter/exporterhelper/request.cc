/*
 * Gives the two request errors and the four per-signal reference counters one shared instance
 * each, created on first use and returned by copy for the errors, by reference for the counters.
 */
#include "exporter/exporterhelper/request.h"

#include "exporter/exporterhelper/batchrequest.h"

namespace quarnel::exporterhelper {

Error ErrUnknownSizerType() {
  // Later calls copy this sentinel, which is what callers match against with Is.
  static const Error kErr = Error::Sentinel("unknown sizer type");
  return kErr;
}

Error ErrInvalidInputType() {
  static const Error kErr = Error::Sentinel("invalid input type");
  return kErr;
}

const ReferenceCounter& LogsReferenceCounter() {
  static const BatchReferenceCounter<LogsRequest> kCounter;
  return kCounter;
}
const ReferenceCounter& MetricsReferenceCounter() {
  static const BatchReferenceCounter<MetricsRequest> kCounter;
  return kCounter;
}
const ReferenceCounter& TracesReferenceCounter() {
  static const BatchReferenceCounter<TracesRequest> kCounter;
  return kCounter;
}
const ReferenceCounter& ProfilesReferenceCounter() {
  static const BatchReferenceCounter<ProfilesRequest> kCounter;
  return kCounter;
}

}  // namespace quarnel::exporterhelper
