// Container image references ("registry:5000/team/app:1.2@sha256:<hex>").
//
//   Result<ImageRef> r = ParseImageName("localhost:5000/team/app:1.2");
//   r->repository  // "localhost:5000/team/app"; r->tag "1.2"
//   CanonicalImageRef("nginx@sha256:<64 hex>")  // "docker.io/library/nginx@sha256:<64 hex>"
//
// The grammar: an optional registry host (with an optional port) and "/",
// slash-separated lower-case path components (letters and digits joined by
// ".", "_", "__" or runs of "-"), an optional ":" tag (a word character
// then up to 127 of word characters, "." and "-"), an optional "@", digest
// algorithm, ":" and at least 32 hexadecimal digits. Names are at most 255
// characters.
//
// Errors: "invalid reference format", "invalid reference format: repository
// name must be lowercase", "repository name must not be more than 255
// characters", "cannot retrieve image name", "not canonical image
// reference"; and for digests of the normalising parse "unsupported digest
// algorithm", "invalid checksum digest length", "invalid checksum digest
// format".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::docker {

struct ImageRef {
  std::string repository{};        // the name as written, without tag or digest
  std::string tag{};               // "latest" when the reference has none
  std::string digest{};            // the hexadecimal part of a valid digest
  std::string digest_algorithm{};  // "sha256", ...; empty without a digest
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// Parses strictly, without normalising the name. A digest that does not
// validate is dropped.
Result<ImageRef> ParseImageName(std::string_view image);

// The fully qualified form ("docker.io/library/nginx:1.2@sha256:...") of a
// reference that has a name and a digest. Short names are completed with
// the default registry (and "library/" for one-component names); a bare
// 64-digit image identifier has no name.
Result<std::string> CanonicalImageRef(std::string_view image);

// Logs the error's text at debug level with the field "image".
void LogParseError(const Error& err, std::string_view image, const Logger& logger);

}  // namespace quarnel::docker
