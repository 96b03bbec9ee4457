#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "cfgmap/conf.h"

namespace quarnel::cfgmap {

const Error& ErrNotApplicable() {
  static const Error err = Error::Sentinel("the provided value is not applicable for handling by this type");
  return err;
}

namespace detail {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  // The short name: the last component outside template arguments.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (depth == 0 && s[i] == ':' && s[i + 1] == ':') start = i + 2;
  }
  return s.substr(start);
}

Error JoinDecodeErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors[0];
  std::string text = "decoding failed due to the following error(s):\n\n";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

std::string JoinSourceNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(',', start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ToldByEnclosing(const std::vector<PathErr>& found, const std::vector<std::string>& path, const Error& err) {
  const std::string text = err.Message();
  for (const PathErr& pe : found) {
    if (pe.path.size() >= path.size() || !std::equal(pe.path.begin(), pe.path.end(), path.begin())) continue;
    if (pe.err.Message().find(text) != std::string::npos) return true;
  }
  return false;
}

std::string PathError::KeyPrefix() const {
  std::string p;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) p += "::";
    p += path_[i];
  }
  return p;
}

std::string PathError::Message() const {
  if (path_.empty()) return err_.Message();
  return fmt::format("{}: {}", KeyPrefix(), err_.Message());
}

}  // namespace detail
}  // namespace quarnel::cfgmap
