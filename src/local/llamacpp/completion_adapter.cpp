/*
 * Translates between the library's completion types and the llama.cpp provider's. A request's
 * messages are converted on the way in, and results, stream items and errors on the way out. A
 * whole completion passes through finish_completion(), while a stream is wrapped in a MappedSource
 * that converts items as they are pulled. Generation, queueing and the engine's lifetime stay with
 * the provider.
 */
#include "local/llamacpp/completion_adapter.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "llm/stream_chunk.h"
#include "llm/usage.h"

namespace travik::local::llamacpp {

namespace {

LlamaCppChatRole engine_role(llm::Role role) {
  switch (role) {
    case llm::Role::System: return LlamaCppChatRole::System;
    case llm::Role::User: return LlamaCppChatRole::User;
    case llm::Role::Assistant: return LlamaCppChatRole::Assistant;
    case llm::Role::Tool: return LlamaCppChatRole::Tool;
  }
  // Reached only for a value outside the enumerators.
  return LlamaCppChatRole::User;
}

llm::TravikError provider_error(const LlamaCppError& error) {
  return llm::TravikError::provider(kProviderId, error.display());
}

// Engine items as library items; an error item ends the engine stream, so it ends this one too.
class MappedSource final : public llm::CompletionStream::Source {
 public:
  // Takes the engine stream over, so it lives as long as the CompletionStream that owns this
  // source.
  explicit MappedSource(LlamaCppEngineStream inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override {
    auto item = co_await inner_.next();
    // An empty item is the end of the stream and is passed on as such.
    if (!item) co_return std::nullopt;
    co_return mapped(std::move(*item));
  }

  // Engine items already at hand pass at once, mapped the same way.
  std::optional<llm::LlmResult<llm::StreamChunk>> try_next() override {
    auto item = inner_.try_next();
    // Nothing is awaited here, so the caller falls back on next() when this comes back empty.
    if (!item) return std::nullopt;
    return mapped(std::move(*item));
  }

 private:
  static llm::LlmResult<llm::StreamChunk> mapped(LlamaCppResult<LlamaCppInferenceChunk> item) {
    if (!item) {
      // Failures inside a stream are reported as completion errors of the stream kind, unlike
      // those of complete() and load(), which go through provider_error().
      return llm::LlmResult<llm::StreamChunk>(
          std::unexpected(llm::TravikError::completion(llm::CompletionErrorKind::stream(item.error().display()))));
    }
    llm::StreamChunk chunk;
    chunk.delta = std::move(item->delta);
    chunk.finish_reason = std::move(item->finish_reason);
    return llm::LlmResult<llm::StreamChunk>(std::move(chunk));
  }

  LlamaCppEngineStream inner_;
};

}  // namespace

std::vector<LlamaCppChatMessage> to_engine_messages(const std::vector<llm::ChatMessage>& messages) {
  std::vector<LlamaCppChatMessage> out;
  out.reserve(messages.size());
  for (const llm::ChatMessage& message : messages) {
    // A message without text still becomes an entry, with an empty string, so the engine sees as
    // many messages in the same order.
    out.push_back({engine_role(message.role), message.content.text_content().value_or(std::string())});
  }
  return out;
}

llm::CompletionResponse to_completion_response(LlamaCppInferenceResult result) {
  llm::CompletionResponse response;
  response.content = std::move(result.content);
  response.model = std::move(result.model);
  response.finish_reason = std::move(result.finish_reason);
  llm::TokenUsage usage;
  usage.prompt_tokens = result.usage.prompt_tokens;
  usage.completion_tokens = result.usage.completion_tokens;
  usage.total_tokens = result.usage.total_tokens;
  response.usage = usage;
  // Widened to double before scaling, then cut to whole milliseconds: 1.5 s gives 1500, and 0.0004
  // s gives 0.
  const auto ms = static_cast<std::uint64_t>(static_cast<double>(result.usage.total_time_sec) * 1000.0);
  // The engine's counters give one total time, which fills both duration fields; the first field
  // stays unset.
  response.timing = llm::RequestTiming{std::nullopt, ms, ms};
  return response;
}

namespace {

// Awaits a generation that the caller has already created, so that complete() itself need not be a
// coroutine.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> finish_completion(
    asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> generation) {
  auto result = co_await std::move(generation);
  if (!result) co_return std::unexpected(provider_error(result.error()));
  co_return to_completion_response(std::move(*result));
}

// An asio coroutine does not run until it is awaited, by which time the caller's arguments may be
// gone. It therefore takes the provider, the request and the ticket by value.
asio::awaitable<llm::LlmResult<llm::CompletionStream>> open_stream(LlamaCppProvider provider,
                                                                   llm::CompletionRequest request,
                                                                   runtime::TurnQueue::Ticket ticket) {
  auto engine_stream = provider.stream(to_engine_messages(request.messages), request.max_tokens, std::move(ticket));
  co_return llm::CompletionStream(std::make_unique<MappedSource>(std::move(engine_stream)));
}

}  // namespace

// Both take the call's turn in the model's queue here, where the call is made, before any hand-off.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> LlamaCppModel::complete(llm::CompletionRequest request) {
  // This is a plain function, so provider_.complete() is called at once; as a coroutine it would
  // wait for the first co_await, and calls could then queue in the order they are awaited.
  return finish_completion(provider_.complete(to_engine_messages(request.messages), request.max_tokens));
}

asio::awaitable<llm::LlmResult<llm::CompletionStream>> LlamaCppModel::stream(llm::CompletionRequest request) {
  // The ticket is drawn while the arguments are evaluated, before the body of open_stream() runs.
  return open_stream(provider_, std::move(request), provider_.take_turn());
}

asio::awaitable<llm::LlmResult<void>> LlamaCppModel::load() {
  // Only the outcome matters here; the engine handle is dropped when this returns.
  auto engine = co_await provider_.ensure_loaded();
  if (!engine) co_return std::unexpected(provider_error(engine.error()));
  co_return llm::LlmResult<void>();
}

asio::awaitable<llm::LlmResult<void>> LlamaCppModel::unload() {
  co_await provider_.unload();
  // The provider's unload() yields no result to check, so this reports success once it has
  // finished.
  co_return llm::LlmResult<void>();
}

asio::awaitable<bool> LlamaCppModel::is_loaded() { co_return co_await provider_.is_loaded(); }

}  // namespace travik::local::llamacpp
