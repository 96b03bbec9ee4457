/*
 * Checks the diagnostic pages mostly from end to end: a host registers them on an HTTPMux, a
 * server on a loopback port serves it, and curl fetches the pages. Served bundles that setup for
 * the tests that need HTTP. The feature gate order and the path joining are tested by calling the
 * functions directly.
 */
#include "service/internal/zpages/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "featuregate/registry.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/curl_client.h"
#include "service/internal/host/host.h"

namespace quarnel::service::zpages {
namespace {

using ::testing::HasSubstr;

class Served {
 public:
  explicit Served(const host::Host& h, std::string_view prefix) {
    h.RegisterZPages(mux_, prefix);
    server_ = httpserver::Server::New({.handler = mux_.Handler(), .io_threads = 1, .workers = 2});
    // Port 0 lets the system pick a free port, so test runs do not collide. The port is read
    // before the listener is moved into the server.
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port_ = l->Port();
    // An Error converts to true when it holds a failure, so false means that serving began.
    EXPECT_FALSE(server_->Serve(std::move(*l)));
  }
  // Runs before any member is destroyed, so the server stops while the mux still exists.
  ~Served() { server_->Shutdown(); }
  httpserver::testing::CurlResponse Get(const std::string& target) const {
    return httpserver::testing::Perform({.url = fmt::format("http://127.0.0.1:{}{}", port_, target)});
  }

 private:
  HTTPMux mux_;
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
};

TEST(ZPages, TheFourPagesUnderThePrefix) {
  host::Host h;
  h.build_info = {.command = "quarnel-agent", .description = "the agent", .version = "1.0.0"};
  std::vector<std::map<std::string, std::string, std::less<>>> pipeline_queries;
  h.pages->Set(
      [&](const PageRequest& req, PageResponse& resp) {
        // Written while a request is being served. The test reads the vector after both servers
        // have been shut down, and it is declared before them so that it outlives them.
        pipeline_queries.push_back(req.query);
        resp.body << "pipelines page";
      },
      [](const PageRequest&, PageResponse& resp) { resp.body << "extensions page"; });
  // Both spellings must produce the same paths, so the same cases apply to each.
  for (std::string_view prefix : {"/debug", "/debug/"}) {
    Served s(h, prefix);
    struct Case {
      std::string target;
      long status;
      std::vector<std::string> body;
    };
    // The 404 cases pin down exact matching: a path without the prefix fails, and a doubled slash
    // is not folded into one.
    const Case cases[] = {
        {"/debug/servicez",
         200,
         {"Service quarnel-agent", "Build Info", "the agent", "1.0.0", "Runtime Info", "StartTimestamp", "linux",
          "amd64", "href=\"pipelinez\"", "href=\"extensionz\"", "href=\"featurez\""}},
        {"/debug/pipelinez?zpipelinename=traces%2Fin&zcomponentname=batch", 200, {"pipelines page"}},
        {"/debug/extensionz", 200, {"extensions page"}},
        {"/debug/featurez", 200, {"Feature Gates"}},
        {"/servicez", 404, {}},
        {"/debug//servicez", 404, {}},
    };
    for (const Case& c : cases) {
      auto r = s.Get(c.target);
      // A nonzero code means that the transfer itself failed, in which case the status and body
      // would say nothing about the page.
      ASSERT_EQ(r.code, 0) << r.error;
      EXPECT_EQ(r.status, c.status) << c.target;
      if (c.status == 200) {
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.target;
      }
      for (const std::string& part : c.body) EXPECT_THAT(r.body, HasSubstr(part)) << c.target;
    }
  }
  // One pipelines request for each of the two prefixes; asserted first because the lines below
  // index the vector.
  ASSERT_EQ(pipeline_queries.size(), 2u);
  EXPECT_EQ(pipeline_queries[0].at("zpipelinename"), "traces/in");
  EXPECT_EQ(pipeline_queries[0].at("zcomponentname"), "batch");
  // A parameter missing from the request gets no entry, not an empty one.
  EXPECT_FALSE(pipeline_queries[0].contains("zcomponentkind"));
}

// Pages registered on a component's multiplexer outlive the service that
// filled them: once the sources are emptied they are written empty.
TEST(ZPages, PagesOutliveTheirSources) {
  host::Host h;
  h.pages->Set([](const PageRequest&, PageResponse& resp) { resp.body << "pipelines page"; },
               [](const PageRequest&, PageResponse& resp) { resp.body << "extensions page"; });
  Served s(h, "/");
  // Shows that the page had content, so the empty body below is the effect of Clear.
  EXPECT_THAT(s.Get("/pipelinez").body, HasSubstr("pipelines page"));
  h.pages->Clear();
  for (const char* page : {"/pipelinez", "/extensionz"}) {
    auto r = s.Get(page);
    ASSERT_EQ(r.code, 0) << r.error;
    // The route is still registered and only its content is gone, hence 200 with the HTML type and
    // not 404.
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << page;
    EXPECT_EQ(r.body, "") << page;
  }
}

TEST(ZPages, FeatureGatesInAscendingIDOrder) {
  // The global registry outlasts the test, so the results of registering are ignored. The later ID
  // is registered first, so the order on the page cannot come from the order of registration.
  auto& reg = featuregate::GlobalRegistry();
  (void)reg.Register("zz.zpagesTestLast", featuregate::Stage::Beta, {.description = "last"});
  (void)reg.Register("aa.zpagesTestFirst", featuregate::Stage::Alpha,
                     {.description = "first", .from_version = "v0.1.0"});  // a repeated run finds them registered
  PageResponse resp;
  WriteFeaturesPage(resp);
  const std::string page = resp.body.str();
  // The offsets of the two IDs in the page stand for the order of their rows.
  const size_t first = page.find("aa.zpagesTestFirst");
  const size_t last = page.find("zz.zpagesTestLast");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  EXPECT_THAT(page, HasSubstr("v0.1.0"));
}

TEST(ZPages, JoinPath) {
  EXPECT_EQ(JoinPath("/debug", "servicez"), "/debug/servicez");
  EXPECT_EQ(JoinPath("/debug/", "servicez"), "/debug/servicez");
  EXPECT_EQ(JoinPath("", "servicez"), "/servicez");
  EXPECT_EQ(JoinPath("/", "/servicez"), "/servicez");
}

}  // namespace
}  // namespace quarnel::service::zpages
