#pragma once
// A completion model that answers from a script, for the agent and batch suites: each call takes the next
// scripted outcome (a response or an error) and records its request. Runs on one io_context, so no locking.
// `yields` makes every call give way to the other tasks that many times before it answers, which is how
// the suites get several calls in flight without sleeping.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/stream_chunk.h"

namespace travik::testing {

class YieldingScriptedModel final : public llm::CompletionModel {
 public:
  explicit YieldingScriptedModel(std::vector<llm::LlmResult<llm::CompletionResponse>> script)
      : script_(script.begin(), script.end()) {}

  std::string model_id() const override { return "scripted-model"; }

  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    requests.push_back(std::move(request));
    for (int yield_idx = 0; yield_idx < yields; ++yield_idx) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (script_.empty()) co_return fail(llm::TravikError::validation("script exhausted"));
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }

  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return fail(llm::TravikError::unsupported("no streams here"));
  }

  std::vector<llm::CompletionRequest> requests;
  int yields = 0;

 private:
  std::deque<llm::LlmResult<llm::CompletionResponse>> script_;
};

inline llm::CompletionResponse text_answer(std::string text) {
  llm::CompletionResponse response;
  response.content = std::move(text);
  response.model = "scripted-model";
  response.finish_reason = "stop";
  return response;
}

inline llm::ToolCall tool_call(std::string id, std::string name, Json arguments = Json::object()) {
  return llm::ToolCall{std::move(id), std::move(name), BoxedJson(std::move(arguments))};
}

inline llm::CompletionResponse calls_answer(std::vector<llm::ToolCall> calls, std::string content = "") {
  llm::CompletionResponse response = text_answer(std::move(content));
  response.finish_reason = "tool_calls";
  response.tool_calls = std::move(calls);
  return response;
}

}  // namespace travik::testing
