/*
 * Runs the client end to end against a fake API server that each test starts for itself, so no
 * state passes from one test to the next. A test stores objects with Put, builds a client from the
 * server's Config and compares what comes back with the stored objects, the server's resource
 * version or its log of request paths. Versions and logged requests are compared exactly, so the
 * order of writes and calls within a test matters. Settings that New must refuse are checked
 * without any request, and the token and CA tests also work on files in a temporary directory.
 */
#include "internal/k8sclient/client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/httpserver/handler.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/k8sclient/selector.h"

namespace quarnel::k8sclient {
namespace {

const Resource kPods{.resource = "pods"};
// With namespaced false, Path leaves out the namespace segment even when a caller passes one.
const Resource kNodes{.resource = "nodes", .namespaced = false};
const Resource kReplicaSets{.group = "apps", .resource = "replicasets"};

// The default node and tier are values that the selector tests filter on, so a test that depends
// on them passes its own.
std::string Pod(std::string_view ns, std::string_view name, std::string_view node = "worker-3",
                std::string_view tier = "backend") {
  return k8stest::PodFixture(
      {.ns = std::string(ns), .name = std::string(name), .node = std::string(node), .tier = std::string(tier)});
}

// Sorted, so that comparisons do not depend on the order in which the server lists objects.
// Duplicates are kept: an object delivered on two pages would make the comparison fail.
std::vector<std::string> Names(const std::vector<ObjectPtr>& items) {
  std::vector<std::string> out;
  for (const ObjectPtr& o : items) out.push_back(o->Key());
  std::sort(out.begin(), out.end());
  return out;
}

using k8stest::MustClient;

TEST(ClientTest, PathsOfResources) {
  EXPECT_EQ(kPods.Path(""), "/api/v1/pods");
  EXPECT_EQ(kPods.Path("shop"), "/api/v1/namespaces/shop/pods");
  EXPECT_EQ(kNodes.Path("shop"), "/api/v1/nodes");
  EXPECT_EQ(kReplicaSets.Path("shop"), "/apis/apps/v1/namespaces/shop/replicasets");
}

TEST(ClientTest, PagedListsWithSelectorsAndNamespaces) {
  k8stest::FakeServer api;
  // web-0 and web-1 land on worker-1 and web-2 to web-4 on worker-2. With db-0 that makes six
  // pods, three of them on worker-1.
  for (int i = 0; i < 5; ++i) api.Put("pods", Pod("shop", "web-" + std::to_string(i), i < 2 ? "worker-1" : "worker-2"));
  api.Put("pods", Pod("other", "db-0", "worker-1", "db"));
  auto c = MustClient(api.Config());

  Result<ListResult> all = c->List(Context::Background(), kPods, "", {.limit = 2}, Form::kFull, {});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(Names(all->items), (std::vector<std::string>{"other/db-0", "shop/web-0", "shop/web-1", "shop/web-2",
                                                         "shop/web-3", "shop/web-4"}));
  // Holds because nothing is written while the pages are being read.
  EXPECT_EQ(all->resource_version, std::to_string(api.ResourceVersion()));
  // Taken before the cases below add their own requests to the log. A continue token on the last
  // full page would show up here as a fourth request.
  std::vector<std::string> reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // three pages of two
  // The exact match also shows that options left at their defaults add no query parameters.
  EXPECT_EQ(reqs[0], "/api/v1/pods?limit=2");
  EXPECT_NE(reqs[1].find("&continue="), std::string::npos);

  struct Case {
    std::string name, ns;
    ListOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"namespace", "other", {}, {"other/db-0"}},
      {"field selector",
       "",
       {.field_selector = *FieldSelector({{.field = "spec.nodeName", .value = "worker-1"}})},
       {"other/db-0", "shop/web-0", "shop/web-1"}},
      {"label selector",
       "",
       {.label_selector = *LabelSelector({{.key = "tier", .op = Requirement::Op::kNotIn, .values = {"db"}}})},
       {"shop/web-0", "shop/web-1", "shop/web-2", "shop/web-3", "shop/web-4"}},
      {"both, paged",
       "shop",
       {.label_selector = "tier=backend", .field_selector = "spec.nodeName!=worker-1", .limit = 1},
       {"shop/web-2", "shop/web-3", "shop/web-4"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<ListResult> r = c->List(Context::Background(), kPods, tc.ns, tc.opts, Form::kFull, {});
    // ASSERT leaves the whole test, so a failed request skips the remaining cases, while a wrong
    // set of names below lets them run on.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Names(r->items), tc.want);
  }

  // A value with a selector's own characters is escaped, so it matches only itself.
  Result<ListResult> odd = c->List(
      Context::Background(), kPods, "",
      {.field_selector = *FieldSelector({{.field = "spec.nodeName", .value = "worker-1,x"}})}, Form::kFull, {});
  // Unescaped, the comma would end the value at worker-1 and start a second requirement. The list
  // has to succeed and be empty, not be refused.
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->items.empty());
}

TEST(ClientTest, MetadataFormAnswersCarryNoSpec) {
  k8stest::FakeServer api;
  api.Put("apps/replicasets", k8stest::ReadTestdata("replicaset.json"));
  api.Put("pods", Pod("shop", "web-0"));
  auto c = MustClient(api.Config());
  // Counted inside the transform because the reduced object it returns no longer shows whether the
  // answer carried a spec.
  int with_spec = 0;
  Transform t = [&](const ObjectView& v) {
    if (v.At({"spec"})) ++with_spec;
    return MetadataTransform(v);
  };
  Result<ListResult> rs = c->List(Context::Background(), kReplicaSets, "shop", {}, Form::kMetadata, t);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->items.size(), 1u);
  // Items are held by their base type. The cast gives null for any other form, which the next
  // check catches before the fields are read.
  auto* m = dynamic_cast<const ObjectMeta*>(rs->items[0].get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->owner_references.at(0).name, "checkout");
  EXPECT_EQ(m->annotations.at("deployment.kubernetes.io/revision"), "7");
  EXPECT_EQ(with_spec, 0);

