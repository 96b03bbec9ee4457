#include "launcher/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "internal/base/utf8.h"

#ifndef QUARNEL_INGEST_HOST
#error "QUARNEL_INGEST_HOST must name the host of the default management endpoint"
#endif

extern char** environ;

namespace quarnel::launcher {

namespace {

// ---- UTF-8 ---------------------------------------------------------------

struct Rune {
  char32_t cp;  // kBadRune for a byte that starts no valid sequence
  size_t len;
};
constexpr char32_t kBadRune = 0xFFFFFFFF;

// Decodes the character at s[i]; an invalid sequence is one bad byte.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {kBadRune, 1};
  }
  if (i + len > s.size()) return {kBadRune, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kBadRune, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBadRune, 1};
  return {cp, len};
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kBadRune) return false;
    i += r.len;
  }
  return true;
}

namespace {

// Characters that both quotings write as escapes: controls, separators
// other than the ASCII space, format characters, private use,
// non-characters and tags; the same set as the agent's Quote, checked
// against the same table (tests/quote/quote_cases.h).
bool IsPrintRune(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 || c == 0x891 || c == 0x8E2 ||
      c == 0x180E || c == 0x1680)
    return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000)
    return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
      (c >= 0x1D173 && c <= 0x1D17A))
    return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  if (c >= 0xF0000) return false;
  return true;
}

std::string Hex(unsigned value, int width, bool upper = false) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", width, value);
  return buf;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---- pattern matching ------------------------------------------------------

constexpr size_t kBad = std::string_view::npos;

// Reads one class character at p[i] (a "\" escapes the next one); advances i.
// Returns kBadRune when the pattern ends inside the character.
char32_t ClassChar(std::string_view p, size_t& i) {
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return kBadRune;
  }
  Rune r = DecodeRune(p, i);
  i += r.len;
  return r.cp == kBadRune ? 0xFFFD : r.cp;
}

// Parses the class that starts with "[" at p[start] and tests `c` against it.
// Returns the index after the closing "]", or kBad for a malformed class.
size_t MatchClass(std::string_view p, size_t start, char32_t c, bool& matched) {
  size_t i = start + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;  // a "]" right after the opening is a member
  for (;;) {
    if (i >= p.size()) return kBad;
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    char32_t lo = ClassChar(p, i);
    if (lo == kBadRune || i > p.size()) return kBad;
    char32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = ClassChar(p, i);
      if (hi == kBadRune) return kBad;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  matched = hit != negate;
  return i;
}

bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 1 + DecodeRune(p, i + 1).len;
    } else if (p[i] == '[') {
      bool unused = false;
      i = MatchClass(p, i, 0, unused);
      if (i == kBad) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

std::string AppendElem(const std::string& prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  if (prefix.back() == '/') return prefix + std::string(name);
  return prefix + "/" + std::string(name);
}

// ---- file system ---------------------------------------------------------

// A path as error messages show it: unchanged when it is plain printable
// text, else quoted with escapes, so that no path can end the message's line
// early (and forge another) or pass for surrounding text.
std::string Shown(std::string_view path) {
  std::string quoted = QuoteMessage(path);
  if (!path.empty() && quoted.size() == path.size() + 2) return std::string(path);
  return quoted;
}

std::optional<std::string> StatError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat " + Shown(path) + ": " + ErrnoText(errno);
  return std::nullopt;
}

// Whether `path` names a file this process may execute, or why not.
std::optional<std::string> ExecutableError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat " + Shown(path) + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ErrnoText(errno);
  return std::nullopt;
}

