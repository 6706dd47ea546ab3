// Application of the role defaults to a request.
#include "llm/custom/provider_defaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/record.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/custom/role_defaults.h"

namespace travik::llm::custom {

namespace {

bool has_system_message(const CompletionRequest& request) {
  return std::any_of(request.messages.begin(), request.messages.end(),
                     [](const ChatMessage& message) { return message.role == Role::System; });
}

bool has_tool_named(const CompletionRequest& request, std::string_view name) {
  return std::any_of(request.tools.begin(), request.tools.end(),
                     [&](const ToolDefinition& tool) { return tool.name == name; });
}

}  // namespace

asio::awaitable<LlmResult<void>> BaseProviderDefaults::apply(std::string_view method, Json& request) const {
  if (!before_request) co_return LlmResult<void>{};
  const auto hook = before_request;  // kept alive across the wait
  co_return co_await (*hook)(method, request);
}

asio::awaitable<LlmResult<void>> CompletionProviderDefaults::apply(CompletionRequest& request) const {
  // Without a hook the request never goes through JSON.
  if (base.before_request) {
    if (auto hooked = co_await round_trip_before_request(base, kMethodName, request); !hooked) co_return hooked;
  }
  if (system_prompt && !has_system_message(request)) {
    request.messages.insert(request.messages.begin(), ChatMessage::system(*system_prompt));
  }
  // Checked against the list as it grows, so of several defaults with one name only the first is added.
  for (const auto& tool : tools) {
    if (!has_tool_named(request, tool.name)) request.tools.push_back(tool);
  }
  // A held format is never JSON null (null means none), so a null default is no default.
  if (response_format && !response_format->is_null() && !request.response_format) {
    request.response_format = *response_format;
  }
  if (before_completion) {
    const auto hook = before_completion;
    if (auto hooked = co_await (*hook)(request); !hooked) co_return hooked;
  }
  co_return LlmResult<void>{};
}

}  // namespace travik::llm::custom
