#include "internal/metadataproviders/httpget/httpget.h"

#include <cstdint>
#include <fstream>

#include "internal/base/io.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::metadataproviders::httpget {

Result<Answer> Get(nethttp::RoundTripper& rt, const Context& ctx, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, size_t max) {
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  Result<std::unique_ptr<nethttp::Response>> resp = rt.RoundTrip(req);
  if (!resp.ok()) return resp.error();
  Answer out;
  out.status = (*resp)->status_code;
  std::vector<uint8_t> body;
  Error err = ReadAll(*(*resp)->body, body, max);
  (void)(*resp)->body->Close();
  if (err && err.Message() == "read limit exceeded") {
    return Error::New("answer larger than " + std::to_string(max) + " bytes");
  }
  if (err) return Errorf("reading the answer: {}", err);
  out.body.assign(body.begin(), body.end());
  return out;
}

std::string StatusLine(int code) {
  struct Reason {
    int code;
    std::string_view text;
  };
  static constexpr Reason kReasons[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const Reason& r : kReasons) {
    if (r.code == code) return std::to_string(code) + " " + std::string(r.text);
  }
  return std::to_string(code);
}

std::string Excerpt(std::string_view body) {
  constexpr size_t kMax = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < body.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (body.size() > kMax) out += "...";
  return out;
}

bool IsHeaderSafe(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  constexpr size_t kMaxSecretBytes = 64 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": the file cannot be read");
  std::string value(kMaxSecretBytes + 1, '\0');
  in.read(value.data(), static_cast<std::streamsize>(value.size()));
  if (in.bad()) return Error::New("read " + path + ": the file cannot be read");
  value.resize(static_cast<size_t>(in.gcount()));
  if (value.size() > kMaxSecretBytes) return Error::New("read " + path + ": larger than 64 KiB");
  const size_t first = value.find_first_not_of(" \t\r\n");
  const size_t last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (!IsHeaderSafe(value)) return Error::New("read " + path + ": the secret holds control characters");
  return value;
}

}  // namespace quarnel::metadataproviders::httpget