  Result<ObjectPtr> pod = c->Get(Context::Background(), kPods, "shop", "web-0", Form::kFull, t);
  ASSERT_TRUE(pod.ok()) << pod.error().Message();
  EXPECT_EQ((*pod)->name, "web-0");
  // The same transform sees a spec in the full form, which shows that the zero above comes from
  // the metadata form and not from a counter that never moves.
  EXPECT_EQ(with_spec, 1);
  Result<ObjectPtr> missing = c->Get(Context::Background(), kPods, "shop", "nope", Form::kMetadata, t);
  ASSERT_FALSE(missing.ok());
  const StatusError* st = As<StatusError>(missing.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code(), 404);
  EXPECT_EQ(st->Reason(), "NotFound");
  EXPECT_EQ(missing.error().Message(), "the server answered 404 (NotFound): pods \"nope\" not found");
}

TEST(ClientTest, WatchStreamsEventsFromAVersion) {
  k8stest::FakeServer api;
  // The watch starts after this version, so web-0 as first stored is not reported as an event.
  int64_t rv = api.Put("pods", Pod("shop", "web-0"));
  auto c = MustClient(api.Config());
  // Bounds the wait in Next: if an expected event never came, the test would fail after 20 seconds
  // instead of hanging.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(20));
  Result<std::unique_ptr<Watcher>> w = c->Watch(
      ctx, kPods, "shop", {.resource_version = std::to_string(rv), .allow_watch_bookmarks = true}, Form::kFull, {});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  api.Put("pods", Pod("shop", "web-1"));
  // It still uses up version rv + 2, hence the gap between rv + 1 and rv + 3 in the expected
  // events.
  api.Put("pods", Pod("other", "db-0"));  // another namespace: not seen
  // The key already exists, so this second Put arrives as MODIFIED.
  api.Put("pods", Pod("shop", "web-0", "worker-9"));
  api.Delete("pods", "shop", "web-1");
  api.BookmarkNow();
  std::vector<std::string> got;
  WatchEvent ev;
  // Stops by count, since the server keeps the stream open and a fifth Next would wait for another
  // event.
  while (got.size() < 4) {
    Result<bool> more = (*w)->Next(ev);
    ASSERT_TRUE(more.ok()) << more.error().Message();
    ASSERT_TRUE(*more);
    // Indexed by the numeric value of the event type, so the order here must match the enum's.
    static const char* kTypes[] = {"ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"};
    // A bookmark is expected without an object, so its key is empty and its text has two spaces in
    // a row.
    got.push_back(std::string(kTypes[static_cast<int>(ev.type)]) + " " + (ev.object ? ev.object->Key() : "") + " " +
                  ev.resource_version);
  }
  int64_t now = api.ResourceVersion();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ADDED shop/web-1 " + std::to_string(rv + 1), "MODIFIED shop/web-0 " + std::to_string(rv + 3),
                     "DELETED shop/web-1 " + std::to_string(rv + 4), "BOOKMARK  " + std::to_string(now)}));
  EXPECT_NE(api.Requests().back().find("allowWatchBookmarks=true"), std::string::npos);

  // From a compacted version: one ERROR event with 410.
  api.Compact();
  Result<std::unique_ptr<Watcher>> old = c->Watch(ctx, kPods, "", {.resource_version = std::to_string(rv)}, Form::kFull,
                                                  {});
  // The watch itself opens: the expired version is reported as an event in the stream. A caller
  // therefore has to look at the event type and code as well as at failures of Watch and Next.
  ASSERT_TRUE(old.ok());
  Result<bool> more = (*old)->Next(ev);
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ(ev.type, WatchEvent::Type::kError);
  EXPECT_EQ(ev.code, 410);
  // The first watch is still open here. Ending its context closes it before the watchers, the
  // client and the server are destroyed.
  cancel();
}

