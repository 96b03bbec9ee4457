// The two OpAMP transports behind opamp::Client.
//
//   std::shared_ptr<Client> c = NewWebSocketClient({.logger = log});   // ws://, wss://
//   std::shared_ptr<Client> h = NewHTTPClient({.logger = log, .polling_interval = 10s});  // http://, https://
//   c->SetAgentDescription(d); c->SetCapabilities(bits);
//   c->Start(ctx, settings);  ...  c->Stop(ctx);
//
// Both run one thread of their own from Start to Stop, on which every
// callback is called. They report the status (first message full, later
// ones only what changed), reconnect with exponential back-off when the
// server goes away, refuses or answers "unavailable" (waiting the server's
// retry-after when it gives one), and send the agent-disconnect message when
// stopped. Stop waits for the thread; a second Stop does nothing. Texts:
//   "already started", "cannot stop because not started",
//   "unsupported scheme %q for a WebSocket client" / "... for an HTTP client",
//   "parse server URL: %w", "server URL has no host".
#pragma once

#include <memory>

#include "internal/opamp/client_state.h"

namespace quarnel::opamp {

// Binary WebSocket messages, each the header byte 0 and the protobuf bytes;
// one connection at a time, full duplex. TLS with the settings' context for
// wss (the system's roots when there is none).
std::shared_ptr<Client> NewWebSocketClient(ClientOptions options);

// POSTs of AgentToServer bodies (Content-Type application/x-protobuf, header
// OpAMP-Instance-UID) through the libcurl client, at most one in flight; the
// next goes out at once when something is pending, else after the polling
// interval (the server's heartbeat interval, when the agent reports
// heartbeats and the server offers one). Connecting through
// StartSettings::dial is not supported
// ("the HTTP client cannot connect through a socket").
std::shared_ptr<Client> NewHTTPClient(ClientOptions options);

}  // namespace quarnel::opamp
