#pragma once
// Defaults a custom provider applies to a chat request just before its model sees it: the universal bag
// BaseProviderDefaults, whose before_request hook sees the request as JSON under a fixed method name, and
// CompletionProviderDefaults, which adds a system prompt, default tools, a default response format and a
// typed hook run last.
//
// Records are plain values: a copy copies the prompt, tools and format and shares the hooks. apply() only
// reads its record, so one record serves any number of concurrent calls; hooks must therefore allow
// concurrent calls themselves. An empty record changes nothing, does no JSON work and never suspends.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/fwd.h"
#include "llm/error.h"
#include "llm/tool.h"

namespace travik::llm {
struct CompletionRequest;
}

namespace travik::llm::custom {

// Sees a request's JSON form under the method name of its record; may change or replace the value, or
// fail. The method name is valid for the length of the call.
using BeforeRequestHook = std::function<asio::awaitable<LlmResult<void>>(std::string_view method, Json& request)>;

// Sees a request as its own record and may change it in place, or fail.
template <class Request>
using TypedBeforeHook = std::function<asio::awaitable<LlmResult<void>>(Request& request)>;

struct BaseProviderDefaults {
  std::shared_ptr<const BeforeRequestHook> before_request;  // none by default

  // Runs the hook on `request` when there is one; ends with the hook's error exactly as it made it.
  [[nodiscard]] asio::awaitable<LlmResult<void>> apply(std::string_view method, Json& request) const;
};

struct CompletionProviderDefaults {
  // The method name under which before_request sees completion requests, for stream calls too.
  static constexpr std::string_view kMethodName = "complete";

  BaseProviderDefaults base;
  std::optional<std::string> system_prompt;  // placed first when the request has no system message
  std::vector<ToolDefinition> tools;         // appended; a request tool of the same name wins
  std::optional<BoxedJson> response_format;  // used when the request has none
  std::shared_ptr<const TypedBeforeHook<CompletionRequest>> before_completion;  // run last

  // Adjusts `request` in place, in this order: before_request on its JSON form (read back as the new
  // request), the system prompt, the default tools, the response format, before_completion.
  //
  // Errors: a hook's own error, unchanged; Serialization when the JSON form cannot be written or read back
  // after before_request. Either way the caller must drop the request. A failing before_request or read-back
  // leaves the request as it was; a failing before_completion leaves everything done before it.
  [[nodiscard]] asio::awaitable<LlmResult<void>> apply(CompletionRequest& request) const;
};

}  // namespace travik::llm::custom
