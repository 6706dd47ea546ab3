// FunctionTool: the tool over a callable.
#include "llm/agent/tool.h"

namespace travik::llm::agent {

asio::awaitable<LlmResult<ToolOutput>> FunctionTool::execute(BoxedJson arguments) {
  if (!handler_) co_return fail(TravikError::tool("tool '" + definition_.name + "' has no handler"));
  co_return co_await handler_(std::move(arguments));
}

}  // namespace travik::llm::agent
