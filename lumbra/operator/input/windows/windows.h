// The keys of the Windows event log input. On this platform they are only
// decoded: no operator type is registered for them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/duration.h"
#include "lumbra/operator/helper/operator.h"

namespace quarnel::input::windows {

inline constexpr std::string_view kOperatorType = "windows_eventlog_input";

struct RemoteConfig {
  std::string server{};
  std::string username{};
  std::string password{};
  std::string domain{};

  static cfgmap::FieldList<RemoteConfig> Fields() {
    return {cfgmap::Field("server", &RemoteConfig::server), cfgmap::Field("username", &RemoteConfig::username),
            cfgmap::Field("password", &RemoteConfig::password), cfgmap::Field("domain", &RemoteConfig::domain)};
  }
};

struct Config {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  std::string channel{};
  bool ignore_channel_errors = false;
  int64_t max_reads = 100;
  std::string start_at{"end"};
  cfgmap::Duration poll_interval = std::chrono::seconds(1);
  int64_t max_events_per_poll = 0;
  cfgmap::Duration wait_timeout = std::chrono::seconds(5);
  bool event_driven_scraping = false;
  bool raw = false;
  std::string event_data_format{"map"};
  bool include_log_record_original = false;
  bool suppress_rendering_info = false;
  std::vector<std::string> exclude_providers{};
  RemoteConfig remote{};
  std::optional<std::string> query{};
  std::optional<std::string> path{};

  static cfgmap::FieldList<Config> Fields() {
    using C = Config;
    return {cfgmap::Field(",squash", &C::input, "InputConfig"),
            cfgmap::Field("channel", &C::channel),
            cfgmap::Field("ignore_channel_errors", &C::ignore_channel_errors),
            cfgmap::Field("max_reads", &C::max_reads),
            cfgmap::Field("start_at", &C::start_at),
            cfgmap::Field("poll_interval", &C::poll_interval),
            cfgmap::Field("max_events_per_poll", &C::max_events_per_poll),
            cfgmap::Field("wait_timeout", &C::wait_timeout),
            cfgmap::Field("event_driven_scraping", &C::event_driven_scraping),
            cfgmap::Field("raw", &C::raw),
            cfgmap::Field("event_data_format", &C::event_data_format),
            cfgmap::Field("include_log_record_original", &C::include_log_record_original),
            cfgmap::Field("suppress_rendering_info", &C::suppress_rendering_info),
            cfgmap::Field("exclude_providers", &C::exclude_providers),
            cfgmap::Field("remote", &C::remote),
            cfgmap::Field("query", &C::query),
            cfgmap::Field("path", &C::path)};
  }
};

}  // namespace quarnel::input::windows
