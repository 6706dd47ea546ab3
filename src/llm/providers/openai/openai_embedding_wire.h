#pragma once
// The embeddings endpoint "{base}/embeddings" as the OpenAI and OpenAI-compatible embedding models speak it:
// the request body, the strict reply records, and the exchange (send, status, read, order by index).
//
// Both dialects read the same members with the same rules; only the record names in error texts, and the
// order in which a data item's members are listed, differ. Reading rules: keys not listed are skipped; a key
// given twice fails with "duplicate field `x`"; a missing required key with "missing field `x`"; a value of
// the wrong kind with "invalid type: ..., expected struct OaiEmbeddingResponse" (each record names itself);
// "usage" missing or null is none. Replies can hold thousands of vectors, so they are read straight from the
// body text, with no JSON tree in between.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/json/record_fwd.h"
#include "llm/embedding_response.h"
#include "llm/error.h"
#include "net/http/http_client.h"

namespace travik::llm::providers {

enum class EmbeddingDialect { OpenAi, OpenAiCompat };

template <EmbeddingDialect D>
struct EmbeddingData {
  std::uint64_t index = 0;
  std::vector<float> embedding;  // numbers narrowed to 32 bits, integers included

  static const json::RecordSpec& json_spec();
};

template <EmbeddingDialect D>
struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;

  static const json::RecordSpec& json_spec();
};

template <EmbeddingDialect D>
struct EmbeddingReply {
  std::vector<EmbeddingData<D>> data;
  std::string model;
  std::optional<EmbeddingUsage<D>> usage;

  static const json::RecordSpec& json_spec();
};

using OaiEmbeddingResponse = EmbeddingReply<EmbeddingDialect::OpenAi>;
using OaiEmbeddingData = EmbeddingData<EmbeddingDialect::OpenAi>;
using OaiEmbeddingUsage = EmbeddingUsage<EmbeddingDialect::OpenAi>;
using OaiCompatEmbeddingResponse = EmbeddingReply<EmbeddingDialect::OpenAiCompat>;
using OaiCompatEmbeddingData = EmbeddingData<EmbeddingDialect::OpenAiCompat>;
using OaiCompatEmbeddingUsage = EmbeddingUsage<EmbeddingDialect::OpenAiCompat>;

namespace openai {
// A JSON array of the texts, in order. The texts are moved in, not copied.
[[nodiscard]] Json embedding_input(std::vector<std::string> texts);
}  // namespace openai

// {"input": [texts...], "model": model}, with "dimensions" when `dimensions` is given (no encoding format).
[[nodiscard]] Json embedding_body(std::vector<std::string> texts, std::string_view model,
                                  std::optional<std::size_t> dimensions = std::nullopt);

// The "dimensions" to ask `model` for so that its vectors have `declared` entries: only models that can
// shorten their vectors take the member (OpenAI's text-embedding-3 family, Cohere's embed-v4), and it is
// left out when `declared` is their natural length, so the usual request stays as the service documents it.
[[nodiscard]] std::optional<std::size_t> requested_dimensions(std::string_view model, std::size_t declared);

// The EmbeddingResponse of a whole reply body: the vectors ordered by "index" (a stable sort, so equal
// indexes keep their reply order; gaps, duplicates and a count unlike the texts' are accepted), the reply's
// model, usage with only prompt and total tokens, no cost, no timing, null metadata. Fails with Completion /
// InvalidResponse carrying "serialization error: " and the reader's message with its position.
[[nodiscard]] LlmResult<EmbeddingResponse> read_embedding_reply(std::string_view body, EmbeddingDialect dialect);

// Sends a ready request (body, headers and auth attached) and reads the answer. Transport failures come back
// unchanged; statuses fail as status_error says (404 is model-not-found), under `provider` and the request's
// URL as endpoint, with `secret` (the key sent) blanked out of the body. A vector whose length is not the model's
// declared `dimensions` fails the call with Completion / InvalidResponse: a caller sizing an index by the declared
// count must not get other lengths. Nothing is logged and nothing retried.
asio::awaitable<LlmResult<EmbeddingResponse>> post_embeddings(std::shared_ptr<net::http::HttpClient> client,
                                                              net::http::HttpRequest request, std::string provider,
                                                              EmbeddingDialect dialect, std::size_t dimensions,
                                                              std::string secret);

}  // namespace travik::llm::providers
