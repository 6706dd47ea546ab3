/*
 * Runs chat completions on the tensor-library engine, either as one response or as a stream of
 * chunks. Both entry points turn the request into turns and parameters, start the provider call at
 * once, and hand its awaitable to a coroutine that converts the outcome. For streams, ChunkSource
 * wraps the engine's stream and converts each item as it is read, remembering when the last one
 * has passed.
 */
#include "local/tensor_llm/completion_adapter.h"

#include <utility>
#include <vector>

#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::local::tensor_llm {
namespace {

struct EngineInput {
  std::vector<CandleChatTurn> turns;
  GenerationParams params;
};

EngineInput engine_input(const llm::CompletionRequest& request) {
  EngineInput input;
  for (const llm::ChatMessage& message : request.messages) {
    // A message without text still becomes a turn, with empty content, so turns and messages match
    // one to one and roles keep their order.
    input.turns.push_back(
        {std::string(llm::role_name(message.role)), message.content.text_content().value_or(std::string())});
  }
  // An absent temperature or top_p stays unset in the parameters, which leaves the default to the
  // engine.
  if (request.temperature) input.params.temperature = static_cast<double>(*request.temperature);
  if (request.top_p) input.params.top_p = static_cast<double>(*request.top_p);
  // Presence is tested, not the value: an explicit 0 is passed on as 0 and does not become the
  // default.
  input.params.max_tokens = request.max_tokens ? *request.max_tokens : kDefaultMaxTokens;
  return input;
}

std::string finish_reason(bool reached_budget) { return reached_budget ? "length" : "stop"; }

// Both read methods share ended_. Once a StreamEnd, an error or the end of the engine's stream has
// been seen through next(), or a final item through try_next(), neither touches stream_ again.
class ChunkSource final : public llm::CompletionStream::Source {
 public:
  explicit ChunkSource(CandleStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override {
    if (ended_) co_return std::nullopt;
    auto item = co_await stream_.next();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return chunk_of(std::move(*item));
  }

  // Pieces the generation has already queued pass at once.
  std::optional<llm::LlmResult<llm::StreamChunk>> try_next() override {
    if (ended_) return std::nullopt;
    auto item = stream_.try_next();
    // Nothing queued is not the end, so ended_ stays false here; a later next() can still wait for
    // more. In next() the same empty answer does mean the end.
    if (!item) return std::nullopt;
    return chunk_of(std::move(*item));
  }

 private:
  // A piece as a chunk; the end or an error as the last item.
  llm::LlmResult<llm::StreamChunk> chunk_of(StreamItem item) {
    llm::StreamChunk chunk;
    if (auto* piece = std::get_if<std::string>(&item)) {
      chunk.delta = std::move(*piece);
      return chunk;
    }
    // Whatever is not a text piece is the final item, so the flag is set before telling a normal
    // end from an error.
    ended_ = true;
    if (auto* end = std::get_if<StreamEnd>(&item)) {
      chunk.finish_reason = finish_reason(end->reached_budget);
      return chunk;
    }
    const auto& error = std::get<CandleLlmError>(item);
    return llm::LlmResult<llm::StreamChunk>(
        std::unexpect, llm::TravikError::completion(llm::CompletionErrorKind::stream(error.display())));
  }

  CandleStream stream_;
  bool ended_ = false;
};

}  // namespace

namespace {

// The model id and the awaitable are taken by value and live in this coroutine's frame, so the
// result does not depend on the model object staying alive for the id.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> finish_completion(
    std::string model_id, asio::awaitable<CandleResult<CandleInferenceResult>> generation) {
  auto result = co_await std::move(generation);
  if (!result) co_return fail(to_travik_error(result.error()));
  llm::CompletionResponse response;
  response.model = std::move(model_id);
  response.content = std::move(result->content);
  llm::TokenUsage usage;
  usage.prompt_tokens = static_cast<std::uint32_t>(result->prompt_tokens);
  usage.completion_tokens = static_cast<std::uint32_t>(result->completion_tokens);
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  response.usage = usage;
  response.finish_reason = finish_reason(result->reached_budget);
  llm::RequestTiming timing;
  // The cast drops the fraction: 1.2345 seconds becomes 1234 milliseconds.
  timing.total_ms = static_cast<std::uint64_t>(result->total_time_secs * 1000.0);
  response.timing = timing;
  co_return response;
}

asio::awaitable<llm::LlmResult<llm::CompletionStream>> open_stream(
    asio::awaitable<CandleResult<CandleStream>> opening) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(to_travik_error(opened.error()));
  co_return llm::CompletionStream(std::make_unique<ChunkSource>(std::move(*opened)));
}

}  // namespace

// Both take the call's turn in the engine's queue here, where the call is made, before any hand-off.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> CandleLlmCompletionModel::complete(
    llm::CompletionRequest request) {
  EngineInput input = engine_input(request);
  // This is an ordinary function, not a coroutine, so infer is called before it returns. With a
  // co_await or co_return here the body would run only once awaited, and calls could enter the
  // queue in a different order from the one they were made in.
  return finish_completion(model_id_, provider_.infer(std::move(input.turns), input.params));
}

asio::awaitable<llm::LlmResult<CandleLlmCompletionModel::Stream>> CandleLlmCompletionModel::stream(
    llm::CompletionRequest request) {
  EngineInput input = engine_input(request);
  return open_stream(provider_.infer_stream(std::move(input.turns), input.params));
}

}  // namespace travik::local::tensor_llm
