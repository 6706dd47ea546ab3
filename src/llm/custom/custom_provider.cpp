// The default bodies of the custom provider operations.
#include "llm/custom/custom_provider.h"

#include <utility>

#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"

namespace travik::llm::custom {

// Lets an implementation leave operations out: each default body ignores its argument and ends
// with an Unsupported error value, not an exception, which the caller receives on awaiting the
// call.
TravikError not_implemented(std::string_view operation) {
  // The view becomes a std::string first because + cannot join a literal and a string_view.
  return TravikError::unsupported("CustomProvider::" + std::string(operation) + " not implemented");
}

asio::awaitable<LlmResult<CompletionResponse>> CustomProvider::complete(CompletionRequest) {
  co_return fail(not_implemented("complete"));
}

asio::awaitable<LlmResult<CompletionStream>> CustomProvider::stream(CompletionRequest) {
  co_return fail(not_implemented("stream"));
}

asio::awaitable<LlmResult<EmbeddingResponse>> CustomProvider::embed(std::vector<std::string>) {
  co_return fail(not_implemented("embed"));
}

}  // namespace travik::llm::custom
