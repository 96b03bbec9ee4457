/*
 * Copies the agent's records field by field into protobuf messages and back, and adds or strips
 * the one-byte WebSocket header. Component health and component details are trees, so their
 * conversions call themselves for each child. Attributes pass through PutAttrs and GetAttrs, which
 * go by way of text. The ToWire functions write into a message the caller owns and do not clear it
 * first, so repeated fields grow if the same message is filled twice.
 */
#include "internal/opamp/wire.h"

#include <fmt/format.h>

namespace quarnel::opamp {

namespace {

// Appends in list order and keeps duplicate keys, since the wire field is a list and not a map.
void PutAttrs(const std::vector<KeyValue>& in, google::protobuf::RepeatedPtrField<wire::KeyValue>& out) {
  for (const KeyValue& kv : in) {
    wire::KeyValue* pb = out.Add();
    pb->set_key(kv.key);
    pb->mutable_value()->set_string_value(kv.value);
  }
}

// Arrays, key-value lists and a value that was never set end in the default branch as empty text,
// so a reader cannot tell them from an empty string.
std::string ValueText(const wire::AnyValue& v) {
  switch (v.value_case()) {
    case wire::AnyValue::kStringValue: return v.string_value();
    case wire::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case wire::AnyValue::kIntValue: return std::to_string(v.int_value());
    case wire::AnyValue::kDoubleValue: return fmt::format("{}", v.double_value());
    case wire::AnyValue::kBytesValue: return v.bytes_value();
    default: return "";
  }
}

std::vector<KeyValue> GetAttrs(const google::protobuf::RepeatedPtrField<wire::KeyValue>& in) {
  std::vector<KeyValue> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const wire::KeyValue& kv : in) out.push_back({kv.key(), ValueText(kv.value())});
  return out;
}

void DetailsToWire(const ComponentDetails& in, wire::ComponentDetails& out) {
  PutAttrs(in.metadata, *out.mutable_metadata());
  // operator[] on the protobuf map creates the entry before the recursion fills it, so a component
  // without metadata or children still goes out under its name.
  for (const auto& [name, sub] : in.sub_component_map) DetailsToWire(sub, (*out.mutable_sub_component_map())[name]);
}

ComponentDetails DetailsFromWire(const wire::ComponentDetails& in) {
  ComponentDetails out{.metadata = GetAttrs(in.metadata())};
  // The recursion goes as deep as the message does; a component without children ends it.
  for (const auto& [name, sub] : in.sub_component_map()) out.sub_component_map[name] = DetailsFromWire(sub);
  return out;
}

}  // namespace

void ToWire(const AgentDescription& in, wire::AgentDescription& out) {
  PutAttrs(in.identifying_attributes, *out.mutable_identifying_attributes());
  PutAttrs(in.non_identifying_attributes, *out.mutable_non_identifying_attributes());
}

void ToWire(const ComponentHealth& in, wire::ComponentHealth& out) {
  out.set_healthy(in.healthy);
  out.set_start_time_unix_nano(in.start_time_unix_nano);
  out.set_last_error(in.last_error);
  out.set_status(in.status);
  out.set_status_time_unix_nano(in.status_time_unix_nano);
  // Each child is a whole ComponentHealth with its own children, so one call converts the tree
  // below it.
  for (const auto& [name, child] : in.component_health_map) ToWire(child, (*out.mutable_component_health_map())[name]);
}

void ToWire(const EffectiveConfig& in, wire::EffectiveConfig& out) {
  // mutable_config_map marks the inner map message as present even when there are no files, so an
  // empty configuration is still sent as one.
  auto& files = *out.mutable_config_map()->mutable_config_map();
  for (const auto& [name, file] : in.config_map) {
    wire::AgentConfigFile& pb = files[name];
    pb.set_body(file.body);
    pb.set_content_type(file.content_type);
  }
}

void ToWire(const AvailableComponents& in, bool full, wire::AvailableComponents& out) {
  out.set_hash(in.hash);
  // The hash is set before this return, so it goes out in both modes; the component list follows
  // only when full is true.
  if (!full) return;
  for (const auto& [name, details] : in.components) DetailsToWire(details, (*out.mutable_components())[name]);
}

void ToWire(const CustomCapabilities& in, wire::CustomCapabilities& out) {
  for (const std::string& c : in.capabilities) out.add_capabilities(c);
}

void ToWire(const CustomMessage& in, wire::CustomMessage& out) {
  out.set_capability(in.capability);
  out.set_type(in.type);
  out.set_data(in.data);
}

AgentDescription FromWire(const wire::AgentDescription& in) {
  return AgentDescription{.identifying_attributes = GetAttrs(in.identifying_attributes()),
                          .non_identifying_attributes = GetAttrs(in.non_identifying_attributes())};
}

ComponentHealth FromWire(const wire::ComponentHealth& in) {
  ComponentHealth out{.healthy = in.healthy(),
                      .start_time_unix_nano = in.start_time_unix_nano(),
                      .last_error = in.last_error(),
                      .status = in.status(),
                      .status_time_unix_nano = in.status_time_unix_nano()};
  for (const auto& [name, child] : in.component_health_map()) out.component_health_map[name] = FromWire(child);
  return out;
}

EffectiveConfig FromWire(const wire::EffectiveConfig& in) {
  EffectiveConfig out;
  // When the sender left out the inner map message, protobuf hands back an empty default, so the
  // loop does nothing and the result is an empty configuration.
  for (const auto& [name, file] : in.config_map().config_map()) {
    out.config_map[name] = AgentConfigFile{.body = file.body(), .content_type = file.content_type()};
  }
  return out;
}

AvailableComponents FromWire(const wire::AvailableComponents& in) {
  AvailableComponents out{.hash = in.hash()};
  for (const auto& [name, details] : in.components()) out.components[name] = DetailsFromWire(details);
  return out;
}

CustomCapabilities FromWire(const wire::CustomCapabilities& in) {
  // The capabilities keep their order and any duplicates.
  return CustomCapabilities{.capabilities = {in.capabilities().begin(), in.capabilities().end()}};
}

CustomMessage FromWire(const wire::CustomMessage& in) {
  return CustomMessage{.capability = in.capability(), .type = in.type(), .data = in.data()};
}

std::string Frame(const std::string& data) {
  std::string out;
  out.reserve(data.size() + 1);
  // The header has to be pushed as a character: appending the literal "\0" as a C string would add
  // nothing.
  out.push_back('\0');
  out += data;
  return out;
}

Result<std::string> Unframe(std::string_view message) {
  // Must come before message[0] is read. A message of the header alone passes and gives empty
  // data, which is a valid protobuf message with no field set.
  if (message.empty()) return Error::New("malformed websocket message: no header");
  // The header is a varint; the only defined value is 0, one byte.
  if (message[0] != '\0') {
    // The cast keeps a byte such as 0x80 from being printed as a negative number where char is
    // signed.
    return Error::New(
        fmt::format("malformed websocket message: header {:#04x} is not 0", static_cast<unsigned char>(message[0])));
  }
  // Returns a copy, so the result does not depend on the buffer behind message.
  return std::string(message.substr(1));
}

}  // namespace quarnel::opamp
