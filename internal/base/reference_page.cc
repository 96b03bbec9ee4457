#include "internal/base/reference_page.h"

#include <system_error>

namespace quarnel {

std::string ReferencePageFor(const std::filesystem::path& program, std::string_view page) {
  const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "doc" / "quarnel-agent" /
                                          "components";
  std::error_code ec;
  if (!program.empty() && std::filesystem::is_directory(installed, ec)) {
    return (installed / "").string() + std::string(page);
  }
  return "docs/components/" + std::string(page);
}

std::string ReferencePage(std::string_view page) {
  static const std::filesystem::path program = [] {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return ReferencePageFor(program, page);
}

}  // namespace quarnel
