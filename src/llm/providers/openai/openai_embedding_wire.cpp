/*
 * Builds embedding requests and reads their replies for two dialects that share one wire format
 * but differ in record names and member order. The dialect is a template parameter of the reply
 * records, and a runtime switch picks the matching reader. A call posts the request, maps the
 * status, parses the body, puts the vectors in index order and finally checks each length against
 * the declared one. A reply is returned only when all of these steps succeed.
 */
#include "llm/providers/openai/openai_embedding_wire.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/record.h"
#include "llm/providers/openai/openai_wire_status_internal.h"

namespace travik::llm::providers {
namespace {

using json::field;

// The type names given to the record specs, one set per dialect.
struct RecordNames {
  std::string_view response;
  std::string_view data;
  std::string_view usage;
};

template <EmbeddingDialect D>
constexpr RecordNames kNames =
    D == EmbeddingDialect::OpenAi
        ? RecordNames{"struct OaiEmbeddingResponse", "struct OaiEmbeddingData", "struct OaiEmbeddingUsage"}
        : RecordNames{"struct OaiCompatEmbeddingResponse", "struct OaiCompatEmbeddingData",
                      "struct OaiCompatEmbeddingUsage"};

// Parses a reply and reorders it, so that callers can match vectors to texts by position.
template <EmbeddingDialect D>
LlmResult<EmbeddingResponse> read_reply(std::string_view body) {
  auto reply = json::from_json_text<EmbeddingReply<D>>(body);
  if (!reply) {
    // The reader's message is first worded as a serialization error, and that text becomes the
    // detail of the invalid-response error.
    const std::string text = TravikError::serialization(reply.error().display()).display();
    return fail(TravikError::completion(CompletionErrorKind::invalid_response(text)));
  }
  auto& data = reply->data;
  // Items may arrive in any order: indexes 2, 0, 1 come out as 0, 1, 2. Being stable, the sort
  // keeps items with equal indexes in the order of the reply.
  std::stable_sort(data.begin(), data.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

  EmbeddingResponse response;
  response.embeddings.reserve(data.size());
  for (auto& item : data) response.embeddings.push_back(std::move(item.embedding));
  response.model = std::move(reply->model);
  // Without usage in the reply the field stays empty, not zero. Embeddings report no completion
  // tokens, so that count is left at its default.
  if (reply->usage) {
    response.usage =
        TokenUsage{.prompt_tokens = reply->usage->prompt_tokens, .total_tokens = reply->usage->total_tokens};
  }
  return response;
}

}  // namespace

// The OpenAI records list a data item's index first, the compatible ones its embedding first: the order in
// which a missing member is reported, and the order of the array form.
template <EmbeddingDialect D>
const json::RecordSpec& EmbeddingData<D>::json_spec() {
  // Each branch holds its own function-local static, built once on first use even under concurrent
  // calls, so the returned reference stays valid.
  if constexpr (D == EmbeddingDialect::OpenAi) {
    static const json::RecordSpec spec(kNames<D>.data, {
                                                           field<&EmbeddingData::index>("index"),
                                                           field<&EmbeddingData::embedding>("embedding"),
                                                       });
    return spec;
  } else {
    static const json::RecordSpec spec(kNames<D>.data, {
                                                           field<&EmbeddingData::embedding>("embedding"),
                                                           field<&EmbeddingData::index>("index"),
                                                       });
    return spec;
  }
}

template <EmbeddingDialect D>
const json::RecordSpec& EmbeddingUsage<D>::json_spec() {
  static const json::RecordSpec spec(kNames<D>.usage, {
                                                          field<&EmbeddingUsage::prompt_tokens>("prompt_tokens"),
                                                          field<&EmbeddingUsage::total_tokens>("total_tokens"),
                                                      });
  return spec;
}

template <EmbeddingDialect D>
const json::RecordSpec& EmbeddingReply<D>::json_spec() {
  static const json::RecordSpec spec(kNames<D>.response, {
                                                             field<&EmbeddingReply::data>("data"),
                                                             field<&EmbeddingReply::model>("model"),
                                                             field<&EmbeddingReply::usage>("usage"),
                                                         });
  return spec;
}

// The json_spec bodies live in this source file, so other translation units can link only to the
// instantiations listed here; a further dialect needs its own three lines.
template struct EmbeddingData<EmbeddingDialect::OpenAi>;
template struct EmbeddingData<EmbeddingDialect::OpenAiCompat>;
template struct EmbeddingUsage<EmbeddingDialect::OpenAi>;
template struct EmbeddingUsage<EmbeddingDialect::OpenAiCompat>;
template struct EmbeddingReply<EmbeddingDialect::OpenAi>;
template struct EmbeddingReply<EmbeddingDialect::OpenAiCompat>;

// The result is an array even for a single text, and an empty list gives an empty array. The
// strings are moved in, not copied.
Json openai::embedding_input(std::vector<std::string> texts) {
  Json input = Json::array();
  auto& items = input.get_ref<Json::array_t&>();
  items.reserve(texts.size());
  for (std::string& text : texts) items.emplace_back(std::move(text));
  return input;
}

// The key is left out altogether when no length is requested, for models that do not accept it.
Json embedding_body(std::vector<std::string> texts, std::string_view model, std::optional<std::size_t> dimensions) {
  Json body = Json::object();
  if (dimensions) body["dimensions"] = *dimensions;
  body["input"] = openai::embedding_input(std::move(texts));
  body["model"] = model;
  return body;
}

// Returns the length to ask for, or nothing when the model would give it anyway or cannot shorten
// its vectors. "text-embedding-3-small" declared as 1536 sends nothing, declared as 512 sends 512;
// a model outside these families sends nothing whatever is declared.
std::optional<std::size_t> requested_dimensions(std::string_view model, std::size_t declared) {
  // The model families that can shorten their vectors, by id prefix, with their natural lengths.
  std::optional<std::size_t> natural;
  if (model.starts_with("text-embedding-3")) {  // OpenAI
    if (model == "text-embedding-3-small") natural = 1536;
    if (model == "text-embedding-3-large") natural = 3072;
  } else if (model.starts_with("embed-v4")) {  // Cohere
    natural = 1536;
  } else {
    return std::nullopt;
  }
  // An empty optional never equals a number, so a family member whose natural length is not listed
  // has its declared length sent explicitly.
  if (natural == declared) return std::nullopt;
  return declared;
}

// Turns the runtime dialect into the template argument that read_reply needs.
LlmResult<EmbeddingResponse> read_embedding_reply(std::string_view body, EmbeddingDialect dialect) {
  switch (dialect) {
    case EmbeddingDialect::OpenAi: return read_reply<EmbeddingDialect::OpenAi>(body);
    case EmbeddingDialect::OpenAiCompat: return read_reply<EmbeddingDialect::OpenAiCompat>(body);
  }
  return read_reply<EmbeddingDialect::OpenAi>(body);
}

// The parameters are taken by value because the coroutine outlives the caller's temporaries while
// it is suspended.
asio::awaitable<LlmResult<EmbeddingResponse>> post_embeddings(std::shared_ptr<net::http::HttpClient> client,
                                                              net::http::HttpRequest request, std::string provider,
                                                              EmbeddingDialect dialect, std::size_t dimensions,
                                                              std::string secret) {
  // Copied before the request is moved into send, since the status error still has to name the
  // endpoint.
  const std::string endpoint = request.url;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (auto error = status_error(provider, endpoint, *response, NotFoundAs::ModelNotFound, secret))
    co_return fail(*error);
  auto reply = read_embedding_reply(response->body, dialect);
  if (!reply) co_return reply;
  // One vector of the wrong length fails the whole reply. With 512 declared and a second vector of
  // 1536 numbers, the error reads "embedding 1 has 1536 dimensions, but the model declares 512";
  // the position is counted from zero after sorting.
  for (std::size_t vector_idx = 0; vector_idx < reply->embeddings.size(); ++vector_idx) {
    const std::size_t length = reply->embeddings[vector_idx].size();
    if (length == dimensions) continue;
    co_return fail(TravikError::completion(CompletionErrorKind::invalid_response(
        fmt::format("embedding {} has {} dimensions, but the model declares {}", vector_idx, length, dimensions))));
  }
  co_return reply;
}

}  // namespace travik::llm::providers