std::string RandomSuffix() {
  static std::random_device device;
  std::uniform_int_distribution<unsigned> dist(0, 0xFFFFFFFFu);
  return Hex(dist(device), 8) + Hex(dist(device), 8);
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- environment and text ------------------------------------------------

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string DefaultEndpoint() { return std::string("https://") + QUARNEL_INGEST_HOST; }

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (r.cp == kBadRune || !IsUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = DecodeRune(s, start);
    if (r.cp == kBadRune || start + r.len != end || !IsUnicodeSpace(r.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool IsSet(std::string_view value) { return !TrimSpace(value).empty(); }

std::string SetOr(const Env& env, const std::string& name, std::string_view def) {
  std::string v = env(name);
  return IsSet(v) ? v : std::string(def);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view elem : Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, pos + 1));
}

std::optional<bool> MatchName(std::string_view p, std::string_view s) {
  if (!WellFormed(p)) return std::nullopt;
  size_t px = 0, sx = 0;
  size_t star_p = kBad, star_s = 0;
  while (px < p.size() || sx < s.size()) {
    if (px < p.size()) {
      const char c = p[px];
      if (c == '*') {
        star_p = px++;
        star_s = sx;
        continue;
      }
      if (sx < s.size()) {
        Rune r = DecodeRune(s, sx);
        char32_t cp = r.cp == kBadRune ? 0xFFFD : r.cp;
        if (c == '?' && cp != '/') {
          ++px;
          sx += r.len;
          continue;
        }
        if (c == '[') {
          bool matched = false;
          size_t next = MatchClass(p, px, cp, matched);
          if (matched && cp != '/') {
            px = next;
            sx += r.len;
            continue;
          }
        } else if (c == '\\') {
          Rune lit = DecodeRune(p, px + 1);
          if (s.substr(sx, r.len) == p.substr(px + 1, lit.len)) {
            px += 1 + lit.len;
            sx += r.len;
            continue;
          }
        } else if (c != '?' && s[sx] == c) {
          ++px;
          ++sx;
          continue;
        }
      }
    }
    // Mismatch: let the last "*" take one more character, if it can.
    if (star_p != kBad && star_s < s.size() && s[star_s] != '/') {
      star_s += DecodeRune(s, star_s).len;
      px = star_p + 1;
      sx = star_s;
      continue;
    }
    return false;
  }
  return true;
}

std::vector<std::string> Glob(std::string_view pattern) {
  std::vector<std::string_view> elems;
  for (std::string_view e : Split(pattern, '/')) {
    if (e.empty()) continue;
    if (!WellFormed(e)) return {};
    elems.push_back(e);
  }
  std::vector<std::string> current{pattern.starts_with('/') ? "/" : ""};
  for (std::string_view elem : elems) {
    std::vector<std::string> next;
    for (const std::string& prefix : current) {
      if (!HasMeta(elem)) {
        next.push_back(AppendElem(prefix, Unescape(elem)));
        continue;
      }
      DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
      if (dir == nullptr) continue;  // missing, unreadable or not a directory
      while (struct dirent* ent = ::readdir(dir)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (MatchName(elem, name).value_or(false)) next.push_back(AppendElem(prefix, name));
      }
      ::closedir(dir);
    }
    current = std::move(next);
  }
  std::vector<std::string> out;
  for (std::string& path : current) {
    struct stat st;
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned
  return out;
}

std::string QuoteMessage(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kBadRune) {
      out += "\\x" + Hex(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r.cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r.cp < 0x20 || r.cp == 0x7F) {
          out += "\\x" + Hex(r.cp, 2);
        } else if (IsPrintRune(r.cp)) {
          out += s.substr(i, r.len);
        } else if (r.cp < 0x10000) {
          out += "\\u" + Hex(r.cp, 4);
        } else {
          out += "\\U" + Hex(r.cp, 8);
        }
    }
    i += r.len;
  }
  return out + "\"";
}

std::string ErrnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr) return "errno " + std::to_string(err);
  std::string out = text;
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// ---- configuration discovery ---------------------------------------------

Result<std::vector<std::string>> ConfigFiles(const Env& env) {
  const std::string conf_dir = SetOr(env, "QUARNEL_CONF_DIR", kDefaultConfDir);
  std::vector<std::string> files = Glob(JoinPath(conf_dir, "*.yaml"));

  const std::string profiles(TrimSpace(env("QUARNEL_PROFILES")));
  if (!profiles.empty()) {
    const std::string profile_dir = SetOr(env, "QUARNEL_PROFILE_DIR", kDefaultProfileDir);
    files.push_back(JoinPath(profile_dir, "base.yaml"));
    for (std::string_view piece : Split(profiles, ',')) {
      std::string_view name = TrimSpace(piece);
      if (name.empty()) continue;
      if (name.find_first_of("/\\.") != std::string_view::npos)
        return Error{"invalid profile name " + QuoteMessage(name)};
      files.push_back(JoinPath(profile_dir, std::string(name) + ".yaml"));
    }
  }

  for (const std::string& file : files) {
    if (auto err = StatError(file)) return Error{"config file: " + *err};
  }
  if (files.empty())
    return Error{"no configuration: put a configuration file (*.yaml) in " + Shown(conf_dir) +
                 " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")"};
  return files;
}

// ---- supervisor configuration ----------------------------------------------

std::string OpampEndpoint(std::string_view raw) {
  std::string url = IsSet(raw) ? std::string(raw) : DefaultEndpoint();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  return url + "/v1/opamp";
}

