#include "config/configretry/backoff.h"

namespace quarnel::configretry {

cfgmap::FieldList<BackOffConfig> BackOffConfig::Fields() {
  using cfgmap::Field;
  return {Field("enabled", &BackOffConfig::enabled),
          Field("initial_interval", &BackOffConfig::initial_interval),
          Field("max_elapsed_time", &BackOffConfig::max_elapsed_time),
          Field("max_interval", &BackOffConfig::max_interval),
          Field("multiplier", &BackOffConfig::multiplier),
          Field("randomization_factor", &BackOffConfig::randomization_factor)};
}

Error BackOffConfig::Validate() const {
  std::vector<Error> errs;
  if (max_elapsed_time.count() > 0) {
    if (initial_interval > max_elapsed_time) {
      errs.push_back(Error::New("'max_elapsed_time' must not be less than 'initial_interval'"));
    } else if (max_interval > max_elapsed_time) {
      errs.push_back(Error::New("'max_elapsed_time' must not be less than 'max_interval'"));
    }
  }
  if (initial_interval.count() < 0)
    errs.push_back(Error::New("initial_interval value must be greater than or equal to 0"));
  if (max_elapsed_time.count() < 0)
    errs.push_back(Error::New("max_elapsed_time value must be greater than or equal to 0"));
  if (max_interval.count() < 0) errs.push_back(Error::New("max_interval value must be greater than or equal to 0"));
  if (multiplier < 0) errs.push_back(Error::New("multiplier value must be greater than or equal to 0"));
  if (randomization_factor < 0) {
    errs.push_back(Error::New("randomization_factor value must be greater than or equal to 0"));
  }
  if (randomization_factor > 1)
    errs.push_back(Error::New("randomization_factor value must be less than or equal to 1"));
  return Join(errs, "\n");
}

}  // namespace quarnel::configretry
