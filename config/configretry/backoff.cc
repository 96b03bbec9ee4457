#include "config/configretry/backoff.h"

#include <random>

namespace quarnel::configretry {

cfgmap::FieldList<BackOffConfig> BackOffConfig::Fields() {
  using cfgmap::Field;
  return {Field("enabled", &BackOffConfig::enabled).Doc("Retry failed sends that may pass later."),
          Field("initial_interval", &BackOffConfig::initial_interval).Doc("Wait after the first failure."),
          Field("max_elapsed_time", &BackOffConfig::max_elapsed_time)
              .Doc("Give up on an item after retrying for this long; 0 retries forever."),
          Field("max_interval", &BackOffConfig::max_interval).Doc("Longest wait between two tries."),
          Field("multiplier", &BackOffConfig::multiplier).Doc("Factor by which the wait grows after each failure."),
          Field("randomization_factor", &BackOffConfig::randomization_factor)
              .Doc("Spread of each wait around its value (0.5: between half and one and a half times).")};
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

double ThreadRandom() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

BackOff::BackOff(const BackOffConfig& cfg, std::function<double()> random)
    : cfg_(cfg), random_(random ? std::move(random) : std::function<double()>(ThreadRandom)) {}

cfgmap::Duration BackOff::Next() {
  using cfgmap::Duration;
  if (current_ == Duration::zero()) current_ = cfg_.initial_interval;
  const double c = static_cast<double>(current_.count());
  const double r = cfg_.randomization_factor;
  Duration delay = current_;
  if (r != 0) {
    const double low = c * (1 - r);
    const double high = c * (1 + r);
    const double v = low + random_() * (high - low + 1);
    // 2^63 and above is no duration; the largest one stands in.
    delay = v >= 9223372036854775808.0 ? Duration::max() : Duration(static_cast<int64_t>(v));
  }
  if (c >= static_cast<double>(cfg_.max_interval.count()) / cfg_.multiplier) {
    current_ = cfg_.max_interval;
  } else {
    const double grown = c * cfg_.multiplier;
    current_ = grown >= 9223372036854775808.0 ? Duration::max() : Duration(static_cast<int64_t>(grown));
  }
  return delay;
}

}  // namespace quarnel::configretry