Labels ParseLabels(std::string_view value) {
  Labels out;
  for (std::string_view piece : Split(value, ',')) {
    piece = TrimSpace(piece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(piece.substr(0, eq));
    if (key.empty()) continue;
    out.emplace_back(std::string(key), std::string(TrimSpace(piece.substr(eq + 1))));
  }
  return out;
}

// Escapes every character that a double-quoted YAML scalar cannot hold as
// it is (the quote, the backslash, line breaks, tabs and other controls) and
// every other character that the message quoting escapes, so that the scalar
// reads back as exactly the given text, no value can end it early or reshape
// the document, and nothing invisible lands in the file.
std::string Q(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kBadRune) {  // not representable; callers check UTF-8 first
      out += "\\x" + Hex(static_cast<unsigned char>(s[i]), 2, true);
      ++i;
      continue;
    }
    switch (r.cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r.cp < 0x20 || (r.cp >= 0x7F && r.cp <= 0x9F)) {
          out += "\\x" + Hex(r.cp, 2, true);
        } else if (IsPrintRune(r.cp)) {
          out += s.substr(i, r.len);
        } else if (r.cp < 0x10000) {
          out += "\\u" + Hex(r.cp, 4, true);
        } else {
          out += "\\U" + Hex(r.cp, 8, true);
        }
    }
    i += r.len;
  }
  return out + "\"";
}

Result<std::string> SupervisorYaml(const Env& env, const std::string& agent, const std::vector<std::string>& files,
                                   const std::string& storage_dir) {
  const std::string endpoint = OpampEndpoint(env("QUARNEL_ENDPOINT"));
  const Labels labels = ParseLabels(env("QUARNEL_FLEET_LABELS"));
  const std::string level = SetOr(env, "QUARNEL_LOG_LEVEL", kDefaultLogLevel);

  auto check = [](std::string_view what, std::string_view value) -> std::optional<Error> {
    if (ValidUtf8(value)) return std::nullopt;
    return Error{"supervisor configuration: " + std::string(what) + " is not valid UTF-8: " + QuoteMessage(value)};
  };
  std::vector<std::pair<std::string_view, std::string_view>> values = {
      {"endpoint", endpoint}, {"agent executable", agent}, {"storage directory", storage_dir}, {"log level", level}};
  for (const auto& f : files) values.emplace_back("configuration file", f);
  for (const auto& [k, v] : labels) {
    values.emplace_back("label", k);
    values.emplace_back("label", v);
  }
  for (const auto& [what, value] : values) {
    if (auto err = check(what, value)) return *err;
  }

  std::string y;
  auto line = [&y](int indent, std::string_view text) {
    y.append(static_cast<size_t>(indent), ' ');
    y += text;
    y += '\n';
  };
  line(0, "# Generated by quarnel-agent-launch. Do not edit; set QUARNEL_* variables instead.");
  line(0, "server:");
  line(2, "endpoint: " + Q(endpoint));
  line(2, "headers:");
  // The supervisor fills in the token from its own environment; the
  // launcher never sees it.
  line(4, "Authorization: \"Bearer ${env:QUARNEL_INGEST_KEY}\"");
  if (endpoint.starts_with("ws://")) {
    line(2, "tls:");
    line(4, "insecure: true");
  }
  line(0, "capabilities:");
  line(2, "accepts_remote_config: true");
  line(2, "reports_effective_config: true");
  line(2, "reports_health: true");
  line(2, "reports_heartbeat: true");
  line(0, "agent:");
  line(2, "executable: " + Q(agent));
  line(2, "passthrough_logs: true");
  line(2, "config_files:");
  for (const auto& f : files) line(4, "- " + Q(f));
  line(2, "description:");
  line(4, "non_identifying_attributes:");
  for (const auto& [k, v] : labels) line(6, Q(k) + ": " + Q(v));
  if (labels.empty()) line(6, "quarnel.agent: \"true\"");
  line(0, "storage:");
  line(2, "directory: " + Q(storage_dir));
  line(0, "telemetry:");
  line(2, "logs:");
  line(4, "level: " + Q(level));
  return y;
}

bool FleetMode(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "true" || lower == "yes";
}

// ---- executables -----------------------------------------------------------

std::optional<std::string> SelfExecutable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string SiblingOf(const std::optional<std::string>& self, std::string_view name) {
  if (!self || self->empty()) return std::string(name);
  return JoinPath(DirName(*self), name);
}

std::string Sibling(std::string_view name) { return SiblingOf(SelfExecutable(), name); }

Result<std::string> LookPath(const std::string& file, std::string_view path_list) {
  const std::string named = "exec: " + QuoteMessage(file) + ": ";
  if (file.find('/') != std::string::npos) {
    if (auto err = ExecutableError(file)) return Error{named + *err};
    return file;
  }
  if (!path_list.empty()) {
    for (std::string_view dir : Split(path_list, ':')) {
      std::string candidate = JoinPath(dir.empty() ? "." : dir, file);
      if (ExecutableError(candidate)) continue;
      if (!candidate.starts_with('/'))
        return Error{named + "cannot run executable found relative to current directory"};
      return candidate;
    }
  }
  return Error{named + "executable file not found in $PATH"};
}

