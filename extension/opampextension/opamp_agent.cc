/*
 * Links the running collector to an OpAMP server, reporting its description, components, health
 * and redacted configuration and taking restart commands. NewOpampAgent settles identity and
 * client and may start the health threads; Start then builds headers, TLS and callbacks, sets what
 * is to be announced and starts the client. Status events go from ComponentStatusChanged through a
 * one-place slot to ComponentHealthEventLoop, into the aggregator, and from its queue through
 * StatusAggregatorEventLoop to SetHealth. health_mu_ guards the slot and its flags, eclk_ the
 * configuration snapshots. Shutdown cancels the lifetime context, joins both health threads and
 * then stops the client.
 */
#include "extension/opampextension/opamp_agent.h"

#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "config/confighttp/client_transport.h"
#include "config/configopaque/opaque.h"
#include "extension/extensionauth/auth.h"
#include "internal/base/ascii.h"
#include "internal/base/io.h"
#include "internal/base/restart_request.h"
#include "internal/base/thread.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::opampextension {

namespace {

// Upper-cases the first character and each one that follows whitespace, and lower-cases the rest:
// "red HAT" becomes "Red Hat". The unsigned char step is needed because toupper and tolower are
// undefined for negative values other than EOF.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = std::isspace(u) != 0;
  }
  return out;
}

// Strips one pair of matching quotes, so "22.04" in double quotes becomes 22.04. The size check
// keeps a lone quote character, which is both front and back of its string, from being taken for a
// pair.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The bottom of an authenticator's round-tripper chain: keeps the request's
// headers and answers at once.
class HeaderCaptureRoundTripper final : public nethttp::RoundTripper {
 public:
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    // The authenticator's layers run before this one, so the header seen here already holds
    // whatever they added to the request.
    last_header_ = req.header;
    auto resp = std::make_unique<nethttp::Response>();
    resp->status_code = 200;
    resp->proto = "HTTP/1.0";
    resp->body = std::make_unique<BytesReader>(std::vector<uint8_t>{});
    return resp;
  }
  const nethttp::Header& LastHeader() const { return last_header_; }

 private:
  nethttp::Header last_header_;
};

// Turns an authentication extension into a function from headers to headers. The authenticator
// wraps a capturing transport, a made-up request is sent down that chain, and the headers that
// reach the bottom are the result. With no extension configured the returned function is empty,
// which callers test as false; an unknown extension, or one that is not an HTTP client
// authenticator, is an error.
Result<opamp::HeaderFunc> MakeHeadersFunc(const Logger& logger, const OpAMPServer& server,
                                          const std::shared_ptr<component::Host>& host) {
  component::ID id = server.GetAuthExtensionID();
  if (id.Type().String().empty() && id.Name().empty()) return opamp::HeaderFunc{};
  component::Extensions exts = host ? host->GetExtensions() : component::Extensions{};
  auto it = exts.find(id);
  if (it == exts.end()) return Error::New(fmt::format("could not find auth extension {}", Quote(id.String())));
  auto auth = std::dynamic_pointer_cast<extensionauth::HTTPClient>(it->second);
  if (!auth) {
    return Error::New(fmt::format("auth extension {} is not an extensionauth.HTTPClient", Quote(id.String())));
  }
  auto capture = std::make_shared<HeaderCaptureRoundTripper>();
  Result<std::shared_ptr<nethttp::RoundTripper>> rt = auth->RoundTripper(capture);
  if (!rt.ok()) return Errorf("could not create roundtripper for authentication: {}", rt.error());
  std::shared_ptr<nethttp::RoundTripper> chain = *rt;
  // The function holds both chain and capture, and capture must be the very object at the bottom
  // of chain, since the result is read from it after the round trip.
  return opamp::HeaderFunc([logger, chain, capture](const nethttp::Header& in) {
    // This request ends at the capturing transport, so the URL is only a well-formed placeholder;
    // the .invalid domain is reserved and never resolves.
    nethttp::Request req{.method = "GET", .url = "http://auth.invalid/headers", .header = in};
    Result<std::unique_ptr<nethttp::Response>> resp = chain->RoundTrip(req);
    if (!resp.ok()) {
      logger.Error("Error while performing round-trip for authentication.", {ErrorField(resp.error())});
      // When authentication fails the caller still gets its own headers back, so the request goes
      // on without the authenticator's additions and the failure shows up in the log.
      return in;
    }
    return capture->LastHeader();
  });
}

void WriteYAMLInto(const Plain& v, int indent, std::string& out);

