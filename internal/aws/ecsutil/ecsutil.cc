/*
 * Finds the ECS task metadata endpoint in the environment, fetches JSON from it and decodes it
 * into plain structs. Detection tries the version 4 variable and then version 3, and each value
 * has to pass ValidateEndpoint. A fetch goes through Provider::Get, which turns any status but 200
 * into an error, then through Decode, which parses the text and hands the root to a decoder. The
 * decoders nest, from task to container to limits and networks, and an error in an inner one is
 * passed up as the result.
 */
#include "internal/aws/ecsutil/ecsutil.h"

#include <cstdlib>

#include "config/confighttp/client.h"
#include "internal/aws/credentials.h"
#include "internal/aws/json.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::ecsutil {

namespace {

namespace mh = metadataproviders::metadatahttp;
using json::Element;

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

Result<std::string> FromEnv(const LookupEnv& env, const char* var, int version) {
  // An unset variable is treated as an empty one, so both fail with "endpoint is empty". The
  // temporary string lasts until the call returns, and the result is a copy of its own.
  Result<std::string> endpoint = ValidateEndpoint(env(var).value_or(""));
  if (endpoint.ok()) return endpoint;
  Error err = Errorf("no valid endpoint for environment variable {}: {}", var, endpoint.error());
  return Error::Make<ErrNoTaskMetadataEndpointDetected>(std::move(err), version);
}

Error DecodeLimits(Element v, Limits& out) {
  return json::Members(v, "Limits", [&](std::string_view k, Element m) -> Error {
    if (k == "cpu") {
      // Reading into a local first means the optional is set only after a successful read, so a
      // missing limit stays distinct from a limit of 0.
      double cpu = 0;
      if (Error err = json::Double(m, "CPU", cpu)) return err;
      out.cpu = cpu;
    } else if (k == "memory") {
      uint64_t mem = 0;
      if (Error err = json::UInt(m, "Memory", mem)) return err;
      out.memory = mem;
    }
    return {};
  });
}

// Keys are compared in lower case, so this relies on json::Members delivering them folded;
// EXITCODE then lands in exit_code. Text members go through kTexts and its member pointers: a new
// one needs just a row with a lower-case key. An empty Error means success, which is also the
// answer for unknown members.
Error DecodeContainer(Element v, ContainerMetadata& c) {
  return json::Members(v, "container", [&](std::string_view k, Element m) -> Error {
    struct TextField {
      std::string_view key;
      std::string ContainerMetadata::*field;
    };
    static constexpr TextField kTexts[] = {
        {"containerarn", &ContainerMetadata::container_arn},
        {"name", &ContainerMetadata::container_name},
        {"createdat", &ContainerMetadata::created_at},
        {"dockerid", &ContainerMetadata::docker_id},
        {"dockername", &ContainerMetadata::docker_name},
        {"finishedat", &ContainerMetadata::finished_at},
        {"image", &ContainerMetadata::image},
        {"imageid", &ContainerMetadata::image_id},
        {"knownstatus", &ContainerMetadata::known_status},
        {"logdriver", &ContainerMetadata::log_driver},
        {"startedat", &ContainerMetadata::started_at},
        {"type", &ContainerMetadata::type},
    };
    for (const TextField& f : kTexts) {
      if (k == f.key) return json::Text(m, f.key, c.*f.field);
    }
    if (k == "exitcode") {
      int64_t code = 0;
      if (Error err = json::Int(m, "ExitCode", code)) return err;
      c.exit_code = code;
    } else if (k == "labels") {
      return json::TextMap(m, "Labels", c.labels);
    } else if (k == "limits") {
      return DecodeLimits(m, c.limits);
    } else if (k == "logoptions") {
      // Here ok is the option's key, not a status. Options other than these three, such as
      // awslogs-create-group, are skipped.
      return json::Members(m, "LogOptions", [&](std::string_view ok, Element ov) -> Error {
        if (ok == "awslogs-group") return json::Text(ov, "awslogs-group", c.log_options.log_group);
        if (ok == "awslogs-region") return json::Text(ov, "awslogs-region", c.log_options.region);
        if (ok == "awslogs-stream") return json::Text(ov, "awslogs-stream", c.log_options.stream);
        return {};
      });
    } else if (k == "networks") {
      simdjson::dom::array nets;
      if (m.get_array().get(nets) != simdjson::SUCCESS) return Error::New("json: member \"Networks\" is not an array");
      // Clearing makes a repeated member replace the earlier list, not extend it. A network joins
      // the list only after it has decoded in full.
      c.networks.clear();
      for (Element n : nets) {
        Network net;
        Error err = json::Members(n, "network", [&](std::string_view nk, Element nv) -> Error {
          if (nk == "ipv4addresses") return json::TextList(nv, "IPv4Addresses", net.ipv4_addresses);
          if (nk == "networkmode") return json::Text(nv, "NetworkMode", net.network_mode);
          return {};
        });
        if (err) return err;
        c.networks.push_back(std::move(net));
      }
    }
    return {};
  });
}

Error DecodeTask(Element v, TaskMetadata& t) {
  return json::Members(v, "task", [&](std::string_view k, Element m) -> Error {
    struct TextField {
      std::string_view key;
      std::string TaskMetadata::*field;
    };
    static constexpr TextField kTexts[] = {
        {"availabilityzone", &TaskMetadata::availability_zone},
        {"cluster", &TaskMetadata::cluster},
        {"family", &TaskMetadata::family},
        {"knownstatus", &TaskMetadata::known_status},
        {"launchtype", &TaskMetadata::launch_type},
        {"pullstartedat", &TaskMetadata::pull_started_at},
        {"pullstoppedat", &TaskMetadata::pull_stopped_at},
        {"revision", &TaskMetadata::revision},
        {"servicename", &TaskMetadata::service_name},
        {"taskarn", &TaskMetadata::task_arn},
    };
    for (const TextField& f : kTexts) {
      // The table's key also names the member in errors, so a numeric Revision is reported as
      // "revision", while the members handled below keep their documented spelling.
      if (k == f.key) return json::Text(m, f.key, t.*f.field);
    }
    if (k == "containers") {
      simdjson::dom::array cs;
      if (m.get_array().get(cs) != simdjson::SUCCESS) return Error::New("json: member \"Containers\" is not an array");
      t.containers.clear();
      for (Element e : cs) {
        ContainerMetadata c;
        if (Error err = DecodeContainer(e, c)) return err;
        t.containers.push_back(std::move(c));
      }
    } else if (k == "ephemeralstoragemetrics") {
      return json::Members(m, "EphemeralStorageMetrics", [&](std::string_view ek, Element ev) -> Error {
        // These go straight into plain integers that start at 0, so an absent figure and a
        // reported 0 look the same, unlike the optional limits.
        if (ek == "utilized") return json::Int(ev, "Utilized", t.ephemeral_storage_metrics.utilized);
        if (ek == "reserved") return json::Int(ev, "Reserved", t.ephemeral_storage_metrics.reserved);
        return {};
      });
    } else if (k == "limits") {
      return DecodeLimits(m, t.limits);
    }
    return {};
  });
}

// The parsed document belongs to parser and the elements refer into it, so the decoder must copy
// what it keeps. On an error the partly filled out is dropped and the caller gets just the Error.
template <typename T>
Result<T> Decode(std::string_view text, Error (*decode)(Element, T&)) {
  simdjson::dom::parser parser;
  Element root;
  if (Error err = json::Parse(parser, text, root)) return err;
  T out;
  if (Error err = decode(root, out)) return err;
  return out;
}

// Keeps the URL in an error text on one line. NewTaskMetadataProvider does not validate its
// endpoint, so line breaks can get this far.
std::string StripLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r'; });
  return s;
}

