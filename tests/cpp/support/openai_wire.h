#pragma once
// Routes in the OpenAI wire format for MockHttp. The mock server builds each one with the function of the same
// name in tests/support/openai_wire.py, called with args as its keyword arguments, so a GoogleTest and a pytest
// script byte-identical replies. See that file for the arguments; route fields such as "times" go in args too.
//
//   server.add_route(openai_wire::error(kChat, {{"status", 429}, {"retry_after", "2"}, {"times", 1}}));
//   server.add_route(openai_wire::chat_stream(kChat, {{"pieces", {"Hel", "lo é"}}, {"cuts", {"é"}}}));

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json/fwd.h"

namespace travik::testing::openai_wire {

inline travik::Json route(const std::string& path, const std::string& builder, travik::Json args) {
  return {{"path", path}, {"build", "openai_wire." + builder}, {"args", std::move(args)}};
}

inline travik::Json chat_completion(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "chat_completion", std::move(args));
}
inline travik::Json chat_stream(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "chat_stream", std::move(args));
}
// args["events"]: the items below.
inline travik::Json sse(const std::string& path, travik::Json args) { return route(path, "sse", std::move(args)); }
inline travik::Json embeddings(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "embeddings", std::move(args));
}
inline travik::Json error(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "error", std::move(args));
}
inline travik::Json json_reply(const std::string& path, travik::Json obj, travik::Json args = travik::Json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}
// Raw bytes travel as base64: a JSON string holds only UTF-8.
inline travik::Json speech(const std::string& path, std::string_view bytes,
                           travik::Json args = travik::Json::object()) {
  args["data_b64"] = travik::base64_encode(bytes);
  return route(path, "speech", std::move(args));
}

// Server-sent event items.
inline travik::Json data(travik::Json payload) { return {{"data", std::move(payload)}}; }
inline travik::Json done() { return data("[DONE]"); }
inline travik::Json comment(std::string text) { return {{"comment", std::move(text)}}; }
inline travik::Json line(std::string text) { return {{"line", std::move(text)}}; }

}  // namespace travik::testing::openai_wire
