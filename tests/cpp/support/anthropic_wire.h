#pragma once
// Routes in the Anthropic Messages wire format for MockHttp. The mock server builds each one with the function
// of the same name in tests/support/anthropic_wire.py, called with args as its keyword arguments, so a
// GoogleTest and a pytest script byte-identical replies. See that file for the arguments.
//
//   server.add_route(anthropic_wire::error(kMessages, {{"status", 429}, {"retry_after", "2"}}));
//   server.add_route(anthropic_wire::message_stream(kMessages, {{"events", events}, {"cuts", {"é"}}}));

#include <nlohmann/json.hpp>
#include <string>

namespace travik::testing::anthropic_wire {

inline nlohmann::json route(const std::string& path, const std::string& builder, nlohmann::json args) {
  return {{"path", path}, {"build", "anthropic_wire." + builder}, {"args", std::move(args)}};
}

// args: "content" (blocks below), "stop_reason", "usage" (false: none; an object: its counts), "model".
inline nlohmann::json message(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "message", std::move(args));
}
// args["events"]: a list of event() and openai_wire SSE items; absent: a two-piece text stream.
inline nlohmann::json message_stream(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "message_stream", std::move(args));
}
inline nlohmann::json error(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "error", std::move(args));
}
// Any JSON value as the reply body.
inline nlohmann::json json_reply(const std::string& path, nlohmann::json obj,
                                 nlohmann::json args = nlohmann::json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}

// Content blocks of a reply.
inline nlohmann::json text(const std::string& value) { return {{"type", "text"}, {"text", value}}; }
inline nlohmann::json tool_use(const std::string& id, const std::string& name, nlohmann::json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// One server-sent event, framed as the service frames it: "event: {type}" then its data line.
inline nlohmann::json event(nlohmann::json payload) {
  std::string type = payload.at("type");
  return {{"event", type}, {"data", std::move(payload)}};
}
inline nlohmann::json message_start(const std::string& model = "claude-sonnet-4-5-20250929") {
  return event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", nlohmann::json::array()},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
}
inline nlohmann::json block_start(int index, nlohmann::json block) {
  return event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}
inline nlohmann::json block_delta(int index, nlohmann::json delta) {
  return event({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}
inline nlohmann::json text_delta(int index, const std::string& text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}
inline nlohmann::json json_delta(int index, const std::string& partial) {
  return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", partial}});
}
inline nlohmann::json block_stop(int index) { return event({{"type", "content_block_stop"}, {"index", index}}); }
inline nlohmann::json message_delta(nlohmann::json stop_reason) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", std::move(stop_reason)}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 6}}}});
}
inline nlohmann::json message_stop() { return event({{"type", "message_stop"}}); }
inline nlohmann::json ping() { return event({{"type", "ping"}}); }

}  // namespace travik::testing::anthropic_wire
