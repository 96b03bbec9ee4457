#include "internal/k8sclient/k8stest/fake_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/configtls/configtls.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/curl_client.h"

namespace quarnel::k8sclient::k8stest {

using Json = nlohmann::json;

namespace {

struct Kind {
  std::string group, version, resource, kind;
  bool namespaced;
};

// Discovery and routing both read this table, so a new row is enough to make a kind listable and
// watchable. Rows of one group must share a version, because GroupVersionOf takes the first row it
// finds for a group.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"", "v1", "pods", "Pod", true},
      {"", "v1", "nodes", "Node", false},
      {"", "v1", "namespaces", "Namespace", false},
      {"", "v1", "services", "Service", true},
      {"", "v1", "configmaps", "ConfigMap", true},
      {"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true},
      {"", "v1", "persistentvolumes", "PersistentVolume", false},
      {"", "v1", "endpoints", "Endpoints", true},
      {"discovery.k8s.io", "v1", "endpointslices", "EndpointSlice", true},
      {"apps", "v1", "replicasets", "ReplicaSet", true},
      {"apps", "v1", "deployments", "Deployment", true},
      {"apps", "v1", "statefulsets", "StatefulSet", true},
      {"apps", "v1", "daemonsets", "DaemonSet", true},
      {"batch", "v1", "jobs", "Job", true},
      {"batch", "v1", "cronjobs", "CronJob", true},
      {"networking.k8s.io", "v1", "ingresses", "Ingress", true},
      {"", "v1", "events", "Event", true},
      {"", "v1", "secrets", "Secret", true},
      {"events.k8s.io", "v1", "events", "Event", true},
      {"", "v1", "replicationcontrollers", "ReplicationController", true},
      {"", "v1", "resourcequotas", "ResourceQuota", true},
      // Served only once ServeGroup names the group.
      {"autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true},
      {"quota.openshift.io", "v1", "clusterresourcequotas", "ClusterResourceQuota", false},
  };
  return kinds;
}

// Groups the server serves only after ServeGroup.
bool OptInGroup(std::string_view group) { return group == "autoscaling" || group == "quota.openshift.io"; }

// The version a group is served at.
std::string GroupVersionOf(std::string_view group) {
  for (const Kind& k : Kinds()) {
    if (k.group == group) return k.version;
  }
  // Groups without a row fall back to v1, so discovery can still print a version for a name that
  // was only given to ServeGroup.
  return "v1";
}

// Gives "pods" for the core group and "apps/deployments" for a named one. Put, Delete and Forbid
// take their resource argument in this same form; the group prefix keeps the core "events" apart
// from "events.k8s.io/events".
std::string KindKey(const Kind& k) { return k.group.empty() ? k.resource : k.group + "/" + k.resource; }

// The returned pointer refers to the static table, so it stays valid after the call. Null means
// the group has no such resource, which Serve turns into a 404.
const Kind* FindKind(std::string_view group, std::string_view resource) {
  for (const Kind& k : Kinds()) {
    if (k.group == group && k.resource == resource) return &k;
  }
  return nullptr;
}

// One entry of the watch log. Entries are appended in rising rv order, which ServeWatch relies on
// for its binary search.
struct Event {
  int64_t rv;
  std::string type;
  std::string resource;  // KindKey
  Json object;
};

// One parsed selector term.
struct Term {
  std::string key, op;  // "=", "!=", "in", "notin", "exists", "!"
  std::vector<std::string> values;
};

// Splits a selector at its top-level commas: "a in (x,y),b=c" gives "a in (x,y)" and "b=c",
// because the comma inside the parentheses is seen at depth 1.
std::vector<std::string> SplitTop(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  int paren = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escaped character is copied together with its backslash, so an escaped comma does not
    // split the term and Unescape can still recognise the escape later.
    if (c == '\\' && i + 1 < s.size()) {
      cur += c;
      cur += s[++i];
      continue;
    }
    if (c == '(') ++paren;
    if (c == ')') --paren;
    if (c == ',' && paren == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Turns selector text into terms that Matches requires to hold together; empty text gives no terms
// and so matches everything. Set and existence forms are label syntax, while field mode adds
// unescaping of values.
std::vector<Term> ParseSelector(std::string_view text, bool field) {
  std::vector<Term> terms;
  for (std::string part : SplitTop(text)) {
    part = Trim(part);
    Term t;
    // The leading space matters: "tier notin (web)" contains "in (" but not " in (", so the two
    // operators are not confused.
    size_t in = part.find(" in (");
    size_t notin = part.find(" notin (");
    // For "tier in (web, db)" the key is the text before the operator, the inner text is "web,
    // db", and the values become "web" and "db" after trimming.
    if (!field && (in != std::string::npos || notin != std::string::npos)) {
      size_t at = in != std::string::npos ? in : notin;
      t.key = Trim(part.substr(0, at));
      t.op = in != std::string::npos ? "in" : "notin";
      std::string inner = part.substr(part.find('(') + 1);
      inner = inner.substr(0, inner.find(')'));
      // Must be tested before the single "=", since "a!=b" also contains "=" and would otherwise
      // be read as key "a!" with value "b".
      for (const std::string& v : SplitTop(inner)) t.values.push_back(Trim(v));
    } else if (size_t ne = part.find("!="); ne != std::string::npos) {
      t.key = part.substr(0, ne);
      t.op = "!=";
      t.values = {field ? Unescape(part.substr(ne + 2)) : part.substr(ne + 2)};
    } else if (size_t eq = part.find('='); eq != std::string::npos) {
      // Field values escape "=", so the first unescaped one splits.
      t.key = part.substr(0, eq);
      std::string v = part.substr(eq + 1);
      // Accepts the "==" spelling: "a==b" splits at the first "=", leaving "=b", and dropping its
      // first character gives the value "b".
      if (!v.empty() && v.front() == '=') v.erase(0, 1);
      t.op = "=";
      t.values = {field ? Unescape(v) : v};
    } else if (!part.empty() && part.front() == '!') {
      t.key = part.substr(1);
      t.op = "!";
    } else {
      t.key = part;
      t.op = "exists";
    }
    terms.push_back(std::move(t));
  }
  return terms;
}

// Walks a dotted path one object at a time: "spec.nodeName" goes to "spec", then to "nodeName". A
// missing step or a value that is not a string gives "", so "spec.nodeName=" selects pods that
// have no node yet.
std::string FieldValue(const Json& obj, const std::string& field) {
  const Json* cur = &obj;
  size_t start = 0;
  while (start <= field.size()) {
    size_t dot = field.find('.', start);
    std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object() || !cur->contains(part)) return "";
    cur = &(*cur)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// Evaluates both selectors as one conjunction, stopping at the first term that fails. Lists and
// watches share it, so an object filtered out of one is filtered out of the other.
bool Matches(const Json& obj, const std::vector<Term>& labels, const std::vector<Term>& fields) {
  const Json* lbl = nullptr;
  if (obj.contains("metadata") && obj["metadata"].contains("labels")) lbl = &obj["metadata"]["labels"];
  // Keeps a missing label distinct from an empty one. An absent label fails "=" and "in" but
  // passes "!=" and "notin", as in Kubernetes.
  auto label = [&](const std::string& k) -> std::optional<std::string> {
    if (lbl == nullptr || !lbl->contains(k)) return std::nullopt;
    return (*lbl)[k].get<std::string>();
  };
  for (const Term& t : labels) {
    std::optional<std::string> v = label(t.key);
    if (t.op == "=" && v != t.values[0]) return false;
    if (t.op == "!=" && v == t.values[0]) return false;
    if (t.op == "exists" && !v) return false;
    if (t.op == "!" && v) return false;
    if (t.op == "in" && (!v || std::find(t.values.begin(), t.values.end(), *v) == t.values.end())) return false;
    if (t.op == "notin" && v && std::find(t.values.begin(), t.values.end(), *v) != t.values.end()) return false;
  }
  for (const Term& t : fields) {
    std::string v = FieldValue(obj, t.key);
    if (t.op == "=" && v != t.values[0]) return false;
    if (t.op == "!=" && v == t.values[0]) return false;
  }
  return true;
}

// Reads metadata through a const reference, so the key must exist. Put ensures that by creating
// the metadata object when the input has none.
Json MetadataOnly(const Json& obj) {
  return Json{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", obj["metadata"]}};
}

// Headers have to be set before WriteHeader sends them, and the body follows last. Callers release
// the state mutex first, so a slow client does not hold up other requests.
void WriteJSON(nethttp::ResponseWriter& w, int status, const Json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

// Uses the Kubernetes Status shape, which lets a client read the reason and code from the body as
// well as from the HTTP status line.
void WriteStatus(nethttp::ResponseWriter& w, int code, std::string_view reason, std::string_view message) {
  WriteJSON(w, code,
            Json{{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", Json::object()},
                 {"status", "Failure"},
                 {"message", message},
                 {"reason", reason},
                 {"code", code}});
}

}  // namespace

// Shared by the FakeServer methods and the request handlers, which run on server threads. The
// mutex guards the object table, the log, the counters and the settings that can change while the
// server runs.
struct FakeServer::State {
  FakeServerOptions opts;
  httpserver::testing::TestPKI pki;
  std::shared_ptr<configtls::TLSContext> tls;
  std::unique_ptr<httpserver::Server> server;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t rv = 1000;
  // Only a marker: log entries stay in memory. A watch or continue token is refused when its
  // version is below this, while one equal to it is accepted, since it needs only later events.
  int64_t compacted = 0;  // versions at or below are gone
  // A counter instead of a flag: each watch remembers the value it started with and ends when it
  // differs. One increment therefore ends every open watch without affecting those opened
  // afterwards.
  uint64_t cut_generation = 0;
  uint64_t bookmark_generation = 0;
  // The sorted inner map gives lists a stable order, which paging needs in order to go on after a
  // given key.
  std::map<std::string, std::map<std::string, Json>> objects;  // kind key → ns/name → object
  // Append-only, because each open watch holds its position as an index into this vector. Removing
  // entries would shift those positions.
  std::vector<Event> events;
  std::vector<std::string> requests;
  // What requests must present now. It starts as opts.token but SetToken changes it alone, so
  // Config and WriteKubeconfig keep handing out the original token.
  std::string token;
  Intercept intercept;
  // An empty ns covers every scope. A set ns covers requests in that namespace only, so a
  // cluster-wide list of the same resource still passes.
  struct Refusal {
    std::string resource, ns;
    bool watch_only;
  };
  std::vector<Refusal> forbidden;
  std::vector<std::string> extra_groups;
  std::vector<std::string> unserved_group_versions;
  int open_watches = 0;
  uint64_t uid_counter = 0;

  void Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);
  void ServeResource(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Kind& kind, const std::string& ns,
                     const std::string& name);
  void ServeWatch(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Kind& kind, const std::string& ns,
                  bool metadata);
  // Call with mu held and rv already raised for this change, since the entry takes the current rv
  // as its version. It also wakes the waiting watches.
  void Record(const std::string& kind, const std::string& type, const Json& obj) {
    events.push_back({rv, type, kind, obj});
    cv.notify_all();
  }
};

// Throws when the certificate cannot be loaded or the port cannot be bound. The TLS context is
// built even for plain HTTP; opts.tls decides in Start whether it is used.
FakeServer::FakeServer(FakeServerOptions opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  state_->token = state_->opts.token;
  configtls::ServerConfig sc;
  sc.config.cert_file = state_->pki.server_cert;
  sc.config.key_file = state_->pki.server_key;
  Result<std::shared_ptr<configtls::TLSContext>> tls = sc.LoadTLSConfig();
  if (!tls.ok()) throw std::runtime_error("fake API server TLS: " + tls.error().Message());
  state_->tls = *tls;
  if (state_->opts.start) {
    if (Error err = Start()) throw std::runtime_error("fake API server: " + err.Message());
  } else {
    // Reserve a port now, so that URL() is known before the server starts.
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error("fake API server: " + l.error().Message());
    state_->port = l->Port();
  }
}

FakeServer::~FakeServer() { Stop(); }

// Can be called repeatedly, as it stops a running server first. With port 0 the system picks a
// free port; the number is then kept, so later starts bind the same one and URL() does not change.
Error FakeServer::Start() {
  Stop();
  Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:" + std::to_string(state_->port));
  if (!l.ok()) return l.error();
  state_->port = l->Port();
  if (state_->opts.tls) {
    SSL_CTX* ctx = state_->tls->Ctx();
    httpserver::SetServerALPN(ctx);
    l->SetTLS(ctx, state_->tls);
  }
  // State owns the server, which owns the handler, so a shared pointer here would form a cycle and
  // keep State alive forever. Locking the weak pointer keeps State alive for the length of one
  // request.
  std::weak_ptr<State> weak = state_;
  auto handler = nethttp::MakeHandler([weak](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (auto s = weak.lock()) s->Serve(w, r);
  });
  // ServeWatch does not return until its watch ends, so each open watch occupies a handler call
  // for its whole life and many must be able to run side by side.
  state_->server = httpserver::Server::New({.handler = handler, .io_threads = 2, .workers = 64});
  return state_->server->Serve(std::move(*l));
}

// Ends the watches before shutting down, because their loops look at the cut counter, the request
// context and their deadline, not at the server. The mutex is released first, as a finishing watch
// needs it to lower open_watches.
void FakeServer::Stop() {
  if (state_->server == nullptr) return;
  {
    std::lock_guard lock(state_->mu);
    ++state_->cut_generation;
  }
  state_->cv.notify_all();
  state_->server->Shutdown();
  state_->server.reset();
}

std::string FakeServer::URL() const {
  return std::string(state_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}
int FakeServer::Port() const { return state_->port; }
std::string FakeServer::CAFile() const { return state_->pki.ca; }

RestConfig FakeServer::Config() const {
  RestConfig rc;
  rc.host = URL();
  if (state_->opts.tls) rc.ca_file = CAFile();
  rc.bearer_token = state_->opts.token;
  rc.qps = 1000;
  rc.burst = 1000;
  return rc;
}

// Writes into the directory of the test certificates and replaces the file of an earlier call. The
// address stays right across Restart because the port is kept.
std::string FakeServer::WriteKubeconfig() const {
  std::string path = (state_->pki.dir / "kubeconfig").string();
  std::ofstream out(path);
  out << "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
      << "clusters:\n- name: fake\n  cluster:\n    server: " << URL() << "\n    certificate-authority: " << CAFile()
      << "\nusers:\n- name: fake-user\n  user:\n    token: " << state_->opts.token
      << "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake-user\n";
  return path;
}

// Adds or replaces one object and returns its new version; the first call returns 1001. Parsing
// comes before the lock and any change, so malformed JSON throws with the state untouched.
int64_t FakeServer::Put(std::string_view resource, std::string_view text) {
  Json obj = Json::parse(text);
  std::lock_guard lock(state_->mu);
  Json& meta = obj["metadata"];
  std::string ns = meta.value("namespace", "");
  std::string key = ns.empty() ? meta.value("name", "") : ns + "/" + meta.value("name", "");
  auto& table = state_->objects[std::string(resource)];
  auto it = table.find(key);
  // An update without a uid inherits the stored one, so clients see the same object. A new object
  // gets one from the counter, the first ending in 100000000001; deleting and putting again
  // therefore gives a different uid.
  if (!meta.contains("uid")) {
    meta["uid"] = it != table.end() ? it->second["metadata"]["uid"].get<std::string>()
                                    : "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++state_->uid_counter);
  }
  if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = "2026-12-01T10:00:00Z";
  meta["resourceVersion"] = std::to_string(++state_->rv);
  std::string type = it == table.end() ? "ADDED" : "MODIFIED";
  table[key] = obj;
  state_->Record(std::string(resource), type, obj);
  return state_->rv;
}

namespace {
// Must build keys exactly as Put does: "default/web" for a namespaced object, the bare name for a
// cluster-scoped one. Otherwise the deletes would not find what Put stored.
std::string ObjKey(std::string_view ns, std::string_view name) {
  return ns.empty() ? std::string(name) : std::string(ns) + "/" + std::string(name);
}
}  // namespace

// Returns false and leaves the version alone when there is no such object. The DELETED event
// carries the last content with the version of the deletion, so a client can resume from it.
bool FakeServer::Delete(std::string_view resource, std::string_view ns, std::string_view name) {
  std::lock_guard lock(state_->mu);
  auto& table = state_->objects[std::string(resource)];
  auto it = table.find(ObjKey(ns, name));
  if (it == table.end()) return false;
  Json obj = it->second;
  table.erase(it);
  obj["metadata"]["resourceVersion"] = std::to_string(++state_->rv);
  state_->Record(std::string(resource), "DELETED", obj);
  return true;
}

// Makes an object vanish so that clients learn of it only by listing again. If the version was
// 1005, the deletion takes 1006 and compacts to 1006, so a watch resuming from 1005 is refused.
bool FakeServer::DeleteSilently(std::string_view resource, std::string_view ns, std::string_view name) {
  {
    std::lock_guard lock(state_->mu);
    auto& table = state_->objects[std::string(resource)];
    auto it = table.find(ObjKey(ns, name));
    if (it == table.end()) return false;
    // Every watch is cut before the delete happens, and its event is
    // compacted away at once: a watch resuming from before gets 410.
    ++state_->cut_generation;
    Json obj = it->second;
    table.erase(it);
    obj["metadata"]["resourceVersion"] = std::to_string(++state_->rv);
    state_->Record(std::string(resource), "DELETED", obj);
    state_->compacted = state_->rv;
  }
  state_->cv.notify_all();
  return true;
}

// Open watches go on undisturbed; the mark is consulted only when a watch starts or a list
// continues. The current version itself remains usable.
void FakeServer::Compact() {
  std::lock_guard lock(state_->mu);
  state_->compacted = state_->rv;
}

// Keeps the objects but makes every earlier version too old. With two objects at version 1003, the
// mark becomes 1001003 and the objects get 1001004 and 1001005; no events are logged for this. The
// lock ends before Stop, which takes the same non-recursive mutex.
void FakeServer::Restart() {
  {
    std::lock_guard lock(state_->mu);
    state_->rv += 1000000;
    state_->compacted = state_->rv;
    // Every object is rewritten at a new version, as after a restore.
    for (auto& [kind, table] : state_->objects) {
      for (auto& [key, obj] : table) obj["metadata"]["resourceVersion"] = std::to_string(++state_->rv);
    }
  }
  Stop();
  if (Error err = Start()) throw std::runtime_error("fake API server restart: " + err.Message());
}

// Leaves the server and its log as they are, so a client that reconnects from its last version
// receives the events it missed.
void FakeServer::CutWatches() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->cut_generation;
  }
  state_->cv.notify_all();
}

// Reaches only watches that asked for bookmarks, and a watch skips it if the version has not moved
// since its previous bookmark.
void FakeServer::BookmarkNow() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->bookmark_generation;
  }
  state_->cv.notify_all();
}

// Takes effect from the next request; watches already open are not checked again. An empty token
// turns the check off.
void FakeServer::SetToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

// Rules add up until ClearForbidden and are checked when a request arrives, so an open watch is
// not ended by a new rule.
void FakeServer::Forbid(std::string_view resource, std::string_view ns, bool watch_only) {
  std::lock_guard lock(state_->mu);
  state_->forbidden.push_back({std::string(resource), std::string(ns), watch_only});
}

void FakeServer::ClearForbidden() {
  std::lock_guard lock(state_->mu);
  state_->forbidden.clear();
}

void FakeServer::ServeGroup(std::string_view group) {
  std::lock_guard lock(state_->mu);
  state_->extra_groups.emplace_back(group);
}

// Takes "group/version". The group then appears in discovery while requests to it get 503, as with
// an aggregated API whose backend is down.
void FakeServer::AddUnservedGroup(std::string_view group_version) {
  std::lock_guard lock(state_->mu);
  state_->unserved_group_versions.emplace_back(group_version);
}

// The hook runs after the token check and returns true once it has answered the request itself. It
// may be called from several server threads at once.
void FakeServer::SetIntercept(Intercept fn) {
  std::lock_guard lock(state_->mu);
  state_->intercept = std::move(fn);
}

int64_t FakeServer::ResourceVersion() const {
  std::lock_guard lock(state_->mu);
  return state_->rv;
}

std::vector<std::string> FakeServer::Objects(std::string_view resource) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  auto it = state_->objects.find(std::string(resource));
  if (it == state_->objects.end()) return out;
  for (const auto& [key, obj] : it->second) out.push_back(obj.dump());
  return out;
}

// Raw request targets, query included, in the order they were recorded. Requests refused for a bad
// token are among them, since recording comes first.
std::vector<std::string> FakeServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int FakeServer::OpenWatches() const {
  std::lock_guard lock(state_->mu);
  return state_->open_watches;
}

void FakeServer::State::Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  Intercept hook;
  std::string want;
  {
    std::lock_guard lock(mu);
    requests.push_back(r.target);
    hook = intercept;
    want = token;
  }
  if (!want.empty() && r.header.Get("Authorization") != "Bearer " + want) {
    return WriteStatus(w, 401, "Unauthorized", "Unauthorized");
  }
  if (hook && hook(w, r)) return;
  std::vector<std::string> parts;
  {
    // Splits the path into segments and ignores empty ones, so doubled or trailing slashes make no
    // difference to routing.
    std::string_view p = r.path;
    while (!p.empty()) {
      if (p.front() == '/') {
        p.remove_prefix(1);
        continue;
      }
      size_t slash = p.find('/');
      parts.emplace_back(p.substr(0, slash));
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
  }
  if (parts.size() == 1 && parts[0] == "api") {
    return WriteJSON(w, 200,
                     Json{{"kind", "APIVersions"},
                          {"versions", {"v1"}},
                          {"serverAddressByClientCIDRs",
                           {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:" + std::to_string(port)}}}}});
  }
  if (parts.size() == 1 && parts[0] == "apis") {
    Json groups = Json::array();
    std::vector<std::string> names = {"apps", "batch"};
    std::vector<std::string> unserved;
    {
      std::lock_guard lock(mu);
      names.insert(names.end(), extra_groups.begin(), extra_groups.end());
      unserved = unserved_group_versions;
    }
    for (const std::string& g : names) {
      const std::string v = GroupVersionOf(g);
      Json gv = {{"groupVersion", g + "/" + v}, {"version", v}};
      groups.push_back({{"name", g}, {"versions", {gv}}, {"preferredVersion", gv}});
    }
    // For "metrics.k8s.io/v1beta1" the name is the part before the slash and the version the part
    // after it.
    for (const std::string& full : unserved) {
      std::string g = full.substr(0, full.find('/'));
      Json gv = {{"groupVersion", full}, {"version", full.substr(full.find('/') + 1)}};
      groups.push_back({{"name", g}, {"versions", {gv}}, {"preferredVersion", gv}});
    }
    return WriteJSON(w, 200, Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
  }
  if (parts.size() == 1 && parts[0] == "version") {
    return WriteJSON(w, 200,
                     Json{{"major", "1"}, {"minor", "30"}, {"gitVersion", "v1.30.0"}, {"platform", "linux/amd64"}});
  }
  std::string group, version;
  // Index of the first segment after the group and version: 2 for /api/v1/pods, 3 for
  // /apis/apps/v1/deployments. A path that ends there asks for the resource list, so past that
  // check rest has at least one element.
  size_t at = 0;
  if (!parts.empty() && parts[0] == "api" && parts.size() >= 2) {
    version = parts[1];
    at = 2;
  } else if (!parts.empty() && parts[0] == "apis" && parts.size() >= 3) {
    group = parts[1];
    version = parts[2];
    at = 3;
    std::lock_guard lock(mu);
    for (const std::string& gv : unserved_group_versions) {
      if (gv == group + "/" + version) {
        return WriteStatus(w, 503, "ServiceUnavailable", "the server is currently unable to handle the request");
      }
    }
  } else {
    return WriteStatus(w, 404, "NotFound", "the server could not find the requested resource");
  }
  // Only the version from the table is answered, so autoscaling is found at v2 and gives 404 at
  // v1. Opt-in groups must also have been named by ServeGroup.
  bool served = version == GroupVersionOf(group);
  if (served && OptInGroup(group)) {
    std::lock_guard lock(mu);
    served = std::find(extra_groups.begin(), extra_groups.end(), group) != extra_groups.end();
  }
  if (!served) return WriteStatus(w, 404, "NotFound", "the server could not find the requested resource");
  if (parts.size() == at) {
    Json resources = Json::array();
    for (const Kind& k : Kinds()) {
      if (k.group != group) continue;
      resources.push_back({{"name", k.resource},
                           {"singularName", ""},
                           {"namespaced", k.namespaced},
                           {"kind", k.kind},
                           {"verbs", {"get", "list", "watch"}}});
    }
    return WriteJSON(w, 200,
                     Json{{"kind", "APIResourceList"},
                          {"apiVersion", "v1"},
                          {"groupVersion", group.empty() ? "v1" : group + "/" + version},
                          {"resources", resources}});
  }
  std::string ns, resource, name;
  std::vector<std::string> rest(parts.begin() + static_cast<long>(at), parts.end());
  // Three segments are needed to mean a namespace scope. /namespaces/default/pods/web yields ns
  // "default", resource "pods" and name "web", while /namespaces/default is the namespace object
  // itself.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    ns = rest[1];
    resource = rest[2];
    if (rest.size() >= 4) name = rest[3];
  } else {
    resource = rest[0];
    if (rest.size() >= 2) name = rest[1];
  }
  const Kind* kind = FindKind(group, resource);
  if (kind == nullptr) return WriteStatus(w, 404, "NotFound", "the server could not find the requested resource");
  ServeResource(w, r, *kind, ns, name);
}

// Refusals are decided first, so they cover watches, gets and lists alike. What remains is a
// watch, handed on without the lock, a get when a name is present, or a list.
void FakeServer::State::ServeResource(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Kind& kind,
                                      const std::string& ns, const std::string& name) {
  std::string accept(r.header.Get("Accept"));
  bool metadata = accept.find("as=PartialObjectMetadata") != std::string::npos;
  auto first = [&](std::string_view q) {
    std::vector<std::string> v = r.QueryValues(q);
    return v.empty() ? std::string() : v[0];
  };
  std::string watch = first("watch");
  bool watching = watch == "true" || watch == "True" || watch == "1";
  {
    std::lock_guard lock(mu);
    for (const Refusal& f : forbidden) {
      if (f.resource != KindKey(kind) || (!f.ns.empty() && f.ns != ns) || (f.watch_only && !watching)) continue;
      std::string where = ns.empty() ? "at the cluster scope" : "in the namespace \"" + ns + "\"";
      return WriteStatus(w, 403, "Forbidden",
                         kind.resource + " is forbidden: User \"system:serviceaccount:default:agent\" cannot " +
                             (watching ? "watch" : "list") + " resource \"" + kind.resource + "\" in API group \"" +
                             kind.group + "\" " + where);
    }
  }
  if (watching) return ServeWatch(w, r, kind, ns, metadata);
  std::unique_lock lock(mu);
  // Indexing creates an empty table for a kind nothing was put into, so its list is empty instead
  // of an error. It also modifies the map, which is why the lock is needed even for reading.
  const auto& table = objects[KindKey(kind)];
  if (!name.empty()) {
    auto it = table.find(ns.empty() ? name : ns + "/" + name);
    if (it == table.end()) {
      lock.unlock();
      return WriteStatus(w, 404, "NotFound", kind.resource + " \"" + name + "\" not found");
    }
    Json obj = metadata ? MetadataOnly(it->second) : it->second;
    lock.unlock();
    return WriteJSON(w, 200, obj);
  }
  std::vector<Term> labels = ParseSelector(first("labelSelector"), false);
  std::vector<Term> fields = ParseSelector(first("fieldSelector"), true);
  int64_t limit = first("limit").empty() ? 0 : std::stoll(first("limit"));
  std::string cont = first("continue");
  // Continue tokens: "<version>/<key after which to go on>".
  int64_t list_rv = rv;
  std::string after;
  if (!cont.empty()) {
    size_t slash = cont.find('/');
    // Later pages report the version of the first page. Items come from the current table, so a
    // watch started from that version replays changes made between pages.
    list_rv = std::stoll(cont.substr(0, slash));
    after = slash == std::string::npos ? "" : cont.substr(slash + 1);
    if (list_rv < compacted) {
      lock.unlock();
      return WriteStatus(w, 410, "Expired",
                         "The provided continue parameter is too old to display a consistent list result.");
    }
  }
  Json items = Json::array();
  std::string next;
  // upper_bound finds the first key after the token's key, even if that object has since been
  // deleted. In the token "1005/default/web" the first slash ends the version and the rest is the
  // key.
  for (auto it = after.empty() ? table.begin() : table.upper_bound(after); it != table.end(); ++it) {
    if (!ns.empty() && it->second["metadata"].value("namespace", "") != ns) continue;
    if (!Matches(it->second, labels, fields)) continue;
    // Checked only once a further match is found, so a token is given only when more remains. With
    // limit 2, three matches give a token on the first page, but exactly two give none.
    if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
      next = std::to_string(list_rv) + "/" + std::prev(it)->first;
      break;
    }
    items.push_back(metadata ? MetadataOnly(it->second) : it->second);
  }
  // The key of the last item given, for a token that goes on after it.
  if (!next.empty() && !items.empty()) {
    const Json& last = items.back()["metadata"];
    std::string lns = last.value("namespace", "");
    next = std::to_string(list_rv) + "/" + (lns.empty() ? last.value("name", "") : lns + "/" + last.value("name", ""));
  }
  lock.unlock();
  Json meta = {{"resourceVersion", std::to_string(list_rv)}};
  if (!next.empty()) meta["continue"] = next;
  Json body = {{"kind", metadata ? "PartialObjectMetadataList" : kind.kind + "List"},
               {"apiVersion", metadata ? "meta.k8s.io/v1" : (kind.group.empty() ? "v1" : kind.group + "/v1")},
               {"metadata", meta},
               {"items", std::move(items)}};
  WriteJSON(w, 200, body);
}

// Streams one JSON object per line until the deadline, a cut, or the client leaves. The mutex is
// held while reading state and released for each write, so a slow client does not block Put.
void FakeServer::State::ServeWatch(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Kind& kind,
                                   const std::string& ns, bool metadata) {
  auto first = [&](std::string_view q) {
    std::vector<std::string> v = r.QueryValues(q);
    return v.empty() ? std::string() : v[0];
  };
  std::vector<Term> labels = ParseSelector(first("labelSelector"), false);
  std::vector<Term> fields = ParseSelector(first("fieldSelector"), true);
  bool bookmarks = first("allowWatchBookmarks") == "true" || first("allowWatchBookmarks") == "True";
  int timeout = first("timeoutSeconds").empty() ? 1800 : std::stoi(first("timeoutSeconds"));
  std::string from_text = first("resourceVersion");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  std::string key = KindKey(kind);

  std::unique_lock lock(mu);
  // Each way out of this function lowers the count again, so a new early return has to do the
  // same.
  ++open_watches;
  uint64_t cut_at = cut_generation, bookmark_at = bookmark_generation;
  w.Headers().Set("Content-Type", "application/json");
  std::vector<std::string> pending;
  auto event_text = [&](const std::string& type, const Json& obj) {
    return Json{{"type", type}, {"object", metadata ? MetadataOnly(obj) : obj}}.dump() + "\n";
  };
  size_t next_event = 0;
  int64_t from = 0;
  if (from_text.empty() || from_text == "0") {
    // From now, starting with every current object as added.
    for (const auto& [k, obj] : objects[key]) {
      if (!ns.empty() && obj["metadata"].value("namespace", "") != ns) continue;
      if (Matches(obj, labels, fields)) pending.push_back(event_text("ADDED", obj));
    }
    // The position is taken under the same lock as the snapshot, so a change falls either in the
    // snapshot or in the events after it, never in both or neither.
    next_event = events.size();
  } else {
    from = std::stoll(from_text);
    // The refusal is sent as an ERROR event inside a 200 response, so clients must look for code
    // 410 in the stream and not in the HTTP status.
    if (from < compacted) {
      std::string gone = Json{{"type", "ERROR"},
                              {"object",
                               {{"kind", "Status"},
                                {"apiVersion", "v1"},
                                {"metadata", Json::object()},
                                {"status", "Failure"},
                                {"message",
                                 "too old resource version: " + from_text + " (" + std::to_string(compacted) + ")"},
                                {"reason", "Expired"},
                                {"code", 410}}}}
                             .dump() +
                         "\n";
      --open_watches;
      lock.unlock();
      w.WriteHeader(200);
      (void)w.Write(gone);
      return;
    }
    // Finds the first event newer than the client's version: from 1005 it looks for 1006 or above.
    // If there is none, the position is the end of the log and the watch waits.
    next_event = static_cast<size_t>(
        std::lower_bound(events.begin(), events.end(), from + 1, [](const Event& e, int64_t v) { return e.rv < v; }) -
        events.begin());
  }
  lock.unlock();
  w.WriteHeader(200);
  bool cut = false;
  int64_t last_bookmark_rv = 0;
  auto last_sent = std::chrono::steady_clock::now();
  for (;;) {
    for (const std::string& p : pending) {
      // A write error means the client can no longer be reached, so the loop ends without trying
      // the remaining events.
      if (w.Write(p)) {
        cut = true;
        break;
      }
    }
    pending.clear();
    if (cut || r.ctx.Done()) break;
    lock.lock();
    auto bookmark_due = [&] {
      return bookmarks && opts.bookmark_interval_ms > 0 &&
             std::chrono::steady_clock::now() - last_sent > std::chrono::milliseconds(opts.bookmark_interval_ms);
    };
    // Wakes at least every 50 ms, because nothing notifies the condition variable when the client
    // leaves, the deadline passes or a periodic bookmark falls due.
    cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), [&] {
      return next_event < events.size() || cut_generation != cut_at || bookmark_generation != bookmark_at;
    });
    // Comes before the log is read, so events recorded together with a cut are not delivered.
    // DeleteSilently depends on this order to keep its deletion hidden.
    if (cut_generation != cut_at) {
      --open_watches;
      lock.unlock();
      // Half an event, then the stream ends: the client sees it cut.
      (void)w.Write(std::string_view("{\"type\":\"MODIFIED\",\"object\":{\"kind\""));
      return;
    }
    // The position moves past events of other kinds and filtered ones too; otherwise the wait
    // condition would stay true and the loop would spin.
    for (; next_event < events.size(); ++next_event) {
      const Event& e = events[next_event];
      if (e.resource != key) continue;
      if (!ns.empty() && e.object["metadata"].value("namespace", "") != ns) continue;
      if (!Matches(e.object, labels, fields)) continue;
      pending.push_back(event_text(e.type, e.object));
    }
    // Built after the log has been drained under the same lock, so matching events up to this
    // version are already queued ahead of the bookmark. A client can therefore resume from it
    // without losing any.
    if (bookmarks && (bookmark_generation != bookmark_at || bookmark_due()) && last_bookmark_rv != rv) {
      bookmark_at = bookmark_generation;
      last_bookmark_rv = rv;
      Json bm = {{"kind", kind.kind},
                 {"apiVersion", kind.group.empty() ? "v1" : kind.group + "/v1"},
                 {"metadata", {{"resourceVersion", std::to_string(rv)}}}};
      pending.push_back(Json{{"type", "BOOKMARK"}, {"object", bm}}.dump() + "\n");
    }
    // Marks the request as handled even if no bookmark was sent, for example on a watch that did
    // not ask for them. Without this the wait would return at once on every round.
    bookmark_at = bookmark_generation;
    lock.unlock();
    if (!pending.empty()) last_sent = std::chrono::steady_clock::now();
    // With events still queued, the loop goes round once more to write them before it honours the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline && pending.empty()) break;
  }
  lock.lock();
  --open_watches;
}

// Turns a failed client construction into an exception, so callers get a usable client or none.
std::shared_ptr<Client> MustClient(const RestConfig& rc, ClientOptions opts) {
  Result<std::shared_ptr<Client>> c = Client::New(rc, std::move(opts));
  if (!c.ok()) throw std::runtime_error("cluster API client: " + c.error().Message());
  return *c;
}

// Looks below QUARNEL_SOURCE_DIR, or below the working directory when that is unset, and throws
// with the full path if the file cannot be opened.
std::string ReadTestdata(std::string_view name) {
  const char* root = std::getenv("QUARNEL_SOURCE_DIR");
  std::string path = std::string(root != nullptr ? root : ".") + "/internal/k8sclient/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns pod JSON ready for Put. Name and namespace are always replaced, while an empty node, ip
// or tier keeps the fixture's own value.
std::string PodFixture(const PodFields& f) {
  // Read and parsed on the first call only; each call then edits its own copy, so changes do not
  // carry over to later pods.
  static const Json base = Json::parse(ReadTestdata("pod.json"));
  Json pod = base;
  pod["metadata"]["name"] = f.name;
  pod["metadata"]["namespace"] = f.ns;
  // Without a uid here, Put assigns one per pod. Keeping the fixture's would give all pods the
  // same identity.
  pod["metadata"].erase("uid");
  if (!f.node.empty()) pod["spec"]["nodeName"] = f.node;
  if (!f.ip.empty()) pod["status"]["podIP"] = f.ip;
  if (!f.tier.empty()) pod["metadata"]["labels"]["tier"] = f.tier;
  return pod.dump(2);
}

}  // namespace quarnel::k8sclient::k8stest
