/*
 * Splits container image references into name, tag and digest, and builds their fully qualified
 * form. ParseStrict cuts the text from the right, digest first and then tag, and checks what is
 * left as a name with the small character predicates. ParseImageName takes that result as written,
 * fills in a default tag and leaves out a digest that fails ValidateDigest. CanonicalImageRef goes
 * through ParseNormalized instead, which fails on such a digest and completes short names with a
 * registry.
 */
#include "internal/common/docker/docker.h"

#include <optional>
#include <vector>

#include "internal/base/ascii.h"

namespace quarnel::docker {

namespace {

constexpr size_t kNameMaxLength = 255;
constexpr std::string_view kDefaultDomain = "docker.io";
constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
constexpr std::string_view kOfficialRepoPrefix = "library/";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters and digits joined by ".", "_", "__" or runs of "-".
bool IsPathComponent(std::string_view s) {
  size_t i = 0;
  auto run = [&] {
    size_t start = i;
    while (i < s.size() && IsLowerAlnum(s[i])) ++i;
    return i > start;
  };
  if (!run()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // At most two underscores form one separator: "a__b" passes, but in "a___b" the third one is
      // where a letter or digit must stand, so the run after it is empty and the component fails.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    // Requiring a run after each separator also rejects a component that ends in one, such as
    // "app-".
    if (!run()) return false;
  }
  return true;
}

bool IsDomainComponent(std::string_view s) {
  // Hyphens may stand only inside a component. The empty check comes first because front() and
  // back() need a character; it also rejects "a..b" and a trailing dot.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

// A host name, IPv4 address or bracketed IPv6 address, with an optional
// ":port".
bool IsDomain(std::string_view s) {
  std::string_view host = s;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    // An end of 1 means "[]", brackets with no address.
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : s.substr(1, end - 1)) {
      if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    }
    host = {};
    // Both branches leave in s only what follows the host, either nothing or text that must be a
    // port, so the check below serves both.
    s = s.substr(end + 1);
  } else {
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    size_t start = 0;
    for (;;) {
      size_t dot = host.find('.', start);
      if (!IsDomainComponent(
              host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
        return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() == 1) return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsTag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !IsWord(s[0])) return false;
  for (char c : s) {
    if (!IsWord(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// algorithm ":" hex, the algorithm letters-first components joined by
// "+", ".", "_" or "-", the hex part at least 32 digits.
bool IsDigestSyntax(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon);
  std::string_view hex = s.substr(colon + 1);
  if (hex.size() < 32) return false;
  for (char c : hex) {
    if (!IsHexDigit(c)) return false;
  }
  // True while the next character must be a letter: at the beginning and after each separator.
  // Still true at the end means the algorithm was empty or stopped on a separator, as in
  // "sha256+:...", and the digest is refused.
  bool start = true;
  for (char c : alg) {
    if (start) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      start = false;
    } else if (c == '+' || c == '.' || c == '_' || c == '-') {
      start = true;
    } else if (!IsAlnum(c)) {
      return false;
    }
  }
  return !start;
}

// Checks a digest's algorithm and its hexadecimal part.
Error ValidateDigest(std::string_view algorithm, std::string_view hex) {
  size_t want;
  if (algorithm == "sha256") want = 64;
  else if (algorithm == "sha384") want = 96;
  else if (algorithm == "sha512") want = 128;
  else return Error::New("unsupported digest algorithm");
  if (hex.size() != want) return Error::New("invalid checksum digest length");
  for (char c : hex) {
    // Stricter than IsDigestSyntax, which also takes upper-case digits, so a digest can pass the
    // grammar and still fail here.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Error::New("invalid checksum digest format");
  }
  return {};
}

// Splits at each "/" and checks the parts. Only the first of several may be a domain instead of a
// path component, so "Registry.Example:443/app" passes while "App" alone does not. Empty parts, as
// in "a//b", match neither form.
bool ValidName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (IsPathComponent(parts[i])) continue;
    if (i == 0 && parts.size() > 1 && IsDomain(parts[i])) continue;
    return false;
  }
  return true;
}

struct Reference {
  std::string name;  // empty: a digest alone
  std::string tag;
  std::string digest;  // "algorithm:hex"
};

// Reads a reference by the grammar alone: nothing is completed, and the digest's algorithm and
// exact length are left to the callers.
Result<Reference> ParseStrict(std::string_view text) {
  Reference ref;
  std::string_view rest = text;
  // The digest must go before the tag is looked for, since its own ":" would otherwise be the last
  // one in the text.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    if (!IsDigestSyntax(digest)) return Error::New("invalid reference format");
    ref.digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    size_t slash = rest.rfind('/');
    // A colon before the last slash belongs to the registry's port: in "localhost:5000/app" the
    // colon is at 9 and the slash at 14, so there is no tag.
    if (slash == std::string_view::npos || colon > slash) {
      std::string_view tag = rest.substr(colon + 1);
      if (!IsTag(tag)) return Error::New("invalid reference format");
      ref.tag = std::string(tag);
      rest = rest.substr(0, colon);
    }
  }
  if (rest.empty()) {
    // With no name left, only a lone digest such as "@sha256:..." is a reference; ":1.2" or an
    // empty text is an error.
    if (!ref.digest.empty() && ref.tag.empty() && text.starts_with('@')) return ref;
    return Error::New("invalid reference format");
  }
  if (!ValidName(rest)) {
    // Trying again in lower case tells whether upper-case letters are all that is wrong, which
    // earns the more helpful message.
    if (ValidName(AsciiLower(rest))) return Error::New("invalid reference format: repository name must be lowercase");
    return Error::New("invalid reference format");
  }
  if (rest.size() > kNameMaxLength) {
    return Error::New("repository name must not be more than 255 characters");
  }
  ref.name = std::string(rest);
  return ref;
}

bool IsImageID(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The lenient parse: bare image identifiers, short names completed.
Result<Reference> ParseNormalized(std::string_view text) {
  // Must come before the strict parse, which would accept 64 lower-case hexadecimal digits as an
  // ordinary one-component name.
  if (IsImageID(text)) return Reference{"", "", "sha256:" + std::string(text)};
  Result<Reference> ref = ParseStrict(text);
  if (!ref.ok()) return ref;
  if (!ref->digest.empty()) {
    std::string_view d = ref->digest;
    size_t colon = d.find(':');
    if (Error err = ValidateDigest(d.substr(0, colon), d.substr(colon + 1))) return err;
  }
  if (ref->name.empty()) return ref;
  std::string_view name = ref->name;
  std::string domain;
  std::string remainder;
  size_t slash = name.find('/');
  std::string_view first = name.substr(0, slash);
  // The first part counts as a registry only if it has a "." or ":", is "localhost" or holds an
  // upper-case letter, which no path component may. So "team/app" goes to the default registry,
  // while "registry:5000/app" keeps its own.
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && AsciiLower(first) == first)) {
    domain = kDefaultDomain;
    remainder = std::string(name);
  } else {
    domain = std::string(first);
    remainder = std::string(name.substr(slash + 1));
  }
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  // Runs after the legacy host has been replaced, so "index.docker.io/app" also becomes
  // "docker.io/library/app". Names on other registries never get the prefix.
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = std::string(kOfficialRepoPrefix) + remainder;
  }
  ref->name = domain + "/" + remainder;
  // The limit is checked again because completion lengthens the name: "docker.io/library/" adds 18
  // characters, so a 250-character name passes ParseStrict and fails here.
  if (ref->name.size() > kNameMaxLength) return Error::New("repository name must not be more than 255 characters");
  return ref;
}

}  // namespace

