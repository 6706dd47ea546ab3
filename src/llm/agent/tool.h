#pragma once
// Tool: what the agent loop runs when a model asks for a tool. Held as std::shared_ptr<Tool>; one tool may
// serve several runs at once, so implementations must accept concurrent calls.
//
// FunctionTool is the tool over a plain callable, for tools that are not a class of their own (a Python
// function behind the binding layer, a lambda in a test or an application).

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/json/boxed_json.h"
#include "llm/error.h"
#include "llm/tool.h"

namespace travik::llm::agent {

class Tool {
 public:
  virtual ~Tool() = default;
  // The definition offered to the model. The loop calls it on every lookup, so it must be cheap and give
  // the same name each time.
  virtual ToolDefinition definition() const = 0;
  // Runs the tool with the call's arguments. A failure ends the agent run with that error.
  virtual asio::awaitable<LlmResult<ToolOutput>> execute(BoxedJson arguments) = 0;
  // A call of an exit tool ends the run without running the tool.
  virtual bool is_exit() const = 0;
};

using ToolHandler = std::function<asio::awaitable<LlmResult<ToolOutput>>(BoxedJson arguments)>;

class FunctionTool final : public Tool {
 public:
  FunctionTool(ToolDefinition definition, ToolHandler handler, bool is_exit = false)
      : definition_(std::move(definition)), handler_(std::move(handler)), is_exit_(is_exit) {}

  ToolDefinition definition() const override { return definition_; }
  asio::awaitable<LlmResult<ToolOutput>> execute(BoxedJson arguments) override;
  bool is_exit() const override { return is_exit_; }

 private:
  ToolDefinition definition_;
  ToolHandler handler_;
  bool is_exit_;
};

}  // namespace travik::llm::agent
