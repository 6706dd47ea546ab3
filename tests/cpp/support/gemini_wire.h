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
#include "base/json/fwd.h"

namespace travik::testing::gemini_wire {

inline travik::Json route(const std::string& path, const std::string& builder, travik::Json args) {
  return {{"path", path}, {"build", "gemini_wire." + builder}, {"args", std::move(args)}};
}

inline travik::Json generate_content(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "generate_content", std::move(args));
}
inline travik::Json stream(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "stream", std::move(args));
}
// args["events"]: {"data": payload} (a text payload goes out as it is), {"comment": text}, {"line": text}.
inline travik::Json sse(const std::string& path, travik::Json args) { return route(path, "sse", std::move(args)); }
inline travik::Json error(const std::string& path, travik::Json args = travik::Json::object()) {
  return route(path, "error", std::move(args));
}
inline travik::Json json_reply(const std::string& path, travik::Json obj, travik::Json args = travik::Json::object()) {
  args["obj"] = std::move(obj);
  return route(path, "json_reply", std::move(args));
}

// Records.
inline travik::Json text_part(const std::string& text) { return {{"text", text}}; }
inline travik::Json thought_part(const std::string& text) { return {{"text", text}, {"thought", true}}; }
inline travik::Json call_part(const std::string& name, travik::Json args) {
  return {{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
}
inline travik::Json candidate(travik::Json parts) {
  return {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
}
inline travik::Json answer(travik::Json candidates) { return {{"candidates", std::move(candidates)}}; }
inline travik::Json data(travik::Json payload) { return {{"data", std::move(payload)}}; }
inline travik::Json line(std::string text) { return {{"line", std::move(text)}}; }
inline travik::Json comment(std::string text) { return {{"comment", std::move(text)}}; }

}  // namespace travik::testing::gemini_wire
