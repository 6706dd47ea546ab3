// Definitions of the built-in finish tools.
#include "llm/agent/finish_tools.h"

#include <nlohmann/json.hpp>

namespace travik::llm::agent {

// The extra brace pair around "answer" makes "properties" an object with one key. With one pair
// fewer, the JSON library would build the two-element array ["answer", {...}], which is no schema.
ToolDefinition FinishTool::definition() const {
  Json parameters = {
      {"type", "object"},
      {"properties", {{"answer", {{"type", "string"}, {"description", "The final answer to return to the user."}}}}},
      {"required", Json::array({"answer"})},
  };
  return ToolDefinition{
      std::string(kFinishToolName),
      "Call this tool when you have the final answer and want to stop using tools. Pass the final answer as the "
      "'answer' argument.",
      BoxedJson(std::move(parameters)),
  };
}

// Echoes the arguments unchecked: a call that lacks "answer" succeeds just the same.
asio::awaitable<LlmResult<ToolOutput>> FinishTool::execute(BoxedJson arguments) {
  co_return ToolOutput{std::move(arguments), std::nullopt};
}

ToolDefinition FinishWorkflowTool::definition() const {
  // "result" carries no "type", so the schema admits any JSON value for it. "summary" stays out of
  // "required" and may be omitted.
  Json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"result", {{"description", "The final structured result of the workflow."}}},
           {"summary", {{"type", "string"}, {"description", "Optional human-readable summary of the result."}}},
       }},
      {"required", Json::array({"result"})},
  };
  // The name is the one given to the constructor, and the description does not repeat it, so the
  // text holds under any name.
  return ToolDefinition{
      name_,
      "Call this tool to terminate the agent loop and return a final structured result. The `result` argument can "
      "be any JSON value (object, array, string, number, etc.); `summary` is an optional human-readable "
      "description of what was accomplished.",
      BoxedJson(std::move(parameters)),
  };
}

asio::awaitable<LlmResult<ToolOutput>> FinishWorkflowTool::execute(BoxedJson arguments) {
  co_return ToolOutput{std::move(arguments), std::nullopt};
}

// Unlike FinishWorkflowTool's schema, this one types "result" as a string and explicitly lets the
// model add further keys.
ToolDefinition finish_workflow_answer_definition() {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"result", {{"type", "string"}, {"description", "Final answer for the human. Free-form text."}}}}},
      {"required", Json::array({"result"})},
      {"additionalProperties", true}};
  return ToolDefinition{std::string(kFinishWorkflowToolName),
                        "Signal that the workflow is finished and return a final answer to the user.",
                        BoxedJson(std::move(parameters))};
}

}  // namespace travik::llm::agent