// Tells whether a string can stand unquoted in YAML and still be read back as the same string. The
// test is deliberately narrow: otlp/2 passes, while "true", "8080" and "-x" fail because they
// could read as another type or as syntax, and "localhost:4317" fails on its colon. A false answer
// costs only a pair of quotes.
bool PlainScalarSafe(const std::string& s) {
  if (s.empty()) return false;
  static const char* kReserved[] = {"true", "false", "null", "yes", "no", "on", "off", "~", "y", "n"};
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* r : kReserved) {
    if (lower == r) return false;
  }
  if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.' || s[0] == '+') return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  }
  return true;
}

// Gives one scalar as YAML text, without indentation or newline. Strings that fail PlainScalarSafe
// are double-quoted, with control characters escaped, so a byte of value 1 is written as \x01;
// bytes from 0x80 up are copied unchanged, which keeps UTF-8 text intact.
std::string YAMLScalar(const Plain& v) {
  switch (v.kind()) {
    case Plain::Kind::Null: return "null";
    case Plain::Kind::String: {
      const std::string& s = v.AsString();
      if (PlainScalarSafe(s)) return s;
      std::string out = "\"";
      for (unsigned char c : s) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              out += fmt::format("\\x{:02X}", c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      }
      return out + "\"";
    }
    default: return ToJson(v);  // numbers and booleans read the same in both
  }
}

// Appends a value in block style, each nesting level indented by four spaces. A non-empty child
// starts on its own line below its key or dash; an empty map or list is written inline as {} or
// [], because a key with nothing after it would read back as null.
void WriteYAMLInto(const Plain& v, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (v.IsMap()) {
    for (const auto& [key, child] : v.AsMap()) {
      out += pad + YAMLScalar(Plain(key)) + ":";
      if ((child.IsMap() && !child.AsMap().empty()) || (child.IsList() && !child.AsList().empty())) {
        out += "\n";
        WriteYAMLInto(child, indent + 4, out);
      } else if (child.IsMap()) {
        out += " {}\n";
      } else if (child.IsList()) {
        out += " []\n";
      } else {
        out += " " + YAMLScalar(child) + "\n";
      }
    }
  } else if (v.IsList()) {
    for (const Plain& child : v.AsList()) {
      out += pad + "-";
      if ((child.IsMap() && !child.AsMap().empty()) || (child.IsList() && !child.AsList().empty())) {
        out += "\n";
        WriteYAMLInto(child, indent + 4, out);
      } else if (child.IsMap()) {
        out += " {}\n";
      } else if (child.IsList()) {
        out += " []\n";
      } else {
        out += " " + YAMLScalar(child) + "\n";
      }
    }
  } else {
    out += pad + YAMLScalar(v) + "\n";
  }
}

// Appends one kind to the text that is hashed: a receiver otlp with reference "m v1" gives
// "receiver:otlp=m v1;", and an empty kind gives just "receiver:". The std::map iterates in key
// order, so equal inventories give equal text. Any change to this format changes the hash of an
// unchanged inventory.
void AddKind(std::string& text, const std::map<std::string, std::string>& types, std::string_view kind) {
  text += kind;
  text += ":";
  for (const auto& [type, ref] : types) text += type + "=" + ref + ";";
}

opamp::ComponentDetails KindDetails(const std::map<std::string, std::string>& types) {
  opamp::ComponentDetails d;
  for (const auto& [type, ref] : types) {
    d.sub_component_map[type] = opamp::ComponentDetails{
        .metadata = {opamp::KeyValue{.key = "code.namespace", .value = ref}}};
  }
  return d;
}

// Converts a status tree recursively, keeping the children under their keys. Only StatusOK counts
// as healthy, so a component that is still starting is reported as unhealthy, with its status text
// telling the two apart. last_error stays unset when the status carries no error.
opamp::ComponentHealth ConvertComponentHealth(const status::AggregateStatus& st) {
  opamp::ComponentHealth h{
      .healthy = st.Status() == componentstatus::Status::StatusOK,
      .status = std::string(componentstatus::StatusString(st.Status())),
      .status_time_unix_nano = UnixNano(st.Timestamp()),
  };
  if (st.Err()) h.last_error = st.Err().Message();
  for (const auto& [key, child] : st.component_status_map) h.component_health_map[key] = ConvertComponentHealth(child);
  return h;
}