Result<ImageRef> ParseImageName(std::string_view image) {
  Result<Reference> ref = ParseStrict(image);
  if (!ref.ok()) return ref.error();
  if (ref->name.empty()) return Error::New("cannot retrieve image name");
  ImageRef out;
  out.repository = ref->name;
  out.tag = ref->tag.empty() ? "latest" : ref->tag;
  if (!ref->digest.empty()) {
    std::string_view d = ref->digest;
    size_t colon = d.find(':');
    // An Error tests true when it holds a failure, so the two digest fields are filled together on
    // success and otherwise both stay empty.
    if (!ValidateDigest(d.substr(0, colon), d.substr(colon + 1))) {
      out.digest_algorithm = std::string(d.substr(0, colon));
      out.digest = std::string(d.substr(colon + 1));
    }
  }
  return out;
}

Result<std::string> CanonicalImageRef(std::string_view image) {
  Result<Reference> ref = ParseNormalized(image);
  if (!ref.ok()) return ref.error();
  // A bare image identifier stops here for want of a name, and "nginx:1.2" for want of a digest.
  // The tag is optional.
  if (ref->name.empty() || ref->digest.empty()) return Error::New("not canonical image reference");
  std::string out = ref->name;
  if (!ref->tag.empty()) out += ":" + ref->tag;
  out += "@" + ref->digest;
  return out;
}

void LogParseError(const Error& err, std::string_view image, const Logger& logger) {
  logger.Debug(err.Message(), {{"image", std::string(image)}});
}

}  // namespace quarnel::docker