// ---- writing the supervisor file ---------------------------------------------

std::optional<Error> MakeDirs(const std::string& path, unsigned mode) {
  auto failure = [](std::string_view dir, int err) { return Error{"mkdir " + Shown(dir) + ": " + ErrnoText(err)}; };
  // What the system would refuse part-way is refused before anything is
  // created: the whole path, or one of its names, over the system's limit.
  if (path.size() >= PATH_MAX) return failure(path, ENAMETOOLONG);
  for (std::string_view name : Split(path, '/')) {
    if (name.size() > NAME_MAX) return failure(path, ENAMETOOLONG);
  }
  // The path and its parents, deepest first, up to the first that exists.
  std::vector<std::string_view> missing;
  std::string_view dir = path;
  while (true) {
    struct stat st;
    if (::stat(std::string(dir).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return failure(dir, ENOTDIR);
    }
    missing.push_back(dir);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    dir = dir.substr(0, slash);
  }
  // Created from the top down; one made meanwhile by someone else is fine.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string d(*it);
    if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      struct stat st;
      if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return failure(d, err);
    }
  }
  return std::nullopt;
}

std::optional<Error> WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string target = JoinPath(dir, name);
  const std::string dir_path = dir.empty() ? "." : dir;
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error{"open " + Shown(dir_path) + ": " + ErrnoText(errno)};

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + std::string(name) + "." + RandomSuffix();
    fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    ::close(dfd);
    return Error{"create temporary file for " + Shown(target) + ": " + ErrnoText(err)};
  }

  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, temp.c_str(), 0);
    ::close(dfd);
    return Error{what + ": " + ErrnoText(err)};
  };
  if (!WriteAll(fd, text)) return fail("write " + Shown(target));
  // The mode is exact whatever the file-creation mask is.
  if (::fchmod(fd, 0600) != 0) return fail("chmod " + Shown(target));
  if (::fsync(fd) != 0) return fail("sync " + Shown(target));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close " + Shown(target));
  // rename() replaces a symbolic link at the target rather than following it.
  if (::renameat(dfd, temp.c_str(), dfd, std::string(name).c_str()) != 0)
    return fail("rename " + Shown(JoinPath(dir, temp)) + " " + Shown(target));
  ::fsync(dfd);  // best effort: the file is in place either way
  ::close(dfd);
  return std::nullopt;
}

// ---- start-up --------------------------------------------------------------------

Result<Plan> MakePlan(const Env& env, const std::vector<std::string>& args, const std::optional<std::string>& self) {
  auto files = ConfigFiles(env);
  if (!files.ok()) return Error{files.error()};

  std::string agent = env("QUARNEL_AGENT_BIN");
  if (!IsSet(agent)) agent = SiblingOf(self, kAgentName);

  Plan p;
  if (FleetMode(env("QUARNEL_FLEET"))) {
    const std::string data_dir = SetOr(env, "QUARNEL_DATA_DIR", kDefaultDataDir);
    const std::string storage = JoinPath(data_dir, "supervisor");
    auto text = SupervisorYaml(env, agent, files.value(), storage);
    if (!text.ok()) return Error{text.error()};
    if (auto err = MakeDirs(storage, 0700)) return *err;
    if (auto err = WriteFileAtomic(storage, kSupervisorFile, text.value())) return *err;

    p.program = env("QUARNEL_SUPERVISOR_BIN");
    if (!IsSet(p.program)) p.program = SiblingOf(self, kSupervisorName);
    p.argv = {p.program, "--config=" + JoinPath(storage, kSupervisorFile)};
  } else {
    p.program = agent;
    p.argv = {agent};
    for (const auto& f : files.value()) p.argv.push_back("--config=file:" + f);
  }
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  return p;
}

void Execv(const std::string& path, const std::vector<std::string>& argv) {
  auto resolved = LookPath(path, ProcessEnv("PATH"));
  if (!resolved.ok()) Fatal(resolved.error());
  std::vector<char*> ptrs;
  ptrs.reserve(argv.size() + 1);
  for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  ::execve(resolved.value().c_str(), ptrs.data(), environ);
  Fatal("exec: " + QuoteMessage(resolved.value()) + ": " + ErrnoText(errno));
}

void Fatal(std::string_view text) {
  std::string line = std::string(kProgram) + ": " + std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::exit(1);
}

void Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto p = MakePlan(ProcessEnv, args, SelfExecutable());
  if (!p.ok()) Fatal(p.error());
  Execv(p.value().program, p.value().argv);
}

}  // namespace quarnel::launcher
