// Percent-encoding of URL query components: keys and values of
// "k=v&k2=v2", where a space is written "+".
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// Letters, digits and "-_.~" stay; a space becomes "+"; any other byte "%XX"
// (upper-case digits).
std::string QueryEscape(std::string_view s);

// The reverse: "+" is a space, "%XX" the byte; false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);

}  // namespace quarnel
