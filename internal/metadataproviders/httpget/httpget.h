// One GET of a metadata source: bound to the caller's context, the answer
// read up to a size limit and closed in every case; and the short,
// sanitised excerpt of an answer that error texts may carry.
//
//   Result<Answer> a = Get(*transport, ctx, url, {{"Authorization", "Bearer " + token}});
//   if (a->status != 200) return Error::New("... returned status " + StatusLine(a->status));
//
// Secrets for headers come from ReadSecretFile, read again for every
// request (tokens rotate).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::nethttp {
class RoundTripper;
}  // namespace quarnel::nethttp

namespace quarnel::metadataproviders::httpget {

// Answers are read up to this size.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;

struct Answer {
  int status = 0;
  std::string body;
};

// Fails on a transport error, or with "answer larger than 1048576 bytes"
// past max.
Result<Answer> Get(nethttp::RoundTripper& rt, const Context& ctx, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, size_t max = kMaxAnswerBytes);

// "403 Forbidden": the code and its reason text (the code alone for codes
// without a known one).
std::string StatusLine(int code);

// At most 64 bytes of text, quoted, with control and non-ASCII bytes
// escaped, and "..." when cut.
std::string Excerpt(std::string_view body);

// A header value that holds no control character (CR and LF above all).
bool IsHeaderSafe(std::string_view value);

// The content of a file holding a secret (a token), without surrounding
// white space, up to 64 KiB; fails when it cannot be read, is larger, or
// is not a safe header value.
Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace quarnel::metadataproviders::httpget
