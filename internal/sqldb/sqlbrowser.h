// The SQL Server Browser's resolution of a named instance to its TCP port:
// one datagram to the browser (UDP 1434 on the server's host) naming the
// instance, one answer listing the instance's protocols ("...;tcp;PORT;;").
// The wait is in short slices, so that the context ending (the agent
// stopping) ends it at once; the request is sent again each second until
// the timeout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::sqldb::detail {

inline constexpr int kSqlBrowserPort = 1434;

// The TCP port of `instance` on `host` as the browser at `browser_port`
// announces it. Waits at most `timeout`, and never past ctx. An answer that
// gives no port fails "SQL Browser at HOST: answer for INSTANCE has no valid
// TCP port: <what is wrong>" (wrapping NoValidPort()), also when ctx's
// deadline ends the wait; ctx cancelled ends it with ctx's error.
Result<int> LookUpInstancePort(const Context& ctx, const std::string& host, const std::string& instance,
                               std::chrono::steady_clock::duration timeout, int browser_port = kSqlBrowserPort);

// "has no valid TCP port": what a lookup's error wraps when the browser
// answered without a valid port for the instance.
const Error& NoValidPort();

// The TCP port of `instance` in a browser's answer (its bytes as received),
// or an error naming what is wrong with it.
Result<int> ParseBrowserAnswer(std::string_view answer, std::string_view instance);

}  // namespace quarnel::sqldb::detail
