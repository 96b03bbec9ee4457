/*
 * Drives the Consul detector over real HTTP against Agent, a loopback server that plays the Consul
 * agent, and checks the attributes, error texts and requests that result. Agent::New builds a
 * detector whose environment is a map and whose default address is that server; Agent::Detect
 * builds one and runs it at once. The agent's answer can be swapped between detections, and what
 * it was sent is read back through Last. The final test decodes a processor configuration instead
 * and contacts no server.
 */
#include "processor/resourcedetectionprocessor/internal/consul/consul.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cfgmap/testing/conf.h"
#include "featuregate/testing/gate.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::consul {
namespace {

using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::consul;

// The agent's self-description as a Consul agent answers it (trimmed), with
// its own ACL settings in Config that must never reach an error text.
std::string AgentSelf(std::string_view config_fields, std::string_view meta) {
  // config_fields is spliced in behind the last field of Config, so it must be empty or begin with
  // a comma; meta must be a whole JSON value.
  return R"({"Config":{"Datacenter":"dc1","NodeName":"node-7","NodeID":"2e8f5ea8-4dfe-4c1f-a3d6-7b6e0c1f9a41",)"
         R"("Revision":"a9322b9","Server":false,"Version":"1.15.2","ACLToken":"s3cret-agent-token")" +
         std::string(config_fields) +
         R"(},"DebugConfig":{"Bootstrap":false},"Coord":{"Vec":[0,0]},"Member":)"
         R"({"Name":"node-7","Addr":"10.0.0.7","Port":8301},"Stats":{},"Meta":)" +
         std::string(meta) + "}";
}
// Holds more keys than a case allows, so an exact comparison of the attributes also shows that
// unlisted keys are dropped.
const std::string kMeta = R"({"rack":"r12","zone":"eu-1b","os":"linux","consul-network-segment":""})";

// A loopback double of the agent: answers /v1/agent/self with `answer`,
// notes what it was sent.
struct Agent {
  struct Seen {
    std::string target, token, auth;
  };
  // Shared with the handler, which holds its own reference and so does not need the Agent object.
  // mu guards code, body and seen; hang is atomic because the handler polls it without the lock.
  struct State {
    std::mutex mu;
    int code = 200;
    std::string body = AgentSelf("", kMeta);
    std::vector<Seen> seen;
    std::atomic<bool> hang{false};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
  Logs logs;

