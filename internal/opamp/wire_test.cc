/*
 * Tests the record conversions and the WebSocket framing down to single bytes, then the client
 * state that decides what each message to the server carries. The wire tests send records through
 * ToWire and FromWire, some of them through serialized bytes as well. The state tests use no
 * network: they call the setters, take messages with Next or Poll, and hand server messages to
 * Process. Their steps build on each other, because sequence numbers and pending changes carry
 * over from one call to the next.
 */
#include "internal/opamp/wire.h"

#include <gtest/gtest.h>

#include "internal/opamp/client_state.h"

namespace quarnel::opamp {
namespace {

TEST(OpampWireTest, WebSocketFraming) {
  EXPECT_EQ(Frame(""), std::string(1, '\0'));
  // The explicit length is needed: built from the literal alone, the string would end at the
  // leading zero byte.
  EXPECT_EQ(Frame("ab"), std::string("\0ab", 3));
  struct Case {
    std::string message;
    std::string data;   // when it decodes
    std::string error;  // else
  } cases[] = {
      {std::string("\0", 1), "", ""},
      {std::string("\0\x0a\x01x", 4), "\x0a\x01x", ""},
      {"", "", "malformed websocket message: no header"},
      {"\x01\x0a", "", "malformed websocket message: header 0x01 is not 0"},
      {"\x80\x01", "", "malformed websocket message: header 0x80 is not 0"},
  };
  // An empty error text marks a case that must decode. The 0x80 case opens a varint of more than
  // one byte, and the message names just its first byte.
  for (const Case& c : cases) {
    Result<std::string> r = Unframe(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.data);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(OpampWireTest, DisconnectAndEmptyCommandOnTheWire) {
  wire::AgentToServer bye;
  // Calling the mutable accessor is enough to make the empty submessage present. It goes out as
  // tag 0x4a (field 9, length-delimited: 9 << 3 | 2) and length 0.
  bye.mutable_agent_disconnect();
  EXPECT_EQ(bye.SerializeAsString(), std::string("\x4a\x00", 2));
  // A present, empty command is a restart (its type is 0).
  wire::ServerToAgent s;
  ASSERT_TRUE(s.ParseFromString(std::string("\x4a\x00", 2)));
  // Presence has to be asked for separately, because type() returns the same 0 when there is no
  // command at all.
  EXPECT_TRUE(s.has_command());
  EXPECT_EQ(s.command().type(), wire::CommandType_Restart);
}

TEST(OpampWireTest, RecordsSurviveTheWire) {
  // The largest 64-bit time would show a conversion that narrows the value or loses bits.
  ComponentHealth health{.healthy = true,
                         .start_time_unix_nano = 1,
                         .last_error = "e",
                         .status = "StatusOK",
                         .status_time_unix_nano = 0xFFFFFFFFFFFFFFFFull,
                         .component_health_map = {{"pipeline:logs", {.status = "StatusRecoverableError"}}}};
  // Adds a third level, so the comparison below fails if the recursion stops after the first
  // children.
  health.component_health_map["pipeline:logs"].component_health_map["receiver:otlp"] = {.healthy = true};
  wire::ComponentHealth hpb;
  ToWire(health, hpb);
  wire::ComponentHealth hback;
  ASSERT_TRUE(hback.ParseFromString(hpb.SerializeAsString()));
  EXPECT_EQ(FromWire(hback), health);
  // The times are fixed64 (field 2: tag 0x11, field 5: tag 0x29).
  wire::ComponentHealth times;
  times.set_start_time_unix_nano(1);
  // After the tag come eight bytes, lowest first, so 1 is 01 and seven zeros. The fields left at
  // their defaults add no bytes, which makes nine in all.
  EXPECT_EQ(times.SerializeAsString(), std::string("\x11\x01\0\0\0\0\0\0\0", 9));

  AvailableComponents ac{
      .hash = std::string(32, 'h'),
      .components = {{"receivers", {.sub_component_map = {{"otlp", {.metadata = {{"code.namespace", "R"}}}}}}}}};
  // The same record is converted both ways: the hash has to be in each message, the component map
  // only in the full one.
  wire::AvailableComponents hash_only, full;
  ToWire(ac, false, hash_only);
  ToWire(ac, true, full);
  EXPECT_EQ(hash_only.hash(), ac.hash);
  EXPECT_TRUE(hash_only.components().empty());
  AvailableComponents back = FromWire(full);
  EXPECT_EQ(back.hash, ac.hash);
  ASSERT_EQ(back.components.count("receivers"), 1u);
  EXPECT_EQ(back.components.at("receivers").sub_component_map.at("otlp").metadata,
            ac.components.at("receivers").sub_component_map.at("otlp").metadata);

  // The empty file name is a valid key and must survive as one; "raw" leaves its content type
  // unset.
  EffectiveConfig ec{.config_map = {{"", {.body = "a: 1\n", .content_type = "text/yaml"}}, {"raw", {.body = "b"}}}};
  wire::EffectiveConfig ecpb;
  ToWire(ec, ecpb);
  EffectiveConfig ecback = FromWire(ecpb);
  ASSERT_EQ(ecback.config_map.size(), 2u);
  EXPECT_EQ(ecback.config_map.at("").body, "a: 1\n");
  EXPECT_EQ(ecback.config_map.at("").content_type, "text/yaml");

  // Attributes of other kinds read as their text.
  wire::AgentDescription d;
  auto* kv = d.add_identifying_attributes();
  kv->set_key("n");
  // ToWire writes string values only, so the integer and the boolean have to be set on the wire
  // message directly.
  kv->mutable_value()->set_int_value(-5);
  kv = d.add_non_identifying_attributes();
  kv->set_key("b");
  kv->mutable_value()->set_bool_value(true);
  AgentDescription db = FromWire(d);
  EXPECT_EQ(db.identifying_attributes, (std::vector<KeyValue>{{"n", "-5"}}));
  EXPECT_EQ(db.non_identifying_attributes, (std::vector<KeyValue>{{"b", "true"}}));
}

// What the shared state sends: everything first, then only what changed.
TEST(OpampClientStateTest, FullStateThenChangesAndServerFlags) {
  ClientState st;
  int effective_calls = 0;
  // The callback counts its calls, which shows later that the configuration is asked for only when
  // a message carries it.
  st.SetCallbacks({.get_effective_config = [&](const Context&) -> std::optional<EffectiveConfig> {
                    ++effective_calls;
                    return EffectiveConfig{.config_map = {{"", {.body = "x"}}}};
                  }},
                  UID{1});
  // The setters return an Error that tests false on success, hence ASSERT_FALSE around calls that
  // must work.
  ASSERT_FALSE(st.SetAgentDescription({.identifying_attributes = {{"service.name", "a"}}}));
  ASSERT_FALSE(st.SetCapabilities(5));
  ASSERT_FALSE(st.SetHealth({.healthy = true}));
  ASSERT_FALSE(st.SetAvailableComponents({.hash = "h", .components = {{"receivers", {}}}}));
  ASSERT_FALSE(st.SetCustomCapabilities({.capabilities = {"io.x"}}));
  ASSERT_TRUE(st.HasPending());
  wire::AgentToServer first = st.Next(Context::Background());
  // Sequence numbers start at 0 and go up by one with each message taken; the checks below follow
  // them up to 4.
  EXPECT_EQ(first.sequence_num(), 0u);
  EXPECT_EQ(first.capabilities(), 5u);
  EXPECT_EQ(first.instance_uid().size(), 16u);
  EXPECT_TRUE(first.has_agent_description() && first.has_health() && first.has_effective_config() &&
              first.has_custom_capabilities());
  EXPECT_EQ(first.available_components().hash(), "h");
  // The first message offers the component list by hash alone, although the components were set;
  // the server has to ask for them.
  EXPECT_TRUE(first.available_components().components().empty());
  // Taking the message with Next is what clears the pending changes.
  EXPECT_FALSE(st.HasPending());

  // Setting what is already set is no change.
  ASSERT_FALSE(st.SetHealth({.healthy = true}));
  ASSERT_FALSE(st.SetAgentDescription({.identifying_attributes = {{"service.name", "a"}}}));
  ASSERT_FALSE(st.SetCustomCapabilities({.capabilities = {"io.x"}}));
  EXPECT_FALSE(st.HasPending());

  // One changed record makes the next message carry that record and leave out the rest.
  ASSERT_FALSE(st.SetHealth({.healthy = false, .last_error = "down"}));
  wire::AgentToServer second = st.Next(Context::Background());
  EXPECT_EQ(second.sequence_num(), 1u);
  EXPECT_TRUE(second.has_health());
  EXPECT_FALSE(second.has_agent_description() || second.has_effective_config() || second.has_available_components() ||
               second.has_custom_capabilities());
  // Still 1: the second message carried no configuration, so the callback was not called for it.
  EXPECT_EQ(effective_calls, 1);

  wire::ServerToAgent flags;
  // This flag asks for the component list only. The third message therefore has the components but
  // no health.
  flags.set_flags(kServerToAgentReportAvailableComponents);
  (void)st.Process(Context::Background(), flags);
  wire::AgentToServer third = st.Next(Context::Background());
  EXPECT_EQ(third.available_components().components().count("receivers"), 1u);
  EXPECT_FALSE(third.has_health());

  // The full-state flag brings back what was sent before, unchanged or not, and the configuration
  // is read from the callback a second time.
  flags.set_flags(kServerToAgentReportFullState);
  (void)st.Process(Context::Background(), flags);
  wire::AgentToServer fourth = st.Next(Context::Background());
  EXPECT_TRUE(fourth.has_agent_description() && fourth.has_health() && fourth.has_effective_config());
  EXPECT_EQ(effective_calls, 2);

  // Poll makes a message without state but still takes a sequence number: four messages used 0 to
  // 3, so this one has 4.
  wire::AgentToServer poll = st.Poll();
  EXPECT_EQ(poll.sequence_num(), 4u);
  EXPECT_FALSE(poll.has_health());
  EXPECT_TRUE(st.Disconnect().has_agent_disconnect());
}

// Runs the same server messages with and without the restart capability. Only the command count
// may differ between the two runs; errors, messages and the identity change must come out the
// same.
TEST(OpampClientStateTest, ServerMessagesReachCallbacks) {
  struct Case {
    uint64_t capabilities;
    int commands;  // restarts reaching on_command
  } cases[] = {{1, 0}, {1 | kAgentAcceptsRestartCommand, 1}};
  for (const Case& c : cases) {
    ClientState st;
    int commands = 0;
    std::vector<std::string> errors;
    std::vector<MessageData> messages;
    st.SetCallbacks(
        {.on_error = [&](const Context&, const ServerErrorResponse& e) { errors.push_back(e.error_message); },
         .on_message = [&](const Context&, const MessageData& m) { messages.push_back(m); },
         .on_command = [&](const Context&, const ServerToAgentCommand& cmd) -> Error {
           EXPECT_EQ(cmd.type, CommandType::Restart);
           ++commands;
           return {};
         }},
        UID{});
    ASSERT_FALSE(st.SetCapabilities(c.capabilities));
    wire::ServerToAgent command;
    command.mutable_command();
    // A command makes the rest of its message ignored. The custom message is there to prove it:
    // on_message must not run, even in the case where the restart is not accepted.
    command.mutable_custom_message()->set_capability("ignored beside a command");
    (void)st.Process(Context::Background(), command);
    EXPECT_EQ(commands, c.commands);
    EXPECT_TRUE(messages.empty());

    wire::ServerToAgent unavailable;
    unavailable.mutable_error_response()->set_type(wire::ServerErrorResponseType_Unavailable);
    unavailable.mutable_error_response()->set_error_message("busy");
    // 7 nanoseconds is too small to survive a change to a coarser unit, so the check below also
    // proves that the delay stays in nanoseconds.
    unavailable.mutable_error_response()->mutable_retry_info()->set_retry_after_nanoseconds(7);
    ServerReaction r = st.Process(Context::Background(), unavailable);
    EXPECT_TRUE(r.unavailable);
    ASSERT_TRUE(r.retry_after.has_value());
    EXPECT_EQ(r.retry_after->count(), 7);
    wire::ServerToAgent bad;
    bad.mutable_error_response()->set_type(wire::ServerErrorResponseType_BadRequest);
    bad.mutable_error_response()->set_error_message("no");
    // A bad request is reported through on_error like the other error but does not count as
    // unavailable.
    EXPECT_FALSE(st.Process(Context::Background(), bad).unavailable);
    EXPECT_EQ(errors, (std::vector<std::string>{"busy", "no"}));

    wire::ServerToAgent ident;
    ident.mutable_agent_identification()->set_new_instance_uid(std::string(16, '\x22'));
    ident.mutable_custom_message()->set_capability("io.x");
    ident.mutable_custom_message()->set_data("d");
    (void)st.Process(Context::Background(), ident);
    // The new identity and the custom message came in one server message and reach on_message in
    // one call.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].new_instance_uid, std::string(16, '\x22'));
    ASSERT_NE(messages[0].custom_message, nullptr);
    EXPECT_EQ(messages[0].custom_message->data, "d");
    // The state has taken over the new UID, so the next message already goes out under it.
    EXPECT_EQ(st.Poll().instance_uid(), std::string(16, '\x22'));
    // A new UID of the wrong length goes to the agent (which refuses it) but
    // is not used.
    ident.Clear();
    ident.mutable_agent_identification()->set_new_instance_uid("short");
    (void)st.Process(Context::Background(), ident);
    // The callback ran a second time, for the five-byte UID, while Poll still sends the 16 bytes
    // accepted before.
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(st.Poll().instance_uid(), std::string(16, '\x22'));
  }
}

// One custom message can wait at a time. A second one is refused with a signal that closes when
// the first has been taken, so the sender knows when to try again.
TEST(OpampClientStateTest, CustomMessagePendingSignal) {
  ClientState st;
  // Sending needs the capability to be announced first; until then the call fails with a text that
  // names it.
  auto [none, unset] = st.SendCustomMessage({.capability = "io.x", .type = "t"});
  EXPECT_EQ(unset.Message(), "custom capability \"io.x\" is not set");
  ASSERT_FALSE(st.SetCustomCapabilities({.capabilities = {"io.x"}}));
  auto [s1, e1] = st.SendCustomMessage({.capability = "io.x", .type = "t", .data = "1"});
  EXPECT_FALSE(e1);
  auto [s2, e2] = st.SendCustomMessage({.capability = "io.x", .type = "t", .data = "2"});
  EXPECT_TRUE(Is(e2, ErrCustomMessagePending()));
  // The signal comes together with the error, and it is the first message that it stands for, not
  // the refused one.
  ASSERT_NE(s2, nullptr);
  EXPECT_FALSE(s2->Closed());
  wire::AgentToServer m = st.Next(Context::Background());
  EXPECT_EQ(m.custom_message().data(), "1");
  // Next took message "1", which closes the signal.
  EXPECT_TRUE(s2->Closed());
  // The refused message was not kept, so the sender has to hand it over again.
  auto [s3, e3] = st.SendCustomMessage({.capability = "io.x", .type = "t", .data = "2"});
  EXPECT_FALSE(e3);
  EXPECT_EQ(st.Next(Context::Background()).custom_message().data(), "2");
  // A custom message goes out once; the following message no longer has it.
  EXPECT_FALSE(st.Next(Context::Background()).has_custom_message());
}

TEST(OpampClientStateTest, BackoffGrowsToItsBound) {
  Backoff b(std::chrono::milliseconds(100), std::chrono::milliseconds(400));
  // The base doubles from 100 ms and stays at 400 ms once it gets there.
  const int64_t bases[] = {100, 200, 400, 400, 400};
  for (int64_t base : bases) {
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(b.Next()).count();
    // Each wait is random between half and one and a half times its base: 50 to 150 ms for the
    // first. At the bound it may therefore reach 600 ms, more than the 400 given.
    EXPECT_GE(wait, base * 1000 / 2);
    EXPECT_LE(wait, base * 1000 * 3 / 2);
  }
  b.Reset();
  // After Reset the base is 100 ms again, so the wait is at most 150 ms.
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(b.Next()).count(), 150);
  EXPECT_EQ(ParseRetryAfter("120"), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(120)));
  // Only a number of seconds is read; a date, though HTTP allows one here, gives no value, just
  // like empty text.
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(ParseRetryAfter(""), std::nullopt);
}

}  // namespace
}  // namespace quarnel::opamp