class Provider final : public MetadataProvider {
 public:
  Provider(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  Result<ContainerMetadata> FetchContainerMetadata(const Context& ctx) override {
    Result<std::string> body = Get(ctx, "");
    // Transport and status errors pass through as they are; only decoding failures get the prefix
    // below, so the text shows which stage failed.
    if (!body.ok()) return body.error();
    Result<ContainerMetadata> c = DecodeContainerMetadata(*body);
    if (!c.ok()) {
      return Errorf("encountered unexpected error reading response from ECS Container Metadata Endpoint: {}",
                    c.error());
    }
    return c;
  }

  Result<TaskMetadata> FetchTaskMetadata(const Context& ctx) override {
    Result<std::string> body = Get(ctx, "/task");
    if (!body.ok()) return body.error();
    Result<TaskMetadata> t = DecodeTaskMetadata(*body);
    if (!t.ok()) {
      return Errorf("encountered unexpected error reading response from ECS Task Metadata Endpoint: {}", t.error());
    }
    return t;
  }

 private:
  // The path is appended as it is: no slash is added or removed.
  Result<std::string> Get(const Context& ctx, std::string_view path) {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_ + std::string(path)};
    req.header.Set("Content-Type", "application/json");
    Result<mh::Reply> r = mh::Do(*client_, req);
    if (!r.ok()) return r.error();
    // Other success codes, 204 for example, fail too. The answer's body is left out of the error,
    // which carries just the quoted status.
    if (r->status != 200) {
      return Errorf("request GET {} failed - {}", StripLineBreaks(req.url), Quote(mh::StatusText(r->status)));
    }
    return std::move(r->body);
  }

  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

// The order of the checks matters. Trimming comes first because a trailing newline would otherwise
// count as a control character, and the control check precedes the path shortcut so that it covers
// paths too. The empty check is what makes front() and e[0] valid.
Result<std::string> ValidateEndpoint(std::string_view endpoint) {
  const std::string_view e = Trim(endpoint);
  if (e.empty()) return Error::New("endpoint is empty");
  const std::string quoted = Quote(e);
  for (char c : e) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20 without
    // the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("parse " + quoted + ": net/url: invalid control character in URL");
    }
  }
  if (e.front() == '/') return std::string(e);
  // An absolute URI: a scheme (a letter, then letters, digits, "+", "-",
  // ".") and ":".
  const size_t colon = e.find(':');
  // There is no scheme without a colon, as in "h/v4", or with the colon in first place. The loop
  // starts at 1 because e[0] is held to the stricter letters-only rule here. Text after the colon
  // is not examined.
  bool scheme = colon != std::string_view::npos && colon > 0 &&
                ((e[0] >= 'a' && e[0] <= 'z') || (e[0] >= 'A' && e[0] <= 'Z'));
  for (size_t i = 1; scheme && i < colon; ++i) {
    const char c = e[i];
    scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
  }
  if (!scheme) return Error::New("parse " + quoted + ": invalid URI for request");
  return std::string(e);
}

