#include "config/configmiddleware/configmiddleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "tests/config/extension_reference_suite.h"

namespace quarnel::configmiddleware {
namespace {

using component::NopExtension;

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

// Offers every middleware interface. Each wrapping function it hands out
// fails with a text naming it, so a caller can tell which one it received.
class AllMiddlewares : public NopExtension,
                       public extensionmiddleware::HTTPClient,
                       public extensionmiddleware::HTTPServer,
                       public extensionmiddleware::GRPCClient,
                       public extensionmiddleware::GRPCServer {
 public:
  Error fail;                     // when set, every operation returns it
  std::vector<std::string> seen;  // the marker of each call's context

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

struct MiddlewareReference {
  using Config = configmiddleware::Config;
  static constexpr const char* kKey = "id";
  static component::ID IDOf(const Config& c) { return c.id; }
  static Config Ref(const component::ID& id) { return configmiddleware::Ref(id); }
  static std::shared_ptr<component::Component> OffersAll() { return std::make_shared<AllMiddlewares>(); }
  static std::vector<component::ReferenceLookup<Config>> Lookups() {
    std::vector<component::ReferenceLookup<Config>> out;
    for (const Lookup& l : kLookups) {
      out.push_back(
          {l.name,
           [run = l.run](const Config& c, const Extensions& e) { return run(c, Context::Background(), e).second; },
           l.not_offered});
    }
    return out;
  }
  static std::string NotFound(const component::ID& id) {
    return "failed to resolve middleware " + Quote(id.String()) + ": middleware not found";
  }
  static const Error& NotFoundSentinel() { return ErrMiddlewareNotFound(); }
};

}  // namespace
}  // namespace quarnel::configmiddleware

namespace quarnel::component {
INSTANTIATE_TYPED_TEST_SUITE_P(ConfigMiddleware, ExtensionReferenceTest, configmiddleware::MiddlewareReference);
}  // namespace quarnel::component

namespace quarnel::configmiddleware {
namespace {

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

}  // namespace
}  // namespace quarnel::configmiddleware
