/*
 * Runs the azurite-blob emulator on a loopback port and builds the credentials clients need to
 * reach it. It also sends signed requests of its own over a plain socket: Run repeats one until
 * the emulator answers 200, and CreateContainer makes containers with another. Connection strings
 * carry either an account key or a shared access signature made with the built-in key. The port is
 * chosen once in Start, and Restart keeps it, so endpoints handed out earlier stay right.
 */
#include "tests/testservers/azurite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/query_escape.h"
#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

// Sent as a header and signed in both requests and SAS tokens. The layout of the signed text
// depends on the version, so a change here means checking both layouts.
constexpr const char* kVersion = "2021-08-06";

std::string ToolsDir() {
  // An empty variable counts as unset.
  if (const char* d = std::getenv("QUARNEL_TOOLS_DIR"); d != nullptr && *d != '\0') return d;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/quarnel-tools";
}

std::string AzuriteBlob() { return ToolsDir() + "/azurite/node_modules/.bin/azurite-blob"; }

// Formats in UTC, which the literal GMT and Z in the callers' formats rely on. The buffer holds 63
// characters; the longest format used here gives 29.
std::string FormatTime(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// HMAC-SHA256 of text under the base64 key, in base64.
std::string Sign(const std::string& text) {
  const std::optional<std::string> key = Base64Decode(Azurite::kAccountKey);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &n);
  return Base64Encode(mac, n);
}

// Sends one SharedKey-signed request without a body to the emulator
// (path from the account, as /devstoreaccount1/...; query parameters
// given as name=value, already in their sorted order); its status, or 0.
int SignedRequest(int port, const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& query) {
  const std::string date = FormatTime(std::time(nullptr), "%a, %d %b %Y %H:%M:%S GMT");
  // The empty lines stand for standard headers that SharedKey signs even when unset. A zero
  // Content-Length is signed as empty, and so is Date, because x-ms-date carries the time.
  std::string sts = method + "\n\n\n\n\n\n\n\n\n\n\n\n";
  // The account comes twice, once as the owner and once as the start of path: listing containers
  // signs "/devstoreaccount1/devstoreaccount1/" and then "comp:list".
  sts += "x-ms-date:" + date + "\nx-ms-version:" + kVersion + "\n/" + Azurite::kAccount + path;
  std::string target = path;
  for (size_t i = 0; i < query.size(); ++i) {
    // Names and values go unescaped into both the signed text and the URL, so they must need no
    // escaping.
    sts += "\n" + query[i].first + ":" + query[i].second;
    target += (i == 0 ? "?" : "&") + query[i].first + "=" + query[i].second;
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-ms-date: " + date + "\r\nx-ms-version: " + kVersion +
                              "\r\nAuthorization: SharedKey " + Azurite::kAccount + ":" + Sign(sts) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Keeps a silent emulator from blocking the caller: each receive or send gives up after 5
  // seconds.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[4096];
    // Only the status line matters, so reading stops at the first line end, or when the connection
    // closes, fails or times out.
    for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 201 Created"
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace

bool Azurite::Installed() { return Executable(AzuriteBlob()); }

std::string Azurite::SkipReason() {
  return "azurite is not installed (" + AzuriteBlob() + "; scripts/setup.sh installs it with npm)";
}

std::unique_ptr<Azurite> Azurite::Start(const Options& opts) {
  if (!Installed()) return nullptr;
  std::unique_ptr<Azurite> a(new Azurite());
  a->opts_ = opts;
  a->port_ = nettest::FreeLoopbackPort();
  if (a->port_ == 0) return nullptr;
  if (!a->Run()) {
    PrintServerLog(a->dir_ / "server.log");
    return nullptr;
  }
  return a;
}

bool Azurite::Run() {
  std::vector<std::string> argv{AzuriteBlob(),         "--blobHost", "127.0.0.1",         "--blobPort",
                                std::to_string(port_), "--silent",   "--disableTelemetry"};
  if (opts_.on_disk) {
    argv.insert(argv.end(), {"--location", dir_.Path()});
  } else {
    argv.push_back("--inMemoryPersistence");
  }
  if (!proc_.Start(argv, dir_ / "server.log", false)) return false;
  // Up to two minutes: node starts slowly on a loaded machine.
  for (int i = 0; i < 1200; ++i) {
    // An open port alone is not enough: the signed listing must also succeed, which shows that the
    // emulator serves requests and accepts the key.
    if (PortOpen(port_) && SignedRequest(port_, "GET", std::string("/") + kAccount + "/", {{"comp", "list"}}) == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// With on_disk the new process gets the same directory and finds the earlier blobs; in memory it
// starts empty.
bool Azurite::Restart() {
  proc_.Kill();
  return Run();
}

std::string Azurite::BlobEndpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }

// An empty key selects the built-in account key; any other is inserted as given.
std::string Azurite::ConnectionString(const std::string& key) const {
  return std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount +
         ";AccountKey=" + (key.empty() ? kAccountKey : key) + ";BlobEndpoint=" + BlobEndpoint() + ";";
}

std::string Azurite::AccountSas(std::chrono::seconds valid_for) const {
  const std::time_t now = std::time(nullptr);
  // Starts an hour back, so the token is valid at once. A valid_for of -60 seconds gives one that
  // expired a minute ago.
  const std::string start = FormatTime(now - 3600, "%Y-%m-%dT%H:%M:%SZ");
  const std::string expiry = FormatTime(now + valid_for.count(), "%Y-%m-%dT%H:%M:%SZ");
  // An account signature of this version signs: account, permissions,
  // services, resource types, start, expiry, IP range, protocol, version
  // and encryption scope, each on a line.
  const std::string sts = std::string(kAccount) + "\nrwlc\nb\nco\n" + start + "\n" + expiry + "\n\nhttps,http\n" +
                          kVersion + "\n\n";
  // Base64 may contain "+", "/" and "=", which must be escaped in a query string.
  const std::string sig = PercentEscape(Sign(sts));
  // These fields must repeat the signed values exactly, or the signature does not match.
  return std::string("sv=") + kVersion + "&ss=b&srt=co&sp=rwlc&st=" + start + "&se=" + expiry +
         "&spr=https,http&sig=" + sig;
}

std::string Azurite::SasConnectionString(std::chrono::seconds valid_for) const {
  return "BlobEndpoint=" + BlobEndpoint() + ";SharedAccessSignature=" + AccountSas(valid_for);
}

bool Azurite::CreateContainer(const std::string& name) const {
  const int status = SignedRequest(port_, "PUT", std::string("/") + kAccount + "/" + name, {{"restype", "container"}});
  // 409 means the container already exists, so asking twice succeeds.
  return status == 201 || status == 409;
}

}  // namespace quarnel::testservers