// A key whose value is a credential (not a file naming one).
bool IsSecretKey(std::string_view key) {
  // Matching is by lower-cased substring, so client_secret and API_KEY both count. The suffix test
  // must come first: password_file contains "password" but holds a path, which is worth showing to
  // the server.
  const std::string k = AsciiLower(key);
  if (k.ends_with("_file") || k.ends_with("_path")) return false;
  for (std::string_view needle : {"password", "passphrase", "secret", "token", "api_key", "apikey", "private_key",
                                  "key_pem", "credential", "authorization"}) {
    if (k.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Copies a value with its credentials replaced. The secret flag only ever turns on while
// descending: once set by a key, it covers everything below, through lists and maps alike. So
// under headers, in any letter case, each non-empty value is replaced, whatever its own key is
// called.
Plain RedactValue(const Plain& v, bool secret) {
  if (v.IsMap()) {
    Plain::Map out;
    for (const auto& [key, child] : v.AsMap()) {
      // A section named like a credential ("bearertokenauth") is not one:
      // only values directly under such a key are.
      out.emplace(key,
                  RedactValue(child, secret || AsciiLower(key) == "headers" || (IsSecretKey(key) && !child.IsMap())));
    }
    return Plain(std::move(out));
  }
  if (v.IsList()) {
    Plain::List out;
    for (const Plain& child : v.AsList()) out.push_back(RedactValue(child, secret));
    return Plain(std::move(out));
  }
  // Null and the empty string are kept, so the server can still tell an unset credential from a
  // set one. Numbers and booleans are replaced too, and become strings.
  if (secret && !v.IsNull() && !(v.IsString() && v.AsString().empty())) {
    return Plain(std::string(configopaque::kRedacted));
  }
  // Outside secret keys, anything that looks like a URL goes through the URL redaction, as user
  // information may be embedded in it.
  if (v.IsString() && v.AsString().find("://") != std::string::npos) {
    return Plain(confighttp::RedactURL(v.AsString()));
  }
  return v;
}

}  // namespace

Plain RedactForServer(const Plain& value) { return RedactValue(value, false); }

// Supplies the operating system calls as replaceable functions, so that NewOpampAgent's options
// can put others in their place.
Platform DefaultPlatform() {
  return Platform{
      .hostname = []() -> Result<std::string> {
        // The buffer is zeroed and gethostname is told of one byte less, so the text ends in a
        // null byte even if a long name is cut off.
        char buf[256] = {};
        if (gethostname(buf, sizeof(buf) - 1) != 0) return Error::New(std::strerror(errno));
        return std::string(buf);
      },
      .platform_info = []() -> Result<std::pair<std::string, std::string>> {
        std::ifstream in("/etc/os-release");
        if (!in) return Error::New("open /etc/os-release: no such file or directory");
        std::string line, id, version;
        while (std::getline(in, line)) {
          // rfind with position 0 is a prefix test. It keeps "VERSION_ID=" from matching "ID=",
          // and the lengths 3 and 11 skip exactly those prefixes. A field missing from the file
          // stays empty.
          if (line.rfind("ID=", 0) == 0) id = Unquote(line.substr(3));
          if (line.rfind("VERSION_ID=", 0) == 0) version = Unquote(line.substr(11));
        }
        return std::pair{id, version};
      },
      .process_exists = [](int32_t pid) -> Result<bool> {
        // Signal 0 delivers nothing and only checks the target. EPERM means that the process
        // exists but belongs to someone this process may not signal, so it counts as alive; only
        // ESRCH means that it is gone.
        if (::kill(pid, 0) == 0 || errno == EPERM) return true;
        if (errno == ESRCH) return false;
        return Error::New(std::strerror(errno));
      },
      .send_hangup = []() -> Error {
        if (::kill(::getpid(), SIGHUP) != 0) return Error::New(std::strerror(errno));
        return {};
      },
  };
}

std::string WriteYAML(const Plain& value) {
  std::string out;
  // The recursive writer emits nothing for an empty map, so the top level needs this case to yield
  // a valid document.
  if (value.IsMap() && value.AsMap().empty()) return "{}\n";
  WriteYAMLInto(value, 0, out);
  return out;
}

// Hashes the five kinds in a fixed order. The result is the raw digest of 32 bytes, not hex text,
// so it can contain null bytes and must be handled by its size.
std::string GenerateAvailableComponentsHash(const ModuleInfos& infos) {
  std::string text;
  AddKind(text, infos.receiver, "receiver");
  AddKind(text, infos.processor, "processor");
  AddKind(text, infos.exporter, "exporter");
  AddKind(text, infos.extension, "extension");
  AddKind(text, infos.connector, "connector");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// Builds an agent that is ready for Start. The order matters towards the end: the client must
// exist before the capability registry that uses it, and client and lifetime context must both be
// in place before InitHealthReporting, which sends a first report and starts threads that read
// them.
Result<std::shared_ptr<OpampAgent>> NewOpampAgent(const Config& cfg, const extension::Settings& set,
                                                  const ClientMaker& make_client, const AgentOptions& opts) {
  // The available components are announced by their hash.
  if (Error err = tlslib::LoadCrypto()) return err;
  std::shared_ptr<OpampAgent> agent(new OpampAgent());
  agent->cfg_ = cfg;
  agent->logger_ = set.telemetry.logger;
  agent->platform_ = opts.platform;
  agent->service_name_ = set.build_info.command;
  agent->service_version_ = set.build_info.version;
  tcommon::Map attrs = set.telemetry.resource->Attributes();
  // Resource attributes take precedence over the build information, which serves as the fallback.
  // The instance id has no such fallback and is taken only from a string attribute.
  if (auto [v, ok] = attrs.Get("service.name"); ok) agent->service_name_ = v.AsString();
  if (auto [v, ok] = attrs.Get("service.version"); ok) agent->service_version_ = v.AsString();
  if (auto [v, ok] = attrs.Get("service.instance.id"); ok && v.Type() == tcommon::ValueType::Str) {
    agent->service_instance_id_ = v.Str();
  }
  if (!cfg.instance_uid.empty()) {
    Result<opamp::UID> uid = opamp::ParseInstanceID(cfg.instance_uid);
    if (!uid.ok()) return Errorf("could not parse configured instance id: {}", uid.error());
    agent->instance_uid_ = *uid;
  } else {
    Result<opamp::UID> uid = opamp::NewUUIDv7();
    if (!uid.ok()) return Errorf("could not generate uuidv7: {}", uid.error());
    agent->instance_uid_ = *uid;
  }
  attrs.Range([&](std::string_view k, tcommon::Value v) {
    // Only string attributes keep their value; one of another type is recorded under its key with
    // empty text.
    agent->resource_attrs_[std::string(k)] = v.Type() == tcommon::ValueType::Str ? std::string(v.Str()) : "";
    return true;
  });
  Result<std::shared_ptr<opamp::Client>> client = make_client(cfg.server, agent->logger_);
  if (!client.ok()) return client.error();
  agent->opamp_client_ = *client;
  agent->custom_capability_registry_ = std::make_shared<CapabilityRegistry>(agent->opamp_client_, agent->logger_);
  std::tie(agent->lifetime_ctx_, agent->lifetime_cancel_) = Context::Background().WithCancel();
  if (cfg.capabilities.reports_health) agent->InitHealthReporting();
  return agent;
}

OpampAgent::~OpampAgent() {
  // The parent watch ignores its stop token and sleeps on the lifetime context. Its jthread joins
  // when the member is destroyed, so without this cancel the destructor could wait for as long as
  // the parent process lives.
  if (lifetime_cancel_) lifetime_cancel_();
  // The client's thread calls into this agent, and the custom-capability
  // registry may keep the client alive past it: stop it while every member
  // still exists (a no-op after Shutdown).
  if (opamp_client_) (void)opamp_client_->Stop(Context::Background());  // "not started" when never started
}

Error OpampAgent::Start(const Context&, const std::shared_ptr<component::Host>& host) {
  // report_func_ outlives this call, so it holds the host weakly: it does not prolong the host's
  // life, and events that come after the host is gone are dropped.
  std::weak_ptr<component::Host> weak_host = host;
  report_func_ = [weak_host](const componentstatus::Event& e) {
    if (auto h = weak_host.lock()) componentstatus::ReportStatus(h.get(), e);
  };
  nethttp::Header header;
  for (const auto& [name, value] : cfg_.server.GetHeaders()) header.Set(name, std::string(value));
  Result<std::shared_ptr<configtls::TLSContext>> tls = cfg_.server.GetTLSConfig(lifetime_ctx_);
  if (!tls.ok()) return tls.error();

  if (cfg_.ppid != 0) {
    const int32_t pid = cfg_.ppid;
    const auto interval = cfg_.ppid_poll_interval;
    Context ctx = lifetime_ctx_;
    // Watches the parent process and reports a fatal error once it is gone or cannot be looked up,
    // then ends. report_func_ is set before this thread starts, as the first check runs at once,
    // ahead of any sleep. A cancelled lifetime context makes Sleep return false and ends the loop.
    ppid_task_ = std::jthread([this, ctx, pid, interval](std::stop_token) {
      NameThisThread("opamp-ppid");
      while (true) {
        Result<bool> exists = platform_.process_exists(pid);
        if (!exists.ok()) {
          report_func_(componentstatus::NewFatalErrorEvent(
              Errorf("collector was orphaned, failed to find process with pid {}: {}", pid, exists.error())));
          return;
        }
        if (!*exists) {
          report_func_(componentstatus::NewFatalErrorEvent(
              Error::New(fmt::format("collector was orphaned, process with pid {} does not exist", pid))));
          return;
        }
        if (!ctx.Sleep(interval)) return;
      }
    });
  }

  Result<opamp::HeaderFunc> header_func = MakeHeadersFunc(logger_, cfg_.server, host);
  if (!header_func.ok()) return header_func.error();
  // This has to happen before the settings are filled, because they receive copies of the headers
  // and of the header function.
  if (cfg_.server.IsPlaintextToRemoteHost()) GuardAuthorization(header, *header_func);

  opamp::StartSettings settings{
      .opamp_server_url = cfg_.server.GetEndpoint(),
      .header = header,
      .header_func = *header_func,
      .tls_config = *tls,
      .instance_uid = instance_uid_,
  };
  settings.callbacks.on_connect = [this](const Context&) { logger_.Debug("Connected to the OpAMP server"); };
  settings.callbacks.on_connect_failed = [this](const Context&, const Error& err) {
    if (err) {
      logger_.Error("Failed to connect to the OpAMP server", {ErrorField(err)});
    } else {
      logger_.Error("Failed to connect to the OpAMP server");
    }
  };
  settings.callbacks.on_error = [this](const Context&, const opamp::ServerErrorResponse& resp) {
    logger_.Error("OpAMP server returned an error response", {{"message", resp.error_message}});
  };
  // The client fetches the configuration through this callback, so each request sees the snapshot
  // stored last, not the one known at Start.
  settings.callbacks.get_effective_config = [this](const Context&) { return ComposeEffectiveConfig(); };
  settings.callbacks.on_message = [this](const Context& ctx, const opamp::MessageData& m) { OnMessage(ctx, m); };
  settings.callbacks.on_command = [this](const Context& ctx, const opamp::ServerToAgentCommand& c) {
    return OnCommand(ctx, c);
  };
  // With a socket configured, connections are dialled through its address. The address is copied
  // into the function, so the function does not depend on the pointer obtained here.
  if (const confignet::AddrConfig* socket = cfg_.server.GetSocket()) {
    confignet::AddrConfig addr = *socket;
    settings.dial = [addr](const Context& ctx) { return addr.Dial(ctx); };
  }

  // What the agent announces is set from here on, before the client starts; an error in any of
  // these steps returns with the client not started.
  if (Error err = CreateAgentDescription()) return err;
  if (Error err = opamp_client_->SetAgentDescription(agent_description_)) return err;

  // A host that can list its modules supplies the inventory. For any other host an empty inventory
  // is announced if the capability is on, so the server still gets a hash and five empty kinds.
  if (auto* modules = dynamic_cast<ModuleInfoHost*>(host.get())) {
    InitAvailableComponents(modules->GetModuleInfos());
  } else if (cfg_.capabilities.reports_available_components) {
    InitAvailableComponents(ModuleInfos{});
  }
  if (available_components_) {
    if (Error err = opamp_client_->SetAvailableComponents(*available_components_)) return err;
  }
  if (Error err = opamp_client_->SetCapabilities(cfg_.capabilities.ToAgentCapabilities())) return err;

  logger_.Debug("Starting OpAMP client...");
  // The client gets a background context, so that the end of the caller's start context does not
  // reach it; Shutdown ends it through Stop.
  if (Error err = opamp_client_->Start(Context::Background(), std::move(settings))) return err;
  logger_.Debug("OpAMP client started");
  return {};
}

// Keeps the Authorization header off an unencrypted remote connection, or only warns if the
// configuration permits it. The header has two sources, each handled apart: the fixed headers are
// changed in place, and the header function is wrapped so that its result is filtered on each
// call.
void OpampAgent::GuardAuthorization(nethttp::Header& header, opamp::HeaderFunc& header_func) {
  const std::string endpoint = confighttp::RedactURL(cfg_.server.GetEndpoint());
  if (cfg_.server.GetAllowPlaintextAuthorization()) {
    if (header.Has("Authorization") || header_func) {
      logger_.Warn("Credentials may go to the OpAMP server unencrypted, as allow_plaintext_authorization is set",
                   {{"endpoint", endpoint}});
    }
    return;
  }
  const Logger logger = logger_;
  auto warn = [logger, endpoint] {
    logger.Warn(
        "Not sending the Authorization header unencrypted to an OpAMP server that is not on loopback; use wss or "
        "https, or set allow_plaintext_authorization",
        {{"endpoint", endpoint}});
  };
  if (header.Has("Authorization")) {
    header.Del("Authorization");
    warn();
  }
  if (header_func) {
    // The flag is shared by all copies of the function, so the warning appears once and not on
    // every request; exchange lets exactly one caller win, even with several threads.
    auto warned = std::make_shared<std::atomic<bool>>(false);
    header_func = [inner = header_func, warn, warned](const nethttp::Header& in) {
      nethttp::Header out = inner(in);
      if (out.Has("Authorization")) {
        out.Del("Authorization");
        if (!warned->exchange(true)) warn();
      }
      return out;
    };
  }
}

Error OpampAgent::Shutdown(const Context& ctx) {
  if (lifetime_cancel_) lifetime_cancel_();
  // The lifetime context ends the tasks; their stop tokens wake their waits.
  status_subscription_task_.request_stop();
  component_health_task_.request_stop();
  if (status_subscription_task_.joinable()) status_subscription_task_.join();
  if (component_health_task_.joinable()) component_health_task_.join();
  {
    std::lock_guard lock(health_mu_);
    if (queue_exists_) queue_closed_ = true;
  }
  health_cv_.notify_all();
  logger_.Debug("OpAMP agent shutting down...");
  if (!opamp_client_) return {};
  logger_.Debug("Stopping OpAMP client...");
  Error err = opamp_client_->Stop(ctx);
  if (err) {
    std::string text = err.Message();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Stopping a client that was never started counts as success, so Shutdown can follow a Start
    // that failed early. The text is compared in lower case, so capitals in the message do not
    // matter.
    if (text == "cannot stop because not started") return {};
  }
  return err;
}

std::vector<component::ID> OpampAgent::Dependencies() const { return cfg_.Dependencies(); }

Error OpampAgent::CreateAgentDescription() {
  Result<std::string> hostname = platform_.hostname();
  if (!hostname.ok()) return hostname.error();
  std::map<std::string, std::string> non_ident = {
      {"os.type", "linux"},
      {"host.arch", "amd64"},
      {"host.name", *hostname},
      {"os.description", GetOSDescription()},
  };
  for (const auto& [k, v] : cfg_.agent_description.non_identifying_attributes) non_ident[k] = v;
  if (cfg_.agent_description.include_resource_attributes) {
    for (const auto& [k, v] : resource_attrs_) {
      // These three are already sent as identifying attributes.
      if (k == "service.name" || k == "service.version" || k == "service.instance.id") continue;
      non_ident[k] = v;
    }
  }
  agent_description_ = opamp::AgentDescription{
      .identifying_attributes = {{"service.instance.id", service_instance_id_},
                                 {"service.name", service_name_},
                                 {"service.version", service_version_}},
  };
  for (const auto& [k, v] : non_ident) agent_description_.non_identifying_attributes.push_back({k, v});
  return {};
}

// Example: an ID of ubuntu and a version of 22.04 give "Ubuntu 22.04". A platform lookup that
// fails is logged and gives "linux", so it does not keep the agent from starting.
std::string OpampAgent::GetOSDescription() const {
  Result<std::pair<std::string, std::string>> info = platform_.platform_info();
  if (!info.ok()) {
    logger_.Error("failed getting platform information", {ErrorField(info.error())});
    return "linux";
  }
  return TitleCase(info->first) + " " + info->second;
}

void OpampAgent::UpdateAgentIdentity(const opamp::UID& uid) {
  logger_.Debug("OpAMP agent identity is being changed",
                {{"old_id", opamp::UUIDString(instance_uid_)}, {"new_id", opamp::UUIDString(uid)}});
  instance_uid_ = uid;
}

Error OpampAgent::NotifyConfigSnapshot(const Context& ctx,
                                       std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) {
  if (!cfg_.capabilities.reports_effective_config) return {};
  {
    // The lock is held only while the snapshots are replaced. UpdateEffectiveConfig may call back
    // into ComposeEffectiveConfig, which takes the same lock shared; holding it exclusively across
    // that call would then deadlock.
    std::unique_lock lock(eclk_);
    effective_config_ = snapshot->Effective();
    raw_config_ = cfg_.reports_raw_config ? snapshot->Unexpanded() : std::nullopt;
  }
  return opamp_client_->UpdateEffectiveConfig(ctx);
}

// Returns nothing while the capability is off or before the first snapshot has arrived. The shared
// lock lets several readers compose at once but keeps NotifyConfigSnapshot from swapping the
// snapshots halfway through.
std::optional<opamp::EffectiveConfig> OpampAgent::ComposeEffectiveConfig() const {
  std::shared_lock lock(eclk_);
  if (!cfg_.capabilities.reports_effective_config || !effective_config_) return std::nullopt;
  opamp::EffectiveConfig out;
  // The service hands over a redacted configuration; what it could not
  // know to redact (header values, credentials under plain keys, URL
  // passwords) is redacted here, since the server keeps what it gets.
  out.config_map[""] = {.body = WriteYAML(RedactForServer(effective_config_->ToStringMap())),
                        .content_type = "text/yaml"};
  if (cfg_.reports_raw_config && raw_config_) {
    out.config_map["raw"] = {.body = WriteYAML(RedactForServer(raw_config_->ToStringMap())),
                             .content_type = "text/yaml"};
  }
  return out;
}

void OpampAgent::InitAvailableComponents(const ModuleInfos& infos) {
  if (!cfg_.capabilities.reports_available_components) return;
  available_components_ = opamp::AvailableComponents{
      .hash = GenerateAvailableComponentsHash(infos),
      .components = {{"receivers", KindDetails(infos.receiver)},
                     {"processors", KindDetails(infos.processor)},
                     {"exporters", KindDetails(infos.exporter)},
                     {"extensions", KindDetails(infos.extension)},
                     {"connectors", KindDetails(infos.connector)}},
  };
}

void OpampAgent::InitHealthReporting() {
  // The first report is unhealthy; Ready sends the healthy one.
  SetHealth(opamp::ComponentHealth{});
  status_aggregator_ = std::make_unique<status::Aggregator>(status::ErrorPriority::PermanentFirst);
  auto [queue, unsubscribe] = status_aggregator_->Subscribe(status::ScopeAll, status::kVerbose);
  status_subscription_task_ = std::jthread([this, q = queue, u = unsubscribe](std::stop_token stop) {
    NameThisThread("opamp-status");
    StatusAggregatorEventLoop(stop, q, u);
  });
  {
    std::lock_guard lock(health_mu_);
    // Until this is set ComponentStatusChanged drops events at once, so without health reporting
    // no caller waits for a consumer that does not exist.
    queue_exists_ = true;
  }
  component_health_task_ = std::jthread([this](std::stop_token stop) {
    NameThisThread("opamp-health");
    ComponentHealthEventLoop(stop);
  });
}

// Passes a report to the client, or does nothing if health is not reported. A failure is logged
// and not returned, so it cannot disturb the caller's own work.
void OpampAgent::SetHealth(opamp::ComponentHealth health) {
  if (!cfg_.capabilities.reports_health || !opamp_client_) return;
  health.start_time_unix_nano = health.healthy && start_time_unix_nano_ == 0 ? health.status_time_unix_nano
                                                                             : start_time_unix_nano_;
  if (Error err = opamp_client_->SetHealth(health)) {
    logger_.Error("Could not report health to OpAMP server", {ErrorField(err)});
  }
}

Error OpampAgent::Ready() {
  // The healthy report goes out before ready_ is set. Events held back by ComponentHealthEventLoop
  // are released only by that flag, so the reports they cause follow this one and are not
  // overwritten by it.
  SetHealth(opamp::ComponentHealth{.healthy = true});
  {
    std::lock_guard lock(health_mu_);
    ready_ = true;
  }
  health_cv_.notify_all();
  return {};
}

// Reports unhealthy but leaves ready_ set, so later events still go straight to the aggregator.
Error OpampAgent::NotReady() {
  SetHealth(opamp::ComponentHealth{});
  return {};
}

// Hands an event to the health thread and returns only when it has been taken, like a send on an
// unbuffered channel. It first waits for a free slot, then for its own ticket to be served. If the
// queue closes before that, the event is logged and dropped.
void OpampAgent::ComponentStatusChanged(const componentstatus::InstanceID& source,
                                        const componentstatus::Event& event) {
  std::unique_lock lock(health_mu_);
  if (!queue_exists_) return;
  health_cv_.wait(lock, [&] { return queue_closed_ || !slot_.has_value(); });
  if (!queue_closed_) {
    slot_ = EventSourcePair{source, event};
    const uint64_t mine = ++offered_;
    health_cv_.notify_all();
    // An empty slot would be no proof of delivery, since another caller may have refilled it by
    // the time this one wakes. The counters settle it: the event offered as number 3 has been
    // taken once taken_ reaches 3.
    health_cv_.wait(lock, [&] { return queue_closed_ || taken_ >= mine; });
    if (taken_ >= mine) return;
    slot_.reset();
  }
  logger_.Info("discarding event received after shutdown",
               {{"source", source.ComponentID().String()},
                {"event", std::string(componentstatus::StatusString(event.Status()))}});
}

// Takes events from the slot and records them. Before Ready only StatusStarting passes through;
// others wait in held and are replayed in arrival order once ready_ is set. Events for which a
// caller is waiting are taken promptly even while held back, so component startup is not blocked.
void OpampAgent::ComponentHealthEventLoop(std::stop_token stop) {
  std::vector<EventSourcePair> held;
  bool passing = false;
  std::unique_lock lock(health_mu_);
  while (true) {
    health_cv_.wait(lock, stop, [&] { return slot_.has_value() || queue_closed_ || (!passing && ready_); });
    if (stop.stop_requested() || lifetime_ctx_.Done()) return;
    if (!passing && ready_) {
      passing = true;
      // The mutex is released around RecordStatus, here and below, so callers offering events, and
      // Ready, are not kept waiting by the aggregator's work. held needs no lock because only this
      // thread uses it.
      lock.unlock();
      for (const EventSourcePair& p : held) status_aggregator_->RecordStatus(p.source, p.event);
      held.clear();
      lock.lock();
      continue;
    }
    if (!slot_) return;  // closed
    EventSourcePair pair = std::move(*slot_);
    slot_.reset();
    // Counting and notifying come before the event is recorded: the caller is released once its
    // event is taken, not once it has been processed.
    ++taken_;
    health_cv_.notify_all();
    lock.unlock();
    if (passing || pair.event.Status() == componentstatus::Status::StatusStarting) {
      status_aggregator_->RecordStatus(pair.source, pair.event);
    } else {
      held.push_back(std::move(pair));
    }
    lock.lock();
  }
}

// Turns aggregated statuses into health reports until Pop yields nothing, then unsubscribes. The
// outer optional tells whether the queue delivered an item, the inner one whether that item holds
// a status; items without a status are skipped.
void OpampAgent::StatusAggregatorEventLoop(std::stop_token stop, std::shared_ptr<status::SubscriptionQueue> queue,
                                           status::UnsubscribeFunc unsubscribe) {
  std::optional<componentstatus::Status> last_status;
  std::string last_err;
  while (true) {
    std::optional<std::optional<status::AggregateStatus>> item = queue->Pop(stop);
    if (!item) break;
    if (!item->has_value() || (*item)->Status() == componentstatus::Status::StatusNone) continue;
    const status::AggregateStatus& st = **item;
    std::string err_text = st.Err() ? st.Err().Message() : "";
    // A report goes out only when the overall status or its error text differs from the last one
    // sent. OK, OK, then an error with text "x" gives two reports, and a change from "x" to "y" at
    // the same status gives a third.
    if (last_status == st.Status() && err_text == last_err) continue;
    SetHealth(ConvertComponentHealth(st));
    last_status = st.Status();
    last_err = err_text;
  }
  unsubscribe();
}

// The two parts of a message are handled independently: an invalid new instance id is logged and
// the old one kept, and a custom message alongside it is still processed.
void OpampAgent::OnMessage(const Context&, const opamp::MessageData& msg) {
  if (msg.new_instance_uid) {
    Result<opamp::UID> uid = opamp::UIDFromBytes(*msg.new_instance_uid);
    if (!uid.ok()) {
      logger_.Error("Invalid agent ID provided as new instance UID", {ErrorField(uid.error())});
    } else {
      UpdateAgentIdentity(*uid);
    }
  }
  if (msg.custom_message) custom_capability_registry_->ProcessMessage(msg.custom_message);
}

// Acts on restart commands only, and only if the capability accepts them; anything else returns
// success without effect. The restart request is recorded before the signal is sent, so it is
// already in place when the SIGHUP is handled.
Error OpampAgent::OnCommand(const Context&, const opamp::ServerToAgentCommand& command) {
  if (command.type != opamp::CommandType::Restart) {
    logger_.Debug("ignoring non-restart command");
    return {};
  }
  if (!cfg_.capabilities.accepts_restart_command) return {};
  logger_.Info("received restart command, sending SIGHUP to reload");
  RequestRestart();  // a restart, also of an unchanged configuration
  return platform_.send_hangup();
}

Result<std::shared_ptr<CustomCapabilityHandler>> OpampAgent::Register(const std::string& capability,
                                                                      const CustomCapabilityRegisterOptions& opts) {
  return custom_capability_registry_->Register(capability, opts);
}

}  // namespace quarnel::opampextension
