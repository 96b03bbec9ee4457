/*
 * Finds AWS credentials by trying the environment, the shared files, a web identity token, the
 * container endpoint and the instance role in that order, and keeps what it found until shortly
 * before it expires. Retrieve answers from the cache or calls Walk, which stops at the first
 * source that is set up, even when that source fails. The network sources fetch a reply and pass
 * it to a JSON or XML decoder, and both decoders share ParseTimestamp for the expiry. The cache is
 * the only state the chain changes after construction, and a mutex guards it.
 */
#include "internal/aws/credentials.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "config/confighttp/client.h"
#include "internal/aws/imds.h"
#include "internal/aws/json.h"
#include "internal/aws/sigv4.h"
#include "internal/base/loopback.h"
#include "internal/base/named_file.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws {

namespace {

namespace mh = metadataproviders::metadatahttp;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Section = std::map<std::string, std::string>;

// The comparison in Retrieve is strict: with an expiry of 12:00:00 the cache still serves at
// 11:54:59, and from 11:55:00 on the chain is walked again.
constexpr auto kRefreshMargin = 5min;
constexpr size_t kMaxSharedFileBytes = size_t{1} << 20;

// Blank text returns early because substr at npos would throw. In "  a b \r" first is 2 and the
// last kept index is 4, so 4 - 2 + 1 = 3 characters remain.
std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// The sections of an INI file by name; nothing when the file does not
// exist.
Result<std::map<std::string, Section>> ReadIni(const std::string& path) {
  std::map<std::string, Section> out;
  Result<std::string> read = ReadNamedFile("shared file", path, kMaxSharedFileBytes);
  // A missing file counts as empty so that the walk can go on to later sources; another read error
  // is returned and ends it.
  if (!read.ok() && Is(read.error(), NamedFileMissing())) return out;
  if (!read.ok()) return Errorf("credentials: {}", read.error());
  const std::string& text = *read;
  Section* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = Trimmed(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &out[Trimmed(std::string_view(line).substr(1, line.size() - 2))];
      continue;
    }
    // Splits at the first =, so a value that holds one itself stays whole: k = a=b gives a=b.
    const size_t eq = line.find('=');
    if (current == nullptr || eq == std::string::npos) continue;  // nested values and stray lines
    (*current)[Trimmed(std::string_view(line).substr(0, eq))] = Trimmed(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::string Get(const Section& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

class CachingChain final : public CredentialsProvider {
 public:
  // env is settled before home, since the default home comes from it. With no HOME the home stays
  // empty and FromSharedFiles leaves out the default paths.
  explicit CachingChain(ChainOptions opts) : opts_(std::move(opts)) {
    if (!opts_.env) opts_.env = ProcessEnv;
    if (opts_.home.empty()) opts_.home = opts_.env("HOME").value_or("");
    if (!opts_.now) opts_.now = [] { return Clock::now(); };
  }

  // The lock is not held during Walk, so a slow request does not block callers served from the
  // cache. Two callers that both miss each walk, and the one that finishes last is cached. A
  // failure is not stored, so the next call tries again.
  Result<Credentials> Retrieve(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Credentials without an expiry are served for the life of this object, so later changes to
      // the variables or files behind them go unnoticed.
      if (cached_ && (!cached_->expires || opts_.now() + kRefreshMargin < *cached_->expires)) return *cached_;
    }
    Result<Credentials> c = Walk(ctx);
    if (!c.ok()) return c;
    std::lock_guard<std::mutex> lock(mu_);
    cached_ = *c;
    return c;
  }

 private:
  std::string Env(const char* name) const { return opts_.env(name).value_or(""); }

  // An error from a source ends the walk instead of falling through, so a broken setup is reported
  // rather than replaced by another identity.
  Result<Credentials> Walk(const Context& ctx) {
    // The environment.
    const std::string akid = Env("AWS_ACCESS_KEY_ID").empty() ? Env("AWS_ACCESS_KEY") : Env("AWS_ACCESS_KEY_ID");
    const std::string secret = Env("AWS_SECRET_ACCESS_KEY").empty() ? Env("AWS_SECRET_KEY")
                                                                    : Env("AWS_SECRET_ACCESS_KEY");
    // Half a pair counts as nothing and the walk moves on. Each half has its own fallback name, so
    // the two may come from differently named variables.
    if (!akid.empty() && !secret.empty()) {
      return Credentials{.access_key_id = akid,
                         .secret_access_key = secret,
                         .session_token = Env("AWS_SESSION_TOKEN"),
                         .source = "environment"};
    }
    // The shared files.
    Result<std::optional<Credentials>> shared = FromSharedFiles(ctx);
    if (!shared.ok()) return shared.error();
    if (*shared) return **shared;
    // Web identity from the environment.
    if (!Env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !Env("AWS_ROLE_ARN").empty()) {
      return WebIdentity(ctx, Env("AWS_ROLE_ARN"), Env("AWS_WEB_IDENTITY_TOKEN_FILE"));
    }
    // The container's credentials.
    if (!Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() || !Env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
      return Container(ctx);
    }
    if (opts_.imds) return InstanceRole(ctx);
    return Error::New("credentials: no credentials found (environment, shared files, web identity, container)");
  }

  Result<std::optional<Credentials>> FromSharedFiles(const Context& ctx) {
    const std::string profile = Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE");
    std::string creds_path = Env("AWS_SHARED_CREDENTIALS_FILE");
    std::string config_path = Env("AWS_CONFIG_FILE");
    if (creds_path.empty() && !opts_.home.empty()) creds_path = opts_.home + "/.aws/credentials";
    if (config_path.empty() && !opts_.home.empty()) config_path = opts_.home + "/.aws/config";
    Section merged;
    // The order matters, as the later file overwrites key by key. With AWS_PROFILE set to dev the
    // section is "profile dev" in the config file and plain "dev" in the credentials file.
    for (const auto& [path, name] : {std::pair{config_path, profile == "default" ? profile : "profile " + profile},
                                     std::pair{creds_path, profile}}) {
      if (path.empty()) continue;
      Result<std::map<std::string, Section>> ini = ReadIni(path);
      if (!ini.ok()) return ini.error();
      auto it = ini->find(name);
      if (it == ini->end() && name == "default") it = ini->find("profile default");
      if (it == ini->end()) continue;
      for (const auto& [k, v] : it->second) merged[k] = v;  // the credentials file wins
    }
    const std::string where = "credentials: profile " + Quote(profile);
    // Tested on the merged section, so the key id may come from one file and the secret from the
    // other. Fixed keys win over a role or process in the same profile.
    if (!Get(merged, "aws_access_key_id").empty() && !Get(merged, "aws_secret_access_key").empty()) {
      return std::optional<Credentials>(Credentials{.access_key_id = Get(merged, "aws_access_key_id"),
                                                    .secret_access_key = Get(merged, "aws_secret_access_key"),
                                                    .session_token = Get(merged, "aws_session_token"),
                                                    .source = "shared files"});
    }
    // What this chain cannot do is an error, not an empty result, which would let Walk pick other
    // credentials than the profile asks for.
    if (!Get(merged, "credential_process").empty()) {
      return Error::New(where + " uses credential_process: running programs for credentials is not supported");
    }
    if (!Get(merged, "role_arn").empty()) {
      if (!Get(merged, "web_identity_token_file").empty()) {
        Result<Credentials> c = WebIdentity(ctx, Get(merged, "role_arn"), Get(merged, "web_identity_token_file"));
        if (!c.ok()) return c.error();
        return std::optional<Credentials>(std::move(*c));
      }
      return Error::New(where + " assumes a role through source_profile or credential_source: not supported");
    }
    if (!Get(merged, "sso_start_url").empty() || !Get(merged, "sso_session").empty()) {
      return Error::New(where + " uses single sign-on: not supported");
    }
    return std::optional<Credentials>();
  }

  // The token file is read on each call, so a token replaced on disk is used at the next walk. The
  // request is not signed: the token itself proves the identity.
  Result<Credentials> WebIdentity(const Context& ctx, const std::string& role_arn, const std::string& token_file) {
    Result<std::string> token = metadataproviders::metadatahttp::ReadSecretFile(token_file);
    if (!token.ok()) return Errorf("credentials: web identity token: {}", token.error());
    std::string session = Env("AWS_ROLE_SESSION_NAME");
    if (session.empty()) {
      session = "quarnel-agent-" + std::to_string(opts_.now().time_since_epoch() / 1ms);
    }
    // Escaping keeps an & or = inside a value from starting a new form field.
    auto form = [](std::string_view s) { return URIEncode(s, false); };
    const std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + form(role_arn) +
                             "&RoleSessionName=" + form(session) +
                             "&Version=2011-06-15&WebIdentityToken=" + form(*token);
    nethttp::Request req{.ctx = ctx, .method = "POST", .url = opts_.sts_endpoint};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
    req.content_length = static_cast<int64_t>(body.size());
    Result<mh::Reply> r = mh::Do(*opts_.http, req);
    if (!r.ok()) return Errorf("credentials: web identity: {}", r.error());
    if (r->status != 200) {
      return Error::New("credentials: web identity: STS answered status " + mh::StatusText(r->status));
    }
    Result<Credentials> c = DecodeAssumeRoleWithWebIdentity(r->body);
    if (!c.ok()) return Errorf("credentials: web identity: {}", c.error());
    c->source = "web identity";
    return c;
  }

  // The relative URI wins when both are set. It is appended to the configured endpoint, so only
  // the full URI goes through CheckContainerCredentialsURI.
  Result<Credentials> Container(const Context& ctx) {
    std::string url = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (const std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      // Without the slash the text would run straight on from the endpoint and could change its
      // host or port.
      if (rel.front() != '/') return Error::New("credentials: container: the relative URI must begin with \"/\"");
      url = opts_.container_endpoint + rel;
    } else if (Error err = CheckContainerCredentialsURI(url)) {
      return err;
    }
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
    std::string auth = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    if (const std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      Result<std::string> t = metadataproviders::metadatahttp::ReadSecretFile(file);
      if (!t.ok()) return Errorf("credentials: container: authorization token: {}", t.error());
      auth = std::move(*t);
    }
    if (!auth.empty()) {
      // A line break in the value would end the header early, so such a token is refused before
      // anything is sent.
      if (!metadataproviders::metadatahttp::IsHeaderSafe(auth)) {
        return Error::New("credentials: container: the authorization token holds control characters");
      }
      req.header.Set("Authorization", auth);
    }
    Result<mh::Reply> r = mh::Do(*opts_.http, req);
    if (!r.ok()) return Errorf("credentials: container: {}", r.error());
    if (r->status != 200) return Error::New("credentials: container: answered status " + mh::StatusText(r->status));
    Result<Credentials> c = DecodeCredentialsJSON(r->body);
    if (!c.ok()) return Errorf("credentials: container: {}", c.error());
    c->source = "container";
    return c;
  }

  Result<Credentials> InstanceRole(const Context& ctx) {
    Result<std::string> roles = opts_.imds->GetMetadata(ctx, "iam/security-credentials/");
    if (!roles.ok()) return Errorf("credentials: instance role: {}", roles.error());
    const std::string role = Trimmed(std::string_view(*roles).substr(0, roles->find('\n')));
    // The name becomes a path segment of the second request; these characters would turn it into
    // another path, a query, a fragment or an escape.
    if (role.empty() || role.find_first_of("/?#%") != std::string::npos) {
      return Error::New("credentials: instance role: no role name");
    }
    Result<std::string> doc = opts_.imds->GetMetadata(ctx, "iam/security-credentials/" + role);
    if (!doc.ok()) return Errorf("credentials: instance role: {}", doc.error());
    Result<Credentials> c = DecodeCredentialsJSON(*doc);
    if (!c.ok()) return Errorf("credentials: instance role: {}", c.error());
    c->source = "instance role";
    return c;
  }

  ChainOptions opts_;
  std::mutex mu_;
  // Guarded by mu_, and empty until a first walk succeeds. opts_ needs no lock because nothing
  // changes it after the constructor.
  std::optional<Credentials> cached_;
};

// The loopback interface, or the link-local hosts of the container
// credential endpoints.
bool IsLoopbackOrLinkLocalHost(std::string_view host) {
  return IsLoopbackHost(host) || host == "169.254.170.2" || host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

}  // namespace

// The reply supplies credentials and the request can carry a token, so plain HTTP is accepted only
// for loopback and the listed link-local hosts. HTTPS passes for any host.
Error CheckContainerCredentialsURI(std::string_view uri) {
  const std::string refused = "credentials: container: " + Quote(uri) +
                              " is neither HTTPS nor HTTP to a loopback address or the ECS or EKS credentials host";
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return Error::New(refused);
  const std::string scheme = [&] {
    std::string s(uri.substr(0, scheme_end));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  std::string_view rest = uri.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an @ is user information, not the host. In "localhost:80@other" the cut at the
  // colon below would yield localhost although the host is other.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return Error::New(refused);
  if (scheme == "https") return {};
  if (scheme != "http") return Error::New(refused);
  std::string_view host = authority;
  // The brackets stay on because an IPv6 address holds colons itself: "[::1]:8080" becomes
  // "[::1]", while "localhost:8080" becomes "localhost".
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!IsLoopbackOrLinkLocalHost(lower)) return Error::New(refused);
  return {};
}

// Reads a date and time that must end in Z or a numeric offset, and returns it in UTC with the
// fraction dropped: 12:00:00.5+02:00 gives 10:00:00.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  const Error bad = Error::New("credentials: invalid time stamp " + Quote(text));
  // Twenty characters are the nineteen up to the seconds plus at least one for the zone. Testing
  // the length first keeps the fixed indexes in range.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return bad;
  }
  // Takes digits only, so signs and spaces are refused. It does not test bounds: callers must know
  // that at + n fits in the text.
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return bad;
  }
  // Years the clock's nanoseconds can hold, with room for any offset.
  if (y < 1970 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad;
  size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  int offset = 0;
  const std::string_view zone = text.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad;
    // For -05:30 this is -(5 * 3600 + 30 * 60) = -19,800. Subtracted below, it moves the time
    // later by as much.
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return bad;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad;
  // A second of 60 carries over: 23:59:60Z becomes 00:00:00 of the next day.
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(s) - std::chrono::seconds(offset);
  return std::chrono::time_point_cast<Clock::duration>(t);
}

Result<Credentials> DecodeCredentialsJSON(std::string_view text) {
  simdjson::dom::parser parser;
  json::Element root;
  if (Error err = json::Parse(parser, text, root)) return err;
  Credentials c;
  std::string code, expiration;
  // The names below are in lower case, so the match relies on json::Members handing them over in
  // that form. Other members are ignored.
  Error err = json::Members(root, "credentials", [&](std::string_view k, json::Element v) -> Error {
    if (k == "accesskeyid") return json::Text(v, "AccessKeyId", c.access_key_id);
    if (k == "secretaccesskey") return json::Text(v, "SecretAccessKey", c.secret_access_key);
    if (k == "token") return json::Text(v, "Token", c.session_token);
    if (k == "expiration") return json::Text(v, "Expiration", expiration);
    if (k == "code") return json::Text(v, "Code", code);
    return {};
  });
  if (err) return err;
  // Tested before the keys so that a refusal is reported by its code. A reply without a code
  // passes.
  if (!code.empty() && code != "Success") return Error::New("the answer's code is " + Quote(code));
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return Error::New("the answer holds no key");
  if (!expiration.empty()) {
    Result<Clock::time_point> t = ParseTimestamp(expiration);
    if (!t.ok()) return t.error();
    c.expires = *t;
  }
  return c;
}

// pugixml answers a missing node with an empty one and its child text with "", so a document of
// another shape ends in the error for a missing key.
Result<Credentials> DecodeAssumeRoleWithWebIdentity(std::string_view xml) {
  pugi::xml_document doc;
  if (pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size()); !r) {
    return Error::New(std::string("xml: ") + r.description());
  }
  pugi::xml_node creds =
      doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
  Credentials c{.access_key_id = creds.child_value("AccessKeyId"),
                .secret_access_key = creds.child_value("SecretAccessKey"),
                .session_token = creds.child_value("SessionToken")};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return Error::New("the answer holds no key");
  if (const std::string exp = creds.child_value("Expiration"); !exp.empty()) {
    Result<Clock::time_point> t = ParseTimestamp(exp);
    if (!t.ok()) return t.error();
    c.expires = *t;
  }
  return c;
}

Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsChain(ChainOptions opts) {
  // Refused here because WebIdentity and Container use the client without a test. imds may be
  // null, which only leaves out the instance role.
  if (!opts.http) return Error::New("credentials: no HTTP client");
  return std::shared_ptr<CredentialsProvider>(std::make_shared<CachingChain>(std::move(opts)));
}

}  // namespace quarnel::aws
