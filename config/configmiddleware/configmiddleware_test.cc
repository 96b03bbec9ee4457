#include "config/configmiddleware/configmiddleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace quarnel::configmiddleware {
namespace {

using cfgmap::Conf;
using cfgmap::Value;

// A value carried by the caller's context, to see which context reached the
// extension.
struct Marker {
  std::string text;
};

// Stand-ins for network-layer objects; only their addresses are compared.
int dial_slot;
int server_slot;

template <typename T>
std::shared_ptr<T> Token(int* slot) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), reinterpret_cast<T*>(slot));
}

class NopExtension : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// Offers every middleware interface. Each wrapping function it hands out
// fails with a text naming it, so a caller can tell which one it received.
class AllMiddlewares : public NopExtension,
                       public extensionmiddleware::HTTPClient,
                       public extensionmiddleware::HTTPServer,
                       public extensionmiddleware::GRPCClient,
                       public extensionmiddleware::GRPCServer {
 public:
  Error fail;                      // when set, every operation returns it
  std::vector<std::string> seen;   // the marker of each call's context

  Result<extensionmiddleware::WrapHTTPRoundTripperFunc> GetHTTPRoundTripper(const Context& ctx) override {
    if (Error err = Record(ctx)) return err;
    return extensionmiddleware::WrapHTTPRoundTripperFunc(
        [](const Context&, std::shared_ptr<nethttp::RoundTripper>) -> Result<std::shared_ptr<nethttp::RoundTripper>> {
          return Error::New("round tripper wrapper");
        });
  }
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPHandler(const Context& ctx) override {
    if (Error err = Record(ctx)) return err;
    return extensionmiddleware::WrapHTTPHandlerFunc(
        [](const Context&, std::shared_ptr<nethttp::Handler>) -> Result<std::shared_ptr<nethttp::Handler>> {
          return Error::New("handler wrapper");
        });
  }
  Result<std::vector<std::shared_ptr<netgrpc::DialOption>>> GetGRPCClientOptions(const Context& ctx) override {
    if (Error err = Record(ctx)) return err;
    return std::vector<std::shared_ptr<netgrpc::DialOption>>{Token<netgrpc::DialOption>(&dial_slot)};
  }
  Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> GetGRPCServerOptions(const Context& ctx) override {
    if (Error err = Record(ctx)) return err;
    return std::vector<std::shared_ptr<netgrpc::ServerOption>>{Token<netgrpc::ServerOption>(&server_slot)};
  }

 private:
  Error Record(const Context& ctx) {
    const Marker* m = ctx.Value<Marker>();
    seen.push_back(m ? m->text : "<none>");
    return fail;
  }
};

// Describes what a lookup returned: the wrapping function's own failure
// text, or which option tokens came back.
template <typename F>
std::pair<std::string, Error> DescribeWrapper(const Result<F>& r) {
  if (!r.ok()) return {"", r.error()};
  if (!*r) return {"<unset function>", Error()};
  return {(*r)(Context::Background(), nullptr).error().Message(), Error()};
}

template <typename T>
std::pair<std::string, Error> DescribeOptions(const Result<std::vector<std::shared_ptr<T>>>& r, const int* slot) {
  if (!r.ok()) return {"", r.error()};
  std::string d;
  for (const auto& opt : *r) d += static_cast<const void*>(opt.get()) == slot ? "[token]" : "[other]";
  return {d, Error()};
}

struct Lookup {
  const char* name;
  const char* not_offered;
  const char* result;  // the description of the fake's result
  std::function<std::pair<std::string, Error>(const Config&, const Context&, const Extensions&)> run;
};

