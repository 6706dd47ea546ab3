#pragma once
// The two built-in tools through which a model ends an agent run. The loop recognises calls to them and
// never executes them; execute() hands the arguments back for callers that drive tools themselves.
//   FinishTool ("finish"): carries the final answer in "answer"; offered only with add_finish_tool.
//   FinishWorkflowTool (default "finish_workflow"): an exit tool carrying a structured "result" and an
//   optional "summary"; offered unless no_finish_tool.

#include <string>
#include <string_view>

#include "llm/agent/tool.h"

namespace travik::llm::agent {

// The default name of FinishWorkflowTool (Python: FINISH_WORKFLOW_TOOL_NAME).
inline constexpr std::string_view kFinishWorkflowToolName = "finish_workflow";
inline constexpr std::string_view kFinishToolName = "finish";

// The ready-made exit tool handed to Python code (finish_workflow_tool): "finish_workflow" with a free-text
// "result"; the caller supplies its handler.
[[nodiscard]] ToolDefinition finish_workflow_answer_definition();

class FinishTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  asio::awaitable<LlmResult<ToolOutput>> execute(BoxedJson arguments) override;
  bool is_exit() const override { return false; }
};

class FinishWorkflowTool final : public Tool {
 public:
  explicit FinishWorkflowTool(std::string name = std::string(kFinishWorkflowToolName)) : name_(std::move(name)) {}
  ToolDefinition definition() const override;
  asio::awaitable<LlmResult<ToolOutput>> execute(BoxedJson arguments) override;
  bool is_exit() const override { return true; }

 private:
  std::string name_;
};

}  // namespace travik::llm::agent
