#include "internal/hoststats/procparse/nettcp.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstring>
#include <unordered_set>

#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {

namespace {

// "0100007F:0035" or a 32-digit IPv6 address, a colon and a 4-digit port.
bool IsAddress(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32) || s.size() != colon + 5) return false;
  uint64_t v;
  for (size_t i = 0; i < colon; i += 16) {
    if (ParseHex64(s.substr(i, std::min<size_t>(16, colon - i)), v) != NumberStatus::kOk) return false;
  }
  return ParseHex64(s.substr(colon + 1), v) == NumberStatus::kOk;
}

}  // namespace

uint64_t TcpStateCounts::Total() const {
  uint64_t n = 0;
  for (uint64_t c : by_state) n += c;
  return n;
}

Error ParseNetTcp(std::string_view text, TcpStateCounts& counts, std::string_view path) {
  LineErrors errs(path);
  std::unordered_set<std::string_view> seen;
  ForEachLine(text, [&](std::string_view line, size_t number) {
    // The first four fields, without building a list of all of them.
    std::string_view f[4];
    size_t i = 0;
    size_t pos = 0;
    for (; i < 4; ++i) {
      while (pos < line.size() && IsSpace(line[pos])) ++pos;
      if (pos == line.size()) break;
      size_t start = pos;
      while (pos < line.size() && !IsSpace(line[pos])) ++pos;
      f[i] = line.substr(start, pos - start);
    }
    if (i == 0) return;
    if (number == 1 && f[0] == "sl") return;
    if (i < 4 || f[0].back() != ':' || !IsAddress(f[1]) || !IsAddress(f[2]) || f[3].size() != 2) {
      errs.Add(number, "not a socket line");
      return;
    }
    uint64_t code = 0;
    if (ParseHex64(f[3], code) != NumberStatus::kOk) {
      errs.Add(number, "state is not a hexadecimal code: " + Quote(f[3]));
      return;
    }
    // Both addresses and the state, as one span of the line.
    std::string_view key(f[1].data(), static_cast<size_t>(f[3].data() + f[3].size() - f[1].data()));
    if (!seen.insert(key).second) return;
    counts.by_state[code < kTcpStateNames.size() ? code : 0]++;
  });
  return errs.Take();
}

Result<bool> SockDiagCounter::Add(std::string_view buffer) {
  size_t off = 0;
  while (off < buffer.size()) {
    nlmsghdr h;
    if (buffer.size() - off < sizeof(h)) return Error::New("socket diagnostics: truncated message header");
    std::memcpy(&h, buffer.data() + off, sizeof(h));
    if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > buffer.size() - off) {
      return Error::New("socket diagnostics: bad message length " + std::to_string(h.nlmsg_len));
    }
    const std::string_view body = buffer.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (body.size() >= sizeof(code)) std::memcpy(&code, body.data(), sizeof(code));
      const int64_t e = code < 0 ? -static_cast<int64_t>(code) : code;  // INT_MIN from a corrupt message
      return Error::New("socket diagnostics: dump failed: " +
                        (e <= 4095 ? std::string(std::strerror(static_cast<int>(e))) : "error " + std::to_string(e)));
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY || h.nlmsg_type == TCPDIAG_GETSOCK) {
      inet_diag_msg m;
      if (body.size() < sizeof(m)) return Error::New("socket diagnostics: truncated socket record");
      std::memcpy(&m, body.data(), sizeof(m));
      // Both addresses and ports and the state, as the key of duplicates.
      // Only a socket without a peer can have an equal (listeners sharing a
      // port): a connected one's addresses and ports are its own in the
      // kernel's table, so it counts without a look-up.
      bool first = true;
      if (m.id.idiag_dport == 0) {
        std::string key(reinterpret_cast<const char*>(&m.id), offsetof(inet_diag_sockid, idiag_if));
        key.push_back(static_cast<char>(m.idiag_state));
        key.push_back(static_cast<char>(m.idiag_family));
        first = seen_.insert(std::move(key)).second;
      }
      if (first) counts_.by_state[m.idiag_state < kTcpStateNames.size() ? m.idiag_state : 0]++;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return false;
}

}  // namespace quarnel::procparse
