#pragma once
// Routes in the Anthropic Messages wire format for MockHttp. The mock server builds each one with the function
// of the same name in tests/support/anthropic_wire.py, called with args as its keyword arguments, so a
// GoogleTest and a pytest script byte-identical replies. See that file for the arguments.
//
//   server.add_route(anthropic_wire::error(kMessages, {{"status", 429}, {"retry_after", "2"}}));
//   server.add_route(anthropic_wire::message_stream(kMessages, {{"events", events}, {"cuts", {"é"}}}));

#include <nlohmann/json.hpp>
#include <string>
#include "base/json/fwd.h"

namespace travik::testing::anthropic_wire {

inline travik::Json route(const std::string& path, const std::string& builder, travik::Json args) {
  return {{"path", path}, {"build", "anthropic_wire." + builder}, {"args", std::move(args)}};
}

// args: "content" (blocks below), "stop_reason", "usage" (false: none; an object: its counts), "model".
inline travik::Json message(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "message", std::move(args));
}
// args["events"]: a list of event() and openai_wire SSE items; absent: a two-piece text stream.
inline travik::Json message_stream(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "message_stream", std::move(args));
}
inline travik::Json error(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "error", std::move(args));
}
// Any JSON value as the reply body.
inline travik::Json json_reply(const std::string& path, travik::Json obj, travik::Json args = travik::Json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}

// Content blocks of a reply.
inline travik::Json text(const std::string& value) { return {{"type", "text"}, {"text", value}}; }
inline travik::Json tool_use(const std::string& id, const std::string& name, travik::Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// One server-sent event, framed as the service frames it: "event: {type}" then its data line.
inline travik::Json event(travik::Json payload) {
  std::string type = payload.at("type");
  return {{"event", type}, {"data", std::move(payload)}};
}
inline travik::Json message_start(const std::string& model = "claude-sonnet-4-5-20250929") {
  return event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", travik::Json::array()},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
}
inline travik::Json block_start(int index, travik::Json block) {
  return event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}
inline travik::Json block_delta(int index, travik::Json delta) {
  return event({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}
inline travik::Json text_delta(int index, const std::string& text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}
inline travik::Json json_delta(int index, const std::string& partial) {
  return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", partial}});
}
inline travik::Json block_stop(int index) { return event({{"type", "content_block_stop"}, {"index", index}}); }
inline travik::Json message_delta(travik::Json stop_reason) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", std::move(stop_reason)}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 6}}}});
}
inline travik::Json message_stop() { return event({{"type", "message_stop"}}); }
inline travik::Json ping() { return event({{"type", "ping"}}); }

}  // namespace travik::testing::anthropic_wire