Result<std::string> GetTMEV4FromEnv(const LookupEnv& env) { return FromEnv(env, kEndpointV4Var, 4); }
Result<std::string> GetTMEV3FromEnv(const LookupEnv& env) { return FromEnv(env, kEndpointV3Var, 3); }

// The version 4 error is dropped once version 3 is tried, so with neither variable set the caller
// sees a missing version of 3.
Result<std::string> GetTMEFromEnv(const LookupEnv& env) {
  Result<std::string> v4 = GetTMEV4FromEnv(env);
  if (v4.ok()) return v4;
  return GetTMEV3FromEnv(env);
}

Result<TaskMetadata> DecodeTaskMetadata(std::string_view json) { return Decode<TaskMetadata>(json, DecodeTask); }

Result<ContainerMetadata> DecodeContainerMetadata(std::string_view json) {
  return Decode<ContainerMetadata>(json, DecodeContainer);
}

std::shared_ptr<MetadataProvider> NewTaskMetadataProvider(std::string endpoint,
                                                          std::shared_ptr<confighttp::Client> client) {
  return std::make_shared<Provider>(std::move(endpoint), std::move(client));
}

Result<std::shared_ptr<MetadataProvider>> NewDetectedTaskMetadataProvider(const component::TelemetrySettings& set,
                                                                          const LookupEnv& env) {
  // Detection runs first, so without an endpoint no client is built. Its error is returned
  // unwrapped and keeps its type, which lets callers find it with As.
  Result<std::string> endpoint = GetTMEFromEnv(env);
  if (!endpoint.ok()) return endpoint.error();
  Result<std::shared_ptr<confighttp::Client>> client = mh::NewDefaultClient(set);
  if (!client.ok()) return client.error();
  return NewTaskMetadataProvider(std::move(*endpoint), std::move(*client));
}

}  // namespace quarnel::aws::ecsutil
