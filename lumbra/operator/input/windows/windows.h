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

// Used here only for the default `input` of Config, which passes it for both arguments.
inline constexpr std::string_view kOperatorType = "windows_eventlog_input";

// Nested under the key `remote` of Config. No field is marked Required, so each may be left out
// and then keeps its empty default.
struct RemoteConfig {
  std::string server{};
  std::string username{};
  std::string password{};
  std::string domain{};

  // Binds each key to its member. The quoted key is what a configuration contains, so a member can
  // be renamed freely, while a changed key no longer matches existing configurations.
  static cfgmap::FieldList<RemoteConfig> Fields() {
    return {
        cfgmap::Field("server", &RemoteConfig::server)
            .Doc("Host of the remote machine; accepted, no effect on this system."),
        cfgmap::Field("username", &RemoteConfig::username)
            .Doc("User to sign in as on the remote machine; accepted, no effect on this system."),
        cfgmap::Field("password", &RemoteConfig::password)
            .Doc("Password of that user; kept secret when printed; accepted, no effect on this system."),
        cfgmap::Field("domain", &RemoteConfig::domain).Doc("Domain of that user; accepted, no effect on this system.")};
  }
};

// Unlike the UDP input's Config, this record has no base class: it has no Build and is no
// operators::Builder, so operators::Config cannot hold it. The member initialisers are the
// defaults, such as 100 for `max_reads`. A new setting needs both a member and an entry in
// Fields().
struct Config {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  std::string channel{};
  bool ignore_channel_errors = false;
  int64_t max_reads = 100;
  std::string start_at{"end"};
  // The unit comes from the chrono type, so the default is one second whatever Duration counts in.
  cfgmap::Duration poll_interval = std::chrono::seconds(1);
  int64_t max_events_per_poll = 0;
  cfgmap::Duration wait_timeout = std::chrono::seconds(5);
  // By the field descriptions, false means polling, which `poll_interval` paces and
  // `max_events_per_poll` limits.
  bool event_driven_scraping = false;
  bool raw = false;
  std::string event_data_format{"map"};
  bool include_log_record_original = false;
  bool suppress_rendering_info = false;
  std::vector<std::string> exclude_providers{};
  // Not optional, unlike `query` and `path`: a block left out looks the same as one holding only
  // empty strings.
  RemoteConfig remote{};
  // Optional, so that a key left out can be told from one set to an empty text; a plain string
  // such as `channel` is empty in both cases.
  std::optional<std::string> query{};
  std::optional<std::string> path{};

  static cfgmap::FieldList<Config> Fields() {
    using C = Config;
    // `,squash` has no name before the comma: the keys of InputConfig stand beside `channel` at
    // the same level, not under a key `input`. A key added below must therefore not reuse one of
    // their names.
    return {
        cfgmap::Field(",squash", &C::input, "InputConfig"),
        cfgmap::Field("channel", &C::channel)
            .Doc("Event log channel to read (Application, System, Security ...); accepted, no effect on this system."),
        cfgmap::Field("ignore_channel_errors", &C::ignore_channel_errors)
            .Doc("Start even when the channel cannot be opened; accepted, no effect on this system."),
        cfgmap::Field("max_reads", &C::max_reads)
            .Doc("Most events read in one call; accepted, no effect on this system."),
        cfgmap::Field("start_at", &C::start_at)
            .Doc("Where to start without a saved position: end or beginning; accepted, no effect on this system."),
        cfgmap::Field("poll_interval", &C::poll_interval)
            .Doc("Time between two reads when no event is waiting; accepted, no effect on this system."),
        cfgmap::Field("max_events_per_poll", &C::max_events_per_poll)
            .Doc("Most events read in one poll; 0 is no limit; accepted, no effect on this system."),
        cfgmap::Field("wait_timeout", &C::wait_timeout)
            .Doc("Time one wait for events may take; accepted, no effect on this system."),
        cfgmap::Field("event_driven_scraping", &C::event_driven_scraping)
            .Doc("Wait for the system to signal new events instead of polling; accepted, no effect on this system."),
        cfgmap::Field("raw", &C::raw)
            .Doc("Send each event as its XML text instead of a map of fields; accepted, no effect on this system."),
        cfgmap::Field("event_data_format", &C::event_data_format)
            .Doc("Shape of the event data in the body: map or array; accepted, no effect on this system."),
        cfgmap::Field("include_log_record_original", &C::include_log_record_original)
            .Doc("Keep the event's XML in the attribute log.record.original; accepted, no effect on this system."),
        cfgmap::Field("suppress_rendering_info", &C::suppress_rendering_info)
            .Doc("Leave out the rendered message and its texts (faster); accepted, no effect on this system."),
        cfgmap::Field("exclude_providers", &C::exclude_providers)
            .Doc("Event providers whose events are left out; accepted, no effect on this system."),
        cfgmap::Field("remote", &C::remote)
            .Doc("Read the channel of a remote machine; accepted, no effect on this system."),
        cfgmap::Field("query", &C::query)
            .Doc("XML query that selects the events (instead of channel); accepted, no effect on this system."),
        cfgmap::Field("path", &C::path)
            .Doc("Path of an event log file to read (instead of channel); accepted, no effect on this system.")};
  }
};

}  // namespace quarnel::input::windows