  Agent() {
    // Port 0 lets the system pick a free port. It has to be read back before the listener is moved
    // into Serve.
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port = l->Port();
    // The wait for hang comes before the lock; held the other way round, a hung request would
    // block Answer and Last.
    auto handler = nethttp::MakeHandler([s = state](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      while (s->hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(s->mu);
      // Noted before the path is checked, so a request to a wrong path is seen as well.
      s->seen.push_back(
          {r.target, std::string(r.header.Get("X-Consul-Token")), std::string(r.header.Get("Authorization"))});
      if (r.path != "/v1/agent/self") {
        w.WriteHeader(404);
        return;
      }
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(s->code);
      (void)w.Write(s->body);
    });
    server = httpserver::Server::New({.handler = handler, .workers = 4});
    EXPECT_FALSE(server->Serve(std::move(*l)));
  }
  ~Agent() {
    // Lets a handler still in the wait loop finish, so that Shutdown does not have to wait for one
    // that cannot end.
    state->hang = false;
    server->Shutdown();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  // Returns a copy made under the lock, or an empty Seen when no request has come in.
  Seen Last() {
    std::lock_guard lock(state->mu);
    return state->seen.empty() ? Seen{} : state->seen.back();
  }
  // Code and body change under one lock, so a request gets a matching pair.
  void Answer(int code, std::string body) {
    std::lock_guard lock(state->mu);
    state->code = code;
    state->body = std::move(body);
  }
  // Points the detector at this agent through CONSUL_HTTP_ADDR unless vars names another; an
  // address in cfg still goes before both. The lookup captures its own copy of vars.
  Result<std::shared_ptr<internal::Detector>> New(Config cfg, bool fail = false,
                                                  std::map<std::string, std::string> vars = {}) {
    if (!vars.contains("CONSUL_HTTP_ADDR")) vars["CONSUL_HTTP_ADDR"] = Address();
    return NewDetectorIn(logs.Settings(), cfg, fail, [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  Result<internal::Detected> Detect(Config cfg, bool fail = false) {
    Result<std::shared_ptr<internal::Detector>> d = New(std::move(cfg), fail);
    // A detector that cannot be built gives its error as the detection's, so callers check one
    // result.
    if (!d.ok()) return d.error();
    return (*d)->Detect(Context::Background());
  }
};

// The values stay default ones, since only the keys are read.
Config Meta(std::initializer_list<std::string> keys) {
  Config c;
  for (const std::string& k : keys) c.meta[k] = cfgmap::Value();
  return c;
}

TEST(ConsulDetector, NodeAndAllowedMetadata) {
  const Attributes node = {
      {"host.name", "node-7"}, {"cloud.region", "dc1"}, {"host.id", "2e8f5ea8-4dfe-4c1f-a3d6-7b6e0c1f9a41"}};
  struct Case {
    std::string name;
    Config cfg;
    bool prefix;
    Attributes meta;  // besides the node attributes
  };
  // Used after the loop, against an agent whose answer has been changed.
  Config host_id_off = Meta({"rack"});
  host_id_off.resource_attributes.host_id.enabled = false;
  // A listed key that the node does not have ("datacenter-rack") adds no attribute, not an empty
  // one.
  const Case cases[] = {
      {"two keys", Meta({"rack", "zone"}), false, {{"rack", "r12"}, {"zone", "eu-1b"}}},
      {"two keys prefixed", Meta({"rack", "zone"}), true, {{"consul.meta.rack", "r12"}, {"consul.meta.zone", "eu-1b"}}},
      {"no keys", Config{}, false, {}},
      {"absent key", Meta({"datacenter-rack"}), false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Agent agent;
    // The gate belongs to the global registry and is read inside Detect, so it has to be set
    // before that call.
    featuregate::testing::ScopedGate gate(PrefixMetaAttributesGate(), tc.prefix);
    Result<internal::Detected> got = agent.Detect(tc.cfg);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    Attributes want = node;
    want.insert(tc.meta.begin(), tc.meta.end());
    EXPECT_EQ(Attrs(*got->resource), want);
    EXPECT_EQ(got->schema_url, "https://opentelemetry.io/schemas/1.40.0");
  }

  Agent agent;
  featuregate::testing::ScopedGate off(PrefixMetaAttributesGate(), false);
  // Without the prefix, a node metadata key can bear the name of a node attribute; the metadata is
  // written later and wins.
  agent.Answer(200, AgentSelf("", R"({"host.name":"from-meta","rack":"r1"})"));
  Result<internal::Detected> got = agent.Detect(Meta({"host.name"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Attrs(*got->resource).at("host.name"), "from-meta");
  got = agent.Detect(host_id_off);
  ASSERT_TRUE(got.ok());
  // The agent still offers "host.name" as metadata, but only rack is listed now, so the node's own
  // name is back.
  EXPECT_EQ(Attrs(*got->resource), (Attributes{{"host.name", "node-7"}, {"cloud.region", "dc1"}, {"rack", "r1"}}));
  // Metadata values that are not texts are skipped: 7 does not become "7", and null does not
  // become "".
  agent.Answer(200, AgentSelf("", R"({"rack":7,"zone":null})"));
  got = agent.Detect(Meta({"rack", "zone"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Attrs(*got->resource), node);
}

// A missing field is a miss named by that field alone: nothing of the
// agent's answer (its ACL token included) is in the text.
TEST(ConsulDetector, IncompleteAnswers) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The bodies with a Config lack, or spoil, one field each, so the expected message does not
  // depend on the order in which the fields are checked.
  const Case cases[] = {
      {"no Config", R"({"Member":{"Name":"node-7"},"Meta":{},"Stats":{"ACLToken":"s3cret-agent-token"}})",
       "failed getting consul agent configuration. was 'Config' returned by consul?"},
      {"no NodeName", R"({"Config":{"Datacenter":"dc1","NodeID":"x","ACLToken":"s3cret-agent-token"}})",
       "failed getting consul hostname. was 'NodeName' returned by consul?"},
      {"Datacenter not a text",
       R"({"Config":{"NodeName":"n","Datacenter":["dc1"],"NodeID":"x","ACLToken":"s3cret-agent-token"}})",
       "failed getting consul datacenter. was 'Datacenter' returned by consul?"},
      {"no NodeID", R"({"Config":{"NodeName":"n","Datacenter":"dc1","ACLToken":"s3cret-agent-token"}})",
       "failed getting node ID. was 'NodeID' returned by consul?"},
      {"garbage", "<html>s3cret-agent-token</html>",
       "failed to get local agent information: the answer is not a JSON object"},
  };
  for (const Case& tc : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(tc.name + (fail ? " failing" : ""));
      Agent agent;
      agent.Answer(200, tc.body);
      Result<internal::Detected> got = agent.Detect(Meta({"rack"}), fail);
      // The debug line holds the bare cause whichever way the flag is set; the returned error puts
      // its own prefix before the same text.
      EXPECT_EQ(agent.logs.ErrorOf("consul metadata unavailable"), tc.error);
      if (fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), "failed to get consul metadata: " + tc.error);
        continue;
      }
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(Attrs(*got->resource).empty());
      EXPECT_EQ(got->schema_url, "");
    }
  }
}

// Three ways for an agent to fail without a usable answer: a refusal, whose status and body are
// both quoted, a body over the size limit, and no reply at all.
TEST(ConsulDetector, RefusedHugeAndHungAgents) {
  Agent refused;
  refused.Answer(403, "ACL not found: s3cret");
  Result<internal::Detected> got = refused.Detect({}, true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to get consul metadata: failed to get local agent information: unexpected response code: 403 "
            "Forbidden (\"ACL not found: s3cret\")");

  Agent huge;
  // The padding alone is kMaxBody bytes long, so the JSON around it takes the body past the limit.
  huge.Answer(200, AgentSelf("", "{\"pad\":\"" + std::string(metadataproviders::metadatahttp::kMaxBody, 'x') + "\"}"));
  got = huge.Detect({}, true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to get consul metadata: failed to get local agent information: metadata answer larger than 1048576 "
            "bytes");

  Agent hung;
  hung.state->hang = true;
  Result<std::shared_ptr<internal::Detector>> d = hung.New({}, true);
  ASSERT_TRUE(d.ok());
  // The handler does not answer while hang is set, so Detect can only come back through this 200
  // ms deadline.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  got = (*d)->Detect(ctx);
  // Releases the waiting handler as soon as the detection is over, before the checks, which may
  // leave the test early.
  hung.state->hang = false;
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), Context::DeadlineExceeded())) << got.error().Message();
}

TEST(ConsulDetector, ClientSettings) {
  Agent agent;
  // mkdtemp replaces the X's in place, so tmpl is the directory's real name from then on and
  // serves for the removal below.
  char tmpl[] = "/tmp/consul_token_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string token_file = std::string(tmpl) + "/token";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // detector reads it. The newline must not reach the header: the token expected later is
  // "file-token-1".
  std::ofstream(token_file) << "file-token-1\n";

  // From the variables alone.
  Result<std::shared_ptr<internal::Detector>> d = agent.New({}, true,
                                                            {{"CONSUL_HTTP_TOKEN", "env-token"},
                                                             {"CONSUL_HTTP_AUTH", "user:pw"},
                                                             {"CONSUL_NAMESPACE", "team a"},
                                                             {"CONSUL_PARTITION", "p1"}});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->Detect(Context::Background()).ok());
  // The namespace "team a" has to be escaped in the query, hence %20.
  EXPECT_EQ(agent.Last().target, "/v1/agent/self?ns=team%20a&partition=p1");
  EXPECT_EQ(agent.Last().token, "env-token");
  // The credentials of CONSUL_HTTP_AUTH travel in a header of their own, beside the token.
  EXPECT_EQ(agent.Last().auth, "Basic dXNlcjpwdw==");

  // The section replaces them; its token file wins and is read at every
  // request.
  Config c;
  c.datacenter = "dc2";
  c.token = configopaque::String("section-token");
  c.token_file = token_file;
  // A second agent tells where the address came from: the section has none yet, so the variable
  // leads the request to other. Once c.address is set, the same variable loses and the request
  // reaches agent.
  Agent other;
  d = agent.New(c, true, {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_ADDR", other.Address()}});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->Detect(Context::Background()).ok());
  EXPECT_EQ(other.Last().target, "/v1/agent/self?dc=dc2");
  c.address = agent.Address();
  d = agent.New(c, true, {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_ADDR", other.Address()}});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->Detect(Context::Background()).ok());
  EXPECT_EQ(agent.Last().target, "/v1/agent/self?dc=dc2");
  // Three tokens are given here: the file goes before the section's "section-token", and that
  // before "env-token".
  EXPECT_EQ(agent.Last().token, "file-token-1");
  // The same detector is asked again without being rebuilt, so the new token can only come from a
  // fresh read of the file.
  std::ofstream(token_file) << "file-token-2";
  ASSERT_TRUE((*d)->Detect(Context::Background()).ok());
  EXPECT_EQ(agent.Last().token, "file-token-2");
  // An address may carry its scheme. With the token file cleared, the section's own token is the
  // one sent.
  c.address = "http://" + agent.Address();
  c.token_file.clear();
  d = agent.New(c, true);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->Detect(Context::Background()).ok());
  EXPECT_EQ(agent.Last().token, "section-token");
  std::filesystem::remove_all(tmpl);

  struct Case {
    std::map<std::string, std::string> vars;
    std::string address;
    std::string error;
  };
  // These are errors of construction, returned although the fail flag is off: the flag covers
  // missing metadata, not wrong settings. Rows with an empty address leave the agent's own in
  // force, so the variable under test is what fails.
  const Case cases[] = {
      {{{"CONSUL_HTTP_SSL", "maybe"}}, "", "failed creating consul client: CONSUL_HTTP_SSL: not a boolean: \"maybe\""},
      {{{"CONSUL_HTTP_SSL_VERIFY", "no"}},
       "",
       "failed creating consul client: CONSUL_HTTP_SSL_VERIFY: not a boolean: \"no\""},
      {{{"CONSUL_CAPATH", "/etc/consul/ca"}},
       "",
       "failed creating consul client: CONSUL_CAPATH is not supported: name one CA file in CONSUL_CACERT"},
      {{}, "ftp://127.0.0.1:8500", "failed creating consul client: unknown protocol scheme: ftp"},
      {{}, "unix:///run/consul.sock", "failed creating consul client: unknown protocol scheme: unix"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    Config cfg;
    cfg.address = tc.address;
    Result<std::shared_ptr<internal::Detector>> bad = agent.New(cfg, false, tc.vars);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), tc.error);
  }
  // The lookup finds nothing, so these are the client's built-in defaults.
  Result<mp::ClientConfig> defaults = mp::DefaultClientConfig([](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->address, "localhost:8500");
  EXPECT_EQ(defaults->scheme, "http");
}

// The consul and openshift sections are decoded into their own records and
// handed to the detector of each name; tokens never print.
TEST(ConsulDetector, SectionsOfTheProcessor) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
detectors: [consul, openshift]
consul:
  address: 10.0.0.2:8500
  datacenter: dc9
  token: acl-secret
  token_file: /etc/consul/token
  namespace: team-a
  meta: {rack: "", zone: 3}
  resource_attributes:
    host.id: {enabled: false}
openshift:
  address: https://api.example:6443
  token: bearer-secret
  tls: {insecure: true}
  resource_attributes:
    cloud.region: {enabled: false}
)");
  Error err = conf.Unmarshal(&pc);
  ASSERT_FALSE(err) << err.Message();
  // Kept in a named variable because c points into it. The pointer form of any_cast gives null on
  // another type, which the assertion turns into a plain failure.
  const std::any consul_section = pc.detector_config.GetConfigFromType("consul");
  const Config* c = std::any_cast<Config>(&consul_section);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->address, "10.0.0.2:8500");
  EXPECT_EQ(c->datacenter, "dc9");
  // An explicit conversion gives the real token, while the text form used for printing gives only
  // the placeholder.
  EXPECT_EQ(std::string(c->token), "acl-secret");
  EXPECT_EQ(c->token.MarshalText(), "[REDACTED]");
  EXPECT_EQ(c->token_file, "/etc/consul/token");
  EXPECT_EQ(c->consul_namespace, "team-a");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c->meta) keys.push_back(k);
  // The map keeps its keys sorted, so the order is fixed; zone: 3 shows that a value need not be a
  // text.
  EXPECT_EQ(keys, (std::vector<std::string>{"rack", "zone"}));
  EXPECT_FALSE(c->resource_attributes.host_id.enabled);
  // Switching one attribute off leaves the others at their default, which is on.
  EXPECT_TRUE(c->resource_attributes.host_name.enabled);
  const std::any openshift_section = pc.detector_config.GetConfigFromType("openshift");
  const openshift::Config* o = std::any_cast<openshift::Config>(&openshift_section);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->address, "https://api.example:6443");
  EXPECT_EQ(std::string(o->token), "bearer-secret");
  EXPECT_TRUE(o->tls.insecure);
  EXPECT_FALSE(o->resource_attributes.cloud_region.enabled);
  EXPECT_TRUE(o->resource_attributes.k8s_cluster_name.enabled);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::consul
