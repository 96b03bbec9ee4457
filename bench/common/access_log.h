// The generated Apache access-log lines (combined format) of the log
// parsing benchmarks: the values their fields are drawn from, and the
// expression that parses them (11 named groups, a lazy `*?`).
#pragma once

namespace quarnel::benchutil {

inline constexpr const char* kAccessLogMethods[] = {"GET", "POST", "PUT", "DELETE"};
inline constexpr const char* kAccessLogPaths[] = {"/index.html", "/api/v1/users/12345/orders?page=2&sort=desc",
                                                  "/static/css/site.min.css", "/images/logo-large.png",
                                                  "/search?q=telemetry+agent&lang=en"};
inline constexpr const char* kAccessLogAgents[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/7.88.1",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15"};

inline constexpr const char* kCombinedRegex =
    R"re(^(?P<remote_addr>[^ ]*) (?P<ident>[^ ]*) (?P<remote_user>[^ ]*) \[(?P<time>[^\]]*)\] )re"
    R"re("(?P<method>\S+)(?: +(?P<path>[^\"]*?)(?: +(?P<protocol>\S+))?)?" (?P<status>[^ ]*) (?P<size>[^ ]*))re"
    R"re((?: "(?P<referer>[^\"]*)" "(?P<user_agent>[^\"]*)")?$)re";

}  // namespace quarnel::benchutil
