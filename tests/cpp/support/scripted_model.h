#pragma once
// A CompletionModel for decorator tests: answers each call with the next scripted outcome (an error or a
// response), then with a fixed "ok" response once the script runs out. Records every request it receives and
// counts complete() and stream() calls separately. Safe for concurrent calls.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/stream_chunk.h"

namespace travik::testing {

class ScriptedModel final : public llm::CompletionModel {
 public:
  using Outcome = llm::LlmResult<llm::CompletionResponse>;

  explicit ScriptedModel(std::string id = "scripted-model", std::vector<Outcome> script = {})
      : id_(std::move(id)), script_(script.begin(), script.end()) {}

  // The response every call gets once the script is used up: content "ok from <id>".
  static llm::CompletionResponse ok_response(const std::string& model) {
    llm::CompletionResponse response;
    response.model = model;
    response.content = "ok from " + model;
    return response;
  }

  std::string model_id() const override { return id_; }

  asio::awaitable<Outcome> complete(llm::CompletionRequest request) override {
    ++completes;
    co_return next(std::move(request));
  }

  // Opens with the next scripted error, or a one-chunk stream.
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override {
    ++streams;
    auto outcome = next(std::move(request));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    llm::StreamChunk chunk;
    chunk.delta = outcome->content;
    std::vector<llm::LlmResult<llm::StreamChunk>> items;
    items.emplace_back(std::move(chunk));
    co_return llm::CompletionStream::from_items(std::move(items));
  }

  std::vector<llm::CompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::atomic<int> completes{0};
  std::atomic<int> streams{0};

 private:
  Outcome next(llm::CompletionRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) return ok_response(id_);
    Outcome outcome = std::move(script_.front());
    script_.pop_front();
    return outcome;
  }

  std::string id_;
  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<llm::CompletionRequest> requests_;
};

}  // namespace travik::testing
