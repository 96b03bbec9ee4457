/*
 * Splits Event Hubs and storage connection strings into their fields, and hides secrets in texts.
 * Both parsers hand ForEachPair a callback that keeps the keys it knows and ignores the rest; a
 * repeated key overwrites the earlier value. Checks across fields run only after the last pair, so
 * the order of the pairs does not matter. AddSignatureOf extends a list of secrets in the form
 * ClearSecrets takes.
 */
#include "receiver/azureeventhubreceiver/internal/connection_string.h"

#include <charconv>
#include <functional>

#include "internal/base/base64.h"
#include "internal/base/query_escape.h"

namespace quarnel::azureeventhubreceiver {

namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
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

// Calls fn with each pair "Key=Value" of text; an error names the part by
// its position only, as a value may be a secret.
Error ForEachPair(std::string_view text, std::string_view what,
                  const std::function<void(std::string_view key, std::string_view value)>& fn) {
  size_t index = 0;
  while (!text.empty()) {
    ++index;
    const size_t semi = text.find(';');
    std::string_view pair = Trim(text.substr(0, semi));
    // Without a further ";" the rest becomes empty, which ends the loop after this pair.
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Empty parts, as after a trailing ";", are allowed but still counted: in "a=1;;b" the error
    // names part 3.
    if (pair.empty()) continue;
    // Splitting at the first "=" keeps base64 padding in the value: "AccountKey=YWI=" gives
    // "YWI=".
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Errorf("{}: part {} is not of the form Key=Value", what, index);
    }
    fn(Trim(pair.substr(0, eq)), Trim(pair.substr(eq + 1)));
  }
  return {};
}

}  // namespace

Result<EventHubConnection> ParseEventHubConnection(std::string_view text) {
  EventHubConnection c;
  // A view into text, which outlives the call; only the host is copied out at the end.
  std::string_view endpoint;
  bool has_endpoint = false;
  Error err = ForEachPair(text, "connection string", [&](std::string_view key, std::string_view value) {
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
  });
  if (err) return err;
  if (!has_endpoint || endpoint.empty()) return Errorf("connection string has no Endpoint");
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return Errorf("connection string: Endpoint {} has no scheme", Quote(endpoint));
  std::string_view authority = endpoint.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return Errorf("connection string: Endpoint {} has no host", Quote(endpoint));
  std::string_view host = authority;
  // The last ":" starts a port only if no "]" follows it, so "[::1]" has none while "[::1]:5672"
  // has port 5672.
  if (const size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "5672x" stops early and fails. Port 0 is refused too,
    // because c.port uses 0 for "none given".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) {
      return Errorf("connection string: Endpoint {} has an invalid port", Quote(endpoint));
    }
    c.port = p;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Errorf("connection string: Endpoint {} has no host", Quote(endpoint));
  c.host = std::string(host);
  // A ready signature is enough by itself; otherwise both the key name and the key are needed.
  if (c.signature.empty() && (c.key_name.empty() || c.key.empty())) {
    return Errorf("connection string needs SharedAccessKeyName and SharedAccessKey, or SharedAccessSignature");
  }
  return c;
}

Result<StorageConnection> ParseStorageConnection(std::string_view text) {
  StorageConnection c;
  // The protocol and suffix serve only to build an endpoint when BlobEndpoint is absent, yet a
  // wrong protocol is refused in either case.
  std::string protocol = "https", suffix = "core.windows.net", key;
  bool has_key = false;
  Error err = ForEachPair(text, "storage connection string", [&](std::string_view k, std::string_view value) {
    if (EqualFold(k, "AccountName")) {
      c.account_name = value;
    } else if (EqualFold(k, "AccountKey")) {
      key = value;
      has_key = true;
    } else if (EqualFold(k, "SharedAccessSignature")) {
      c.sas = value;
      // Some signatures are copied with the "?" of their URL; the field holds the bare query.
      if (!c.sas.empty() && c.sas.front() == '?') c.sas.erase(0, 1);
    } else if (EqualFold(k, "BlobEndpoint")) {
      c.blob_endpoint = value;
    } else if (EqualFold(k, "DefaultEndpointsProtocol")) {
      protocol = value;
    } else if (EqualFold(k, "EndpointSuffix")) {
      suffix = value;
    }
  });
  if (err) return err;
  if (protocol != "https" && protocol != "http") {
    return Errorf("storage connection string: DefaultEndpointsProtocol {} is neither https nor http", Quote(protocol));
  }
  // A shared access signature takes precedence: AccountKey is then neither decoded nor kept, and
  // AccountName may be missing if BlobEndpoint is given.
  if (c.sas.empty()) {
    if (c.account_name.empty()) return Errorf("storage connection string has no AccountName");
    if (!has_key || key.empty()) return Errorf("storage connection string needs AccountKey or SharedAccessSignature");
    std::optional<std::string> decoded = Base64Decode(key);
    // The error leaves out the key text, which is secret even when it is malformed.
    if (!decoded || decoded->empty()) return Errorf("storage connection string: AccountKey is not base64");
    c.account_key = std::move(*decoded);
  }
  if (c.blob_endpoint.empty()) {
    // Reached only with a shared access signature, since the key branch has already insisted on an
    // account name.
    if (c.account_name.empty()) return Errorf("storage connection string has neither BlobEndpoint nor AccountName");
    c.blob_endpoint = protocol + "://" + c.account_name + ".blob." + suffix;
  }
  while (!c.blob_endpoint.empty() && c.blob_endpoint.back() == '/') c.blob_endpoint.pop_back();
  if (c.blob_endpoint.rfind("https://", 0) != 0 && c.blob_endpoint.rfind("http://", 0) != 0) {
    return Errorf("storage connection string: BlobEndpoint {} is no http or https URL", Quote(c.blob_endpoint));
  }
  return c;
}

std::string ClearSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty secret would match at every position and the loop below would not end; very short
    // ones would blot out ordinary text.
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "[REDACTED]");
    }
  }
  return text;
}

void AddSignatureOf(std::string_view token, std::vector<std::string>& secrets) {
  size_t s = token.find("sig=");
  // Accepts "sig=" only at the start of a parameter, so in "xsig=1&sig=abcd" the first match is
  // passed over and the value is "abcd".
  while (s != std::string_view::npos && s != 0 && token[s - 1] != '&' && token[s - 1] != '?' && token[s - 1] != ' ') {
    s = token.find("sig=", s + 1);
  }
  if (s == std::string_view::npos) return;
  // In "sv=1&sig=ab%2Bc&se=9" s is 5 and the next "&" is at 15, so 15 - 5 - 4 = 6 bytes, "ab%2Bc",
  // are taken. Without a later "&" the length is huge and substr stops at the end.
  const std::string sig(token.substr(s + 4, token.find('&', s) - s - 4));
  secrets.push_back(sig);
  std::string raw;
  // Some texts may show the signature decoded, so "ab+c" is listed beside "ab%2Bc".
  if (QueryUnescape(sig, raw)) secrets.push_back(raw);
}

}  // namespace quarnel::azureeventhubreceiver
