// zstd and snappy messages, which neither libgrpc++ nor grpcio speak:
// libcurl sends a length-prefixed message over h2c, compressed by Python's
// own codecs, and the answer is decompressed by them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/grpc/interop/probe.h"
#include "internal/httpserver/testing/curl_client.h"

namespace quarnel::grpc::interop {
namespace {

namespace fs = std::filesystem;
using httpserver::testing::CurlRequest;
using httpserver::testing::CurlResponse;

// Compresses and decompresses by running codec.py as a child process, passing the bytes through
// two files. The directory is named after the process id, so parallel test processes stay apart;
// two objects within one process would share it, and the first destroyed would delete it for both.
class PythonCodec {
 public:
  PythonCodec() : dir_(fs::temp_directory_path() / ("grpc-codec-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~PythonCodec() { fs::remove_all(dir_); }
  std::string Run(const std::string& op, const std::string& codec, const std::string& in) {
    fs::path src = dir_ / "in", dst = dir_ / "out";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child opens it.
    std::ofstream(src, std::ios::binary) << in;
    // Without this, a run that wrote nothing would return the previous run's output; now it
    // returns an empty string.
    fs::remove(dst);
    // The environment of the test has to set this variable to the root of the source tree.
    std::string script = std::string(std::getenv("QUARNEL_SOURCE_DIR")) + "/internal/grpc/interop/codec.py";
    std::string cmd = "/usr/bin/python3 '" + script + "' " + op + " " + codec + " '" + src.string() + "' '" +
                      dst.string() + "'";
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dst, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  fs::path dir_;
};

// The length counts the bytes that follow, so for a compressed message it is the packed size. 300
// bytes give 00 00 01 2c after the flag.
std::string Frame(bool compressed, const std::string& msg) {
  std::string out(5, '\0');
  out[0] = compressed ? 1 : 0;
  uint32_t n = static_cast<uint32_t>(msg.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + msg;
}

// The trailer or header value of name in a response.
std::string Field(const CurlResponse& r, const std::string& name) {
  // Keeps an absent field apart from one with an empty value. When a name occurs more than once,
  // the last line wins.
  std::string out = "<none>";
  for (const std::string& line : r.header_lines) {
    if (line.size() > name.size() + 1 && line.compare(0, name.size() + 1, name + ":") == 0) {
      out = line.substr(name.size() + 1);
      while (!out.empty() && (out.front() == ' ')) out.erase(0, 1);
      while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    }
  }
  return out;
}

TEST(CodecsTest, ZstdAndSnappyRoundTripThroughAnEcho) {
  configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();
  // Port 0 lets the system pick a free port; the running probe's addr then tells which.
  cfg.net_addr.endpoint = "127.0.0.1:0";
  Result<std::unique_ptr<RunningProbe>> srv = StartProbe(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  PythonCodec py;
  std::string msg;
  // The text repeats after 97 records and comes to nearly 200 kB, so both codecs can shrink it
  // well below a quarter.
  for (int i = 0; i < 20000; ++i) msg += "record " + std::to_string(i % 97) + ";";
  for (const std::string codec : {"zstd", "snappy"}) {
    SCOPED_TRACE(codec);
    std::string packed = py.Run("compress", codec, msg);
    ASSERT_FALSE(packed.empty());
    ASSERT_LT(packed.size(), msg.size() / 4);
    CurlRequest req{.url = "http://" + (*srv)->addr + "/quarnel.test.Probe/Echo",
                    .proto = httpserver::testing::Proto::kH2C,
                    .method = "POST",
                    .body = Frame(true, packed),
                    .has_body = true,
                    .headers = {"content-type: application/grpc", "te: trailers", "grpc-encoding: " + codec}};
    CurlResponse resp = httpserver::testing::Perform(req);
    // The outcome of the transfer itself, checked first because the HTTP status means nothing if
    // the transfer failed.
    ASSERT_EQ(resp.code, 0) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Field(resp, "grpc-status"), "0") << Field(resp, "grpc-message");
    EXPECT_EQ(Field(resp, "grpc-encoding"), codec);
    ASSERT_GE(resp.body.size(), 5u);
    EXPECT_EQ(resp.body[0], 1) << "the answer is compressed like the request";
    uint32_t n = 0;
    // Reverses the length written by Frame: bytes 0, 0, 1, 44 give 300. The cast keeps bytes from
    // 0x80 up from being sign-extended.
    for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<uint8_t>(resp.body[i]);
    // The body must be exactly one message, or the decompressor would be given trailing bytes as
    // well.
    ASSERT_EQ(n, resp.body.size() - 5);
    EXPECT_EQ(py.Run("decompress", codec, resp.body.substr(5)), msg);
  }
}

TEST(CodecsTest, RequestsThatAreNotGRPCCallsAreRefused) {
  configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();
  cfg.net_addr.endpoint = "127.0.0.1:0";
  Result<std::unique_ptr<RunningProbe>> srv = StartProbe(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const std::string url = "http://" + (*srv)->addr + "/quarnel.test.Probe/Echo";
  // Complete and valid headers, so the first two cases are refused for their protocol and their
  // method alone.
  const std::vector<std::string> grpc_headers = {"content-type: application/grpc", "te: trailers"};
  // The HTTP status and the gRPC status are checked separately because they can disagree: an
  // unknown encoding is answered with HTTP 200 and gRPC status 12, Unimplemented.
  struct Case {
    std::string name;
    CurlRequest req;
    long status;
    std::string grpc_status;  // in the trailers
  } cases[] = {
      // No trailers over HTTP/1.1, so no gRPC status could reach the client.
      {"HTTP/1.1",
       {.url = url,
        .proto = httpserver::testing::Proto::kHTTP1,
        .method = "POST",
        .body = Frame(false, "x"),
        .has_body = true,
        .headers = grpc_headers},
       505,
       "<none>"},
      {"GET",
       {.url = url, .proto = httpserver::testing::Proto::kH2C, .method = "GET", .headers = grpc_headers},
       405,
       "13"},
      // Answered before the body is read: the requests end with their
      // headers, so that no reset of the unread body races the answer.
      {"content type",
       {.url = url,
        .proto = httpserver::testing::Proto::kH2C,
        .method = "POST",
        .body = "",
        .has_body = true,
        .headers = {"content-type: application/json"}},
       415,
       "13"},
      {"unknown encoding",
       {.url = url,
        .proto = httpserver::testing::Proto::kH2C,
        .method = "POST",
        .body = "",
        .has_body = true,
        .headers = {"content-type: application/grpc", "grpc-encoding: br"}},
       200,
       "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResponse resp = httpserver::testing::Perform(c.req);
    ASSERT_EQ(resp.code, 0) << resp.error;
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(Field(resp, "grpc-status"), c.grpc_status);
  }
}

}  // namespace
}  // namespace quarnel::grpc::interop
