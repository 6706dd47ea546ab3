#pragma once
// Routes in the Gemini generateContent wire format for MockHttp. The mock server builds each one with the
// function of the same name in tests/support/gemini_wire.py, called with args as its keyword arguments, so a
// GoogleTest and a pytest script byte-identical replies. See that file for the arguments; route fields such as
// "times" go in args too. Record builders (parts, candidates, usage, grounding) are plain JSON here.
//
//   server.add_route(gemini_wire::generate_content(kGenerate, {{"text", "Hi"}}));
//   server.add_route(gemini_wire::sse(kStream, {{"events", {...}}, {"cuts", {"é"}}}));

#include <nlohmann/json.hpp>

#include <string>

namespace travik::testing::gemini_wire {

inline nlohmann::json route(const std::string& path, const std::string& builder, nlohmann::json args) {
  return {{"path", path}, {"build", "gemini_wire." + builder}, {"args", std::move(args)}};
}

inline nlohmann::json generate_content(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "generate_content", std::move(args));
}
inline nlohmann::json stream(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "stream", std::move(args));
}
// args["events"]: {"data": payload} (a text payload goes out as it is), {"comment": text}, {"line": text}.
inline nlohmann::json sse(const std::string& path, nlohmann::json args) { return route(path, "sse", std::move(args)); }
inline nlohmann::json error(const std::string& path, nlohmann::json args = nlohmann::json::object()) {
  return route(path, "error", std::move(args));
}
inline nlohmann::json json_reply(const std::string& path, nlohmann::json obj,
                                 nlohmann::json args = nlohmann::json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}

// Records.
inline nlohmann::json text_part(const std::string& text) { return {{"text", text}}; }
inline nlohmann::json thought_part(const std::string& text) { return {{"text", text}, {"thought", true}}; }
inline nlohmann::json call_part(const std::string& name, nlohmann::json args) {
  return {{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
}
inline nlohmann::json candidate(nlohmann::json parts) {
  return {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
}
inline nlohmann::json answer(nlohmann::json candidates) { return {{"candidates", std::move(candidates)}}; }
inline nlohmann::json data(nlohmann::json payload) { return {{"data", std::move(payload)}}; }
inline nlohmann::json line(std::string text) { return {{"line", std::move(text)}}; }
inline nlohmann::json comment(std::string text) { return {{"comment", std::move(text)}}; }

}  // namespace travik::testing::gemini_wire
