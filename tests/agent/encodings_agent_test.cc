// The text encodings of the log inputs, read by the program: file_log and
// tcp_log given the same bytes in each encoding, the records they hand on
// (how many, and each body's bytes), and the refusal of a name that selects
// no encoding.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// The length-delimited fields numbered `number` of an encoded message.
std::vector<std::string> WireFields(const std::string& message, int number) {
  std::vector<std::string> out;
  UnknownFieldSet set;
  if (!set.ParseFromString(message)) return out;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    if (f.number() == number && f.type() == UnknownField::TYPE_LENGTH_DELIMITED) out.push_back(f.length_delimited());
  }
  return out;
}

// The text or bytes an encoded AnyValue holds.
std::string AnyValueBytes(const std::string& any) {
  for (const int number : {1, 7}) {  // string_value, bytes_value
    if (auto v = WireFields(any, number); !v.empty()) return v.front();
  }
  return "";
}

// The bodies of the log records of a logs export request by their
// attribute "row", read from the wire without checking that texts are
// UTF-8 (a body holds invalid UTF-8 on purpose in some rows).
void NoteRowBodies(const std::string& request, std::map<std::string, std::vector<std::string>>& out) {
  for (const std::string& resource_logs : WireFields(request, 1)) {
    for (const std::string& scope_logs : WireFields(resource_logs, 2)) {
      for (const std::string& record : WireFields(scope_logs, 2)) {
        std::string row;
        for (const std::string& kv : WireFields(record, 6)) {
          const std::vector<std::string> key = WireFields(kv, 1);
          const std::vector<std::string> value = WireFields(kv, 2);
          if (!key.empty() && key.front() == "row" && !value.empty()) row = AnyValueBytes(value.front());
        }
        const std::vector<std::string> body = WireFields(record, 5);
        out[row].push_back(body.empty() ? "" : AnyValueBytes(body.front()));
      }
    }
  }
}

std::string Utf16Of(const std::string& ascii, bool big_endian) {
  std::string out;
  for (const char c : ascii) {
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// ASCII text as code units of `width` bytes (2 or 4) in the given byte
// order, with one unit of `code` (none when 0) between `before` and `after`.
std::string EncodedUnits(std::string_view before, uint32_t code, std::string_view after, int width, bool big_endian) {
  std::string out;
  auto put = [&](uint32_t u) {
    std::string unit(static_cast<size_t>(width), '\0');
    for (int k = 0; k < width; ++k) unit[big_endian ? width - 1 - k : k] = static_cast<char>((u >> (8 * k)) & 0xFF);
    out += unit;
  };
  for (const char c : before) put(static_cast<unsigned char>(c));
  if (code != 0) put(code);
  for (const char c : after) put(static_cast<unsigned char>(c));
  return out;
}

// Bytes in an encoding, and the bodies of the records they must give.
struct EncodingRow {
  std::string name;
  std::string encoding;
  std::string bytes;
  std::vector<std::string> bodies;
};

const std::vector<EncodingRow>& EncodingRows() {
  static const std::vector<EncodingRow> rows = {
      // little-endian; a leading byte-order mark is a character of the first record
      {"utf-16", "utf-16", "\xff\xfe" + Utf16Of("one\ntwo\n", false), {"\xef\xbb\xbfone", "two"}},
      {"utf-16le", "utf-16le", Utf16Of("one\ntwo\n", false), {"one", "two"}},
      {"utf-16be", "utf-16be", Utf16Of("one\ntwo\n", true), {"one", "two"}},
      // the bytes as they are, an invalid one included
      {"utf-8-raw", "utf-8-raw", "caf\xff\nok\n", {"caf\xff", "ok"}},
      // an invalid byte reads as U+FFFD
      {"utf-8", "UTF-8", "caf\xff\nok\n", {"caf\xef\xbf\xbd", "ok"}},
      {"latin1", "latin1", "caf\xe9\nok\n", {"caf\xc3\xa9", "ok"}},
      // an invalid or cut sequence is one U+FFFD and costs one code unit:
      // what follows it on the line reads as written
      {"utf-16le-high",
       "utf-16le",
       EncodedUnits("a", 0xD800, "bcdefgh\n", 2, false) + EncodedUnits("ok\n", 0, "", 2, false),
       {"a\xef\xbf\xbd"
        "bcdefgh",
        "ok"}},
      {"utf-16be-low",
       "utf-16be",
       EncodedUnits("a", 0xDC00, "bcdefgh\n", 2, true) + EncodedUnits("ok\n", 0, "", 2, true),
       {"a\xef\xbf\xbd"
        "bcdefgh",
        "ok"}},
      {"utf-16le-cut", "utf-16le", EncodedUnits("ab", 0xD83D, "\nok\n", 2, false), {"ab\xef\xbf\xbd", "ok"}},
      {"ucs-2le-high",
       "UCS-2LE",
       EncodedUnits("a", 0xD800, "bcdefgh\nok\n", 2, false),
       {"a\xef\xbf\xbd"
        "bcdefgh",
        "ok"}},
      {"utf-32be-beyond",
       "UTF-32BE",
       EncodedUnits("a", 0x110000, "bcd\nok\n", 4, true),
       {"a\xef\xbf\xbd"
        "bcd",
        "ok"}},
      {"shift-jis-lead", "shift_jis", "a\x81 b\nok\n", {"a\xef\xbf\xbd b", "ok"}},
  };
  return rows;
}

std::string PrintableBodies(const std::vector<std::string>& bodies) {
  std::string out;
  for (const std::string& b : bodies) {
    out += out.empty() ? "[" : ", [";
    for (const char c : b) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7f) {
        out += c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        out += hex;
      }
    }
    out += "]";
  }
  return out;
}

