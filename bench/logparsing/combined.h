// The combined log format's expression used by the log parsing benchmark:
// eleven named groups and a lazy path, as a user would write it
// (`logparsing_helper regex` prints it for run.py's configuration).
#pragma once

namespace quarnel::logparsingbench {

inline constexpr const char* kCombinedRegex =
    R"re(^(?P<host>[^ ]*) (?P<ident>[^ ]*) (?P<user>[^ ]*) \[(?P<time>[^\]]*)\] "(?P<method>\S+)(?: +(?P<path>[^"]*?)(?: +(?P<protocol>\S+))?)?" (?P<code>[^ ]*) (?P<size>[^ ]*)(?: "(?P<referer>[^"]*)" "(?P<agent>[^"]*)")?$)re";
inline constexpr int kCombinedGroups = 11;
inline constexpr const char* kCombinedNames[kCombinedGroups] = {
    "host", "ident", "user", "time", "method", "path", "protocol", "code", "size", "referer", "agent"};

}  // namespace quarnel::logparsingbench