TEST(ClientTest, ExpiredContinueIsGone) {
  k8stest::FakeServer api;
  for (int i = 0; i < 4; ++i) api.Put("pods", Pod("shop", "web-" + std::to_string(i)));
  auto c = MustClient(api.Config());
  Result<ListPage> first = c->ListOnePage(Context::Background(), kPods, "", {.limit = 2}, Form::kFull, {});
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->continue_token.empty());
  // Moves the server past the version the first page was read at, so that compacting makes the
  // continue token too old.
  api.Put("pods", Pod("shop", "web-9"));
  api.Compact();
  Result<ListPage> next = c->ListOnePage(Context::Background(), kPods, "",
                                         {.continue_token = first->continue_token, .limit = 2}, Form::kFull, {});
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(IsGone(next.error()));
  // An error that holds no StatusError is not taken for a 410.
  EXPECT_FALSE(IsGone(Error::New("x")));
}

TEST(ClientTest, CredentialsTokenRotationAndPlainText) {
  k8stest::FakeServer api;
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/k8stoken_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/token";
  // The trailing newline must not reach the header, as the server compares the bare token. The
  // temporary stream closes at the end of the statement, so the file is complete before the client
  // reads it.
  std::ofstream(file) << "test-token\n";
  RestConfig rc = api.Config();
  // Leaves the file as the one source of the token.
  rc.bearer_token.clear();
  rc.bearer_token_file = file;
  auto c = MustClient(rc);
  EXPECT_TRUE(c->List(Context::Background(), kNodes, "", {}, Form::kFull, {}).ok());
  // The token rotates: the server takes only the new one, the file holds it.
  api.SetToken("rotated-token");
  // The file still holds the old token, so the request goes out with it and is refused.
  Result<ListResult> stale = c->List(Context::Background(), kNodes, "", {}, Form::kFull, {});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(As<StatusError>(stale.error())->Code(), 401);
  std::string next = file + ".new";
  std::ofstream(next) << "rotated-token";
  // A rename within one directory swaps the file in one step, so a reader never finds a
  // half-written token. The same client must pick up the new content.
  std::filesystem::rename(next, file);
  Result<ListResult> fresh = c->List(Context::Background(), kNodes, "", {}, Form::kFull, {});
  EXPECT_TRUE(fresh.ok()) << fresh.error().Message();
  std::filesystem::remove_all(tmpl);

  // Credentials never travel in plain text, loopback excepted.
  for (RestConfig plain : {RestConfig{.host = "http://10.0.0.1:8080", .bearer_token = "t"},
                           RestConfig{.host = "http://api.example.com", .username = "u", .password = "p"},
                           // names that only begin like a loopback address
                           RestConfig{.host = "http://127.example.com", .bearer_token = "t"},
                           RestConfig{.host = "http://127.0.0.1.example:80", .bearer_token = "t"}}) {
    // Refused while the client is being built, before anything is sent.
    Result<std::shared_ptr<Client>> refused = Client::New(plain);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "refusing to send credentials in plain text to " + plain.host);
  }
  EXPECT_TRUE(Client::New({.host = "http://127.0.0.1:8080", .bearer_token = "t"}).ok());
  EXPECT_TRUE(Client::New({.host = "http://[::1]:8080", .bearer_token = "t"}).ok());
  // Plain HTTP to another host is accepted when there are no credentials to expose.
  EXPECT_TRUE(Client::New({.host = "http://10.0.0.1:8080"}).ok());

  // A client that does not trust the server's certificate authority fails.
  RestConfig untrusted = api.Config();
  untrusted.ca_file.clear();
  // Building the client still succeeds; the failure appears with the first request.
  auto u = MustClient(untrusted);
  EXPECT_FALSE(u->List(Context::Background(), kNodes, "", {}, Form::kFull, {}).ok());
}

