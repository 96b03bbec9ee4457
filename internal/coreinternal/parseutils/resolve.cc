/*
 * Computes the target of a URL reference read against a base. ResolveReference starts from a copy
 * of the reference and takes from the base what the reference lacks: scheme, then host and user,
 * then path, then query, returning early once a part needs nothing more. A path from the
 * reference, alone or merged with the base's, goes through RemoveDotSegments in decoded form, and
 * raw_path is then cleared so that it can't describe the earlier path.
 */
#include "internal/coreinternal/parseutils/resolve.h"

namespace quarnel::parseutils {

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // "/a/b" shrinks to "/a"; an empty output stays empty, so surplus ".." segments stop at the
      // root.
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Starting at 1 keeps a leading "/" with its segment and consumes at least one byte, so the
      // loop ends.
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    u.path = RemoveDotSegments(ref.path);
    u.raw_path.clear();
    return u;
  }
  if (!ref.opaque.empty()) return u;
  u.host = base.host;
  u.user = base.user;
  if (ref.path.empty()) {
    u.path = base.path;
    u.raw_path = base.raw_path;
    if (ref.raw_query.empty() && !ref.force_query) {
      u.raw_query = base.raw_query;
      u.force_query = base.force_query;
    }
    return u;
  }
  std::string merged;
  if (ref.path.front() == '/') {
    merged = ref.path;
  } else if (!base.host.empty() && base.path.empty()) {
    merged = "/" + ref.path;
  } else {
    const size_t slash = base.path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
  }
  u.path = RemoveDotSegments(merged);
  u.raw_path.clear();
  return u;
}

}  // namespace quarnel::parseutils
