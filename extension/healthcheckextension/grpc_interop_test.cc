// The gRPC health service as python3-grpcio sees it, over the network.
#include <gtest/gtest.h>
#include <stdio.h>

#include "extension/healthcheckextension/shared.h"
#include "extension/healthcheckextension/testing_util.h"
#include "featuregate/testing/gate.h"

namespace quarnel::healthcheckextension {
namespace {

using componentstatus::NewEvent;
using componentstatus::Status;

const std::string kClient = std::string(QUARNEL_HEALTH_TESTDATA) + "/health_client.py";

// Runs the script to its end and returns all it printed. 2>&1 adds stderr, so a Python traceback
// appears in the failed comparison. The shell parses args, so quotes in them are gone before the
// script sees them.
std::string RunClient(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " + kClient + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// Belongs to the traces pipeline, the one the watch below follows, so its events show up on that
// stream.
componentstatus::InstanceID Exporter() {
  return componentstatus::NewInstanceID(component::MustNewID("otlp"), component::Kind::Exporter(),
                                        {pipeline::ID(pipeline::Signal::Traces())});
}

TEST(HealthGRPCInteropTest, PythonClientSeesStartFailRecoverStop) {
  int port = testing::FreePort();
  // Must be on before CreateExtension runs: with the gate off it would return the pipeline
  // implementation and the cast below would give null.
  featuregate::testing::ScopedGate gate(UseComponentStatusGate(), true);
  Result<Config> cfg = testing::Configure("grpc:\n  endpoint: 127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  extension::Settings set{.id = component::MustNewID("health_check"), .telemetry = {}, .build_info = {}};
  auto ext = std::dynamic_pointer_cast<HealthCheckExtension>(CreateExtension(set, *cfg));
  ASSERT_NE(ext, nullptr);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE checks for success.
  ASSERT_FALSE(ext->Start(Context::Background(), std::make_shared<testing::ReportingHost>()));
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  ext->ComponentStatusChanged(Exporter(), NewEvent(Status::StatusStarting));
  EXPECT_EQ(RunClient(addr + " check ''"), "NOT_SERVING\n");
  EXPECT_EQ(RunClient(addr + " check metrics/none"), "NOT_FOUND Service not found.\n");
  EXPECT_EQ(RunClient(addr + " list"), "UNIMPLEMENTED method List not implemented\n");

  FILE* watch = ::popen(("/usr/bin/python3 " + kClient + " " + addr + " watch traces 2>&1").c_str(), "r");
  ASSERT_NE(watch, nullptr);
  char line[256];
  // Waits until the script prints a line or ends, so the statuses are read in the order they were
  // sent.
  auto next = [&] { return fgets(line, sizeof line, watch) != nullptr ? std::string(line) : std::string("EOF"); };
  // The first line is the status at the time of subscribing. Reading it before the next event
  // proves the watch is connected; otherwise the change to OK could come first and the NOT_SERVING
  // line would be missed.
  EXPECT_EQ(next(), "NOT_SERVING\n");

  ext->ComponentStatusChanged(Exporter(), NewEvent(Status::StatusOK));
  ASSERT_FALSE(ext->Ready());
  EXPECT_EQ(next(), "SERVING\n");
  EXPECT_EQ(RunClient(addr + " check ''"), "SERVING\n");

  ext->ComponentStatusChanged(Exporter(), componentstatus::NewFatalErrorEvent(Error::New("down")));
  EXPECT_EQ(next(), "NOT_SERVING\n");
  // A fatal error is not final for the answer: a later OK event brings SERVING back.
  ext->ComponentStatusChanged(Exporter(), NewEvent(Status::StatusOK));
  EXPECT_EQ(next(), "SERVING\n");
  ext->ComponentStatusChanged(Exporter(), NewEvent(Status::StatusStopping));
  EXPECT_EQ(next(), "NOT_SERVING\n");

  ASSERT_FALSE(ext->Shutdown(Context::Background()));
  // Read before pclose, which waits for the script to exit; shutting down the server is what ends
  // the open stream.
  EXPECT_EQ(next(), "CANCELLED Server shutting down.\n");
  ::pclose(watch);
}

}  // namespace
}  // namespace quarnel::healthcheckextension