// Every row through a file_log receiver reading a file of its bytes and a
// tcp_log receiver sent them on one connection, all in one agent; each
// record carries its row's name.
TEST(EncodingsAgentTest, FileAndTCPInputsDecodeEveryEncodingAlike) {
  fstest::TempDir tmp("agent_encodings");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> seen;  // bodies by row
  e2e::OTLPSink sink({.responder =
                          [&](const e2e::SinkRequest& r) {
                            std::lock_guard lock(mu);
                            NoteRowBodies(r.body, seen);
                            return e2e::SinkReply{};
                          },
                      .retain = false});
  ASSERT_FALSE(sink.Base().empty());

  std::string receivers = "receivers:\n";
  std::string names;
  std::map<std::string, int> ports;  // by row
  for (const EncodingRow& row : EncodingRows()) {
    const std::string file = (dir / (row.name + ".log")).string();
    std::ofstream(file, std::ios::binary) << row.bytes;
    ports[row.name] = FreePort();
    receivers += "  file_log/" + row.name + ":\n    include: [" + file +
                 "]\n    start_at: beginning\n    encoding: " + row.encoding + "\n    attributes: {row: file " +
                 row.name + "}\n";
    receivers += "  tcp_log/" + row.name + ":\n    listen_address: 127.0.0.1:" + std::to_string(ports[row.name]) +
                 "\n    encoding: " + row.encoding + "\n    attributes: {row: tcp " + row.name + "}\n";
    names += (names.empty() ? "" : ", ") + std::string("file_log/") + row.name + ", tcp_log/" + row.name;
  }
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      receivers + "exporters:\n  otlp_http:\n    endpoint: " + sink.Base() + "\n" + LogsService(names, ""));
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  for (const EncodingRow& row : EncodingRows()) {
    EXPECT_TRUE(Eventually([&] { return SendTCP(ports[row.name], row.bytes) || !agent.Running(); }) && agent.Running())
        << row.name << ": " << agent.Log();
  }
  // Every row's records arrived, or the wait ended (a row that merges its
  // lines into one record, or drops one, never gets there).
  Eventually([&] {
    std::lock_guard lock(mu);
    for (const EncodingRow& row : EncodingRows()) {
      for (const std::string input : {"file ", "tcp "}) {
        if (seen[input + row.name].size() < row.bodies.size()) return false;
      }
    }
    return true;
  });
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  std::lock_guard lock(mu);
  for (const EncodingRow& row : EncodingRows()) {
    for (const std::string input : {"file ", "tcp "}) {
      const std::vector<std::string>& got = seen[input + row.name];
      std::printf("%s%s: %zu records %s\n", input.c_str(), row.name.c_str(), got.size(), PrintableBodies(got).c_str());
      EXPECT_EQ(got, row.bodies) << input << row.name << ": " << PrintableBodies(got) << "\n"
                                 << agent.Log().substr(0, 4000);
    }
  }
}

// A name that selects no encoding is refused before the start, by its key,
// with the value and the names accepted.
TEST(EncodingsAgentTest, AnUnknownNameIsRefusedWithTheNamesAccepted) {
  fstest::TempDir tmp("agent_encodings_unknown");
  const std::string at = "127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"file_log",
       "    include: [" + (std::filesystem::path(tmp.Path()) / "*.log").string() + "]\n    encoding: utf-9\n"},
      {"tcp_log", "    listen_address: " + at + "\n    encoding: utf-9\n"},
      {"syslog", "    protocol: rfc5424\n    udp:\n      listen_address: " + at + "\n      encoding: utf-9\n"},
  };
  for (const auto& [type, settings] : inputs) {
    SCOPED_TRACE(type);
    const std::string path = WriteConfig(tmp, type + ".yaml",
                                         "receivers:\n  " + type + ":\n" + settings +
                                             "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n" +
                                             LogsService(type, ""));
    const CommandRun run = RunCommand("validate --config=file:" + path);
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string key = "receivers::" + type + (type == "syslog" ? "::udp" : "") + "::encoding";
    for (const std::string& part :
         {key + ": unsupported encoding 'utf-9'", key + ": value \"utf-9\" names no encoding (did you mean `utf-8`?",
          std::string("accepted: utf-8, utf8, ascii, us-ascii, utf-16, utf16, utf-8-raw, utf8-raw, nop, or a "
                      "character set of the C library's registry")}) {
      EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n---\n" << run.output;
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
