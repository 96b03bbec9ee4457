/*
 * Maps system directories to their places under a host root, as when the host's file system is
 * mounted inside a container. Validation records one root path for the process and refuses a
 * different one; a map of variables is then built from the root, attached to a context, and
 * consulted on lookup ahead of the process environment. An empty root or "/" means no remapping.
 */
#include "internal/hostrootenv/hostrootenv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quarnel::hostrootenv {

namespace {

// Written only by configuration validation, which runs on one thread.
std::string& FirstRootPath() {
  static std::string* first = new std::string();  // never destroyed: read until the process ends
  return *first;
}

// A lexical clean: separators collapsed, "." and ".." resolved, no
// trailing separator.
std::string CleanPath(std::string_view p) {
  // Works on the text alone, without following symbolic links: "/host//proc/../sys/" becomes
  // "/host/sys".
  std::string r = std::filesystem::path(p).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r.empty() ? "." : r;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Nothing to join stays empty, where CleanPath would give ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

Error ValidateRootPath(std::string_view root_path) {
  if (root_path.empty() || root_path == "/") return {};
  std::string& first = FirstRootPath();
  // Compared as text, so "/hostfs" and "/hostfs/" count as different.
  if (!first.empty() && first != root_path) {
    return Error::New("inconsistent root_path configuration detected among components: `" + first + "` != `" +
                      std::string(root_path) + "`");
  }
  first = std::string(root_path);
  struct stat st {};
  if (::stat(first.c_str(), &st) != 0) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    return Error::New("invalid root_path: stat " + first + ": " + std::strerror(e));
  }
  return {};
}

void ResetRootPathForTesting() { FirstRootPath().clear(); }

EnvMap SetHostRootEnvVars(std::string_view root_path) {
  EnvMap env;
  if (root_path.empty() || root_path == "/") return env;
  for (const HostVariable& v : kHostVariables) {
    // A variable already set in the process, even to an empty value, gets no entry here.
    if (std::getenv(std::string(v.name).c_str()) != nullptr) continue;
    env.vars.emplace(std::string(v.name), JoinPath({root_path, v.default_dir}));
  }
  return env;
}

Context WithEnv(const Context& ctx, const EnvMap& env) { return ctx.WithValue(env); }

std::string GetEnvWithContext(const Context& ctx, std::string_view var, std::string_view default_dir,
                              std::initializer_list<std::string_view> parts) {
  // The context's map comes first, then the process environment, then default_dir; an empty value
  // counts as unset and moves on to the next.
  std::string value;
  if (const EnvMap* env = ctx.Value<EnvMap>(); env != nullptr) {
    if (auto it = env->vars.find(var); it != env->vars.end()) value = it->second;
  }
  if (value.empty()) {
    const char* own = std::getenv(std::string(var).c_str());
    if (own != nullptr) value = own;
  }
  if (value.empty()) value = std::string(default_dir);
  // Without parts the value is returned as found, not cleaned. With "/hostfs/proc" and the parts
  // "1" and "stat" the result is "/hostfs/proc/1/stat".
  if (parts.size() == 0) return value;
  std::string joined = value;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    joined += '/';
    joined += p;
  }
  return CleanPath(joined);
}

}  // namespace quarnel::hostrootenv
