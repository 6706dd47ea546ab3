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

namespace travik::testing::openai_wire {

inline nlohmann::json route(const std::string& path, const std::string& builder, nlohmann::json args) {
  return {{"path", path}, {"build", "openai_wire." + builder}, {"args", std::move(args)}};
}

inline nlohmann::json chat_completion(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "chat_completion", std::move(args));
}
inline nlohmann::json chat_stream(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "chat_stream", std::move(args));
}
// args["events"]: the items below.
inline nlohmann::json sse(const std::string& path, nlohmann::json args) { return route(path, "sse", std::move(args)); }
inline nlohmann::json embeddings(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "embeddings", std::move(args));
}
inline nlohmann::json error(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "error", std::move(args));
}
inline nlohmann::json json_reply(const std::string& path, nlohmann::json obj,
                                 nlohmann::json args = nlohmann::json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}
// Raw bytes travel as base64: a JSON string holds only UTF-8.
inline nlohmann::json speech(const std::string& path, std::string_view bytes,
                             nlohmann::json args = nlohmann::json::object()) {
  args["data_b64"] = travik::base64_encode(bytes);
  return route(path, "speech", std::move(args));
}

// Server-sent event items.
inline nlohmann::json data(nlohmann::json payload) { return {{"data", std::move(payload)}}; }
inline nlohmann::json done() { return data("[DONE]"); }
inline nlohmann::json comment(std::string text) { return {{"comment", std::move(text)}}; }
inline nlohmann::json line(std::string text) { return {{"line", std::move(text)}}; }

}  // namespace travik::testing::openai_wire