const Lookup kLookups[] = {
    {"http client", "requested extension is not an HTTP client middleware", "round tripper wrapper",
     [](const Config& c, const Context& ctx, const Extensions& e) {
       return DescribeWrapper(c.GetHTTPClientRoundTripper(ctx, e));
     }},
    {"http server", "requested extension is not an HTTP server middleware", "handler wrapper",
     [](const Config& c, const Context& ctx, const Extensions& e) {
       return DescribeWrapper(c.GetHTTPServerHandler(ctx, e));
     }},
    {"grpc client", "requested extension is not a gRPC client middleware", "[token]",
     [](const Config& c, const Context& ctx, const Extensions& e) {
       return DescribeOptions(c.GetGRPCClientOptions(ctx, e), &dial_slot);
     }},
    {"grpc server", "requested extension is not a gRPC server middleware", "[token]",
     [](const Config& c, const Context& ctx, const Extensions& e) {
       return DescribeOptions(c.GetGRPCServerOptions(ctx, e), &server_slot);
     }},
};

Config Ref(component::ID id) {
  Config c;
  c.id = std::move(id);
  return c;
}

TEST(ConfigMiddlewareTest, DecodesAndEncodesTheIDKey) {
  Config cfg;
  ASSERT_FALSE(Conf::NewFromStringMap(Value::Map{{"id", "headers/out"}}).Unmarshal(&cfg));
  EXPECT_EQ(cfg.id, component::MustNewIDWithName("headers", "out"));

  Conf out = Conf::New();
  ASSERT_FALSE(out.Marshal(cfg));
  EXPECT_EQ(out.Get("id"), Value("headers/out"));

  Config bad;
  Error err = Conf::NewFromStringMap(Value::Map{{"id", "1headers"}}).Unmarshal(&bad);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("in \"1headers\" id: invalid character(s) in type \"1headers\""));
}

TEST(ConfigMiddlewareTest, LookupsCallTheExtensionWithTheCallersContext) {
  auto mw = std::make_shared<AllMiddlewares>();
  const component::ID id = component::MustNewIDWithName("headers", "out");
  const Extensions exts = {{id, mw}, {component::MustNewID("other"), std::make_shared<NopExtension>()}};
  const Context ctx = Context::Background().WithValue(Marker{"caller"});
  for (const Lookup& l : kLookups) {
    mw->seen.clear();
    auto [result, err] = l.run(Ref(id), ctx, exts);
    EXPECT_FALSE(err) << l.name << ": " << err.Message();
    EXPECT_EQ(result, l.result) << l.name;
    EXPECT_THAT(mw->seen, ::testing::ElementsAre("caller")) << l.name;
  }
}

TEST(ConfigMiddlewareTest, ExtensionFailureIsReturnedUnchanged) {
  auto mw = std::make_shared<AllMiddlewares>();
  mw->fail = Error::New("handler chain unavailable");
  const component::ID id = component::MustNewID("headers");
  const Extensions exts = {{id, mw}};
  for (const Lookup& l : kLookups) {
    auto [result, err] = l.run(Ref(id), Context::Background(), exts);
    EXPECT_TRUE(err == mw->fail) << l.name << ": " << err.Message();
  }
}

TEST(ConfigMiddlewareTest, MissingInterfaceOrExtensionFails) {
  auto mw = std::make_shared<AllMiddlewares>();
  const component::ID plain_id = component::MustNewID("health");
  const component::ID empty_id = component::MustNewIDWithName("headers", "unset");
  const Extensions exts = {{component::MustNewID("headers"), mw},
                           {plain_id, std::make_shared<NopExtension>()},
                           {empty_id, nullptr}};
  for (const Lookup& l : kLookups) {
    for (const component::ID& id : {plain_id, empty_id}) {
      auto [result, err] = l.run(Ref(id), Context::Background(), exts);
      EXPECT_EQ(err.Message(), l.not_offered) << id.String();
      EXPECT_FALSE(Is(err, ErrMiddlewareNotFound())) << l.name;
    }

    auto [result, err] = l.run(Ref(component::MustNewIDWithName("headers", "in")), Context::Background(), exts);
    EXPECT_EQ(err.Message(), "failed to resolve middleware \"headers/in\": middleware not found") << l.name;
    EXPECT_TRUE(Is(err, ErrMiddlewareNotFound())) << l.name;
  }
  EXPECT_TRUE(mw->seen.empty());
}

}  // namespace
}  // namespace quarnel::configmiddleware
