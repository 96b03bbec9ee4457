// Host root paths: the receiver's `root_path` turned into host path
// variables (HOST_PROC, HOST_SYS, HOST_ETC, HOST_VAR, HOST_RUN, HOST_DEV)
// that travel in the context of every scraper call, and the lookup that
// resolves a host directory from them.
//
// Lookup order of a variable: the context's environment, then the agent's
// own environment variable, then the default directory; an empty value
// counts as absent at each step.
//
// Texts: "inconsistent root_path configuration detected among components:
// `<first>` != `<given>`", "invalid root_path: <cause>".
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::hostrootenv {

// The host-root environment of one receiver: variable name to directory.
struct EnvMap {
  std::map<std::string, std::string, std::less<>> vars;
};

// The variables and their defaults, in table order.
struct HostVariable {
  std::string_view name;
  std::string_view default_dir;
};
inline constexpr HostVariable kHostVariables[] = {{"HOST_PROC", "/proc"}, {"HOST_SYS", "/sys"}, {"HOST_ETC", "/etc"},
                                                  {"HOST_VAR", "/var"},   {"HOST_RUN", "/run"}, {"HOST_DEV", "/dev"}};

// "" and "/" are accepted at once. Otherwise the first accepted root path
// of the process must equal it; the path must exist. The first root path
// is kept for the life of the process (reloads included).
Error ValidateRootPath(std::string_view root_path);
// Forgets the first root path (tests only).
void ResetRootPathForTesting();

// The environment for root_path: empty for "" and "/"; otherwise every
// variable the agent's environment does not define, under root_path.
EnvMap SetHostRootEnvVars(std::string_view root_path);

Context WithEnv(const Context& ctx, const EnvMap& env);

// The directory of var (see the lookup order above) joined with parts.
std::string GetEnvWithContext(const Context& ctx, std::string_view var, std::string_view default_dir,
                              std::initializer_list<std::string_view> parts = {});

// A cleaned path join ("/hostfs" and "/proc" give "/hostfs/proc").
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace quarnel::hostrootenv
