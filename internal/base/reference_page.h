// The page of the configuration reference a message points a user at:
//
//   logger.Warn("... see " + ReferencePage("postgresql.md"));
//
// The installed tree keeps the pages in share/doc/quarnel-agent/components/
// beside the program's bin/ (`cmake --install`); a program run from a build
// tree names the page of the source tree, docs/components/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel {

// The path of the page (a file name such as "host_metrics.md", with an
// optional "#anchor") for a program at `program` (a path to its binary).
std::string ReferencePageFor(const std::filesystem::path& program, std::string_view page);

// The same for the running program (/proc/self/exe).
std::string ReferencePage(std::string_view page);

}  // namespace quarnel
