// Reference resolution (RFC 3986, section 5.2): the target of a reference
// read against a base URL, as a redirect's Location is read against the
// request's URL.
//
//   ResolveReference(*ParseURL("http://h/a/b?q"), *ParseURL("../c"))  // http://h/c
//
// The result's path has its dot segments removed.
#pragma once

#include <string>
#include <string_view>

#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::parseutils {

URL ResolveReference(const URL& base, const URL& ref);

// RFC 3986 section 5.2.4: "/a/./b/../c" gives "/a/c".
std::string RemoveDotSegments(std::string_view path);

}  // namespace quarnel::parseutils