TEST(ClientTest, AuthTypeNoneSendsNoCredentialsAndStillVerifiesTheServer) {
  k8stest::FakeServer api({.token = ""});
  std::atomic<int> with_credentials{0};
  api.SetIntercept([&](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
    if (r.header.Has("Authorization")) ++with_credentials;
    // False leaves the request to the server's usual handling.
    return false;
  });
  char tmpl[] = "/tmp/k8snone_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string sa = tmpl;
  std::map<std::string, std::string> vars = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                             {"KUBERNETES_SERVICE_PORT", std::to_string(api.Port())}};
  // The lookup refers to vars by reference, so vars must outlive env. A name not in the map reads
  // as unset.
  Environment env{.getenv = [&](std::string_view name) -> std::optional<std::string> {
                    auto it = vars.find(std::string(name));
                    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
                  },
                  .service_account_dir = sa};
  // A token in the mount is not sent with "none".
  std::ofstream(sa + "/token") << "secret";
  std::filesystem::copy_file(api.CAFile(), sa + "/ca.crt");
  Result<std::shared_ptr<Client>> trusted = MakeClient({.auth_type = "none"}, env);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  Result<ListResult> ok = (*trusted)->List(Context::Background(), kNodes, "", {}, Form::kFull, {});
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(with_credentials.load(), 0);
  // Without the pod's CA the server's test-made certificate is not trusted.
  std::filesystem::remove(sa + "/ca.crt");
  // A missing ca.crt does not stop MakeClient; it shows when the list has to verify the server.
  Result<std::shared_ptr<Client>> untrusted = MakeClient({.auth_type = "none"}, env);
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE((*untrusted)->List(Context::Background(), kNodes, "", {}, Form::kFull, {}).ok());
  // The setting is case-sensitive.
  EXPECT_EQ(MakeClient({.auth_type = "None"}, env).error().Message(), "invalid authType for kubernetes: None");
  std::filesystem::remove_all(sa);
}

TEST(ClientTest, Discovery) {
  k8stest::FakeServer api;
  auto c = MustClient(api.Config());
  Result<std::vector<std::string>> gvs = c->ServerGroupVersions(Context::Background());
  ASSERT_TRUE(gvs.ok()) << gvs.error().Message();
  // The order is compared too, with the core group first.
  EXPECT_EQ(*gvs, (std::vector<std::string>{"v1", "apps/v1", "batch/v1"}));
  Result<std::vector<APIResourceInfo>> apps = c->ServerResources(Context::Background(), "apps/v1");
  ASSERT_TRUE(apps.ok());
  ASSERT_FALSE(apps->empty());
  EXPECT_EQ((*apps)[0].name, "replicasets");
  EXPECT_EQ((*apps)[0].kind, "ReplicaSet");
  EXPECT_TRUE((*apps)[0].namespaced);
  EXPECT_EQ((*apps)[0].verbs, (std::vector<std::string>{"get", "list", "watch"}));
  Result<std::vector<APIResourceInfo>> core = c->ServerResources(Context::Background(), "v1");
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core->at(1).name, "nodes");
  EXPECT_FALSE(core->at(1).namespaced);
}

