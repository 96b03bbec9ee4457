#include "receiver/azureeventhubreceiver/internal/connection_string.h"

#include <charconv>

namespace quarnel::azureeventhubreceiver {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<EventHubConnection> ParseEventHubConnection(std::string_view text) {
  EventHubConnection c;
  std::string_view endpoint;
  bool has_endpoint = false;
  size_t index = 0;
  while (!text.empty()) {
    ++index;
    const size_t semi = text.find(';');
    std::string_view pair = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Errorf("connection string: part {} is not of the form Key=Value", index);
    }
    const std::string_view key = Trim(pair.substr(0, eq)), value = Trim(pair.substr(eq + 1));
    if (EqualFold(key, "Endpoint")) {
      endpoint = value;
      has_endpoint = true;
    } else if (EqualFold(key, "SharedAccessKeyName")) {
      c.key_name = value;
    } else if (EqualFold(key, "SharedAccessKey")) {
      c.key = value;
    } else if (EqualFold(key, "SharedAccessSignature")) {
      c.signature = value;
    } else if (EqualFold(key, "EntityPath")) {
      c.entity_path = value;
    } else if (EqualFold(key, "UseDevelopmentEmulator")) {
      c.emulator = EqualFold(value, "true");
    }
  }
  if (!has_endpoint || endpoint.empty()) return Errorf("connection string has no Endpoint");
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return Errorf("connection string: Endpoint {} has no scheme", Quote(endpoint));
  std::string_view authority = endpoint.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return Errorf("connection string: Endpoint {} has no host", Quote(endpoint));
  std::string_view host = authority;
  if (const size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) {
      return Errorf("connection string: Endpoint {} has an invalid port", Quote(endpoint));
    }
    c.port = p;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Errorf("connection string: Endpoint {} has no host", Quote(endpoint));
  c.host = std::string(host);
  if (c.signature.empty() && (c.key_name.empty() || c.key.empty())) {
    return Errorf("connection string needs SharedAccessKeyName and SharedAccessKey, or SharedAccessSignature");
  }
  return c;
}

}  // namespace quarnel::azureeventhubreceiver
