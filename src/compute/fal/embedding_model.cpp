/*
 * Turns a batch of texts into vectors by submitting one queued job, waiting for it and decoding
 * its JSON output. embed builds the body and runs the job, read_embeddings_output decodes the
 * result leniently, and embed then checks each vector's length against the declared
 * dimensionality. The with_ methods return altered copies, so a model already in use keeps its
 * settings.
 */
#include "compute/fal/embedding_model.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "compute/fal/llm_bodies.h"
#include "llm/providers/openai/openai_embedding_wire.h"

namespace travik::compute::fal {

namespace {

// The model's name without fal's "openai/" routing prefix, as the natural-length table knows it.
std::string_view bare_model(std::string_view model) {
  // The 7 is the length of "openai/": "openai/text-embedding-3-small" becomes
  // "text-embedding-3-small". The result is a view into the caller's string, which must outlive
  // it.
  if (model.starts_with("openai/")) model.remove_prefix(7);
  return model;
}

}  // namespace

// The declared dimensionality carries over unchanged, so a model with another vector length may
// also need with_dimensions.
FalEmbeddingModel FalEmbeddingModel::with_model(std::string model) const {
  FalEmbeddingModel copy = *this;
  copy.model_ = std::move(model);
  return copy;
}

FalEmbeddingModel FalEmbeddingModel::with_dimensions(std::size_t dimensions) const {
  FalEmbeddingModel copy = *this;
  copy.dimensions_ = dimensions;
  return copy;
}

FalEmbeddingModel FalEmbeddingModel::with_retry_config(retry::RetryConfig retry) const {
  FalEmbeddingModel copy = *this;
  copy.retry_config_ = std::make_shared<const retry::RetryConfig>(std::move(retry));
  return copy;
}

asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> FalEmbeddingModel::embed(std::vector<std::string> texts) {
  const std::string model = model_;
  const std::size_t dimensions = dimensions_;
  // The body carries the full routed name; the bare name serves just the dimension lookup.
  Json body = build_embeddings_body(model, std::move(texts),
                                    llm::providers::requested_dimensions(bare_model(model), dimensions));
  auto wait = co_await submit_and_wait(access_, std::string(kEmbeddingsApp), std::move(body), std::nullopt,
                                       poll_interval_, 180);
  if (!wait) co_return std::unexpected(wait.error());
  auto response = read_embeddings_output(wait->output.get(), model);
  if (!response) co_return response;
  // One vector of the wrong length fails the whole batch. With 1536 declared, a third vector of
  // 1535 numbers gives "embedding 2 has 1535 dimensions, but the model declares 1536".
  for (std::size_t vector_idx = 0; vector_idx < response->embeddings.size(); ++vector_idx) {
    const std::size_t length = response->embeddings[vector_idx].size();
    if (length == dimensions) continue;
    co_return std::unexpected(llm::TravikError::completion(llm::CompletionErrorKind::invalid_response(
        fmt::format("embedding {} has {} dimensions, but the model declares {}", vector_idx, length, dimensions))));
  }
  co_return response;
}

llm::LlmResult<llm::EmbeddingResponse> read_embeddings_output(const Json& output, std::string model) {
  const Json* data = nullptr;
  if (output.is_object()) {
    auto found = output.find("data");
    if (found != output.end() && found->is_array()) data = &*found;
  }
  if (data == nullptr) return std::unexpected(llm::TravikError::serialization("fal embeddings: missing 'data' field"));
  llm::EmbeddingResponse response;
  for (const Json& element : *data) {
    // An element without a usable "embedding" array still adds an empty vector, so later vectors
    // keep their positions. Entries that are not numbers are dropped, which shortens the vector
    // and lets embed's length check notice it.
    std::vector<float> vector;
    if (element.is_object()) {
      auto embedding = element.find("embedding");
      if (embedding != element.end() && embedding->is_array()) {
        for (const Json& entry : *embedding)
          if (entry.is_number()) vector.push_back(entry.get<float>());
      }
    }
    response.embeddings.push_back(std::move(vector));
  }
  // Usage is optional: unless both counts are present as unsigned integers it stays unset, and the
  // embeddings are still returned.
  if (output.contains("usage")) {
    const Json& usage = output["usage"];
    if (usage.is_object() && usage.contains("prompt_tokens") && usage.contains("total_tokens") &&
        usage["prompt_tokens"].is_number_unsigned() && usage["total_tokens"].is_number_unsigned()) {
      llm::TokenUsage counts;
      counts.prompt_tokens = static_cast<std::uint32_t>(usage["prompt_tokens"].get<std::uint64_t>());
      counts.total_tokens = static_cast<std::uint32_t>(usage["total_tokens"].get<std::uint64_t>());
      response.usage = counts;
    }
  }
  // Reports the model name that was passed in, not one read from the output.
  response.model = std::move(model);
  return response;
}

}  // namespace travik::compute::fal