TEST(ClientTest, RateLimiterHoldsRequestsPastTheBurst) {
  k8stest::FakeServer api;
  RestConfig rc = api.Config();
  rc.qps = 20;
  rc.burst = 2;
  auto c = MustClient(rc);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c->List(Context::Background(), kNodes, "", {}, Form::kFull, {}).ok());
  // Two from the burst, four at 20 a second: at least 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // A cancelled context ends the wait.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  rc.burst = 1;
  // At 0.01 a second the next token is 100 seconds away, so the second list below would have to
  // wait and can only end early through its cancelled context.
  rc.qps = 0.01f;
  auto slow = MustClient(rc);
  // Uses up the single burst token.
  ASSERT_TRUE(slow->List(Context::Background(), kNodes, "", {}, Form::kFull, {}).ok());
  EXPECT_FALSE(slow->List(ctx, kNodes, "", {}, Form::kFull, {}).ok());
}

TEST(ClientTest, OversizedAnswersAreErrors) {
  k8stest::FakeServer api;
  std::string huge = Pod("shop", "huge");
  // 16 is the length of the searched text, so the insert lands right after the opening brace. This
  // needs a fixture with exactly that spelling and at least one annotation, which follows the
  // added comma. The 2 MiB value exceeds both limits set below.
  huge.insert(huge.find("\"annotations\": {") + 16, "\"big\": \"" + std::string(2 << 20, 'x') + "\",");
  api.Put("pods", huge);
  // The limits are 1048576 bytes for a list page and 65536 for a single object. The two differ so
  // that each message shows which one applied.
  auto c = MustClient(api.Config(), {.limits = {.max_page_bytes = 1 << 20, .max_object_bytes = 64 << 10}});
  Result<ListResult> list = c->List(Context::Background(), kPods, "", {}, Form::kFull, {});
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Message().find("larger than the limit of 1048576 bytes"), std::string::npos)
      << list.error().Message();
  Result<ObjectPtr> get = c->Get(Context::Background(), kPods, "shop", "huge", Form::kFull, {});
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().Message().find("larger than the limit of 65536 bytes"), std::string::npos);
}

// A page read in several growths of its buffer arrives whole: every pod,
// and a value of megabytes intact to its last byte.
TEST(ClientTest, LargePagesArriveWhole) {
  k8stest::FakeServer api;
  for (int i = 0; i < 60; ++i) api.Put("pods", Pod("shop", "web-" + std::to_string(i)));
  std::string big = Pod("shop", "big");
  // 3 << 19 is 1572864, so the value is 1572867 bytes long. The different ending reveals a lost or
  // overwritten tail that a run of equal letters would hide.
  const std::string value = std::string(3 << 19, 'x') + "end";
  big.insert(big.find("\"annotations\": {") + 16, "\"big\": \"" + value + "\",");
  api.Put("pods", big);
  auto c = MustClient(api.Config());
  size_t big_size = 0;
  bool big_tail = false;
  Transform t = [&](const ObjectView& v) {
    std::string_view a = v.String({"metadata", "annotations", "big"});
    // Skips the 60 pods without the annotation, which would otherwise reset the results, and keeps
    // the tail check from reaching before the start of an empty value.
    if (!a.empty()) {
      big_size = a.size();
      big_tail = a.substr(a.size() - 3) == "end";
    }
    return MetadataTransform(v);
  };
  Result<ListResult> all = c->List(Context::Background(), kPods, "", {}, Form::kFull, t);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The 60 small pods and the big one.
  EXPECT_EQ(all->items.size(), 61u);
  EXPECT_EQ(big_size, value.size());
  EXPECT_TRUE(big_tail);
}

}  // namespace
}  // namespace quarnel::k8sclient
